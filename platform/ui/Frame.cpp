#include "platform/ui/Frame.h"

#include <algorithm>

namespace zorva::ui {
namespace {

struct AxisSpec {
    std::optional<double> fixed, min, max;
};

std::optional<double> clampProposal(const AxisSpec& a, std::optional<double> p) {
    if (a.fixed) return a.fixed;
    if (!p) return p;
    double v = *p;
    if (a.min && v < *a.min) v = *a.min;
    if (a.max && v > *a.max) v = *a.max;
    return v;
}

// The frame's own extent along one axis, given the (clamped) proposal and the child's answer.
double resolve(const AxisSpec& a, std::optional<double> clamped, double child) {
    if (a.fixed) return *a.fixed;
    double v = child;
    if (a.min) v = std::max(*a.min, std::min(v, clamped.value_or(v)));
    if (a.max) v = std::min(*a.max, std::max(v, clamped.value_or(v)));
    return v;
}

}  // namespace

Frame::Frame(ViewPtr child, FrameSpec spec) : spec_(spec) { addChild(std::move(child)); }

void Frame::setSpec(const FrameSpec& spec) {
    if (spec == spec_) return;
    spec_ = spec;
    setNeedsLayout();
}

ProposedSize Frame::childProposal(const ProposedSize& p) const {
    return {clampProposal({spec_.width, spec_.minWidth, spec_.maxWidth}, p.width),
            clampProposal({spec_.height, spec_.minHeight, spec_.maxHeight}, p.height)};
}

Size Frame::measure(const ProposedSize& proposal) {
    const ProposedSize inner = childProposal(proposal);
    const Size child = children().empty() ? inner.replacingUnspecified({0, 0}) : children()[0]->measure(inner);
    return {resolve({spec_.width, spec_.minWidth, spec_.maxWidth}, inner.width, child.width),
            resolve({spec_.height, spec_.minHeight, spec_.maxHeight}, inner.height, child.height)};
}

void Frame::layoutChildren(Size size) {
    if (children().empty()) return;
    const Size child = children()[0]->measure(childProposal(ProposedSize::of(size)));
    children()[0]->place({alignOffset(spec_.alignment.horizontal, size.width, child.width),
                          alignOffset(spec_.alignment.vertical, size.height, child.height), child.width, child.height});
}

}  // namespace zorva::ui
