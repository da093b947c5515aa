#include "platform/ui/Wrapper.h"

namespace zorva::ui {

Size Wrapper::measure(const ProposedSize& proposal) {
    return children().empty() ? Size{} : children()[0]->measure(proposal);
}

void Wrapper::layoutChildren(Size size) {
    if (!children().empty()) children()[0]->place(Rect::fromSize(size));
}

}  // namespace zorva::ui
