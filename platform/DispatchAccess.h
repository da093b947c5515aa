#pragma once
// Inside the dispatch layer: the door to a SerialQueue's private side, for
// the layer's own code (the main queue is a SerialQueue on the MainLoop).

#include <memory>
#include <string>

#include "platform/QueueCore.h"
#include "platform/SerialQueue.h"

namespace zorva::detail {

struct DispatchAccess {
    static const std::shared_ptr<QueueCore>& core(const SerialQueue& queue) { return queue.core_; }
    static SerialQueue* makeQueue(std::string label, QueuePriority priority, std::shared_ptr<QueueCore> core) {
        return new SerialQueue(std::move(label), priority, std::move(core));
    }
};

}  // namespace zorva::detail
