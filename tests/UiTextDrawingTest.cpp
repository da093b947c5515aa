// Text as it comes out in pixels: the "–∞" of a reading beside digits, and
// small text at fractional scales, read back from a drawn image.
#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/CairoCanvas.h"
#include "platform/ui/TextLayout.h"

using namespace zorva;
using namespace zorva::ui;

namespace {

// The alpha channel of a drawn image as rows of 0 … 1.
struct Coverage {
    int width = 0, height = 0;
    std::vector<double> alpha;
    double at(int x, int y) const { return alpha[std::size_t(y * width + x)]; }
};

Coverage draw(const TextLayout& text, double pixelsPerPoint, Point at = {4, 4}) {
    const Size size{text.size().width + 8, text.size().height + 8};
    CairoCanvas canvas(size, pixelsPerPoint);
    canvas.drawText(text, at);
    cairo_surface_t* s = canvas.surface();
    cairo_surface_flush(s);
    Coverage c;
    c.width = cairo_image_surface_get_width(s);
    c.height = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
            const auto px = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(s) + y * stride)[x];
            c.alpha.push_back(double(px >> 24) / 255.0);
        }
    return c;
}

// Rows and columns holding ink above half coverage.
struct Ink {
    int top = -1, bottom = -1, left = -1, right = -1;
    int height() const { return bottom - top + 1; }
    double middle() const { return (top + bottom) / 2.0; }
};

Ink inkOf(const Coverage& c, int fromColumn = 0) {
    Ink ink;
    for (int y = 0; y < c.height; ++y)
        for (int x = fromColumn; x < c.width; ++x)
            if (c.at(x, y) > 0.5) {
                if (ink.top < 0) ink.top = y;
                ink.bottom = y;
                if (ink.left < 0 || x < ink.left) ink.left = x;
                ink.right = std::max(ink.right, x);
            }
    return ink;
}

// The width of the first run of ink along a row, from a column on: the
// thickness of the left-hand stroke of a "0" or of an "∞" at mid-height.
int firstStroke(const Coverage& c, int row, int fromColumn) {
    int x = fromColumn;
    while (x < c.width && c.at(x, row) <= 0.5) ++x;
    int run = 0;
    while (x < c.width && c.at(x, row) > 0.5) ++x, ++run;
    return run;
}

}  // namespace

// The font's own sign is a maths glyph half as tall as the digits and sitting
// below their middle; in a reading it takes the digits' height, middle and
// stroke, and the line keeps the height and baseline of a number, so a reading
// that turns to "–∞" does not move.
TEST(UiTextDrawing, InfinitySignOfAReadingIsAsTallAndAsHeavyAsItsDigits) {
    for (FontWeight weight : {FontWeight::regular, FontWeight::medium, FontWeight::semibold}) {
        SCOPED_TRACE(int(weight));
        const auto style = TextStyle::system(40, weight).withMonospacedDigits();
        const TextLayout number("-20.0", style), none("\u2013\u221E", style), zero("0", style);
        EXPECT_DOUBLE_EQ(none.size().height, number.size().height);
        EXPECT_DOUBLE_EQ(none.baseline(), number.baseline());

        const Coverage digit = draw(zero, 2), sign = draw(none, 2);
        const Ink digitInk = inkOf(digit);
        // The sign's columns: right of the dash, which ends in a gap.
        int gap = inkOf(sign).left;
        while (gap < sign.width) {
            bool any = false;
            for (int y = 0; y < sign.height; ++y) any |= sign.at(gap, y) > 0.5;
            if (!any) break;
            ++gap;
        }
        const Ink signInk = inkOf(sign, gap);
        ASSERT_GT(digitInk.height(), 50);
        EXPECT_NEAR(signInk.height(), digitInk.height(), 0.05 * digitInk.height());
        EXPECT_NEAR(signInk.middle(), digitInk.middle(), 0.03 * digitInk.height());
        const int digitStem = firstStroke(digit, int(digitInk.middle()), 0);
        const int signStroke = firstStroke(sign, int(signInk.middle()), gap);
        EXPECT_NEAR(signStroke, digitStem, 0.25 * digitStem) << "stem " << digitStem << ", sign " << signStroke;
    }
}

// A caption of small capitals at 0.75 × lands where its layout puts each
// letter: drawn straight at that scale it matches the same caption drawn at
// eight times the pixels and averaged down. Letters snapped to whole pixels
// (a caption that read "INTE GRATED") are off by up to half a pixel each.
TEST(UiTextDrawing, SmallTextAtAFractionalScaleKeepsItsSpacing) {
    struct Case {
        const char* text;
        TextStyle style;
        double pixelsPerPoint;
    };
    const auto caption = TextStyle::system(9, FontWeight::semibold).withSmallCaps(SmallCaps::fromUppercase);
    for (const Case& c : {Case{"INTEGRATED", caption, 0.75}, Case{"MAX TRUE PEAK", caption, 0.75},
                          Case{"SHORT-TERM", caption, 1.25}, Case{"-12.5 dB", TextStyle::system(10), 0.75}}) {
        SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.pixelsPerPoint));
        const TextLayout text(c.text, c.style);
        constexpr int kFine = 8;
        const Coverage drawn = draw(text, c.pixelsPerPoint, {4.3, 4.0});
        const Coverage fine = draw(text, c.pixelsPerPoint * kFine, {4.3, 4.0});
        // Column sums, the fine image's averaged down to the drawn pixels.
        std::vector<double> drawnColumns(std::size_t(drawn.width), 0.0), idealColumns(std::size_t(drawn.width), 0.0);
        for (int y = 0; y < drawn.height; ++y)
            for (int x = 0; x < drawn.width; ++x) drawnColumns[std::size_t(x)] += drawn.at(x, y);
        for (int y = 0; y < fine.height; ++y)
            for (int x = 0; x < fine.width && x / kFine < drawn.width; ++x)
                idealColumns[std::size_t(x / kFine)] += fine.at(x, y) / (kFine * kFine);
        double difference = 0, ink = 0;
        for (std::size_t x = 0; x < drawnColumns.size(); ++x) {
            difference += std::abs(drawnColumns[x] - idealColumns[x]);
            ink += idealColumns[x];
        }
        ASSERT_GT(ink, 10);
        EXPECT_LT(difference / ink, 0.12);
    }
}
