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

// Builders that let a layout description transcribe into one expression:
//
//     vstack(8, HorizontalAlignment::center, {
//         topBar,
//         settingsPanel,
//         hstack(10, VerticalAlignment::center, {meterColumn, analysisColumn}),
//     })
inline std::shared_ptr<HStack> hstack(double spacing, VerticalAlignment alignment, std::vector<ViewPtr> children) {
    return make<HStack>(spacing, alignment, std::move(children));
}
inline std::shared_ptr<HStack> hstack(double spacing, std::vector<ViewPtr> children) {
    return hstack(spacing, VerticalAlignment::center, std::move(children));
}
inline std::shared_ptr<VStack> vstack(double spacing, HorizontalAlignment alignment, std::vector<ViewPtr> children) {
    return make<VStack>(spacing, alignment, std::move(children));
}
inline std::shared_ptr<VStack> vstack(double spacing, std::vector<ViewPtr> children) {
    return vstack(spacing, HorizontalAlignment::center, std::move(children));
}

}  // namespace zorva::ui
