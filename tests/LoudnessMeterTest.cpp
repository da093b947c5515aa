#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "LoudnessTestSupport.h"
#include "TestSupport.h"
#include "core/LoudnessMeter.h"

namespace zorva {

// Reaches the meter's private algorithms and histories.
struct LoudnessMeterTestAccess {
    // The LRA of short-term values, or of the last `window` of them.
    static float computeLRA(const std::vector<float>& values, std::optional<std::int64_t> window) {
        std::span<const float> taken = values;
        if (window && *window >= 1 && *window < std::int64_t(values.size())) taken = taken.last(std::size_t(*window));
        std::vector<float> scratch;
        return LoudnessMeter::computeLRA(taken, scratch);
    }
    static std::int64_t computeDR(const std::vector<float>& hopPeaks, const std::vector<float>& hopMS) {
        LoudnessMeter meter(48000.0, 1);
        meter.hopPeaksLinear_ = hopPeaks;
        meter.hopMSLinear_ = hopMS;
        return meter.computeDR();
    }
    static std::vector<vec::BiquadCoefficients> kWeightingFor(double sampleRate) {
        return LoudnessMeter::kWeightingFor(sampleRate);
    }
    static std::vector<vec::BiquadCoefficients> bilinear(double fs) { return LoudnessMeter::bilinear(fs); }
    static std::size_t gatingBlockCount(const LoudnessMeter& m) { return m.integratedBlocks_.size(); }
    static const std::vector<double>& gatingBlocks(const LoudnessMeter& m) { return m.integratedBlocks_; }
    static const std::vector<float>& shortTermHistory(const LoudnessMeter& m) { return m.shortTermHistory_; }
};

namespace {

using Access = LoudnessMeterTestAccess;
constexpr double kSilence = -std::numeric_limits<double>::infinity();

// A piece of a test signal: a sine whose peak sits at levelDBFS (−inf for
// digital silence), lasting seconds.
struct Segment {
    double levelDBFS;
    double seconds;
};

// Sine segments with a continuous phase, as the EBU test signals are built.
std::vector<float> sineSegments(const std::vector<Segment>& segments, double sampleRate = 48000.0,
                                double freqHz = 1000.0, double phaseDeg = 0.0) {
    std::vector<float> x;
    std::size_t n = 0;
    for (const auto& s : segments) {
        const auto count = std::size_t(std::llround(s.seconds * sampleRate));
        const double amplitude = std::isinf(s.levelDBFS) ? 0.0 : std::pow(10.0, s.levelDBFS / 20.0);
        for (std::size_t i = 0; i < count; ++i, ++n)
            x.push_back(float(amplitude * std::sin(2.0 * std::numbers::pi * freqHz * double(n) / sampleRate +
                                                   phaseDeg * std::numbers::pi / 180.0)));
    }
    return x;
}

// Feeds the channels to the meter in blocks of blockSize and returns every
// frame.
std::vector<LoudnessFrame> measure(LoudnessMeter& meter, const std::vector<const std::vector<float>*>& channels,
                                   std::size_t blockSize = 4800) {
    std::vector<LoudnessFrame> frames;
    const std::size_t total = channels[0]->size();
    for (std::size_t start = 0; start < total; start += blockSize) {
        const std::size_t n = std::min(blockSize, total - start);
        std::vector<const float*> pointers;
        for (const auto* c : channels) pointers.push_back(c->data() + start);
        const auto part = meter.process(pointers, n);
        frames.insert(frames.end(), part.begin(), part.end());
    }
    return frames;
}

std::vector<LoudnessFrame> measureStereo(LoudnessMeter& meter, const std::vector<float>& x,
                                         std::size_t blockSize = 4800) {
    return measure(meter, {&x, &x}, blockSize);
}

bool bitwiseEqual(const std::vector<LoudnessFrame>& a, const std::vector<LoudnessFrame>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(LoudnessFrame)) == 0;
}

// ---------------------------------------------------------------------------
// Construction

TEST(LoudnessMeterSetup, HopIsATenthOfASecondRoundedHalfAwayFromZero) {
    struct Case {
        double sampleRate;
        std::int64_t hop;
    };
    const Case cases[] = {{44100.0, 4410}, {48000.0, 4800}, {96000.0, 9600}, {44100.5, 4410},
                          {25.0, 3},  // 2.5 rounds up, not to even
                          {15.0, 2},  {4.0, 1},         {1.0, 1},
                          {std::numeric_limits<double>::quiet_NaN(), 1}};
    for (const auto& c : cases) EXPECT_EQ(LoudnessMeter(c.sampleRate, 1).hopSamples(), c.hop) << c.sampleRate;
}

TEST(LoudnessMeterSetup, ChannelCountIsOneOrTwo) {
    struct Case {
        std::int64_t requested, actual;
    };
    for (const auto& c : {Case{-1, 1}, Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{6, 2}})
        EXPECT_EQ(LoudnessMeter(48000.0, c.requested).channelCount(), c.actual) << c.requested;
}

TEST(LoudnessMeterSetup, TablesAtTheTwoCommonRatesFormulasElsewhere) {
    const auto t441 = Access::kWeightingFor(44100.0);
    EXPECT_EQ(Access::kWeightingFor(44100.5), t441);
    EXPECT_EQ(Access::kWeightingFor(44099.2), t441);
    EXPECT_EQ(t441[0].b0, double(1.5304514f));
    EXPECT_EQ(t441[1].a2, double(0.98919904f));

    const auto t48 = Access::kWeightingFor(48000.0);
    EXPECT_EQ(Access::kWeightingFor(47999.5), t48);
    EXPECT_EQ(t48[0].a1, double(-1.6906593f));
    EXPECT_EQ(t48[1], (vec::BiquadCoefficients{1.0, -2.0, 1.0, double(-1.9900475f), double(0.99007225f)}));

    // Elsewhere: the bilinear design.
    const auto t96 = Access::kWeightingFor(96000.0);
    ASSERT_EQ(t96.size(), 2u);
    EXPECT_NE(t96[0], t48[0]);
    EXPECT_NE(t96[1], t48[1]);
}

// The design, evaluated at the two tabled rates, gives the tables: both
// sections, the high-pass included, are the published filter at any rate.
// (The shelf's constants differ from the published derivation in the fifth
// decimal, a few thousandths of a dB.)
TEST(LoudnessMeterSetup, BilinearDesignReproducesTheTables) {
    for (double rate : {44100.0, 48000.0}) {
        const auto table = Access::kWeightingFor(rate);
        const auto design = Access::bilinear(rate);
        ASSERT_EQ(design.size(), 2u);
        const double tolerance[] = {5e-4, 2e-6};  // shelf, high-pass
        for (std::size_t s = 0; s < 2; ++s) {
            EXPECT_NEAR(design[s].b0, table[s].b0, tolerance[s]) << rate << " section " << s;
            EXPECT_NEAR(design[s].b1, table[s].b1, tolerance[s]) << rate << " section " << s;
            EXPECT_NEAR(design[s].b2, table[s].b2, tolerance[s]) << rate << " section " << s;
            EXPECT_NEAR(design[s].a1, table[s].a1, tolerance[s]) << rate << " section " << s;
            EXPECT_NEAR(design[s].a2, table[s].a2, tolerance[s]) << rate << " section " << s;
        }
    }
}

// The same tone reads the same loudness at every rate, bass included.
TEST(LoudnessMeterSetup, WeightingDoesNotDependOnTheRate) {
    auto momentary = [](double rate, double freqHz) {
        LoudnessMeter meter(rate, 1);
        const auto x = sineSegments({{-20.0, 2.0}}, rate, freqHz);
        return measure(meter, {&x}, 4096).back().momentaryLUFS;
    };
    for (double freqHz : {25.0, 40.0, 60.0, 100.0, 200.0, 1000.0}) {
        const float at48 = momentary(48000.0, freqHz);
        for (double rate : {32000.0, 88200.0, 96000.0, 192000.0})
            EXPECT_NEAR(momentary(rate, freqHz), at48, 0.04) << freqHz << " Hz at " << rate;
    }
}

// A 997 Hz sine at −20 dBFS peak in one channel reads −23 LUFS at every rate:
// the K-weighting gain near 1 kHz cancels the −0.691 offset.
TEST(LoudnessMeterSetup, ReferenceToneReadsMinus23AtEveryRate) {
    for (double rate : {44100.0, 48000.0, 32000.0, 88200.0, 96000.0, 192000.0}) {
        LoudnessMeter meter(rate, 1);
        const auto x = sineSegments({{-20.0, 3.0}}, rate, 997.0);
        const auto frames = measure(meter, {&x}, 1024);
        ASSERT_EQ(frames.size(), 30u) << rate;
        const auto& last = frames.back();
        EXPECT_NEAR(last.momentaryLUFS, -23.0, 0.05) << rate;
        EXPECT_NEAR(last.shortTermLUFS, -23.0, 0.05) << rate;
        EXPECT_NEAR(last.longTermLUFS, -23.0, 0.05) << rate;
        EXPECT_NEAR(meter.liveStats().first, last.momentaryLUFS, 0.1) << rate;
        EXPECT_NEAR(last.rmsDBFS, -23.01, 0.01) << rate;
        EXPECT_NEAR(last.samplePeakDBFS, -20.0, 0.01) << rate;
    }
}

// ---------------------------------------------------------------------------
// Cutting blocks into hops

TEST(LoudnessMeterHops, AHopCompletesOnItsLastSample) {
    LoudnessMeter meter(48000.0, 1);
    const std::vector<float> almost(4799, 0.25f);
    EXPECT_TRUE(meter.process({almost}).empty());
    EXPECT_EQ(meter.process({std::vector<float>{0.25f}}).size(), 1u);
    // 9599 more samples: one hop completes and 4799 are carried.
    EXPECT_EQ(meter.process({std::vector<float>(9599, 0.25f)}).size(), 1u);
    EXPECT_EQ(meter.process({std::vector<float>{0.25f}}).size(), 1u);
}

TEST(LoudnessMeterHops, EmptyInputChangesNothing) {
    LoudnessMeter meter(48000.0, 2);
    EXPECT_TRUE(meter.process(std::vector<std::vector<float>>{}).empty());
    EXPECT_TRUE(meter.process({std::vector<float>{}, std::vector<float>{}}).empty());
    EXPECT_TRUE(meter.process(std::span<const float* const>{}, 100).empty());
    const std::vector<float> x(4800, 0.5f);
    EXPECT_EQ(meter.process({x, x}).size(), 1u);  // nothing was carried
}

// Each window gives its first value when it is full: a gating block from
// the fourth hop on, a short-term value for the LRA from the thirtieth. The
// frames show readings over what there is from the first hop on.
TEST(LoudnessMeterHops, WindowsGiveValuesOnceTheyAreFull) {
    LoudnessMeter meter(48000.0, 1);
    const auto x = sineSegments({{-20.0, 0.1}});
    for (std::size_t hop = 0; hop < 32; ++hop) {
        const auto frames = meter.process({x});
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_NEAR(frames[0].shortTermLUFS, -23.0f, 0.1f) << "hop " << hop;
        EXPECT_EQ(Access::gatingBlockCount(meter), hop < 3 ? 0 : hop - 2) << "hop " << hop;
        EXPECT_EQ(Access::shortTermHistory(meter).size(), hop < 29 ? 0 : hop - 28) << "hop " << hop;
    }
}

// The same audio cut into any blocks gives the same frames, bit for bit, and
// the same whole-history figures.
TEST(LoudnessMeterHops, BlockSizeDoesNotChangeAnyResult) {
    auto left = sineSegments({{-18.0, 2.0}, {kSilence, 0.75}, {-30.0, 2.0}, {-9.0, 1.3}, {-40.0, 4.0}}, 48000.0, 440.0);
    auto right = test::uniformNoise(left.size(), 11, 0.2f);
    for (std::size_t i = 0; i < left.size(); ++i) left[i] += 0.3f * right[(i * 7) % right.size()];

    LoudnessMeter reference(48000.0, 2);
    const auto expected = measure(reference, {&left, &right}, left.size());
    ASSERT_EQ(expected.size(), left.size() / 4800);

    for (std::size_t blockSize : {1u, 37u, 512u, 48000u}) {
        LoudnessMeter meter(48000.0, 2);
        const auto frames = measure(meter, {&left, &right}, blockSize);
        EXPECT_TRUE(bitwiseEqual(frames, expected)) << "blocks of " << blockSize;
        EXPECT_EQ(meter.liveStats(), reference.liveStats()) << "blocks of " << blockSize;
        EXPECT_EQ(meter.liveStats(25), reference.liveStats(25)) << "blocks of " << blockSize;
        EXPECT_EQ(meter.finalize(), reference.finalize()) << "blocks of " << blockSize;
    }
}

// What the meter gives for a fixed programme, to the bit, recorded once: a
// faster implementation must give exactly these frames and figures. Three
// set-ups (tables at 48 and 44.1 kHz, the designed filter at 96 kHz; stereo
// and mono), blocks of changing size, a faulty sample and a restart.
std::uint64_t digestOf(std::uint64_t hash, const void* data, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i) hash = (hash ^ p[i]) * 1099511628211ull;  // FNV-1a
    return hash;
}

TEST(LoudnessMeterHops, FramesAndFiguresAreThoseRecordedToTheBit) {
    struct Case {
        double sampleRate;
        std::int64_t channels;
        std::uint64_t digest;
    };
    const Case cases[] = {
        {48000.0, 2, 0x6dbd7c580c71e76dull},
        {44100.0, 1, 0x343d2de602c51badull},
        {96000.0, 2, 0x6b1a26afc6f82f2aull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sampleRate);
        const auto seconds = 14.0;
        auto left = sineSegments({{-18.0, 3.0}, {kSilence, 0.75}, {-30.0, 3.0}, {-3.0, 2.25}, {-40.0, 5.0}},
                                 c.sampleRate, 997.0);
        const auto noise = test::uniformNoise(left.size(), 29, 0.25f);
        std::vector<float> right(left.size());
        for (std::size_t i = 0; i < left.size(); ++i) {
            left[i] += 0.5f * noise[i] * float(i % 9000) / 9000.0f;
            right[i] = 0.7f * left[i] - 0.4f * noise[(i * 13) % noise.size()];
        }
        left[std::size_t(2.5 * c.sampleRate)] = std::numeric_limits<float>::quiet_NaN();
        ASSERT_EQ(left.size(), std::size_t(seconds * c.sampleRate));

        LoudnessMeter meter(c.sampleRate, c.channels);
        std::uint64_t hash = 14695981039346656037ull;
        const std::size_t sizes[] = {512, 333, 4800, 7, 8192, 1, 2049, 64};
        std::size_t at = 0;
        for (int k = 0; at < left.size(); ++k) {
            const std::size_t n = std::min(sizes[k % 8], left.size() - at);
            const float* pointers[] = {left.data() + at, right.data() + at};
            const auto frames = meter.process(std::span<const float* const>(pointers, std::size_t(c.channels)), n);
            hash = digestOf(hash, frames.data(), frames.size() * sizeof(LoudnessFrame));
            at += n;
            if (k == 150) meter.restartContinuity();
        }
        const auto live = meter.liveStats();
        const auto windowed = meter.liveStats(25);
        const auto summary = meter.finalize();
        hash = digestOf(hash, &live, sizeof live);
        hash = digestOf(hash, &windowed, sizeof windowed);
        hash = digestOf(hash, &summary.integratedLUFS, 4 * sizeof(float));
        hash = digestOf(hash, &summary.dynamicRange, sizeof summary.dynamicRange);
        EXPECT_EQ(hash, c.digest) << std::hex << "0x" << hash;
    }
}

// A weighted meter: weights of 1 measure as the plain meter does, to the
// bit; a weight of 2 on one channel is that channel twice; channels beyond
// four (filtered in a second group) keep their weights and their peaks, and
// the cut into blocks changes nothing.
TEST(LoudnessMeterWeights, WeightsEnterTheHopEnergyAndNothingElse) {
    auto x = sineSegments({{-18.0, 2.0}, {-30.0, 2.0}, {-9.0, 1.3}}, 48000.0, 440.0);
    const auto y = test::uniformNoise(x.size(), 3, 0.2f);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += 0.3f * y[i];

    LoudnessMeter plain(48000.0, 2);
    const float unit[] = {1.0f, 1.0f};
    LoudnessMeter weighted(48000.0, unit);
    EXPECT_TRUE(bitwiseEqual(measure(weighted, {&x, &y}, 333), measure(plain, {&x, &y}, 333)));
    EXPECT_EQ(weighted.finalize(), plain.finalize());
    EXPECT_EQ(weighted.liveStats(), plain.liveStats());

    LoudnessMeter stereo(48000.0, 2);
    const float twice[] = {2.0f};
    LoudnessMeter dualMono(48000.0, twice);
    EXPECT_EQ(dualMono.channelCount(), 1);
    EXPECT_TRUE(bitwiseEqual(measure(dualMono, {&x}), measure(stereo, {&x, &x})));

    // Six channels of one signal, 5.1 weights: the hop energy is the mono
    // one times 3 + 2 · 1.41, whatever the blocks; the LFE's peak counts.
    const float surround[] = {1.0f, 1.0f, 1.0f, 0.0f, 1.41f, 1.41f};
    auto lfe = x;
    lfe[12345] = 0.99f;
    LoudnessMeter mono(48000.0, 1);
    const auto monoFrames = measure(mono, {&x});
    std::vector<LoudnessFrame> first;
    for (std::size_t blockSize : {1u, 4800u, 8192u}) {
        LoudnessMeter six(48000.0, surround);
        EXPECT_EQ(six.channelCount(), 6);
        const auto frames = measure(six, {&x, &x, &x, &lfe, &x, &x}, blockSize);
        ASSERT_EQ(frames.size(), monoFrames.size());
        if (first.empty()) first = frames;
        EXPECT_TRUE(bitwiseEqual(frames, first)) << "blocks of " << blockSize;
        for (std::size_t hop = 0; hop < frames.size(); ++hop)
            ASSERT_NEAR(frames[hop].momentaryLUFS, monoFrames[hop].momentaryLUFS + 10.0 * std::log10(5.82), 1e-3);
        EXPECT_NEAR(six.finalize().samplePeakMax, 20.0 * std::log10(0.99), 1e-4);
    }
}

// The gates and percentiles behind integrated loudness and LRA agree with
// finalize, and the same figures recomputed from the histories alone (as an
// album joins them) are the meter's own, to the bit.
TEST(LoudnessMeterGating, GatesAndPercentilesAgreeWithTheSummary) {
    const auto x = sineSegments({{-20.0, 20.0}, {-30.0, 20.0}, {-80.0, 5.0}});
    LoudnessMeter meter(48000.0, 2);
    measureStereo(meter, x, 2048);
    const auto g = meter.gating();
    const auto summary = meter.finalize();
    EXPECT_EQ(g.integratedLUFS, summary.integratedLUFS);
    EXPECT_EQ(g.loudnessRange, summary.loudnessRange);
    ASSERT_TRUE(g.loudnessRangeLowLUFS && g.loudnessRangeHighLUFS && g.integratedGateLUFS && g.loudnessRangeGateLUFS);
    EXPECT_EQ(*g.loudnessRangeHighLUFS - *g.loudnessRangeLowLUFS, g.loudnessRange);
    EXPECT_NEAR(*g.loudnessRangeLowLUFS, -30.0, 0.1);
    EXPECT_NEAR(*g.loudnessRangeHighLUFS, -20.0, 0.1);
    // Blocks at −20 and −30 LUFS for equal times: their mean lies at −22.6,
    // the gate 10 LU below.
    EXPECT_NEAR(*g.integratedGateLUFS, -32.6, 0.1);
    // The short-term values are those of full 3 s windows: 171 of them at
    // −20 LUFS (from 3 s to 20 s), 171 at −30 and, across each step, 29 in
    // between; the windows across the step to −80 stay above −70, those
    // past it do not count. The LRA's gate lies 20 LU below their power mean.
    const double e20 = 0.01, e30 = 0.001, e80 = 1e-8;
    double energy = 171.0 * (e20 + e30);
    for (int k = 1; k < 30; ++k) energy += ((30 - k) * e20 + k * e30) / 30.0 + ((30 - k) * e30 + k * e80) / 30.0;
    EXPECT_NEAR(*g.loudnessRangeGateLUFS, 10.0 * std::log10(energy / 400.0) - 20.0, 0.05);
    EXPECT_EQ(LoudnessMeter::gatingOf(meter.gatingBlocks(), meter.shortTermHistory()), g);

    // Nothing above the gates: no gates and no percentiles to show.
    LoudnessMeter quiet(48000.0, 2);
    measureStereo(quiet, sineSegments({{-80.0, 5.0}}));
    EXPECT_EQ(quiet.gating(), LoudnessGating{});
    EXPECT_EQ(LoudnessMeter::gatingOf({}, {}), LoudnessGating{});
}

// ---------------------------------------------------------------------------
// Frame fields

TEST(LoudnessMeterFrames, DigitalSilenceSitsOnEveryFloor) {
    LoudnessMeter meter(48000.0, 2);
    const std::vector<float> zeros(48000, 0.0f);
    const auto frames = measureStereo(meter, zeros);
    ASSERT_EQ(frames.size(), 10u);
    for (const auto& f : frames) {
        EXPECT_EQ(f.shortTermLUFS, -120.0f);
        EXPECT_EQ(f.momentaryLUFS, -120.0f);
        EXPECT_EQ(f.longTermLUFS, -120.0f);
        EXPECT_FLOAT_EQ(f.rmsDBFS, -100.0f);
        EXPECT_FLOAT_EQ(f.samplePeakDBFS, -200.0f);
        EXPECT_FLOAT_EQ(f.truePeakDBTP, -200.0f);
        EXPECT_FLOAT_EQ(f.crestFactorDB, -100.0f);
    }
    EXPECT_EQ(meter.liveStats(), std::make_pair(-70.0f, 0.0f));
    // The maxima keep their start value: no hop rose above −160.
    EXPECT_EQ(meter.finalize(), (LoudnessSummary{-70.0f, 0.0f, -160.0f, -160.0f, 0}));
}

// Levels are unweighted: the mean square is averaged over the channels, the
// peak is the larger channel's.
TEST(LoudnessMeterFrames, LevelsOfOneHop) {
    LoudnessMeter meter(48000.0, 2);
    std::vector<float> left(4800), right(4800, 0.0f);
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = i % 2 ? -0.5f : 0.5f;
    right[100] = 0.75f;
    const auto frames = meter.process({left, right});
    ASSERT_EQ(frames.size(), 1u);
    const float meanMS = (0.25f + 0.75f * 0.75f / 4800.0f) / 2.0f;
    EXPECT_FLOAT_EQ(frames[0].rmsDBFS, 10.0f * std::log10(meanMS));
    EXPECT_FLOAT_EQ(frames[0].samplePeakDBFS, 20.0f * std::log10(0.75f));
    EXPECT_FLOAT_EQ(frames[0].crestFactorDB, frames[0].samplePeakDBFS - frames[0].rmsDBFS);
}

// Both channels weigh 1.0: the same tone in two channels reads 3 LU above
// one channel.
TEST(LoudnessMeterFrames, ChannelEnergiesAdd) {
    const auto x = sineSegments({{-20.0, 1.0}});
    LoudnessMeter mono(48000.0, 1), stereo(48000.0, 2);
    const auto m = measure(mono, {&x});
    const auto s = measureStereo(stereo, x);
    EXPECT_NEAR(s.back().momentaryLUFS - m.back().momentaryLUFS, 10.0 * std::log10(2.0), 1e-4);
}

// The true peak is not realigned with the samples: a lone full-scale sample
// at the end of a hop raises that hop's sample peak and the next hop's true
// peak.
TEST(LoudnessMeterFrames, TruePeakLagsTheSamplePeak) {
    LoudnessMeter meter(48000.0, 1);
    std::vector<float> x(9600, 0.0f);
    x[4799] = 1.0f;
    const auto frames = measure(meter, {&x});
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_FLOAT_EQ(frames[0].samplePeakDBFS, 0.0f);
    EXPECT_LT(frames[0].truePeakDBTP, -30.0f);
    EXPECT_FLOAT_EQ(frames[1].samplePeakDBFS, -200.0f);
    EXPECT_NEAR(frames[1].truePeakDBTP, 20.0 * std::log10(0.9758015), 1e-4);
    const auto summary = meter.finalize();
    EXPECT_FLOAT_EQ(summary.samplePeakMax, 0.0f);
    EXPECT_FLOAT_EQ(summary.truePeakMax, frames[1].truePeakDBTP);
}

// A faulty sample (not a number, infinite, or beyond ±1e15) is measured as
// silence: every frame and whole-history figure is, bit for bit, that of the
// same audio with the faulty samples set to 0, whatever the blocks. So the
// meter reads right again as soon as the fault has left each window: the
// momentary 400 ms after it, the short-term 3 s after it, and integrated
// loudness and the maxima as if it had never come. (Only the true peak
// could read lower than the zeroed audio's: the interpolator takes a fault
// as a hole, not as a 0 with edges to ring at; here the tone's own crests
// give each hop's peak either way.)
TEST(LoudnessMeterFrames, FaultySamplesCostOnlyTheirOwnMoment) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<float> fault;  // written into both channels from 2 s on
    };
    std::vector<float> burst;
    for (int i = 0; i < 480; ++i)  // 10 ms of every kind
        burst.push_back(std::array{nan, inf, -inf, 1e30f, -1e30f, 3e38f, -1.5e15f}[std::size_t(i % 7)]);
    const Case cases[] = {{"NaN", {nan}},       {"+Inf", {inf}},       {"-Inf", {-inf}}, {"1e30", {1e30f}},
                          {"-1e30", {-1e30f}},  {"largest float", {std::numeric_limits<float>::max()}},
                          {"a burst of them", burst}};

    constexpr std::size_t faultAt = 96000;  // 2 s
    const auto clean = sineSegments({{-10.0, 10.0}});
    LoudnessMeter cleanMeter(48000.0, 2);
    const auto cleanFrames = measureStereo(cleanMeter, clean);
    const auto [cleanIntegrated, cleanLra] = cleanMeter.liveStats();
    ASSERT_NEAR(cleanIntegrated, -10.0f, 0.05f);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto faulty = clean;
        auto zeroed = clean;
        std::copy(c.fault.begin(), c.fault.end(), faulty.begin() + faultAt);
        std::fill_n(zeroed.begin() + faultAt, c.fault.size(), 0.0f);
        LoudnessMeter reference(48000.0, 2);
        const auto expected = measureStereo(reference, zeroed);

        for (std::size_t blockSize : {4800u, 441u, 1u}) {
            SCOPED_TRACE(blockSize);
            LoudnessMeter meter(48000.0, 2);
            const auto frames = measureStereo(meter, faulty, blockSize);
            EXPECT_TRUE(bitwiseEqual(frames, expected));
            EXPECT_EQ(meter.liveStats(), reference.liveStats());
            EXPECT_EQ(meter.finalize(), reference.finalize());
        }

        // Against the clean tone: the same integrated loudness, LRA and true
        // peak; momentary and short-term right again once the fault (and
        // the filter's answer to the step it leaves) has left their windows.
        ASSERT_EQ(expected.size(), cleanFrames.size());
        const auto [integrated, lra] = reference.liveStats();
        EXPECT_NEAR(integrated, cleanIntegrated, 0.01f);
        EXPECT_NEAR(lra, cleanLra, 0.05f);  // a 10 ms burst dips the short-term a little
        EXPECT_NEAR(reference.finalize().truePeakMax, cleanMeter.finalize().truePeakMax, 1e-3f);
        EXPECT_EQ(reference.finalize().samplePeakMax, cleanMeter.finalize().samplePeakMax);
        for (std::size_t hop = 0; hop < expected.size(); ++hop) {
            const double seconds = 0.1 * double(hop + 1);  // end of the hop
            if (seconds <= 2.0) {
                EXPECT_EQ(expected[hop], cleanFrames[hop]) << "hop " << hop;
            }
            if (seconds >= 2.0 + 0.4 + 0.1) {
                EXPECT_NEAR(expected[hop].momentaryLUFS, cleanFrames[hop].momentaryLUFS, 0.01f) << "hop " << hop;
            }
            if (seconds >= 2.0 + 3.0 + 0.1) {
                EXPECT_NEAR(expected[hop].shortTermLUFS, cleanFrames[hop].shortTermLUFS, 0.01f) << "hop " << hop;
            }
        }
    }
}

// A sample far above full scale that is still measurable (+240 dBFS) reads
// as what it is while it is in a window, then leaves without a trace: the
// windows' running sums do not keep the rounding of an entry that swallowed
// every other.
TEST(LoudnessMeterFrames, WindowsReadRightAgainAfterAnOutsizedSample) {
    const auto clean = sineSegments({{-30.0, 10.0}});
    auto loud = clean;
    loud[96000] = 1e12f;  // at 2 s
    LoudnessMeter cleanMeter(48000.0, 2), meter(48000.0, 2);
    const auto cleanFrames = measureStereo(cleanMeter, clean, 512);
    const auto frames = measureStereo(meter, loud, 512);
    ASSERT_EQ(frames.size(), cleanFrames.size());
    // The hop that holds it (the 21st) and the three after it read it.
    for (std::size_t hop = 20; hop < 24; ++hop) EXPECT_GT(frames[hop].momentaryLUFS, 100.0f) << "hop " << hop;
    for (std::size_t hop = 20; hop < 50; ++hop) EXPECT_GT(frames[hop].shortTermLUFS, 100.0f) << "hop " << hop;
    // Then, with the K-weighting filter's ringing gone (a few hops more), the
    // windows read the tone again.
    for (std::size_t hop = 27; hop < frames.size(); ++hop)
        EXPECT_NEAR(frames[hop].momentaryLUFS, cleanFrames[hop].momentaryLUFS, 0.01f) << "hop " << hop;
    for (std::size_t hop = 53; hop < frames.size(); ++hop)
        EXPECT_NEAR(frames[hop].shortTermLUFS, cleanFrames[hop].shortTermLUFS, 0.01f) << "hop " << hop;
}

// An array shorter than the first lies outside the contract; it and any
// after it are left out rather than read past their end.
TEST(LoudnessMeterFrames, ShorterSecondArrayIsLeftOut) {
    const auto x = sineSegments({{-20.0, 0.5}});
    LoudnessMeter withShort(48000.0, 2), monoOnly(48000.0, 2);
    const auto a = withShort.process({x, std::vector<float>(10, 1.0f)});
    const auto b = monoOnly.process({x});
    EXPECT_TRUE(bitwiseEqual(a, b));
}

// An owner that drops the second array in the middle of a hop gets that hop
// measured over the channels present throughout: here the first channel
// alone, exactly as a one-channel meter measures it.
TEST(LoudnessMeterFrames, HopCountsOnlyChannelsPresentThroughout) {
    const auto x = test::uniformNoise(4800, 21, 0.5f);
    const auto y = test::uniformNoise(4800, 22, 0.5f);
    const std::vector<float> x1(x.begin(), x.begin() + 2000), x2(x.begin() + 2000, x.end());
    const std::vector<float> y1(y.begin(), y.begin() + 2000);

    LoudnessMeter stereo(48000.0, 2), mono(48000.0, 1);
    EXPECT_TRUE(stereo.process({x1, y1}).empty());
    const auto mixed = stereo.process({x2});
    const auto expected = mono.process({x});
    EXPECT_TRUE(bitwiseEqual(mixed, expected));
}

// ---------------------------------------------------------------------------
// A gap in the audio: restartContinuity

// What follows a restart is measured exactly as by a new meter, and joins
// the histories of what came before: the gating blocks and short-term values
// are those of two separate measurements, end to end, so integrated loudness
// and LRA cover both without any block spanning the gap. The frames after the
// restart are a new meter's, but for the long-term loudness, which goes on;
// the peak maxima go on too.
TEST(LoudnessMeterContinuity, RestartJoinsTwoMeasurementsWithoutAveragingAcrossTheGap) {
    // A ends 50 ms into a hop: that part hop is discarded at the restart.
    const auto a = sineSegments({{-20.0, 10.05}, {-14.0, 0.01}});
    const auto b = sineSegments({{-30.0, 10.0}});
    LoudnessMeter beforeGap(48000.0, 2), afterGap(48000.0, 2), joined(48000.0, 2);
    const auto framesA = measureStereo(beforeGap, a, 512);
    const auto framesB = measureStereo(afterGap, b, 512);

    const auto joinedA = measureStereo(joined, a, 512);
    joined.restartContinuity();
    const auto joinedB = measureStereo(joined, b, 512);

    EXPECT_TRUE(bitwiseEqual(joinedA, framesA));
    ASSERT_EQ(joinedB.size(), framesB.size());
    for (std::size_t hop = 0; hop < framesB.size(); ++hop) {
        LoudnessFrame expected = framesB[hop];
        expected.longTermLUFS = joinedB[hop].longTermLUFS;
        EXPECT_EQ(joinedB[hop], expected) << "hop " << hop;
    }
    // The first momentary after the gap is B's own, not a mix with A's end.
    EXPECT_NEAR(joinedB[3].momentaryLUFS, -30.0f, 0.1f);

    auto blocks = Access::gatingBlocks(beforeGap);
    blocks.insert(blocks.end(), Access::gatingBlocks(afterGap).begin(), Access::gatingBlocks(afterGap).end());
    EXPECT_EQ(Access::gatingBlocks(joined), blocks);
    auto history = Access::shortTermHistory(beforeGap);
    history.insert(history.end(), Access::shortTermHistory(afterGap).begin(), Access::shortTermHistory(afterGap).end());
    EXPECT_EQ(Access::shortTermHistory(joined), history);

    // 97 gating blocks at −20 LUFS and 97 at −30 LUFS: the mean of their energies.
    const float integrated = float(10.0 * std::log10((std::pow(10.0, -2.0) + std::pow(10.0, -3.0)) / 2.0));
    EXPECT_NEAR(joined.liveStats().first, integrated, 0.05f);
    const auto summary = joined.finalize();
    EXPECT_NEAR(summary.integratedLUFS, integrated, 0.05f);
    EXPECT_GT(summary.loudnessRange, 9.0f);
    EXPECT_EQ(summary.truePeakMax, std::max(beforeGap.finalize().truePeakMax, afterGap.finalize().truePeakMax));
    EXPECT_NEAR(summary.samplePeakMax, -20.0f, 0.01f);  // the discarded −14 dBFS never counted
    EXPECT_NEAR(joinedB.back().longTermLUFS, integrated, 0.1f);
}

// A restart before any audio, or twice in a row, changes nothing.
TEST(LoudnessMeterContinuity, RestartOfAFreshMeterChangesNothing) {
    const auto x = sineSegments({{-20.0, 3.0}});
    LoudnessMeter fresh(48000.0, 1), restarted(48000.0, 1);
    restarted.restartContinuity();
    restarted.restartContinuity();
    EXPECT_TRUE(bitwiseEqual(measure(restarted, {&x}), measure(fresh, {&x})));
    EXPECT_EQ(restarted.finalize(), fresh.finalize());
}

// ---------------------------------------------------------------------------
// A new measurement of the same signal: resetMeasurement

// After a reset on a hop boundary the signal is measured on as it goes:
// every hop's levels, peaks and true peak are those of the measurement that
// never stopped, to the bit, and the windows, once full again, read as its
// windows do. What was measured before is gone: integrated loudness, LRA,
// DR, the long-term loudness and the maxima are those of the audio after
// the reset alone (up to the filter states, which a new meter would start
// from silence).
TEST(LoudnessMeterReset, ANewMeasurementOfTheSignalThatGoesOn) {
    auto before = sineSegments({{-12.0, 9.0}}, 48000.0, 997.0);
    before[123456] = 0.99f;  // a peak the new measurement must not show
    auto after = sineSegments({{-25.0, 4.0}, {-35.0, 6.0}}, 48000.0, 997.0);
    const auto noise = test::uniformNoise(after.size(), 17, 0.05f);
    for (std::size_t i = 0; i < after.size(); ++i) after[i] += noise[i];
    std::vector<float> whole = before;
    whole.insert(whole.end(), after.begin(), after.end());

    LoudnessMeter reset(48000.0, 2), uninterrupted(48000.0, 2), fresh(48000.0, 2);
    measureStereo(reset, before, 512);
    reset.resetMeasurement();
    const auto framesAfter = measureStereo(reset, after, 512);
    const auto framesWhole = measureStereo(uninterrupted, whole, 512);
    const auto framesFresh = measureStereo(fresh, after, 512);
    ASSERT_EQ(framesAfter.size(), 100u);
    const std::size_t skip = 90;  // the hops before the reset

    for (std::size_t hop = 0; hop < framesAfter.size(); ++hop) {
        SCOPED_TRACE(hop);
        const auto& f = framesAfter[hop];
        const auto& w = framesWhole[skip + hop];
        EXPECT_EQ(f.rmsDBFS, w.rmsDBFS);
        EXPECT_EQ(f.samplePeakDBFS, w.samplePeakDBFS);
        EXPECT_EQ(f.truePeakDBTP, w.truePeakDBTP);
        EXPECT_EQ(f.crestFactorDB, w.crestFactorDB);
        if (hop >= 3) {
            EXPECT_NEAR(f.momentaryLUFS, w.momentaryLUFS, 1e-4f);
        }
        if (hop >= 29) {
            EXPECT_NEAR(f.shortTermLUFS, w.shortTermLUFS, 1e-4f);
        }
        EXPECT_NEAR(f.longTermLUFS, framesFresh[hop].longTermLUFS, 0.01f);
    }
    EXPECT_EQ(reset.gatingBlocks().size(), fresh.gatingBlocks().size());
    EXPECT_EQ(reset.shortTermHistory().size(), fresh.shortTermHistory().size());
    const auto summary = reset.finalize();
    const auto freshSummary = fresh.finalize();
    EXPECT_NEAR(summary.integratedLUFS, freshSummary.integratedLUFS, 0.01f);
    EXPECT_NEAR(summary.loudnessRange, freshSummary.loudnessRange, 0.01f);
    EXPECT_EQ(summary.dynamicRange, freshSummary.dynamicRange);
    EXPECT_NEAR(reset.liveStats().first, fresh.liveStats().first, 0.01f);
    float truePeakMax = -160.0f, samplePeakMax = -160.0f;
    for (const auto& f : framesAfter) {
        truePeakMax = std::max(truePeakMax, f.truePeakDBTP);
        samplePeakMax = std::max(samplePeakMax, f.samplePeakDBFS);
    }
    EXPECT_EQ(summary.truePeakMax, truePeakMax);
    EXPECT_EQ(summary.samplePeakMax, samplePeakMax);
    EXPECT_LT(summary.samplePeakMax, -10.0f);
}

// A reset in the middle of a hop leaves that hop's samples out: the first
// hop after it is the reset's own 100 ms, and nothing of the samples before
// it reaches the new peaks, the sample peak it held included.
TEST(LoudnessMeterReset, TheHopInProgressIsLeftOut) {
    LoudnessMeter meter(48000.0, 1);
    const auto tone = sineSegments({{-30.0, 1.0}});
    meter.process({tone});
    std::vector<float> part(2000, 0.0f);
    part[1000] = 0.9f;
    meter.process({part});
    EXPECT_GT(meter.partialHopPeaks().samplePeakDBFS, -1.0f);
    meter.resetMeasurement();
    EXPECT_EQ(meter.partialHopPeaks().samplePeakDBFS, -200.0f);
    EXPECT_EQ(meter.finalize(), (LoudnessSummary{-70.0f, 0.0f, -160.0f, -160.0f, 0}));
    EXPECT_TRUE(meter.process({std::vector<float>(4799, 0.0f)}).empty());
    const auto frames = meter.process({std::vector<float>(1, 0.0f)});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].samplePeakDBFS, -200.0f);
    EXPECT_EQ(frames[0].truePeakDBTP, -200.0f);
    // Only the tail of the K-weighting filter's answer to what came before,
    // far below what the hop holding the click read.
    EXPECT_LT(frames[0].momentaryLUFS, -90.0f);
    EXPECT_EQ(meter.finalize(), (LoudnessSummary{-70.0f, 0.0f, -160.0f, -160.0f, 0}));
}

// ---------------------------------------------------------------------------
// Integrated loudness, LRA and DR

// Below the absolute gate the live reading falls back to the ungated
// long-term loudness, the summary to −70.
TEST(LoudnessMeterGating, QuietProgrammeFallsBackDifferentlyLiveAndFinal) {
    LoudnessMeter meter(48000.0, 2);
    const auto x = sineSegments({{-80.0, 5.0}});
    const auto frames = measureStereo(meter, x);
    const auto [integrated, lra] = meter.liveStats();
    EXPECT_FLOAT_EQ(integrated, frames.back().longTermLUFS);
    EXPECT_NEAR(integrated, -80.0, 0.1);
    EXPECT_EQ(lra, 0.0f);
    const auto summary = meter.finalize();
    EXPECT_EQ(summary.integratedLUFS, -70.0f);
    EXPECT_EQ(summary.loudnessRange, 0.0f);
}

struct LraCase {
    const char* name;
    std::vector<float> history;
    std::optional<std::int64_t> window;
    float expected;
};

TEST(LoudnessMeterGating, LoudnessRangeOfShortTermHistories) {
    std::vector<float> ramp;  // −20 … −40, shuffled: lo = index 2, hi = index 19
    for (int v = -20; v >= -40; --v) ramp.push_back(float(v));
    std::shuffle(ramp.begin(), ramp.end(), std::mt19937(5));
    std::vector<float> steps(40, -30.0f);
    steps.insert(steps.end(), 20, -20.0f);

    const LraCase cases[] = {
        {"nine values", std::vector<float>(9, -20.0f), std::nullopt, 0.0f},
        {"ten equal values", std::vector<float>(10, -20.0f), std::nullopt, 0.0f},
        {"values below -70 and non-finite ones do not count",
         {-20, -21, -22, -23, -24, -25, -26, -27, -28, -120, -120, std::numeric_limits<float>::quiet_NaN()},
         std::nullopt,
         0.0f},
        {"10th and 95th percentile of 21 values", ramp, std::nullopt, 17.0f},
        // Four −60 values pass the absolute gate (ten values in all) but not
        // the relative one; six remain, lo = round(0.5) = 1, hi = round(4.75) = 5.
        {"half rounds away from zero", {-10, -60, -11, -60, -12, -60, -13, -60, -14, -15}, std::nullopt, 4.0f},
        {"window of the last 20 hops", steps, 20, 0.0f},
        {"window of 30 hops reaches back into the quieter part", steps, 30, 10.0f},
        {"window longer than the history takes it all", steps, 1000, 10.0f},
        {"window of 0 takes it all", steps, 0, 10.0f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(Access::computeLRA(c.history, c.window), c.expected) << c.name;
}

// liveStats keeps running sums instead of re-adding the whole history; the
// figures must be those of a full recomputation, bit for bit.
TEST(LoudnessMeterGating, LiveLoudnessRangeEqualsAFullRecomputation) {
    LoudnessMeter meter(48000.0, 2);
    const auto x = sineSegments(
        {{-30.0, 7.3}, {-12.0, 4.1}, {kSilence, 3.0}, {-45.0, 6.0}, {-22.0, 9.7}, {-80.0, 3.2}, {-26.0, 5.0}});
    measureStereo(meter, x, 1000);
    const auto& history = Access::shortTermHistory(meter);
    EXPECT_EQ(meter.liveStats().second, Access::computeLRA(history, std::nullopt));
    EXPECT_EQ(meter.liveStats(100).second, Access::computeLRA(history, 100));
    EXPECT_EQ(meter.finalize().loudnessRange, Access::computeLRA(history, std::nullopt));
    EXPECT_GT(meter.liveStats().second, 5.0f);
}

// The whole-history figures come from the gating blocks and short-term
// values filed by value as they arrive. At every refresh of a live store
// (every ten hops) they are those of a full recomputation from the
// histories, to the bit: integrated loudness and its gate, the LRA, its gate
// and its percentiles. The programme is noise wandering over 60 dB in steps,
// a steady tone (runs of equal values), a stretch far beyond full scale
// (blocks above +23 LUFS, filed apart from programme levels), a gap
// (restartContinuity) and a new measurement (resetMeasurement).
TEST(LoudnessMeterGating, WholeHistoryFiguresEqualAFullRecomputationAtEveryRefresh) {
    constexpr double rate = 8000.0;  // 800-sample hops: many hops, measured quickly
    struct Piece {
        double gainDB;  // of uniform noise at full scale; none: a 1 kHz tone at −20 dBFS
        double seconds;
    };
    std::vector<Piece> pieces;
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> level(-60.0, 0.0), length(0.3, 8.0);
    for (int i = 0; i < 80; ++i) pieces.push_back({level(rng), length(rng)});
    pieces.insert(pieces.begin() + 20, {{std::nan(""), 60.0}, {40.0, 5.0}});
    std::vector<float> x;
    for (const auto& p : pieces) {
        const auto n = std::size_t(p.seconds * rate);
        const auto noise = test::uniformNoise(n, unsigned(x.size()), 1.0f);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = double(x.size());
            x.push_back(std::isnan(p.gainDB) ? float(0.1 * std::sin(2.0 * std::numbers::pi * 1000.0 * t / rate))
                                             : float(std::pow(10.0, p.gainDB / 20.0)) * noise[i]);
        }
    }

    LoudnessMeter meter(rate, 1);
    const std::size_t refresh = 10 * 800;
    const std::size_t gapAt = x.size() / 3 / refresh * refresh + 123, resetAt = 2 * x.size() / 3;
    int refreshes = 0, gated = 0;
    bool sawLoudBlock = false;
    for (std::size_t at = 0; at < x.size();) {
        std::size_t n = std::min(refresh, x.size() - at);
        if (at < gapAt && gapAt < at + n) n = gapAt - at;
        if (at < resetAt && resetAt < at + n) n = resetAt - at;
        const float* channel = x.data() + at;
        meter.process(std::span<const float* const>(&channel, 1), n);
        at += n;
        if (at == gapAt) meter.restartContinuity();
        if (at == resetAt) meter.resetMeasurement();

        SCOPED_TRACE(at);
        ++refreshes;
        const auto reference = LoudnessMeter::gatingOf(meter.gatingBlocks(), meter.shortTermHistory());
        ASSERT_EQ(meter.gating(), reference);
        ASSERT_EQ(meter.finalize().integratedLUFS, reference.integratedLUFS);
        ASSERT_EQ(meter.liveStats().second, Access::computeLRA(Access::shortTermHistory(meter), std::nullopt));
        if (reference.integratedLUFS != -70.0f) {
            ++gated;
            ASSERT_EQ(meter.liveStats().first, reference.integratedLUFS);
        }
        for (double e : meter.gatingBlocks()) sawLoudBlock = sawLoudBlock || e > 0x1p8;
    }
    EXPECT_GT(refreshes, 300);
    EXPECT_GT(gated, refreshes * 9 / 10);
    EXPECT_TRUE(sawLoudBlock);
    EXPECT_GT(meter.gating().loudnessRange, 10.0f);
}

// The same agreement where the energies leave programme levels: samples far
// beyond full scale (blocks up to +240 LUFS among ordinary ones), weights so
// large that hop energies overflow to +∞, and a programme that never passes
// the gates.
TEST(LoudnessMeterGating, ExtremeProgrammesAgreeWithAFullRecomputation) {
    struct Case {
        const char* name;
        float weight;
        std::vector<Segment> segments;
    };
    const float huge = std::numeric_limits<float>::max();
    const Case cases[] = {
        {"far beyond full scale", 1.0f, {{-20.0, 5.0}, {120.0, 1.0}, {-30.0, 5.0}, {240.0, 0.5}, {-25.0, 5.0}}},
        {"energies that overflow", huge, {{-20.0, 5.0}, {0.0, 2.0}, {-30.0, 10.0}}},
        {"below the gates", 1.0f, {{-80.0, 10.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const float weights[] = {c.weight, c.weight};
        LoudnessMeter meter(48000.0, weights);
        measureStereo(meter, sineSegments(c.segments), 4096);
        const auto reference = LoudnessMeter::gatingOf(meter.gatingBlocks(), meter.shortTermHistory());
        EXPECT_EQ(meter.gating(), reference);
        EXPECT_EQ(meter.finalize().integratedLUFS, reference.integratedLUFS);
        EXPECT_EQ(meter.finalize().loudnessRange, reference.loudnessRange);
        EXPECT_EQ(meter.liveStats().second, Access::computeLRA(Access::shortTermHistory(meter), std::nullopt));
        const auto blocks = meter.gatingBlocks();
        if (c.weight == huge) {
            EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(), [](double e) { return std::isinf(e); }));
        }
    }
}

TEST(LoudnessMeterGating, DynamicRangeFromTheLoudestFifthOfThreeSecondBlocks) {
    const float quietPeak = 0.1f, loudPeak = 0.5f;
    auto block = [](float peak, float ms) {
        std::vector<float> peaks(30, peak / 2.0f), mss(30, ms);
        peaks[17] = peak;
        return std::make_pair(peaks, mss);
    };
    auto join = [](std::initializer_list<std::pair<std::vector<float>, std::vector<float>>> blocks) {
        std::pair<std::vector<float>, std::vector<float>> all;
        for (const auto& b : blocks) {
            all.first.insert(all.first.end(), b.first.begin(), b.first.end());
            all.second.insert(all.second.end(), b.second.begin(), b.second.end());
        }
        return all;
    };

    // 29 hops: no complete block.
    auto partial = block(loudPeak, 0.01f);
    partial.first.pop_back();
    partial.second.pop_back();
    EXPECT_EQ(Access::computeDR(partial.first, partial.second), 0);

    // One block: 20·log10(0.5 / 0.1) = 13.98.
    auto one = block(loudPeak, 0.01f);
    EXPECT_EQ(Access::computeDR(one.first, one.second), 14);

    // A trailing partial block is ignored.
    auto withTail = join({block(loudPeak, 0.01f), block(0.9f, 0.0001f)});
    withTail.first.resize(59);
    withTail.second.resize(59);
    EXPECT_EQ(Access::computeDR(withTail.first, withTail.second), 14);

    // Two blocks of equal RMS: topN = 1 and the earlier one counts.
    auto tie = join({block(quietPeak * 2, 0.01f), block(loudPeak, 0.01f)});
    EXPECT_EQ(Access::computeDR(tie.first, tie.second), 6);

    // Ten blocks: topN = 2, the two loudest by RMS (peak/RMS 14 dB and 20 dB).
    auto ten = join({block(0.5f, 0.01f), block(0.2f, 0.0001f), block(0.2f, 0.0001f), block(0.2f, 0.0001f),
                     block(0.2f, 0.0001f), block(1.0f, 0.01f), block(0.2f, 0.0001f), block(0.2f, 0.0001f),
                     block(0.2f, 0.0001f), block(0.2f, 0.0001f)});
    EXPECT_EQ(Access::computeDR(ten.first, ten.second), 17);

    // Silent blocks: both levels at −160.
    auto silent = block(0.0f, 0.0f);
    EXPECT_EQ(Access::computeDR(silent.first, silent.second), 0);
}

// ---------------------------------------------------------------------------
// EBU Tech 3341 minimum requirements (stereo 1 kHz sines at 48 kHz, levels
// in dBFS of the sine peak; such a tone at L dBFS reads L LUFS).

struct Tech3341Case {
    const char* name;
    std::vector<Segment> segments;
    float integrated;  // ±0.1 LU
    // Momentary and short-term, when the case fixes them: constant from the
    // given hop on (the hop that ends at 1 s or 3 s).
    std::optional<float> momentary;
    std::optional<float> shortTerm;
};

TEST(LoudnessMeterTech3341, StationaryCases) {
    std::vector<Segment> case9, case12;
    for (int i = 0; i < 5; ++i) case9.insert(case9.end(), {{-20.0, 1.34}, {-30.0, 1.66}});
    for (int i = 0; i < 25; ++i) case12.insert(case12.end(), {{-20.0, 0.18}, {-30.0, 0.22}});

    const Tech3341Case cases[] = {
        {"case 1", {{-23.0, 20.0}}, -23.0f, -23.0f, -23.0f},
        {"case 2", {{-33.0, 20.0}}, -33.0f, -33.0f, -33.0f},
        {"case 3", {{-36.0, 10.0}, {-23.0, 60.0}, {-36.0, 10.0}}, -23.0f, std::nullopt, std::nullopt},
        {"case 4",
         {{-72.0, 10.0}, {-36.0, 10.0}, {-23.0, 60.0}, {-36.0, 10.0}, {-72.0, 10.0}},
         -23.0f,
         std::nullopt,
         std::nullopt},
        {"case 5", {{-26.0, 20.0}, {-20.0, 20.1}, {-26.0, 20.0}}, -23.0f, std::nullopt, std::nullopt},
        {"case 9: short-term constant over 1.34 s / 1.66 s steps", case9, -23.0f, std::nullopt, -23.0f},
        {"case 12: momentary constant over 0.18 s / 0.22 s steps", case12, -23.0f, -23.0f, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoudnessMeter meter(48000.0, 2);
        const auto frames = measureStereo(meter, sineSegments(c.segments), 1024);
        for (std::size_t hop = 0; hop < frames.size(); ++hop) {
            if (c.momentary && hop >= 9) {
                ASSERT_NEAR(frames[hop].momentaryLUFS, *c.momentary, 0.1) << "hop " << hop;
            }
            if (c.shortTerm && hop >= 29) {
                ASSERT_NEAR(frames[hop].shortTermLUFS, *c.shortTerm, 0.1) << "hop " << hop;
            }
        }
        EXPECT_NEAR(meter.liveStats().first, c.integrated, 0.1);
        EXPECT_NEAR(meter.finalize().integratedLUFS, c.integrated, 0.1);
    }
}

// 3 s bursts at −23 dBFS starting at 20 offsets within a hop: the largest
// short-term reading is −23 ± 0.1 whatever the offset (the case 10 pattern).
TEST(LoudnessMeterTech3341, ShortTermMaximumOfThreeSecondBursts) {
    for (int k = 0; k < 20; ++k) {
        LoudnessMeter meter(48000.0, 2);
        const auto x = sineSegments({{kSilence, 1.0 + 0.005 * k}, {-23.0, 3.0}, {kSilence, 1.0}});
        float maxShortTerm = -200.0f;
        for (const auto& f : measureStereo(meter, x, 480)) maxShortTerm = std::max(maxShortTerm, f.shortTermLUFS);
        EXPECT_NEAR(maxShortTerm, -23.0f, 0.1f) << "offset " << 5 * k << " ms";
    }
}

// Twenty 6 s segments, each a 3 s burst 1 dB louder than the last, from −38
// dBFS: the running short-term maximum at the end of segment k is −38 + k
// (the case 11 pattern).
TEST(LoudnessMeterTech3341, ShortTermMaximumStaircase) {
    std::vector<Segment> segments;
    for (int k = 0; k < 20; ++k)
        segments.insert(segments.end(), {{kSilence, 1.0 + 0.007 * k}, {-38.0 + k, 3.0}, {kSilence, 2.0 - 0.007 * k}});
    LoudnessMeter meter(48000.0, 2);
    const auto frames = measureStereo(meter, sineSegments(segments), 4800);
    ASSERT_EQ(frames.size(), 1200u);
    float maxShortTerm = -200.0f;
    for (std::size_t hop = 0; hop < frames.size(); ++hop) {
        maxShortTerm = std::max(maxShortTerm, frames[hop].shortTermLUFS);
        if ((hop + 1) % 60 == 0) {
            EXPECT_NEAR(maxShortTerm, -38.0 + double((hop + 1) / 60 - 1), 0.1) << "hop " << hop;
        }
    }
}

// 400 ms bursts at −23 dBFS: the momentary window moves in 100 ms hops, so
// a burst that straddles hop boundaries is never seen whole. The largest
// momentary reading loses up to 10·log10(350/400) = −0.58 dB (a burst offset
// by half a hop); only bursts within about 9 ms of the hop grid stay within
// ±0.1 LU.
TEST(LoudnessMeterTech3341, MomentaryMaximumOfShortBurstsFollowsTheHopGrid) {
    for (int k = 0; k < 20; ++k) {
        const double offsetMs = 5.0 * k;
        LoudnessMeter meter(48000.0, 2);
        const auto x = sineSegments({{kSilence, 1.0 + offsetMs / 1000.0}, {-23.0, 0.4}, {kSilence, 1.0}});
        float maxMomentary = -200.0f;
        for (const auto& f : measureStereo(meter, x, 480)) maxMomentary = std::max(maxMomentary, f.momentaryLUFS);
        const double misalignment = std::min(offsetMs, 100.0 - offsetMs) / 1000.0;
        const double geometric = -23.0 + 10.0 * std::log10((0.4 - misalignment) / 0.4);
        EXPECT_NEAR(maxMomentary, geometric, 0.05) << "offset " << offsetMs << " ms";
        if (misalignment <= 0.005) {
            EXPECT_NEAR(maxMomentary, -23.0, 0.1) << "offset " << offsetMs << " ms";
        }
    }
}

// True peak of stereo 48 kHz signals. The oversampler's filter is its own
// design (not the BS.1770 table); "reads" records what it measures, and the
// published tolerance is +0.2 / −0.4 dB around "expected". At a quarter of
// the rate the interpolator reads about 0.13 dB low; where its reading falls
// below the samples (case 15, whose samples sit on the crests) the samples
// at the start of the stream, which it does not interpolate, give the peak.
struct TruePeakCase {
    const char* name;
    std::vector<float> signal;
    float expected;
    float reads;
};

std::vector<float> quarterRateSine(double amplitude, double phaseDeg) {
    std::vector<float> x(48000);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = float(amplitude * std::sin(std::numbers::pi / 2.0 * double(i) + phaseDeg * std::numbers::pi / 180.0));
    return x;
}

TEST(LoudnessMeterTech3341, TruePeakCases) {
    std::vector<float> lonePulse(48000, 0.0f);
    lonePulse[24000] = 1.0f;
    const TruePeakCase cases[] = {
        {"case 15: -6 dBFS fs/4 sine, 0 deg", quarterRateSine(0.5, 0.0), -6.0f, -6.021f},
        {"case 16: 45 deg", quarterRateSine(0.5, 45.0), -6.0f, -6.148f},
        {"case 17: 60 deg", quarterRateSine(0.5, 60.0), -6.0f, -5.998f},
        {"case 18: 67.5 deg", quarterRateSine(0.5, 67.5), -6.0f, -6.148f},
        {"case 19: samples at 0 dBFS, 45 deg", quarterRateSine(std::sqrt(2.0), 45.0), 3.0f, 2.883f},
        {"single full-scale sample", lonePulse, 0.0f, -0.213f},
    };
    for (const auto& c : cases) {
        LoudnessMeter meter(48000.0, 2);
        measureStereo(meter, c.signal);
        const float reading = meter.finalize().truePeakMax;
        EXPECT_NEAR(reading, c.reads, 0.002f) << c.name;
        EXPECT_GE(reading, c.expected - 0.4f) << c.name;
        EXPECT_LE(reading, c.expected + 0.2f) << c.name;
    }
}

// ---------------------------------------------------------------------------
// EBU Tech 3342 minimum requirements: LRA of stereo 1 kHz sine steps, ±1 LU.

struct Tech3342Case {
    const char* name;
    std::vector<Segment> segments;
    float lra;
};

TEST(LoudnessMeterTech3342, LoudnessRangeCases) {
    const Tech3342Case cases[] = {
        {"case 1", {{-20.0, 20.0}, {-30.0, 20.0}}, 10.0f},
        {"case 2", {{-20.0, 20.0}, {-15.0, 20.0}}, 5.0f},
        {"case 3", {{-40.0, 20.0}, {-20.0, 20.0}}, 20.0f},
        {"case 4", {{-50.0, 20.0}, {-35.0, 20.0}, {-20.0, 20.0}, {-35.0, 20.0}, {-50.0, 20.0}}, 15.0f},
    };
    for (const auto& c : cases) {
        LoudnessMeter meter(48000.0, 2);
        measureStereo(meter, sineSegments(c.segments), 2048);
        EXPECT_NEAR(meter.liveStats().second, c.lra, 1.0) << c.name;
        EXPECT_NEAR(meter.finalize().loudnessRange, c.lra, 1.0) << c.name;
    }
}

// Programmes whose first seconds are quiet or changing, and files too short
// for a range, against libebur128's short-term loudness of the same full 3 s
// windows: those are the meter's short-term values, window for window, and
// the range follows from them alone. (Counting the readings of the first
// seconds, over the hops seen so far, read 12.4 LU for the sweep, 5.0 for
// the pink noise, 11.4 for the mono tone and 12.5 for the quiet start.)
// Integrated loudness agrees with libebur128's as well.
TEST(LoudnessMeterTech3342, RangeOfProgrammesThatStartQuietOrAreShort) {
    for (const auto& p : test::loudnessRangeProgrammes()) {
        SCOPED_TRACE(p.name);
        const auto reference = test::referenceLoudness(p);
        LoudnessMeter meter(p.sampleRate, std::int64_t(p.channels.size()));
        std::vector<const std::vector<float>*> channels;
        for (const auto& c : p.channels) channels.push_back(&c);
        measure(meter, channels, 1024);
        // The 44.1 kHz coefficient table weights 1 kHz 0.03 dB below
        // libebur128's filter, designed for the rate; a range does not see it.
        const double levelTolerance = p.sampleRate == 44100.0 ? 0.04 : 0.01;

        const auto history = meter.shortTermHistory();
        ASSERT_EQ(history.size(), reference.shortTermLUFS.size());
        for (std::size_t i = 0; i < history.size(); ++i)
            if (history[i] >= -70.0f || reference.shortTermLUFS[i] >= -70.0) {
                ASSERT_NEAR(history[i], reference.shortTermLUFS[i], levelTolerance) << "window " << i;
            }
        if (history.size() < 10) {
            EXPECT_EQ(reference.loudnessRangeLU, 0.0);
        }
        EXPECT_NEAR(meter.liveStats().second, reference.loudnessRangeLU, 0.02);
        EXPECT_NEAR(meter.finalize().loudnessRange, reference.loudnessRangeLU, 0.02);
        EXPECT_NEAR(meter.gating().loudnessRange, reference.loudnessRangeLU, 0.02);
        if (!history.empty()) {
            EXPECT_NEAR(meter.liveStats().first, reference.integratedLUFS, std::max(levelTolerance, 0.02));
            EXPECT_NEAR(meter.finalize().integratedLUFS, reference.integratedLUFS, std::max(levelTolerance, 0.02));
        }
    }
}

// After a gap the windows fill up again, so the 29 hops after it add no
// short-term value; an LRA window still spans the last N hops of audio.
// 10 s at −20 LUFS, a gap, 10 s at −30: of the last 104 hops, 4 of the
// first part's and the 71 full windows of the second, where the 95th
// percentile (rank 70 of 75) is still a −30 value; of the last 105, 5 of
// the first part's, and rank 71 of 76 is a −20 one. Counting the last
// entries instead would take 33 or 34 of the first part's values.
TEST(LoudnessMeterContinuity, LoudnessRangeWindowCountsHopsOfAudio) {
    LoudnessMeter meter(48000.0, 2);
    measureStereo(meter, sineSegments({{-20.0, 10.0}}));
    meter.restartContinuity();
    measureStereo(meter, sineSegments({{-30.0, 10.0}}));
    ASSERT_EQ(meter.shortTermHistory().size(), 71u + 71u);
    struct Case {
        std::int64_t windowHops;
        float lra;
    };
    for (const auto& c : {Case{71, 0.0f}, Case{100, 0.0f}, Case{104, 0.0f}, Case{105, 10.0f}, Case{200, 10.0f}})
        EXPECT_NEAR(meter.liveStats(c.windowHops).second, c.lra, 0.05f) << c.windowHops << " hops";
    EXPECT_NEAR(meter.liveStats().second, 10.0f, 0.05f);
}

}  // namespace
}  // namespace zorva
