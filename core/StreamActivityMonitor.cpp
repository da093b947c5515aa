#include "core/StreamActivityMonitor.h"

#include <algorithm>

#include "platform/Clock.h"

namespace zorva {

std::shared_ptr<StreamActivityMonitor> StreamActivityMonitor::create(float silenceThresholdDB, float wakeThresholdDB,
                                                                     double silenceHold, double windDownSeconds) {
    return std::make_shared<StreamActivityMonitor>(Passkey{}, silenceThresholdDB, wakeThresholdDB, silenceHold,
                                                   windDownSeconds);
}

StreamActivityMonitor::StreamActivityMonitor(Passkey, float silenceThresholdDB, float wakeThresholdDB,
                                             double silenceHold, double windDownSeconds)
    : silenceThresholdDB_(silenceThresholdDB),
      wakeThresholdDB_(wakeThresholdDB),
      silenceHold_(silenceHold),
      windDownSeconds_(windDownSeconds) {}

// The tick holds the monitor only weakly and would do nothing; cancelling
// just lets the main loop forget it sooner.
StreamActivityMonitor::~StreamActivityMonitor() { countdown_.cancel(); }

void StreamActivityMonitor::note(float peakDB) {
    // Written as "not above" so that a NaN reading never counts as loud.
    if (phase() == Phase::active) {
        if (!(peakDB > silenceThresholdDB_)) return;
        lastLoudUptime_ = Clock::hostTime();
        // The pending tick re-arms itself for the rest of the hold, so a loud
        // peak only has to move the time stamp.
        if (countdown_) return;
        scheduleTick(silenceHold_);
        return;
    }
    if (!(peakDB > wakeThresholdDB_)) return;
    reset();
}

void StreamActivityMonitor::reset() {
    lastLoudUptime_ = Clock::hostTime();
    setPhase(Phase::active);
    cancelCountdown();
    scheduleTick(silenceHold_);
}

void StreamActivityMonitor::setPhase(Phase phase) {
    if (phase == phase_.get()) return;
    phase_ = phase;
    gate_->setPaused(phase != Phase::active);
}

void StreamActivityMonitor::scheduleTick(double afterSeconds) {
    countdown_ = Dispatch::main().asyncAfter(std::max(afterSeconds, 0.0),
                                             weakly(shared_from_this(), [](StreamActivityMonitor& m) { m.onTick(); }));
}

void StreamActivityMonitor::cancelCountdown() {
    countdown_.cancel();
    countdown_ = DelayedTask{};
}

void StreamActivityMonitor::onTick() {
    countdown_ = DelayedTask{};
    const double elapsed = Clock::hostTime() - lastLoudUptime_;
    switch (phase()) {
        case Phase::active:
            if (elapsed >= silenceHold_) {
                setPhase(Phase::windingDown);
                scheduleTick(windDownSeconds_);
            } else {
                scheduleTick(silenceHold_ - elapsed);
            }
            break;
        case Phase::windingDown:
            setPhase(Phase::idle);
            break;
        case Phase::idle:
            break;
    }
}

}  // namespace zorva
