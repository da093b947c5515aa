#pragma once
// A serial queue that belongs to one object, whose tasks reach that object
// (holding it weakly). Destroying it drops the tasks that have not started
// and waits for a running one (unless the owner dies inside that very task,
// which then simply finishes: queues own no thread).
//
// Callbacks of other components (a network or DNS-SD thread) post through a
// Poster, which never keeps the queue alive: once the OwnedQueue is gone,
// what they post is dropped. So the queue's last reference can never end up
// on one of their threads.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/Dispatch.h"

namespace zorva {

class OwnedQueue {
    struct Gate {
        std::mutex mutex;  // held while posting, and while the queue is let go
        SerialQueue* queue = nullptr;
    };

public:
    class Poster {
    public:
        // Queues the task unless the queue is gone.
        void async(std::function<void()> task) const {
            std::lock_guard lock(gate_->mutex);
            if (gate_->queue) gate_->queue->async(std::move(task));
        }

    private:
        friend class OwnedQueue;
        explicit Poster(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
        std::shared_ptr<Gate> gate_;
    };

    OwnedQueue(std::string label, QueuePriority priority)
        : queue_(std::make_shared<SerialQueue>(std::move(label), priority)), gate_(std::make_shared<Gate>()) {
        gate_->queue = queue_.get();
    }
    ~OwnedQueue() {
        {
            std::lock_guard lock(gate_->mutex);
            gate_->queue = nullptr;
        }
    }
    OwnedQueue(const OwnedQueue&) = delete;
    OwnedQueue& operator=(const OwnedQueue&) = delete;

    SerialQueue& operator*() const { return *queue_; }
    SerialQueue* operator->() const { return queue_.get(); }
    Poster poster() const { return Poster(gate_); }

private:
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<Gate> gate_;
};

}  // namespace zorva
