#pragma once
// Horizontal and vertical stacks: children side by side along one axis with
// fixed spacing, aligned across it. Space along the axis goes to the least
// flexible children first, so fixed items keep their size and flexible ones
// (spacers, unbounded frames) share what is left equally.

#include "platform/ui/View.h"

namespace zorva::ui {

class Stack : public View {
public:
    // Cross-axis alignment: a HorizontalAlignment for a vertical stack, a
    // VerticalAlignment for a horizontal one (firstTextBaseline aligns the
    // first baselines of the children).
    Stack(Axis axis, double spacing, Alignment alignment, std::vector<ViewPtr> children = {});

    Axis axis() const { return axis_; }
    double spacing() const { return spacing_; }

    Size measure(const ProposedSize& proposal) override;

protected:
    void layoutChildren(Size size) override;

private:
    struct Plan {
        std::vector<Size> sizes;  // per child, zero for collapsed ones
        Size total;
    };
    Plan plan(const ProposedSize& proposal);
    // Positions the children along the axis and across it; returns the
    // cross extent (which baseline alignment may enlarge).
    double arrange(const Plan& p, double crossExtent, bool placeChildren);
    Axis axis_;
    double spacing_;
    Alignment alignment_;
};

class HStack : public Stack {
public:
    explicit HStack(double spacing = 8, VerticalAlignment alignment = VerticalAlignment::center,
                    std::vector<ViewPtr> children = {})
        : Stack(Axis::horizontal, spacing, {HorizontalAlignment::center, alignment}, std::move(children)) {}
};

class VStack : public Stack {
public:
    explicit VStack(double spacing = 8, HorizontalAlignment alignment = HorizontalAlignment::center,
                    std::vector<ViewPtr> children = {})
        : Stack(Axis::vertical, spacing, {alignment, VerticalAlignment::center}, std::move(children)) {}
};

}  // namespace zorva::ui
