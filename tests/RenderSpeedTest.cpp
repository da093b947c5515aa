// How fast a host renders must not change what the meter reads. In real time
// the audio thread never waits, so blocks the analysis cannot take are
// dropped (and counted); a host that bounces offline says so, and then its
// audio thread waits for the analysis instead: nothing is dropped at any
// speed, and nothing hangs when the analysis is stuck.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <numbers>
#include <thread>
#include <vector>

#include "LocalPluginSourceTestAccess.h"
#include "TestSupport.h"
#include "core/LoudnessMeter.h"
#include "embedded/EmbeddedBridge.h"
#include "embedded/EmbeddedSession.h"
#include "platform/Dispatch.h"

namespace zorva {
namespace {

constexpr double kRate = 48000.0;

// 30 s of stereo whose integrated loudness depends on every part of it:
// quiet, loud and medium noise, with a burst of inter-sample peaks (a tone
// at a quarter of the rate, 45° off the samples) late in the loud part.
// Then 2 s of silence, which the gates leave out: the live figures, refreshed
// once per second of audio, have taken in all of the programme by its end.
std::vector<float> programme() {
    const auto frames = std::size_t(32 * kRate);
    const auto noise = test::uniformNoise(2 * frames, 11, 1.0f);
    std::vector<float> x(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = double(i) / kRate;
        const float gain = t < 10 ? 0.05f : t < 20 ? 0.5f : t < 30 ? 0.2f : 0.0f;
        for (std::size_t c = 0; c < 2; ++c) x[2 * i + c] = gain * noise[2 * i + c];
        if (t >= 18.0 && t < 18.1) {
            const float v = 0.8f * float(std::sin(std::numbers::pi / 2 * double(i) + std::numbers::pi / 4));
            x[2 * i] = x[2 * i + 1] = v;
        }
    }
    return x;
}

struct Readings {
    std::int64_t hops = 0;
    float integratedLUFS = 0;
    float truePeakMax = 0;
    float samplePeakMax = 0;
    float loudnessRange = 0;
};

Readings direct(const std::vector<float>& interleaved) {
    const std::size_t frames = interleaved.size() / 2;
    std::vector<std::vector<float>> channels(2, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < 2; ++c) channels[c][i] = interleaved[2 * i + c];
    LoudnessMeter meter(kRate, 2);
    const auto hops = std::int64_t(meter.process(channels).size());
    const auto summary = meter.finalize();
    const auto [integrated, range] = meter.liveStats();
    return {hops, integrated, summary.truePeakMax, summary.samplePeakMax, range};
}

class RenderSpeedTest : public testing::Test {
protected:
    void TearDown() override {
        if (handle) zorva_session_destroy(handle);
        EXPECT_TRUE(Dispatch::waitUntilIdle());
    }
    LocalPluginSource& source() { return *handle->session->source(); }

    Readings shown() {
        Readings r;
        test::onMain([&] {
            auto& loudness = source().loudness();
            r.hops = loudness.hopsProcessed.get();
            r.integratedLUFS = loudness.integratedLUFS.get();
            r.truePeakMax = loudness.truePeakMax.get();
            r.samplePeakMax = loudness.samplePeakMax.get();
            r.loudnessRange = loudness.loudnessRange.get();
        });
        return r;
    }

    ZorvaSession* handle = zorva_session_create();
};

TEST_F(RenderSpeedTest, AnOfflineBounceAsFastAsItGoesReadsAsADirectFeed) {
    // The host pushes 512-frame blocks without pause, hundreds of times
    // faster than real time.
    const auto x = programme();
    zorva_session_set_non_realtime(handle, 1);
    for (std::size_t at = 0; at < x.size() / 2; at += 512)
        zorva_session_push_audio(handle, x.data() + 2 * at, int32_t(std::min<std::size_t>(512, x.size() / 2 - at)), 2,
                                 kRate);
    source().flush();
    ASSERT_TRUE(Dispatch::waitUntilIdle(60.0));

    EXPECT_EQ(source().droppedBlockCount(), 0u);
    const Readings expected = direct(x);
    const Readings got = shown();
    EXPECT_EQ(got.hops, expected.hops);
    EXPECT_EQ(got.truePeakMax, expected.truePeakMax);
    EXPECT_EQ(got.samplePeakMax, expected.samplePeakMax);
    EXPECT_EQ(got.integratedLUFS, expected.integratedLUFS);
}

TEST_F(RenderSpeedTest, OnceTheAudioStopsTheFiguresCoverAllOfIt) {
    // Integrated loudness and LRA are refreshed once per second of audio
    // while it plays; when it stops (the end of a bounce, the transport) the
    // last hops count too, whichever hop the last refresh fell on.
    const std::size_t frames = std::size_t(12.35 * kRate);  // ends between two refreshes
    auto x = programme();
    x.resize(2 * frames);
    zorva_session_set_non_realtime(handle, 1);
    for (std::size_t at = 0; at < frames; at += 512)
        zorva_session_push_audio(handle, x.data() + 2 * at, int32_t(std::min<std::size_t>(512, frames - at)), 2, kRate);
    const Readings expected = direct(x);
    EXPECT_TRUE(test::eventually(
        [&] {
            const auto& loudness = source().loudness();
            return loudness.hopsProcessed.get() == expected.hops &&
                   loudness.integratedLUFS.get() == expected.integratedLUFS &&
                   loudness.loudnessRange.get() == expected.loudnessRange;
        },
        30.0))
        << shown().integratedLUFS << " LUFS, " << shown().loudnessRange << " LU after " << shown().hops
        << " hops; expected " << expected.integratedLUFS << ", " << expected.loudnessRange << " after " << expected.hops;
}

TEST_F(RenderSpeedTest, OfflineTheAudioThreadWaitsForTheAnalysis) {
    // The analysis stalls with the FIFO full (it holds a second): the push
    // waits instead of dropping, and goes on when the analysis does.
    zorva_session_set_non_realtime(handle, 1);
    std::promise<void> gate;
    LocalPluginSourceTestAccess::stallConsumer(source(), gate.get_future().share());
    const auto block = test::uniformNoise(2 * 4800, 3, 0.5f);  // 100 ms
    std::atomic<int> pushed{0};
    std::thread audio([&] {
        for (int i = 0; i < 30; ++i) {
            zorva_session_push_audio(handle, block.data(), 4800, 2, kRate);
            ++pushed;
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!LocalPluginSourceTestAccess::pushIsWaiting(source()) && pushed.load() < 30 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_LE(pushed.load(), 10);  // the FIFO took ten, the eleventh waits
    gate.set_value();
    audio.join();
    source().flush();
    ASSERT_TRUE(Dispatch::waitUntilIdle(60.0));

    EXPECT_EQ(source().droppedBlockCount(), 0u);
    EXPECT_EQ(shown().hops, 30);
}

TEST_F(RenderSpeedTest, AnOfflineBounceDoesNotHangOnAStuckAnalysis) {
    // Waiting ends when the analysis has not moved for a while: the block
    // is dropped as in real time, and the host goes on.
    zorva_session_set_non_realtime(handle, 1);
    std::promise<void> gate;
    LocalPluginSourceTestAccess::stallConsumer(source(), gate.get_future().share());
    const auto block = test::uniformNoise(2 * 4800, 3, 0.5f);
    auto pushing = std::async(std::launch::async, [&] {
        for (int i = 0; i < 11; ++i) zorva_session_push_audio(handle, block.data(), 4800, 2, kRate);
    });
    const auto limit = std::chrono::duration<double>(LocalPluginSource::offlineStallSeconds + 30.0);
    EXPECT_EQ(pushing.wait_for(limit), std::future_status::ready);
    gate.set_value();
    pushing.wait();
    EXPECT_EQ(source().droppedBlockCount(), 1u);
}

TEST_F(RenderSpeedTest, BackInRealTimeTheAudioThreadNeverWaits) {
    zorva_session_set_non_realtime(handle, 1);
    zorva_session_set_non_realtime(handle, 0);
    std::promise<void> gate;
    LocalPluginSourceTestAccess::stallConsumer(source(), gate.get_future().share());
    const auto block = test::uniformNoise(2 * 4800, 3, 0.5f);
    for (int i = 0; i < 25; ++i) zorva_session_push_audio(handle, block.data(), 4800, 2, kRate);
    EXPECT_EQ(source().droppedBlockCount(), 15u);
    gate.set_value();
}

}  // namespace
}  // namespace zorva
