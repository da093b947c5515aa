#pragma once
// Inside the dispatch layer: a doorbell's entry, shared by the Doorbell that
// owns it, the threads that ring it and the WorkerPool that answers it.

#include <atomic>
#include <memory>

#include "platform/Doorbell.h"
#include "platform/QueueCore.h"

namespace zorva {

// `state` is the whole protocol between the ringing thread, the pool and the
// doorbell's owner:
//   idle → queued   ring(): the node goes onto the pool's stack
//   queued → idle   a worker takes it off and queues the handler
//   idle → dead     the owner let go; the owner frees the node
//   queued → dead   the owner let go while it was queued; the worker frees it
struct Doorbell::Node {
    enum : int { idle, queued, dead };
    std::atomic<int> state{idle};
    Node* next = nullptr;  // link in the pool's stack while queued
    std::weak_ptr<detail::QueueCore> queue;
    std::shared_ptr<detail::Task> handler;
};

}  // namespace zorva
