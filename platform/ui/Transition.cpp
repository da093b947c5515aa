#include "platform/ui/Transition.h"

#include "platform/Clock.h"

namespace zorva::ui {

Transition::Transition(ViewPtr child, bool presented) : presented_(presented), progress_(presented ? 1.0 : 0.0) {
    addChild(std::move(child));
}

void Transition::setPresented(bool presented, std::optional<Animation> animation) {
    if (presented == presented_) return;
    presented_ = presented;
    const double now = Clock::hostTime();
    progress_.set(presented ? 1.0 : 0.0, now, animation);
    if (animation) animateUntil(progress_.endTime());
    setNeedsLayout();
}

Size Transition::measure(const ProposedSize& proposal) {
    if (!presented_ || children().empty()) return {};
    return children()[0]->measure(proposal);
}

void Transition::layoutChildren(Size size) {
    if (children().empty()) return;
    // A leaving child keeps the layout it had when last shown.
    if (presented_) lastShownSize_ = size;
    children()[0]->place(Rect::fromSize(lastShownSize_));
}

Rect Transition::drawingBounds() const {
    const Rect travel{0, -lastShownSize_.height, lastShownSize_.width, 2 * lastShownSize_.height};
    return bounds().unite(travel);
}

void Transition::draw(Canvas& canvas) {
    const double p = progress_.value(Clock::hostTime());
    if (p <= 0 || children().empty()) return;
    CanvasSave saved(canvas);
    canvas.translate(0, -(1 - p) * lastShownSize_.height);
    if (p >= 1) {
        drawChildren(canvas);
        return;
    }
    LayerStyle style;
    style.opacity = p;
    style.bounds = Rect::fromSize(lastShownSize_);
    canvas.beginLayer(style);
    drawChildren(canvas);
    canvas.endLayer();
}

}  // namespace zorva::ui
