#pragma once
// Classifies a live stream as active, winding down or idle from the peak
// levels its owner reports, so that displays can rest while nothing plays.
// A main-loop object with an observable phase; its ActivityGate mirrors
// "resting" for other threads.
//
// active → windingDown after silenceHold seconds without a peak above
// silenceThresholdDB; windingDown → idle after windDownSeconds more; a peak
// above wakeThresholdDB (or reset()) brings a resting stream back to active.

#include <functional>
#include <memory>

#include "core/ActivityGate.h"
#include "platform/Dispatch.h"
#include "platform/Export.h"
#include "platform/Published.h"

namespace zorva {

class ZORVA_API StreamActivityMonitor final : public ObservableObject,
                                             public std::enable_shared_from_this<StreamActivityMonitor> {
    struct Passkey {};

public:
    enum class Phase { active, windingDown, idle };

    // The pending tick holds the monitor weakly, so it is always shared.
    static std::shared_ptr<StreamActivityMonitor> create(float silenceThresholdDB, float wakeThresholdDB,
                                                         double silenceHold, double windDownSeconds);
    StreamActivityMonitor(Passkey, float silenceThresholdDB, float wakeThresholdDB, double silenceHold,
                          double windDownSeconds);
    ~StreamActivityMonitor();
    StreamActivityMonitor(const StreamActivityMonitor&) = delete;
    StreamActivityMonitor& operator=(const StreamActivityMonitor&) = delete;

    // Main loop. Observers run before the new phase takes effect.
    Phase phase() const { return phase_.get(); }
    [[nodiscard]] Subscription observePhase(std::function<void(const Phase&)> callback) {
        return phase_.observe(std::move(callback));
    }
    bool isRenderIdle() const { return phase() == Phase::idle; }
    bool isResting() const { return phase() != Phase::active; }

    // Any thread may hold and poll the gate; it is paused exactly while the
    // phase is not active.
    const std::shared_ptr<ActivityGate>& gate() const { return gate_; }

    // Main loop.
    float silenceThresholdDB() const { return silenceThresholdDB_; }
    void setSilenceThresholdDB(float value) { silenceThresholdDB_ = value; }
    float wakeThresholdDB() const { return wakeThresholdDB_; }
    void setWakeThresholdDB(float value) { wakeThresholdDB_ = value; }
    double silenceHold() const { return silenceHold_; }
    void setSilenceHold(double seconds) { silenceHold_ = seconds; }
    double windDownSeconds() const { return windDownSeconds_; }
    void setWindDownSeconds(double seconds) { windDownSeconds_ = seconds; }

    // Reports a peak level in dBFS. Main loop.
    void note(float peakDB);
    // Forces active and restarts the hold. Main loop.
    void reset();

private:
    void setPhase(Phase phase);
    void scheduleTick(double afterSeconds);
    void cancelCountdown();
    void onTick();

    // Main loop, all of it; the gate is also read from other threads.
    Published<Phase> phase_{Phase::active, this};
    std::shared_ptr<ActivityGate> gate_ = std::make_shared<ActivityGate>();
    float silenceThresholdDB_;
    float wakeThresholdDB_;
    double silenceHold_;
    double windDownSeconds_;
    double lastLoudUptime_ = 0.0;  // host seconds of the last loud peak
    DelayedTask countdown_;        // the pending tick; empty for none
};

}  // namespace zorva
