#pragma once
// Inside the dispatch layer: a serial queue's tasks on the worker pool. The
// queue is in the pool's runnable line (or on a worker) exactly while it has
// tasks waiting; a worker runs a handful of them at a time.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/QueueCore.h"

namespace zorva::detail {

class PoolQueue final : public QueueCore {
public:
    explicit PoolQueue(std::string label) : label_(std::move(label)) {}

    void post(Task task) override;
    void postAt(double deadline, std::shared_ptr<DelayedTask::State> state, Task task) override;
    bool isCurrent() const override { return runner_.load() == std::this_thread::get_id(); }
    bool isIdle(double) const override;
    void close() override;

    // On a worker: runs up to `budget` tasks; true when more are waiting and
    // the queue must go back in line.
    bool runSome(int budget);

    // The pool stopped under this queue: what waits is dropped, and the next
    // post schedules it afresh.
    void abandon();

    const std::string& label() const { return label_; }

private:
    const std::string label_;
    mutable std::mutex mutex_;
    std::condition_variable finished_;  // a task finished (close waits on it)
    // Guarded by mutex_:
    std::deque<Task> ready_;
    bool scheduled_ = false;  // in the pool's runnable list or on a worker
    bool running_ = false;
    bool closed_ = false;
    std::atomic<std::thread::id> runner_{};  // the worker inside a task, any thread reads
};

}  // namespace zorva::detail
