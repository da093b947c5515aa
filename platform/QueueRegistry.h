#pragma once
// Inside the dispatch layer: every live queue, held weakly, so that
// Dispatch::waitUntilIdle can look at each.

#include <memory>
#include <vector>

#include "platform/QueueCore.h"

namespace zorva::detail {

class QueueRegistry {
public:
    // Any thread: a queue as it is made.
    static void add(const std::shared_ptr<QueueCore>& core);
    // Any thread: the queues still alive.
    static std::vector<std::shared_ptr<QueueCore>> live();
    // Once everything has stopped for good: frees the list itself.
    static void release();
};

}  // namespace zorva::detail
