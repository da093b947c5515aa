#include "core/LoudnessLiveStore.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <future>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/Clock.h"

namespace zorva {
namespace {

// A 1 kHz sine whose amplitude follows amplitudeAt(frame index), the same on
// every channel.
std::vector<std::vector<float>> sine(std::int64_t frames, std::int64_t channels, double sampleRate,
                                     const std::function<double(std::int64_t)>& amplitudeAt,
                                     std::int64_t startFrame = 0) {
    std::vector<float> x(static_cast<std::size_t>(frames));
    for (std::int64_t i = 0; i < frames; ++i) {
        const std::int64_t n = startFrame + i;
        x[std::size_t(i)] =
            float(amplitudeAt(n) * std::sin(2.0 * std::numbers::pi * 1000.0 * double(n) / sampleRate));
    }
    return std::vector<std::vector<float>>(std::size_t(channels), x);
}

using test::makeBuffer;

// The short-term values an LRA keeps, from a meter's history: those of the
// last windowHops hops (all without a window), at or above −70 LUFS and the
// relative gate 20 LU below their power mean (none with fewer than ten).
std::vector<float> keptShortTermValues(const LoudnessMeter& meter, std::optional<std::int64_t> windowHops,
                                       std::int64_t hops) {
    auto history = meter.shortTermHistory();
    if (windowHops && *windowHops < hops)
        history = history.subspan(history.size() - std::min<std::size_t>(std::size_t(*windowHops), history.size()));
    double energy = 0;
    std::size_t n = 0;
    for (float v : history)
        if (v >= -70.0f) energy += std::pow(10.0, double(v) / 10.0), ++n;
    std::vector<float> kept;
    if (n < 10) return kept;
    const float gate = float(10.0 * std::log10(energy / double(n))) - 20.0f;
    for (float v : history)
        if (v >= -70.0f && v >= gate) kept.push_back(v);
    std::sort(kept.begin(), kept.end());
    return kept;
}

// The value at a share of sorted values, as the LRA ranks them; none for
// fewer than two.
std::optional<float> percentile(const std::vector<float>& sorted, double share) {
    if (sorted.size() < 2) return std::nullopt;
    return sorted[std::size_t(std::llround(share * double(sorted.size() - 1)))];
}

// Loudness that changes from hop to hop, so that every recomputation of the
// gated figures gives a new value.
double varyingAmplitude(std::int64_t frame, std::int64_t hopFrames) {
    const std::int64_t hop = frame / hopFrames;
    return 0.05 + 0.9 * double((hop * 7) % 11) / 10.0;
}

struct Readings {
    std::optional<LoudnessFrame> currentFrame;
    float truePeakMax = 0, samplePeakMax = 0, integratedLUFS = 0, loudnessRange = 0;
    std::int64_t hopsProcessed = 0;
    bool sessionPaused = false;
    std::optional<float> lraLow, lraHigh;
    float momentaryMax = 0, shortTermMax = 0;
    double measuredSeconds = -1;
};

// The maxima over complete windows, straight from a meter's frames of one
// continuous stretch: the 400 ms window is whole from the fourth hop on, the
// 3 s window from the thirtieth.
struct WindowMaxima {
    float momentary = -120.0f;
    float shortTerm = -120.0f;
    std::int64_t hops = 0;
    void add(const std::vector<LoudnessFrame>& frames) {
        for (const auto& f : frames) {
            if (hops >= 3) momentary = std::max(momentary, f.momentaryLUFS);
            if (hops >= 29) shortTerm = std::max(shortTerm, f.shortTermLUFS);
            ++hops;
        }
    }
};

class LoudnessLiveStoreTest : public testing::Test {
protected:
    void TearDown() override {
        store.reset();
        EXPECT_TRUE(Dispatch::waitUntilIdle());
    }

    void idle() { ASSERT_TRUE(Dispatch::waitUntilIdle()); }
    void onMain(const std::function<void()>& task) { Dispatch::main().sync(task); }

    void feed(double sampleRate, const std::vector<std::vector<float>>& channels) {
        store->receiveLiveBuffer(*makeBuffer(sampleRate, channels));
    }

    Readings published() {
        Readings p;
        onMain([&] {
            p.currentFrame = store->currentFrame.get();
            p.truePeakMax = store->truePeakMax.get();
            p.samplePeakMax = store->samplePeakMax.get();
            p.integratedLUFS = store->integratedLUFS.get();
            p.loudnessRange = store->loudnessRange.get();
            p.hopsProcessed = store->hopsProcessed.get();
            p.sessionPaused = store->sessionPaused.get();
            p.lraLow = store->loudnessRangeLowLUFS.get();
            p.lraHigh = store->loudnessRangeHighLUFS.get();
            p.momentaryMax = store->momentaryMaxLUFS.get();
            p.shortTermMax = store->shortTermMaxLUFS.get();
            p.measuredSeconds = store->measuredSeconds.get();
        });
        return p;
    }

    void expectInitial(const Readings& p) {
        EXPECT_FALSE(p.currentFrame.has_value());
        EXPECT_EQ(p.truePeakMax, -160.0f);
        EXPECT_EQ(p.samplePeakMax, -160.0f);
        EXPECT_EQ(p.hopsProcessed, 0);
        EXPECT_EQ(p.integratedLUFS, -70.0f);
        EXPECT_EQ(p.loudnessRange, 0.0f);
        EXPECT_FALSE(p.sessionPaused);
        EXPECT_FALSE(p.lraLow.has_value());
        EXPECT_FALSE(p.lraHigh.has_value());
        EXPECT_EQ(p.momentaryMax, -120.0f);
        EXPECT_EQ(p.shortTermMax, -120.0f);
        EXPECT_EQ(p.measuredSeconds, 0.0);
    }

    // Collects every frame handed to the frame handler (main loop).
    std::vector<LoudnessFrame> handled;
    void collectFrames() {
        onMain([&] { store->frameHandler = [this](const LoudnessFrame& f) { handled.push_back(f); }; });
    }

    std::shared_ptr<LoudnessLiveStore> store = LoudnessLiveStore::create();
};

TEST_F(LoudnessLiveStoreTest, NothingIsPublishedBeforeTheFirstHop) {
    const auto block = sine(100, 2, 48000.0, [](auto) { return 0.5; });
    for (int i = 0; i < 47; ++i) feed(48000.0, block);
    idle();
    expectInitial(published());

    feed(48000.0, block);  // 4800 frames in all
    idle();
    const Readings p = published();
    EXPECT_EQ(p.hopsProcessed, 1);
    EXPECT_TRUE(p.currentFrame.has_value());
}

TEST_F(LoudnessLiveStoreTest, UnusableBuffersAreIgnored) {
    auto empty = makeBuffer(48000.0, sine(4800, 2, 48000.0, [](auto) { return 0.5; }));
    empty->setFrameLength(0);
    store->receiveLiveBuffer(*empty);
    idle();
    expectInitial(published());
}

// The published figures against a meter fed the same audio by hand: frames,
// peaks, the momentary and short-term maxima and the time measured after
// every batch, integrated loudness and LRA with its two ends only where ten
// hops have passed since the last refresh.
TEST_F(LoudnessLiveStoreTest, GatedFiguresAreRefreshedOncePerTenHops) {
    struct Case {
        const char* name;
        std::int64_t framesPerBuffer;
        int buffers;
        std::optional<double> lraWindowSeconds;
    };
    const Case cases[] = {
        {"one hop a buffer", 4800, 25, std::nullopt},
        {"three hops a buffer", 3 * 4800, 11, std::nullopt},
        {"hops split across buffers", 3000, 40, std::nullopt},
        {"two-second LRA window", 4800, 35, 2.0},
        {"five-second LRA window", 3 * 4800, 30, 5.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store = LoudnessLiveStore::create();
        handled.clear();
        collectFrames();
        onMain([&] { store->lraWindowSeconds = c.lraWindowSeconds; });
        const std::optional<std::int64_t> windowHops =
            c.lraWindowSeconds ? std::optional<std::int64_t>(std::int64_t(*c.lraWindowSeconds * 10)) : std::nullopt;

        LoudnessMeter reference(48000.0, 2);
        std::vector<LoudnessFrame> referenceFrames;
        std::int64_t hops = 0, lastRefresh = -1;
        float integrated = -70.0f, lra = 0.0f, spMax = -160.0f, tpMax = -160.0f;
        std::optional<float> lraLow, lraHigh;
        WindowMaxima maxima;
        for (int b = 0; b < c.buffers; ++b) {
            const auto block = sine(c.framesPerBuffer, 2, 48000.0,
                                    [](std::int64_t n) { return varyingAmplitude(n, 4800); },
                                    std::int64_t(b) * c.framesPerBuffer);
            feed(48000.0, block);
            idle();

            const auto frames = reference.process(block);
            if (frames.empty()) continue;
            referenceFrames.insert(referenceFrames.end(), frames.begin(), frames.end());
            hops += std::int64_t(frames.size());
            maxima.add(frames);
            for (const auto& f : frames) {
                spMax = std::max(spMax, f.samplePeakDBFS);
                tpMax = std::max(tpMax, f.truePeakDBTP);
            }
            if (lastRefresh < 0 || hops - lastRefresh >= 10) {
                std::tie(integrated, lra) = reference.liveStats(windowHops);
                // The two ends of the same LRA: of the values in the window,
                // sorted afresh here, the 10th and 95th percentiles.
                const auto kept = keptShortTermValues(reference, windowHops, hops);
                lraLow = percentile(kept, 0.10);
                lraHigh = percentile(kept, 0.95);
                lastRefresh = hops;
            }

            SCOPED_TRACE(hops);
            const Readings p = published();
            EXPECT_EQ(p.hopsProcessed, hops);
            EXPECT_EQ(p.integratedLUFS, integrated);
            EXPECT_EQ(p.loudnessRange, lra);
            EXPECT_EQ(p.samplePeakMax, spMax);
            EXPECT_EQ(p.truePeakMax, tpMax);
            EXPECT_EQ(p.lraLow, lraLow);
            EXPECT_EQ(p.lraHigh, lraHigh);
            if (lraLow && lraHigh) {
                EXPECT_FLOAT_EQ(*p.lraHigh - *p.lraLow, p.loudnessRange);
            }
            EXPECT_EQ(p.momentaryMax, maxima.momentary);
            EXPECT_EQ(p.shortTermMax, maxima.shortTerm);
            EXPECT_DOUBLE_EQ(p.measuredSeconds, 0.1 * double(hops));
            ASSERT_TRUE(p.currentFrame.has_value());
            LoudnessFrame shown = frames.back();
            shown.longTermLUFS = integrated;
            EXPECT_EQ(*p.currentFrame, shown);
        }
        // The handler saw every frame, in order, with the meter's own
        // (ungated) long-term loudness.
        EXPECT_EQ(handled, referenceFrames);
    }
}

// A loud first hop, then quiet: the hop's own reading over 100 ms is no
// momentary loudness of the programme (nor its reading over 100 ms to 2.9 s a
// short-term one); the maxima are those of the first whole windows, which
// hold it. Windows start again from nothing after a reset and after lost
// audio, so their first hops do not count either; no hop is dropped.
TEST_F(LoudnessLiveStoreTest, MaximaCountOnlyCompleteWindows) {
    const auto loudThenQuiet = [](std::int64_t n) { return n < 4800 ? 0.9 : 0.05; };
    const auto hop = [&](int h) { return sine(4800, 2, 48000.0, loudThenQuiet, std::int64_t(h) * 4800); };
    struct Case {
        const char* name;
        bool reset;  // else lost audio: the measurement goes on
    };
    for (const Case c : {Case{"a reset", true}, Case{"lost audio", false}}) {
        SCOPED_TRACE(c.name);
        store = LoudnessLiveStore::create();
        LoudnessMeter reference(48000.0, 2);
        WindowMaxima expected;
        std::vector<LoudnessFrame> first;
        for (int h = 0; h < 40; ++h) {
            feed(48000.0, hop(h));
            const auto frames = reference.process(hop(h));
            first.insert(first.end(), frames.begin(), frames.end());
        }
        idle();
        ASSERT_EQ(first.size(), 40u);
        expected.add(first);
        Readings p = published();
        EXPECT_EQ(p.momentaryMax, expected.momentary);
        EXPECT_EQ(p.shortTermMax, expected.shortTerm);
        // The loud hop's own reading stands well above either.
        EXPECT_GT(first[0].momentaryLUFS, p.momentaryMax + 3.0f);
        EXPECT_GT(first[0].shortTermLUFS, p.shortTermMax + 3.0f);

        if (c.reset) {
            store->reset();
            reference.resetMeasurement();
            expected = WindowMaxima{};
        } else {
            store->markDiscontinuity();
            reference.restartContinuity();
            expected.hops = 0;  // the windows fill up again; the maxima stay
        }
        // Three hops after it: no window is whole yet; the fourth closes the
        // first 400 ms window, which holds the loud hop.
        for (int h = 0; h < 4; ++h) {
            feed(48000.0, hop(h));
            const auto frames = reference.process(hop(h));
            idle();
            if (h == 2) {
                p = published();
                EXPECT_EQ(p.momentaryMax, c.reset ? -120.0f : expected.momentary);
                EXPECT_DOUBLE_EQ(p.measuredSeconds, c.reset ? 0.3 : 4.3);
            }
            expected.add(frames);
        }
        p = published();
        EXPECT_EQ(p.momentaryMax, expected.momentary);
        EXPECT_EQ(p.shortTermMax, expected.shortTerm);
        if (c.reset) {
            EXPECT_EQ(p.shortTermMax, -120.0f);
        }
    }
}

// The card's clock counts whole seconds of the time measured: every tenth
// hop lands on a whole second, not a hair under it (a running sum of 0.1 s
// steps read 92.99999… after 930 hops, and the clock 1:32 for 1:33), also
// after the format changed (44.1 kHz hops of 4410 frames after 48 kHz ones).
TEST_F(LoudnessLiveStoreTest, TheTimeMeasuredLandsOnWholeSeconds) {
    store = LoudnessLiveStore::create();
    const double rates[] = {48000.0, 44100.0};
    std::int64_t hops = 0;
    for (double rate : rates) {
        const auto hopFrames = std::int64_t(rate / 10);
        const auto block = sine(hopFrames, 2, rate, [](std::int64_t) { return 0.1; });
        for (int h = 0; h < 1000; ++h) {
            feed(rate, block);  // one hop a buffer: one step each
            ++hops;
            if (hops % 10 != 0) continue;
            idle();
            double measured = 0;
            onMain([&] { measured = store->measuredSeconds.get(); });
            ASSERT_EQ(measured, double(hops / 10)) << rate << " Hz, hop " << hops;
        }
    }
}

TEST_F(LoudnessLiveStoreTest, ARefreshAtRestTakesInTheHopsSinceTheLastOne) {
    // 25 hops: the figures were last refreshed at hop 21 (1, 11, 21). At
    // rest they cover all 25, and the shown frame's integrated value with
    // them; asked again with nothing new, or while paused, nothing moves.
    LoudnessMeter reference(48000.0, 2);
    for (int b = 0; b < 25; ++b) {
        const auto block = sine(4800, 2, 48000.0, [](std::int64_t n) { return varyingAmplitude(n, 4800); },
                                std::int64_t(b) * 4800);
        feed(48000.0, block);
        reference.process(block);
        idle();
    }
    const auto [integrated, lra] = reference.liveStats();
    ASSERT_NE(published().integratedLUFS, integrated);

    store->refreshGatedFigures();
    idle();
    Readings p = published();
    EXPECT_EQ(p.integratedLUFS, integrated);
    EXPECT_EQ(p.loudnessRange, lra);
    ASSERT_TRUE(p.currentFrame.has_value());
    EXPECT_EQ(p.currentFrame->longTermLUFS, integrated);

    // Paused, the figures stay frozen even at rest.
    onMain([&] { store->sessionPaused = true; });
    feed(48000.0, sine(4800, 2, 48000.0, [](auto) { return 0.05; }));
    idle();
    store->refreshGatedFigures();
    idle();
    EXPECT_EQ(published().integratedLUFS, integrated);

    // A refresh asked for before a reset publishes nothing after it.
    onMain([&] { store->sessionPaused = false; });
    store->refreshGatedFigures();
    store->reset();
    idle();
    expectInitial(published());
}

TEST_F(LoudnessLiveStoreTest, AFormatChangeStartsANewMeasurement) {
    struct Case {
        const char* name;
        double firstRate;
        std::int64_t firstChannels;
        double secondRate;
        std::int64_t secondChannels;
    };
    const Case cases[] = {
        {"44.1 kHz to 48 kHz", 44100.0, 2, 48000.0, 2},
        {"mono to stereo", 48000.0, 1, 48000.0, 2},
        {"a drift within 1 Hz keeps the meter", 48000.0, 2, 48000.5, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store = LoudnessLiveStore::create();
        const bool newMeter = c.firstChannels != c.secondChannels || std::abs(c.firstRate - c.secondRate) > 1.0;

        // Twenty loud hops, then twenty-one quieter ones: the last batch
        // refreshes the gated figures (hop 41, ten after hop 31).
        const auto firstHop = std::int64_t(c.firstRate / 10.0);
        for (int h = 0; h < 20; ++h) feed(c.firstRate, sine(firstHop, c.firstChannels, c.firstRate, [](auto) { return 0.9; }));
        idle();
        LoudnessMeter reference(c.secondRate, c.secondChannels);
        LoudnessMeter whole(c.firstRate, c.firstChannels);
        for (int h = 0; h < 20; ++h) whole.process(sine(firstHop, c.firstChannels, c.firstRate, [](auto) { return 0.9; }));
        const auto secondHop = std::int64_t(4800);
        for (int h = 0; h < 21; ++h) {
            const auto block = sine(secondHop, c.secondChannels, c.secondRate, [](auto) { return 0.1; });
            feed(c.secondRate, block);
            reference.process(block);
            if (!newMeter) whole.process(block);
        }
        idle();

        const Readings p = published();
        EXPECT_EQ(p.hopsProcessed, 41);  // carries on across the change
        EXPECT_GT(p.samplePeakMax, 20.0f * std::log10(0.85f));  // the loud part's peak stays
        const auto expected = newMeter ? reference.liveStats() : whole.liveStats();
        EXPECT_EQ(p.integratedLUFS, expected.first);
        EXPECT_EQ(p.loudnessRange, expected.second);
    }
}

TEST_F(LoudnessLiveStoreTest, ResetAfterQueuedBuffersEndsAtTheInitialValues) {
    collectFrames();
    for (int i = 0; i < 10; ++i) feed(48000.0, sine(4800, 2, 48000.0, [](auto) { return 0.5; }));
    store->reset();
    idle();
    expectInitial(published());
}

// A reset asked for while batches are on their way: what was received before
// it is neither published after it nor handed to the frame handler, and
// what is received after it counts from the initial values even while the
// main loop has not yet published them. The signal goes on through the
// reset: what follows it is measured as by a meter that has measured what
// came before and then started a new measurement, filters and interpolator
// running on.
TEST_F(LoudnessLiveStoreTest, BuffersAfterAResetStartFromScratch) {
    collectFrames();
    LoudnessMeter reference(48000.0, 2);
    for (int i = 0; i < 5; ++i) {
        const auto loud = sine(4800, 2, 48000.0, [](auto) { return 0.9; }, std::int64_t(i) * 4800);
        feed(48000.0, loud);
        reference.process(loud);
    }
    idle();
    ASSERT_EQ(handled.size(), 5u);

    // Hold the main loop so that the compute queue runs ahead of it.
    std::promise<void> release;
    auto released = release.get_future().share();
    Dispatch::main().async([released] { released.wait(); });

    const auto beforeReset = sine(4800, 2, 48000.0, [](auto) { return 0.9; }, 5 * 4800);
    feed(48000.0, beforeReset);
    reference.process(beforeReset);
    store->reset();
    reference.resetMeasurement();
    std::vector<std::vector<float>> quiet;
    std::vector<LoudnessFrame> quietFrames;
    float firstIntegrated = 0;  // the gated figures are refreshed at the first hop only
    for (int i = 0; i < 3; ++i) {
        quiet = sine(4800, 2, 48000.0, [](auto) { return 0.1; }, std::int64_t(i + 6) * 4800);
        feed(48000.0, quiet);
        const auto frames = reference.process(quiet);
        quietFrames.insert(quietFrames.end(), frames.begin(), frames.end());
        if (i == 0) firstIntegrated = reference.liveStats().first;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
    idle();

    const Readings p = published();
    EXPECT_EQ(p.hopsProcessed, 3);
    float quietPeak = -160.0f;
    for (const auto& f : quietFrames) quietPeak = std::max(quietPeak, f.samplePeakDBFS);
    EXPECT_EQ(p.samplePeakMax, quietPeak);
    EXPECT_EQ(p.integratedLUFS, firstIntegrated);
    ASSERT_EQ(handled.size(), 5u + 3u);
    EXPECT_EQ(std::vector<LoudnessFrame>(handled.begin() + 5, handled.end()), quietFrames);
}

// A reset starts a new measurement of a signal that goes on, and neither it
// nor a new meter (another rate, a gap of dropped blocks) nor a block of
// faulty samples may make up a true peak: the interpolator must not see the
// running signal as a step from silence. Each tone plays for a second, the
// event comes, the tone goes on for a second; the maximum true peak then
// reads within 0.1 dB of the tone's own, and no more above it. The tones
// stand at a crest where the event comes and where they come back after it
// (the worst step an interpolator starting afresh could see). The fs/4 sine
// at 45 degrees has its true peak 3 dB above its samples: that inter-sample
// peak is still found, right after a reset too.
TEST_F(LoudnessLiveStoreTest, NoEventMakesUpATruePeak) {
    enum class Event { reset, resetOnAHopBoundary, rateChange, dropped, faulty };
    struct Tone {
        const char* name;
        double freqHz;  // 0: a quarter of the rate, at 45 degrees
        double peakDBFS;
    };
    struct Case {
        const char* name;
        Event event;
        float fault = 0.0f;
    };
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    const Tone tones[] = {{"997 Hz at -12.04 dBFS", 997.0, -12.04},
                          {"15 kHz at -1 dBFS", 15000.0, -1.0},
                          {"fs/4, samples at -6 dBFS", 0.0, -6.0 + 20.0 * std::log10(std::sqrt(2.0))}};
    const Case cases[] = {
        {"reset", Event::reset},
        {"reset on a hop boundary (a transport restart, a jump back)", Event::resetOnAHopBoundary},
        {"a new rate", Event::rateChange},
        {"a dropped block", Event::dropped},
        {"a block of NaN", Event::faulty, nan},
        {"a block of +Inf", Event::faulty, inf},
        {"a block of -Inf", Event::faulty, -inf},
        {"a block of 1e20", Event::faulty, 1e20f},
    };
    for (const auto& tone : tones) {
        SCOPED_TRACE(tone.name);
        auto freqAt = [&](double rate) { return tone.freqHz > 0.0 ? tone.freqHz : rate / 4.0; };
        // frames of the tone from frame `start` on, its phase at frame
        // `crest` 90 degrees (45 for the fs/4 tone).
        auto toneAt = [&](double rate, std::int64_t frames, std::int64_t start, std::int64_t crest) {
            const double amplitude = std::pow(10.0, tone.peakDBFS / 20.0);
            const double cycle = 2.0 * std::numbers::pi * freqAt(rate) / rate;
            const double atCrest = (tone.freqHz > 0.0 ? 90.0 : 45.0) * std::numbers::pi / 180.0;
            std::vector<float> x(std::size_t(frames), 0.0f);
            for (std::int64_t i = 0; i < frames; ++i)
                x[std::size_t(i)] = float(amplitude * std::sin(cycle * double(start + i - crest) + atCrest));
            return std::vector<std::vector<float>>(2, x);
        };
        // The tone's own true peak at each rate, once it has been playing
        // for a hop.
        std::map<double, float> steady;
        for (double rate : {48000.0, 44100.0}) {
            LoudnessMeter meter(rate, 2);
            const auto frames = meter.process(toneAt(rate, std::int64_t(rate), 0, 0));
            steady[rate] = -200.0f;
            for (std::size_t hop = 1; hop < frames.size(); ++hop) steady[rate] = std::max(steady[rate], frames[hop].truePeakDBTP);
            if (tone.freqHz == 0.0) {
                // (The interpolator reads 0.1 dB low at a quarter of the rate.)
                EXPECT_NEAR(steady[rate] - frames.back().samplePeakDBFS, 3.0, 0.15);
            }
        }
        // Whole cycles of the tone, about 512 frames: a gap after which it
        // comes back at a crest.
        const double period = 48000.0 / freqAt(48000.0);
        const auto gap = std::int64_t(std::llround(std::round(512.0 / period) * period));

        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            store = LoudnessLiveStore::create();
            const std::int64_t event = 4800 * 10 + (c.event == Event::resetOnAHopBoundary ? 0 : 2000);
            std::int64_t at = 0;
            auto play = [&](double rate, std::int64_t until, std::int64_t crest) {
                for (; at < until; at += std::min<std::int64_t>(512, until - at))
                    feed(rate, toneAt(rate, std::min<std::int64_t>(512, until - at), at, crest));
            };
            play(48000.0, event, event);
            double rateAfter = 48000.0;
            std::int64_t crestAfter = event;
            switch (c.event) {
                case Event::reset:
                case Event::resetOnAHopBoundary: store->reset(); break;
                case Event::rateChange:
                    rateAfter = 44100.0;
                    at = crestAfter = 0;
                    break;
                case Event::dropped:
                    store->markDiscontinuity();
                    at += gap;
                    break;
                case Event::faulty: {
                    auto block = toneAt(48000.0, gap, at, crestAfter);
                    for (auto& channel : block) std::fill(channel.begin(), channel.end(), c.fault);
                    feed(48000.0, block);
                    at += gap;
                    break;
                }
            }
            play(rateAfter, at + std::int64_t(rateAfter), crestAfter);
            idle();
            const float reading = published().truePeakMax;
            EXPECT_LE(reading, std::max(steady[48000.0], steady[rateAfter]) + 0.1f);
            EXPECT_GE(reading, std::min(steady[48000.0], steady[rateAfter]) - 0.1f);
        }
    }
}

TEST_F(LoudnessLiveStoreTest, PausedPublishingMovesOnlyTheFrame) {
    collectFrames();
    for (int i = 0; i < 3; ++i) feed(48000.0, sine(4800, 2, 48000.0, [](auto) { return 0.5; }));
    idle();
    const Readings before = published();
    onMain([&] { store->sessionPaused = true; });

    const auto loud = sine(4800, 2, 48000.0, [](auto) { return 0.99; });
    feed(48000.0, loud);
    idle();
    const Readings paused = published();
    EXPECT_EQ(paused.hopsProcessed, before.hopsProcessed);
    EXPECT_EQ(paused.samplePeakMax, before.samplePeakMax);
    EXPECT_EQ(paused.truePeakMax, before.truePeakMax);
    EXPECT_EQ(paused.integratedLUFS, before.integratedLUFS);
    EXPECT_EQ(paused.momentaryMax, before.momentaryMax);
    EXPECT_EQ(paused.measuredSeconds, before.measuredSeconds);
    EXPECT_EQ(handled.size(), 3u);
    ASSERT_TRUE(paused.currentFrame.has_value());
    EXPECT_NE(paused.currentFrame->samplePeakDBFS, before.currentFrame->samplePeakDBFS);
    EXPECT_EQ(paused.currentFrame->longTermLUFS, before.integratedLUFS);

    // A reset also ends the pause.
    store->reset();
    idle();
    expectInitial(published());
}

TEST_F(LoudnessLiveStoreTest, SettleToRestClearsOnlyTheFrame) {
    for (int i = 0; i < 2; ++i) feed(48000.0, sine(4800, 2, 48000.0, [](auto) { return 0.5; }));
    idle();
    store->settleToRest();
    idle();
    const Readings p = published();
    EXPECT_FALSE(p.currentFrame.has_value());
    EXPECT_EQ(p.hopsProcessed, 2);
}

class LoudnessLiveStoreAutoResetTest : public LoudnessLiveStoreTest {
protected:
    void SetUp() override { Clock::setCurrent(clock); }
    void TearDown() override {
        LoudnessLiveStoreTest::TearDown();
        Clock::setCurrent(nullptr);
    }
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
};

TEST_F(LoudnessLiveStoreAutoResetTest, SoundAfterThreeSecondsOfSilenceResets) {
    struct Case {
        double silenceSeconds;
        bool resets;
    };
    const Case cases[] = {{2.9, false}, {3.0, true}, {10.0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.silenceSeconds);
        store = LoudnessLiveStore::create();
        onMain([&] { store->autoResetOnSilence = true; });
        feed(48000.0, sine(4800, 2, 48000.0, [](auto) { return 0.0; }));  // momentary −120
        idle();
        bool waiting = false;
        onMain([&] { waiting = store->isWaitingInSilence(); });
        EXPECT_TRUE(waiting);

        clock->advance(c.silenceSeconds);
        feed(48000.0, sine(4800, 2, 48000.0, [](auto) { return 0.5; }));  // momentary above −40
        idle();
        onMain([&] { waiting = store->isWaitingInSilence(); });
        EXPECT_FALSE(waiting);
        EXPECT_EQ(published().hopsProcessed, c.resets ? 0 : 2);
    }
}

TEST_F(LoudnessLiveStoreAutoResetTest, LevelsBetweenTheThresholdsKeepTheState) {
    onMain([&] { store->autoResetOnSilence = true; });
    feed(48000.0, sine(4800, 2, 48000.0, [](auto) { return 0.0; }));
    idle();
    // About −50 LUFS momentary: neither silence nor sound.
    clock->advance(5.0);
    for (int i = 0; i < 4; ++i) feed(48000.0, sine(4800, 2, 48000.0, [](auto) { return 0.004; }));
    idle();
    bool waiting = false;
    onMain([&] { waiting = store->isWaitingInSilence(); });
    EXPECT_TRUE(waiting);
    float momentary = 0;
    onMain([&] { momentary = store->currentFrame.get()->momentaryLUFS; });
    EXPECT_LT(momentary, LoudnessLiveStore::soundFromLUFS);
    EXPECT_GE(momentary, LoudnessLiveStore::silenceBelowLUFS);
    EXPECT_EQ(published().hopsProcessed, 5);

    // Switching the detector off forgets the silence.
    onMain([&] { store->autoResetOnSilence = false; });
    feed(48000.0, sine(4800, 2, 48000.0, [](auto) { return 0.004; }));
    idle();
    onMain([&] { waiting = store->isWaitingInSilence(); });
    EXPECT_FALSE(waiting);
}

TEST(LoudnessLiveStoreLifetime, QueuedWorkOutlivesNoStore) {
    std::vector<std::weak_ptr<LoudnessLiveStore>> weak;
    for (int i = 0; i < 10; ++i) {
        auto store = LoudnessLiveStore::create();
        store->frameHandler = [](const LoudnessFrame&) {};
        const auto block = makeBuffer(48000.0, sine(4800, 2, 48000.0, [](auto) { return 0.5; }));
        for (int b = 0; b < 4; ++b) store->receiveLiveBuffer(*block);
        store->reset();
        store->settleToRest();
        weak.push_back(store);
        store.reset();
    }
    EXPECT_TRUE(Dispatch::waitUntilIdle());
    for (const auto& w : weak) EXPECT_TRUE(w.expired());
}

}  // namespace
}  // namespace zorva
