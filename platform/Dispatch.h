#pragma once
// Serial work queues, the library's main loop, repeating timers and
// cancellable delayed tasks.
//
// The main loop is one thread per process that stands for the "main thread"
// of the design: every published value is assigned there and every view lives
// there. It starts on first use and is stopped and joined by
// Dispatch::shutdownMainLoop() (called when the library unloads), after which
// a later use starts it again.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Export.h"

namespace zorva {

enum class QueuePriority { background, utility, userInitiated, userInteractive };

class EventLoop;  // private implementation shared by queues and the main loop

// A handle to a scheduled one-shot task; cancel() stops it from running if it
// has not started. Dropping the handle does not cancel.
class ZORVA_API DelayedTask {
public:
    DelayedTask() = default;
    void cancel();
    bool isCancelled() const;
    explicit operator bool() const { return static_cast<bool>(state_); }

    struct State;  // the cancellation flag the loop checks

private:
    friend class SerialQueue;
    std::shared_ptr<State> state_;
};

class TimerSource;

// A named worker thread that runs tasks one at a time in the order queued.
// Destroying the queue drops tasks that have not started and joins the thread
// (or, when destroyed from one of its own tasks, lets the thread finish after
// that task).
class ZORVA_API SerialQueue {
public:
    explicit SerialQueue(std::string label, QueuePriority priority = QueuePriority::utility);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    QueuePriority priority() const { return priority_; }

    void async(std::function<void()> task);
    // Runs task at Clock::hostTime() + max(delaySeconds, 0) unless cancelled.
    DelayedTask asyncAfter(double delaySeconds, std::function<void()> task);
    // Runs task on the queue and waits for it. Running it inline when called
    // from the queue itself.
    void sync(const std::function<void()>& task);
    bool isCurrent() const;

    // Watches a file descriptor for input; the callback runs on this queue.
    // Returns an id for removeWatch.
    int addReadWatch(int fd, std::function<void()> onReadable);
    void removeWatch(int id);

    std::shared_ptr<EventLoop> loop() const { return loop_; }

private:
    friend class TimerSource;
    std::string label_;
    QueuePriority priority_;
    std::shared_ptr<EventLoop> loop_;
};

// A repeating timer on a queue: first firing at now + firstDelaySeconds, then
// every intervalSeconds. A timer that fell behind fires once and resumes the
// cadence from the present (no burst of catch-up firings). The leeway is how
// late a firing may be; the loop fires as close to the deadline as it can.
// Destroying or cancelling the timer stops it; a handler already running
// finishes.
class ZORVA_API TimerSource {
public:
    static std::unique_ptr<TimerSource> start(SerialQueue& queue, double firstDelaySeconds,
                                              double intervalSeconds, double leewaySeconds,
                                              std::function<void()> handler);
    ~TimerSource();
    void cancel();

    struct Shared;  // state shared with the scheduled firings

private:
    TimerSource() = default;
    std::shared_ptr<Shared> shared_;
};

namespace Dispatch {

// The library's main loop (started on first use).
ZORVA_API SerialQueue& main();
ZORVA_API bool isMainThread();
// Stops and joins the main loop; pending tasks are dropped. Safe to call when
// it is not running. Must not be called from the main loop itself.
ZORVA_API void shutdownMainLoop();
ZORVA_API bool isMainLoopRunning();

// For tests: waits until the main loop and every queue have nothing due to run
// and are not running anything. Returns false on timeout (real seconds).
ZORVA_API bool waitUntilIdle(double timeoutSeconds = 10.0);

// Wakes every loop so that it re-reads the clock (used by Clock::setCurrent
// and ManualClock).
ZORVA_API void clockChanged();

}  // namespace Dispatch

// Wraps f so that it runs only while owner is alive, holding it weakly:
// queued work never prolongs its owner's life.
template <class T, class F>
std::function<void()> weakly(const std::shared_ptr<T>& owner, F f) {
    return [weak = std::weak_ptr<T>(owner), f = std::move(f)]() mutable {
        if (auto strong = weak.lock()) f(*strong);
    };
}

}  // namespace zorva
