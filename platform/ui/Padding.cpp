#include "platform/ui/Padding.h"

#include <algorithm>

namespace zorva::ui {

Size Padding::measure(const ProposedSize& p) {
    const double dx = insets_.leading + insets_.trailing, dy = insets_.top + insets_.bottom;
    ProposedSize inner;
    if (p.width) inner.width = std::max(*p.width - dx, 0.0);
    if (p.height) inner.height = std::max(*p.height - dy, 0.0);
    const Size child = children().empty() ? Size{} : children()[0]->measure(inner);
    return {child.width + dx, child.height + dy};
}

void Padding::layoutChildren(Size size) {
    if (children().empty()) return;
    const double w = std::max(size.width - insets_.leading - insets_.trailing, 0.0);
    const double h = std::max(size.height - insets_.top - insets_.bottom, 0.0);
    const Size child = children()[0]->measure(ProposedSize{w, h});
    children()[0]->place({insets_.leading + (w - child.width) / 2, insets_.top + (h - child.height) / 2, child.width,
                          child.height});
}

}  // namespace zorva::ui
