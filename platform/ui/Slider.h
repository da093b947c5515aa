#pragma once
// A continuous horizontal slider bound to a 64-bit value over a closed range.
// Pressing on the track jumps the knob there; dragging follows the pointer.

#include "platform/ui/Binding.h"
#include "platform/ui/View.h"

namespace zorva::ui {

class Slider : public View {
public:
    static constexpr double kKnobDiameter = 16;
    static constexpr double kHeight = 20;

    Slider(Binding<double> value, double minimum, double maximum);

    double minimum() const { return min_; }
    double maximum() const { return max_; }
    // The value a pointer at local x selects.
    double valueAt(double x) const;
    // The knob centre's x for a value.
    double positionOf(double value) const;

    Size measure(const ProposedSize& proposal) override { return {proposal.width.value_or(150), kHeight}; }
    void draw(Canvas& canvas) override;
    bool acceptsPointer() const override { return true; }
    void pointerEvent(const PointerEvent& event) override;

private:
    Binding<double> value_;
    double min_;
    double max_;
};

}  // namespace zorva::ui
