#include "platform/TimerSource.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "platform/Clock.h"
#include "platform/DelayedTaskState.h"
#include "platform/QueueCore.h"

namespace zorva {

struct TimerSource::Shared {
    std::weak_ptr<detail::QueueCore> queue;
    std::function<void()> handler;
    double interval = 0;
    bool onGrid = false;  // firings after the first on multiples of the interval
    std::atomic<bool> cancelled{false};
    std::mutex mutex;  // guards next and pending
    double next = 0;
    std::shared_ptr<DelayedTask::State> pending;
};

namespace {

// Posts the next firing at shared->next. Each firing schedules the one after
// it once the handler has returned, so firings never overlap.
void scheduleTimer(const std::shared_ptr<TimerSource::Shared>& shared) {
    auto queue = shared->queue.lock();
    if (!queue || shared->cancelled.load()) return;
    auto state = std::make_shared<DelayedTask::State>();
    double deadline;
    {
        std::lock_guard lock(shared->mutex);
        shared->pending = state;
        deadline = shared->next;
    }
    queue->postAt(deadline, state, [weak = std::weak_ptr<TimerSource::Shared>(shared)] {
        auto shared = weak.lock();
        if (!shared || shared->cancelled.load()) return;
        shared->handler();
        if (shared->cancelled.load()) return;
        {
            std::lock_guard lock(shared->mutex);
            const double now = Clock::hostTime();
            shared->next += shared->interval;
            // Fell behind: fire once, then keep the cadence from now.
            if (shared->next <= now) shared->next = now + shared->interval;
            if (shared->onGrid && !Clock::currentIsManual())
                shared->next = TimerSource::onGrid(shared->next, shared->interval);
        }
        scheduleTimer(shared);
    });
}

}  // namespace

std::unique_ptr<TimerSource> TimerSource::start(SerialQueue& queue, double firstDelaySeconds,
                                                double intervalSeconds, [[maybe_unused]] double leewaySeconds,
                                                std::function<void()> handler) {
    std::unique_ptr<TimerSource> timer(new TimerSource);
    auto shared = std::make_shared<Shared>();
    shared->queue = queue.core_;
    shared->handler = std::move(handler);
    // A zero or negative interval would spin; a millisecond is the floor.
    shared->interval = intervalSeconds > 1e-3 ? intervalSeconds : 1e-3;
    shared->next = Clock::hostTime() + (firstDelaySeconds > 0 ? firstDelaySeconds : 0.0);
    shared->onGrid = leewaySeconds >= shared->interval;
    timer->shared_ = shared;
    scheduleTimer(shared);
    return timer;
}

double TimerSource::onGrid(double time, double intervalSeconds) {
    // A hair of tolerance, so that a time already on the grid stays there
    // rather than moving a whole interval on by rounding.
    const double steps = std::ceil(time / intervalSeconds - 1e-9);
    return steps * intervalSeconds;
}

void TimerSource::cancel() {
    if (!shared_) return;
    shared_->cancelled.store(true);
    std::lock_guard lock(shared_->mutex);
    if (shared_->pending) shared_->pending->cancelled.store(true);
}

TimerSource::~TimerSource() { cancel(); }

}  // namespace zorva
