#pragma once
// Inside the dispatch layer: what a SerialQueue hands its work to. Two kinds
// exist: a PoolQueue, whose tasks the shared WorkerPool runs, and the
// MainLoop, which runs its own on the library's main thread.

#include <functional>
#include <memory>
#include <utility>

#include "platform/DelayedTask.h"

namespace zorva::detail {

using Task = std::function<void()>;
using TimedKey = std::pair<double, unsigned long long>;  // deadline, then order of posting

class QueueCore : public std::enable_shared_from_this<QueueCore> {
public:
    virtual ~QueueCore() = default;
    virtual void post(Task task) = 0;
    virtual void postAt(double deadline, std::shared_ptr<DelayedTask::State> state, Task task) = 0;
    virtual bool isCurrent() const = 0;
    // Nothing queued, nothing due and nothing running.
    virtual bool isIdle(double now) const = 0;
    // Drops what has not started; later posts are dropped too. Waits for a
    // running task unless called from it.
    virtual void close() = 0;
    virtual int addWatch(int fd, Task callback) { return -1; }
    virtual void removeWatch(int id) {}
};

}  // namespace zorva::detail
