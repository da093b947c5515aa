#include "platform/Doorbell.h"

#include "platform/DoorbellNode.h"
#include "platform/WorkerPool.h"

namespace zorva {

Doorbell::Doorbell(SerialQueue& queue, std::function<void()> handler) : node_(new Node) {
    node_->queue = queue.core_;
    node_->handler = std::make_shared<detail::Task>(std::move(handler));
    detail::WorkerPool::instance().start();
}

Doorbell::~Doorbell() {
    int state = node_->state.load(std::memory_order_acquire);
    while (true) {
        if (state == Node::idle) {
            if (node_->state.compare_exchange_weak(state, Node::dead, std::memory_order_acq_rel)) {
                delete node_;
                return;
            }
        } else if (node_->state.compare_exchange_weak(state, Node::dead, std::memory_order_acq_rel)) {
            return;  // queued: the pool frees it when it takes it off
        }
    }
}

void Doorbell::ring() noexcept {
    int expected = Node::idle;
    if (!node_->state.compare_exchange_strong(expected, Node::queued, std::memory_order_acq_rel)) return;
    detail::WorkerPool::instance().ringDoorbell(node_);
}

}  // namespace zorva
