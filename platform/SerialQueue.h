#pragma once
// A serial work queue: tasks run one at a time, in the order queued. Queues
// own no thread: they share one small pool of worker threads (WorkerPool), as
// libdispatch queues do, so a hundred plug-in instances cost a hundred
// queues' bookkeeping, not three hundred threads. Dispatch::main() is the one
// queue that runs on the library's main loop instead.

#include <functional>
#include <memory>
#include <string>

#include "platform/DelayedTask.h"
#include "platform/Export.h"

namespace zorva {

// Kept with each queue as a description of its work; the shared pool runs
// all queues alike.
enum class QueuePriority { background, utility, userInitiated, userInteractive };

namespace detail {
class QueueCore;  // a queue's task list, on the pool or on the main loop
struct DispatchAccess;
}  // namespace detail

// Tasks run one at a time, in the order queued, on the shared worker pool
// (or, for Dispatch::main(), on the main loop). Destroying the queue drops
// the tasks that have not started and waits for a running one to finish,
// unless it is destroyed from that task itself, which then finishes alone.
class ZORVA_API SerialQueue {
public:
    explicit SerialQueue(std::string label, QueuePriority priority = QueuePriority::utility);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    QueuePriority priority() const { return priority_; }

    void async(std::function<void()> task);
    // Runs task at Clock::hostTime() + max(delaySeconds, 0) unless cancelled.
    DelayedTask asyncAfter(double delaySeconds, std::function<void()> task);
    // Runs task on the queue and waits for it; inline when called from the
    // queue itself.
    void sync(const std::function<void()>& task);
    bool isCurrent() const;

    // Main loop only: watches a file descriptor for input and runs the
    // callback on the main loop. Returns an id for removeWatch, or −1 on any
    // other queue.
    int addReadWatch(int fd, std::function<void()> onReadable);
    void removeWatch(int id);

private:
    friend class TimerSource;
    friend class Doorbell;
    friend struct detail::DispatchAccess;
    SerialQueue(std::string label, QueuePriority priority, std::shared_ptr<detail::QueueCore> core);

    std::string label_;
    QueuePriority priority_;
    std::shared_ptr<detail::QueueCore> core_;
};

}  // namespace zorva
