#pragma once
// The dispatch layer: serial work queues, the library's main loop, repeating
// timers, cancellable delayed tasks, and a doorbell that a real-time thread
// rings to start work on a queue. Including this header brings in all of
// them; each has its own header (SerialQueue, DelayedTask, TimerSource,
// Doorbell), and the layer's process-wide operations are declared here.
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
//
// Inside (namespace detail, not for callers): QueueCore is what a queue hands
// its work to, either a PoolQueue on the WorkerPool or the MainLoop;
// QueueRegistry lists the live ones for waitUntilIdle.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/DelayedTask.h"
#include "platform/Doorbell.h"
#include "platform/Export.h"
#include "platform/SerialQueue.h"
#include "platform/TimerSource.h"

namespace zorva {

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
