// The frame clock: display-rate ticks while visible and subscribed, 30 Hz in
// eco mode, switching at once when the preference changes.
#include <gtest/gtest.h>

#include <atomic>

#include "TestSupport.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "platform/ui/FrameClock.h"

using namespace zorva;
using namespace zorva::ui;

namespace {

class UiFrameClock : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::setCurrent(clock);
        defaults.open("zorva-ui-clock");
    }
    void TearDown() override {
        Dispatch::main().sync([&] {
            ticks.reset();
            frameClock.reset();
        });
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        defaults.reset();  // closes the store and removes its folder
        Clock::setCurrent(nullptr);
    }
    // Advances the manual clock in `steps` equal steps and returns the ticks
    // counted meanwhile (±1 for where the window falls against the cadence).
    int ticksOver(double seconds, int steps) {
        const int before = count.load();
        for (int i = 0; i < steps; ++i) {
            clock->advance(seconds / steps);
            EXPECT_TRUE(Dispatch::waitUntilIdle());
        }
        return count.load() - before;
    }
    void start() {
        Dispatch::main().sync([&] {
            frameClock = std::make_unique<FrameClock>(1.0 / 60.0, defaults.get());
            ticks = frameClock->subscribe([&](double) { ++count; });
            frameClock->setRunning(true);
        });
        ASSERT_TRUE(Dispatch::waitUntilIdle());
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(100.0);
    test::PrivatePreferences defaults;
    std::unique_ptr<FrameClock> frameClock;
    Subscription ticks;
    std::atomic<int> count{0};
};

}  // namespace

TEST_F(UiFrameClock, TicksAtTheDisplayRateWhenThePreferenceIsAbsent) {
    start();
    EXPECT_FALSE(frameClock->ecoMode());
    EXPECT_DOUBLE_EQ(frameClock->intervalSeconds(), 1.0 / 60.0);
    EXPECT_NEAR(ticksOver(1.0, 240), 60, 1);
}

TEST_F(UiFrameClock, SwitchesToThirtyHertzAtOnceAndBack) {
    start();
    EXPECT_NEAR(ticksOver(0.5, 120), 30, 1);
    // Written from another thread, as another instance's settings would be.
    ASSERT_TRUE(defaults->set("performanceEcoMode", true));
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_TRUE(frameClock->ecoMode());
    EXPECT_DOUBLE_EQ(frameClock->intervalSeconds(), 1.0 / 30.0);
    EXPECT_NEAR(ticksOver(1.0, 240), 30, 1);
    ASSERT_TRUE(defaults->set("performanceEcoMode", false));
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_NEAR(ticksOver(1.0, 240), 60, 1);
}

TEST_F(UiFrameClock, StartsInEcoModeWhenThePreferenceIsSet) {
    ASSERT_TRUE(defaults->set("performanceEcoMode", true));
    start();
    EXPECT_NEAR(ticksOver(1.0, 240), 30, 1);
}

TEST_F(UiFrameClock, NoTimerWhileHiddenOrWithoutSubscribers) {
    start();
    Dispatch::main().sync([&] { frameClock->setRunning(false); });
    EXPECT_FALSE(frameClock->isTicking());
    EXPECT_EQ(ticksOver(1.0, 60), 0);
    Dispatch::main().sync([&] {
        frameClock->setRunning(true);
        ticks.reset();
    });
    EXPECT_FALSE(frameClock->isTicking());
    EXPECT_EQ(ticksOver(1.0, 60), 0);
}
