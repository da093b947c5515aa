#include "core/StreamPacer.h"

#include <cmath>

namespace zorva {

std::shared_ptr<StreamPacer> StreamPacer::create(std::string label) {
    return std::make_shared<StreamPacer>(Passkey{}, std::move(label));
}

StreamPacer::StreamPacer(Passkey, std::string label) : queue_(std::move(label), QueuePriority::userInteractive) {}

void StreamPacer::setHandler(Handler handler) {
    auto shared = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
    std::lock_guard lock(lock_);
    handler_ = std::move(shared);
}

void StreamPacer::enqueue(std::shared_ptr<PcmBuffer> buffer, double intervalSeconds) {
    {
        std::lock_guard lock(lock_);
        while (pending_.size() >= maxPendingBuffers) pending_.pop_front();
        pending_.push_back(std::move(buffer));
    }
    ensureRunning(intervalSeconds);
}

void StreamPacer::ensureRunning(double intervalSeconds) {
    if (!(intervalSeconds > 0.0)) return;
    queue_->async(weakly(shared_from_this(), [intervalSeconds](StreamPacer& self) {
        if (self.pendingCount() < preRollBuffers) return;
        if (self.timer_ && std::fabs(self.currentIntervalSeconds_ - intervalSeconds) < intervalToleranceSeconds) return;
        if (self.timer_) self.timer_->cancel();
        // The timer counts in whole microseconds.
        const double wholeMicroseconds = std::floor(intervalSeconds * 1e6) / 1e6;
        self.timer_ = TimerSource::start(*self.queue_, wholeMicroseconds, wholeMicroseconds, leewaySeconds,
                                         weakly(self.shared_from_this(), [](StreamPacer& pacer) { pacer.tick(); }));
        self.currentIntervalSeconds_ = intervalSeconds;
    }));
}

void StreamPacer::tick() {
    std::shared_ptr<PcmBuffer> buffer;
    std::shared_ptr<const Handler> handler;
    {
        std::lock_guard lock(lock_);
        if (pending_.empty()) return;  // nothing queued: no catch-up later
        buffer = std::move(pending_.front());
        pending_.pop_front();
        handler = handler_;
    }
    if (handler) (*handler)(buffer);
}

void StreamPacer::stop() {
    queue_->async(weakly(shared_from_this(), [](StreamPacer& self) {
        if (self.timer_) self.timer_->cancel();
        self.timer_.reset();
        self.currentIntervalSeconds_ = 0.0;
    }));
    std::lock_guard lock(lock_);
    pending_.clear();
}

std::size_t StreamPacer::pendingCount() const {
    std::lock_guard lock(lock_);
    return pending_.size();
}

}  // namespace zorva
