#include "embedded/LocalPluginSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <numbers>
#include <vector>

#include "platform/Clock.h"

// Counts the larger allocations (sample buffers, not queue nodes) made on a
// thread that asks for it. Replacing operator new would hide allocations
// from the sanitizers, so sanitized builds leave it alone.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ZORVA_COUNT_ALLOCATIONS 1
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
thread_local bool countAllocations = false;
thread_local std::size_t largeAllocations = 0;
constexpr std::size_t largeAllocationBytes = 1024;
}  // namespace
void* operator new(std::size_t size) {
    if (countAllocations && size >= largeAllocationBytes) ++largeAllocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace zorva {

struct LocalPluginSourceTestAccess {
    static const PcmBuffer* scratch(const LocalPluginSource& source) { return source.scratch_.get(); }
};

namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Interleaved frames whose channel c holds values(i, c).
std::vector<float> interleaved(std::int64_t frames, std::int64_t channels,
                               const std::function<float(std::int64_t, std::int64_t)>& values) {
    std::vector<float> samples(std::size_t(frames * channels));
    for (std::int64_t i = 0; i < frames; ++i)
        for (std::int64_t c = 0; c < channels; ++c) samples[std::size_t(i * channels + c)] = values(i, c);
    return samples;
}

// +a, −a, +a, … on every channel, times the channel's sign.
std::vector<float> square(std::int64_t frames, float amplitude, float rightSign = 1.0f) {
    return interleaved(frames, 2, [&](std::int64_t i, std::int64_t c) {
        const float v = (i % 2 == 0) ? amplitude : -amplitude;
        return c == 1 ? rightSign * v : v;
    });
}

struct Meters {
    double sampleRate = 0;
    std::int64_t channelCount = 0;
    float peakL = 0, peakR = 0;
    std::optional<float> correlation;
    float rmsL = 0, rmsR = 0, crestL = 0, crestR = 0, gainDB = 0;
};

class LocalPluginSourceTest : public testing::Test {
protected:
    void SetUp() override {
        Clock::setCurrent(clock);
        source = LocalPluginSource::create();
        ASSERT_TRUE(Dispatch::waitUntilIdle());
    }
    void TearDown() override {
        source.reset();
        EXPECT_TRUE(Dispatch::waitUntilIdle());
        Clock::setCurrent(nullptr);
    }

    void idle() { ASSERT_TRUE(Dispatch::waitUntilIdle()); }

    // Moves the clock to the publish timer's next firing (0.05 s after
    // creation, then every 1/30 s) and lets it run.
    void tick() {
        clock->advance((ticks++ == 0 ? LocalPluginSource::publishFirstDelaySeconds
                                     : LocalPluginSource::publishIntervalSeconds) +
                       1e-6);
        idle();
    }

    void push(const std::vector<float>& samples, std::int64_t channels, double rate) {
        source->push(samples.data(), std::int64_t(samples.size()) / channels, channels, rate);
    }

    void onMain(const std::function<void()>& task) { Dispatch::main().sync(task); }

    Meters meters() {
        Meters m;
        onMain([&] {
            m.sampleRate = source->sampleRate().get();
            m.channelCount = source->channelCount().get();
            m.peakL = source->peakDBL().get();
            m.peakR = source->peakDBR().get();
            m.correlation = source->stereoCorrelation().get();
            m.rmsL = source->rmsDBL().get();
            m.rmsR = source->rmsDBR().get();
            m.crestL = source->crestDBL().get();
            m.crestR = source->crestDBR().get();
            m.gainDB = source->gainCompensationDB().get();
        });
        return m;
    }

    std::uint64_t pulses() {
        std::uint64_t t = 0;
        onMain([&] { t = source->wavePulse().t.get(); });
        return t;
    }

    std::size_t spectrumBlocks() {
        std::size_t n = 0;
        onMain([&] { n = source->spectrum().powerFrameCount(); });
        return n;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    std::shared_ptr<LocalPluginSource> source;
    int ticks = 0;
};

// ---------------------------------------------------------------------------
// Construction and argument checks

TEST_F(LocalPluginSourceTest, FreshSourceReportsItsInitialValues) {
    tick();
    const Meters m = meters();
    EXPECT_EQ(m.sampleRate, 0.0);
    EXPECT_EQ(m.channelCount, 0);
    EXPECT_EQ(m.peakL, -120.0f);
    EXPECT_EQ(m.peakR, -120.0f);
    EXPECT_FALSE(m.correlation.has_value());
    EXPECT_EQ(m.rmsL, -120.0f);
    EXPECT_EQ(m.rmsR, -120.0f);
    EXPECT_TRUE(std::isnan(m.crestL));
    EXPECT_TRUE(std::isnan(m.crestR));
    EXPECT_EQ(m.gainDB, 0.0f);
    EXPECT_EQ(source->waveformState().emitted, 0u);
    EXPECT_EQ(pulses(), 0u);
}

TEST_F(LocalPluginSourceTest, PublishTimerFirstFiresAfterFiftyMilliseconds) {
    push(square(480, 0.5f), 2, 48000.0);
    clock->advance(0.049);
    idle();
    EXPECT_EQ(meters().sampleRate, 0.0);
    clock->advance(0.0011);
    idle();
    EXPECT_EQ(meters().sampleRate, 48000.0);

    // Then every 1/30 s: not before, but at the next deadline.
    push(square(480, 1.0f), 2, 44100.0);
    clock->advance(1.0 / 30.0 - 0.002);
    idle();
    EXPECT_EQ(meters().sampleRate, 48000.0);
    clock->advance(0.003);
    idle();
    EXPECT_EQ(meters().sampleRate, 44100.0);
}

TEST_F(LocalPluginSourceTest, InvalidPushesAreIgnoredEntirely) {
    // Enough samples that a valid push would complete columns, a spectrum
    // block, a loudness hop and a pulse.
    const std::vector<float> samples(2 * 9600, 0.5f);
    struct Case {
        const char* name;
        const float* samples;
        std::int64_t frames, channels;
        double rate;
    };
    const Case cases[] = {
        {"no frames", samples.data(), 0, 2, 48000.0},
        {"negative frames", samples.data(), -5, 2, 48000.0},
        {"no channels", samples.data(), 9600, 0, 48000.0},
        {"negative channels", samples.data(), 9600, -2, 48000.0},
        {"zero rate", samples.data(), 9600, 2, 0.0},
        {"negative rate", samples.data(), 9600, 2, -48000.0},
        {"rate not a number", samples.data(), 9600, 2, std::numeric_limits<double>::quiet_NaN()},
        {"infinite rate", samples.data(), 9600, 2, std::numeric_limits<double>::infinity()},
        {"no samples", nullptr, 9600, 2, 48000.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        source->push(c.samples, c.frames, c.channels, c.rate);
        idle();
        tick();
        EXPECT_EQ(meters().sampleRate, 0.0);
        EXPECT_EQ(source->waveformState().emitted, 0u);
        EXPECT_EQ(pulses(), 0u);
        EXPECT_EQ(spectrumBlocks(), 0u);
        std::int64_t hops = -1;
        onMain([&] { hops = source->loudness().hopsProcessed.get(); });
        EXPECT_EQ(hops, 0);
    }
}

// ---------------------------------------------------------------------------
// Gain and channels

TEST_F(LocalPluginSourceTest, GainCompensationScalesEverythingAnalysed) {
    struct Case {
        float gainDB;
        float linear;
    };
    const Case cases[] = {{0.0f, 1.0f}, {-6.0f, 0.50118723f}, {6.0f, 1.9952623f}, {-40.0f, 0.01f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gainDB);
        onMain([&] { source->setGainCompensationDB(c.gainDB); });
        onMain([&] { source->reset(); });
        // 400 Hz: columns of 8 frames; a constant 0.5 on both channels.
        push(interleaved(8, 2, [](auto, auto) { return 0.5f; }), 2, 400.0);
        idle();
        tick();
        const auto wave = source->waveformState();
        ASSERT_EQ(wave.cols.size(), 1u);
        EXPECT_FLOAT_EQ(wave.cols[0][1], 0.5f * c.linear);
        EXPECT_FLOAT_EQ(wave.cols[0][3], 0.5f * c.linear);
        const Meters m = meters();
        EXPECT_EQ(m.gainDB, c.gainDB);
        EXPECT_NEAR(m.peakL, 20.0f * std::log10(0.5f * c.linear), 1e-4);
        EXPECT_NEAR(m.rmsL, 20.0f * std::log10(0.5f * c.linear), 1e-4);
    }
}

TEST_F(LocalPluginSourceTest, OnlyTheFirstTwoChannelsAreUsed) {
    // Channel c of every frame holds 0.1 · (c + 1), negated on odd frames;
    // channels beyond the second hold louder values that must not show.
    struct Case {
        std::int64_t channels;
        float rightExtreme;  // what the right half of a column carries
    };
    const Case cases[] = {{1, 0.1f}, {2, 0.2f}, {8, 0.2f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        onMain([&] { source->reset(); });
        push(interleaved(8, c.channels, [](std::int64_t i, std::int64_t ch) {
                 return (i % 2 ? -0.1f : 0.1f) * float(ch + 1);
             }),
             c.channels, 400.0);
        idle();
        tick();
        const auto wave = source->waveformState();
        ASSERT_EQ(wave.cols.size(), 1u);
        const auto& col = wave.cols[0];
        EXPECT_FLOAT_EQ(col[0], -0.1f);
        EXPECT_FLOAT_EQ(col[1], 0.1f);
        EXPECT_FLOAT_EQ(col[2], -c.rightExtreme);
        EXPECT_FLOAT_EQ(col[3], c.rightExtreme);
        const Meters m = meters();
        EXPECT_EQ(m.channelCount, c.channels);  // as pushed, not limited to two
        EXPECT_NEAR(m.peakL, 20.0f * std::log10(0.1f), 1e-4);
        EXPECT_NEAR(m.peakR, 20.0f * std::log10(c.rightExtreme), 1e-4);
        // A mono block yields no correlation; the others are identical up to
        // scale, so perfectly correlated.
        if (c.channels == 1) {
            EXPECT_FALSE(m.correlation.has_value());
        } else {
            ASSERT_TRUE(m.correlation.has_value());
            EXPECT_NEAR(*m.correlation, 1.0f, 1e-6);
        }
    }
}

// ---------------------------------------------------------------------------
// Spectrum blocks

TEST_F(LocalPluginSourceTest, SpectrumBlocksAreCutEvery4096FramesAcrossPushes) {
    struct Step {
        std::int64_t frames;
        std::size_t blocksSoFar;
    };
    // At most one block completes per push: the store drops a block that
    // arrives while it is still computing the one before.
    const Step steps[] = {{1000, 0}, {3000, 0}, {96, 1},   {4095, 1}, {1, 2},
                          {4196, 3}, {3996, 4}, {4000, 4}, {100, 5},  {1, 5}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.frames);
        push(std::vector<float>(std::size_t(step.frames * 2), 0.25f), 2, 48000.0);
        idle();
        EXPECT_EQ(spectrumBlocks(), step.blocksSoFar);
    }
}

TEST_F(LocalPluginSourceTest, SpectrumBlocksCarryConsecutiveGainAdjustedSamples) {
    // One impulse at sample 6000, i.e. at 1904 in the second block. The
    // peak hold of one frame and no smoothing publish each block's spectrum
    // as it is.
    onMain([&] {
        source->spectrum().configure(0.0f, 1);
        source->setGainCompensationDB(-6.0f);
    });
    std::vector<float> signal(8192, 0.0f);
    signal[6000] = 1.0f;
    const std::int64_t pieces[] = {700, 2500, 1500, 3492};  // 8192 in all
    std::int64_t at = 0;
    for (const auto n : pieces) {
        std::vector<float> piece(signal.begin() + at, signal.begin() + at + n);
        push(piece, 1, 48000.0);
        idle();
        at += n;
    }
    ASSERT_EQ(spectrumBlocks(), 2u);

    std::vector<float> expectedBlock(4096, 0.0f);
    expectedBlock[1904] = std::pow(10.0f, -6.0f / 20.0f);
    FFTConfig config;
    config.nFFT = 4096;
    config.hopLength = 4096;
    config.sampleRate = 48000.0;
    config.minFrequency = 0;
    config.maxFrequency = 24000.0;
    SpectrogramEngine engine(config);
    const auto expected = engine.computeFrame(expectedBlock);

    std::optional<std::vector<float>> peaks;
    onMain([&] { peaks = source->spectrum().peakBins.get(); });
    ASSERT_TRUE(peaks.has_value());
    ASSERT_EQ(peaks->size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); k += 97) EXPECT_FLOAT_EQ((*peaks)[k], expected[k]) << k;
}

TEST_F(LocalPluginSourceTest, StereoBlocksCarryTheRightChannel) {
    // Left = −right mixes to silence; a mono block of the same left channel
    // does not. Both are cut from the same running count of samples.
    onMain([&] { source->spectrum().configure(0.0f, 1); });
    auto stereo = interleaved(4096, 2, [](std::int64_t i, std::int64_t c) {
        const float v = float(std::sin(0.1 * double(i)));
        return c == 0 ? v : -v;
    });
    push(stereo, 2, 48000.0);
    idle();
    std::optional<std::vector<float>> peaks;
    onMain([&] { peaks = source->spectrum().peakBins.get(); });
    ASSERT_TRUE(peaks.has_value());
    const float silentMax = *std::max_element(peaks->begin(), peaks->end());

    auto mono = interleaved(4096, 1, [](std::int64_t i, std::int64_t) { return float(std::sin(0.1 * double(i))); });
    push(mono, 1, 48000.0);
    idle();
    onMain([&] { peaks = source->spectrum().peakBins.get(); });
    const float toneMax = *std::max_element(peaks->begin(), peaks->end());
    EXPECT_LT(silentMax, -200.0f);
    EXPECT_GT(toneMax, 0.0f);
}

// ---------------------------------------------------------------------------
// Waveform columns and pulses

TEST_F(LocalPluginSourceTest, ColumnsAndPulsesFollowTheRate) {
    struct Case {
        double rate;
        std::int64_t blockFrames;
        int pushes;
        std::uint64_t columns;
        std::uint64_t pulses;
    };
    const Case cases[] = {
        {48000.0, 512, 25, 16, 25},  // 800 samples a column, a pulse every 400
        {44100.0, 735, 4, 4, 4},     // 735 samples a column
        {8000.0, 133, 3, 3, 3},      // max(8, 133)
        {400.0, 4, 6, 3, 6},         // ⌊400 / 60⌋ = 6 is below the minimum of 8
        {100.0, 1, 5, 0, 5},         // interval 0 counts as 1: every push pulses
        {48000.0, 100, 8, 1, 2},     // pulses at 400 and 800 samples
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        source = LocalPluginSource::create();
        for (int i = 0; i < c.pushes; ++i) push(std::vector<float>(std::size_t(c.blockFrames), 0.1f), 1, c.rate);
        idle();
        EXPECT_EQ(source->waveformState().emitted, c.columns);
        EXPECT_EQ(source->waveformState().cols.size(), c.columns);
        EXPECT_EQ(pulses(), c.pulses);
    }
}

TEST_F(LocalPluginSourceTest, ColumnsSpanPushesAndHoldTheirExtremes) {
    // A ramp at 400 Hz (8 samples a column) in pushes of 5: column k covers
    // samples 8k … 8k + 7, however the pushes fall.
    std::int64_t next = 0;
    for (int p = 0; p < 8; ++p) {
        push(interleaved(5, 2, [&](std::int64_t i, std::int64_t c) {
                 const float v = float(next + i) / 100.0f;
                 return c == 0 ? v : -v;
             }),
             2, 400.0);
        next += 5;
    }
    const auto wave = source->waveformState();
    ASSERT_EQ(wave.cols.size(), 5u);  // 40 samples
    for (std::size_t k = 0; k < wave.cols.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_FLOAT_EQ(wave.cols[k][0], float(8 * k) / 100.0f);
        EXPECT_FLOAT_EQ(wave.cols[k][1], float(8 * k + 7) / 100.0f);
        EXPECT_FLOAT_EQ(wave.cols[k][2], -float(8 * k + 7) / 100.0f);
        EXPECT_FLOAT_EQ(wave.cols[k][3], -float(8 * k) / 100.0f);
    }
}

TEST_F(LocalPluginSourceTest, HistoryKeepsTheNewest2400Columns) {
    // Column k holds the value k; at 400 Hz a column is 8 samples.
    auto columnsFrom = [](std::int64_t first, std::int64_t count) {
        return interleaved(count * 8, 1, [first](std::int64_t i, std::int64_t) { return float(first + i / 8); });
    };
    struct Case {
        const char* name;
        std::vector<std::int64_t> pushColumns;
    };
    const Case cases[] = {
        {"many small pushes", std::vector<std::int64_t>(25, 100)},
        {"one push beyond the limit", {2500}},
        {"full, then one more", {2400, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        source = LocalPluginSource::create();
        std::int64_t total = 0;
        for (const auto n : c.pushColumns) {
            push(columnsFrom(total, n), 1, 400.0);
            total += n;
        }
        const auto wave = source->waveformState();
        EXPECT_EQ(wave.emitted, std::uint64_t(total));
        ASSERT_EQ(wave.cols.size(), 2400u);
        EXPECT_EQ(wave.cols.front()[0], float(total - 2400));
        EXPECT_EQ(wave.cols.back()[0], float(total - 1));
    }
}

TEST_F(LocalPluginSourceTest, ResetEmptiesTheHistoryButNotTheColumnOrBlockInProgress) {
    push(std::vector<float>(8 * 3 + 4, -0.5f), 1, 400.0);
    onMain([&] { source->reset(); });
    EXPECT_EQ(source->waveformState().emitted, 0u);
    EXPECT_TRUE(source->waveformState().cols.empty());
    // The four samples of the half column count toward the next one and
    // keep its minimum.
    push(std::vector<float>(4, 0.25f), 1, 400.0);
    const auto wave = source->waveformState();
    ASSERT_EQ(wave.cols.size(), 1u);
    EXPECT_EQ(wave.emitted, 1u);
    EXPECT_EQ(wave.cols[0][0], -0.5f);
    EXPECT_EQ(wave.cols[0][1], 0.25f);

    // 28 samples were cut into the spectrum accumulator before the reset:
    // 4068 more complete a block.
    push(std::vector<float>(4068 - 4, 0.1f), 1, 400.0);
    idle();
    EXPECT_EQ(spectrumBlocks(), 1u);
}

// ---------------------------------------------------------------------------
// Meters

TEST_F(LocalPluginSourceTest, MeterValuesAfterATick) {
    struct Case {
        const char* name;
        std::vector<std::vector<float>> pushes;  // stereo, 48 kHz
        float peakL, peakR, rmsL;
        std::optional<float> correlation;
        float crestL;  // NaN: undefined
    };
    const float half = 20.0f * std::log10(0.5f);
    const float quarter = 20.0f * std::log10(0.25f);
    const float a = std::exp(-(480.0f / 48000.0f) / 0.8f);
    const Case cases[] = {
        {"identical full-scale squares", {square(480, 1.0f)}, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f},
        {"left = -right", {square(480, 1.0f, -1.0f), square(480, 1.0f, -1.0f)}, 0.0f, 0.0f, 0.0f, -1.0f, 0.0f},
        {"right silent",
         {interleaved(480, 2, [](auto i, auto c) { return c == 0 ? (i % 2 ? -0.5f : 0.5f) : 0.0f; })},
         half, -120.0f, half, std::nullopt, 0.0f},
        {"silence", {std::vector<float>(960, 0.0f)}, -120.0f, -120.0f, -120.0f, std::nullopt, nan},
        // The larger of two peaks between ticks; the RMS smooths from the
        // first block's mean square toward the second's.
        {"two blocks between ticks", {square(480, 0.5f), square(480, 0.25f)}, half, half,
         10.0f * std::log10(0.25f + (1.0f - a) * (0.0625f - 0.25f)), 1.0f,
         half - 10.0f * std::log10(0.25f + (1.0f - a) * (0.0625f - 0.25f))},
        {"quarter-scale squares", {square(480, 0.25f)}, quarter, quarter, quarter, 1.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ticks = 0;
        source = LocalPluginSource::create();
        for (const auto& block : c.pushes) push(block, 2, 48000.0);
        tick();
        const Meters m = meters();
        EXPECT_EQ(m.sampleRate, 48000.0);
        EXPECT_EQ(m.channelCount, 2);
        EXPECT_NEAR(m.peakL, c.peakL, 1e-4);
        EXPECT_NEAR(m.peakR, c.peakR, 1e-4);
        EXPECT_NEAR(m.rmsL, c.rmsL, 1e-4);
        EXPECT_EQ(m.correlation.has_value(), c.correlation.has_value());
        if (c.correlation && m.correlation) {
            EXPECT_NEAR(*m.correlation, *c.correlation, 1e-6);
        }
        if (std::isnan(c.crestL)) {
            EXPECT_TRUE(std::isnan(m.crestL));
        } else {
            EXPECT_NEAR(m.crestL, c.crestL, 1e-4);
        }
    }
}

TEST_F(LocalPluginSourceTest, CorrelationMovesAFifthPerBlockAndFreezes) {
    push(square(480, 1.0f), 2, 48000.0);         // +1
    push(square(480, 1.0f, -1.0f), 2, 48000.0);  // 0.2 · −1 + 0.8 · 1
    tick();
    ASSERT_TRUE(meters().correlation.has_value());
    EXPECT_NEAR(*meters().correlation, 0.6f, 1e-6);

    // Blocks without a correlation (one channel silent, mono) leave it be.
    push(interleaved(480, 2, [](auto i, auto c) { return c == 0 ? 0.5f : 0.0f; }), 2, 48000.0);
    push(std::vector<float>(480, 0.5f), 1, 48000.0);
    tick();
    ASSERT_TRUE(meters().correlation.has_value());
    EXPECT_NEAR(*meters().correlation, 0.6f, 1e-6);
    EXPECT_EQ(meters().channelCount, 1);
}

TEST_F(LocalPluginSourceTest, RmsSmoothsOverPointEightSecondsUntilARestart) {
    const std::int64_t n = 480;  // 10 ms at 48 kHz
    push(square(n, 1.0f), 2, 48000.0);   // mean square 1
    push(square(n, 0.5f), 2, 48000.0);   // mean square 0.25
    tick();
    const float a = std::exp(-(float(n) / 48000.0f) / 0.8f);
    const float smoothed = 1.0f + (1.0f - a) * (0.25f - 1.0f);
    EXPECT_NEAR(meters().rmsL, 10.0f * std::log10(smoothed), 1e-5);

    // After a restart the first block's own mean square is taken as it is.
    source->resetForRestart();
    push(square(n, 0.5f), 2, 48000.0);
    tick();
    EXPECT_NEAR(meters().rmsL, 10.0f * std::log10(0.25f), 1e-5);
    EXPECT_NEAR(meters().rmsR, 10.0f * std::log10(0.25f), 1e-5);
}

TEST_F(LocalPluginSourceTest, CrestComparesASlowlyFallingPeakWithTheRms) {
    push(square(480, 1.0f), 2, 48000.0);
    tick();
    EXPECT_NEAR(meters().crestL, 0.0f, 1e-5);
    // The peak drops 20 dB: the smoothed peak falls 2 % of the way per tick,
    // while the RMS falls with its own smoother.
    source->resetForRestart();
    push(square(480, 0.1f), 2, 48000.0);
    tick();
    const Meters m = meters();
    EXPECT_NEAR(m.peakL, -20.0f, 1e-4);
    EXPECT_NEAR(m.rmsL, -20.0f, 1e-4);
    const float peakSm = 0.0f + (-20.0f - 0.0f) * 0.020617843f;
    EXPECT_NEAR(m.crestL, peakSm - m.rmsL, 1e-4);
}

TEST_F(LocalPluginSourceTest, TicksWithoutAudioNotifyNobody) {
    push(square(480, 0.5f), 2, 48000.0);
    tick();
    int notifications = 0;
    Subscription subscription;
    onMain([&] { subscription = source->objectWillChange.subscribe([&] { ++notifications; }); });
    for (int i = 0; i < 5; ++i) tick();
    EXPECT_EQ(notifications, 0);
    EXPECT_NEAR(meters().peakL, 20.0f * std::log10(0.5f), 1e-4);  // frozen, not back to −120
    push(square(480, 0.5f), 2, 48000.0);
    tick();
    EXPECT_GT(notifications, 0);
    onMain([&] { subscription.reset(); });
}

TEST_F(LocalPluginSourceTest, NonFiniteSamplesDoNotPoisonTheMeters) {
    push(square(480, 0.5f), 2, 48000.0);
    auto bad = square(480, 0.5f);
    bad[100] = nan;
    bad[101] = std::numeric_limits<float>::infinity();
    push(bad, 2, 48000.0);
    push(square(480, 0.5f), 2, 48000.0);
    tick();
    const Meters m = meters();
    EXPECT_NEAR(m.rmsL, 20.0f * std::log10(0.5f), 1e-4);
    ASSERT_TRUE(m.correlation.has_value());
    EXPECT_NEAR(*m.correlation, 1.0f, 1e-6);
}

// A faulty sample (infinite, not a number, or far beyond any level) costs the
// crest factor nothing: tick by tick it reads as if the block holding it had
// been an ordinary one, where an infinity used to leave it not-a-number for
// the rest of the session.
TEST_F(LocalPluginSourceTest, AFaultySampleLeavesTheCrestFactorAlone) {
    // A −12 dB square with one −6 dB sample per block: crest about 6 dB.
    auto block = square(480, 0.25f);
    block[0] = block[1] = 0.5f;
    auto crests = [&](std::optional<float> fault) {
        source = LocalPluginSource::create();
        ticks = 0;
        idle();
        std::vector<float> read;
        for (int i = 0; i < 6; ++i) {
            auto pushed = block;
            if (i == 2 && fault) pushed[100] = pushed[101] = *fault;
            push(pushed, 2, 48000.0);
            tick();
            read.push_back(meters().crestL);
        }
        return read;
    };
    const auto expected = crests(std::nullopt);
    EXPECT_NEAR(expected.back(), 6.02f, 0.1f);
    for (float fault : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), nan, 1e30f}) {
        SCOPED_TRACE(fault);
        EXPECT_EQ(crests(fault), expected);
    }
}

// ---------------------------------------------------------------------------
// Buffers and allocation

TEST_F(LocalPluginSourceTest, ScratchBufferIsReplacedOnlyToGrowOrChangeFormat) {
    struct Step {
        std::int64_t frames, channels;
        double rate;
        bool replaced;
        std::uint32_t capacity;
    };
    const Step steps[] = {
        {512, 2, 48000.0, true, 512},   {256, 2, 48000.0, false, 512}, {512, 8, 48000.0, false, 512},
        {1024, 2, 48000.0, true, 1024}, {64, 1, 48000.0, true, 64},    {64, 1, 44100.0, true, 64},
        {32, 1, 44100.0, false, 64},
    };
    const PcmBuffer* previous = nullptr;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.frames);
        push(std::vector<float>(std::size_t(s.frames * s.channels), 0.1f), s.channels, s.rate);
        const PcmBuffer* scratch = LocalPluginSourceTestAccess::scratch(*source);
        ASSERT_NE(scratch, nullptr);
        if (previous) {
            EXPECT_EQ(scratch != previous, s.replaced);
        }
        EXPECT_EQ(scratch->frameCapacity(), s.capacity);
        EXPECT_EQ(scratch->frameLength(), std::uint32_t(s.frames));
        previous = scratch;
    }
}

TEST_F(LocalPluginSourceTest, SteadyPushesAllocateOnlyTheSpectrumBlocks) {
#ifndef ZORVA_COUNT_ALLOCATIONS
    GTEST_SKIP() << "allocation counting is off in sanitized builds";
#else
    const auto block = square(512, 0.5f);
    for (int i = 0; i < 16; ++i) {  // warm-up: scratch, pools, reserves
        push(block, 2, 48000.0);
        idle();
    }
    largeAllocations = 0;
    countAllocations = true;
    for (int i = 0; i < 64; ++i) {  // 32768 frames: eight spectrum blocks
        push(block, 2, 48000.0);
        countAllocations = false;
        idle();
        countAllocations = true;
    }
    countAllocations = false;
    EXPECT_EQ(largeAllocations, 8u);
#endif
}

// ---------------------------------------------------------------------------
// Loudness wiring and resets

TEST_F(LocalPluginSourceTest, LoudnessFramesReachTheTileStore) {
    push(square(4800 * 3, 0.5f), 2, 48000.0);
    idle();
    std::int64_t hops = 0;
    double tileTime = 0, progress = 0;
    onMain([&] {
        hops = source->loudness().hopsProcessed.get();
        tileTime = source->tiles().snapshotNowTimeSec.get();
        progress = source->tiles().currentTileProgress.get();
    });
    EXPECT_EQ(hops, 3);
    EXPECT_NEAR(tileTime, 0.3, 1e-9);
    EXPECT_NEAR(progress, 3.0 / 300.0, 1e-12);
}

TEST_F(LocalPluginSourceTest, LoudnessResetsLeaveWaveformAndSpectrum) {
    struct Case {
        const char* name;
        std::function<void(LocalPluginSource&)> reset;
        bool restartsRms;
    };
    const Case cases[] = {
        {"resetLoudness", [](LocalPluginSource& s) { s.resetLoudness(); }, false},
        {"resetForRestart", [](LocalPluginSource& s) { s.resetForRestart(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ticks = 0;
        source = LocalPluginSource::create();
        // One push per spectrum block: the store drops a block that arrives
        // while it is still computing the one before.
        push(square(4800, 1.0f), 2, 48000.0);
        idle();
        push(square(4800, 1.0f), 2, 48000.0);
        idle();
        c.reset(*source);
        idle();
        std::int64_t hops = -1;
        double tileTime = -1;
        onMain([&] {
            hops = source->loudness().hopsProcessed.get();
            tileTime = source->tiles().snapshotNowTimeSec.get();
        });
        EXPECT_EQ(hops, 0);
        EXPECT_EQ(tileTime, 0.0);
        EXPECT_EQ(source->waveformState().emitted, 9600u / 800u);
        EXPECT_EQ(spectrumBlocks(), 2u);

        push(square(480, 0.5f), 2, 48000.0);
        tick();
        const float a = std::exp(-(480.0f / 48000.0f) / 0.8f);
        const float carried = 10.0f * std::log10(1.0f + (1.0f - a) * (0.25f - 1.0f));
        EXPECT_NEAR(meters().rmsL, c.restartsRms ? 10.0f * std::log10(0.25f) : carried, 1e-5);
    }
}

TEST(LocalPluginSourceLifetime, QueuedWorkOutlivesNoSource) {
    // Pulses, loudness frames, spectrum blocks and timer firings are all in
    // flight when the source goes.
    std::vector<std::weak_ptr<LocalPluginSource>> weak;
    for (int i = 0; i < 20; ++i) {
        auto source = LocalPluginSource::create();
        weak.push_back(source);
        const std::vector<float> block(2 * 4800, 0.25f);
        for (int p = 0; p < 3; ++p) source->push(block.data(), 4800, 2, 48000.0);
        source.reset();
    }
    EXPECT_TRUE(Dispatch::waitUntilIdle());
    for (const auto& w : weak) EXPECT_TRUE(w.expired());
}

}  // namespace
}  // namespace zorva
