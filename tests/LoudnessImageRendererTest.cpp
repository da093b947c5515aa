#include "core/LoudnessImageRenderer.h"

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <cairo.h>
#include <gtest/gtest.h>

#include "LoudnessTestSupport.h"
#include "platform/Image.h"

namespace zorva {
namespace {

using Style = LoudnessImageRenderer::Style;
using test::columnCentroid;
using test::flatFrame;

constexpr int kW = 1000;
constexpr int kH = 500;
constexpr std::int64_t kTileFrames = 300;

// Colours of the tile as 8-bit sRGB.
constexpr Rgba8 kShortTermLine{51, 204, 128, 255};
constexpr Rgba8 kMarker{255, 59, 48, 255};

std::vector<LoudnessFrame> flatFrames(std::size_t n, float lufs) { return std::vector<LoudnessFrame>(n, flatFrame(lufs)); }

Style only(bool shortTerm, bool momentary, bool longTerm = false, bool rms = false, bool markers = false) {
    Style s;
    s.showShortTerm = shortTerm;
    s.showMomentary = momentary;
    s.showLongTerm = longTerm;
    s.showRMS = rms;
    s.showPeakMarkers = markers;
    return s;
}

std::shared_ptr<const Image> render(const std::vector<LoudnessFrame>& frames, const Style& style,
                                    std::optional<LoudnessFrame> boundary = std::nullopt, double scale = 1.0,
                                    LoudnessImageRenderer::TileSize size = {kW, kH}) {
    auto image = LoudnessImageRenderer::renderCGImage(frames, boundary, kTileFrames, size, scale, style);
    EXPECT_TRUE(image);
    return image;
}

// Where the scale puts a value, computed independently of the renderer: +3 at
// the top edge, −40 at the bottom, linear in between.
double expectedY(double lufs, double height) { return height * std::clamp((3.0 - lufs) / 43.0, 0.0, 1.0); }

// The rightmost column holding any drawn pixel; −1 when nothing is drawn.
int rightmostDrawnColumn(const Image& image) {
    for (int x = image.width() - 1; x >= 0; --x)
        for (int y = 0; y < image.height(); ++y)
            if (image.pixel(x, y).alpha > 0) return x;
    return -1;
}

// Colours of faint pixels are stored premultiplied in 8 bits, so their
// straight colour is only known to about 255 / (2 · alpha).
void expectColour(Rgba8 actual, Rgba8 expected, int tolerance = 2) {
    const double colourTolerance = tolerance + (actual.alpha > 0 ? 255.0 / (2.0 * actual.alpha) : 255.0);
    EXPECT_NEAR(actual.red, expected.red, colourTolerance);
    EXPECT_NEAR(actual.green, expected.green, colourTolerance);
    EXPECT_NEAR(actual.blue, expected.blue, colourTolerance);
    EXPECT_NEAR(actual.alpha, expected.alpha, tolerance);
}

// ---------------------------------------------------------------------------
// Vertical scale

// The momentary line alone (1 point wide, no area) shows where the scale puts
// a value; a line at an edge is half cut off and lies in the edge row.
TEST(LoudnessImageRendererScale, ValuesLandWhereTheScalePutsThemAndClampAtTheEdges) {
    struct Case {
        float lufs;
        double expectedYPt;
    };
    const Case cases[] = {
        {-23.0f, kH * 26.0 / 43.0}, {-10.0f, kH * 13.0 / 43.0}, {0.0f, kH * 3.0 / 43.0},
        {3.0f, 0.0},                {10.0f, 0.0},               {-40.0f, kH},
        {-120.0f, kH},              {std::numeric_limits<float>::quiet_NaN(), kH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lufs);
        auto image = render(flatFrames(300, c.lufs), only(false, true));
        ASSERT_EQ(image->height(), kH);
        EXPECT_NEAR(columnCentroid(*image, 400), c.expectedYPt, 0.55);
        EXPECT_NEAR(columnCentroid(*image, 0), c.expectedYPt, 0.55);
    }
}

// At −23 LUFS the short-term line is drawn opaque in its own colour at
// H · 26/43, nothing above it, and the tint below it fades towards the
// bottom edge (0.4 opacity at the top of the plot to 0.04 at the bottom).
TEST(LoudnessImageRendererScale, ShortTermLineAndAreaAtMinus23) {
    for (const double scale : {1.0, 2.0}) {
        SCOPED_TRACE(scale);
        auto image = render(flatFrames(300, -23.0f), only(true, false), std::nullopt, scale);
        ASSERT_EQ(image->width(), static_cast<int>(kW * scale));
        const double lineYPx = expectedY(-23.0, kH) * scale;  // 302.33 points
        const int x = static_cast<int>(500 * scale);

        // Rows the 1.5-point line covers (nearly) fully, and their centre.
        double rows = 0, sum = 0;
        for (int y = 0; y < image->height(); ++y) {
            if (image->pixel(x, y).alpha >= 0.7 * 255) {
                rows += 1;
                sum += y + 0.5;
                expectColour(image->pixel(x, y), {kShortTermLine.red, kShortTermLine.green, kShortTermLine.blue,
                                                  image->pixel(x, y).alpha});
            }
        }
        ASSERT_GT(rows, 0);
        EXPECT_NEAR(sum / rows, lineYPx, 0.75);
        expectColour(image->pixel(x, static_cast<int>(lineYPx)), kShortTermLine);

        // Above the curve: nothing.
        EXPECT_EQ(image->pixel(x, static_cast<int>(lineYPx - 3 * scale)).alpha, 0);
        EXPECT_EQ(image->pixel(x, 0).alpha, 0);
        // Below: the short-term colour at the gradient's opacity for that row.
        for (const double yPt : {350.0, 420.0, 499.0}) {
            const int y = static_cast<int>(yPt * scale);
            const double opacity = 0.4 + (0.04 - 0.4) * ((y + 0.5) / image->height());
            expectColour(image->pixel(x, y), {51, 204, 128, static_cast<std::uint8_t>(std::lround(opacity * 255))}, 3);
        }
    }
}

// Between two frames the value is interpolated: a tile of ten frames
// alternating −30 and −10 passes −20 halfway between the first two.
TEST(LoudnessImageRendererScale, ValuesAreInterpolatedBetweenFrames) {
    std::vector<LoudnessFrame> frames;
    for (int i = 0; i < 10; ++i) frames.push_back(flatFrame(i % 2 == 0 ? -30.0f : -10.0f));
    auto image = LoudnessImageRenderer::renderCGImage(frames, std::nullopt, 10, {kW, kH}, 1.0, only(false, true));
    ASSERT_TRUE(image);
    // Column x reads frame position x / 999 · 10; the column's pixels show the
    // line between the points x and x + 1.
    auto valueAt = [](double x) { return -30.0 + 20.0 * (x / 999.0 * 10.0); };
    EXPECT_NEAR(columnCentroid(*image, 50), (expectedY(valueAt(50), kH) + expectedY(valueAt(51), kH)) / 2, 0.6);
    // The curve starts at the first frame's value.
    EXPECT_NEAR(columnCentroid(*image, 0), (expectedY(-30.0, kH) + expectedY(valueAt(1), kH)) / 2, 0.6);
}

// ---------------------------------------------------------------------------
// Columns

// A tile is drawn up to the column its frames reach (round caps end
// three quarters of a point beyond it) and is transparent to the right.
TEST(LoudnessImageRendererColumns, CurvesEndAtTheLastColumnTheFramesCover) {
    struct Case {
        std::size_t frames;
        bool boundary;
        int expectedLastColumn;
    };
    const Case cases[] = {
        {150, false, 500},  // q = 500: columns 0 … 500
        {1, false, 3},      // one frame: a flat stub over ⌊W/T⌋ + 1 points
        {299, false, 996},
        {300, false, 999},
        {300, true, 999},   // runs on to x = W, beyond the last pixel
        {150, true, 999},   // a boundary frame always closes the tile at W
        {0, false, -1},     // nothing at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << (c.boundary ? " with boundary" : ""));
        auto boundary = c.boundary ? std::optional<LoudnessFrame>(flatFrame(-20.0f)) : std::nullopt;
        auto image = render(flatFrames(c.frames, -20.0f), only(true, true, true, true), boundary);
        EXPECT_EQ(rightmostDrawnColumn(*image), c.expectedLastColumn);
        if (c.expectedLastColumn >= 1) {  // the line reaches the last column at the curve's height
            EXPECT_EQ(image->pixel(c.expectedLastColumn - 1, static_cast<int>(expectedY(-20.0, kH))).alpha, 255);
        }
    }
}

// With the next tile's first frame the curve runs to x = W and arrives at
// that frame's value; without it, the last frame holds to the end.
TEST(LoudnessImageRendererColumns, BoundaryFrameCarriesTheCurveToTheRightEdge) {
    const auto frames = flatFrames(300, -30.0f);
    auto closed = render(frames, only(false, true), flatFrame(-10.0f));
    auto open = render(frames, only(false, true));
    // In the last column the closed curve has reached −10 (it climbs there
    // from −30 within the last two points); the open one stays at −30.
    const int boundaryRow = static_cast<int>(expectedY(-10.0, kH));
    EXPECT_GT(closed->pixel(kW - 1, boundaryRow).alpha, 100);
    EXPECT_EQ(open->pixel(kW - 1, boundaryRow).alpha, 0);
    EXPECT_NEAR(columnCentroid(*open, kW - 1), expectedY(-30.0, kH), 0.55);
    // Well inside the tile both curves are the same.
    EXPECT_NEAR(columnCentroid(*closed, 900), expectedY(-30.0, kH), 0.55);
    EXPECT_NEAR(columnCentroid(*open, 900), expectedY(-30.0, kH), 0.55);
    EXPECT_EQ(closed->pixel(900, boundaryRow).alpha, 0);
}

// ---------------------------------------------------------------------------
// Peak markers

TEST(LoudnessImageRendererMarkers, MarkAFrameAtOrAboveFullScaleOfTheChosenPeak) {
    struct Case {
        PeakMode mode;
        float samplePeak;
        float truePeak;
        bool marked;
    };
    const Case cases[] = {
        {PeakMode::truePeak, -3.0f, 0.0f, true},    // exactly full scale
        {PeakMode::truePeak, -3.0f, -0.01f, false},
        {PeakMode::truePeak, -3.0f, 1.5f, true},
        {PeakMode::truePeak, 2.0f, -1.0f, false},  // only the true peak counts
        {PeakMode::sample, 0.0f, -1.0f, true},
        {PeakMode::sample, -0.01f, 3.0f, false},   // only the sample peak counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << toText(c.mode) << " sp " << c.samplePeak << " tp " << c.truePeak);
        auto frames = flatFrames(300, -30.0f);
        frames[150].samplePeakDBFS = c.samplePeak;
        frames[150].truePeakDBTP = c.truePeak;
        Style style = only(true, true, true, false, true);
        style.peakMode = c.mode;
        auto image = render(frames, style);
        // Frame 150 of 300 sits at x = 500: a triangle 6 points wide at the
        // top edge, narrowing to its tip 6 points down.
        if (c.marked) {
            expectColour(image->pixel(500, 1), kMarker);
            expectColour(image->pixel(498, 0), kMarker);
            expectColour(image->pixel(501, 0), kMarker);
            EXPECT_EQ(image->pixel(504, 1).alpha, 0);
            EXPECT_EQ(image->pixel(500, 7).alpha, 0);
        } else {
            for (int x = 495; x < 506; ++x) EXPECT_EQ(image->pixel(x, 1).alpha, 0) << x;
        }
    }
}

TEST(LoudnessImageRendererMarkers, BoundaryFrameIsNotMarkedAndFlagOffDrawsNone) {
    auto frames = flatFrames(300, -30.0f);
    LoudnessFrame boundary = flatFrame(-30.0f);
    boundary.truePeakDBTP = 1.0f;
    auto image = render(frames, only(true, true, true, false, true), boundary);
    for (int x = 990; x < kW; ++x) EXPECT_EQ(image->pixel(x, 1).alpha, 0) << x;

    frames[150].truePeakDBTP = 1.0f;
    auto hidden = render(frames, only(true, true, true, false, false));
    EXPECT_EQ(hidden->pixel(500, 1).alpha, 0);
}

// ---------------------------------------------------------------------------
// Background

TEST(LoudnessImageRendererBackground, OnlyAnOpaqueBackgroundIsPainted) {
    struct Case {
        double alpha;
        bool painted;
    };
    for (const Case& c : {Case{0.99, false}, Case{0.0, false}, Case{0.999, true}, Case{1.0, true}}) {
        SCOPED_TRACE(c.alpha);
        Style style;
        style.backgroundColor = {0.1, 0.2, 0.6, c.alpha};
        for (const std::size_t n : {std::size_t{0}, std::size_t{150}}) {
            auto image = render(flatFrames(n, -30.0f), style);
            // Far from any curve: the top left corner and the empty right half.
            for (const auto& [x, y] : {std::pair{10, 10}, std::pair{900, 100}}) {
                const Rgba8 p = image->pixel(x, y);
                if (c.painted)
                    expectColour(p, {26, 51, 153, static_cast<std::uint8_t>(std::lround(c.alpha * 255))});
                else
                    EXPECT_EQ(p.alpha, 0) << x << "," << y;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Bitmap size and the fallback image

TEST(LoudnessImageRendererBitmap, SizeFollowsTilePointsAndScale) {
    struct Case {
        LoudnessImageRenderer::TileSize size;
        double scale;
        int widthPx;
        int heightPx;
        double imageScale;
    };
    const Case cases[] = {
        {{1000, 500}, 1.0, 1000, 500, 1.0},
        {{1000, 500}, 2.0, 2000, 1000, 2.0},
        {{1000.9, 500.9}, 1.0, 1000, 500, 1.0},  // points are truncated
        {{3, 4}, 2.0, 20, 20, 2.0},              // at least 10 × 10 points
        {{1000, 500}, 0.5, 1000, 500, 1.0},      // never below one pixel per point
        {{1001, 10}, 1.25, 1251, 13, 1.25},      // 1251.25 and 12.5 round half away from zero
        {{1000, 500}, std::numeric_limits<double>::quiet_NaN(), 1000, 500, 1.0},
        // Beyond what a bitmap can be: a 1 × 1 transparent image.
        {{40000, 500}, 1.0, 1, 1, 1.0},
        {{20000, 500}, 2.0, 1, 1, 1.0},
        {{1000, 1e12}, 1.0, 1, 1, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size.width << " x " << c.size.height << " @" << c.scale);
        auto image = LoudnessImageRenderer::renderCGImage(flatFrames(300, -20.0f), std::nullopt, kTileFrames, c.size,
                                                          c.scale, Style{});
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width(), c.widthPx);
        EXPECT_EQ(image->height(), c.heightPx);
        EXPECT_DOUBLE_EQ(image->scale(), c.imageScale);
        if (c.widthPx == 1) {
            EXPECT_EQ(image->pixel(0, 0).alpha, 0);
        }
    }
}

// draw() works in the caller's user space (a view hands its own context,
// already moved to where the plot sits) and gives the context back as it
// found it.
TEST(LoudnessImageRendererDraw, DrawsInTheCallersSpaceAndRestoresItsState) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 300, 200);
    cairo_t* cr = cairo_create(surface);
    cairo_translate(cr, 50, 40);
    cairo_set_line_width(cr, 7.0);
    cairo_set_source_rgba(cr, 0, 0, 1, 1);
    const auto frames = flatFrames(300, -20.25f);
    Style style = only(false, true);
    style.backgroundColor = {0, 0, 0, 1};
    LoudnessImageRenderer::draw(cr, 200, 86, frames, std::nullopt, kTileFrames, style);

    EXPECT_EQ(cairo_get_line_width(cr), 7.0);
    EXPECT_EQ(cairo_get_line_cap(cr), CAIRO_LINE_CAP_BUTT);
    double r = 0, g = 0, b = 0, a = 0;
    ASSERT_EQ(cairo_pattern_get_rgba(cairo_get_source(cr), &r, &g, &b, &a), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(b, 1.0);
    cairo_destroy(cr);

    auto image = Image::adopt(surface);
    ASSERT_TRUE(image);
    // The black background covers exactly the plot rectangle (50, 40, 200, 86).
    EXPECT_EQ(image->pixel(49, 100).alpha, 0);
    EXPECT_EQ(image->pixel(50, 40).alpha, 255);
    EXPECT_EQ(image->pixel(249, 125).alpha, 255);
    EXPECT_EQ(image->pixel(250, 125).alpha, 0);
    // −20.25 LUFS on an 86-point plot: 46.5 points down, plus the offset; the
    // 1-point line covers that row fully, orange at 0.75 over black.
    expectColour(image->pixel(150, 40 + 46), {191, 105, 19, 255}, 3);
    EXPECT_EQ(image->pixel(150, 40 + 44).red, 0);
}

// ---------------------------------------------------------------------------
// The tile bitmap against Cairo's own drawing

// Thirty seconds of lively programme: block energies that vary by a few dB
// from hop to hop, with momentary, short-term and long-term windows over them,
// a noisy RMS and occasional clipping.
std::vector<LoudnessFrame> programmeTile() {
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> energies;
    double wobbleDB = 0, energySum = 0;
    std::vector<LoudnessFrame> frames;
    for (int hop = -30; hop < 300; ++hop) {
        wobbleDB = 0.6 * wobbleDB + 2.5 * noise(rng);
        const double blockDB = -16.0 + 5.0 * std::sin(hop * 0.03) + wobbleDB;
        energies.push_back(std::pow(10.0, blockDB / 10.0));
        energySum += energies.back();
        if (hop < 0) continue;
        auto windowDB = [&](std::size_t blocks) {
            double sum = 0;
            for (std::size_t j = 0; j < blocks; ++j) sum += energies[energies.size() - 1 - j];
            return static_cast<float>(10.0 * std::log10(sum / static_cast<double>(blocks)));
        };
        LoudnessFrame f;
        f.momentaryLUFS = windowDB(4);
        f.shortTermLUFS = windowDB(30);
        f.longTermLUFS = static_cast<float>(10.0 * std::log10(energySum / static_cast<double>(energies.size())));
        f.rmsDBFS = static_cast<float>(blockDB - 3.0 + 0.5 * noise(rng));
        f.samplePeakDBFS = f.rmsDBFS + static_cast<float>(10.0 + noise(rng));
        f.truePeakDBTP = f.samplePeakDBFS + 0.3f;
        frames.push_back(f);
    }
    return frames;
}

// A tile's bitmap is rasterised by the renderer itself (for speed); it must
// match what draw() paints through Cairo's paths at the same size: the same
// curves, area, markers and background, with differences only in the
// anti-aliasing of line edges (sharp spikes of the 1-point lines come out a
// little lighter).
TEST(LoudnessImageRendererBitmap, MatchesCairosDrawingOfTheSameTile) {
    const auto frames = programmeTile();
    struct Case {
        double scale;
        RgbColor background;
        bool boundary;
    };
    const Case cases[] = {
        {1.0, {0, 0, 0, 0}, true},
        {2.0, {0, 0, 0, 0}, false},
        {2.0, {0.11, 0.12, 0.14, 1.0}, true},
        {1.5, {0, 0, 0, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << " background alpha " << c.background.opacity);
        Style style;
        style.showRMS = true;
        style.backgroundColor = c.background;
        const std::vector<LoudnessFrame> head(frames.begin(), frames.begin() + 250);
        const auto boundary = c.boundary ? std::optional<LoudnessFrame>(frames[250]) : std::nullopt;
        auto tile = LoudnessImageRenderer::renderCGImage(head, boundary, kTileFrames, {kW, kH}, c.scale, style);
        ASSERT_TRUE(tile);

        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, tile->width(), tile->height());
        cairo_t* cr = cairo_create(surface);
        cairo_scale(cr, c.scale, c.scale);
        LoudnessImageRenderer::draw(cr, kW, kH, head, boundary, kTileFrames, style);
        cairo_destroy(cr);
        auto reference = Image::adopt(surface, c.scale);
        ASSERT_TRUE(reference);

        double sum = 0;
        std::int64_t large = 0, drawn = 0;
        for (int y = 0; y < tile->height(); ++y) {
            for (int x = 0; x < tile->width(); ++x) {
                const Rgba8 a = tile->pixel(x, y), b = reference->pixel(x, y);
                // Colour differences weighted by how much of the pixel is painted.
                const int weight = std::max(a.alpha, b.alpha);
                const int d = std::max({std::abs(a.alpha - b.alpha), std::abs(a.red - b.red) * weight / 255,
                                        std::abs(a.green - b.green) * weight / 255,
                                        std::abs(a.blue - b.blue) * weight / 255});
                sum += d;
                large += d > 32;
                drawn += b.alpha > 0;
            }
        }
        const double pixels = static_cast<double>(tile->width()) * tile->height();
        EXPECT_GT(drawn, pixels / 4);  // the comparison covers a well-filled tile
        EXPECT_LT(sum / pixels, 0.5);
        EXPECT_LT(static_cast<double>(large), pixels * 0.0005);
    }
}

}  // namespace
}  // namespace zorva
