#pragma once
// One session per plug-in instance: the local audio source that receives the
// host's audio, the instance's settings and, once the editor has asked for
// it, the native view. The C functions of EmbeddedBridge.h forward here.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/FFTConfig.h"
#include "embedded/EmbeddedBridge.h"
#include "embedded/LocalPluginSource.h"
#include "embedded/PersistedState.h"
#include "embedded/SessionSettings.h"
#include "platform/Published.h"

namespace zorva {

class EmbeddedSession : public std::enable_shared_from_this<EmbeddedSession> {
public:
    // Starts the source (and with it the publish timer). Any thread.
    static std::shared_ptr<EmbeddedSession> create();
    ~EmbeddedSession();
    EmbeddedSession(const EmbeddedSession&) = delete;
    EmbeddedSession& operator=(const EmbeddedSession&) = delete;

    const std::shared_ptr<LocalPluginSource>& source() const { return source_; }
    const std::shared_ptr<SessionSettings>& settings() const { return settings_; }

    // Main loop (the editor's thread in the design). A new view each call,
    // kept until the next call or the session's end; null while the library
    // has no view to offer.
    void* makeView();

    // Audio thread.
    void pushAudio(const float* samples, std::int64_t frames, std::int64_t channels, double sampleRate);
    // Any thread.
    void resetLoudness();
    void resetRestart();
    void setNonRealtime(bool nonRealtime);

    // Any thread. The settings as they stand (including a state block set
    // but not yet applied on the main loop), encoded; none when the
    // configuration cannot be written.
    std::optional<std::string> copyState() const;
    // Any thread. Decodes here; on success applies config, RMS mode and (when
    // present) UI scale on the main loop, keeping the session alive until
    // then. Returns whether the block decoded.
    bool setState(std::string_view block);
    // Any thread: the current UI scale as a window may use it (within the
    // editor's range); copyState gives the stored value.
    double scale() const;
    // Any thread. A null callback removes the handler.
    void setResizeHandler(void* context, ZorvaResizeCallback callback);

private:
    EmbeddedSession();

    // What copyState and scale read from the host's threads: the settings'
    // three persisted values, kept in step by observing them on the main loop
    // and written ahead by setState. Shared with the observers, so that one
    // running late (the settings can outlive the session) writes into a live
    // record.
    struct StateSnapshot {
        std::mutex mutex;  // guards the three values
        FFTConfig config;
        bool rmsMode = false;
        double uiScale = 1.0;
    };

    std::shared_ptr<LocalPluginSource> source_;
    std::shared_ptr<SessionSettings> settings_;
    std::shared_ptr<void> hosting_;  // the last view made; none yet

    std::shared_ptr<StateSnapshot> snapshot_;

    Subscription configSubscription_;
    Subscription rmsModeSubscription_;
    Subscription uiScaleSubscription_;
};

}  // namespace zorva

// The C handle: the plug-in's one reference to its session.
struct ZorvaSession {
    std::shared_ptr<zorva::EmbeddedSession> session;
};
