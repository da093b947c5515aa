#include "embedded/EmbeddedSession.h"

#include <cairo.h>
#include <fftw3.h>

#include <mutex>

#include "embedded/NativeView.h"
#include "platform/Dispatch.h"
#include "platform/KeepLoaded.h"

namespace zorva {

namespace {

// Every session renders loudness tiles with Cairo (and pixman under it) and
// runs FFTW plans. Both keep process-wide state made on first use and freed
// by nothing: FFTW's planner (some 120 KB) and pixman's implementation
// tables. Unloaded with us, they would leave it behind at each load and
// unload of the plug-in. FFTW's planner may be shared with a host that uses
// FFTW too, so it is never torn down (fftwf_cleanup would pull it from under
// the host); both libraries stay loaded instead, and their state is made
// once per process.
void keepSessionDependenciesLoaded() {
    static std::once_flag once;
    std::call_once(once, [] {
        keepLibraryLoaded(reinterpret_cast<const void*>(&fftwf_execute));
        keepLibraryLoaded(reinterpret_cast<const void*>(&cairo_create));
    });
}

}  // namespace

std::shared_ptr<EmbeddedSession> EmbeddedSession::create() {
    keepSessionDependenciesLoaded();
    return std::shared_ptr<EmbeddedSession>(new EmbeddedSession());
}

EmbeddedSession::EmbeddedSession()
    : source_(LocalPluginSource::create()),
      settings_(std::make_shared<SessionSettings>()),
      snapshot_(std::make_shared<StateSnapshot>()) {
    // Published values notify before they take effect, with the new value:
    // the snapshot follows every assignment, whoever makes it.
    configSubscription_ = settings_->config.observe([snapshot = snapshot_](const FFTConfig& config) {
        std::lock_guard lock(snapshot->mutex);
        snapshot->config = config;
    });
    rmsModeSubscription_ = settings_->rmsMode.observe([snapshot = snapshot_](const bool& rmsMode) {
        std::lock_guard lock(snapshot->mutex);
        snapshot->rmsMode = rmsMode;
    });
    uiScaleSubscription_ = settings_->uiScale.observe([snapshot = snapshot_](const double& scale) {
        std::lock_guard lock(snapshot->mutex);
        snapshot->uiScale = scale;
    });
}

EmbeddedSession::~EmbeddedSession() = default;

void* EmbeddedSession::makeView() {
    // The new window first, so that its id differs from the one it replaces;
    // the previous view is released only then (it lives on until its embedder
    // hands its window back). Null without an X display.
    auto view = NativeView::make(source_, settings_);
    void* handle = view ? view->handle() : nullptr;
    hosting_ = std::move(view);
    return handle;
}

void EmbeddedSession::pushAudio(const float* samples, std::int64_t frames, std::int64_t channels,
                                double sampleRate) {
    source_->push(samples, frames, channels, sampleRate);
}

void EmbeddedSession::resetLoudness() { source_->resetLoudness(); }

void EmbeddedSession::resetRestart() { source_->resetForRestart(); }

void EmbeddedSession::setNonRealtime(bool nonRealtime) { source_->setNonRealtime(nonRealtime); }

std::optional<std::string> EmbeddedSession::copyState() const {
    PersistedState state;
    {
        std::lock_guard lock(snapshot_->mutex);
        state.config = snapshot_->config;
        state.rmsMode = snapshot_->rmsMode;
        state.uiScale = snapshot_->uiScale;
    }
    state.version = 1;
    return encodePersistedState(state);
}

bool EmbeddedSession::setState(std::string_view block) {
    auto state = decodePersistedState(block);
    if (!state) return false;
    {
        // A copy taken before the main loop has applied the block already
        // carries it: a host that sets and then saves stores what it set.
        std::lock_guard lock(snapshot_->mutex);
        snapshot_->config = state->config;
        snapshot_->rmsMode = state->rmsMode;
        if (state->uiScale) snapshot_->uiScale = *state->uiScale;
    }
    // The task holds the session: a destroy right after this call still
    // lets the update run, and the session ends with the task.
    Dispatch::main().async([self = shared_from_this(), state = std::move(*state)] {
        auto& settings = *self->settings_;
        settings.config = state.config;
        settings.rmsMode = state.rmsMode;
        if (state.uiScale) settings.uiScale = *state.uiScale;
    });
    return true;
}

double EmbeddedSession::scale() const {
    std::lock_guard lock(snapshot_->mutex);
    return SessionSettings::usableScale(snapshot_->uiScale);
}

void EmbeddedSession::setResizeHandler(void* context, ZorvaResizeCallback callback) {
    if (!callback) {
        settings_->setApplyScaleToWindow({});
        return;
    }
    settings_->setApplyScaleToWindow([context, callback](double scale) { callback(context, scale); });
}

}  // namespace zorva
