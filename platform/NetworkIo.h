#pragma once
// The process-wide network I/O thread: one Asio context run by one thread.
// It starts on first use; its handlers only make socket calls and hand their
// results on, so nothing on it ever blocks or waits for another thread.
//
// NetworkIo::shutdown() stops and joins the thread and lets go of the
// context (the library calls it before it is unloaded); a later context()
// starts both afresh.

#include <functional>
#include <memory>

#include "platform/Export.h"

namespace asio {
class io_context;
}

namespace zorva::NetworkIo {

// The context the I/O thread runs, starting the thread when none runs.
// Sockets and timers made on it keep this reference, so that the context
// outlives them even across a shutdown().
ZORVA_API std::shared_ptr<asio::io_context> context();

// Runs f on the I/O thread and waits until it has run. Runs it at once when
// called on the I/O thread, or when `context` is no longer the one the thread
// runs (after a shutdown(): nothing else runs that context's work then).
ZORVA_API void runAndWait(const std::shared_ptr<asio::io_context>& context, const std::function<void()>& f);

// True on the I/O thread.
ZORVA_API bool isIoThread();
ZORVA_API bool isRunning();

// Stops and joins the thread, runs the work already handed to it, and
// drops the context, which is freed (with its descriptors and Asio's own
// resolver thread) once no socket made on it remains. Safe to call when
// nothing was started, and again. Not from the I/O thread itself. Call it
// once every connection is closed: one still open stays silent afterwards.
ZORVA_API void shutdown();

// For the library's unload only, when nothing of it runs any more: a
// shutdown(), then the thread's bookkeeping is freed too, so that loading
// and unloading the library leaves nothing behind. A later use starts anew.
ZORVA_API void releaseAfterShutdown();

}  // namespace zorva::NetworkIo
