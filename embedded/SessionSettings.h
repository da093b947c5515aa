#pragma once
// Per-instance settings: the configuration record, the spectrum's RMS mode and
// the UI scale (all published, assigned on the main loop), plus the callback
// through which the library asks the plug-in to resize its window.

#include <functional>
#include <memory>
#include <mutex>

#include "core/FFTConfig.h"
#include "platform/Published.h"

namespace zorva {

class SessionSettings : public ObservableObject {
public:
    SessionSettings() = default;
    SessionSettings(const SessionSettings&) = delete;
    SessionSettings& operator=(const SessionSettings&) = delete;

    // Main loop only.
    Published<FFTConfig> config{FFTConfig{}, this};
    Published<bool> rmsMode{false, this};
    Published<double> uiScale{1.0, this};  // not clamped here; the editor clamps

    // Installed from the host's thread, called on the main loop.
    void setApplyScaleToWindow(std::function<void(double)> callback) {
        std::lock_guard lock(callbackMutex_);
        applyScaleToWindow_ = std::move(callback);
    }
    bool hasApplyScaleToWindow() const {
        std::lock_guard lock(callbackMutex_);
        return static_cast<bool>(applyScaleToWindow_);
    }
    // Calls the callback if one is installed (outside the lock).
    void applyScaleToWindow(double scale) const {
        std::function<void(double)> callback;
        {
            std::lock_guard lock(callbackMutex_);
            callback = applyScaleToWindow_;
        }
        if (callback) callback(scale);
    }

private:
    mutable std::mutex callbackMutex_;  // guards applyScaleToWindow_
    std::function<void(double)> applyScaleToWindow_;
};

}  // namespace zorva
