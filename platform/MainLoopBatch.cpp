#include "platform/MainLoopBatch.h"

#include "platform/Dispatch.h"

namespace zorva {

void MainLoopBatch::add(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
}

bool MainLoopBatch::runAll() {
    {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return false;
        running_.swap(tasks_);
    }
    // Outside the lock: a task may add more (they wait for the next run).
    for (auto& task : running_) task();
    // The captures go here, on the main loop, where they were meant to end.
    running_.clear();
    return true;
}

void MainLoopBatch::post() {
    if (posted_.exchange(true, std::memory_order_acq_rel)) return;
    Dispatch::main().async([weak = weak_from_this()] {
        auto batch = weak.lock();
        if (!batch) return;
        // Cleared first: what is added from here on gets a post of its own.
        batch->posted_.store(false, std::memory_order_release);
        batch->runAll();
    });
}

bool MainLoopBatch::isEmpty() const {
    std::lock_guard lock(mutex_);
    return tasks_.empty();
}

}  // namespace zorva
