/*
 * Keeps a serial queue's waiting tasks and hands them to the worker pool in short runs. post puts
 * the queue in the pool's line unless it is there already, and a worker then calls runSome.
 * scheduled_ stays set until the queue is found empty or closed, or is abandoned, so posts in
 * between only append.
 */
#include "platform/PoolQueue.h"

#include "platform/DispatchGlobals.h"
#include "platform/WorkerPool.h"

namespace zorva::detail {

void PoolQueue::post(Task task) {
    std::unique_lock lock(mutex_);
    if (closed_ || unloading.load()) {
        lock.unlock();
        return;  // the task is destroyed here, outside the lock
    }
    ready_.push_back(std::move(task));
    ++activityCounter;
    if (scheduled_) return;
    scheduled_ = true;
    lock.unlock();
    if (!WorkerPool::instance().schedule(std::static_pointer_cast<PoolQueue>(shared_from_this()))) abandon();
}

void PoolQueue::postAt(double deadline, std::shared_ptr<DelayedTask::State> state, Task task) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
    }
    WorkerPool::instance().postAt(deadline, std::static_pointer_cast<PoolQueue>(shared_from_this()),
                                  std::move(state), std::move(task));
}

bool PoolQueue::isIdle(double) const {
    std::lock_guard lock(mutex_);
    return !running_ && (ready_.empty() || closed_);
}

void PoolQueue::close() {
    std::deque<Task> dropped;
    {
        std::unique_lock lock(mutex_);
        closed_ = true;
        dropped.swap(ready_);
        // running_ stays set until the task's captures are gone, so close waits for those too.
        // Called from inside the task, it would wait for itself, hence the runner_ test.
        if (runner_.load() != std::this_thread::get_id()) finished_.wait(lock, [this] { return !running_; });
    }
    ++activityCounter;
    // Dropped tasks are destroyed outside the lock: their captures may
    // own objects whose destructors post work elsewhere.
}

bool PoolQueue::runSome(int budget) {
    for (int i = 0; i < budget; ++i) {
        Task task;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || ready_.empty()) {
                scheduled_ = false;
                return false;
            }
            task = std::move(ready_.front());
            ready_.pop_front();
            running_ = true;
            runner_.store(std::this_thread::get_id());
        }
        task();
        task = nullptr;  // captures go before the queue counts as idle
        {
            std::lock_guard lock(mutex_);
            running_ = false;
            runner_.store(std::thread::id{});
        }
        finished_.notify_all();
        ++activityCounter;
    }
    std::lock_guard lock(mutex_);
    if (closed_ || ready_.empty()) {
        scheduled_ = false;
        return false;
    }
    // scheduled_ stays set, so a post meanwhile does not line the queue up twice. With a budget of
    // 4 and 6 tasks waiting, the first call ends here and the second runs 2 and returns false.
    return true;
}

void PoolQueue::abandon() {
    std::deque<Task> dropped;
    // Declared after dropped, so the lock is released first and the tasks are destroyed outside
    // it.
    std::lock_guard lock(mutex_);
    dropped.swap(ready_);
    scheduled_ = false;
}

}  // namespace zorva::detail
