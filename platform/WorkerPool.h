#pragma once
// Inside the dispatch layer: a few threads shared by every serial queue.
// Runnable queues wait in a FIFO; a worker takes one, runs a handful of its
// tasks and puts it back at the end if more are waiting, so a busy queue
// cannot starve the others. Delayed tasks wait in one deadline-ordered map.
// Workers sleep on a semaphore, which a doorbell can post without a lock.
//
// Every wake of a worker costs a context switch or two, so only one worker
// sleeps until the earliest deadline; the others sleep until posted. A task
// delayed from a worker wakes nobody (that worker looks at the deadlines
// before it sleeps), nor does one due after the deadline a worker already
// sleeps until.

#include <semaphore.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/Doorbell.h"
#include "platform/QueueCore.h"

namespace zorva::detail {

class PoolQueue;

class WorkerPool {
public:
    // Made on first use (see globalsMutex).
    static WorkerPool& instance();
    // Once everything has stopped for good, under globalsMutex: hands over
    // the pool for the caller to delete; the next instance() would make one
    // afresh.
    static WorkerPool* takeInstance();

    // A queue with tasks waiting; false when the pool is stopping.
    bool schedule(std::shared_ptr<PoolQueue> queue);
    void postAt(double deadline, std::weak_ptr<PoolQueue> queue, std::shared_ptr<DelayedTask::State> state,
                Task task);
    void ringDoorbell(Doorbell::Node* node) noexcept;
    // Starts the workers now, so that a doorbell (which may not start them)
    // always has someone to answer it.
    void start();
    void wakeAll();
    bool isIdle(double now);
    void shutdown();
    int threadCount();
    ~WorkerPool() { sem_destroy(&wake_); }

private:
    WorkerPool() { sem_init(&wake_, 0, 0); }

    struct Timed {
        std::weak_ptr<PoolQueue> queue;
        std::shared_ptr<DelayedTask::State> state;
        Task task;
    };

    void startLocked();
    void run(unsigned long long generation);
    void answerDoorbells();
    void wait(std::optional<double> deadline);

    std::mutex mutex_;
    // Guarded by mutex_:
    std::vector<std::thread> threads_;
    std::deque<std::shared_ptr<PoolQueue>> runnable_;
    std::multimap<TimedKey, Timed> timed_;
    unsigned long long nextSequence_ = 0;
    unsigned long long generation_ = 0;  // a worker of an older generation leaves
    bool stopping_ = false;
    int running_ = 0;  // workers inside a task
    int sleeping_ = 0;  // workers waiting on wake_
    // The earliest deadline a worker sleeps until; none: every sleeping
    // worker waits to be posted.
    std::optional<double> timedSleepUntil_;
    // Any thread, no lock:
    sem_t wake_;
    // Doorbells rung and not yet answered: a lock-free stack, emptied whole.
    std::atomic<Doorbell::Node*> rungDoorbells_{nullptr};
    // Workers between taking doorbells off the stack and posting their
    // handlers: work that is neither on the stack nor on a queue yet.
    std::atomic<int> answeringDoorbells_{0};
};

}  // namespace zorva::detail
