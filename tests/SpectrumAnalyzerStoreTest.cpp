#include "embedded/Spectrum/SpectrumAnalyzerStore.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include "TestSupport.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace zorva {
namespace {

constexpr float silenceDB = -260.206f;
const float sineOnBinDB = float(20.0 * std::log10(0.8165) + 12.0412);  // about +10.28 dB
constexpr std::size_t toneBin = 100;

// The period is tied to 4096 samples, not to n or to a sample rate, so bin 100 makes exactly 100
// cycles per 4096 samples. At 48000 Hz that is 1171.875 Hz and at 44100 Hz about 1076.66 Hz, but
// the FFT bin is the same.
std::vector<float> sineOnBin(std::size_t n, double bin, double amplitude = 1.0) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = float(amplitude * std::sin(2.0 * std::numbers::pi * bin * double(i) / 4096.0));
    return x;
}

using test::makeBuffer;

std::shared_ptr<PcmBuffer> tone(double sampleRate = 48000.0) {
    return makeBuffer(sampleRate, {sineOnBin(4096, toneBin)});
}
std::shared_ptr<PcmBuffer> silence(double sampleRate = 48000.0) {
    return makeBuffer(sampleRate, {std::vector<float>(4096, 0.0f)});
}

// The engine's frame for a mono block, as the store computes it.
std::vector<float> referenceFrame(const std::vector<float>& mono, double sampleRate = 48000.0) {
    FFTConfig config;
    config.nFFT = 4096;
    config.hopLength = 4096;
    config.sampleRate = sampleRate;
    // The range runs from 0 to half the rate so that no bins are cut off; the tests expect 2048 of
    // them from 4096 samples. A narrower range here would break the exact comparisons with the
    // store's bins.
    config.minFrequency = 0;
    config.maxFrequency = sampleRate / 2;
    SpectrogramEngine engine(config);
    return engine.computeFrame(mono);
}

// What the main loop sees, read on the main loop.
struct StoreState {
    std::optional<std::vector<float>> bins, peakBins, rmsBins;
    std::optional<SpectrumAnalyzerStore::BandLevels> bandLevels;
    double sampleRate = 0, nyquistHz = 0;
    bool isComputing = false;
    float smoothing = 0;
    std::int64_t peakHoldFrames = 0;
    std::size_t peakFrames = 0, powerFrames = 0;
};

class SpectrumAnalyzerStoreTest : public testing::Test {
protected:
    // The store is released before the wait, so work still queued drains here and cannot run into
    // the next test, which uses the same dispatch queues.
    void TearDown() override {
        store.reset();
        EXPECT_TRUE(Dispatch::waitUntilIdle());
    }

    // Waiting after each block makes one call equal one finished frame, which the frame counts and
    // decay steps below rely on. A failed ASSERT here only leaves this helper; the calling test
    // goes on.
    void feed(std::shared_ptr<PcmBuffer> buffer) {
        store->receiveLiveBuffer(std::move(buffer));
        ASSERT_TRUE(Dispatch::waitUntilIdle());
    }

    void onMain(const std::function<void()>& task) { Dispatch::main().sync(task); }

    StoreState state() {
        StoreState s;
        onMain([&] {
            s.bins = store->bins.get();
            s.peakBins = store->peakBins.get();
            s.rmsBins = store->rmsBins.get();
            s.bandLevels = store->bandLevels.get();
            s.sampleRate = store->sampleRate.get();
            s.nyquistHz = store->nyquistHz();
            s.isComputing = store->isComputing();
            s.smoothing = store->smoothing();
            s.peakHoldFrames = store->peakHoldFrames();
            s.peakFrames = store->peakFrameCount();
            s.powerFrames = store->powerFrameCount();
        });
        return s;
    }

    // Holds the main loop until the returned promise is fulfilled, so that
    // several posts queue up behind it.
    std::promise<void> holdMainLoop() {
        std::promise<void> release;
        // The shared future makes the lambda copyable, which a plain future would not. The promise
        // must be fulfilled before waiting for idle, or the wait has a main loop task that cannot
        // finish.
        Dispatch::main().async([gate = release.get_future().share()] { gate.wait(); });
        return release;
    }

    std::shared_ptr<SpectrumAnalyzerStore> store = SpectrumAnalyzerStore::create();
};

TEST_F(SpectrumAnalyzerStoreTest, StartsEmptyWithDefaults) {
    const auto s = state();
    EXPECT_FALSE(s.bins || s.peakBins || s.rmsBins);
    EXPECT_EQ(s.sampleRate, 0.0);
    EXPECT_EQ(s.nyquistHz, 0.0);
    EXPECT_FALSE(s.isComputing);
    EXPECT_EQ(s.smoothing, 0.9f);
    EXPECT_EQ(s.peakHoldFrames, 30);
}

TEST_F(SpectrumAnalyzerStoreTest, FirstBlockPublishesItsOwnFrameUnsmoothed) {
    const auto signal = sineOnBin(4096, toneBin);
    // Two identical channels have the signal itself as their mean, so bins and peaks can be
    // compared exactly. The power average goes through linear power and back, so it gets a
    // tolerance.
    feed(makeBuffer(48000.0, {signal, signal}));
    const auto s = state();
    const auto expected = referenceFrame(signal);

    ASSERT_TRUE(s.bins && s.peakBins && s.rmsBins);
    ASSERT_EQ(s.bins->size(), 2048u);
    EXPECT_EQ(*s.bins, expected);
    EXPECT_EQ(*s.peakBins, expected);
    ASSERT_EQ(s.rmsBins->size(), 2048u);
    for (std::size_t k = 0; k < 2048; ++k) ASSERT_NEAR((*s.rmsBins)[k], expected[k], 1e-3) << "bin " << k;
    EXPECT_NEAR((*s.bins)[toneBin], sineOnBinDB, 1e-3);
    EXPECT_EQ(s.sampleRate, 48000.0);
    EXPECT_EQ(s.nyquistHz, 24000.0);
    EXPECT_FALSE(s.isComputing);
    EXPECT_EQ(s.peakFrames, 1u);
    EXPECT_EQ(s.powerFrames, 1u);
}

TEST_F(SpectrumAnalyzerStoreTest, MixesChannelsToMonoByTheirMean) {
    const auto sine = sineOnBin(4096, toneBin);
    std::vector<float> inverted(sine);
    for (auto& v : inverted) v = -v;
    const std::vector<float> zeros(4096, 0.0f);
    // Half the amplitude is about -6.02 dB, so a sine averaged with a silent channel should read
    // about 10.28 - 6.02 = 4.26 dB. A sum instead of a mean would leave that case at 10.28 dB and
    // raise the three equal channels by about 9.54 dB.
    const double halfDB = 20.0 * std::log10(0.5);
    struct Case {
        const char* name;
        std::vector<std::vector<float>> channels;
        double toneDB;
    };
    const Case cases[] = {
        {"mono", {sine}, sineOnBinDB},
        {"sine and silence", {sine, zeros}, sineOnBinDB + halfDB},
        {"three equal channels", {sine, sine, sine}, sineOnBinDB},
        {"equal and opposite", {sine, inverted}, silenceDB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case keeps smoothing from carrying the last level over: the
        // opposite pair would otherwise fall only part of the way to silence. The check after the
        // loop reads the store of the last case.
        store = SpectrumAnalyzerStore::create();
        feed(makeBuffer(48000.0, c.channels));
        const auto s = state();
        ASSERT_TRUE(s.bins);
        EXPECT_NEAR((*s.bins)[toneBin], c.toneDB, 1e-3);
    }
    // The opposite pair cancels to digital silence in every bin.
    const auto bins = *state().bins;
    for (std::size_t k = 0; k < bins.size(); ++k) ASSERT_NEAR(bins[k], silenceDB, 1e-3) << "bin " << k;
}

TEST_F(SpectrumAnalyzerStoreTest, ShortBlocksAreIgnoredAndLongOnesCut) {
    // One sample short of the 4096 a frame needs. The count of one peak frame at the end also
    // shows that neither this block nor the null one left a frame behind.
    feed(makeBuffer(48000.0, {std::vector<float>(4095, 0.5f)}));
    EXPECT_FALSE(state().bins);
    EXPECT_FALSE(state().isComputing);
    store->receiveLiveBuffer(nullptr);
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_FALSE(state().bins);

    // 8192 frames: a sine, then a loud constant that must not be analysed.
    auto signal = sineOnBin(4096, toneBin);
    auto longBlock = signal;
    longBlock.insert(longBlock.end(), 4096, 0.9f);
    feed(makeBuffer(48000.0, {longBlock}));
    const auto s = state();
    ASSERT_TRUE(s.bins);
    EXPECT_EQ(*s.bins, referenceFrame(signal));
    EXPECT_EQ(s.peakFrames, 1u);
}

TEST_F(SpectrumAnalyzerStoreTest, BinsRiseAtOnceAndFallExponentially) {
    feed(tone());
    const float loud = (*state().bins)[toneBin];
    feed(silence());
    // Each falling frame covers a tenth of the distance left. From 10.28 dB the first silent frame
    // gives 10.28 - 27.05 = -16.77 dB, and the second gives about -41.11 dB.
    const float alpha = 1.0f - 0.9f;
    const float afterOne = loud + alpha * (silenceDB - loud);
    EXPECT_NEAR((*state().bins)[toneBin], afterOne, 1e-3);
    feed(silence());
    EXPECT_NEAR((*state().bins)[toneBin], afterOne + alpha * (silenceDB - afterOne), 1e-3);
    // Peak and power follow the raw frames, not the smoothed ones.
    EXPECT_NEAR((*state().peakBins)[toneBin], loud, 1e-6);
    // One loud frame and two practically powerless ones average to a third of the power, which is
    // 4.77 dB below the tone, or about 5.51 dB.
    EXPECT_NEAR((*state().rmsBins)[toneBin], 10.0 * std::log10(std::pow(10.0, loud / 10.0) / 3.0), 1e-3);

    feed(tone());
    EXPECT_NEAR((*state().bins)[toneBin], loud, 1e-6);
}

// The frame that brings the peak counts as the first of the hold. With a hold of 3 the tone stays
// through two silent frames and is gone at the third; with a hold of 1 the loop does not run and
// the next frame already drops it.
TEST_F(SpectrumAnalyzerStoreTest, ATransientIsHeldForExactlyThePeakHold) {
    for (std::int64_t hold : {1, 3, 30}) {
        SCOPED_TRACE(hold);
        store = SpectrumAnalyzerStore::create();
        onMain([&] { store->configure(0.9f, hold); });
        feed(silence());
        feed(tone());  // frame 1 of the hold
        ASSERT_NEAR((*state().peakBins)[toneBin], sineOnBinDB, 1e-3);
        for (std::int64_t frame = 2; frame <= hold; ++frame) {
            feed(silence());
            ASSERT_NEAR((*state().peakBins)[toneBin], sineOnBinDB, 1e-3) << "frame " << frame;
        }
        feed(silence());
        EXPECT_NEAR((*state().peakBins)[toneBin], silenceDB, 1e-3);
        EXPECT_EQ(state().peakFrames, std::size_t(hold));
    }
}

// Smoothing is limited to 0 through 1 and the hold to 1 through maxPeakHoldFrames. The cases share
// one store and depend on their order: the not-a-number case expects the 0.98 set by the case
// before it.
TEST_F(SpectrumAnalyzerStoreTest, ConfigureClampsItsArguments) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float smoothing;
        std::int64_t peakHold;
        float expectedSmoothing;
        std::int64_t expectedHold;
    };
    const Case cases[] = {
        {1.5f, 0, 1.0f, 1},
        {-0.5f, 10, 0.0f, 10},
        {0.5f, -7, 0.5f, 1},
        {0.98f, 120, 0.98f, 120},
        {nan, 5, 0.98f, 5},  // not a number keeps the previous smoothing
        {0.25f, std::int64_t(1) << 40, 0.25f, SpectrumAnalyzerStore::maxPeakHoldFrames},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.smoothing << ", " << c.peakHold);
        onMain([&] { store->configure(c.smoothing, c.peakHold); });
        const auto s = state();
        EXPECT_EQ(s.smoothing, c.expectedSmoothing);
        EXPECT_EQ(s.peakHoldFrames, c.expectedHold);
    }
}

// The tone is the oldest of five frames, all kept by the default hold of 30. Cutting the hold to 2
// leaves just the last two silent frames, so the tone is out of the history before the next block
// arrives.
TEST_F(SpectrumAnalyzerStoreTest, ShorterPeakHoldDropsOldFramesAtOnce) {
    feed(tone());
    for (int i = 0; i < 4; ++i) feed(silence());
    EXPECT_EQ(state().peakFrames, 5u);
    onMain([&] { store->configure(0.9f, 2); });
    EXPECT_EQ(state().peakFrames, 2u);
    // Published arrays are not recomputed by configure; the next frame no longer holds the tone.
    EXPECT_NEAR((*state().peakBins)[toneBin], sineOnBinDB, 1e-3);
    feed(silence());
    EXPECT_NEAR((*state().peakBins)[toneBin], silenceDB, 1e-3);
    EXPECT_EQ(state().peakFrames, 2u);
}

TEST_F(SpectrumAnalyzerStoreTest, BlocksArrivingWhileBusyWaitTheirTurn) {
    // A long host block brings several blocks at once: each one is analysed
    // in order, none is lost.
    std::vector<std::vector<float>> published;
    // The observer writes to the vector by reference, so the subscription is declared after it and
    // is destroyed first.
    auto subscription = store->bins.observe([&](const auto& bins) { published.push_back(*bins); });
    // Smoothing 0 makes the bins equal each raw frame. At the default 0.9 the third publication
    // would still stand near -16.77 dB instead of silence, and the order of the blocks could not
    // be read from the levels.
    onMain([&] { store->configure(0.0f, 1); });

    auto release = holdMainLoop();
    store->receiveLiveBuffer(silence());
    store->receiveLiveBuffer(tone());  // arrives while the first block is in flight
    store->receiveLiveBuffer(silence());
    release.set_value();
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    ASSERT_EQ(published.size(), 3u);
    EXPECT_NEAR(published[0][toneBin], silenceDB, 1e-3);
    EXPECT_NEAR(published[1][toneBin], sineOnBinDB, 1e-3);
    EXPECT_NEAR(published[2][toneBin], silenceDB, 1e-3);
    EXPECT_FALSE(state().isComputing);
}

TEST_F(SpectrumAnalyzerStoreTest, AFloodOfBlocksIsAnalysedWholeAndInOrder) {
    // However far the main loop falls behind (held here), every block is
    // analysed in the order it came, the smoothing runs over all of them,
    // and the store ends on the newest audio.
    std::size_t published = 0;
    auto subscription = store->bins.observe([&](const auto&) { ++published; });
    auto release = holdMainLoop();
    const std::size_t sent = 74;
    for (std::size_t i = 0; i + 1 < sent; ++i) store->receiveLiveBuffer(silence());
    store->receiveLiveBuffer(tone());
    release.set_value();
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(published, sent);
    EXPECT_NEAR((*state().bins)[toneBin], sineOnBinDB, 1e-3);
    EXPECT_EQ(state().powerFrames, SpectrumAnalyzerStore::powerAverageFrames);
    EXPECT_FALSE(state().isComputing);
}

// Each block's rate is compared with the rate the store keeps, not with that of the block before.
// The step to 47999 shows this: it is 2 Hz below the preceding block but exactly 1 Hz from the
// kept 48000, so nothing changes. 48001.5 is 1.5 Hz away and is taken over.
TEST_F(SpectrumAnalyzerStoreTest, OnlyARateChangeAboveOneHertzCounts) {
    struct Step {
        double blockRate;
        double expectedRate;
    };
    const Step steps[] = {
        {48000.0, 48000.0}, {48000.9, 48000.0}, {48001.0, 48000.0}, {47999.0, 48000.0},
        {48001.5, 48001.5}, {44100.0, 44100.0},
    };
    std::size_t fed = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.blockRate);
        feed(silence(step.blockRate));
        ++fed;
        const auto s = state();
        EXPECT_EQ(s.sampleRate, step.expectedRate);
        EXPECT_EQ(s.nyquistHz, step.expectedRate / 2);
        // Frames of the old rate stay in both buffers.
        EXPECT_EQ(s.peakFrames, fed);
        EXPECT_EQ(s.powerFrames, fed);
    }
    // Each block is analysed at its own rate: the tone bin keeps its index.
    feed(tone(44100.0));
    EXPECT_NEAR((*state().bins)[toneBin], sineOnBinDB, 1e-3);
}

TEST_F(SpectrumAnalyzerStoreTest, QueuedWorkDoesNothingOnceTheStoreIsGone) {
    // Its block waits on a queue held up by other work: the queued analysis
    // holds the store only weakly.
    auto queue = std::make_shared<SerialQueue>("zorva.test-spectrum");
    std::promise<void> release;
    queue->async([gate = release.get_future().share()] { gate.wait(); });
    store = SpectrumAnalyzerStore::create(queue);
    std::weak_ptr<SpectrumAnalyzerStore> weak = store;
    store->receiveLiveBuffer(tone());
    store.reset();
    EXPECT_TRUE(weak.expired());
    release.set_value();
    ASSERT_TRUE(Dispatch::waitUntilIdle());

    // Released while its FFT is queued or running.
    store = SpectrumAnalyzerStore::create();
    weak = store;
    for (int i = 0; i < 10; ++i) store->receiveLiveBuffer(tone());
    store.reset();
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_TRUE(weak.expired());
}

// --- Band levels ---

// toneBin (1171.9 Hz at 48 kHz) lies in the 1250 Hz third octave, its main
// lobe (two bins each side) well inside the band's edges.
constexpr std::size_t toneBand = 18;
const std::vector<SpectrumBand> thirds = bands(SpectrumResolution::thirdOctave, 20, 24000);

TEST_F(SpectrumAnalyzerStoreTest, BandLevelsAreMeasuredOnlyWhileAskedFor) {
    ASSERT_EQ(thirds[toneBand].center, 1250);
    feed(tone());
    EXPECT_FALSE(state().bandLevels);

    onMain([&] { store->setBands(thirds); });
    feed(tone());
    auto s = state();
    ASSERT_TRUE(s.bandLevels);
    ASSERT_TRUE(s.bandLevels->bands);
    EXPECT_EQ(*s.bandLevels->bands, thirds);
    ASSERT_EQ(s.bandLevels->levels.size(), thirds.size());
    // A full-scale sine: 0 dBFS in its band. The first frame of the bands
    // is smoothed, held and averaged over itself alone.
    EXPECT_NEAR(s.bandLevels->levels[toneBand], 0.0, 0.01);
    EXPECT_EQ(s.bandLevels->peaks, s.bandLevels->levels);
    for (std::size_t b = 0; b < thirds.size(); ++b) EXPECT_NEAR(s.bandLevels->rms[b], s.bandLevels->levels[b], 1e-3);

    // Asked for nothing: gone at once, and not measured again.
    onMain([&] { store->setBands({}); });
    EXPECT_FALSE(state().bandLevels);
    feed(tone());
    EXPECT_FALSE(state().bandLevels);
}

TEST_F(SpectrumAnalyzerStoreTest, BandLevelsAreSmoothedHeldAndAveragedAsTheBinsAre) {
    onMain([&] {
        store->configure(0.9f, 3);
        store->setBands(thirds);
    });
    feed(tone());
    const float loud = state().bandLevels->levels[toneBand];
    feed(silence());
    // Digital silence in the band: its width in bins at the silence level.
    std::vector<float> silentLevels;
    BandEnergyMap(thirds, 2048, 48000.0 / 4096)
        .levelsDBFS(std::vector<float>(2048, float(std::pow(10.0, silenceDB / 10.0))), silentLevels);
    const float quiet = silentLevels[toneBand];
    auto s = state();
    // One frame of silence: the smoothed level falls a tenth of the way, the
    // peak holds, the average halves its power.
    EXPECT_NEAR(s.bandLevels->levels[toneBand], loud + 0.1f * (quiet - loud), 1e-2);
    EXPECT_NEAR(s.bandLevels->peaks[toneBand], loud, 1e-3);
    EXPECT_NEAR(s.bandLevels->rms[toneBand], loud - 10 * std::log10(2.0), 1e-2);
    // The hold of three frames ends with the fourth.
    feed(silence());
    EXPECT_NEAR(state().bandLevels->peaks[toneBand], loud, 1e-3);
    feed(silence());
    EXPECT_NEAR(state().bandLevels->peaks[toneBand], quiet, 1e-2);
    // Other bands start afresh: the first frame is taken as it is.
    const auto sixths = bands(SpectrumResolution::sixthOctave, 20, 24000);
    onMain([&] { store->setBands(sixths); });
    feed(silence());
    s = state();
    ASSERT_EQ(s.bandLevels->levels.size(), sixths.size());
    EXPECT_EQ(s.bandLevels->levels, s.bandLevels->peaks);
}

// Noise of a known spectrum: Gaussian components on a grid of rate / length
// Hz, period `length`, with power per hertz falling `dbPerOctave`. The
// energy of a band is then known from the components alone, whatever the
// analysis makes of it: component k adds 2·|X[k]|² to the mean square
// (inverse DFT, unscaled), 4·|X[k]|² relative to a full-scale sine's 0.5.
struct KnownNoise {
    std::vector<float> samples;
    std::vector<double> componentPower;  // relative to a full-scale sine, per grid step
    double rate = 48000;
    double bandEnergyDBFS(const SpectrumBand& band) const {
        double sum = 0;
        const double step = rate / double(samples.size());
        for (std::size_t k = 1; k < componentPower.size(); ++k) {
            const double f = step * double(k);
            if (band.lo <= f && f < band.hi) sum += componentPower[k];
        }
        return 10 * std::log10(sum);
    }
};

KnownNoise knownNoise(std::size_t length, double dbPerOctave, double rmsDBFS, unsigned seed) {
    KnownNoise noise;
    const std::size_t half = length / 2;
    fftwf_complex* spectrum = fftwf_alloc_complex(half + 1);
    std::vector<float> out(length);
    fftwf_plan plan = fftwf_plan_dft_c2r_1d(int(length), spectrum, out.data(), FFTW_ESTIMATE);
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const double exponent = dbPerOctave / (20 * std::log10(2.0));  // of the amplitude, per frequency
    noise.componentPower.assign(half + 1, 0.0);
    double total = 0;
    for (std::size_t k = 0; k <= half; ++k) {
        double re = 0, im = 0;
        // Nothing below 10 Hz (or at DC and Nyquist, which count once).
        const double f = noise.rate * double(k) / double(length);
        if (k > 0 && k < half && f >= 10) {
            const double amplitude = std::pow(f / 1000, exponent);
            re = amplitude * gauss(rng);
            im = amplitude * gauss(rng);
        }
        spectrum[k][0] = float(re), spectrum[k][1] = float(im);
        noise.componentPower[k] = 4 * (double(spectrum[k][0]) * spectrum[k][0] + double(spectrum[k][1]) * spectrum[k][1]);
        total += noise.componentPower[k];
    }
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    fftwf_free(spectrum);
    // Scaled to the level asked for (relative to a full-scale sine's mean square).
    const double gain = std::pow(10.0, rmsDBFS / 20) / std::sqrt(total);
    for (auto& v : out) v = float(v * gain);
    for (auto& p : noise.componentPower) p *= gain * gain;
    noise.samples = std::move(out);
    return noise;
}

TEST_F(SpectrumAnalyzerStoreTest, NoiseReadsItsBandEnergiesInThePowerAverage) {
    // 60 blocks: one period of the noise, the whole power average. Bands of
    // 16 bins or more, whose estimate from 60 frames is within a few tenths
    // of a dB; on average over them, within a few hundredths.
    struct Case {
        const char* name;
        double dbPerOctave;
        SpectrumResolution resolution;
    };
    const Case cases[] = {
        {"white, third octaves", 0.0, SpectrumResolution::thirdOctave},
        {"white, octaves", 0.0, SpectrumResolution::oneOctave},
        {"pink, third octaves", -10 * std::log10(2.0), SpectrumResolution::thirdOctave},
        {"pink, twelfth octaves", -10 * std::log10(2.0), SpectrumResolution::twelfthOctave},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto noise = knownNoise(60 * 4096, c.dbPerOctave, -20, 5);
        const auto list = bands(c.resolution, 20, 24000);
        store = SpectrumAnalyzerStore::create();
        onMain([&] { store->setBands(list); });
        for (std::size_t block = 0; block < 60; ++block)
            store->receiveMonoBlock(std::vector<float>(noise.samples.begin() + std::ptrdiff_t(block * 4096),
                                                       noise.samples.begin() + std::ptrdiff_t((block + 1) * 4096)),
                                    48000);
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        const auto s = state();
        ASSERT_TRUE(s.bandLevels);
        ASSERT_EQ(s.bandLevels->rms.size(), list.size());
        double sumError = 0;
        int counted = 0;
        for (std::size_t b = 0; b < list.size(); ++b) {
            if (list[b].hi - list[b].lo < 16 * 48000.0 / 4096) continue;
            const double error = s.bandLevels->rms[b] - noise.bandEnergyDBFS(list[b]);
            EXPECT_NEAR(error, 0.0, 0.75) << list[b].center << " Hz";
            sumError += error;
            ++counted;
        }
        ASSERT_GE(counted, 5);
        EXPECT_NEAR(sumError / counted, 0.0, 0.1);
    }
}

// --- The publishing arithmetic on its own ---

TEST(SpectrumPublishingTest, SmoothingFollowsTheReleaseSequence) {
    struct Case {
        const char* name;
        float smoothing;
        std::vector<float> framesDB;    // one bin per frame
        std::vector<float> expectedDB;  // bins after each frame
    };
    const Case cases[] = {
        {"0.9: fall by a tenth per frame", 0.9f, {0, -100, -100}, {0, -10, -19}},
        {"0.9: rise at once", 0.9f, {-50, 0, -100}, {-50, 0, -10}},
        {"1.0: the fall never stops", 1.0f, {0, -100, -100}, {0, -1, -1.99f}},
        {"0: follow the frames", 0.0f, {0, -100, -30, -60}, {0, -100, -30, -60}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::vector<float>> bins;
        std::deque<std::vector<float>> power;
        for (std::size_t i = 0; i < c.framesDB.size(); ++i) {
            bins = SpectrumAnalyzerStore::publicationFor(bins, {c.framesDB[i]}, c.smoothing, power).bins;
            ASSERT_EQ(bins->size(), 1u);
            EXPECT_NEAR((*bins)[0], c.expectedDB[i], 1e-4) << "frame " << i;
        }
    }
}

// Nothing that is not finite stays in the smoothing: the next frame replaces
// it, where every later step of the fall used to keep it.
TEST(SpectrumPublishingTest, ASmoothedValueThatIsNotFiniteTakesTheNextFrame) {
    for (float previous : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(previous);
        std::deque<std::vector<float>> power;
        const auto p = SpectrumAnalyzerStore::publicationFor(std::vector<float>{previous, 0}, {-100, -100}, 0.9f, power);
        ASSERT_EQ(p.bins.size(), 2u);
        EXPECT_EQ(p.bins[0], -100);
        EXPECT_FLOAT_EQ(p.bins[1], -10);
    }
}

TEST(SpectrumPublishingTest, AFrameOfAnotherLengthIsTakenUnsmoothed) {
    std::deque<std::vector<float>> power;
    const std::optional<std::vector<float>> previous = std::vector<float>{0, 0, 0};
    // Smoothing from the three zeros would have given -10 and -5. The raw values show that a
    // previous frame of another length is not used.
    const auto p = SpectrumAnalyzerStore::publicationFor(previous, {-100, -50}, 0.9f, power);
    EXPECT_EQ(p.bins, (std::vector<float>{-100, -50}));
}

TEST(SpectrumPublishingTest, PowerAverageSpansTheLastSixtyFrames) {
    std::deque<std::vector<float>> power;
    std::optional<std::vector<float>> bins;
    // Each call adds a frame to the shared power history, including the calls inside the
    // expectations, so adding, removing or reordering one shifts the counts below. The second bin
    // stays at the silence level throughout.
    auto push = [&](float levelDB) {
        auto p = SpectrumAnalyzerStore::publicationFor(bins, {levelDB, silenceDB}, 0.9f, power);
        bins = p.bins;
        return p.rmsBins;
    };
    EXPECT_NEAR(push(20.0f)[0], 20.0, 1e-4);
    EXPECT_NEAR(push(silenceDB)[0], 20.0 - 10.0 * std::log10(2.0), 1e-4);  // power halves: −3.01 dB
    // This adds 57 frames to the two before it, and the next expectation adds the 60th.
    for (int i = 2; i < 59; ++i) push(0.0f);
    // 100 + 58 · 1 + one silent frame over 60 frames.
    EXPECT_NEAR(push(0.0f)[0], 10.0 * std::log10(158.0 / 60.0), 1e-4);
    EXPECT_EQ(power.size(), 60u);
    // The 61st frame pushes the +20 dB frame out; the silent one stays.
    EXPECT_NEAR(push(0.0f)[0], 10.0 * std::log10(59.0 / 60.0), 1e-4);
    // Now the silent frame leaves too, and sixty frames at 0 dB average to exactly 0 dB.
    EXPECT_NEAR(push(0.0f)[0], 0.0, 1e-4);
    EXPECT_EQ(power.size(), 60u);
    // The floor itself survives the trip through linear power.
    EXPECT_NEAR(push(0.0f)[1], silenceDB, 1e-3);
}

// holdPeaks adds the new frame, drops frames from the front until the hold is met, and takes the
// maximum per bin. On the third call {-10, -50} leaves, so the peaks come from {-40, -20} and
// {-60, -60}.
TEST(SpectrumPublishingTest, PeakIsTheMaximumOverTheHeldFrames) {
    std::deque<SpectrumAnalyzerStore::HeldFrame> held;
    auto frame = [](std::vector<float> v) { return std::make_shared<const std::vector<float>>(std::move(v)); };
    EXPECT_EQ(SpectrumAnalyzerStore::holdPeaks(held, frame({-10, -50}), 2), (std::vector<float>{-10, -50}));
    EXPECT_EQ(SpectrumAnalyzerStore::holdPeaks(held, frame({-40, -20}), 2), (std::vector<float>{-10, -20}));
    EXPECT_EQ(SpectrumAnalyzerStore::holdPeaks(held, frame({-60, -60}), 2), (std::vector<float>{-40, -20}));
    EXPECT_EQ(held.size(), 2u);
    // A frame of another length takes no part.
    held.push_front(frame({100}));
    EXPECT_EQ(SpectrumAnalyzerStore::holdPeaks(held, frame({-70, -70}), 4), (std::vector<float>{-40, -20}));
    EXPECT_EQ(held.size(), 4u);
    // A shorter hold drops the oldest frames first.
    EXPECT_EQ(SpectrumAnalyzerStore::holdPeaks(held, frame({-80, -80}), 2), (std::vector<float>{-70, -70}));
    EXPECT_EQ(held.size(), 2u);
}

}  // namespace
}  // namespace zorva
