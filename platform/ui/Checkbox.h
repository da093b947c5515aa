#pragma once
// A checkbox bound to a Boolean, with a label view to its right (6 points
// apart). A click anywhere on box or label toggles it.

#include "platform/ui/Binding.h"
#include "platform/ui/View.h"

namespace zorva::ui {

class Checkbox : public View {
public:
    static constexpr double kBoxSize = 14;
    static constexpr double kLabelGap = 6;

    Checkbox(Binding<bool> value, ViewPtr label);

    bool isOn() const { return value_.get(); }
    Size measure(const ProposedSize& proposal) override;
    void draw(Canvas& canvas) override;
    bool acceptsPointer() const override { return true; }
    void pointerEvent(const PointerEvent& event) override;
    View* hitTest(Point local) override { return allowsHitTesting() && bounds().contains(local) ? this : nullptr; }

protected:
    void layoutChildren(Size size) override;

private:
    Rect boxRect() const;
    Binding<bool> value_;
    bool pressed_ = false;
};

}  // namespace zorva::ui
