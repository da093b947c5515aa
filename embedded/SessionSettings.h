#pragma once
// Per-instance settings: the configuration record, the spectrum's RMS mode and
// the UI scale (all published, assigned on the main loop), plus the callback
// through which the library asks the plug-in to resize its window.

#include <algorithm>
#include <cmath>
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

    // The scales a window can be given: the editor's range.
    static constexpr double minUIScale = 0.75;
    static constexpr double maxUIScale = 2.0;
    // A stored scale as whatever sizes a window may use it: within the range
    // above; a value that is not a number gives 1.
    static double usableScale(double scale) {
        if (std::isnan(scale)) return 1.0;
        return std::clamp(scale, minUIScale, maxUIScale);
    }

    // Main loop only. Each keeps what was assigned (a restored host project
    // reads back as it was saved); consumers clamp what they read, through
    // usableFFTConfig and usableScale.
    Published<FFTConfig> config{FFTConfig{}, this};
    Published<bool> rmsMode{false, this};
    Published<double> uiScale{1.0, this};

    // Installed from the host's thread, called on the main loop.
    void setApplyScaleToWindow(std::function<void(double)> callback) {
        std::lock_guard lock(callbackMutex_);
        applyScaleToWindow_ = std::move(callback);
    }
    bool hasApplyScaleToWindow() const {
        std::lock_guard lock(callbackMutex_);
        return static_cast<bool>(applyScaleToWindow_);
    }
    // Calls the callback if one is installed (outside the lock), with the
    // scale made usable: the window is never asked for a size outside the
    // editor's range, whatever a restored state held.
    void applyScaleToWindow(double scale) const {
        std::function<void(double)> callback;
        {
            std::lock_guard lock(callbackMutex_);
            callback = applyScaleToWindow_;
        }
        if (callback) callback(usableScale(scale));
    }

private:
    mutable std::mutex callbackMutex_;  // guards applyScaleToWindow_
    std::function<void(double)> applyScaleToWindow_;
};

}  // namespace zorva
