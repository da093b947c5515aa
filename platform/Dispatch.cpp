#include "platform/Dispatch.h"

#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Clock.h"

namespace zorva {

struct DelayedTask::State {
    std::atomic<bool> cancelled{false};
};

void DelayedTask::cancel() {
    if (state_) state_->cancelled.store(true);
}

bool DelayedTask::isCancelled() const { return state_ && state_->cancelled.load(); }

namespace {

// Every post and every finished task moves this counter, so waitUntilIdle can
// tell that nothing happened between two looks at the queues.
std::atomic<unsigned long long> activityCounter{0};

// Set for good when the library unloads: nothing may start a thread then.
std::atomic<bool> unloading{false};

using Task = std::function<void()>;
using TimedKey = std::pair<double, unsigned long long>;  // deadline, then order of posting

// Denormals flushed to zero (and read as zero) on our own threads: a filter
// state decaying through the denormal range would otherwise cost a hundred
// times its normal price per sample.
void flushDenormalsOnThisThread() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(_mm_getcsr() | 0x8040);  // FTZ | DAZ
#elif defined(__aarch64__)
    std::uint64_t fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    __asm__ __volatile__("msr fpcr, %0" ::"r"(fpcr | (std::uint64_t(1) << 24)));
#endif
}

void nameThisThread(const std::string& label) {
    const std::string name = label.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

namespace detail {

// What a SerialQueue hands its work to: a queue on the worker pool, or the
// main loop.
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

struct DispatchAccess {
    static const std::shared_ptr<QueueCore>& core(const SerialQueue& queue) { return queue.core_; }
    static SerialQueue* makeQueue(std::string label, QueuePriority priority, std::shared_ptr<QueueCore> core) {
        return new SerialQueue(std::move(label), priority, std::move(core));
    }
};

}  // namespace detail

using detail::QueueCore;

namespace {

// The dispatch layer's process-wide objects are made on first use and never
// destroyed by static destructors (at process exit those run before the
// library's own unload code); Dispatch::releaseAfterShutdown() frees them, so
// that a library loaded and unloaded again and again leaves nothing behind.
std::mutex globalsMutex;  // guards the making and freeing of the three below

// Live queues, for waitUntilIdle.
std::mutex registryMutex;
std::vector<std::weak_ptr<QueueCore>>* registryPtr = nullptr;  // guarded by registryMutex
std::vector<std::weak_ptr<QueueCore>>& registry() {
    if (!registryPtr) registryPtr = new std::vector<std::weak_ptr<QueueCore>>;
    return *registryPtr;
}
void registerCore(const std::shared_ptr<QueueCore>& core) {
    std::lock_guard lock(registryMutex);
    auto& cores = registry();
    std::erase_if(cores, [](const auto& weak) { return weak.expired(); });
    cores.push_back(core);
}
std::vector<std::shared_ptr<QueueCore>> liveCores() {
    std::lock_guard lock(registryMutex);
    std::vector<std::shared_ptr<QueueCore>> cores;
    for (const auto& weak : registry())
        if (auto core = weak.lock()) cores.push_back(std::move(core));
    return cores;
}

// ===========================================================================
// The worker pool.

class PoolQueue;

// A few threads shared by every serial queue. Runnable queues wait in a FIFO;
// a worker takes one, runs a handful of its tasks and puts it back at the end
// if more are waiting, so a busy queue cannot starve the others. Delayed
// tasks wait in one deadline-ordered map. Workers sleep on a semaphore, which
// a doorbell can post without a lock.
class WorkerPool {
public:
    static WorkerPool& instance();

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
    std::vector<std::thread> threads_;
    std::deque<std::shared_ptr<PoolQueue>> runnable_;
    std::multimap<TimedKey, Timed> timed_;
    unsigned long long nextSequence_ = 0;
    unsigned long long generation_ = 0;  // a worker of an older generation leaves
    bool stopping_ = false;
    int running_ = 0;  // workers inside a task
    sem_t wake_;
    // Doorbells rung and not yet answered: a lock-free stack, emptied whole.
    std::atomic<Doorbell::Node*> rungDoorbells_{nullptr};
    // Workers between taking doorbells off the stack and posting their
    // handlers: work that is neither on the stack nor on a queue yet.
    std::atomic<int> answeringDoorbells_{0};
};

// A serial queue's tasks on the pool.
class PoolQueue final : public QueueCore {
public:
    explicit PoolQueue(std::string label) : label_(std::move(label)) {}

    void post(Task task) override {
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

    void postAt(double deadline, std::shared_ptr<DelayedTask::State> state, Task task) override {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
        }
        WorkerPool::instance().postAt(deadline, std::static_pointer_cast<PoolQueue>(shared_from_this()),
                                      std::move(state), std::move(task));
    }

    bool isCurrent() const override { return runner_.load() == std::this_thread::get_id(); }

    bool isIdle(double) const override {
        std::lock_guard lock(mutex_);
        return !running_ && (ready_.empty() || closed_);
    }

    void close() override {
        std::deque<Task> dropped;
        {
            std::unique_lock lock(mutex_);
            closed_ = true;
            dropped.swap(ready_);
            if (runner_.load() != std::this_thread::get_id()) finished_.wait(lock, [this] { return !running_; });
        }
        ++activityCounter;
        // Dropped tasks are destroyed outside the lock: their captures may
        // own objects whose destructors post work elsewhere.
    }

    // On a worker: runs up to `budget` tasks; true when more are waiting and
    // the queue must go back in line.
    bool runSome(int budget) {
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
        return true;
    }

    // The pool stopped under this queue: what waits is dropped, and the next
    // post schedules it afresh.
    void abandon() {
        std::deque<Task> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(ready_);
        scheduled_ = false;
    }

    const std::string& label() const { return label_; }

private:
    const std::string label_;
    mutable std::mutex mutex_;
    std::condition_variable finished_;  // a task finished (close waits on it)
    std::deque<Task> ready_;
    bool scheduled_ = false;  // in the pool's runnable list or on a worker
    bool running_ = false;
    bool closed_ = false;
    std::atomic<std::thread::id> runner_{};
};

}  // namespace

// A doorbell's entry. `state` is the whole protocol between the ringing
// thread, the pool and the doorbell's owner:
//   idle → queued   ring(): the node goes onto the pool's stack
//   queued → idle   a worker takes it off and queues the handler
//   idle → dead     the owner let go; the owner frees the node
//   queued → dead   the owner let go while it was queued; the worker frees it
struct Doorbell::Node {
    enum : int { idle, queued, dead };
    std::atomic<int> state{idle};
    Node* next = nullptr;  // link in the pool's stack while queued
    std::weak_ptr<QueueCore> queue;
    std::shared_ptr<Task> handler;
};

namespace {

std::atomic<WorkerPool*> poolPtr{nullptr};

WorkerPool& WorkerPool::instance() {
    if (WorkerPool* pool = poolPtr.load(std::memory_order_acquire)) return *pool;
    std::lock_guard lock(globalsMutex);
    if (!poolPtr.load()) poolPtr.store(new WorkerPool, std::memory_order_release);
    return *poolPtr.load();
}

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
    sem_post(&wake_);
    return true;
}

void WorkerPool::postAt(double deadline, std::weak_ptr<PoolQueue> queue, std::shared_ptr<DelayedTask::State> state,
                        Task task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || unloading.load()) return;
        startLocked();
        timed_.emplace(TimedKey{deadline, nextSequence_++}, Timed{std::move(queue), std::move(state), std::move(task)});
        ++activityCounter;
    }
    sem_post(&wake_);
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
        std::optional<double> deadline;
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
            if (!timed_.empty()) deadline = timed_.begin()->first.first;
        }
        if (!due.empty()) {
            for (auto& [target, task] : due) target->post(std::move(task));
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
        wait(deadline);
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

// ===========================================================================
// The main loop: one thread running queued tasks, timed tasks and
// file-descriptor watches, woken through an eventfd.

class MainLoop final : public QueueCore {
public:
    explicit MainLoop(std::string label) : label_(std::move(label)) {}
    ~MainLoop() override { closeWakeFd(); }

    void start();
    // Drops pending work and stops the thread: joins it, or lets it finish its
    // current task when called from the loop itself.
    void stop();
    bool isRunning() const {
        std::lock_guard lock(mutex_);
        return threadActive_ && !stopping_;
    }
    bool isCurrent() const override { return std::this_thread::get_id() == threadId_.load(); }

    // The wake goes out under the same lock as the push: once the lock is
    // released the loop may run the task.
    void post(Task task) override {
        std::unique_lock lock(mutex_);
        if (stopping_ || unloading.load()) {
            lock.unlock();
            return;  // the loop is going away: the task is dropped
        }
        ready_.push_back(std::move(task));
        ++activityCounter;
        wakeLocked();
    }
    void postAt(double deadline, std::shared_ptr<DelayedTask::State> state, Task task) override {
        std::unique_lock lock(mutex_);
        if (stopping_ || unloading.load()) {
            lock.unlock();
            return;
        }
        timed_.emplace(TimedKey{deadline, nextSequence_++}, Timed{std::move(state), std::move(task)});
        ++activityCounter;
        wakeLocked();
    }
    int addWatch(int fd, Task callback) override {
        std::lock_guard lock(mutex_);
        const int id = ++nextWatchId_;
        watches_[id] = Watch{fd, std::make_shared<Task>(std::move(callback))};
        wakeLocked();
        return id;
    }
    void removeWatch(int id) override {
        std::lock_guard lock(mutex_);
        watches_.erase(id);
        wakeLocked();
    }
    void wake() {
        std::lock_guard lock(mutex_);
        wakeLocked();
    }
    bool isIdle(double now) const override {
        std::lock_guard lock(mutex_);
        if (!threadActive_) return true;
        if (running_ || !ready_.empty()) return false;
        for (const auto& [key, timed] : timed_) {
            if (key.first > now) break;
            if (!timed.state || !timed.state->cancelled.load()) return false;
        }
        return true;
    }
    void close() override { stop(); }

private:
    struct Timed {
        std::shared_ptr<DelayedTask::State> state;
        Task task;
    };
    struct Watch {
        int fd;
        std::shared_ptr<Task> callback;
    };

    void wakeLocked() {
        if (wakeFd_ < 0) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = write(wakeFd_, &one, sizeof one);
    }
    void closeWakeFd() {
        if (wakeFd_ >= 0) ::close(wakeFd_);
        wakeFd_ = -1;
    }
    void run(unsigned long long generation);

    const std::string label_;
    int wakeFd_ = -1;  // open while a thread runs
    mutable std::mutex mutex_;
    std::deque<Task> ready_;
    std::multimap<TimedKey, Timed> timed_;
    std::map<int, Watch> watches_;
    unsigned long long nextSequence_ = 0;
    int nextWatchId_ = 0;
    bool running_ = false;
    bool stopping_ = false;      // between the start and the end of stop()
    bool threadActive_ = false;  // a thread was started and stop() has not finished
    unsigned long long generation_ = 0;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
};

void MainLoop::start() {
    std::lock_guard lock(mutex_);
    if (threadActive_ || stopping_ || unloading.load()) return;
    if (wakeFd_ < 0) wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    threadActive_ = true;
    const unsigned long long generation = ++generation_;
    thread_ = std::thread([this, generation] {
        nameThisThread(label_);
        flushDenormalsOnThisThread();
        run(generation);
    });
    threadId_.store(thread_.get_id());
}

void MainLoop::stop() {
    std::thread thread;
    std::deque<Task> dropped;
    std::multimap<TimedKey, Timed> droppedTimed;
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        stopping_ = true;
        dropped.swap(ready_);
        droppedTimed.swap(timed_);
        thread = std::move(thread_);
        wakeLocked();
    }
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
    // Dropped tasks are destroyed outside the lock: their captures may own
    // objects whose destructors post work elsewhere (which is dropped too
    // while stopping_ is set).
    dropped.clear();
    droppedTimed.clear();
    {
        std::lock_guard lock(mutex_);
        // Whatever the dropped tasks' destructors posted is dropped as well.
        ready_.clear();
        timed_.clear();
        threadActive_ = false;
        stopping_ = false;
        threadId_.store(std::thread::id{});
        // The descriptor goes with the thread, so that a library unloaded and
        // loaded again leaks none.
        closeWakeFd();
    }
    ++activityCounter;
}

void MainLoop::run(unsigned long long generation) {
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Task>> watchCallbacks;
    std::unique_lock lock(mutex_);
    while (generation_ == generation) {
        const double now = Clock::hostTime();
        Task task;
        // Due timed work first: it has waited longest.
        while (!timed_.empty() && timed_.begin()->first.first <= now) {
            auto node = timed_.extract(timed_.begin());
            if (node.mapped().state && node.mapped().state->cancelled.load()) continue;
            task = std::move(node.mapped().task);
            break;
        }
        if (!task && !ready_.empty()) {
            task = std::move(ready_.front());
            ready_.pop_front();
        }
        if (task) {
            running_ = true;
            lock.unlock();
            task();
            task = nullptr;  // destroy captures before the loop is marked idle
            lock.lock();
            running_ = false;
            ++activityCounter;
            continue;
        }

        int timeoutMs = -1;
        if (!timed_.empty() && !Clock::currentIsManual()) {
            const double wait = timed_.begin()->first.first - now;
            timeoutMs = int(std::min(std::ceil(std::max(wait, 0.0) * 1000.0), 60000.0));
        }
        fds.clear();
        watchCallbacks.clear();
        fds.push_back({wakeFd_, POLLIN, 0});
        for (const auto& [id, watch] : watches_) {
            fds.push_back({watch.fd, POLLIN, 0});
            watchCallbacks.push_back(watch.callback);
        }
        lock.unlock();
        const int ready = poll(fds.data(), fds.size(), timeoutMs);
        if (ready > 0) {
            if (fds[0].revents & POLLIN) {
                std::uint64_t value;
                while (read(fds[0].fd, &value, sizeof value) > 0) {
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    lock.lock();
                    const bool stop = generation_ != generation;
                    running_ = !stop;
                    lock.unlock();
                    if (stop) break;
                    (*watchCallbacks[i - 1])();
                    lock.lock();
                    running_ = false;
                    ++activityCounter;
                    lock.unlock();
                }
            }
        }
        watchCallbacks.clear();
        lock.lock();
    }
}

// The main loop's queue: created once, its thread comes and goes.
struct MainLoopHolder {
    std::mutex mutex;
    SerialQueue* queue = nullptr;
    std::shared_ptr<MainLoop> loop;
};
MainLoopHolder* holderPtr = nullptr;  // guarded by globalsMutex
MainLoopHolder& holder() {
    std::lock_guard lock(globalsMutex);
    if (!holderPtr) holderPtr = new MainLoopHolder;
    return *holderPtr;
}

// After everything has stopped for good: nothing of ours runs any more.
void releaseGlobals() {
    MainLoopHolder* h;
    WorkerPool* pool;
    {
        std::lock_guard lock(globalsMutex);
        h = std::exchange(holderPtr, nullptr);
        pool = poolPtr.exchange(nullptr);
    }
    if (h) {
        delete h->queue;
        delete h;
    }
    delete pool;
    std::lock_guard lock(registryMutex);
    delete std::exchange(registryPtr, nullptr);
}

}  // namespace

// ===========================================================================

SerialQueue::SerialQueue(std::string label, QueuePriority priority)
    : label_(std::move(label)), priority_(priority), core_(std::make_shared<PoolQueue>(label_)) {
    registerCore(core_);
}

SerialQueue::SerialQueue(std::string label, QueuePriority priority, std::shared_ptr<QueueCore> core)
    : label_(std::move(label)), priority_(priority), core_(std::move(core)) {
    registerCore(core_);
}

SerialQueue::~SerialQueue() { core_->close(); }

void SerialQueue::async(std::function<void()> task) { core_->post(std::move(task)); }

DelayedTask SerialQueue::asyncAfter(double delaySeconds, std::function<void()> task) {
    DelayedTask handle;
    handle.state_ = std::make_shared<DelayedTask::State>();
    const double delay = delaySeconds > 0 ? delaySeconds : 0.0;
    core_->postAt(Clock::hostTime() + delay, handle.state_, std::move(task));
    return handle;
}

void SerialQueue::sync(const std::function<void()>& task) {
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
    async([&task, signal = std::move(signal)] { task(); });
    finished.wait();
}

bool SerialQueue::isCurrent() const { return core_->isCurrent(); }

int SerialQueue::addReadWatch(int fd, std::function<void()> onReadable) {
    return core_->addWatch(fd, std::move(onReadable));
}

void SerialQueue::removeWatch(int id) { core_->removeWatch(id); }

// ===========================================================================

Doorbell::Doorbell(SerialQueue& queue, std::function<void()> handler) : node_(new Node) {
    node_->queue = queue.core_;
    node_->handler = std::make_shared<Task>(std::move(handler));
    WorkerPool::instance().start();
}

Doorbell::~Doorbell() {
    int state = node_->state.load(std::memory_order_acquire);
    while (true) {
        if (state == Node::idle) {
            if (node_->state.compare_exchange_weak(state, Node::dead, std::memory_order_acq_rel)) {
                delete node_;
                return;
            }
        } else if (node_->state.compare_exchange_weak(state, Node::dead, std::memory_order_acq_rel)) {
            return;  // queued: the pool frees it when it takes it off
        }
    }
}

void Doorbell::ring() noexcept {
    int expected = Node::idle;
    if (!node_->state.compare_exchange_strong(expected, Node::queued, std::memory_order_acq_rel)) return;
    WorkerPool::instance().ringDoorbell(node_);
}

// ===========================================================================

struct TimerSource::Shared {
    std::weak_ptr<QueueCore> queue;
    std::function<void()> handler;
    double interval = 0;
    std::atomic<bool> cancelled{false};
    std::mutex mutex;  // guards next and pending
    double next = 0;
    std::shared_ptr<DelayedTask::State> pending;
};

namespace {
void scheduleTimer(const std::shared_ptr<TimerSource::Shared>& shared);
}

std::unique_ptr<TimerSource> TimerSource::start(SerialQueue& queue, double firstDelaySeconds,
                                                double intervalSeconds, [[maybe_unused]] double leewaySeconds,
                                                std::function<void()> handler) {
    std::unique_ptr<TimerSource> timer(new TimerSource);
    auto shared = std::make_shared<Shared>();
    shared->queue = queue.core_;
    shared->handler = std::move(handler);
    // A zero or negative interval would spin; a millisecond is the floor.
    shared->interval = intervalSeconds > 1e-3 ? intervalSeconds : 1e-3;
    shared->next = Clock::hostTime() + (firstDelaySeconds > 0 ? firstDelaySeconds : 0.0);
    timer->shared_ = shared;
    scheduleTimer(shared);
    return timer;
}

namespace {
void scheduleTimer(const std::shared_ptr<TimerSource::Shared>& shared) {
    auto queue = shared->queue.lock();
    if (!queue || shared->cancelled.load()) return;
    auto state = std::make_shared<DelayedTask::State>();
    double deadline;
    {
        std::lock_guard lock(shared->mutex);
        shared->pending = state;
        deadline = shared->next;
    }
    queue->postAt(deadline, state, [weak = std::weak_ptr<TimerSource::Shared>(shared)] {
        auto shared = weak.lock();
        if (!shared || shared->cancelled.load()) return;
        shared->handler();
        if (shared->cancelled.load()) return;
        {
            std::lock_guard lock(shared->mutex);
            const double now = Clock::hostTime();
            shared->next += shared->interval;
            // Fell behind: fire once, then keep the cadence from now.
            if (shared->next <= now) shared->next = now + shared->interval;
        }
        scheduleTimer(shared);
    });
}
}  // namespace

void TimerSource::cancel() {
    if (!shared_) return;
    shared_->cancelled.store(true);
    std::lock_guard lock(shared_->mutex);
    if (shared_->pending) shared_->pending->cancelled.store(true);
}

TimerSource::~TimerSource() { cancel(); }

// ===========================================================================

namespace Dispatch {

SerialQueue& main() {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    if (!h.queue) {
        h.loop = std::make_shared<MainLoop>("zorva.main");
        h.queue = detail::DispatchAccess::makeQueue("zorva.main", QueuePriority::userInteractive, h.loop);
    }
    // Never restarted while the library unloads: a task finishing on another
    // thread must not bring the loop back under the unmapping.
    if (!h.loop->isRunning()) h.loop->start();
    return *h.queue;
}

bool isMainThread() {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    return h.loop && h.loop->isCurrent();
}

void shutdownMainLoop() {
    auto& h = holder();
    std::shared_ptr<MainLoop> loop;
    {
        std::lock_guard lock(h.mutex);
        loop = h.loop;
    }
    // Not under the holder's lock: a task finishing on the main loop may
    // still ask for Dispatch::main().
    if (loop) loop->stop();
}

bool isMainLoopRunning() {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    return h.loop && h.loop->isRunning();
}

void shutdown(bool forGood) {
    if (forGood) unloading.store(true);
    // The main loop first: its tasks post to the queues, rarely the reverse.
    // Then the pool, and the main loop once more for whatever the pool's last
    // tasks posted there (nothing, when unloading: posts are dropped).
    shutdownMainLoop();
    WorkerPool::instance().shutdown();
    shutdownMainLoop();
}

void releaseAfterShutdown() {
    // Only after a shutdown for good: otherwise a later use would make the
    // objects again, and threads with them.
    if (unloading.load()) releaseGlobals();
}

int threadCount() {
    return WorkerPool::instance().threadCount() + (isMainLoopRunning() ? 1 : 0);
}

bool waitUntilIdle(double timeoutSeconds) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + duration<double>(timeoutSeconds);
    int quietPasses = 0;
    while (steady_clock::now() < deadline) {
        const auto before = activityCounter.load();
        const double now = Clock::hostTime();
        bool idle = WorkerPool::instance().isIdle(now);
        for (const auto& core : liveCores()) idle = idle && core->isIdle(now);
        const auto after = activityCounter.load();
        // Two quiet passes in a row: a task that was about to post between
        // the looks would have moved the counter.
        quietPasses = (idle && before == after) ? quietPasses + 1 : 0;
        if (quietPasses >= 2) return true;
        std::this_thread::sleep_for(microseconds(200));
    }
    return false;
}

void clockChanged() {
    {
        auto& h = holder();
        std::shared_ptr<MainLoop> loop;
        {
            std::lock_guard lock(h.mutex);
            loop = h.loop;
        }
        if (loop) loop->wake();
    }
    WorkerPool::instance().wakeAll();
    ++activityCounter;
}

}  // namespace Dispatch

}  // namespace zorva

