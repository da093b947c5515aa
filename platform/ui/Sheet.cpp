#include "platform/ui/Sheet.h"

#include <algorithm>

#include "platform/Clock.h"
#include "platform/ui/FrameClock.h"

namespace zorva::ui {

Sheet::Sheet(ViewPtr content, ViewPtr backdrop, bool presented)
    : presented_(presented), progress_(presented ? 1.0 : 0.0), covers_(presented) {
    addChild(backdrop ? std::move(backdrop) : make<View>());
    addChild(content ? std::move(content) : make<View>());
}

namespace {
// An animation evaluated a rounding away from a half or an end is there.
double settled(double opacity) {
    constexpr double kEpsilon = 1e-9;
    return opacity < kEpsilon ? 0 : opacity > 1 - kEpsilon ? 1 : opacity;
}
}  // namespace

double Sheet::backdropOpacity(double progress) { return settled(std::clamp(2 * progress, 0.0, 1.0)); }

double Sheet::contentOpacity(double progress) { return settled(std::clamp(2 * progress - 1, 0.0, 1.0)); }

void Sheet::setOnCoverChange(std::function<void(bool)> onChange) { onCoverChange_ = std::move(onChange); }

void Sheet::setPresented(bool presented, std::optional<Animation> animation) {
    if (presented == presented_) return;
    presented_ = presented;
    const double now = Clock::hostTime();
    progress_.set(presented ? 1.0 : 0.0, now, animation);
    if (animation) animateUntil(progress_.endTime());
    setNeedsDisplay();
    updateCover(now);
}

void Sheet::updateCover(double now) {
    const bool running = progress_.isRunning(now);
    const bool covers = presented_ && !running;
    if (!running) ticks_.reset();
    else if (!ticks_ && isOnScreen() && host()) {
        // The end of the change is seen at the first frame at or after it.
        ticks_ = host()->frameClock().subscribe([this](double time) { updateCover(time); });
    }
    if (covers == covers_) return;
    covers_ = covers;
    if (onCoverChange_) onCoverChange_(covers);
}

void Sheet::onAppear() { updateCover(Clock::hostTime()); }

void Sheet::onDisappear() { ticks_.reset(); }

Size Sheet::measure(const ProposedSize& proposal) {
    const Size c = content().measure({proposal.width, std::nullopt});
    return {proposal.width.value_or(c.width), c.height};
}

void Sheet::layoutChildren(Size size) {
    backdrop().place(Rect::fromSize(size));
    const Size c = content().measure({size.width, std::nullopt});
    content().place({0, 0, size.width, c.height});
}

Rect Sheet::drawingBounds() const { return bounds().unite(bounds().offset(0, -kContentDrop)); }

void Sheet::draw(Canvas& canvas) {
    const double p = progress(Clock::hostTime());
    const double backdrop = backdropOpacity(p), content = contentOpacity(p);
    const auto drawAt = [&](View& view, double opacity) {
        if (opacity <= 0) return;
        if (opacity >= 1) {
            view.render(canvas);
            return;
        }
        LayerStyle style;
        style.opacity = opacity;
        style.bounds = view.frame();
        canvas.beginLayer(style);
        view.render(canvas);
        canvas.endLayer();
    };
    drawAt(this->backdrop(), backdrop);
    CanvasSave saved(canvas);
    canvas.translate(0, -(1 - content) * kContentDrop);
    drawAt(this->content(), content);
}

View* Sheet::hitTest(Point local) {
    if (!presented_) return nullptr;
    return View::hitTest(local);
}

}  // namespace zorva::ui
