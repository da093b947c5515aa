#include "platform/DispatchGlobals.h"

namespace zorva::detail {

std::atomic<unsigned long long> activityCounter{0};
std::atomic<bool> unloading{false};
std::mutex globalsMutex;

}  // namespace zorva::detail
