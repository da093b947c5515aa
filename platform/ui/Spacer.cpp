#include "platform/ui/Spacer.h"

#include "platform/ui/Stack.h"

namespace zorva::ui {

Size Spacer::measure(const ProposedSize& proposal) {
    const double w = std::max(proposal.width.value_or(minLength_), minLength_);
    const double h = std::max(proposal.height.value_or(minLength_), minLength_);
    if (const auto* stack = dynamic_cast<const Stack*>(parent())) {
        return stack->axis() == Axis::horizontal ? Size{w, 0} : Size{0, h};
    }
    return {w, h};
}

}  // namespace zorva::ui
