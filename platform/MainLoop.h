#pragma once
// Inside the dispatch layer: the library's main loop. One thread runs queued
// tasks, timed tasks and file-descriptor watches, woken through an eventfd.
// The thread comes and goes (start, stop); the loop object stays.

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/QueueCore.h"

namespace zorva::detail {

class MainLoop final : public QueueCore {
public:
    explicit MainLoop(std::string label) : label_(std::move(label)) {}
    ~MainLoop() override { closeWakeFd(); }

    void start();
    // Drops pending work and stops the thread: joins it, or lets it finish its
    // current task when called from the loop itself.
    void stop();
    bool isRunning() const;
    bool isCurrent() const override { return std::this_thread::get_id() == threadId_.load(); }

    // The wake goes out under the same lock as the push: once the lock is
    // released the loop may run the task.
    void post(Task task) override;
    void postAt(double deadline, std::shared_ptr<DelayedTask::State> state, Task task) override;
    int addWatch(int fd, Task callback) override;
    void removeWatch(int id) override;
    // Makes the loop look at its work and the clock again.
    void wake();
    bool isIdle(double now) const override;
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

    void wakeLocked();
    void closeWakeFd();
    void run(unsigned long long generation);

    const std::string label_;
    mutable std::mutex mutex_;
    // Guarded by mutex_:
    int wakeFd_ = -1;  // open while a thread runs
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
    // Any thread reads:
    std::atomic<std::thread::id> threadId_{};
};

}  // namespace zorva::detail
