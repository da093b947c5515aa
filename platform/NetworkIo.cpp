#include "platform/NetworkIo.h"

#include <pthread.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace zorva::NetworkIo {
namespace {

struct Runner {
    // Guards the three below. Held through a whole shutdown(), and while work
    // runs on a context that no thread runs any more, so that such work never
    // meets the thread or other work of that context.
    std::mutex mutex;
    std::shared_ptr<asio::io_context> context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
    std::atomic<std::thread::id> threadId{};
};

// Made on first use and kept (its thread and context come and go) until the
// library lets go of it when it is unloaded.
std::atomic<Runner*> runnerInstance{nullptr};
std::mutex runnerInstanceMutex;

Runner& runner() {
    if (Runner* r = runnerInstance.load(std::memory_order_acquire)) return *r;
    std::lock_guard lock(runnerInstanceMutex);
    if (!runnerInstance.load(std::memory_order_relaxed)) runnerInstance.store(new Runner, std::memory_order_release);
    return *runnerInstance.load(std::memory_order_relaxed);
}

}  // namespace

std::shared_ptr<asio::io_context> context() {
    auto& r = runner();
    std::lock_guard lock(r.mutex);
    if (r.context) return r.context;
    r.context = std::make_shared<asio::io_context>(1);
    r.guard.emplace(asio::make_work_guard(*r.context));
    r.thread = std::thread([context = r.context.get()] {
        pthread_setname_np(pthread_self(), "zorva.net");
        for (;;) {
            try {
                context->run();
                return;
            } catch (...) {
                // A handler that throws must not take the thread down.
            }
        }
    });
    r.threadId.store(r.thread.get_id());
    return r.context;
}

bool isIoThread() { return std::this_thread::get_id() == runner().threadId.load(); }

bool isRunning() {
    auto& r = runner();
    std::lock_guard lock(r.mutex);
    return r.context != nullptr;
}

void runAndWait(const std::shared_ptr<asio::io_context>& context, const std::function<void()>& f) {
    if (!context) return;
    if (isIoThread()) {
        f();
        return;
    }
    auto& r = runner();
    std::promise<void> done;
    {
        std::lock_guard lock(r.mutex);
        if (r.context != context) {
            // Nothing runs this context any more; its objects are ours to touch.
            f();
            return;
        }
        // Posted under the lock: a shutdown() that follows runs it.
        asio::post(*context, [&] {
            f();
            done.set_value();
        });
    }
    done.get_future().wait();
}

void shutdown() {
    // Nothing to stop when the network was never used (and nothing to make).
    Runner* instance = runnerInstance.load(std::memory_order_acquire);
    if (!instance) return;
    auto& r = *instance;
    std::lock_guard lock(r.mutex);
    if (!r.context) return;
    auto context = std::move(r.context);
    r.guard.reset();
    context->stop();
    if (r.thread.joinable()) r.thread.join();
    r.threadId.store(std::thread::id{});
    // Work posted before the stop, such as a close that another thread waits
    // for, still runs, here.
    context->restart();
    try {
        context->poll();
    } catch (...) {
    }
}

void releaseAfterShutdown() {
    shutdown();
    std::lock_guard lock(runnerInstanceMutex);
    delete runnerInstance.exchange(nullptr);
}

}  // namespace zorva::NetworkIo
