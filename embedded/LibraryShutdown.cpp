#include "embedded/LibraryShutdown.h"

#include "embedded/NativeView.h"
#include "platform/Dispatch.h"
#include "platform/NetworkIo.h"
#include "platform/UserDefaults.h"
#include "platform/ui/TextLayout.h"

namespace zorva {

// The one place where the library stops everything it runs. The order
// matters: threads first (so that nothing of ours runs any more and nothing
// can start again), then what those threads left behind, then the dispatch
// layer's own objects, which the steps before may still use.
void shutdownLibraryThreads() {
    // 1. The main loop and the worker pool: pending tasks are dropped (a
    //    queued settings update lets go of its session here), a running task
    //    finishes, both threads are joined; every later post is dropped and
    //    no thread starts again.
    Dispatch::shutdown(true);

    // 2. The network I/O thread of the stream receiver (process-wide, with
    //    Asio's resolver thread) is stopped and joined, once the queues that
    //    post to it have stopped.
    NetworkIo::shutdown();

    // 3. Views released by their sessions while an embedder still held their
    //    window: their X windows and connections close now.
    NativeView::releaseAwaitingViews();

    // 4. What the views shared: the per-thread Pango contexts of the threads
    //    that laid out text, and the preferences store with its folder watch.
    ui::TextLayout::releaseSharedContexts();
    UserDefaults::releaseShared();

    // 5. Last: the dispatch layer's and the network thread's own objects.
    Dispatch::releaseAfterShutdown();
    NetworkIo::releaseAfterShutdown();
}

}  // namespace zorva

// Runs when the library is unloaded (dlclose) and at process exit, before
// the code is unmapped. Nothing of the library may run after it returns.
__attribute__((destructor)) static void shutdownLibraryOnUnload() { zorva::shutdownLibraryThreads(); }
