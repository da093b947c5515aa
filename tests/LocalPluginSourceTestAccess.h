#pragma once
// What the tests of the local source reach behind its interface.

#include <cstddef>
#include <future>

#include "embedded/LocalPluginSource.h"

namespace zorva {

struct LocalPluginSourceTestAccess {
    // The FIFO the audio thread writes into now (read on the pushing thread).
    static std::size_t fifoFrames(const LocalPluginSource& source) {
        return source.writeSegment_->fifo.capacityFrames();
    }
    // Holds the consumer until the gate opens, as a stalled system would.
    static void stallConsumer(LocalPluginSource& source, std::shared_future<void> gate) {
        source.intakeQueue_->async([gate] { gate.wait(); });
    }
    // Whether a push is waiting for room in the FIFO (offline rendering).
    static bool pushIsWaiting(const LocalPluginSource& source) { return source.producerWaiting_.load(); }
};

}  // namespace zorva
