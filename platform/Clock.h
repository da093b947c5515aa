#pragma once
// The host's monotonic media time in seconds, through one process-wide clock
// that tests replace with a manual one. Timers and delayed tasks of the
// dispatch layer read their deadlines from this clock.

#include <atomic>
#include <memory>

#include "platform/Export.h"

namespace zorva {

class ZORVA_API Clock {
public:
    virtual ~Clock() = default;
    // Seconds on a monotonic scale; only differences mean anything.
    virtual double now() const = 0;
    // A manual clock only moves when told to; waiting loops sleep until it does.
    virtual bool isManual() const { return false; }

    // The process clock (std::chrono::steady_clock unless replaced).
    static double hostTime();
    static bool currentIsManual();
    // Replaces the process clock; nullptr restores the steady clock. Wakes
    // every dispatch loop so that deadlines are re-read.
    static void setCurrent(std::shared_ptr<Clock> clock);
};

class ZORVA_API SteadyClock final : public Clock {
public:
    double now() const override;
};

// A clock for tests: starts at `start` and moves only by advance()/set().
// Moving it wakes every dispatch loop so that due timers fire.
class ZORVA_API ManualClock final : public Clock {
public:
    explicit ManualClock(double start = 1000.0) : now_(start) {}
    double now() const override { return now_.load(); }
    bool isManual() const override { return true; }
    void advance(double seconds);
    void set(double seconds);

private:
    std::atomic<double> now_;
};

}  // namespace zorva
