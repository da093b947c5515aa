// The page geometry check on small recordings made by hand: each kind of
// fault it reports, and the drawings it must let pass (a text hidden whole
// under a sheet, a curve under an opaque backdrop, a glow, a masked image).
#include <cairo.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "PageGeometryCheck.h"
#include "TestSupport.h"
#include "platform/ui/TextLayout.h"

using namespace zorva;
using namespace zorva::ui;
using Kind = test::GeometryFault::Kind;

namespace {

// The fixed coordinates below are measured against this 12-point size: with another size, clips,
// sheet edges and curves may no longer meet the glyphs as each case needs.
const TextStyle kStyle = TextStyle::system(12, FontWeight::regular, Color::white());

void textAt(RecordingCanvas& c, const std::string& s, Point topLeft) { c.drawText(TextLayout(s, kStyle), topLeft); }

// A 20 × 20 point image, transparent but for an opaque row of pixels at y.
std::shared_ptr<const Image> imageWithRow(int y) {
    // Cairo clears a new image surface to zero, so every pixel outside the filled row stays
    // transparent.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 20, 20);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    // Whole-number edges keep the fill to exactly one pixel row, with no half-covered neighbours
    // from antialiasing.
    cairo_rectangle(cr, 0, y, 20, 1);
    cairo_fill(cr);
    // Only the context is released here. The surface goes on to Image::adopt, so destroying it
    // here as well would pull it from under the image.
    cairo_destroy(cr);
    return Image::adopt(s);
}

struct Case {
    const char* name;
    std::function<void(RecordingCanvas&)> draw;
    std::vector<Kind> expected;  // in the order reported
    // Left empty, the texts are not compared, only the kinds.
    std::vector<std::string> texts = {};  // the texts at fault, in the same order
};

}  // namespace

TEST(PageGeometryCheck, ReportsWhatCannotBeReadAndOnlyThat) {
    const Color opaque = Color::rgb(0.1, 0.1, 0.1);
    const Case cases[] = {
        {"two texts apart", [](RecordingCanvas& c) { textAt(c, "-23.0", {0, 0}), textAt(c, "LUFS", {60, 0}); }, {}},
        {"two texts over each other",
         [](RecordingCanvas& c) { textAt(c, "-12", {0, 0}), textAt(c, "-24", {4, 3}); },
         {Kind::overlap},
         {"-12"}},
        {"a text cut by its clip",
         [](RecordingCanvas& c) {
             CanvasSave saved(c);
             // The clip ends at y 8 while the 12-point text starts at y 0, so the feet of the
             // digits are lost; its width of 100 leaves the sides alone.
             c.clipRect({0, 0, 100, 8});
             textAt(c, "-14.2", {10, 0});
         },
         {Kind::clipped},
         {"-14.2"}},
        {"a text inside its clip", [](RecordingCanvas& c) {
             CanvasSave saved(c);
             c.clipRect({0, 0, 100, 40});
             textAt(c, "-14.2", {10, 5});
         }, {}},
        {"texts hidden whole under a sheet, over each other as they may be",
         [&](RecordingCanvas& c) {
             // The same offset of 4 and 3 points that counts as an overlap above; here the later
             // sheet hides both texts.
             textAt(c, "-12", {10, 10}), textAt(c, "-24", {14, 13});
             // The corner radius of 10 only takes away from the squares up to x 10 and y 10, so
             // texts starting at 10, 10 are still covered whole.
             c.fill(Path::roundedRect({0, 0, 200, 100}, 10), opaque);
             textAt(c, "UI SCALE", {20, 20});
         },
         {}},
        {"a text the sheet's edge cuts in two",
         [&](RecordingCanvas& c) {
             // The text starts at y 90 and the sheet ends at y 96: its upper 6 points are hidden
             // and the rest shows.
             textAt(c, "-18.5", {10, 90});
             c.fill(Path::rect({0, 0, 200, 96}), opaque);
         },
         {Kind::covered},
         {"-18.5"}},
        {"a translucent sheet covers nothing",
         [&](RecordingCanvas& c) {
             textAt(c, "-18.5", {10, 90});
             // The same geometry as the case before, so the alpha of 0.5 alone makes the
             // difference.
             c.fill(Path::rect({0, 0, 200, 96}), opaque.withAlpha(0.5));
         },
         {}},
        {"a curve through a number",
         [](RecordingCanvas& c) {
             textAt(c, "-15.3", {10, 0});
             c.stroke(Path().moveTo({0, 8}).lineTo({100, 8}), Color::rgb(0, 1, 0), StrokeStyle::ofWidth(1));
         },
         {Kind::crossed},
         {"-15.3"}},
        {"a curve drawn first through a number", [](RecordingCanvas& c) {
             // The curve comes before the text here, so the check cannot look only at what is
             // drawn after a number.
             c.stroke(Path().moveTo({0, 8}).lineTo({100, 8}), Color::rgb(0, 1, 0), StrokeStyle::ofWidth(1));
             textAt(c, "-15.3", {10, 0});
         }, {Kind::crossed}, {"-15.3"}},
        {"a curve through a label that is no number", [](RecordingCanvas& c) {
             // The hyphen must not make this label count as a number.
             textAt(c, "SHORT-TERM", {10, 0});
             c.stroke(Path().moveTo({0, 8}).lineTo({100, 8}), Color::rgb(0, 1, 0), StrokeStyle::ofWidth(1));
         }, {}},
        {"a curve passing by a number", [](RecordingCanvas& c) {
             textAt(c, "-15.3", {10, 0});
             c.stroke(Path().moveTo({0, 30}).lineTo({100, 30}), Color::rgb(0, 1, 0), StrokeStyle::ofWidth(1));
         }, {}},
        {"a curve under an opaque backdrop the number lies on",
         [&](RecordingCanvas& c) {
             c.stroke(Path().moveTo({0, 8}).lineTo({100, 8}), Color::rgb(0, 1, 0), StrokeStyle::ofWidth(1));
             // The backdrop spans y -10 to 30 and x 0 to 120, hiding the whole curve, which ends
             // at x 100. It has to come between the curve and the number.
             c.fill(Path::rect({0, -10, 120, 40}), opaque);
             textAt(c, "-15.3", {10, 0});
         },
         {}},
        {"a curve clipped away before the number", [](RecordingCanvas& c) {
             textAt(c, "-15.3", {10, 0});
             CanvasSave saved(c);
             // Only the curve's stretch from x 60 on is drawn, past the end of the number. The
             // number itself was drawn before the clip.
             c.clipRect({60, -10, 100, 40});
             c.stroke(Path().moveTo({0, 8}).lineTo({100, 8}), Color::rgb(0, 1, 0), StrokeStyle::ofWidth(1));
         }, {}},
        {"history pixels under the infinity sign",
         [](RecordingCanvas& c) {
             textAt(c, "\u2013\u221e", {0, 0});
             // 20 pixels on 20 points puts row 8 at y 8 to 9, across the sign. The transparent
             // rows must not count.
             c.drawImage(imageWithRow(8), Rect{0, 0, 20, 20}, 1);
         },
         {Kind::crossed},
         {"\u2013\u221e"}},
        {"history pixels beside a number", [](RecordingCanvas& c) {
             textAt(c, "-1", {0, 0});
             // The image starts at y 20, so its row 19 lands at y 39 to 40, well below the number.
             c.drawImage(imageWithRow(19), Rect{0, 20, 20, 20}, 1);
         }, {}},
        {"history pixels under a number, masked out there",
         [](RecordingCanvas& c) {
             textAt(c, "-1", {0, 0});
             LayerStyle style;
             // Both stops have alpha 0, so the mask removes the whole image, whose row would
             // otherwise cross the number.
             style.mask = LinearGradient::horizontal({{0, Color::white(0)}, {1, Color::white(0)}});
             style.bounds = {0, 0, 20, 20};
             c.beginLayer(style);
             c.drawImage(imageWithRow(8), Rect{0, 0, 20, 20}, 1);
             c.endLayer();
         },
         {}},
        {"the glow of a number under it", [](RecordingCanvas& c) {
             LayerStyle glow;
             glow.blurRadius = 3;
             glow.tint = Color::rgb(1, 0, 0);
             // The bounds begin 10 points above and to the left of the text, leaving room for the
             // blur of 3.
             glow.bounds = {-10, -10, 80, 40};
             c.beginLayer(glow);
             textAt(c, "+0.4", {0, 0});
             c.endLayer();
             // The sharp copy lies exactly on its blurred one, which must not be reported as two
             // texts overlapping.
             textAt(c, "+0.4", {0, 0});
         }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto faults = test::onMain([&] {
            // A new canvas for each case keeps one case's drawing out of the next one's faults.
            RecordingCanvas rec;
            c.draw(rec);
            return test::pageGeometryFaults(rec);
        });
        std::vector<Kind> kinds;
        std::vector<std::string> texts;
        for (const auto& f : faults) kinds.push_back(f.kind), texts.push_back(f.text);
        // Comparing whole lists also catches surplus faults and a changed order; an empty list
        // demands that nothing is reported.
        EXPECT_EQ(kinds, c.expected) << test::describe(faults);
        if (!c.texts.empty()) EXPECT_EQ(texts, c.texts);
    }
}

TEST(PageGeometryCheck, NamesTheRegionsTheTextsLieInByWhenTheyWereDrawn) {
    // A card's number and, drawn after it, a sheet's label over it: the
    // sheet is told from the card it covers by the calls that drew it.
    const auto faults = test::onMain([] {
        RecordingCanvas rec;
        textAt(rec, "-23.0", {10, 10});
        // The count of calls so far is the index of the sheet's first one.
        const size_t sheetFrom = rec.ops().size();
        textAt(rec, "Smoothing", {12, 12});
        test::PageGeometryOptions options;
        // Both regions have the same rectangle, so only the call ranges can tell them apart: the
        // card's runs from 0 to sheetFrom, the sheet's from there on.
        options.regions = {{"settings sheet", {0, 0, 200, 100}, sheetFrom},
                           {"loudness card", {0, 0, 200, 100}, 0, sheetFrom}};
        return test::pageGeometryFaults(rec, options);
    });
    // One overlapping pair makes one fault, not one for each text. The assertion stops the test
    // before faults[0] is read from an empty list.
    ASSERT_EQ(faults.size(), 1u) << test::describe(faults);
    // The text drawn first is the one at fault, and the one over it is the other.
    EXPECT_EQ(faults[0].region, "loudness card");
    EXPECT_EQ(faults[0].otherRegion, "settings sheet");
    EXPECT_TRUE(faults[0].involves("settings sheet"));
    EXPECT_FALSE(faults[0].involves("spectrum card"));
    EXPECT_NE(test::describe(faults[0]).find("\"-23.0\""), std::string::npos);
    EXPECT_NE(test::describe(faults[0]).find("\"Smoothing\""), std::string::npos);
}
