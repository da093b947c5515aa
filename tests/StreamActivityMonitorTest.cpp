#include "core/StreamActivityMonitor.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ActivityGate.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"

namespace zorva {

using Phase = StreamActivityMonitor::Phase;

const char* name(Phase p) {
    switch (p) {
        case Phase::active: return "active";
        case Phase::windingDown: return "windingDown";
        case Phase::idle: return "idle";
    }
    return "?";
}

void PrintTo(Phase p, std::ostream* os) { *os << name(p); }

namespace {

constexpr double kStart = 1000.0;
constexpr float kSilenceDB = -60.0f;
constexpr float kWakeDB = -40.0f;

// The monitor's ticks run on the main loop against the process clock; a
// manual clock moves time and waitUntilIdle lets the due ticks run.
class StreamActivityMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::setCurrent(clock);
        monitor = make(2.0, 1.0);
    }
    void TearDown() override {
        onMain([this] { subscription.reset(); });
        monitor.reset();
        Dispatch::waitUntilIdle();
        Clock::setCurrent(nullptr);
    }

    std::shared_ptr<StreamActivityMonitor> make(double silenceHold, double windDownSeconds) {
        std::shared_ptr<StreamActivityMonitor> m;
        onMain([&] {
            m = StreamActivityMonitor::create(kSilenceDB, kWakeDB, silenceHold, windDownSeconds);
            // Record each published phase with the time it was published.
            subscription = m->observePhase([this](const Phase& p) { published.push_back({Clock::hostTime() - kStart, p}); });
        });
        return m;
    }

    static void onMain(const std::function<void()>& f) { Dispatch::main().sync(f); }

    // Moves the clock to t seconds after the start and lets due ticks run.
    void at(double t) {
        clock->set(kStart + t);
        ASSERT_TRUE(Dispatch::waitUntilIdle());
    }

    void note(float peakDB) {
        onMain([&] { monitor->note(peakDB); });
    }

    Phase phase() {
        Phase p{};
        onMain([&] { p = monitor->phase(); });
        return p;
    }

    struct Transition {
        double t;
        Phase phase;
    };
    std::vector<Transition> publishedPhases() {
        std::vector<Transition> copy;
        onMain([&] { copy = published; });
        return copy;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
    std::shared_ptr<StreamActivityMonitor> monitor;
    Subscription subscription;
    std::vector<Transition> published;  // main loop
};

TEST_F(StreamActivityMonitorTest, NewMonitorIsActiveWithNothingPending) {
    EXPECT_EQ(phase(), Phase::active);
    EXPECT_FALSE(monitor->gate()->isPaused());
    // No tick until the first loud peak: an unheard stream never winds down.
    at(100.0);
    EXPECT_EQ(phase(), Phase::active);
    EXPECT_TRUE(publishedPhases().empty());
}

// A script of peaks and expectations at given times, with silenceHold 2 and
// windDownSeconds 1. Times are binary fractions so that deadlines computed on
// the manual clock land exactly where the script expects them.
struct Step {
    double t;
    std::optional<float> peakDB;  // none: only a check at this time
    Phase expected;
};

struct Script {
    const char* name;
    std::vector<Step> steps;
};

TEST_F(StreamActivityMonitorTest, PhasesFollowTheHoldAndWindDown) {
    const std::optional<float> none;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Script> scripts = {
        {"one loud peak: winding down at 2, idle at 3",
         {{0.0, -10.0f, Phase::active},
          {1.75, none, Phase::active},
          {2.0, none, Phase::windingDown},
          {2.75, none, Phase::windingDown},
          {3.0, none, Phase::idle},
          {50.0, none, Phase::idle}}},
        {"a loud peak at 1.5 moves the wind-down to 3.5",
         {{0.0, -10.0f, Phase::active},
          {1.5, -10.0f, Phase::active},
          {2.0, none, Phase::active},
          {3.25, none, Phase::active},
          {3.5, none, Phase::windingDown},
          {4.5, none, Phase::idle}}},
        {"a peak exactly at the silence threshold is not loud",
         {{0.0, -10.0f, Phase::active}, {1.5, kSilenceDB, Phase::active}, {2.0, none, Phase::windingDown}}},
        {"a peak just above the silence threshold is loud",
         {{0.0, -10.0f, Phase::active},
          {1.5, std::nextafter(kSilenceDB, 0.0f), Phase::active},
          {2.0, none, Phase::active},
          {3.5, none, Phase::windingDown}}},
        {"a NaN reading is not loud",
         {{0.0, -10.0f, Phase::active}, {1.5, nan, Phase::active}, {2.0, none, Phase::windingDown}}},
        {"a peak between the thresholds does not wake a resting stream",
         {{0.0, -10.0f, Phase::active},
          {2.0, none, Phase::windingDown},
          {2.5, -50.0f, Phase::windingDown},
          {3.0, none, Phase::idle},
          {4.0, kWakeDB, Phase::idle}}},
        {"a peak above the wake threshold wakes and restarts the hold",
         {{0.0, -10.0f, Phase::active},
          {2.5, -30.0f, Phase::active},  // while winding down
          {4.25, none, Phase::active},
          {4.5, none, Phase::windingDown},
          {5.5, none, Phase::idle},
          {9.0, -30.0f, Phase::active},  // while idle
          {11.0, none, Phase::windingDown}}},
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.name);
        monitor = make(2.0, 1.0);
        clock->set(kStart);
        onMain([this] { published.clear(); });
        for (const auto& step : script.steps) {
            SCOPED_TRACE(testing::Message() << "t = " << step.t);
            at(step.t);
            if (step.peakDB) note(*step.peakDB);
            ASSERT_TRUE(Dispatch::waitUntilIdle());
            EXPECT_EQ(phase(), step.expected);
            // The gate is paused exactly while the stream rests.
            EXPECT_EQ(monitor->gate()->isPaused(), step.expected != Phase::active);
        }
    }
}

TEST_F(StreamActivityMonitorTest, PublishesEachTransitionOnceAtItsTime) {
    note(-10.0f);
    at(2.0);
    at(3.0);
    at(10.0);
    const auto phases = publishedPhases();
    ASSERT_EQ(phases.size(), 2u);
    EXPECT_EQ(phases[0].phase, Phase::windingDown);
    EXPECT_DOUBLE_EQ(phases[0].t, 2.0);
    EXPECT_EQ(phases[1].phase, Phase::idle);
    EXPECT_DOUBLE_EQ(phases[1].t, 3.0);
}

TEST_F(StreamActivityMonitorTest, LoudPeaksWhileActiveKeepASinglePendingTick) {
    // Many loud peaks re-arm nothing: the one tick moves itself along, so
    // only one transition happens, 2 s after the last peak (t = 1).
    for (int i = 0; i <= 64; ++i) {
        at(i / 64.0);
        note(-10.0f);
    }
    at(2.75);
    EXPECT_EQ(phase(), Phase::active);
    at(3.0);
    EXPECT_EQ(phase(), Phase::windingDown);
    EXPECT_EQ(publishedPhases().size(), 1u);
}

TEST_F(StreamActivityMonitorTest, ResetReturnsToActiveAndRestartsTheHold) {
    note(-10.0f);
    at(2.0);
    at(3.0);
    ASSERT_EQ(phase(), Phase::idle);
    ASSERT_TRUE(monitor->gate()->isPaused());

    at(7.0);
    onMain([this] { monitor->reset(); });
    EXPECT_EQ(phase(), Phase::active);
    EXPECT_FALSE(monitor->gate()->isPaused());

    // No peak after the reset: the hold runs from the reset.
    at(8.75);
    EXPECT_EQ(phase(), Phase::active);
    at(9.0);
    EXPECT_EQ(phase(), Phase::windingDown);
    at(10.0);
    EXPECT_EQ(phase(), Phase::idle);
}

TEST_F(StreamActivityMonitorTest, ResetOnANewMonitorArmsTheHoldWithoutPublishing) {
    onMain([this] { monitor->reset(); });
    EXPECT_TRUE(publishedPhases().empty());  // already active: nothing published
    at(2.0);
    EXPECT_EQ(phase(), Phase::windingDown);
}

TEST_F(StreamActivityMonitorTest, ThresholdsAndHoldsAreSettable) {
    onMain([this] {
        monitor->setSilenceThresholdDB(-20.0f);
        monitor->setWakeThresholdDB(-6.0f);
        monitor->setSilenceHold(5.0);
        monitor->setWindDownSeconds(0.5);
    });
    note(-30.0f);  // no longer loud
    at(10.0);
    EXPECT_EQ(phase(), Phase::active);

    note(-10.0f);  // t = 10
    at(14.75);
    EXPECT_EQ(phase(), Phase::active);
    at(15.0);
    EXPECT_EQ(phase(), Phase::windingDown);
    at(15.5);
    EXPECT_EQ(phase(), Phase::idle);

    note(-10.0f);  // under the new wake threshold
    EXPECT_EQ(phase(), Phase::idle);
    note(-3.0f);
    EXPECT_EQ(phase(), Phase::active);
}

TEST_F(StreamActivityMonitorTest, ZeroOrNegativeHoldWindsDownAtOnce) {
    for (double hold : {0.0, -1.0}) {
        SCOPED_TRACE(hold);
        monitor = make(hold, 1.0);
        clock->set(kStart);
        note(-10.0f);
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        EXPECT_EQ(phase(), Phase::windingDown);
        at(1.0);
        EXPECT_EQ(phase(), Phase::idle);
    }
}

TEST_F(StreamActivityMonitorTest, PendingTickDoesNothingOnceTheMonitorIsGone) {
    note(-10.0f);
    const auto gate = monitor->gate();
    onMain([this] { subscription.reset(); });
    monitor.reset();  // the last reference: the pending tick only holds it weakly
    at(5.0);
    // The gate outlives its monitor for threads that still poll it.
    EXPECT_FALSE(gate->isPaused());
}

TEST(ActivityGateTest, PausedFlagIsSharedAcrossThreads) {
    ActivityGate gate;
    EXPECT_FALSE(gate.isPaused());
    std::atomic<bool> stop{false};
    std::atomic<int> pausedSeen{0};
    std::thread reader([&] {
        while (!stop.load())
            if (gate.isPaused()) pausedSeen.fetch_add(1);
    });
    gate.setPaused(true);
    while (pausedSeen.load() == 0) std::this_thread::yield();
    gate.setPaused(false);
    stop.store(true);
    reader.join();
    EXPECT_FALSE(gate.isPaused());
}

}  // namespace
}  // namespace zorva
