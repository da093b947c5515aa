#pragma once
// A handle to one task scheduled for later on a queue (SerialQueue::asyncAfter).

#include <atomic>
#include <memory>

#include "platform/Export.h"

namespace zorva {

// A handle to a scheduled one-shot task; cancel() stops it from running if it
// has not started. Dropping the handle does not cancel.
class ZORVA_API DelayedTask {
public:
    DelayedTask() = default;
    void cancel();
    bool isCancelled() const;
    explicit operator bool() const { return static_cast<bool>(state_); }

    struct State;  // the cancellation flag the loop checks (DelayedTaskState.h)

private:
    friend class SerialQueue;
    std::shared_ptr<State> state_;
};

}  // namespace zorva
