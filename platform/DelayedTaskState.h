#pragma once
// Inside the dispatch layer: what a delayed task's handle shares with the
// loop that holds the task. The loop reads the flag when the deadline comes
// and drops a cancelled task unrun.

#include <atomic>

#include "platform/DelayedTask.h"

namespace zorva {

struct DelayedTask::State {
    std::atomic<bool> cancelled{false};  // any thread
};

}  // namespace zorva
