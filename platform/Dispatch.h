#pragma once
// Serial work queues, the library's main loop, repeating timers, cancellable
// delayed tasks, and a doorbell that a real-time thread rings to start work
// on a queue.
//
// Threads. The main loop is one thread per process that stands for the
// "main thread" of the design: every published value is assigned there and
// every view lives there. Serial queues own no thread: they share one small
// pool of worker threads, as libdispatch queues do, which runs each queue's
// tasks one at a time and in the order queued. So a hundred plug-in
// instances cost a hundred queues' bookkeeping, not three hundred threads.
// Both start on first use. Dispatch::shutdown() drops every pending task and
// stops and joins every thread, after which a later use starts them again,
// except when the library unloads (shutdown(true), see LibraryShutdown).
//
// The pool and the main loop run with denormals flushed to zero, so that
// decaying filter states never fall into the slow denormal range.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Export.h"

namespace zorva {

// Kept with each queue as a description of its work; the shared pool runs
// all queues alike.
enum class QueuePriority { background, utility, userInitiated, userInteractive };

namespace detail {
class QueueCore;  // a queue's task list, on the pool or on the main loop
struct DispatchAccess;
}  // namespace detail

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

// Tasks run one at a time, in the order queued, on the shared worker pool
// (or, for Dispatch::main(), on the main loop). Destroying the queue drops
// the tasks that have not started and waits for a running one to finish,
// unless it is destroyed from that task itself, which then finishes alone.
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
    // Runs task on the queue and waits for it; inline when called from the
    // queue itself.
    void sync(const std::function<void()>& task);
    bool isCurrent() const;

    // Main loop only: watches a file descriptor for input and runs the
    // callback on the main loop. Returns an id for removeWatch, or −1 on any
    // other queue.
    int addReadWatch(int fd, std::function<void()> onReadable);
    void removeWatch(int id);

private:
    friend class TimerSource;
    friend class Doorbell;
    friend struct detail::DispatchAccess;
    SerialQueue(std::string label, QueuePriority priority, std::shared_ptr<detail::QueueCore> core);

    std::string label_;
    QueuePriority priority_;
    std::shared_ptr<detail::QueueCore> core_;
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

// Starts a handler on a queue from a thread that must not wait: ring() takes
// no lock, allocates nothing and makes at most one system call (waking a
// sleeping pool thread). Rings that come while the handler is still due fold
// into one run; a ring while it runs gives one more run after it. The handler
// runs on the queue like any task: it must hold what it uses weakly.
class ZORVA_API Doorbell {
public:
    Doorbell(SerialQueue& queue, std::function<void()> handler);
    // A run queued but not started is dropped; one that has just started
    // finishes, so the handler still holds its owner weakly.
    ~Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    // Any thread, the audio thread included.
    void ring() noexcept;

    struct Node;  // the doorbell's entry in the pool's lock-free list

private:
    Node* node_;
};

namespace Dispatch {

// The library's main loop (started on first use).
ZORVA_API SerialQueue& main();
ZORVA_API bool isMainThread();
// Stops and joins the main loop; pending tasks are dropped. Safe to call when
// it is not running. Must not be called from the main loop itself.
ZORVA_API void shutdownMainLoop();
ZORVA_API bool isMainLoopRunning();

// Stops and joins every thread of the dispatch layer (the main loop and the
// worker pool): tasks not started are dropped, running ones finish first.
// Must not be called from a task. A later use starts them again, unless
// `forGood` is set (the library is being unloaded): then every later post is
// dropped and nothing starts again.
ZORVA_API void shutdown(bool forGood = false);

// The library's last step before it is unmapped, after shutdown(true) and
// after everything that still calls into the dispatch layer (a view's
// presenter removing its watch) is gone: frees the layer's own process-wide
// objects, so that a library loaded and unloaded again and again leaves
// nothing behind.
ZORVA_API void releaseAfterShutdown();

// Threads the dispatch layer runs now (main loop and pool workers).
ZORVA_API int threadCount();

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
