// The back buffer: whole-pixel coverage of point rectangles, and redrawing
// only what was invalidated.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/UserDefaults.h"
#include "platform/ui/Effect.h"
#include "platform/ui/Frame.h"
#include "platform/ui/FrameBuffer.h"
#include "platform/ui/HeadlessPresenter.h"
#include "platform/ui/ShapeView.h"
#include "platform/ui/ZStack.h"

using namespace zorva;
using namespace zorva::ui;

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

uint32_t pixel(const FrameBuffer& b, int x, int y) {
    return reinterpret_cast<const uint32_t*>(b.pixels() + y * b.stride())[x] & 0xffffff;
}

}  // namespace

TEST(UiFrameBuffer, RedrawsOnlyWhatWasInvalidated) {
    const auto dir = std::filesystem::temp_directory_path() / ("zorva-framebuffer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    UserDefaults defaults(dir / "preferences.json");
    auto square = make<ShapeView>(Shape::rectangle(), Paint(Color::rgb(1, 0, 0)));
    auto page = make<ZStack>(Alignment::topLeading(), std::vector<ViewPtr>{
        frame(make<ShapeView>(Shape::rectangle(), Paint(Color::rgb(0, 0, 1))), FrameSpec::fill()),
        make<Effect>(frame(square, 20, 10), EffectSpec().setOffset(100.25, 50))});
    {
        HeadlessPresenter presenter(page, {300, 200}, &defaults);
        FrameBuffer buffer;
        buffer.resize(600, 400);
        // The first frame draws everything, then nothing until something changes.
        EXPECT_EQ(buffer.draw(presenter, 2, Color::black()), (PixelRect{0, 0, 600, 400}));
        EXPECT_EQ(pixel(buffer, 210, 110), 0xff0000u);
        EXPECT_EQ(buffer.draw(presenter, 2, Color::black()), PixelRect{});

        // A marker outside the square must survive the square's redraw.
        const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(buffer.pixels() + 300 * buffer.stride()))[10] = 0x00ff00;
        cairo_surface_mark_dirty(buffer.surface());
        square->setFill(Paint(Color::rgb(1, 1, 0)));
        // 100.25 … 120.25 points: 200.5 … 240.5 pixels, so 200 … 241.
        EXPECT_EQ(buffer.draw(presenter, 2, Color::black()), (PixelRect{200, 100, 41, 20}));
        EXPECT_EQ(pixel(buffer, 210, 110), 0xffff00u);
        EXPECT_EQ(pixel(buffer, 10, 300), 0x00ff00u);
        EXPECT_EQ(pixel(buffer, 199, 110), 0x0000ffu);  // beside it, untouched page

        // A layout pass redraws the whole window.
        presenter.setSize({300, 200.5});
        EXPECT_EQ(buffer.draw(presenter, 2, Color::black()), (PixelRect{0, 0, 600, 400}));
    }
    std::filesystem::remove_all(dir);
}
