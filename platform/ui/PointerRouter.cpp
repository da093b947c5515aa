#include "platform/ui/PointerRouter.h"

#include <cmath>

#include "platform/Clock.h"

namespace zorva::ui {
namespace {

std::shared_ptr<View> strongOf(View* v) { return v ? v->weak_from_this().lock() : nullptr; }

// The nearest view from `v` up to the root that carries hover help.
const View* helpCarrier(const View* v) {
    for (; v; v = v->parent())
        if (!v->help().empty()) return v;
    return nullptr;
}

}  // namespace

PointerRouter::PointerRouter(std::function<View*()> root, std::function<void()> onHelpChanged)
    : root_(std::move(root)), onHelpChanged_(std::move(onHelpChanged)), self_(std::make_shared<PointerRouter*>(this)) {}

PointerRouter::~PointerRouter() { helpTask_.cancel(); }

PointerEvent PointerRouter::eventFor(View& view, PointerEvent::Phase phase, Point rootPoint) const {
    PointerEvent e;
    e.phase = phase;
    e.time = Clock::hostTime();
    const auto inverse = view.transformToRoot().inverted();
    e.location = inverse ? inverse->apply(rootPoint) : rootPoint;
    e.startLocation = pressLocal_;
    e.dragDistance = std::hypot(e.location.x - pressLocal_.x, e.location.y - pressLocal_.y);
    e.clickCount = clickCount_;
    e.inside = view.bounds().contains(e.location);
    return e;
}

void PointerRouter::press(Point rootPoint) {
    hideHelp();
    helpTask_.cancel();
    View* root = root_();
    if (!root) return;
    View* target = root->hitTest(root->transformToParent().inverted().value_or(Affine{}).apply(rootPoint));
    const double now = Clock::hostTime();
    const bool near = std::hypot(rootPoint.x - lastPressRoot_.x, rootPoint.y - lastPressRoot_.y) <= kDoubleClickSlopPt;
    clickCount_ = (now - lastPressTime_ <= kDoubleClickSeconds && near) ? clickCount_ + 1 : 1;
    lastPressTime_ = now;
    lastPressRoot_ = rootPoint;
    captured_ = strongOf(target);
    if (!target) return;
    const auto inverse = target->transformToRoot().inverted();
    pressLocal_ = inverse ? inverse->apply(rootPoint) : rootPoint;
    pressRoot_ = rootPoint;
    target->pointerEvent(eventFor(*target, PointerEvent::Phase::down, rootPoint));
}

void PointerRouter::move(Point rootPoint) {
    if (auto captured = captured_.lock()) {
        captured->pointerEvent(eventFor(*captured, PointerEvent::Phase::drag, rootPoint));
        return;
    }
    View* root = root_();
    View* target = root ? root->hitTest(root->transformToParent().inverted().value_or(Affine{}).apply(rootPoint)) : nullptr;
    setHovered(target, rootPoint);
    if (target) target->pointerEvent(eventFor(*target, PointerEvent::Phase::move, rootPoint));
    if (visibleHelp_.empty()) restartHelpTimer(rootPoint);
}

void PointerRouter::release(Point rootPoint) {
    auto captured = captured_.lock();
    captured_.reset();
    if (captured) captured->pointerEvent(eventFor(*captured, PointerEvent::Phase::up, rootPoint));
    move(rootPoint);  // hover follows what is under the pointer now
}

void PointerRouter::leave() {
    setHovered(nullptr, {});
    helpTask_.cancel();
    hideHelp();
}

void PointerRouter::setHovered(View* view, Point rootPoint) {
    auto previous = hovered_.lock();
    if (previous.get() == view) return;
    if (previous) previous->pointerEvent(eventFor(*previous, PointerEvent::Phase::exit, rootPoint));
    hovered_ = strongOf(view);
    if (helpCarrier(previous.get()) != helpCarrier(view)) hideHelp();
    if (view) view->pointerEvent(eventFor(*view, PointerEvent::Phase::enter, rootPoint));
}

void PointerRouter::restartHelpTimer(Point rootPoint) {
    helpTask_.cancel();
    if (!helpCarrier(hovered())) return;
    helpAnchor_ = rootPoint;
    std::weak_ptr<PointerRouter*> weak = self_;
    helpTask_ = Dispatch::main().asyncAfter(kHelpDelaySeconds, [weak] {
        auto self = weak.lock();
        if (!self) return;
        PointerRouter& r = **self;
        if (r.captured_.lock()) return;
        const View* carrier = helpCarrier(r.hovered());
        if (!carrier) return;
        r.visibleHelp_ = carrier->help();
        if (r.onHelpChanged_) r.onHelpChanged_();
    });
}

void PointerRouter::hideHelp() {
    if (visibleHelp_.empty()) return;
    visibleHelp_.clear();
    if (onHelpChanged_) onHelpChanged_();
}

}  // namespace zorva::ui
