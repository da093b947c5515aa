#include "platform/Dispatch.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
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
// tell that nothing happened between two looks at the loops.
std::atomic<unsigned long long> activityCounter{0};
}  // namespace

// One thread running queued tasks, timed tasks and file-descriptor watches.
class EventLoop : public std::enable_shared_from_this<EventLoop> {
public:
    explicit EventLoop(std::string label) : label_(std::move(label)) {
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~EventLoop() {
        if (wakeFd_ >= 0) close(wakeFd_);
    }

    void start();
    // Drops pending work and stops the thread: joins it, or lets it finish its
    // current task when called from the loop itself.
    void stop();
    bool isRunning() const {
        std::lock_guard lock(mutex_);
        return threadActive_ && !stopping_;
    }
    bool isCurrent() const { return std::this_thread::get_id() == threadId_.load(); }

    // The wake goes out under the same lock as the push: once the lock is
    // released the loop may run the task, and a task that holds the last
    // reference to its queue ends the loop and closes the descriptor.
    void post(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        if (stopping_) return;  // the loop is going away: the task is dropped
        ready_.push_back(std::move(task));
        ++activityCounter;
        wakeLocked();
    }
    void postAt(double deadline, std::shared_ptr<DelayedTask::State> state, std::function<void()> task) {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        timed_.emplace(std::make_pair(deadline, nextSequence_++), Timed{std::move(state), std::move(task)});
        ++activityCounter;
        wakeLocked();
    }
    int addWatch(int fd, std::function<void()> callback) {
        std::lock_guard lock(mutex_);
        const int id = ++nextWatchId_;
        watches_[id] = Watch{fd, std::make_shared<std::function<void()>>(std::move(callback))};
        wakeLocked();
        return id;
    }
    void removeWatch(int id) {
        std::lock_guard lock(mutex_);
        watches_.erase(id);
        wakeLocked();
    }
    void wake() {
        std::lock_guard lock(mutex_);
        wakeLocked();
    }
    bool isIdle(double now) const {
        std::lock_guard lock(mutex_);
        if (running_ || !ready_.empty()) return false;
        for (const auto& [key, timed] : timed_) {
            if (key.first > now) break;
            if (!timed.state || !timed.state->cancelled.load()) return false;
        }
        return true;
    }
    const std::string& label() const { return label_; }

private:
    struct Timed {
        std::shared_ptr<DelayedTask::State> state;
        std::function<void()> task;
    };
    struct Watch {
        int fd;
        std::shared_ptr<std::function<void()>> callback;
    };

    void wakeLocked() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = write(wakeFd_, &one, sizeof one);
    }
    void run(unsigned long long generation);

    const std::string label_;
    int wakeFd_ = -1;
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> ready_;
    std::multimap<std::pair<double, unsigned long long>, Timed> timed_;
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

namespace {
std::mutex registryMutex;
std::vector<std::weak_ptr<EventLoop>>& registry() {
    static std::vector<std::weak_ptr<EventLoop>> loops;
    return loops;
}
void registerLoop(const std::shared_ptr<EventLoop>& loop) {
    std::lock_guard lock(registryMutex);
    auto& loops = registry();
    std::erase_if(loops, [](const auto& weak) { return weak.expired(); });
    loops.push_back(loop);
}
std::vector<std::shared_ptr<EventLoop>> liveLoops() {
    std::lock_guard lock(registryMutex);
    std::vector<std::shared_ptr<EventLoop>> loops;
    for (const auto& weak : registry())
        if (auto loop = weak.lock()) loops.push_back(std::move(loop));
    return loops;
}
}  // namespace

void EventLoop::start() {
    std::lock_guard lock(mutex_);
    if (threadActive_) return;
    threadActive_ = true;
    const unsigned long long generation = ++generation_;
    auto self = shared_from_this();
    thread_ = std::thread([self, generation] { self->run(generation); });
    threadId_.store(thread_.get_id());
}

void EventLoop::stop() {
    std::thread thread;
    std::deque<std::function<void()>> dropped;
    std::multimap<std::pair<double, unsigned long long>, Timed> droppedTimed;
    {
        std::lock_guard lock(mutex_);
        // A thread of an older generation leaves its loop at the next look.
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
    {
        std::lock_guard lock(mutex_);
        threadActive_ = false;
        stopping_ = false;
        threadId_.store(std::thread::id{});
    }
    // Dropped tasks are destroyed outside the lock: their captures may own
    // objects whose destructors post work elsewhere.
    dropped.clear();
    droppedTimed.clear();
    ++activityCounter;
}

void EventLoop::run(unsigned long long generation) {
    std::string name = label_.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<std::function<void()>>> watchCallbacks;
    std::unique_lock lock(mutex_);
    while (generation_ == generation) {
        const double now = Clock::hostTime();
        std::function<void()> task;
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
                while (read(wakeFd_, &value, sizeof value) > 0) {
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

// ---------------------------------------------------------------------------

SerialQueue::SerialQueue(std::string label, QueuePriority priority)
    : label_(std::move(label)), priority_(priority), loop_(std::make_shared<EventLoop>(label_)) {
    registerLoop(loop_);
    loop_->start();
}

SerialQueue::~SerialQueue() { loop_->stop(); }

void SerialQueue::async(std::function<void()> task) { loop_->post(std::move(task)); }

DelayedTask SerialQueue::asyncAfter(double delaySeconds, std::function<void()> task) {
    DelayedTask handle;
    handle.state_ = std::make_shared<DelayedTask::State>();
    const double delay = delaySeconds > 0 ? delaySeconds : 0.0;
    loop_->postAt(Clock::hostTime() + delay, handle.state_, std::move(task));
    return handle;
}

void SerialQueue::sync(const std::function<void()>& task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    async([&] {
        task();
        done.set_value();
    });
    finished.wait();
}

bool SerialQueue::isCurrent() const { return loop_->isCurrent(); }

int SerialQueue::addReadWatch(int fd, std::function<void()> onReadable) {
    return loop_->addWatch(fd, std::move(onReadable));
}

void SerialQueue::removeWatch(int id) { loop_->removeWatch(id); }

// ---------------------------------------------------------------------------

struct TimerSource::Shared {
    std::weak_ptr<EventLoop> loop;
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
    shared->loop = queue.loop();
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
    auto loop = shared->loop.lock();
    if (!loop || shared->cancelled.load()) return;
    auto state = std::make_shared<DelayedTask::State>();
    double deadline;
    {
        std::lock_guard lock(shared->mutex);
        shared->pending = state;
        deadline = shared->next;
    }
    loop->postAt(deadline, state, [weak = std::weak_ptr<TimerSource::Shared>(shared)] {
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

// ---------------------------------------------------------------------------

namespace Dispatch {
namespace {
struct MainLoopHolder {
    std::mutex mutex;
    SerialQueue* queue = nullptr;  // created once, never destroyed; its thread comes and goes
};
MainLoopHolder& holder() {
    static MainLoopHolder* h = new MainLoopHolder;
    return *h;
}
}  // namespace

SerialQueue& main() {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    if (!h.queue) h.queue = new SerialQueue("zorva.main", QueuePriority::userInteractive);
    else if (!h.queue->loop()->isRunning()) h.queue->loop()->start();
    return *h.queue;
}

bool isMainThread() {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    return h.queue && h.queue->isCurrent();
}

void shutdownMainLoop() {
    auto& h = holder();
    SerialQueue* queue;
    {
        std::lock_guard lock(h.mutex);
        queue = h.queue;
    }
    // Not under the holder's lock: a task finishing on the main loop may
    // still ask for Dispatch::main().
    if (queue) queue->loop()->stop();
}

bool isMainLoopRunning() {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    return h.queue && h.queue->loop()->isRunning();
}

bool waitUntilIdle(double timeoutSeconds) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + duration<double>(timeoutSeconds);
    int quietPasses = 0;
    while (steady_clock::now() < deadline) {
        const auto before = activityCounter.load();
        bool idle = true;
        const double now = Clock::hostTime();
        for (const auto& loop : liveLoops()) idle = idle && (!loop->isRunning() || loop->isIdle(now));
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
    for (const auto& loop : liveLoops()) loop->wake();
    ++activityCounter;
}

}  // namespace Dispatch

// The main loop's thread must be gone before the library's code is unmapped,
// so that a host can unload and load the plug-in again.
__attribute__((destructor)) static void stopMainLoopOnUnload() { Dispatch::shutdownMainLoop(); }

}  // namespace zorva
