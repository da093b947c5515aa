#pragma once
// A doorbell: how a real-time thread starts work on a serial queue without
// waiting.

#include <functional>

#include "platform/Export.h"
#include "platform/SerialQueue.h"

namespace zorva {

// Starts a handler on a queue from a thread that must not wait: ring() takes
// no lock, allocates nothing and makes at most one system call (waking a
// sleeping pool thread). Rings that come while the handler is still due fold
// into one run; a ring while it runs gives one more run after it. The handler
// runs on the queue like any task: it must hold what it uses weakly.
class ZORVA_API Doorbell {
public:
    Doorbell(SerialQueue& queue, std::function<void()> handler);
    // A run queued but not started is dropped; one that has just started
    // finishes, so the handler still holds its owner weakly.
    ~Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    // Any thread, the audio thread included.
    void ring() noexcept;

    struct Node;  // the doorbell's entry in the pool's lock-free list (DoorbellNode.h)

private:
    Node* node_;
};

}  // namespace zorva
