#include "platform/Dispatch.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/Clock.h"
#include "platform/DispatchAccess.h"
#include "platform/DispatchGlobals.h"
#include "platform/MainLoop.h"
#include "platform/QueueRegistry.h"
#include "platform/WorkerPool.h"

namespace zorva {

using detail::MainLoop;
using detail::WorkerPool;

namespace {

// The main loop's queue: created once, its thread comes and goes.
struct MainLoopHolder {
    std::mutex mutex;
    SerialQueue* queue = nullptr;
    std::shared_ptr<MainLoop> loop;
};
MainLoopHolder* holderPtr = nullptr;  // guarded by globalsMutex
MainLoopHolder& holder() {
    std::lock_guard lock(detail::globalsMutex);
    if (!holderPtr) holderPtr = new MainLoopHolder;
    return *holderPtr;
}

// After everything has stopped for good: nothing of ours runs any more.
void releaseGlobals() {
    MainLoopHolder* h;
    WorkerPool* pool;
    {
        std::lock_guard lock(detail::globalsMutex);
        h = std::exchange(holderPtr, nullptr);
        pool = WorkerPool::takeInstance();
    }
    if (h) {
        delete h->queue;
        delete h;
    }
    delete pool;
    detail::QueueRegistry::release();
}

}  // namespace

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
    if (forGood) detail::unloading.store(true);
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
    if (detail::unloading.load()) releaseGlobals();
}

int threadCount() {
    return WorkerPool::instance().threadCount() + (isMainLoopRunning() ? 1 : 0);
}

bool waitUntilIdle(double timeoutSeconds) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + duration<double>(timeoutSeconds);
    int quietPasses = 0;
    while (steady_clock::now() < deadline) {
        const auto before = detail::activityCounter.load();
        const double now = Clock::hostTime();
        bool idle = WorkerPool::instance().isIdle(now);
        for (const auto& core : detail::QueueRegistry::live()) idle = idle && core->isIdle(now);
        const auto after = detail::activityCounter.load();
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
    ++detail::activityCounter;
}

}  // namespace Dispatch

}  // namespace zorva
