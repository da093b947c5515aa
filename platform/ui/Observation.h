#pragma once
// One thing a view observes (a published value or a signal), subscribed only
// while the view is on screen. View::observe makes these; views never handle
// them directly.
//
// A notification reaches the view only while the observation is live: an
// observation stopped (the view left the screen, stopped observing, or was
// destroyed) during an emission that is already under way is skipped, even
// though the emission's snapshot still holds its callback. Main loop only.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Published.h"

namespace zorva::ui {

// Whether an observation also hands the view the value in force each time
// the view comes on screen.
enum class ObserveFrom {
    current,     // at every appearance, then after every assignment
    nextChange,  // only after assignments made while the view is on screen
};

class Observation {
public:
    // Subscribes `notify` to the observed thing's after-change signal.
    using Connect = std::function<Subscription(std::function<void()> notify)>;

    Observation(std::uint64_t id, ObserveFrom from, std::weak_ptr<const void> observedLifetime, Connect connect,
                std::function<void()> deliver)
        : id_(id), from_(from), observedLifetime_(std::move(observedLifetime)), connect_(std::move(connect)),
          deliver_(std::move(deliver)) {}

    std::uint64_t id() const { return id_; }
    bool isLive() const { return live_; }

    // Subscribes, then delivers the current value if asked to. Nothing when
    // already live, removed, or when the observed thing no longer exists.
    static void start(const std::shared_ptr<Observation>& self) {
        if (self->live_ || self->removed_ || self->observedLifetime_.expired()) return;
        self->live_ = true;
        std::weak_ptr<Observation> weak = self;
        self->subscription_ = self->connect_([weak] {
            if (auto o = weak.lock()) o->deliverIfLive();
        });
        if (self->from_ == ObserveFrom::current) self->deliverIfLive();
    }
    // No callbacks until started again.
    void stop() {
        live_ = false;
        subscription_.reset();
    }
    // Stops for good.
    void remove() {
        removed_ = true;
        stop();
    }

private:
    void deliverIfLive() {
        if (live_ && !observedLifetime_.expired()) deliver_();
    }

    std::uint64_t id_;
    ObserveFrom from_;
    std::weak_ptr<const void> observedLifetime_;  // expires with the observed value or signal
    Connect connect_;
    std::function<void()> deliver_;  // calls the view with the value in force
    Subscription subscription_;
    bool live_ = false;
    bool removed_ = false;
};

}  // namespace zorva::ui
