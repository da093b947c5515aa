#pragma once
// Inside the dispatch layer: the state that every queue, the worker pool and
// the main loop share.

#include <atomic>
#include <mutex>

namespace zorva::detail {

// Every post and every finished task moves this counter, so waitUntilIdle can
// tell that nothing happened between two looks at the queues.
extern std::atomic<unsigned long long> activityCounter;

// Set for good when the library unloads: nothing may start a thread then.
extern std::atomic<bool> unloading;

// The dispatch layer's process-wide objects (the worker pool, the main
// queue's holder, the queue registry) are made on first use and never
// destroyed by static destructors (at process exit those run before the
// library's own unload code); Dispatch::releaseAfterShutdown() frees them, so
// that a library loaded and unloaded again and again leaves nothing behind.
// This guards the making and freeing of the pool and the holder (the
// registry has its own lock).
extern std::mutex globalsMutex;

}  // namespace zorva::detail
