#include "core/LevelRules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zorva {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The fall per 30 Hz tick of the local source's peak follower.
constexpr float kFall = 0.020617843f;

bool sameFloat(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(LevelRules, MeasurableSamplesAreFiniteAndWithinThreeHundredDB) {
    struct Case {
        float sample;
        bool measurable;
    };
    const Case cases[] = {{0.0f, true},   {-1.0f, true},  {1e15f, true},        {-1e15f, true},
                          {2e15f, false}, {1e30f, false}, {-1e30f, false},      {kInf, false},
                          {-kInf, false}, {kNaN, false},  {std::numeric_limits<float>::max(), false}};
    for (const auto& c : cases) EXPECT_EQ(LevelRules::isMeasurable(c.sample), c.measurable) << c.sample;
}

TEST(LevelRules, PeakFollowerSkipsWhatIsNotALevel) {
    struct Case {
        const char* name;
        float smoothedDB, peakDB;
        float expected;
    };
    const Case cases[] = {
        {"a higher peak replaces the smoothed value", -20.0f, -6.0f, -6.0f},
        {"an equal peak replaces it", -6.0f, -6.0f, -6.0f},
        {"a lower peak pulls it down by the fall", 0.0f, -20.0f, 0.0f + (-20.0f - 0.0f) * kFall},
        {"+300 dBFS is still a level", -6.0f, 300.0f, 300.0f},
        {"an infinite peak is skipped", -6.0f, kInf, -6.0f},
        {"a -infinite peak is skipped", -6.0f, -kInf, -6.0f},
        {"a NaN peak is skipped", -6.0f, kNaN, -6.0f},
        {"a faulty sample's peak (1e30, +600 dB) is skipped", -6.0f, 600.0f, -6.0f},
        {"an infinite smoothed value takes the next peak", kInf, -10.0f, -10.0f},
        {"a NaN smoothed value takes the next peak", kNaN, -10.0f, -10.0f},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(sameFloat(LevelRules::followPeak(c.smoothedDB, c.peakDB, kFall), c.expected))
            << c.name << ": " << LevelRules::followPeak(c.smoothedDB, c.peakDB, kFall);
}

TEST(LevelRules, CrestNeedsTwoFiniteLevelsAboveTheFloor) {
    struct Case {
        const char* name;
        float peakDB, rmsDB;
        float expected;
    };
    const Case cases[] = {
        {"peak over RMS", -6.0f, -16.0f, 10.0f},
        {"peak under RMS reads 0", -16.0f, -6.0f, 0.0f},
        {"a level at the floor", -119.0f, -16.0f, kNaN},
        {"an infinite peak", kInf, -16.0f, kNaN},
        {"an infinite RMS", -6.0f, kInf, kNaN},
        {"both infinite", kInf, kInf, kNaN},
        {"a NaN peak", kNaN, -16.0f, kNaN},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(sameFloat(LevelRules::crestDB(c.peakDB, c.rmsDB), c.expected))
            << c.name << ": " << LevelRules::crestDB(c.peakDB, c.rmsDB);
}

// The 30 Hz follower of a level meter fed a run of tick peaks, one of them a
// faulty sample's: the crest factor reads exactly as if that tick had
// brought nothing, from that tick on, where an infinity used to leave it
// not-a-number for the rest of the session.
TEST(LevelRules, OneFaultyTickCostsTheCrestFactorNothing) {
    const std::vector<float> peaks = {-6.0f, -8.0f, -10.0f, -12.0f, -9.0f, -14.0f, -14.0f, -14.0f};
    constexpr float rmsDB = -20.0f;
    auto follow = [&](std::size_t faultAt, float faultDB) {
        std::vector<float> crests;
        float smoothed = peaks[0];
        for (std::size_t i = 1; i < peaks.size(); ++i) {
            smoothed = LevelRules::followPeak(smoothed, i == faultAt ? faultDB : peaks[i], kFall);
            crests.push_back(LevelRules::crestDB(smoothed, rmsDB));
        }
        return crests;
    };
    // Without the fault's tick: the smoothed peak holds where it was.
    std::vector<float> skipped;
    {
        float smoothed = peaks[0];
        for (std::size_t i = 1; i < peaks.size(); ++i) {
            if (i != 3) smoothed = LevelRules::followPeak(smoothed, peaks[i], kFall);
            skipped.push_back(LevelRules::crestDB(smoothed, rmsDB));
        }
    }
    for (float faultDB : {kInf, kNaN, 600.0f}) {
        SCOPED_TRACE(faultDB);
        const auto crests = follow(3, faultDB);
        ASSERT_EQ(crests.size(), skipped.size());
        for (std::size_t i = 0; i < crests.size(); ++i) EXPECT_EQ(crests[i], skipped[i]) << "tick " << i + 1;
    }
}

}  // namespace
}  // namespace zorva
