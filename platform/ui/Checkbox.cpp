#include "platform/ui/Checkbox.h"

#include <algorithm>

namespace zorva::ui {

Checkbox::Checkbox(Binding<bool> value, ViewPtr label) : value_(std::move(value)) {
    if (label) addChild(std::move(label));
}

Size Checkbox::measure(const ProposedSize&) {
    if (children().empty()) return {kBoxSize, kBoxSize};
    const Size s = children()[0]->measure({});
    return {kBoxSize + kLabelGap + s.width, std::max(kBoxSize, s.height)};
}

void Checkbox::layoutChildren(Size size) {
    if (children().empty()) return;
    const Size s = children()[0]->measure({});
    children()[0]->place({kBoxSize + kLabelGap, (size.height - s.height) / 2, s.width, s.height});
}

Rect Checkbox::boxRect() const { return {0, (size().height - kBoxSize) / 2, kBoxSize, kBoxSize}; }

void Checkbox::draw(Canvas& canvas) {
    const Rect box = boxRect();
    if (isOn()) {
        canvas.fill(Path::roundedRect(box, 3.5), Color::accent().fading(pressed_ ? 0.75 : 1));
        Path check;
        check.moveTo({box.x + 3.5, box.y + 7.2}).lineTo({box.x + 6, box.y + 9.8}).lineTo({box.x + 10.6, box.y + 4.2});
        canvas.stroke(check, Color::white(), StrokeStyle::ofWidth(1.8).withCap(LineCap::round).withJoin(LineJoin::round));
    } else {
        canvas.fill(Path::roundedRect(box, 3.5), Color::white(pressed_ ? 0.16 : 0.08));
        canvas.stroke(Path::roundedRect(box.inset(0.5, 0.5), 3), Color::white(0.35), StrokeStyle::ofWidth(1));
    }
    drawChildren(canvas);
}

void Checkbox::pointerEvent(const PointerEvent& event) {
    if (event.phase == PointerEvent::Phase::down) {
        pressed_ = true;
        setNeedsDisplay();
    } else if (event.phase == PointerEvent::Phase::up) {
        const bool toggle = pressed_ && event.inside;
        pressed_ = false;
        setNeedsDisplay();
        if (toggle && value_.set) value_.set(!value_.get());
    }
}

}  // namespace zorva::ui
