#include "platform/ui/Slider.h"

#include <algorithm>

namespace zorva::ui {

Slider::Slider(Binding<double> value, double minimum, double maximum) : value_(std::move(value)), min_(minimum), max_(maximum) {}

double Slider::valueAt(double x) const {
    const double travel = std::max(size().width - kKnobDiameter, 1.0);
    const double t = std::clamp((x - kKnobDiameter / 2) / travel, 0.0, 1.0);
    return min_ + t * (max_ - min_);
}

double Slider::positionOf(double value) const {
    const double travel = std::max(size().width - kKnobDiameter, 0.0);
    const double t = max_ > min_ ? std::clamp((value - min_) / (max_ - min_), 0.0, 1.0) : 0.0;
    return kKnobDiameter / 2 + t * travel;
}

void Slider::draw(Canvas& canvas) {
    const double cy = size().height / 2;
    const double x = positionOf(value_.get ? value_.get() : min_);
    const Rect track{kKnobDiameter / 2 - 2, cy - 2, size().width - kKnobDiameter + 4, 4};
    canvas.fill(Path::capsule(track), Color::white(0.2));
    canvas.fill(Path::capsule({track.x, track.y, x - track.x, 4}), Color::accent());
    const Rect knob{x - kKnobDiameter / 2, cy - kKnobDiameter / 2, kKnobDiameter, kKnobDiameter};
    canvas.fill(Path::ellipse(knob.offset(0, 0.5)), Color::black(0.3));
    canvas.fill(Path::ellipse(knob), Color::rgb(0.85, 0.85, 0.87));
}

void Slider::pointerEvent(const PointerEvent& event) {
    if (event.phase != PointerEvent::Phase::down && event.phase != PointerEvent::Phase::drag) return;
    if (value_.set) value_.set(valueAt(event.location.x));
    setNeedsDisplay();
}

}  // namespace zorva::ui
