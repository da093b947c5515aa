#include "platform/WorkerPool.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/Clock.h"
#include "platform/DelayedTaskState.h"
#include "platform/DispatchGlobals.h"
#include "platform/DispatchThread.h"
#include "platform/DoorbellNode.h"
#include "platform/PoolQueue.h"

namespace zorva::detail {

namespace {

std::atomic<WorkerPool*> poolPtr{nullptr};  // made under globalsMutex

// Whether this thread is one of the pool's workers.
thread_local bool onPoolWorker = false;
// Set while a worker hands due tasks to their queues: it runs them next
// itself, so scheduling those queues wakes nobody.
thread_local bool queueingDueTasks = false;

}  // namespace

WorkerPool& WorkerPool::instance() {
    if (WorkerPool* pool = poolPtr.load(std::memory_order_acquire)) return *pool;
    std::lock_guard lock(globalsMutex);
    if (!poolPtr.load()) poolPtr.store(new WorkerPool, std::memory_order_release);
    return *poolPtr.load();
}

WorkerPool* WorkerPool::takeInstance() { return poolPtr.exchange(nullptr); }

int WorkerPool::threadCount() {
    std::lock_guard lock(mutex_);
    return int(threads_.size());
}

void WorkerPool::startLocked() {
    if (!threads_.empty() || unloading.load()) return;
    // Two workers at least, so that one long task never holds up every
    // queue; at most four, since the work is light and a host has its own
    // threads to feed.
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned count = std::clamp(cores, 2u, 4u);
    const unsigned long long generation = ++generation_;
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this, generation, i] {
        nameThisThread("zorva.worker." + std::to_string(i));
        flushDenormalsOnThisThread();
        onPoolWorker = true;
        run(generation);
    });
}

void WorkerPool::start() {
    std::lock_guard lock(mutex_);
    if (!stopping_) startLocked();
}

bool WorkerPool::schedule(std::shared_ptr<PoolQueue> queue) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || unloading.load()) return false;
        startLocked();
        runnable_.push_back(std::move(queue));
    }
    if (!queueingDueTasks) sem_post(&wake_);
    return true;
}

void WorkerPool::postAt(double deadline, std::weak_ptr<PoolQueue> queue, std::shared_ptr<DelayedTask::State> state,
                        Task task) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || unloading.load()) return;
        startLocked();
        timed_.emplace(TimedKey{deadline, nextSequence_++}, Timed{std::move(queue), std::move(state), std::move(task)});
        ++activityCounter;
        // A worker posting looks at the deadlines before it sleeps; one
        // asleep until this deadline or earlier finds the task then.
        // (A manual clock lets sleepers wait for it without a deadline.)
        wake = !onPoolWorker && (Clock::currentIsManual() || !timedSleepUntil_ || deadline < *timedSleepUntil_);
    }
    if (wake) sem_post(&wake_);
}

void WorkerPool::ringDoorbell(Doorbell::Node* node) noexcept {
    Doorbell::Node* head = rungDoorbells_.load(std::memory_order_relaxed);
    do {
        node->next = head;
    } while (!rungDoorbells_.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
    ++activityCounter;
    sem_post(&wake_);
}

namespace {

// Puts a doorbell's node taken off the stack back to idle, so that its next
// ring is heard again; frees it instead when its owner let go meanwhile.
// Returns whether the owner is still there.
bool releaseDoorbellNode(Doorbell::Node* node) {
    int expected = Doorbell::Node::queued;
    if (node->state.compare_exchange_strong(expected, Doorbell::Node::idle, std::memory_order_acq_rel)) return true;
    delete node;
    return false;
}

// A node taken off the stack whose run is on its queue. The node stays
// queued until the run starts, so that rings meanwhile fold into that run;
// a run dropped unrun (its queue closed) releases it all the same.
struct DoorbellClaim {
    explicit DoorbellClaim(Doorbell::Node* n) : node(n) {}
    ~DoorbellClaim() {
        if (node) releaseDoorbellNode(node);
    }
    DoorbellClaim(const DoorbellClaim&) = delete;
    DoorbellClaim& operator=(const DoorbellClaim&) = delete;
    bool release() { return releaseDoorbellNode(std::exchange(node, nullptr)); }

    Doorbell::Node* node;
};

}  // namespace

// Empties the stack at once (so no node is ever taken off twice) and queues
// each live doorbell's run on its queue.
void WorkerPool::answerDoorbells() {
    if (rungDoorbells_.load(std::memory_order_relaxed) == nullptr) return;
    ++answeringDoorbells_;
    Doorbell::Node* node = rungDoorbells_.exchange(nullptr);
    while (node) {
        Doorbell::Node* next = node->next;
        // Read while the node is queued: its owner cannot free it then.
        auto queue = node->queue.lock();
        auto handler = node->handler;
        if (!queue) {
            releaseDoorbellNode(node);
        } else {
            queue->post([claim = std::make_shared<DoorbellClaim>(node), handler = std::move(handler)] {
                // Idle again before the handler starts: a ring from here on
                // gives one more run after this one.
                if (claim->release()) (*handler)();
            });
        }
        node = next;
    }
    --answeringDoorbells_;
}

void WorkerPool::wakeAll() {
    std::size_t count;
    {
        std::lock_guard lock(mutex_);
        count = threads_.size();
    }
    for (std::size_t i = 0; i < count; ++i) sem_post(&wake_);
}

void WorkerPool::wait(std::optional<double> deadline) {
    if (!deadline || Clock::currentIsManual()) {
        // A manual clock only moves through clockChanged(), which wakes us.
        while (sem_wait(&wake_) != 0 && errno == EINTR) {
        }
        return;
    }
    const double waitSeconds = std::min(std::max(*deadline - Clock::hostTime(), 0.0), 60.0);
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    const auto nanos = static_cast<long long>(waitSeconds * 1e9) + until.tv_nsec;
    until.tv_sec += time_t(nanos / 1000000000LL);
    until.tv_nsec = long(nanos % 1000000000LL);
    sem_clockwait(&wake_, CLOCK_MONOTONIC, &until);
}

void WorkerPool::run(unsigned long long generation) {
    std::vector<std::pair<std::shared_ptr<PoolQueue>, Task>> due;
    while (true) {
        answerDoorbells();
        std::shared_ptr<PoolQueue> queue;
        std::optional<double> sleepUntil;  // this worker's, when it sleeps
        {
            std::lock_guard lock(mutex_);
            if (generation_ != generation) return;
            const double now = Clock::hostTime();
            // Delayed tasks that are due join their queues, in deadline order.
            while (!timed_.empty() && timed_.begin()->first.first <= now) {
                auto node = timed_.extract(timed_.begin());
                auto& timed = node.mapped();
                if (timed.state && timed.state->cancelled.load()) continue;
                if (auto target = timed.queue.lock()) due.emplace_back(std::move(target), std::move(timed.task));
            }
            if (due.empty() && !runnable_.empty()) {
                queue = std::move(runnable_.front());
                runnable_.pop_front();
                ++running_;
            }
            if ((queue || !due.empty()) && !timed_.empty() && !timedSleepUntil_ && sleeping_ > 0) {
                // Off to work with deadlines waiting and nobody asleep until
                // one: a sleeping worker takes over the watch.
                sem_post(&wake_);
            }
            if (!queue && due.empty()) {
                if (!timed_.empty()) {
                    const double deadline = timed_.begin()->first.first;
                    if (!timedSleepUntil_ || deadline < *timedSleepUntil_) timedSleepUntil_ = sleepUntil = deadline;
                }
                ++sleeping_;
            }
        }
        if (!due.empty()) {
            queueingDueTasks = true;
            for (auto& [target, task] : due) target->post(std::move(task));
            queueingDueTasks = false;
            due.clear();
            ++activityCounter;
            continue;
        }
        if (queue) {
            const bool more = queue->runSome(16);
            std::lock_guard lock(mutex_);
            --running_;
            if (more) {
                if (stopping_ || generation_ != generation)
                    queue->abandon();
                else
                    runnable_.push_back(std::move(queue));
            }
            continue;
        }
        wait(sleepUntil);
        std::lock_guard lock(mutex_);
        --sleeping_;
        // Awake: no longer watching the deadline it slept until.
        if (sleepUntil && timedSleepUntil_ == sleepUntil) timedSleepUntil_.reset();
    }
}

bool WorkerPool::isIdle(double now) {
    // In this order: a stack seen empty because a worker took it off is
    // then seen in answeringDoorbells_ until the handlers are posted.
    if (rungDoorbells_.load() != nullptr || answeringDoorbells_.load() != 0) return false;
    std::lock_guard lock(mutex_);
    if (!runnable_.empty() || running_ > 0) return false;
    for (const auto& [key, timed] : timed_) {
        if (key.first > now) break;
        if (!timed.state || !timed.state->cancelled.load()) return false;
    }
    return true;
}

void WorkerPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        ++generation_;
        threads.swap(threads_);
    }
    for (std::size_t i = 0; i < threads.size(); ++i) sem_post(&wake_);
    for (auto& thread : threads) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();  // outside the contract; never leave a thread waiting on itself
        else
            thread.join();
    }
    // Nothing runs now. What waited is destroyed outside the lock, since the
    // captures' destructors may post (and find the pool stopping).
    std::deque<std::shared_ptr<PoolQueue>> runnable;
    std::multimap<TimedKey, Timed> timed;
    {
        std::lock_guard lock(mutex_);
        runnable.swap(runnable_);
        timed.swap(timed_);
    }
    for (auto& queue : runnable) queue->abandon();
    runnable.clear();
    timed.clear();
    Doorbell::Node* node = rungDoorbells_.exchange(nullptr);
    while (node) {
        Doorbell::Node* next = node->next;
        int expected = Doorbell::Node::queued;
        if (!node->state.compare_exchange_strong(expected, Doorbell::Node::idle)) delete node;
        node = next;
    }
    while (sem_trywait(&wake_) == 0) {
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    ++activityCounter;
}

}  // namespace zorva::detail
