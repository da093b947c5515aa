// The back buffer: whole-pixel coverage of point rectangles, redrawing only
// what was invalidated, and clearing only what the tree does not cover
// opaquely from the start (with the pixels that clearing first gives).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "platform/UserDefaults.h"
#include "platform/ui/Effect.h"
#include "platform/ui/Frame.h"
#include "platform/ui/FrameBuffer.h"
#include "FrameBufferTestSupport.h"
#include "platform/ui/HeadlessPresenter.h"
#include "platform/ui/ScaledRoot.h"
#include "platform/ui/ShapeView.h"
#include "platform/ui/Text.h"
#include "platform/ui/ZStack.h"

using namespace zorva;
using namespace zorva::ui;
using zorva::test::drawAsBefore;
using zorva::test::firstDifference;

// Edges are rounded outwards, left and top down, right and bottom up, and the size follows from
// the rounded edges rather than from the scaled width. At scale 1, a one-point width from 10.25 to
// 11.25 becomes pixels 10 to 12, so two pixels. A rectangle without area gives the default, empty
// PixelRect.
TEST(UiFrameBuffer, PointRectanglesCoverWholePixels) {
    struct Case {
        Rect points;
        double scale;
        PixelRect pixels;
    };
    const Case cases[] = {
        {{10, 20, 30, 40}, 1, {10, 20, 30, 40}},
        {{10, 20, 30, 40}, 2, {20, 40, 60, 80}},
        {{10.25, 20.5, 1, 1}, 1, {10, 20, 2, 2}},      // straddles pixel edges
        {{10, 20, 30, 40}, 0.75, {7, 15, 23, 30}},     // 7.5 … 30 and 15 … 45
        {{1.0 / 3, 0, 1.0 / 3, 1}, 3, {1, 0, 1, 3}},   // exact edges despite rounding noise
        {{5, 5, 0, 10}, 1, {}},                        // nothing to cover
    };
    for (const auto& c : cases)
        EXPECT_EQ(PixelRect::covering(c.points, c.scale), c.pixels)
            << c.points.x << "," << c.points.y << " " << c.points.width << "x" << c.points.height << " @" << c.scale;
}

namespace {

// Steps down by the stride in bytes, then across in 32-bit pixels. The mask drops the top byte, so
// values compare as 0xRRGGBB. Nothing checks bounds: x and y must lie inside the buffer.
uint32_t pixel(const FrameBuffer& b, int x, int y) {
    return reinterpret_cast<const uint32_t*>(b.pixels() + y * b.stride())[x] & 0xffffff;
}

}  // namespace

TEST(UiFrameBuffer, RedrawsOnlyWhatWasInvalidated) {
    // The process id keeps test processes running at the same time from sharing a preferences
    // folder.
    const auto dir = std::filesystem::temp_directory_path() / ("zorva-framebuffer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    UserDefaults defaults(dir / "preferences.json");
    auto square = make<ShapeView>(Shape::rectangle(), Paint(Color::rgb(1, 0, 0)));
    // The blue page fills the window and the square lies over it. The quarter-point offset puts
    // the square's sides off the pixel grid at scale 2, so its redraw has to round outwards.
    auto page = make<ZStack>(Alignment::topLeading(), std::vector<ViewPtr>{
        frame(make<ShapeView>(Shape::rectangle(), Paint(Color::rgb(0, 0, 1))), FrameSpec::fill()),
        make<Effect>(frame(square, 20, 10), EffectSpec().setOffset(100.25, 50))});
    {
        HeadlessPresenter presenter(page, {300, 200}, &defaults);
        FrameBuffer buffer;
        // 300 × 200 points at the 2 pixels per point passed to draw.
        buffer.resize(600, 400);
        // The first frame draws everything, then nothing until something changes.
        EXPECT_EQ(buffer.draw(presenter, 2, Color::black()), (PixelRect{0, 0, 600, 400}));
        // Pixel (210, 110) is point (105, 55), inside the square's 100.25 … 120.25 by 50 … 60.
        EXPECT_EQ(pixel(buffer, 210, 110), 0xff0000u);
        EXPECT_EQ(buffer.draw(presenter, 2, Color::black()), PixelRect{});

        // A marker outside the square must survive the square's redraw.
        const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(buffer.pixels() + 300 * buffer.stride()))[10] = 0x00ff00;
        // The marker was written straight into memory, and cairo must be told so before it draws
        // on the surface again.
        cairo_surface_mark_dirty(buffer.surface());
        square->setFill(Paint(Color::rgb(1, 1, 0)));
        // 100.25 … 120.25 points: 200.5 … 240.5 pixels, so 200 … 241.
        EXPECT_EQ(buffer.draw(presenter, 2, Color::black()), (PixelRect{200, 100, 41, 20}));
        EXPECT_EQ(pixel(buffer, 210, 110), 0xffff00u);
        // A redraw reaching this far would have painted the page's blue over the marker.
        EXPECT_EQ(pixel(buffer, 10, 300), 0x00ff00u);
        EXPECT_EQ(pixel(buffer, 199, 110), 0x0000ffu);  // beside it, untouched page

        // A layout pass redraws the whole window.
        presenter.setSize({300, 200.5});
        // At scale 2 the window is now 401 pixels high, but the buffer was not resized, so the
        // drawn rectangle ends at its 400 rows.
        EXPECT_EQ(buffer.draw(presenter, 2, Color::black()), (PixelRect{0, 0, 600, 400}));
    }
    std::filesystem::remove_all(dir);
}

// Each tree is drawn twice, by FrameBuffer and by drawAsBefore on a separate surface. The pixels
// must agree whether or not a clear was skipped, and the skip counter tells which path was taken.
TEST(UiFrameBuffer, ClearsOnlyWhatTheTreeDoesNotCoverOpaquelyWithThePixelsOfClearingFirst) {
    const auto dir = std::filesystem::temp_directory_path() / ("zorva-framebuffer-clear-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    UserDefaults defaults(dir / "preferences.json");
    const auto opaque = LinearGradient::vertical({{0, Color::rgb(0.03, 0.017, 0.048)}, {1, Color::rgb(0.012, 0.006, 0.022)}});
    // One stop at half alpha is enough to rule out a skip, even though the other stop is opaque.
    const auto translucent = LinearGradient::vertical({{0, Color::rgb(0.3, 0.1, 0.5, 0.5)}, {1, Color::rgb(0.1, 0.4, 0.2, 1)}});
    // What every page draws over its backdrop: a shape off the pixel grid
    // that a test recolours (a partial redraw), and text.
    struct Page {
        ViewPtr root;
        std::shared_ptr<ShapeView> accent;
    };
    // The backdrop function receives the finished content, so each case decides what is drawn
    // behind it and in which order.
    auto page = [&](std::function<ViewPtr(ViewPtr over)> backdrop) {
        Page p;
        // The accent is translucent, so whatever lies beneath it, stale pixels included, would
        // show in the comparison.
        p.accent = make<ShapeView>(Shape::roundedRectangle(6), Paint(Color::rgb(1, 0.5, 0.1, 0.8)));
        auto content = make<ZStack>(Alignment::topLeading(), std::vector<ViewPtr>{
            offset(frame(p.accent, 40, 25), 20.3, 30.6),
            offset(make<Text>("-23.0 LUFS", TextStyle::system(13)), 90, 80)});
        p.root = make<ScaledRoot>(backdrop(content), Size{200, 150});
        return p;
    };
    auto over = [](ViewPtr backdrop, ViewPtr content) {
        return ViewPtr(make<ZStack>(Alignment::topLeading(), std::vector<ViewPtr>{std::move(backdrop), std::move(content)}));
    };
    struct Case {
        const char* name;
        std::function<ViewPtr(ViewPtr)> backdrop;
        bool coversTheAccent;  // paints all the accent's pixels opaquely, first
    };
    const Case cases[] = {
        {"an opaque gradient page", [&](ViewPtr c) { return over(frame(make<ShapeView>(Shape::rectangle(), Paint(opaque)), FrameSpec::fill()), c); }, true},
        {"an opaque colour page", [&](ViewPtr c) { return over(frame(make<ShapeView>(Shape::rectangle(), Paint(Color::rgb(0.2, 0.2, 0.25))), FrameSpec::fill()), c); }, true},
        {"a translucent page", [&](ViewPtr c) { return over(frame(make<ShapeView>(Shape::rectangle(), Paint(translucent)), FrameSpec::fill()), c); }, false},
        {"an opaque page under a rounded clip", [&](ViewPtr c) {
             // The accent starts at (20.3, 30.6), clear of the 20-point corners, yet no skip is
             // expected: a rounded clip rules out the whole page, not just its corners.
             return over(make<Effect>(frame(make<ShapeView>(Shape::rectangle(), Paint(opaque)), FrameSpec::fill()),
                                      EffectSpec().setClip(Shape::roundedRectangle(20))), c);
         }, false},
        {"an opaque page a little smaller than the canvas", [&](ViewPtr c) {
             // The page spans 0.5 … 200, so only its left edge is uncovered. The accent's redraw
             // starts near 20 and may still skip the clear.
             return over(offset(frame(make<ShapeView>(Shape::rectangle(), Paint(opaque)), 199.5, 150), 0.5, 0), c);
         }, true},
        {"an opaque strip beside the accent", [&](ViewPtr c) {
             // The strip ends at 15 and the accent starts at 20.3, so opaque paint elsewhere must
             // not count.
             return over(frame(make<ShapeView>(Shape::rectangle(), Paint(opaque)), 15, 150), c);
         }, false},
        {"an opaque rounded page", [&](ViewPtr c) { return over(frame(make<ShapeView>(Shape::roundedRectangle(8), Paint(opaque)), FrameSpec::fill()), c); }, false},
        {"text before the page", [&](ViewPtr c) {
             // The page covers the accent here too, but it is not the first thing drawn, so the
             // clear has to stay.
             return over(make<Text>("first", TextStyle::system(11)),
                         over(frame(make<ShapeView>(Shape::rectangle(), Paint(opaque)), FrameSpec::fill()), c));
         }, false},
    };
    struct Window {
        Size sizePt;  // beside the 200 × 150 canvas: a strip the page leaves
        double pixelsPerPoint;
    };
    // The canvas keeps its proportions, so each window leaves a strip: 30 points at the right for
    // 230 × 150, 10 at the bottom for 200 × 160. At 230 × 140 the scale is 140 / 150, the canvas
    // about 186.7 wide, and some 43 points remain.
    const Window windows[] = {{{230, 150}, 1}, {{230, 150}, 1.5}, {{230, 150}, 2}, {{200, 160}, 1}, {{230, 140}, 1}};
    const Color background = Color::rgb(0.1, 0.6, 0.3);
    for (const Case& c : cases)
        for (const Window& w : windows) {
            SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(w.sizePt.width) + "x" +
                         std::to_string(w.sizePt.height) + " @" + std::to_string(w.pixelsPerPoint));
            // Built anew for each window, because the second frame recolours the accent.
            Page p = page(c.backdrop);
            HeadlessPresenter presenter(p.root, w.sizePt, &defaults);
            const int widthPx = int(std::lround(w.sizePt.width * w.pixelsPerPoint));
            const int heightPx = int(std::lround(w.sizePt.height * w.pixelsPerPoint));
            const int stride = widthPx * 4;
            // Memory that held something else: any pixel not drawn shows.
            std::vector<unsigned char> memory(std::size_t(stride) * std::size_t(heightPx), 0x5a);
            FrameBuffer buffer;
            // The buffer draws into memory it does not own. The vector is declared first and so
            // outlives it.
            buffer.resizeInto(memory.data(), widthPx, heightPx, stride);
            cairo_surface_t* before = cairo_image_surface_create(CAIRO_FORMAT_RGB24, widthPx, heightPx);
            // One stride serves both images in the comparison, so cairo's own choice has to match.
            ASSERT_EQ(cairo_image_surface_get_stride(before), stride);

            // Frame 0 draws the whole window, and frame 1 only the area of the recoloured accent.
            for (int frameNumber = 0; frameNumber < 2; ++frameNumber) {
                if (frameNumber == 1) p.accent->setFill(Paint(Color::rgb(0.2, 0.7, 1, 0.7)));
                // The counter runs on across draws, so only its growth during this draw matters.
                const int skippedBefore = buffer.clearsSkipped();
                // An empty draw would leave nothing new to compare, and the frame would pass
                // without testing anything.
                ASSERT_FALSE(buffer.draw(presenter, w.pixelsPerPoint, background).isEmpty());
                // The reference repeats exactly the rectangles the buffer drew, so both images
                // have the same redraw history.
                for (const PixelRect& r : buffer.drawnRects()) drawAsBefore(before, presenter, r, w.pixelsPerPoint, background);
                EXPECT_EQ(firstDifference(buffer.pixels(), cairo_image_surface_get_data(before), widthPx, heightPx, stride), -1)
                    << "frame " << frameNumber;
                // The whole first frame takes in the strip beside the canvas
                // (or the page's uncovered edge), which only a clear paints.
                const bool expectSkip = c.coversTheAccent && frameNumber == 1;
                EXPECT_EQ(buffer.clearsSkipped() > skippedBefore, expectSkip) << "frame " << frameNumber;
            }
            cairo_surface_destroy(before);
        }
    std::filesystem::remove_all(dir);
}
