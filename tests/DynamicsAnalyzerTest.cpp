#include "core/DynamicsAnalyzer.h"

#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/BlockStatistics.h"
#include "platform/Clock.h"

namespace zorva {
namespace {

constexpr double kRate = 48000.0;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A block's statistics, as an owner measures them.
struct Block {
    std::int64_t frames;
    float peak;
    float meanSquare;  // sumSq = meanSquare · frames
};

// The peak release runs on the host clock, so every test drives a manual one.
class DynamicsAnalyzerTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::setCurrent(clock); }
    void TearDown() override { Clock::setCurrent(nullptr); }

    void ingest(const Block& b) {
        const float sumSq = b.meanSquare * static_cast<float>(b.frames);
        analyzer.ingest(b.frames, kRate, b.peak, b.peak, sumSq, sumSq);
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    DynamicsAnalyzer analyzer;
};

void expectSnapshot(const DynamicsAnalyzer::Snapshot& s, float rmsDB, float crestDB, float tolerance = 1e-3f) {
    EXPECT_NEAR(s.rmsDBL, rmsDB, tolerance);
    EXPECT_NEAR(s.rmsDBR, rmsDB, tolerance);
    if (std::isnan(crestDB)) {
        EXPECT_TRUE(std::isnan(s.crestDBL)) << s.crestDBL;
        EXPECT_TRUE(std::isnan(s.crestDBR)) << s.crestDBR;
    } else {
        EXPECT_NEAR(s.crestDBL, crestDB, tolerance);
        EXPECT_NEAR(s.crestDBR, crestDB, tolerance);
    }
}

TEST_F(DynamicsAnalyzerTest, StartsAtRest) {
    const auto& s = analyzer.snapshot();
    EXPECT_EQ(s.rmsDBL, -120.0f);
    EXPECT_EQ(s.rmsDBR, -120.0f);
    EXPECT_TRUE(std::isnan(s.crestDBL));
    EXPECT_TRUE(std::isnan(s.crestDBR));
}

TEST_F(DynamicsAnalyzerTest, FirstBlockTakesItsOwnLevels) {
    struct Case {
        const char* name;
        Block block;
        float rmsDB;
        float crestDB;
    };
    const Case cases[] = {
        // sumSq 0.01 over 100 frames: −40 dBFS; peak 0.5: −6.0206 dBFS.
        {"typical", {100, 0.5f, 1e-4f}, -40.0f, 33.9794f},
        {"silence", {100, 0.0f, 0.0f}, -120.0f, kNaN},
        {"full-scale square", {480, 1.0f, 1.0f}, 0.0f, 0.0f},
        // The smoothed mean square must exceed 1e-10 to read as a level.
        {"mean square at the floor", {100, 0.5f, 1e-10f}, -120.0f, kNaN},
        {"mean square just above the floor", {100, 0.5f, 2e-10f}, -96.9897f, 90.9691f},
        // A peak at or below 1e-7 reads as −160 dB: no crest.
        {"peak at 1e-7", {100, 1e-7f, 1e-4f}, -40.0f, kNaN},
        // A peak of −120 dB is a level, but too close to the floor for a crest.
        {"peak at -120 dB", {100, 1e-6f, 2e-10f}, -96.9897f, kNaN},
        // A peak under the RMS (an owner's inconsistent numbers) gives 0, not a negative crest.
        {"peak below RMS", {100, 0.001f, 1e-4f}, -40.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DynamicsAnalyzer fresh;
        const float sumSq = c.block.meanSquare * static_cast<float>(c.block.frames);
        fresh.ingest(c.block.frames, kRate, c.block.peak, c.block.peak, sumSq, sumSq);
        expectSnapshot(fresh.snapshot(), c.rmsDB, c.crestDB);
    }
}

TEST_F(DynamicsAnalyzerTest, ChannelsAreIndependent) {
    // Left −40 dB RMS with a −6 dB peak; right silent.
    analyzer.ingest(100, kRate, 0.5f, 0.0f, 0.01f, 0.0f);
    const auto& s = analyzer.snapshot();
    EXPECT_NEAR(s.rmsDBL, -40.0f, 1e-3f);
    EXPECT_NEAR(s.crestDBL, 33.9794f, 1e-3f);
    EXPECT_EQ(s.rmsDBR, -120.0f);
    EXPECT_TRUE(std::isnan(s.crestDBR));
}

TEST_F(DynamicsAnalyzerTest, InvalidBlocksAreIgnoredWithoutTouchingState) {
    struct Case {
        const char* name;
        std::int64_t frames;
        double sampleRate;
        float peak;
        float sumSq;
    };
    const Case cases[] = {
        {"no frames", 0, kRate, 0.5f, 0.01f},
        {"negative frames", -100, kRate, 0.5f, 0.01f},
        {"zero rate", 100, 0.0, 0.5f, 0.01f},
        {"negative rate", 100, -48000.0, 0.5f, 0.01f},
        {"NaN rate", 100, std::nan(""), 0.5f, 0.01f},
        {"NaN sum of squares", 100, kRate, 0.5f, kNaN},
        {"infinite sum of squares", 100, kRate, 0.5f, kInf},
        {"NaN peak", 100, kRate, kNaN, 0.01f},
        {"infinite peak", 100, kRate, kInf, 0.01f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Before any block: still at rest, and the next good block is still the first.
        {
            DynamicsAnalyzer fresh;
            fresh.ingest(c.frames, c.sampleRate, c.peak, c.peak, c.sumSq, c.sumSq);
            expectSnapshot(fresh.snapshot(), -120.0f, kNaN);
            fresh.ingest(100, kRate, 0.1f, 0.1f, 1e-4f, 1e-4f);  // −60 dB RMS, −20 dB peak
            expectSnapshot(fresh.snapshot(), -60.0f, 40.0f);
        }
        // After a block: the reading and the smoothers are left as they were,
        // so the meter keeps working after a bad block.
        {
            DynamicsAnalyzer fed;
            fed.ingest(100, kRate, 0.5f, 0.5f, 0.01f, 0.01f);
            fed.ingest(c.frames, c.sampleRate, c.peak, c.peak, c.sumSq, c.sumSq);
            expectSnapshot(fed.snapshot(), -40.0f, 33.9794f);
            fed.ingest(38400, kRate, 0.5f, 0.5f, 1e-4f * 38400, 1e-4f * 38400);
            expectSnapshot(fed.snapshot(), -40.0f, 33.9794f);
        }
    }
}

// A stream of blocks measured as a stream receiver measures them, one block
// holding faulty samples: the readings are, bit for bit, those of the stream
// with those samples set to 0, so the meter reads on as if they had been
// silence.
TEST_F(DynamicsAnalyzerTest, FaultySamplesCostOnlyTheirOwnMoment) {
    struct Case {
        const char* name;
        std::vector<float> fault;
    };
    const Case cases[] = {
        {"NaN", {kNaN}},
        {"+Inf", {kInf}},
        {"-Inf", {-kInf}},
        {"1e30", {1e30f}},
        {"-1e30", {-1e30f}},
        {"1e16, whose square fits", {1e16f}},
        {"a burst", {kNaN, kInf, 1e30f, -kInf, -1e30f, kNaN}},
    };
    // Blocks of 10 ms of a −20 dBFS tone whose level steps down by 1 dB a block.
    auto blockAt = [](int index) {
        std::vector<float> x(480);
        const double amplitude = std::pow(10.0, (-20.0 - index) / 20.0);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = static_cast<float>(amplitude * std::sin(0.13 * static_cast<double>(i + 480 * std::size_t(index))));
        return x;
    };
    auto feed = [&](DynamicsAnalyzer& a, const std::vector<float>& left, const std::vector<float>& right) {
        const auto s = BlockStatistics::measure(left.data(), right.data(), left.size());
        a.ingest(static_cast<std::int64_t>(left.size()), kRate, s.peakL, s.peakR, s.sumSqL, s.sumSqR);
    };
    constexpr int kFaultyBlock = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DynamicsAnalyzer faulty, zeroed;
        for (int b = 0; b < 10; ++b) {
            const auto x = blockAt(b);
            auto withFault = x, withZeros = x;
            if (b == kFaultyBlock) {
                std::copy(c.fault.begin(), c.fault.end(), withFault.begin() + 200);
                std::fill_n(withZeros.begin() + 200, c.fault.size(), 0.0f);
            }
            feed(faulty, withFault, x);  // the fault in the left channel only
            feed(zeroed, withZeros, x);
            const auto read = faulty.snapshot();
            const auto expected = zeroed.snapshot();
            EXPECT_EQ(read.rmsDBL, expected.rmsDBL) << "block " << b;
            EXPECT_EQ(read.rmsDBR, expected.rmsDBR) << "block " << b;
            EXPECT_EQ(read.crestDBL, expected.crestDBL) << "block " << b;
            EXPECT_EQ(read.crestDBR, expected.crestDBR) << "block " << b;
            clock->advance(0.01);
        }
        EXPECT_TRUE(std::isfinite(faulty.snapshot().crestDBL));
    }
}

// An owner that measures its blocks itself may still hand over a faulty
// sample's peak: beyond +300 dBFS it is not a level, and the block is
// dropped as one with non-finite statistics is, even when its sum of squares
// still fits a float.
TEST_F(DynamicsAnalyzerTest, APeakBeyondAnyLevelDropsItsBlock) {
    for (float peak : {1e16f, -1e16f, 3e38f}) {
        SCOPED_TRACE(peak);
        DynamicsAnalyzer fed;
        fed.ingest(100, kRate, 0.5f, 0.5f, 0.01f, 0.01f);
        clock->advance(0.1);
        fed.ingest(100, kRate, peak, 0.5f, 1e30f, 0.01f);
        expectSnapshot(fed.snapshot(), -40.0f, 33.9794f);
    }
}

TEST_F(DynamicsAnalyzerTest, RmsSmoothingFollowsBlockDurationNotWallClock) {
    struct Case {
        const char* name;
        std::int64_t secondBlockFrames;
        float secondMeanSquare;
        double wallSecondsBetween;
    };
    const Case cases[] = {
        {"same level, 0.8 s of audio", 38400, 1e-4f, 0.8},
        {"lower level, 0.1 s of audio", 4800, 1e-6f, 0.1},
        {"lower level, 0.8 s of audio", 38400, 1e-6f, 0.8},
        {"lower level, 0.1 s of audio arriving 10 s later", 4800, 1e-6f, 10.0},
        {"higher level, 10 ms of audio arriving at once", 480, 1e-2f, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DynamicsAnalyzer fresh;
        fresh.ingest(4800, kRate, 0.5f, 0.5f, 1e-4f * 4800, 1e-4f * 4800);
        clock->advance(c.wallSecondsBetween);
        const float sumSq = c.secondMeanSquare * static_cast<float>(c.secondBlockFrames);
        fresh.ingest(c.secondBlockFrames, kRate, 0.5f, 0.5f, sumSq, sumSq);

        const double seconds = static_cast<double>(c.secondBlockFrames) / kRate;
        const double meanSquare = 1e-4 + (1.0 - std::exp(-seconds / 0.8)) * (c.secondMeanSquare - 1e-4);
        const float expectedDB = static_cast<float>(10.0 * std::log10(meanSquare));
        EXPECT_NEAR(fresh.snapshot().rmsDBL, expectedDB, 1e-3f);
        EXPECT_NEAR(fresh.snapshot().rmsDBR, expectedDB, 1e-3f);
    }
}

// The peak envelope is a power (peak²) released with the RMS's own 0.8 s
// time constant of wall-clock time, so that a pause keeps the crest factor.
TEST_F(DynamicsAnalyzerTest, PeakRisesAtOnceAndFallsOnWallClockTime) {
    // The RMS stays at −60 dB throughout, so crest = envelope in dB + 60.
    constexpr float kMeanSquare = 1e-6f;
    // From 0.1² towards 0.01² over `seconds`.
    const auto released = [](double seconds) {
        return float(10 * std::log10(1e-4 + (1e-2 - 1e-4) * std::exp(-seconds / 0.8)));
    };
    struct Case {
        const char* name;
        float secondPeak;
        double wallSecondsBetween;
        float expectedEnvelopeDB;
    };
    const Case cases[] = {
        {"louder peak replaces at once", 1.0f, 5.0, 0.0f},
        {"equal peak keeps", 0.1f, 5.0, -20.0f},
        {"drop, one time constant", 0.01f, 0.8, released(0.8)},
        {"drop, a tenth of a second", 0.01f, 0.1, released(0.1)},
        {"drop, no time passed", 0.01f, 0.0, -20.0f},
        // A clock that steps back counts as no time passing.
        {"drop, clock stepped back", 0.01f, -3.0, -20.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DynamicsAnalyzer fresh;
        fresh.ingest(480, kRate, 0.1f, 0.1f, kMeanSquare * 480, kMeanSquare * 480);
        clock->advance(c.wallSecondsBetween);
        fresh.ingest(480, kRate, c.secondPeak, c.secondPeak, kMeanSquare * 480, kMeanSquare * 480);
        EXPECT_NEAR(fresh.snapshot().crestDBL, c.expectedEnvelopeDB + 60.0f, 1e-3f);
    }
}

TEST_F(DynamicsAnalyzerTest, ReleaseUsesTimeSinceThePreviousIngest) {
    // Two releases of 0.4 s each equal one of 0.8 s: the release clock is
    // re-armed at every block, not at the last peak.
    constexpr float kMeanSquare = 1e-6f;
    analyzer.ingest(480, kRate, 1.0f, 1.0f, kMeanSquare * 480, kMeanSquare * 480);
    clock->advance(0.4);
    analyzer.ingest(480, kRate, 0.01f, 0.01f, kMeanSquare * 480, kMeanSquare * 480);
    clock->advance(0.4);
    analyzer.ingest(480, kRate, 0.01f, 0.01f, kMeanSquare * 480, kMeanSquare * 480);
    const float expected = float(10 * std::log10(1e-4 + (1 - 1e-4) * std::exp(-1.0)));
    EXPECT_NEAR(analyzer.snapshot().crestDBL - 60.0f, expected, 1e-3f);
}

// Speech stops: RMS and envelope fall alike, and the crest factor of the
// pause is that of the words before it (it read 0 within a second).
TEST_F(DynamicsAnalyzerTest, APauseKeepsTheCrestFactor) {
    for (int i = 0; i < 50; ++i) {
        clock->advance(0.01);
        ingest({480, 0.5f, 0.01f});  // −6 dB peaks, −20 dB RMS
    }
    const float before = analyzer.snapshot().crestDBL;
    EXPECT_NEAR(before, 13.98f, 0.01f);
    for (int i = 0; i < 200; ++i) {  // two seconds of digital silence
        clock->advance(0.01);
        ingest({480, 0.0f, 0.0f});
        ASSERT_NEAR(analyzer.snapshot().crestDBL, before, 0.01f) << i;
    }
    EXPECT_LT(analyzer.snapshot().rmsDBL, -29.0f);
}

TEST_F(DynamicsAnalyzerTest, ResetTakesEffectAtTheNextIngest) {
    ingest({38400, 1.0f, 1e-2f});  // loud: −20 dB RMS, 0 dB peak
    const auto loud = analyzer.snapshot();

    analyzer.reset();
    // Nothing changes until a block arrives, and an invalid block does not consume the request.
    EXPECT_FLOAT_EQ(analyzer.snapshot().rmsDBL, loud.rmsDBL);
    analyzer.ingest(0, kRate, 0.5f, 0.5f, 0.0f, 0.0f);
    EXPECT_FLOAT_EQ(analyzer.snapshot().rmsDBL, loud.rmsDBL);

    // The next block starts from scratch: its own mean square and its own
    // peak, with no smoothing from the loud state and no peak release.
    clock->advance(0.01);
    ingest({100, 0.5f, 1e-4f});
    expectSnapshot(analyzer.snapshot(), -40.0f, 33.9794f);

    // Reset consumed: the next block smooths again.
    ingest({4800, 0.5f, 1e-6f});
    EXPECT_GT(analyzer.snapshot().rmsDBL, -59.0f);
}

TEST_F(DynamicsAnalyzerTest, ResetMayComeFromAnotherThread) {
    ingest({38400, 1.0f, 1e-2f});
    std::thread([this] { analyzer.reset(); }).join();
    ingest({100, 0.5f, 1e-4f});
    expectSnapshot(analyzer.snapshot(), -40.0f, 33.9794f);
}

}  // namespace
}  // namespace zorva
