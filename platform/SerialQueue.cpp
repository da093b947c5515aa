/*
 * Forwards queue operations to a core that holds the tasks, so the same class serves the pool and
 * the main loop. Construction registers the core and destruction closes it. Delays become absolute
 * host-clock deadlines, and sync() is async() plus a promise.
 */
#include "platform/SerialQueue.h"

#include <future>
#include <utility>

#include "platform/Clock.h"
#include "platform/DelayedTaskState.h"
#include "platform/PoolQueue.h"
#include "platform/QueueRegistry.h"

namespace zorva {

using detail::QueueCore;

SerialQueue::SerialQueue(std::string label, QueuePriority priority)
    : label_(std::move(label)), priority_(priority), core_(std::make_shared<detail::PoolQueue>(label_)) {
    detail::QueueRegistry::add(core_);
}

SerialQueue::SerialQueue(std::string label, QueuePriority priority, std::shared_ptr<QueueCore> core)
    : label_(std::move(label)), priority_(priority), core_(std::move(core)) {
    detail::QueueRegistry::add(core_);
}

SerialQueue::~SerialQueue() { core_->close(); }

void SerialQueue::async(std::function<void()> task) { core_->post(std::move(task)); }

DelayedTask SerialQueue::asyncAfter(double delaySeconds, std::function<void()> task) {
    DelayedTask handle;
    handle.state_ = std::make_shared<DelayedTask::State>();
    // A negative or NaN delay fails the comparison and becomes 0: −2 at host time 50 gives
    // deadline 50.
    const double delay = delaySeconds > 0 ? delaySeconds : 0.0;
    core_->postAt(Clock::hostTime() + delay, handle.state_, std::move(task));
    return handle;
}

void SerialQueue::sync(const std::function<void()>& task) {
    // Waiting here for a task queued behind the running one would never end.
    if (isCurrent()) {
        task();
        return;
    }
    // Shared with the posted task, so that a queue that drops it (stopping)
    // releases the waiter instead of leaving it blocked for good.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    struct Signal {
        std::shared_ptr<std::promise<void>> done;
        ~Signal() { done->set_value(); }
    };
    auto signal = std::make_shared<Signal>();
    signal->done = std::move(done);
    // The move matters: a reference kept in this frame would hold off ~Signal, and the wait below
    // would not return. Capturing task by reference works because the caller stays until the
    // closure is destroyed.
    async([&task, signal = std::move(signal)] { task(); });
    finished.wait();
}

bool SerialQueue::isCurrent() const { return core_->isCurrent(); }

int SerialQueue::addReadWatch(int fd, std::function<void()> onReadable) {
    return core_->addWatch(fd, std::move(onReadable));
}

void SerialQueue::removeWatch(int id) { core_->removeWatch(id); }

}  // namespace zorva
