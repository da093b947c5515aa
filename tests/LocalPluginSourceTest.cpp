#include "embedded/LocalPluginSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <new>
#include <numbers>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "LocalPluginSourceTestAccess.h"
#include "TestSupport.h"
#include "core/LevelRules.h"
#include "core/LoudnessMeter.h"
#include "embedded/Spectrum/SpectrogramEngine.h"
#include "platform/Clock.h"

// Counts every allocation made on a thread that asks for it. Replacing
// operator new would hide allocations from the sanitizers, so sanitized
// builds leave it alone.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ZORVA_COUNT_ALLOCATIONS 1
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
thread_local bool countAllocations = false;
thread_local std::size_t allocations = 0;
}  // namespace
void* operator new(std::size_t size) {
    if (countAllocations) ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace zorva {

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

    void idle() {
        source->flush();
        ASSERT_TRUE(Dispatch::waitUntilIdle());
    }

    // Moves the clock to the publish timer's next firing (0.05 s after
    // creation, then every 1/30 s) and lets it run.
    void tick() {
        source->flush();
        clock->advance((ticks++ == 0 ? LocalPluginSource::publishFirstDelaySeconds
                                     : LocalPluginSource::publishIntervalSeconds) +
                       1e-6);
        idle();
    }

    // As the host's audio thread does, then waits until the consumer has
    // handed the block on.
    void push(const std::vector<float>& samples, std::int64_t channels, double rate) {
        source->push(samples.data(), std::int64_t(samples.size()) / channels, channels, rate);
        source->flush();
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
        {"rate no analyser can use", samples.data(), 9600, 2, 1e9},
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
        EXPECT_FLOAT_EQ(wave.cols[0].lMax, 0.5f * c.linear);
        EXPECT_FLOAT_EQ(wave.cols[0].rMax, 0.5f * c.linear);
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
        EXPECT_FLOAT_EQ(col.lMin, -0.1f);
        EXPECT_FLOAT_EQ(col.lMax, 0.1f);
        EXPECT_FLOAT_EQ(col.rMin, -c.rightExtreme);
        EXPECT_FLOAT_EQ(col.rMax, c.rightExtreme);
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
    // Every complete block is analysed, however many one push completes.
    struct Step {
        std::int64_t frames;
        std::size_t blocksSoFar;
    };
    const Step steps[] = {{1000, 0}, {3000, 0}, {96, 1},    {4095, 1}, {1, 2},
                          {4196, 3}, {3996, 4}, {16384, 8}, {65536, 24}, {1, 24}};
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
        EXPECT_FLOAT_EQ(wave.cols[k].lMin, float(8 * k) / 100.0f);
        EXPECT_FLOAT_EQ(wave.cols[k].lMax, float(8 * k + 7) / 100.0f);
        EXPECT_FLOAT_EQ(wave.cols[k].rMin, -float(8 * k + 7) / 100.0f);
        EXPECT_FLOAT_EQ(wave.cols[k].rMax, -float(8 * k) / 100.0f);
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
        EXPECT_EQ(wave.cols.front().lMin, float(total - 2400));
        EXPECT_EQ(wave.cols.back().lMin, float(total - 1));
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
    EXPECT_EQ(wave.cols[0].lMin, -0.5f);
    EXPECT_EQ(wave.cols[0].lMax, 0.25f);

    // 28 samples were cut into the spectrum accumulator before the reset:
    // 4068 more complete a block.
    push(std::vector<float>(4068 - 5, 0.1f), 1, 400.0);
    idle();
    EXPECT_EQ(spectrumBlocks(), 0u);
    push(std::vector<float>(1, 0.1f), 1, 400.0);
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
    // The peak drops 20 dB: the peak envelope, a power, falls 1 − e^(−1/24)
    // of the way per tick (the RMS's 0.8 s time constant), while the RMS
    // restarts from the new block's own level.
    source->resetForRestart();
    push(square(480, 0.1f), 2, 48000.0);
    tick();
    const Meters m = meters();
    EXPECT_NEAR(m.peakL, -20.0f, 1e-4);
    EXPECT_NEAR(m.rmsL, -20.0f, 1e-4);
    const float envelope = 1.0f + (0.01f - 1.0f) * (1.0f - std::exp(-1.0f / 24.0f));
    EXPECT_NEAR(m.crestL, 10.0f * std::log10(envelope) - m.rmsL, 1e-4);
}

// Speech stops: in the silence the RMS and the peak envelope fall alike,
// and the crest factor stays that of the words (it fell to 0 within a
// second, and jumped back to 20 dB at the next word).
TEST_F(LocalPluginSourceTest, CrestFactorHoldsThroughAPause) {
    for (int i = 0; i < 30; ++i) {
        push(square(480, 0.5f), 2, 48000.0);
        push(square(4320, 0.05f), 2, 48000.0);
        tick();
    }
    const float before = meters().crestL;
    ASSERT_GT(before, 6.0f);
    for (int i = 0; i < 60; ++i) {  // two seconds of digital silence, a tick's worth at a time
        push(square(1600, 0.0f), 2, 48000.0);
        tick();
        ASSERT_NEAR(meters().crestL, before, 0.5f) << "tick " << i;
    }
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
    EXPECT_NEAR(m.rmsL, 20.0f * std::log10(0.5f), 1e-3);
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
    // A faulty sample counts as silence: the readings are those of the same
    // audio with a 0 in its place.
    const auto expected = crests(0.0f);
    EXPECT_NEAR(expected.back(), 6.02f, 0.1f);
    for (float fault : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), nan, 1e30f}) {
        SCOPED_TRACE(fault);
        EXPECT_EQ(crests(fault), expected);
    }
}

// ---------------------------------------------------------------------------
// Buffers and allocation

TEST_F(LocalPluginSourceTest, FifoGrowsOnlyForLongerBlocksOrFasterRates) {
    // Sized for a second of audio, or three of the longest blocks.
    struct Step {
        std::int64_t frames, channels;
        double rate;
        std::size_t fifoFrames;
    };
    const Step steps[] = {
        {512, 2, 48000.0, 48000},   {512, 2, 44100.0, 48000},  {16000, 2, 48000.0, 48000},
        {16001, 2, 48000.0, 48003}, {512, 8, 48000.0, 48003},  {512, 2, 96000.0, 96000},
        {65536, 1, 96000.0, 196608}, {512, 2, 192000.0, 196608}, {64, 2, 768000.0, 768000},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.frames);
        push(std::vector<float>(std::size_t(s.frames * s.channels), 0.1f), s.channels, s.rate);
        EXPECT_EQ(LocalPluginSourceTestAccess::fifoFrames(*source), s.fifoFrames);
    }
    EXPECT_EQ(source->droppedBlockCount(), 0u);
}

TEST_F(LocalPluginSourceTest, SteadyPushesAllocateNothingOnTheAudioThread) {
#ifndef ZORVA_COUNT_ALLOCATIONS
    GTEST_SKIP() << "allocation counting is off in sanitized builds";
#else
    // Every size counts: a push may not allocate at all once the first block
    // of its size and rate has gone in. Resets travel the same way.
    for (const std::int64_t frames : {1, 64, 512, 4096, 65536}) {
        SCOPED_TRACE(frames);
        const auto block = square(frames, 0.5f);
        push(block, 2, 48000.0);
        allocations = 0;
        countAllocations = true;
        for (int i = 0; i < 32; ++i) {
            source->push(block.data(), frames, 2, 48000.0);
            if (i % 8 == 0) source->resetLoudness();
            if (i % 8 == 4) source->resetForRestart();
            countAllocations = false;
            source->flush();
            countAllocations = true;
        }
        countAllocations = false;
        EXPECT_EQ(allocations, 0u);
    }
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

// ---------------------------------------------------------------------------
// The hand-off from the audio thread: the stores and meters see exactly what
// a direct feed of the same audio gives them.

// A stereo programme whose level and inter-channel correlation move, the
// same for the same length.
std::vector<float> movingProgramme(std::int64_t frames) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> samples(std::size_t(2 * frames));
    for (std::int64_t i = 0; i < frames; ++i) {
        const float env = 0.02f + 0.9f * float(0.5 + 0.5 * std::sin(double(i) / 7000.0));
        const float a = d(rng), b = d(rng);
        const float mix = float(0.5 + 0.5 * std::cos(double(i) / 3000.0));
        samples[std::size_t(2 * i)] = env * a;
        samples[std::size_t(2 * i + 1)] = env * (mix * a + (1.0f - mix) * b);
    }
    return samples;
}

// What the stores took in, captured on the main loop.
struct Captured {
    std::vector<LoudnessFrame> frames;
};

// Every loudness frame as the tile history gets it; the spectrum held over
// every block, so that its published state depends on each one of them.
std::unique_ptr<Captured> capture(LocalPluginSource& source) {
    auto captured = std::make_unique<Captured>();
    Dispatch::main().sync([&] {
        source.loudness().frameHandler = [c = captured.get()](const LoudnessFrame& f) { c->frames.push_back(f); };
        source.spectrum().configure(0.9f, SpectrumAnalyzerStore::maxPeakHoldFrames);
    });
    return captured;
}

TEST_F(LocalPluginSourceTest, StoresGetWhatADirectFeedGivesThemWhateverTheBlockSize) {
    const std::int64_t total = 48000 * 3 + 777;
    const auto programme = movingProgramme(total);
    const float gain = std::pow(10.0f, -3.0f / 20.0f);
    std::vector<float> left(static_cast<std::size_t>(total)), right(static_cast<std::size_t>(total));
    for (std::int64_t i = 0; i < total; ++i) {
        left[std::size_t(i)] = gain * programme[std::size_t(2 * i)];
        right[std::size_t(i)] = gain * programme[std::size_t(2 * i + 1)];
    }

    // The direct feed: the meter and the waveform store on the whole signal,
    // and one spectrum frame per 4096 samples of its mono mix.
    LoudnessMeter meter(48000.0, 2);
    const float* channels[2] = {left.data(), right.data()};
    const auto expectedFrames = meter.process(std::span<const float* const>(channels, 2), std::size_t(total));
    LiveWaveformStore waveform;
    waveform.receiveLiveBuffer(*test::makeBuffer(48000.0, {left, right}));
    const auto expectedWave = waveform.waveformState();
    FFTConfig config;
    config.nFFT = 4096;
    config.hopLength = 4096;
    config.sampleRate = 48000.0;
    config.minFrequency = 0;
    config.maxFrequency = 24000.0;
    SpectrogramEngine engine(config);
    // What the store publishes after the last block: smoothed over every
    // block in order, its peaks held over all of them, the power average of
    // the last sixty. (The main loop may be shown only the newest of several
    // blocks; a block missed, changed or out of order changes these bits.)
    std::optional<std::vector<float>> expectedBins;
    std::deque<SpectrumAnalyzerStore::HeldFrame> held;
    std::deque<std::vector<float>> powerFrames;
    std::vector<float> expectedPeaks, expectedRms;
    std::size_t expectedBlocks = 0;
    for (std::int64_t at = 0; at + 4096 <= total; at += 4096, ++expectedBlocks) {
        const float* block[2] = {left.data() + at, right.data() + at};
        const auto spectrum = engine.computeFrame(SpectrumAnalyzerStore::mixToMono(block, 2));
        expectedPeaks = SpectrumAnalyzerStore::holdPeaks(held, std::make_shared<const std::vector<float>>(spectrum),
                                                         SpectrumAnalyzerStore::maxPeakHoldFrames);
        auto publication = SpectrumAnalyzerStore::publicationFor(expectedBins, spectrum, 0.9f, powerFrames);
        expectedBins = publication.bins;
        expectedRms = publication.rmsBins;
    }

    for (const std::int64_t blockFrames : {1, 7, 64, 441, 512, 4096, 4097, 65536, 100000}) {
        SCOPED_TRACE(blockFrames);
        source = LocalPluginSource::create();
        onMain([&] { source->setGainCompensationDB(-3.0f); });
        auto captured = capture(*source);
        std::int64_t unflushedFrames = 0, unflushedBlocks = 0;
        for (std::int64_t at = 0; at < total; at += blockFrames) {
            const std::int64_t n = std::min(blockFrames, total - at);
            source->push(programme.data() + 2 * at, n, 2, 48000.0);
            // The consumer keeps pace now and then, as it does in real time.
            if ((unflushedFrames += n) >= 16384 || ++unflushedBlocks >= 1000) {
                source->flush();
                unflushedFrames = unflushedBlocks = 0;
            }
        }
        idle();
        EXPECT_EQ(source->droppedBlockCount(), 0u);
        onMain([&] {
            ASSERT_EQ(captured->frames.size(), expectedFrames.size());
            for (std::size_t k = 0; k < expectedFrames.size(); ++k)
                ASSERT_EQ(captured->frames[k], expectedFrames[k]) << "hop " << k;
            const auto& spectrum = source->spectrum();
            EXPECT_EQ(spectrum.peakFrameCount(), expectedBlocks);
            EXPECT_EQ(spectrum.bins.get(), expectedBins);
            EXPECT_EQ(spectrum.peakBins.get(), std::optional(expectedPeaks));
            EXPECT_EQ(spectrum.rmsBins.get(), std::optional(expectedRms));
        });
        EXPECT_EQ(source->waveformState(), expectedWave);
    }
}

TEST_F(LocalPluginSourceTest, MeterValuesAreThoseOfTheFormerAudioThreadPath) {
    // Published values of a programme pushed in blocks of changing size,
    // with a restart, mono blocks and polarity flips, as the meters computed
    // them on the audio thread before the hand-off existed (to the bit); the
    // crest factors by the rule that replaced the one of that time.
    struct Reading {
        float peakL, peakR, rmsL, rmsR;
        int hasCorr;
        float corr;
    };
    const Reading golden[] = {
        {-0x1.2860dap+2, -0x1.2a0c2ep+2, -0x1.4bcca2p+3, -0x1.4c3e7ep+3, 1, 0x1.fff90cp-1},
        {-0x1.6da096p+0, -0x1.c6cadcp+0, -0x1.396ba4p+3, -0x1.4717d4p+3, 1, 0x1.454cd8p-1},
        {-0x1.51c304p+0, -0x1.7bceccp+0, -0x1.367678p+3, -0x1.462f5ap+3, 1, 0x1.6de4d4p-1},
        {-0x1.f29f62p-1, -0x1.f29f62p-1, -0x1.2fb96cp+3, -0x1.43ce5p+3, 1, 0x1.49fdb6p-1},
        {-0x1.cbb88cp-2, -0x1.eb7618p-2, -0x1.116a36p+3, -0x1.2699d4p+3, 1, 0x1.6a40fcp-2},
        {-0x1.2e96e8p-1, -0x1.2e641p-1, -0x1.0e2fa6p+3, -0x1.22719p+3, 1, 0x1.9b5a04p-5},
        {-0x1.63098p-1, -0x1.9375d2p-1, -0x1.010f96p+3, -0x1.199014p+3, 1, 0x1.43bbb4p-4},
        {-0x1.1bff1cp+1, -0x1.3d1502p+1, -0x1.ff6d64p+2, -0x1.1ba2dap+3, 1, 0x1.83a512p-3},
        {-0x1.9fdbfcp+1, -0x1.c72b86p+1, -0x1.0094ccp+3, -0x1.1e3668p+3, 1, 0x1.0d2c52p-1},
        {-0x1.1a763ap+2, -0x1.233f86p+2, -0x1.0c984p+3, -0x1.29fd4ep+3, 1, 0x1.7f6fc8p-1},
        {-0x1.49afbcp+3, -0x1.4bf9d2p+3, -0x1.0e465ep+3, -0x1.2b95bcp+3, 1, 0x1.be29b4p-1},
        {-0x1.621dfap+3, -0x1.662434p+3, -0x1.1264e8p+3, -0x1.2f8718p+3, 1, 0x1.d57a74p-1},
        {-0x1.a21424p+3, -0x1.aa2d18p+3, -0x1.27cceep+3, -0x1.45162p+3, 1, 0x1.9c61p-1},
        {-0x1.87c2c8p+4, -0x1.8ada34p+4, -0x1.2ad55ep+3, -0x1.48212cp+3, 1, 0x1.d59be8p-2},
        {-0x1.4af04cp+4, -0x1.4ac79ap+4, -0x1.3d2862p+3, -0x1.5a70ep+3, 1, 0x1.a84aa6p-2},
        {-0x1.0a3ebcp+4, -0x1.0aeac4p+4, -0x1.446edp+3, -0x1.61a48cp+3, 1, 0x1.96e72p-2},
        {-0x1.b2abap+3, -0x1.b57f86p+3, -0x1.4a7074p+3, -0x1.678df8p+3, 1, 0x1.031d12p-2},
        {-0x1.87d46p+2, -0x1.901e9p+2, -0x1.55cde8p+3, -0x1.765312p+3, 1, 0x1.84c4ccp-2},
        {-0x1.68d08cp+2, -0x1.727c8cp+2, -0x1.55bb4cp+3, -0x1.76d608p+3, 1, 0x1.275fe8p-2},
        {-0x1.22a484p+2, -0x1.499164p+2, -0x1.54ec18p+3, -0x1.768f34p+3, 1, 0x1.12207ep-1},
        {-0x1.777632p+0, -0x1.8f9654p+0, -0x1.fafc58p+2, -0x1.0bc48cp+3, 1, 0x1.85d61p-1},
        {-0x1.38ad4p+0, -0x1.5ad3f8p+0, -0x1.f769e6p+2, -0x1.0a0558p+3, 1, 0x1.c1284ep-1},
        {-0x1.d4da48p-2, -0x1.61abap-1, -0x1.de69e6p+2, -0x1.059e0ap+3, 1, 0x1.d4bcd4p-1},
        {-0x1.cdf16cp-2, -0x1.0d5dep-1, -0x1.d5d95p+2, -0x1.053b24p+3, 1, 0x1.a37d1cp-2},
        {-0x1.290a02p-1, -0x1.fe25f4p-1, -0x1.ceb3cap+2, -0x1.0388d2p+3, 1, 0x1.da620ep-3},
        {-0x1.cb7794p-1, -0x1.e48d52p-1, -0x1.c7befp+2, -0x1.f9268cp+2, 1, 0x1.b530eep-4},
        {-0x1.97a096p+1, -0x1.ac4bc4p+1, -0x1.c8cbc8p+2, -0x1.f9a9a8p+2, 1, -0x1.bb8bc2p-4},
        {-0x1.c7f7fap+1, -0x1.ebdd7cp+1, -0x1.cbb26ap+2, -0x1.fcd54ap+2, 1, 0x1.1843e2p-5},
        {-0x1.1b18f4p+2, -0x1.2077f6p+2, -0x1.e79ap+2, -0x1.0f102ep+3, 1, 0x1.95bf74p-2},
        {-0x1.527c68p+3, -0x1.5aee4cp+3, -0x1.ecc42p+2, -0x1.11bcecp+3, 1, 0x1.5b0406p-1},
        {-0x1.753c24p+3, -0x1.83f2ccp+3, -0x1.07b888p+3, -0x1.2307cep+3, 1, 0x1.280cfp-1},
        {-0x1.4b93dep+4, -0x1.4bbdf2p+4, -0x1.0f44fep+3, -0x1.2a905p+3, 1, 0x1.88b0bp-2},
        {-0x1.88281ap+4, -0x1.8b2658p+4, -0x1.15fc98p+3, -0x1.3148a6p+3, 1, 0x1.5b7adcp-1},
        {-0x1.090f4p+4, -0x1.10d40cp+4, -0x1.2bc616p+3, -0x1.47378ap+3, 1, 0x1.596548p-1},
        {-0x1.f1658cp+3, -0x1.04fb58p+4, -0x1.2db518p+3, -0x1.492f86p+3, 1, 0x1.f6923p-2},
        {-0x1.ac3676p+3, -0x1.b8f14ap+3, -0x1.32196ep+3, -0x1.4d9d9cp+3, 1, 0x1.417098p-2},
        {-0x1.90314p+2, -0x1.9128d6p+2, -0x1.3f2448p+3, -0x1.595c82p+3, 1, 0x1.24e62cp-3},
        {-0x1.5d93a8p+2, -0x1.74b558p+2, -0x1.3f8044p+3, -0x1.59db3ap+3, 1, 0x1.0c7e32p-2},
        {-0x1.1e659p+1, -0x1.2a8522p+1, -0x1.373f0ep+3, -0x1.59c13ep+3, 1, 0x1.44b14p-2},
        {-0x1.629a48p+0, -0x1.ad53fap+0, -0x1.2f2f0cp+3, -0x1.54cd24p+3, 1, 0x1.468dbap-1},
    };
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    const std::int64_t sizes[] = {512, 333, 1024, 7, 4096, 2049, 64, 1};
    std::int64_t t = 0;
    std::size_t reading = 0;
    // The crest factor's peak envelope is now a power falling with the RMS's
    // time constant (see LevelRules): the crest factors are checked against
    // that rule applied to the recorded peaks and RMS levels.
    float envelopeL = 0, envelopeR = 0;
    const float fall = LocalPluginSource::peakFallCoefficient;
    for (int p = 0; p < 120; ++p) {
        const std::int64_t n = sizes[p % 8];
        std::vector<float> block(std::size_t(2 * n));
        for (std::int64_t i = 0; i < n; ++i, ++t) {
            const float env = 0.05f + 0.9f * float(0.5 + 0.5 * std::sin(double(t) / 9000.0));
            const float a = d(rng), b = d(rng);
            const float mix = float(0.5 + 0.5 * std::cos(double(t) / 5000.0));
            block[std::size_t(2 * i)] = env * a;
            block[std::size_t(2 * i + 1)] = env * (mix * a + (1.0f - mix) * b) * (p % 17 == 5 ? -1.0f : 1.0f);
        }
        if (p == 60) source->resetForRestart();
        source->push(block.data(), n, p % 23 == 11 ? 1 : 2, 48000.0);
        if (p % 3 != 2) continue;
        tick();
        SCOPED_TRACE(reading);
        ASSERT_LT(reading, std::size(golden));
        const Reading& g = golden[reading++];
        const Meters m = meters();
        EXPECT_EQ(m.peakL, g.peakL);
        EXPECT_EQ(m.peakR, g.peakR);
        EXPECT_EQ(m.rmsL, g.rmsL);
        EXPECT_EQ(m.rmsR, g.rmsR);
        const float peakL = std::pow(10.0f, g.peakL / 20), peakR = std::pow(10.0f, g.peakR / 20);
        envelopeL = reading == 1 ? peakL * peakL : LevelRules::followPeakPower(envelopeL, peakL, fall);
        envelopeR = reading == 1 ? peakR * peakR : LevelRules::followPeakPower(envelopeR, peakR, fall);
        EXPECT_NEAR(m.crestL, LevelRules::crestDB(LevelRules::levelDB(envelopeL), g.rmsL), 1e-4);
        EXPECT_NEAR(m.crestR, LevelRules::crestDB(LevelRules::levelDB(envelopeR), g.rmsR), 1e-4);
        ASSERT_EQ(m.correlation.has_value(), g.hasCorr == 1);
        if (m.correlation) {
            EXPECT_EQ(*m.correlation, g.corr);
        }
    }
    EXPECT_EQ(reading, std::size(golden));
}

TEST_F(LocalPluginSourceTest, AFullFifoDropsWholeBlocksAndRecoversCleanly) {
    // The consumer stalls while the host pushes far more than the FIFO
    // holds: whole blocks are lost and counted, nothing blocks, and the
    // audio after the gap is measured as a fresh stretch.
    std::promise<void> gate;
    LocalPluginSourceTestAccess::stallConsumer(*source, gate.get_future().share());
    const std::int64_t blockFrames = 4800;  // 100 ms: the FIFO takes ten
    const auto loud = square(blockFrames, 0.5f);
    for (int i = 0; i < 25; ++i) source->push(loud.data(), blockFrames, 2, 48000.0);
    EXPECT_EQ(source->droppedBlockCount(), 15u);
    gate.set_value();
    idle();

    // Ten blocks went through: one second, ten hops, 60 columns.
    std::int64_t hops = 0;
    onMain([&] { hops = source->loudness().hopsProcessed.get(); });
    EXPECT_EQ(hops, 10);
    EXPECT_EQ(source->waveformState().emitted, 60u);

    // The next block follows the gap. Its columns start with it, and the
    // loudness windows refill from it while the integrated figure carries on.
    auto captured = capture(*source);
    const auto quiet = square(blockFrames, 0.02f);
    for (int i = 0; i < 5; ++i) push(quiet, 2, 48000.0);
    idle();
    EXPECT_EQ(source->droppedBlockCount(), 15u);
    EXPECT_EQ(source->waveformState().emitted, 60u + 30u);
    EXPECT_EQ(source->waveformState().cols.back().lMax, 0.02f);
    onMain([&] {
        ASSERT_EQ(captured->frames.size(), 5u);
        // No momentary window reaches back across the gap into the loud part.
        for (const auto& frame : captured->frames) EXPECT_LT(frame.momentaryLUFS, -25.0f);
    });
}

TEST_F(LocalPluginSourceTest, ResetsKeepTheirPlaceAmongBlocksInFlight) {
    // All of it waits in the FIFO when the consumer runs: the loud part
    // before the reset goes into the old measurement, only the quiet part
    // after it into the new one.
    std::promise<void> gate;
    LocalPluginSourceTestAccess::stallConsumer(*source, gate.get_future().share());
    const auto loud = square(4800, 0.9f);
    const auto quiet = square(4800, 0.1f);
    for (int i = 0; i < 4; ++i) source->push(loud.data(), 4800, 2, 48000.0);
    source->resetForRestart();
    for (int i = 0; i < 6; ++i) source->push(quiet.data(), 4800, 2, 48000.0);
    gate.set_value();
    tick();

    std::int64_t hops = 0;
    float samplePeakMax = 0;
    double tileTime = 0;
    onMain([&] {
        hops = source->loudness().hopsProcessed.get();
        samplePeakMax = source->loudness().samplePeakMax.get();
        tileTime = source->tiles().snapshotNowTimeSec.get();
    });
    EXPECT_EQ(hops, 6);
    EXPECT_NEAR(samplePeakMax, 20.0f * std::log10(0.1f), 1e-4);
    EXPECT_NEAR(tileTime, 0.6, 1e-9);
    // The RMS restarted at the first quiet block, not smoothed from the loud.
    EXPECT_NEAR(meters().rmsL, 20.0f * std::log10(0.1f), 1e-3);
    // Resets leave the waveform alone: all ten blocks are in it.
    EXPECT_EQ(source->waveformState().emitted, 60u);
}

TEST_F(LocalPluginSourceTest, ResetsWaitWhenTheFifoIsFullAndKeepTheirOrder) {
    std::promise<void> gate;
    LocalPluginSourceTestAccess::stallConsumer(*source, gate.get_future().share());
    const auto loud = square(4800, 0.9f);
    const auto quiet = square(4800, 0.1f);
    for (int i = 0; i < 12; ++i) source->push(loud.data(), 4800, 2, 48000.0);  // ten fit
    source->resetLoudness();  // no room: kept for later
    source->push(quiet.data(), 4800, 2, 48000.0);  // dropped: the reset goes first
    gate.set_value();
    source->flush();
    source->push(quiet.data(), 4800, 2, 48000.0);  // the reset goes in, then this
    idle();
    std::int64_t hops = 0;
    float samplePeakMax = 0;
    onMain([&] {
        hops = source->loudness().hopsProcessed.get();
        samplePeakMax = source->loudness().samplePeakMax.get();
    });
    EXPECT_EQ(source->droppedBlockCount(), 3u);
    EXPECT_EQ(hops, 1);
    EXPECT_NEAR(samplePeakMax, 20.0f * std::log10(0.1f), 1e-4);
}

TEST_F(LocalPluginSourceTest, AResetFromAnotherThreadFallsBetweenTheBlocksAroundIt) {
    // An embedding application's Reset button runs on its own thread while
    // the audio thread pushes: the reset lands after the blocks pushed
    // before the call and before those pushed after it.
    struct Case {
        const char* name;
        void (LocalPluginSource::*reset)() noexcept;
        bool restartsRms;
    };
    for (const Case& c : {Case{"loudness", &LocalPluginSource::resetLoudness, false},
                          Case{"restart", &LocalPluginSource::resetForRestart, true}}) {
        SCOPED_TRACE(c.name);
        source = LocalPluginSource::create();
        std::promise<void> gate;
        LocalPluginSourceTestAccess::stallConsumer(*source, gate.get_future().share());
        const auto loud = square(4800, 0.9f);
        const auto quiet = square(4800, 0.1f);
        for (int i = 0; i < 4; ++i) source->push(loud.data(), 4800, 2, 48000.0);
        std::thread([&] { ((*source).*c.reset)(); }).join();
        for (int i = 0; i < 6; ++i) source->push(quiet.data(), 4800, 2, 48000.0);
        gate.set_value();
        source->flush();
        clock->advance(LocalPluginSource::publishFirstDelaySeconds + 1e-6);  // this source's first tick
        idle();

        std::int64_t hops = 0;
        float samplePeakMax = 0;
        onMain([&] {
            hops = source->loudness().hopsProcessed.get();
            samplePeakMax = source->loudness().samplePeakMax.get();
        });
        EXPECT_EQ(hops, 6);
        EXPECT_NEAR(samplePeakMax, 20.0f * std::log10(0.1f), 1e-4);
        if (c.restartsRms) EXPECT_NEAR(meters().rmsL, 20.0f * std::log10(0.1f), 1e-3);
        else EXPECT_GT(meters().rmsL, 20.0f * std::log10(0.1f) + 1.0f);  // still smoothed from the loud part
    }
}

TEST_F(LocalPluginSourceTest, AResetWithNoBlockAfterItStillTakesEffect) {
    // A host that stopped pushing, and the user presses Reset: no block
    // will carry the request, the consumer applies it itself.
    const auto loud = square(4800, 0.9f);
    for (int i = 0; i < 4; ++i) push(loud, 2, 48000.0);
    idle();
    onMain([&] { EXPECT_EQ(source->loudness().hopsProcessed.get(), 4); });
    std::thread([&] { source->resetLoudness(); }).join();
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    idle();
    onMain([&] {
        EXPECT_EQ(source->loudness().hopsProcessed.get(), 0);
        EXPECT_EQ(source->loudness().samplePeakMax.get(), -160.0f);
    });
}

TEST_F(LocalPluginSourceTest, ResetsFromAnotherThreadWhileAudioFlowsLoseNoBlock) {
    // Two threads writing into the audio thread's FIFO would lose or mix
    // entries (and the race detector says so); resets from any thread only
    // note a request. Every pushed block still reaches the waveform, which
    // resets leave alone: 100 blocks of 800 frames, a column each.
    std::atomic<bool> pushing{true};
    std::thread button([&] {
        while (pushing.load()) {
            source->resetLoudness();
            source->resetForRestart();
            std::this_thread::yield();
        }
    });
    const auto block = square(800, 0.5f);
    for (int i = 0; i < 100; ++i) {
        source->push(block.data(), 800, 2, 48000.0);
        if (i % 10 == 9) source->flush();  // the FIFO never fills
    }
    pushing.store(false);
    button.join();
    idle();
    EXPECT_EQ(source->droppedBlockCount(), 0u);
    EXPECT_EQ(source->waveformState().emitted, 100u);
}

TEST_F(LocalPluginSourceTest, DroppedBlocksSinceTheLastResetArePublished) {
    // The readings are partial once blocks were lost: the count shows it
    // until the next reset of any kind.
    const auto loud = square(4800, 0.5f);
    const auto dropSome = [&] {
        std::promise<void> gate;
        LocalPluginSourceTestAccess::stallConsumer(*source, gate.get_future().share());
        for (int i = 0; i < 25; ++i) source->push(loud.data(), 4800, 2, 48000.0);  // ten fit
        gate.set_value();
        source->flush();
        push(loud, 2, 48000.0);  // tells of the fifteen before it
        tick();
    };
    const auto shown = [&] {
        std::uint64_t dropped = 0;
        onMain([&] { dropped = source->droppedBlocksSinceReset().get(); });
        return dropped;
    };
    EXPECT_EQ(shown(), 0u);
    dropSome();
    EXPECT_EQ(shown(), 15u);
    dropSome();
    EXPECT_EQ(shown(), 30u);

    source->resetForRestart();  // the transport's restart
    push(loud, 2, 48000.0);
    tick();
    EXPECT_EQ(shown(), 0u);

    dropSome();
    EXPECT_EQ(shown(), 15u);
    onMain([&] { source->reset(); });  // the Reset button
    EXPECT_EQ(shown(), 0u);
    push(loud, 2, 48000.0);
    tick();
    EXPECT_EQ(shown(), 0u);
    EXPECT_EQ(source->droppedBlockCount(), 45u);  // the total goes on
}

TEST_F(LocalPluginSourceTest, BlocksLostAtTheEndAreShownAndResetsPlaceThemRight) {
    // A host that pushed far faster than the analysis and then stopped: no
    // block came after the losses to tell of them, and they show all the
    // same. A reset after them (taken by the consumer, the FIFO being
    // empty, or among the blocks) leaves them before it, even when a block
    // tells of them only later.
    const auto loud = square(4800, 0.5f);
    const auto flood = [&](int pushes) {
        std::promise<void> gate;
        LocalPluginSourceTestAccess::stallConsumer(*source, gate.get_future().share());
        for (int i = 0; i < pushes; ++i) source->push(loud.data(), 4800, 2, 48000.0);  // ten fit
        gate.set_value();
        source->flush();
        tick();
    };
    const auto shown = [&] {
        std::uint64_t dropped = 0;
        onMain([&] { dropped = source->droppedBlocksSinceReset().get(); });
        return dropped;
    };
    flood(25);
    EXPECT_EQ(shown(), 15u);

    std::thread([&] { source->resetLoudness(); }).join();  // no block carries it
    idle();
    tick();
    EXPECT_EQ(shown(), 0u);
    push(loud, 2, 48000.0);  // tells of the fifteen, from before the reset
    tick();
    EXPECT_EQ(shown(), 0u);

    flood(13);
    EXPECT_EQ(shown(), 3u);
    source->resetForRestart();  // carried by the next block, with the three
    push(loud, 2, 48000.0);
    tick();
    EXPECT_EQ(shown(), 0u);
    EXPECT_EQ(source->droppedBlockCount(), 18u);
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
