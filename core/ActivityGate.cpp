/*
 * Each accessor copies one flag under the lock; a returned value may already be stale.
 */
#include "core/ActivityGate.h"

namespace zorva {

bool ActivityGate::isPaused() const {
    std::lock_guard lock(mutex_);
    return isPaused_;
}

void ActivityGate::setPaused(bool paused) {
    std::lock_guard lock(mutex_);
    isPaused_ = paused;
}

}  // namespace zorva
