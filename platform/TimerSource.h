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
// late a firing may be; the loop fires as close to the deadline as it can.
// Destroying or cancelling the timer stops it; a handler already running
// finishes.
class ZORVA_API TimerSource {
public:
    static std::unique_ptr<TimerSource> start(SerialQueue& queue, double firstDelaySeconds,
                                              double intervalSeconds, double leewaySeconds,
                                              std::function<void()> handler);
    ~TimerSource();
    void cancel();

    struct Shared;  // state shared with the scheduled firings

private:
    TimerSource() = default;
    std::shared_ptr<Shared> shared_;
};

}  // namespace zorva
