#pragma once
// Main-loop work gathered from other threads and run together when its owner
// says: one wake of the main loop then publishes what several stores
// produced, instead of one wake each. Tasks run in the order they were
// added, exactly once. Any thread adds; the owner runs them on the main
// loop (runAll, from work of its own there) or has them run there soon
// (post); whatever a task adds meanwhile waits for the next run.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Export.h"

namespace zorva {

class ZORVA_API MainLoopBatch : public std::enable_shared_from_this<MainLoopBatch> {
public:
    // Any thread. The task holds what it uses weakly, as a posted task does.
    void add(std::function<void()> task);
    // Main loop: runs every task added so far. False when there was none.
    // Not from one of the tasks.
    bool runAll();
    // Any thread: the tasks added so far run on the main loop soon, with
    // one post at most outstanding. The batch must live in a std::shared_ptr.
    void post();
    // Any thread.
    bool isEmpty() const;

private:
    mutable std::mutex mutex_;  // guards tasks_; held to add or to swap the list
    std::vector<std::function<void()>> tasks_;
    std::vector<std::function<void()>> running_;  // main loop only: the list being run
    std::atomic<bool> posted_{false};  // a post is outstanding
};

}  // namespace zorva
