// A view that draws outside its frame while it animates: the panel slides in
// from above its place and leaves the same way, over what sits above it and
// over what moved into its place. A window redraws only what was invalidated,
// so every frame of the animation must invalidate all it draws, or the
// window keeps a ghost of the panel.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "StalePixels.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/ui/Frame.h"
#include "platform/ui/FrameBuffer.h"
#include "platform/ui/HeadlessPresenter.h"
#include "platform/ui/ShapeView.h"
#include "platform/ui/Stack.h"
#include "platform/ui/Transition.h"
#include "TestSupport.h"

using namespace zorva;
using namespace zorva::ui;

namespace {

class UiTransitionTest : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::setCurrent(clock);
        defaults.open("zorva-transition");
        Dispatch::main().sync([&] {
            auto fill = [](Color c, double height) {
                return frame(make<ShapeView>(Shape::rectangle(), Paint(c)), FrameSpec().setHeight(height).setMaxWidth(kUnbounded));
            };
            // A bar, the panel, the content below; the page is grey.
            panel = make<Transition>(fill(Color::rgb(1, 0, 0), 40), true);
            auto column = make<VStack>(0, HorizontalAlignment::center,
                                       std::vector<ViewPtr>{fill(Color::rgb(0, 0, 1), 30), panel, fill(Color::rgb(0, 1, 0), 60)});
            presenter = std::make_unique<HeadlessPresenter>(frame(column, FrameSpec::fill()), Size{100, 200}, defaults.get());
            buffer.resize(100, 200);
            buffer.draw(*presenter, 1, Color::rgb(0.5, 0.5, 0.5));
        });
    }
    void TearDown() override {
        Dispatch::main().sync([&] {
            presenter.reset();
            panel.reset();
        });
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        defaults.reset();
        Clock::setCurrent(nullptr);
    }

    // Animates the panel to `shown`, redrawing the window's dirty region at
    // every display frame, as a window does.
    void animate(bool shown) {
        Dispatch::main().sync([&] { panel->setPresented(shown, Animation::easeInEaseOut(0.15)); });
        for (int frame = 0; frame < 20; ++frame) {
            clock->advance(1.0 / 60.0);
            ASSERT_TRUE(Dispatch::waitUntilIdle());
            Dispatch::main().sync([&] { buffer.draw(*presenter, 1, Color::rgb(0.5, 0.5, 0.5)); });
        }
    }

    // Pixels of the window that differ from a full redraw of the same state.
    int stalePixels() {
        int stale = 0;
        Dispatch::main().sync([&] { stale = test::stalePixels(buffer, *presenter, Color::rgb(0.5, 0.5, 0.5)); });
        return stale;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(300.0);
    test::PrivatePreferences defaults;
    std::shared_ptr<Transition> panel;
    std::unique_ptr<HeadlessPresenter> presenter;
    FrameBuffer buffer;  // main loop
};

}  // namespace

TEST_F(UiTransitionTest, HidingLeavesNoGhostOverWhatMovedIntoItsPlace) {
    animate(false);
    EXPECT_EQ(stalePixels(), 0);
}

TEST_F(UiTransitionTest, ShowingLeavesNoTrailOverWhatSitsAboveIt) {
    animate(false);
    animate(true);
    EXPECT_EQ(stalePixels(), 0);
}
