#include "platform/Clock.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/Dispatch.h"

namespace zorva {

namespace {
SteadyClock& steadyClock() {
    static SteadyClock clock;
    return clock;
}
// Read lock-free from any thread, the audio thread included.
std::atomic<Clock*> currentClock{nullptr};
// Clocks that were ever installed stay alive for the life of the process, so
// a reader that loaded the pointer just before a replacement stays safe —
// exit included: the list is never destroyed, since a thread still running
// while static objects are destroyed may read the clock.
std::mutex keepAliveMutex;
std::vector<std::shared_ptr<Clock>>& keepAlive() {
    static auto* clocks = new std::vector<std::shared_ptr<Clock>>;
    return *clocks;
}
}  // namespace

double SteadyClock::now() const {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double Clock::hostTime() {
    Clock* clock = currentClock.load(std::memory_order_acquire);
    return clock ? clock->now() : steadyClock().now();
}

void Clock::setCurrent(std::shared_ptr<Clock> clock) {
    {
        std::lock_guard lock(keepAliveMutex);
        if (clock) {
            bool known = false;
            for (const auto& kept : keepAlive()) known = known || kept == clock;
            if (!known) keepAlive().push_back(clock);
        }
        currentClock.store(clock.get(), std::memory_order_release);
    }
    Dispatch::clockChanged();
}

void ManualClock::advance(double seconds) {
    double expected = now_.load();
    while (!now_.compare_exchange_weak(expected, expected + seconds)) {
    }
    Dispatch::clockChanged();
}

void ManualClock::set(double seconds) {
    now_.store(seconds);
    Dispatch::clockChanged();
}

}  // namespace zorva

namespace zorva {
bool Clock::currentIsManual() {
    Clock* clock = currentClock.load(std::memory_order_acquire);
    return clock && clock->isManual();
}
}  // namespace zorva
