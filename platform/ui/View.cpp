#include "platform/ui/View.h"

#include <algorithm>

#include "platform/Clock.h"
#include "platform/ui/FrameClock.h"

namespace zorva::ui {

View::~View() {
    for (auto& child : children_) child->parent_ = nullptr;
}

void View::addChild(ViewPtr child) { insertChild(children_.size(), std::move(child)); }

void View::insertChild(size_t index, ViewPtr child) {
    if (!child) return;
    if (child->parent_) child->parent_->removeChild(child.get());
    child->parent_ = this;
    View* raw = child.get();
    children_.insert(children_.begin() + std::min(index, children_.size()), std::move(child));
    if (onScreen_) raw->setOnScreen(true);
    setNeedsLayout();
}

void View::removeChild(const View* child) {
    auto it = std::find_if(children_.begin(), children_.end(), [&](const ViewPtr& c) { return c.get() == child; });
    if (it == children_.end()) return;
    ViewPtr keep = *it;  // alive through onDisappear
    children_.erase(it);
    keep->setOnScreen(false);
    keep->parent_ = nullptr;
    setNeedsLayout();
}

void View::removeAllChildren() {
    auto old = std::move(children_);
    children_.clear();
    for (auto& c : old) {
        c->setOnScreen(false);
        c->parent_ = nullptr;
    }
    setNeedsLayout();
}

void View::setChildren(std::vector<ViewPtr> children) {
    removeAllChildren();
    for (auto& c : children) addChild(std::move(c));
}

Size View::measure(const ProposedSize& proposal) {
    if (children_.empty()) return proposal.replacingUnspecified({10, 10});
    Size out;
    for (auto& c : children_) {
        const Size s = c->measure(proposal);
        out.width = std::max(out.width, s.width);
        out.height = std::max(out.height, s.height);
    }
    return out;
}

void View::place(const Rect& frameInParent) {
    frame_ = frameInParent;
    layoutChildren(frame_.size());
}

void View::layoutChildren(Size size) {
    for (auto& c : children_) {
        const Size s = c->measure(ProposedSize::of(size));
        c->place({(size.width - s.width) / 2, (size.height - s.height) / 2, s.width, s.height});
    }
}

std::optional<double> View::firstBaseline() const {
    for (const auto& c : children_) {
        if (auto b = c->firstBaseline()) return c->frame().y + *b;
    }
    return std::nullopt;
}

Affine View::transformToParent() const { return Affine::translation(frame_.x, frame_.y) * contentTransform(); }

Affine View::transformToRoot() const {
    Affine t = transformToParent();
    for (const View* v = parent_; v; v = v->parent_) t = v->transformToParent() * t;
    return t;
}

void View::render(Canvas& canvas) {
    CanvasSave saved(canvas);
    canvas.concat(transformToParent());
    draw(canvas);
}

void View::draw(Canvas& canvas) { drawChildren(canvas); }

void View::drawChildren(Canvas& canvas) {
    for (auto& c : children_) c->render(canvas);
}

View* View::hitTest(Point local) {
    if (!allowsHitTesting_) return nullptr;
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
        const auto inverse = (*it)->transformToParent().inverted();
        if (!inverse) continue;
        if (View* hit = (*it)->hitTest(inverse->apply(local))) return hit;
    }
    if (acceptsPointer() && bounds().contains(local)) return this;
    return nullptr;
}

ViewHost* View::host() const {
    const View* v = this;
    while (v->parent_) v = v->parent_;
    return v->host_;
}

void View::setNeedsDisplay() {
    if (!onScreen_) return;
    if (ViewHost* h = host()) h->invalidate(transformToRoot().apply(drawingBounds()));
}

void View::setNeedsLayout() {
    if (!onScreen_) return;
    if (ViewHost* h = host()) h->invalidateLayout();
}

void View::animateUntil(double endTime) {
    animationEnd_ = std::max(animationEnd_, endTime);
    setNeedsDisplay();
    if (animationTicks_ || !onScreen_) return;
    ViewHost* h = host();
    if (!h) return;
    animationTicks_ = h->frameClock().subscribe([this](double now) {
        setNeedsDisplay();
        // The frame at or after the end draws the final state; then stop.
        if (now >= animationEnd_) animationTicks_.reset();
    });
}

void View::attachToHost(ViewHost* host) {
    if (host_ == host) return;
    if (host_) setOnScreen(false);
    host_ = host;
    if (host_) setOnScreen(true);
}

void View::setOnScreen(bool onScreen) {
    if (onScreen_ == onScreen) return;
    onScreen_ = onScreen;
    if (onScreen) {
        onAppear();
        for (size_t i = 0; i < children_.size(); ++i) children_[i]->setOnScreen(true);
        if (animationEnd_ > Clock::hostTime()) {
            const double end = animationEnd_;
            animationEnd_ = 0;
            animateUntil(end);
        }
    } else {
        animationTicks_.reset();
        for (auto& c : children_) c->setOnScreen(false);
        onDisappear();
    }
}

}  // namespace zorva::ui
