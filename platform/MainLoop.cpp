/*
 * Runs queued tasks, timed tasks and descriptor watches one at a time on a single thread that
 * sleeps in poll. Callers change the shared state under mutex_ and write to an eventfd, so the
 * sleeper returns and looks again. Both start and stop raise generation_, and run leaves once the
 * number it was given no longer matches. Tasks and watch callbacks run with the mutex released, so
 * they may post, change watches or call stop themselves.
 */
#include "platform/MainLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/Clock.h"
#include "platform/DelayedTaskState.h"
#include "platform/DispatchGlobals.h"
#include "platform/DispatchThread.h"

namespace zorva::detail {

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
    // run takes mutex_ first, and it is still held here, so no task can start before the id that
    // isCurrent compares is stored.
    threadId_.store(thread_.get_id());
}

// The new generation and the wake end the loop even when it sleeps without a timeout. watches_ is
// left alone, so a later start polls the same descriptors again.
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
        // A thread cannot join itself. Detached, it finishes its current task, finds the
        // generation changed and leaves run without using the closed descriptor.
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

bool MainLoop::isRunning() const {
    std::lock_guard lock(mutex_);
    return threadActive_ && !stopping_;
}

void MainLoop::post(Task task) {
    std::unique_lock lock(mutex_);
    if (stopping_ || unloading.load()) {
        lock.unlock();
        return;  // the loop is going away: the task is dropped
    }
    ready_.push_back(std::move(task));
    ++activityCounter;
    wakeLocked();
}

void MainLoop::postAt(double deadline, std::shared_ptr<DelayedTask::State> state, Task task) {
    std::unique_lock lock(mutex_);
    if (stopping_ || unloading.load()) {
        lock.unlock();
        return;
    }
    // Equal deadlines run in the order posted. The wake makes a sleeping loop work out its timeout
    // again, as this deadline may be the earliest.
    timed_.emplace(TimedKey{deadline, nextSequence_++}, Timed{std::move(state), std::move(task)});
    ++activityCounter;
    wakeLocked();
}

int MainLoop::addWatch(int fd, Task callback) {
    std::lock_guard lock(mutex_);
    const int id = ++nextWatchId_;
    // Shared so that run can copy the pointer and call it unlocked: a watch removed during its own
    // callback does not destroy the function being run.
    watches_[id] = Watch{fd, std::make_shared<Task>(std::move(callback))};
    wakeLocked();
    return id;
}

void MainLoop::removeWatch(int id) {
    std::lock_guard lock(mutex_);
    watches_.erase(id);
    wakeLocked();
}

void MainLoop::wake() {
    std::lock_guard lock(mutex_);
    wakeLocked();
}

bool MainLoop::isIdle(double now) const {
    std::lock_guard lock(mutex_);
    if (!threadActive_) return true;
    if (running_ || !ready_.empty()) return false;
    // Sorted by deadline, so the scan ends at the first one in the future. At now = 10.0, a
    // cancelled entry at 9.5 and a live one at 10.2 leave the loop idle.
    for (const auto& [key, timed] : timed_) {
        if (key.first > now) break;
        if (!timed.state || !timed.state->cancelled.load()) return false;
    }
    return true;
}

void MainLoop::wakeLocked() {
    if (wakeFd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(wakeFd_, &one, sizeof one);
}

void MainLoop::closeWakeFd() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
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
            // Rounded up so that poll does not return just before the deadline: 0.0123 s gives 13
            // ms. With a deadline 300 s away the loop wakes after 60 s and measures again.
            timeoutMs = int(std::min(std::ceil(std::max(wait, 0.0) * 1000.0), 60000.0));
        }
        fds.clear();
        watchCallbacks.clear();
        // Slot 0 is the wake descriptor, so fds[i] belongs to watchCallbacks[i - 1]. A wake
        // written between the unlock and poll is not lost: the eventfd stays readable until
        // drained.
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
        // This may release the last reference to a removed watch's callback, so it comes before
        // the mutex is taken: destructors of its captures may post here.
        watchCallbacks.clear();
        lock.lock();
    }
}

}  // namespace zorva::detail
