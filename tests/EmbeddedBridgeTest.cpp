// The session as the plug-in sees it: only the C functions, with a look
// behind the handle where a test needs to see the effect.

#include "embedded/EmbeddedBridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "embedded/EmbeddedSession.h"
#include "platform/Clock.h"

namespace zorva {
namespace {

// Drives an embedded session through its C functions and checks what each call does to the
// settings, the audio source and the state block. The fixture holds one session handle per test,
// made on construction and destroyed in TearDown. Calls from the test thread can leave work
// queued, so a test drains the queues with idle() before it reads an effect. Settings are read and
// written inside tasks on the main queue, and settings() copies them out from there. Several tests
// leave out that wait on purpose, to check what a caller sees while an update is still queued.
struct SettingsValues {
    FFTConfig config;
    bool rmsMode = false;
    double uiScale = 0;
};

// A configuration unlike the defaults in several fields.
FFTConfig changedConfig() {
    // A refused state block leaves FFTConfig{} in place, so these differences let a comparison
    // tell a restore from a refusal.
    FFTConfig config;
    config.nFFT = 4096;
    config.peakMode = PeakMode::sample;
    config.enabledLoudnessTargets = {-14.0f};
    config.customLoudnessTarget = -18.5f;
    config.spectrumSmoothing = 0.75f;
    return config;
}

// Goes through the real encoder and parses the result, so a test can edit single keys of a genuine
// block. The encoder's result is dereferenced unchecked: pass a configuration that can be written,
// so no NaN.
nlohmann::json stateJson(const FFTConfig& config, bool rmsMode, std::optional<double> uiScale) {
    PersistedState state;
    state.config = config;
    state.rmsMode = rmsMode;
    state.uiScale = uiScale;
    return nlohmann::json::parse(*encodePersistedState(state));
}

class EmbeddedBridgeTest : public testing::Test {
protected:
    // A test that destroys the session itself must set the handle to null, or it would be
    // destroyed twice here. The wait comes after the destroy because a queued update can keep the
    // session alive beyond it.
    void TearDown() override {
        if (handle) zorva_session_destroy(handle);
        handle = nullptr;
        EXPECT_TRUE(Dispatch::waitUntilIdle());
    }

    // The session's source takes in what was pushed, then every queue settles.
    void idle() {
        // Flushing comes first, so that work the source hands on to other queues is covered by the
        // wait. With a null handle just the queues are drained, which tests use after destroying
        // the session.
        if (handle) session().source()->flush();
        ASSERT_TRUE(Dispatch::waitUntilIdle());
    }
    // Returns once the task has run, so tasks may capture the caller's locals by reference.
    void onMain(const std::function<void()>& task) { Dispatch::main().sync(task); }
    EmbeddedSession& session() { return *handle->session; }

    // One task reads the three values together, so no other main-queue task can change them
    // between the reads.
    SettingsValues settings() {
        SettingsValues v;
        onMain([&] {
            const auto& s = *session().settings();
            v.config = s.config.get();
            v.rmsMode = s.rmsMode.get();
            v.uiScale = s.uiScale.get();
        });
        return v;
    }

    void setState(const std::string& block) {
        zorva_session_set_state(handle, reinterpret_cast<const uint8_t*>(block.data()), int32_t(block.size()));
    }

    // The length starts at −1 so that a failing copy has to write the 0 itself. On success the
    // buffer belongs to the caller, who copies it and hands it back through zorva_free.
    std::optional<std::string> copyState() {
        int32_t length = -1;
        uint8_t* bytes = zorva_session_copy_state(handle, &length);
        if (!bytes) {
            EXPECT_EQ(length, 0);
            return std::nullopt;
        }
        std::string block(reinterpret_cast<const char*>(bytes), std::size_t(length));
        zorva_free(bytes);
        return block;
    }

    // The test framework builds a new fixture for each test, so no settings carry over from one to
    // the next.
    ZorvaSession* handle = zorva_session_create();
};

TEST_F(EmbeddedBridgeTest, NewSessionStartsWithDefaultSettings) {
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(zorva_session_get_scale(handle), 1.0);
    const auto block = copyState();
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->back(), '}');  // exactly the JSON, no terminating zero
    EXPECT_EQ(block->find('\n'), std::string::npos);
    const auto state = decodePersistedState(*block);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->version, 1);
    EXPECT_EQ(state->config, FFTConfig{});
    EXPECT_FALSE(state->rmsMode);
    // The default scale is written out as 1.0, not left out of the block.
    EXPECT_EQ(state->uiScale, std::optional<double>(1.0));
}

TEST_F(EmbeddedBridgeTest, PushedAudioReachesTheSourceUnlessTheArgumentsAreBad) {
    // At 400 Hz a waveform column is 8 frames and every push pulses.
    struct Case {
        const char* name;
        int32_t frames, channels;
        double rate;
        bool accepted;
    };
    const Case cases[] = {
        {"no frames", 0, 2, 400.0, false},
        {"negative frames", -8, 2, 400.0, false},
        {"no channels", 8, 0, 400.0, false},
        {"negative channels", 8, -1, 400.0, false},
        {"zero rate", 8, 2, 0.0, false},
        {"negative rate", 8, 2, -400.0, false},
        {"stereo", 8, 2, 400.0, true},
        {"mono", 8, 1, 400.0, true},
        {"eight channels", 8, 8, 400.0, true},
    };
    // 64 samples cover the largest case, 8 frames of 8 channels; the narrower ones read a part of
    // them.
    const std::vector<float> samples(8 * 8, 0.5f);
    std::uint64_t accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zorva_session_push_audio(handle, samples.data(), c.frames, c.channels, c.rate);
        idle();
        if (c.accepted) ++accepted;
        // The count is cumulative: it has to stay 0 through the six bad cases, then go to 1, 2 and
        // 3. A rejected push that still emitted a column would show up here.
        EXPECT_EQ(session().source()->waveformState().emitted, accepted);
        std::uint64_t pulses = 0;
        onMain([&] { pulses = session().source()->wavePulse().t.get(); });
        EXPECT_EQ(pulses, accepted);
    }
}

TEST_F(EmbeddedBridgeTest, ResetsClearLoudnessAndOnlyTheRestartOneTheRms) {
    auto clock = std::make_shared<ManualClock>(2000.0);
    Clock::setCurrent(clock);
    // The fixture's own session was created before the manual clock was installed, so it is
    // replaced.
    zorva_session_destroy(handle);
    handle = zorva_session_create();  // its timer follows the manual clock

    // Interleaved stereo: i / 2 is the frame, so both channels share a sign that flips with each
    // frame: +a, +a, −a, −a. Every sample has magnitude a, which makes the RMS equal to the
    // amplitude.
    auto square = [](float amplitude) {
        std::vector<float> x(2 * 4800);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = (i / 2) % 2 ? -amplitude : amplitude;
        return x;
    };
    // Plays a full-scale block, resets, then plays a half-scale one, 0.1 s each. The idle() before
    // the reset matters: a loud block still in the queue could otherwise be counted after it. Time
    // stands still until the clock is advanced, so that has to happen before the readings.
    auto rmsAfter = [&](const std::function<void()>& reset) {
        zorva_session_push_audio(handle, square(1.0f).data(), 4800, 2, 48000.0);
        idle();
        reset();
        zorva_session_push_audio(handle, square(0.5f).data(), 4800, 2, 48000.0);
        idle();
        clock->advance(0.1);
        idle();
        float rms = 0;
        std::int64_t hops = -1;
        onMain([&] {
            rms = session().source()->rmsDBL().get();
            hops = session().source()->loudness().hopsProcessed.get();
        });
        EXPECT_EQ(hops, 1);  // only the block after the reset
        return rms;
    };
    const float restarted = rmsAfter([&] { zorva_session_reset_restart(handle); });
    // 20 · log10(0.5) is about −6.02 dB, the level of the half-scale block alone; any trace of the
    // full-scale block would raise it.
    EXPECT_NEAR(restarted, 20.0f * std::log10(0.5f), 1e-5);
    const float carried = rmsAfter([&] { zorva_session_reset_loudness(handle); });
    // After the loudness reset the full-scale block still counts, so the level is higher. The 0.5
    // dB margin shows this without fixing how the blocks are weighted.
    EXPECT_GT(carried, restarted + 0.5f);
    // Neither reset touches the waveform history.
    EXPECT_EQ(session().source()->waveformState().emitted, 4u * 4800u / 800u);

    // The session goes and the queues drain while the manual clock is still installed; the null
    // handle tells TearDown that nothing is left to destroy.
    zorva_session_destroy(handle);
    handle = nullptr;
    idle();
    Clock::setCurrent(nullptr);
}

TEST_F(EmbeddedBridgeTest, StateBlocksRestoreWholeOrNotAtAll) {
    const FFTConfig changed = changedConfig();
    // Each call starts from a fresh complete block, so a case differs from a restorable one just
    // by its edit.
    auto block = [&](const std::function<void(nlohmann::json&)>& edit) {
        auto j = stateJson(changed, true, 1.5);
        edit(j);
        return j.dump();
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool nullPointer;
        int32_t length;  // −1: the block's own
        bool restored;
        double scaleAfter;
    };
    // A missing or null uiScale falls back to 1.0 and the rest is still restored. A fault in
    // another required key rejects the block as a whole: with a wrong rmsMode, the valid
    // configuration and scale are not applied either.
    const Case cases[] = {
        {"complete", block([](auto&) {}), false, -1, true, 1.5},
        {"length 0", block([](auto&) {}), false, 0, false, 1.0},
        {"negative length", block([](auto&) {}), false, -3, false, 1.0},
        {"null with a length", "", true, 100, false, 1.0},
        {"no uiScale", block([](auto& j) { j.erase("uiScale"); }), false, -1, true, 1.0},
        {"null uiScale", block([](auto& j) { j["uiScale"] = nullptr; }), false, -1, true, 1.0},
        {"version 2", block([](auto& j) { j["version"] = 2; }), false, -1, true, 1.5},
        {"uiScale 3.5 kept as is", block([](auto& j) { j["uiScale"] = 3.5; }), false, -1, true, 3.5},
        {"configuration missing a key", block([](auto& j) { j["config"].erase("nFFT"); }), false, -1, false, 1.0},
        {"no version", block([](auto& j) { j.erase("version"); }), false, -1, false, 1.0},
        {"rmsMode of the wrong type", block([](auto& j) { j["rmsMode"] = "yes"; }), false, -1, false, 1.0},
        {"unknown peak mode", block([](auto& j) { j["config"]["peakMode"] = "Loud"; }), false, -1, false, 1.0},
        {"cut short", block([](auto&) {}).substr(0, 40), false, -1, false, 1.0},
        {"not JSON", "\x01\x02garbage", false, -1, false, 1.0},
        {"an array", "[1,2,3]", false, -1, false, 1.0},
        {"NUL and junk after the JSON", block([](auto&) {}) + std::string(1, '\0') + "junk", false, -1, false, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each case, so a rejected block is compared with the defaults and not
        // with what the previous case restored.
        zorva_session_destroy(handle);
        handle = zorva_session_create();
        const int32_t length = c.length == -1 ? int32_t(c.bytes.size()) : c.length;
        zorva_session_set_state(handle, c.nullPointer ? nullptr : reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                length);
        idle();
        const SettingsValues v = settings();
        EXPECT_EQ(v.config, c.restored ? changed : FFTConfig{});
        EXPECT_EQ(v.rmsMode, c.restored);
        // In the 3.5 case the setting holds 3.5 while the getter below answers min(3.5, 2.0) =
        // 2.0. No case goes under 0.75, so the upper limit is enough there.
        EXPECT_EQ(v.uiScale, c.scaleAfter);
        // What sizes a window stays within the editor's range, 0.75 … 2.0.
        EXPECT_EQ(zorva_session_get_scale(handle), std::min(c.scaleAfter, 2.0));
    }
}

TEST_F(EmbeddedBridgeTest, StateRoundTripsBetweenSessions) {
    onMain([&] {
        auto& s = *session().settings();
        s.config = changedConfig();
        s.rmsMode = true;
        s.uiScale = 1.25;
    });
    const auto block = copyState();
    ASSERT_TRUE(block.has_value());

    ZorvaSession* other = zorva_session_create();
    zorva_session_set_state(other, reinterpret_cast<const uint8_t*>(block->data()), int32_t(block->size()));
    // Flushes the source of the fixture's session, but the wait covers the main queue, where the
    // other session's update is applied too.
    idle();
    onMain([&] {
        const auto& s = *other->session->settings();
        EXPECT_EQ(s.config.get(), changedConfig());
        EXPECT_TRUE(s.rmsMode.get());
        EXPECT_EQ(s.uiScale.get(), 1.25);
    });
    // TearDown knows just the fixture's handle, so this second session is destroyed here.
    zorva_session_destroy(other);
}

TEST_F(EmbeddedBridgeTest, ACopyRightAfterASetCarriesWhatWasSet) {
    // The main loop is held, so the update has not been applied yet.
    std::promise<void> release;
    auto released = release.get_future().share();
    // Blocks the main queue until the promise is set. Until then neither onMain(), settings() nor
    // idle() may be called, as they would wait for ever. The future is shared because a plain one
    // cannot be copied into the task.
    Dispatch::main().async([released] { released.wait(); });

    // These three calls have to return while the main queue is blocked, and the two reads must
    // already see the pending values.
    setState(stateJson(changedConfig(), true, 0.75).dump());
    const auto block = copyState();
    const double scale = zorva_session_get_scale(handle);
    release.set_value();
    idle();

    ASSERT_TRUE(block.has_value());
    const auto state = decodePersistedState(*block);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->config, changedConfig());
    EXPECT_TRUE(state->rmsMode);
    EXPECT_EQ(state->uiScale, std::optional<double>(0.75));
    EXPECT_EQ(scale, 0.75);
    // Once released, the queued update reaches the settings themselves with the same value.
    EXPECT_EQ(settings().uiScale, 0.75);
}

TEST_F(EmbeddedBridgeTest, DestroyRightAfterSetStateStillAppliesIt) {
    std::promise<void> release;
    auto released = release.get_future().share();
    Dispatch::main().async([released] { released.wait(); });

    // Watches the session without keeping it alive. The settings are held separately, so the
    // effect of the update can still be read once the session is gone.
    std::weak_ptr<EmbeddedSession> weak = handle->session;
    std::shared_ptr<SessionSettings> kept = session().settings();
    setState(stateJson(changedConfig(), true, 1.75).dump());
    zorva_session_destroy(handle);
    handle = nullptr;
    EXPECT_FALSE(weak.expired());  // the queued update holds the session

    release.set_value();
    idle();
    // The update has run and let go of the last reference.
    EXPECT_TRUE(weak.expired());
    onMain([&] {
        EXPECT_EQ(kept->config.get(), changedConfig());
        EXPECT_TRUE(kept->rmsMode.get());
        EXPECT_EQ(kept->uiScale.get(), 1.75);
    });
}

TEST_F(EmbeddedBridgeTest, CopyStateFailsCleanlyWhenTheConfigurationCannotBeWritten) {
    onMain([&] {
        FFTConfig config;
        // JSON has no number for NaN, so this configuration cannot be encoded.
        config.spectrumSmoothing = std::numeric_limits<float>::quiet_NaN();
        session().settings()->config = config;
    });
    // Starts at a value other than 0, so the check below proves that the failing call wrote the
    // length.
    int32_t length = 123;
    EXPECT_EQ(zorva_session_copy_state(handle, &length), nullptr);
    EXPECT_EQ(length, 0);
}

TEST_F(EmbeddedBridgeTest, CopyStateIsSafeFromAnyThreadWhileSettingsChange) {
    std::atomic<bool> stop{false};
    std::atomic<int> decoded{0}, failed{0};
    std::thread host([&] {
        while (!stop.load()) {
            int32_t length = 0;
            uint8_t* bytes = zorva_session_copy_state(handle, &length);
            const auto state = bytes ? decodePersistedState(std::string_view(reinterpret_cast<char*>(bytes),
                                                                             std::size_t(length)))
                                     : std::nullopt;
            (state ? decoded : failed)++;
            // Also reached with null when a copy fails, which zorva_free accepts.
            zorva_free(bytes);
            (void)zorva_session_get_scale(handle);
        }
    });
    for (int i = 0; i < 200; ++i) {
        onMain([&, i] {
            auto& s = *session().settings();
            FFTConfig config;
            config.nFFT = 1024 << (i % 3);
            s.config = config;
            s.rmsMode = i % 2 == 0;
            // Runs from 1.0 to 1.0 + 0.005 · 199 = 1.995, below the upper limit of 2.0, so the
            // final scale can be compared exactly.
            s.uiScale = 1.0 + 0.005 * i;
        });
    }
    while (decoded.load() < 10) std::this_thread::yield();
    // Set after at least ten copies have decoded, so a failure count of 0 cannot come from a
    // thread that never got to run.
    stop = true;
    // The thread uses the handle, so it must end before TearDown destroys the session.
    host.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(zorva_session_get_scale(handle), 1.0 + 0.005 * 199);
}

TEST_F(EmbeddedBridgeTest, MakeViewGivesANewViewEachTimeOrNone) {
    void* first = zorva_session_make_view(handle);
    void* second = zorva_session_make_view(handle);
    // Without a view toolkit both are null; with one, two distinct views.
    if (first || second) {
        EXPECT_NE(first, second);
    } else {
        SUCCEED() << "no native view in this build";
    }
    // The session goes on working either way.
    const std::vector<float> samples(2 * 480, 0.25f);
    // 480 stereo frames; the test asks no more than that the push and the queues finish.
    zorva_session_push_audio(handle, samples.data(), 480, 2, 48000.0);
    idle();
}

TEST_F(EmbeddedBridgeTest, ResizeHandlerGetsItsContextEvenWhenNull) {
    struct Call {
        void* context;
        double scale;
    };
    // Static because the callback is a plain C function pointer: a lambda converts to one only
    // without captures. The list outlives the test, so it is cleared first in case the test is
    // repeated in the same process.
    static std::vector<Call> calls;
    calls.clear();
    auto record = [](void* context, double scale) { calls.push_back({context, scale}); };

    zorva_session_set_resize_handler(handle, nullptr, record);
    onMain([&] { session().settings()->applyScaleToWindow(1.25); });
    // Stops the test here if nothing was recorded, since calls[0] would be out of range.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].context, nullptr);
    EXPECT_EQ(calls[0].scale, 1.25);

    int marker = 0;
    zorva_session_set_resize_handler(handle, &marker, record);  // replaces the first
    onMain([&] { session().settings()->applyScaleToWindow(0.75); });
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].context, &marker);

    zorva_session_set_resize_handler(handle, &marker, nullptr);  // removes it; the context is ignored
    // Read with no wait in between: the removal is in force when the call returns.
    EXPECT_FALSE(session().settings()->hasApplyScaleToWindow());
    // With no handler set, applying a scale does nothing, and the count stays at 2.
    onMain([&] { session().settings()->applyScaleToWindow(2.0); });
    EXPECT_EQ(calls.size(), 2u);
}

// Needs no session, so it does without the fixture. A caller may pass on the result of a failed
// copy unchecked.
TEST(EmbeddedBridgeFree, NullIsAllowed) { zorva_free(nullptr); }

}  // namespace
}  // namespace zorva
