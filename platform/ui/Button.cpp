#include "platform/ui/Button.h"

namespace zorva::ui {

Button::Button(ViewPtr label, std::function<void()> action, Style style, Color tint)
    : action_(std::move(action)), style_(style), tint_(tint) {
    addChild(std::move(label));
}

Insets Button::chrome() const { return style_ == Style::bordered ? Insets{3, 8, 3, 8} : Insets{}; }

Size Button::measure(const ProposedSize& proposal) {
    const Insets in = chrome();
    const Size s = children().empty() ? Size{} : children()[0]->measure({});
    return {s.width + in.leading + in.trailing, s.height + in.top + in.bottom};
}

void Button::layoutChildren(Size size) {
    if (children().empty()) return;
    const Size s = children()[0]->measure({});
    children()[0]->place({(size.width - s.width) / 2, (size.height - s.height) / 2, s.width, s.height});
}

void Button::draw(Canvas& canvas) {
    if (style_ == Style::bordered) {
        canvas.fill(Path::roundedRect(bounds(), 5), tint_.fading(pressed_ ? 0.45 : 0.28));
    }
    if (pressed_ && style_ == Style::plain) {
        LayerStyle dim;
        dim.opacity = 0.5;
        dim.bounds = bounds();
        canvas.beginLayer(dim);
        drawChildren(canvas);
        canvas.endLayer();
        return;
    }
    drawChildren(canvas);
}

void Button::pointerEvent(const PointerEvent& event) {
    switch (event.phase) {
        case PointerEvent::Phase::down:
            pressed_ = true;
            setNeedsDisplay();
            break;
        case PointerEvent::Phase::drag:
            if (pressed_ != event.inside) {
                pressed_ = event.inside;
                setNeedsDisplay();
            }
            break;
        case PointerEvent::Phase::up: {
            const bool fire = pressed_ && event.inside;
            pressed_ = false;
            setNeedsDisplay();
            if (fire && action_) action_();
            break;
        }
        default: break;
    }
}

}  // namespace zorva::ui
