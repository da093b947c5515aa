/*
 * Keeps one mutex-guarded list of weak references to queue cores; a snapshot hands out owning
 * pointers, so the cores stay alive while the caller looks at them without the lock.
 */
#include "platform/QueueRegistry.h"

#include <mutex>
#include <utility>

namespace zorva::detail {

namespace {

std::mutex registryMutex;
std::vector<std::weak_ptr<QueueCore>>* registryPtr = nullptr;  // guarded by registryMutex

// Made on first use, never by a static destructor (see globalsMutex).
std::vector<std::weak_ptr<QueueCore>>& registry() {
    if (!registryPtr) registryPtr = new std::vector<std::weak_ptr<QueueCore>>;
    return *registryPtr;
}

}  // namespace

void QueueRegistry::add(const std::shared_ptr<QueueCore>& core) {
    std::lock_guard lock(registryMutex);
    auto& cores = registry();
    // Pruning here keeps dead entries from piling up, since live() only skips them.
    std::erase_if(cores, [](const auto& weak) { return weak.expired(); });
    cores.push_back(core);
}

std::vector<std::shared_ptr<QueueCore>> QueueRegistry::live() {
    std::lock_guard lock(registryMutex);
    std::vector<std::shared_ptr<QueueCore>> cores;
    for (const auto& weak : registry())
        if (auto core = weak.lock()) cores.push_back(std::move(core));
    return cores;
}

void QueueRegistry::release() {
    std::lock_guard lock(registryMutex);
    // Leaves null behind, so a later call starts a new list.
    delete std::exchange(registryPtr, nullptr);
}

}  // namespace zorva::detail
