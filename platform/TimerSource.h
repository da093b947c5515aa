#pragma once
// A repeating timer that fires on a serial queue.

#include <functional>
#include <memory>

#include "platform/Export.h"
#include "platform/SerialQueue.h"

namespace zorva {

// A repeating timer on a queue: first firing at now + firstDelaySeconds, then
// every intervalSeconds. A timer that fell behind fires once and resumes the
// cadence from the present (no burst of catch-up firings). The leeway is how
// late a firing may be: with a leeway of at least the interval, the firings
// after the first fall on whole multiples of the interval of the host clock,
// so that every such timer of that interval fires at the same moments and
// their thread wakes once for all of them (a hundred plug-in instances, one
// wake). A manual clock (tests) keeps the firings exactly an interval apart.
// Destroying or cancelling the timer stops it; a handler already running
// finishes.
class ZORVA_API TimerSource {
public:
    static std::unique_ptr<TimerSource> start(SerialQueue& queue, double firstDelaySeconds,
                                              double intervalSeconds, double leewaySeconds,
                                              std::function<void()> handler);

    // The first whole multiple of intervalSeconds of the host clock at or
    // after `time`.
    static double onGrid(double time, double intervalSeconds);
    ~TimerSource();
    void cancel();

    struct Shared;  // state shared with the scheduled firings

private:
    TimerSource() = default;
    std::shared_ptr<Shared> shared_;
};

}  // namespace zorva
