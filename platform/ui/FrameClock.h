#pragma once
// The refresh clock of a window: ticks its subscribers once per display frame
// while the window is on screen and anyone subscribed, or every 1/30 s while
// the "performanceEcoMode" preference is true. A change of the preference
// switches the rate at once, in every open window.
//
// The ticks come from a repeating timer on the main loop; with nobody
// subscribed or the window unmapped there is no timer, so an idle editor costs
// nothing. Main loop only (the preference may change on any thread; the
// switch is then posted to the main loop).

#include <functional>
#include <memory>

#include "platform/Published.h"

namespace zorva {
class UserDefaults;
class TimerSource;
}  // namespace zorva

namespace zorva::ui {

class FrameClock {
public:
    static constexpr double kEcoIntervalSeconds = 1.0 / 30.0;

    // defaults: where "performanceEcoMode" is read and observed (the
    // process's shared store unless given).
    explicit FrameClock(double displayIntervalSeconds = 1.0 / 60.0, UserDefaults* defaults = nullptr);
    ~FrameClock();
    FrameClock(const FrameClock&) = delete;
    FrameClock& operator=(const FrameClock&) = delete;

    // The callback gets the tick's time (Clock::hostTime() seconds).
    [[nodiscard]] Subscription subscribe(std::function<void(double time)> onTick);

    // Whether the window is mapped; ticks only run while it is.
    void setRunning(bool running);
    bool isRunning() const;

    bool ecoMode() const;
    // The display's own frame interval (its refresh rate's inverse), which a
    // window learns once it knows its monitor; re-paces a running timer.
    void setDisplayIntervalSeconds(double seconds);
    double displayIntervalSeconds() const;
    // The interval in force: the display's, or 1/30 s in eco mode.
    double intervalSeconds() const;
    // True while a timer is scheduled.
    bool isTicking() const;
    size_t subscriberCount() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    Subscription preferenceObservation_;
};

}  // namespace zorva::ui
