// The spectrum plot drawn column by column: coverage at the edges of bars,
// the vertical gradient row by row, markers over bars, the area under a
// curve and its line, at 1 and 2 pixels per point.
#include <gtest/gtest.h>

#include <cmath>

#include "embedded/Spectrum/SpectrumPlotRaster.h"

using namespace zorva;
using namespace zorva::ui;

namespace {

// The plot spans y = 0 … 100 in an area of 100 × 100 points.
constexpr Rect kArea{0, 0, 100, 100};
const SpectrumPlotRaster::Fill kOpaqueBlue{Color::rgb(0, 0, 1), 1, 1};

}  // namespace

TEST(SpectrumPlotRaster, BarsCoverTheirPixelsAndShareEdgesExactly) {
    for (double scale : {1.0, 2.0}) {
        SCOPED_TRACE(scale);
        SpectrumPlotRaster raster(kArea, Affine::scaling(scale, scale), 0, 100);
        // Two bars meeting inside a pixel column at x = 20.5, tops at 30.5 and 60.
        raster.fillBars({10.25, 20.5}, 10.25, {30.5, 60}, kOpaqueBlue);
        const Rect where = raster.imageRect();
        EXPECT_EQ(where, kArea);
        const auto image = raster.image();
        ASSERT_NE(image, nullptr);
        ASSERT_EQ(image->width(), int(100 * scale));
        const auto at = [&](double x, double y) { return image->pixel(int(x * scale), int(y * scale)); };
        EXPECT_EQ(at(15, 50).blue, 255);
        EXPECT_EQ(at(15, 50).alpha, 255);
        EXPECT_EQ(at(15, 20).alpha, 0);   // above the first bar
        EXPECT_EQ(at(25, 50).alpha, 0);   // above the second
        EXPECT_EQ(at(25, 70).alpha, 255);
        EXPECT_EQ(at(5, 70).alpha, 0);    // left of both
        // Half-covered pixels: the first bar's left edge at 10.25 (scale 1:
        // three quarters of column 10), its top at 30.5.
        if (scale == 1) {
            EXPECT_NEAR(at(10, 50).alpha, 191, 1);
            EXPECT_NEAR(at(15, 30).alpha, 128, 1);
            // Column 20 holds the end of the first bar (20.5) and the start
            // of the second: covered whole below both tops.
            EXPECT_NEAR(at(20, 70).alpha, 255, 1);
            EXPECT_NEAR(at(20, 40).alpha, 128, 1);
        }
        // Nothing below the plot bottom.
        EXPECT_EQ(image->height(), int(100 * scale));
    }
}

TEST(SpectrumPlotRaster, GradientRunsFromThePlotTopToItsBottom) {
    SpectrumPlotRaster raster(kArea, Affine(), 0, 100);
    raster.fillBars({0}, 100, {0}, {Color::rgb(1, 1, 1), 1.0, 0.0});
    const auto image = raster.image();
    EXPECT_NEAR(image->pixel(50, 0).alpha, 254, 1);
    EXPECT_NEAR(image->pixel(50, 50).alpha, 127, 1);
    EXPECT_NEAR(image->pixel(50, 99).alpha, 1, 1);
}

TEST(SpectrumPlotRaster, MarkersAndLinesLieOverTheFill) {
    SpectrumPlotRaster raster(kArea, Affine(), 0, 100);
    raster.fillUnderCurve(10, std::vector<double>(81, 60.0), kOpaqueBlue);
    raster.strokeCurve(10, std::vector<double>(81, 40.0), 2, Color::rgb(1, 0, 0));
    raster.fillRects({50}, 10, {80}, 2, Color::rgb(0, 1, 0));
    const auto image = raster.image();
    // The area from x = 10 to 90 below y = 60.
    EXPECT_EQ(image->pixel(50, 70).blue, 255);
    EXPECT_EQ(image->pixel(50, 59).alpha, 0);
    EXPECT_EQ(image->pixel(95, 70).alpha, 0);
    // The line: 2 points wide around y = 40, from x = 9 to 91 with its width.
    EXPECT_EQ(image->pixel(50, 39).red, 255);
    EXPECT_EQ(image->pixel(50, 40).red, 255);
    EXPECT_EQ(image->pixel(50, 41).alpha, 0);
    EXPECT_EQ(image->pixel(50, 38).alpha, 0);
    // The marker over the area.
    EXPECT_EQ(image->pixel(55, 81).green, 255);
    EXPECT_EQ(image->pixel(55, 81).blue, 0);
}

TEST(SpectrumPlotRaster, ASteepSegmentCoversItsWholeRiseInItsColumn) {
    SpectrumPlotRaster raster(kArea, Affine(), 0, 100);
    raster.strokeCurve(10, {80, 20, 20}, 1, Color::rgb(1, 1, 1));
    const auto image = raster.image();
    for (int y : {25, 50, 75}) EXPECT_EQ(image->pixel(10, y).alpha, 255) << y;
    EXPECT_EQ(image->pixel(12, 50).alpha, 0);
}
