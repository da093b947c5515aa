#include "platform/DelayedTask.h"

#include "platform/DelayedTaskState.h"

namespace zorva {

void DelayedTask::cancel() {
    if (state_) state_->cancelled.store(true);
}

bool DelayedTask::isCancelled() const { return state_ && state_->cancelled.load(); }

}  // namespace zorva
