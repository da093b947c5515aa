#include "core/LevelRules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zorva {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The fall per 30 Hz tick of the local source's peak envelope.
constexpr float kFall = 0.040810544f;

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

TEST(LevelRules, PeakEnvelopeIsAPowerAndSkipsWhatIsNotALevel) {
    struct Case {
        const char* name;
        float envelope, peakLinear;
        float expected;
    };
    const Case cases[] = {
        {"a higher peak replaces the envelope with its square", 0.01f, 0.5f, 0.25f},
        {"an equal peak replaces it", 0.25f, 0.5f, 0.25f},
        {"a lower peak pulls it down by the fall", 1.0f, 0.1f, 1.0f + (0.01f - 1.0f) * kFall},
        {"silence pulls it towards 0", 0.25f, 0.0f, 0.25f - 0.25f * kFall},
        {"a negative peak counts by its square", 0.0f, -0.5f, 0.25f},
        {"1e15 is still a level", 0.25f, 1e15f, 1e15f * 1e15f},
        {"an infinite peak is skipped", 0.25f, kInf, 0.25f},
        {"a NaN peak is skipped", 0.25f, kNaN, 0.25f},
        {"a faulty sample's peak (1e30) is skipped", 0.25f, 1e30f, 0.25f},
        {"an infinite envelope takes the next peak", kInf, 0.1f, 0.1f * 0.1f},
        {"a NaN envelope takes the next peak", kNaN, 0.1f, 0.1f * 0.1f},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(sameFloat(LevelRules::followPeakPower(c.envelope, c.peakLinear, kFall), c.expected))
            << c.name << ": " << LevelRules::followPeakPower(c.envelope, c.peakLinear, kFall);
}

// The local source's constant is the RMS smoother's step over one tick.
TEST(LevelRules, TheTickFallIsTheRMSSmoothersStep) {
    EXPECT_NEAR(LevelRules::smoothingStep(1.0f / 30.0f, 0.8f), kFall, 1e-7f);
}

// Peak envelope and mean square fall with one time constant, so a pause
// keeps the crest factor of the signal before it; the follower in dB fell
// towards the −120 dB floor and read 0 within a second of every pause.
TEST(LevelRules, APauseKeepsTheCrestFactor) {
    float envelope = 0.25f;    // −6 dBFS peaks
    float meanSquare = 0.01f;  // −20 dBFS RMS: 14 dB of crest
    const auto crest = [&] { return LevelRules::crestDB(LevelRules::levelDB(envelope), LevelRules::levelDB(meanSquare)); };
    const float before = crest();
    EXPECT_NEAR(before, 13.98f, 0.01f);
    for (int tick = 1; tick <= 60; ++tick) {  // two seconds of digital silence
        envelope = LevelRules::followPeakPower(envelope, 0.0f, kFall);
        meanSquare += kFall * (0.0f - meanSquare);
        EXPECT_NEAR(crest(), before, 1e-3) << "tick " << tick;
    }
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

// The 30 Hz envelope of a level meter fed a run of tick peaks, one of them a
// faulty sample's: the crest factor reads exactly as if that tick had
// brought nothing, from that tick on, where an infinity used to leave it
// not-a-number for the rest of the session.
TEST(LevelRules, OneFaultyTickCostsTheCrestFactorNothing) {
    const std::vector<float> peaks = {0.5f, 0.4f, 0.3f, 0.25f, 0.35f, 0.2f, 0.2f, 0.2f};
    constexpr float rmsDB = -20.0f;
    auto follow = [&](std::size_t faultAt, float fault) {
        std::vector<float> crests;
        float envelope = peaks[0] * peaks[0];
        for (std::size_t i = 1; i < peaks.size(); ++i) {
            envelope = LevelRules::followPeakPower(envelope, i == faultAt ? fault : peaks[i], kFall);
            crests.push_back(LevelRules::crestDB(LevelRules::levelDB(envelope), rmsDB));
        }
        return crests;
    };
    // Without the fault's tick: the envelope holds where it was.
    std::vector<float> skipped;
    {
        float envelope = peaks[0] * peaks[0];
        for (std::size_t i = 1; i < peaks.size(); ++i) {
            if (i != 3) envelope = LevelRules::followPeakPower(envelope, peaks[i], kFall);
            skipped.push_back(LevelRules::crestDB(LevelRules::levelDB(envelope), rmsDB));
        }
    }
    for (float fault : {kInf, kNaN, 1e30f}) {
        SCOPED_TRACE(fault);
        const auto crests = follow(3, fault);
        ASSERT_EQ(crests.size(), skipped.size());
        for (std::size_t i = 0; i < crests.size(); ++i) EXPECT_EQ(crests[i], skipped[i]) << "tick " << i + 1;
    }
}

}  // namespace
}  // namespace zorva
