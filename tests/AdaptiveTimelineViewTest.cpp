// The refresh clock of the animated displays: display-rate ticks, 30 per
// second in eco mode, switched at once by the preference, nothing off screen.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "embedded/Spectrum/AdaptiveTimelineView.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Frame.h"
#include "platform/ui/HeadlessPresenter.h"
#include "platform/ui/ShapeView.h"

using namespace zorva;
using namespace zorva::ui;

namespace {

class AdaptiveTimelineViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::setCurrent(clock);
        defaults.open("zorva-timeline");
    }
    void TearDown() override {
        Dispatch::main().sync([&] {
            presenter.reset();
            timeline.reset();
        });
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        defaults.reset();  // closes the store and removes its folder
        Clock::setCurrent(nullptr);
    }
    // A timeline around a 40 × 20 square, shown in a 200 × 100 window.
    void show() {
        Dispatch::main().sync([&] {
            timeline = make<AdaptiveTimelineView>(frame(make<ShapeView>(Shape::rectangle(), Paint(Color::white())), 40, 20),
                                                  [this](double date) { dates.push_back(date); });
            presenter = std::make_unique<HeadlessPresenter>(timeline, Size{200, 100}, defaults.get());
            presenter->layoutIfNeeded();
            presenter->takeDirtyRegion();
        });
    }
    // Moves the manual clock in small steps; returns the ticks meanwhile.
    int ticksOver(double seconds) {
        const size_t before = count();
        const int steps = int(seconds * 240);
        for (int i = 0; i < steps; ++i) {
            clock->advance(seconds / steps);
            EXPECT_TRUE(Dispatch::waitUntilIdle());
        }
        return int(count() - before);
    }
    size_t count() {
        size_t n = 0;
        Dispatch::main().sync([&] { n = dates.size(); });
        return n;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(200.0);
    test::PrivatePreferences defaults;
    std::shared_ptr<AdaptiveTimelineView> timeline;
    std::unique_ptr<HeadlessPresenter> presenter;
    std::vector<double> dates;  // main loop
};

}  // namespace

TEST_F(AdaptiveTimelineViewTest, TicksEveryDisplayFrameWithoutThePreference) {
    show();
    EXPECT_NEAR(ticksOver(1.0), 60, 1);
    Dispatch::main().sync([&] {
        // Each tick carries its date, redraws the content, and the view keeps the date.
        ASSERT_GE(dates.size(), 2u);
        EXPECT_NEAR(dates.back() - dates[dates.size() - 2], 1.0 / 60.0, 0.005);
        EXPECT_EQ(timeline->date(), dates.back());
        EXPECT_EQ(presenter->takeDirtyRegion(), (Rect{80, 40, 40, 20}));
    });
}

TEST_F(AdaptiveTimelineViewTest, EcoModeSwitchesALiveViewToThirtyTicksAndBack) {
    show();
    EXPECT_NEAR(ticksOver(0.5), 30, 1);
    ASSERT_TRUE(defaults->set("performanceEcoMode", true));
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_NEAR(ticksOver(1.0), 30, 1);
    ASSERT_TRUE(defaults->set("performanceEcoMode", false));
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_NEAR(ticksOver(1.0), 60, 1);
}

TEST_F(AdaptiveTimelineViewTest, StartsInEcoModeWhenThePreferenceIsSet) {
    ASSERT_TRUE(defaults->set("performanceEcoMode", true));
    show();
    EXPECT_NEAR(ticksOver(1.0), 30, 1);
}

TEST_F(AdaptiveTimelineViewTest, NothingTicksOffScreen) {
    show();
    Dispatch::main().sync([&] { presenter->setVisible(false); });
    EXPECT_EQ(ticksOver(0.5), 0);
    Dispatch::main().sync([&] { presenter->setVisible(true); });
    EXPECT_NEAR(ticksOver(0.5), 30, 1);
    // Taken out of the tree: no more ticks, though its window still runs.
    Dispatch::main().sync([&] { presenter->setRoot(make<View>()); });
    EXPECT_EQ(ticksOver(0.5), 0);
}
