#pragma once
// A flag that says a stream is resting, set by its activity monitor on the
// main loop and polled cheaply by any other thread (a compute queue that
// wants to skip work while nothing plays).

#include <mutex>

#include "platform/Export.h"

namespace zorva {

class ZORVA_API ActivityGate {
public:
    ActivityGate() = default;
    ActivityGate(const ActivityGate&) = delete;
    ActivityGate& operator=(const ActivityGate&) = delete;

    // Any thread.
    bool isPaused() const;
    void setPaused(bool paused);

private:
    mutable std::mutex mutex_;
    bool isPaused_ = false;  // guarded by mutex_
};

}  // namespace zorva
