#include "platform/ui/View.h"

#include <algorithm>

#include "platform/Clock.h"
#include "platform/ui/FrameClock.h"

namespace zorva::ui {

View::~View() {
    for (auto& o : observations_) o->remove();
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
    if (hidden_) return;
    CanvasSave saved(canvas);
    canvas.concat(transformToParent());
    // A view well away from what is being redrawn is passed over with its
    // subtree. The margin leaves room for what a child paints a little
    // outside its parent (a glow, a shadow, a marker over an edge).
    constexpr double kCullMargin = 24;
    if (const auto clip = canvas.clipBounds()) {
        if (clip->isEmpty() || clip->intersect(drawingBounds().inset(-kCullMargin, -kCullMargin)).isEmpty()) return;
    }
    draw(canvas);
}

void View::draw(Canvas& canvas) { drawChildren(canvas); }

void View::drawChildren(Canvas& canvas) {
    for (auto& c : children_) c->render(canvas);
}

View* View::hitTest(Point local) {
    if (!allowsHitTesting_ || hidden_) return nullptr;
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
    // The way up to the root is walked anyway (host, transform): a hidden
    // view on it means nothing here shows.
    for (const View* v = this; v; v = v->parent_)
        if (v->hidden_) return;
    if (ViewHost* h = host()) h->invalidate(transformToRoot().apply(drawingBounds()));
}

void View::setHidden(bool hidden) {
    if (hidden == hidden_) return;
    // Where it was is drawn again without it, or with it where it comes back.
    if (hidden) setNeedsDisplay();
    hidden_ = hidden;
    if (!hidden) setNeedsDisplay();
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
    // Appearing runs the views' own code (onAppear, observation callbacks),
    // which may take this view off screen again, rearrange the tree or drop
    // the last reference to this view: keep it alive, walk snapshots, and
    // re-check at every step.
    const ViewPtr keep = weak_from_this().lock();
    onScreen_ = onScreen;
    if (onScreen) {
        onAppear();
        if (!onScreen_) return;
        startObservations();
        const std::vector<ViewPtr> children = children_;
        for (const auto& c : children) {
            if (!onScreen_) return;
            if (c->parent_ == this) c->setOnScreen(true);
        }
        if (onScreen_ && animationEnd_ > Clock::hostTime()) {
            const double end = animationEnd_;
            animationEnd_ = 0;
            animateUntil(end);
        }
    } else {
        for (auto& o : observations_) o->stop();
        animationTicks_.reset();
        const std::vector<ViewPtr> children = children_;
        for (const auto& c : children) c->setOnScreen(false);
        onDisappear();
    }
}

View::ObservationId View::observe(const Signal<>& signal, std::function<void()> onSignal, ObserveFrom from) {
    const Signal<>* observed = &signal;
    return addObservation(
        from, signal.lifetime(),
        [observed](std::function<void()> notify) { return observed->subscribe(std::move(notify)); },
        std::move(onSignal));
}

View::ObservationId View::addObservation(ObserveFrom from, std::weak_ptr<const void> observedLifetime,
                                         Observation::Connect connect, std::function<void()> deliver) {
    const ObservationId id = ++lastObservationId_;
    auto observation = std::make_shared<Observation>(id, from, std::move(observedLifetime), std::move(connect),
                                                     std::move(deliver));
    observations_.push_back(observation);
    if (onScreen_) Observation::start(observation);
    return id;
}

void View::stopObserving(ObservationId id) {
    auto it = std::find_if(observations_.begin(), observations_.end(), [id](const auto& o) { return o->id() == id; });
    if (it == observations_.end()) return;
    const auto observation = *it;  // alive while its callback may be running
    observations_.erase(it);
    observation->remove();
}

void View::startObservations() {
    // A callback may add or stop observations, or take the view off screen.
    const auto observations = observations_;
    for (const auto& o : observations) {
        if (!onScreen_) return;
        Observation::start(o);
    }
}

}  // namespace zorva::ui
