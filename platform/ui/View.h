#pragma once
// The base of the retained view tree. A view is a long-lived object: its
// members are its state and survive as long as it stays in the tree; a view
// that shows changing inputs gets them through its own update calls and asks
// for display when they change.
//
// Layout is two-pass: a parent proposes a size and the child answers with
// measure(); the parent then place()s the child, which lays out its own
// children. Frames are in the parent's coordinates; a view draws in its local
// coordinates, origin at its top-left, after its contentTransform().
//
// A view declares what it shows with observe(): the subscription lives while
// the view is on screen and is dropped when it leaves, so an off-screen view
// costs nothing and a destroyed one is never called.
//
// Main loop only; nothing here locks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Published.h"
#include "platform/ui/Canvas.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Observation.h"
#include "platform/ui/PointerEvent.h"
#include "platform/ui/ViewHost.h"

namespace zorva::ui {

class View;
using ViewPtr = std::shared_ptr<View>;

class View : public std::enable_shared_from_this<View> {
public:
    View() = default;
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // Tree. A child added to a tree that is on screen appears at once.
    void addChild(ViewPtr child);
    void insertChild(size_t index, ViewPtr child);
    void removeChild(const View* child);
    void removeAllChildren();
    void setChildren(std::vector<ViewPtr> children);
    const std::vector<ViewPtr>& children() const { return children_; }
    View* parent() const { return parent_; }

    // Layout.
    virtual Size measure(const ProposedSize& proposal);
    void place(const Rect& frameInParent);
    const Rect& frame() const { return frame_; }
    Size size() const { return frame_.size(); }
    Rect bounds() const { return Rect::fromSize(frame_.size()); }
    // Where the view may draw, in local coordinates, and so what a redraw of
    // it must cover: its bounds, unless it draws outside them.
    virtual Rect drawingBounds() const { return bounds(); }
    // Distance from the top of this view to its first text baseline, once laid out.
    virtual std::optional<double> firstBaseline() const;
    // A collapsed view takes no space and no spacing in stacks.
    virtual bool isCollapsed() const { return false; }

    // Transform from local coordinates to the parent's (frame origin and content transform).
    Affine transformToParent() const;
    Affine transformToRoot() const;
    // Extra transform of the content (scale, offset); does not change layout.
    virtual Affine contentTransform() const { return {}; }

    // Drawing.
    void render(Canvas& canvas);
    virtual void draw(Canvas& canvas);  // default: the children in order
    void drawChildren(Canvas& canvas);

    // Input. hitTest takes a point in local coordinates and returns the
    // frontmost view that accepts the pointer there.
    virtual View* hitTest(Point local);
    virtual bool acceptsPointer() const { return false; }
    virtual void pointerEvent(const PointerEvent& event) {}
    void setAllowsHitTesting(bool allows) { allowsHitTesting_ = allows; }
    bool allowsHitTesting() const { return allowsHitTesting_; }
    // Hover help, shown by the presenter after the pointer rests on the view.
    void setHelp(std::string text) { help_ = std::move(text); }
    const std::string& help() const { return help_; }

    // A hidden view stays in the tree and on screen (it keeps observing and
    // its state lives on) but draws nothing, takes no pointer input and asks
    // for no redraws, nor does anything inside it: for a view that something
    // opaque lies over, whose drawing nobody would see. Shown again, it is
    // redrawn.
    void setHidden(bool hidden);
    bool isHidden() const { return hidden_; }

    // Invalidation.
    void setNeedsDisplay();
    void setNeedsLayout();
    // Redraws this view on every frame until `endTime` (Clock::hostTime()
    // seconds): how running animations get their frames.
    void animateUntil(double endTime);

    // Lifecycle. A tree is on screen while its root is attached to a host.
    ViewHost* host() const;
    bool isOnScreen() const { return onScreen_; }
    void attachToHost(ViewHost* host);  // root only; null detaches
    virtual void onAppear() {}
    virtual void onDisappear() {}

    // Observation. While the view is on screen, `onValue` runs after every
    // assignment to `value`, with the value in force (get() returns it too);
    // with ObserveFrom::current it also runs with the current value each time
    // the view comes on screen (after onAppear) and at once if the view is on
    // screen already, so the view never shows a value that changed while it
    // was away. Off screen nothing is subscribed. A callback may add or stop
    // observations, or remove and destroy views (this one included); a view
    // that has left the screen, stopped observing or been destroyed is not
    // called again, even by an emission already under way. The observed value
    // may be destroyed first: the observation then simply ends.
    //
    //     observe(source->peakDBL(), [this](float dB) { peakDB_ = dB; setNeedsDisplay(); });
    using ObservationId = std::uint64_t;
    template <class T, class F>
    ObservationId observe(const Published<T>& value, F onValue, ObserveFrom from = ObserveFrom::current);
    // The same for a signal without a value, such as an object's objectDidChange
    // (ObserveFrom::current calls `onSignal` at each appearance).
    ObservationId observe(const Signal<>& signal, std::function<void()> onSignal,
                          ObserveFrom from = ObserveFrom::current);
    void stopObserving(ObservationId id);

protected:
    // Places the children inside a view of this size (default: each child
    // at its measured size, centred).
    virtual void layoutChildren(Size size);

private:
    void setOnScreen(bool onScreen);
    ObservationId addObservation(ObserveFrom from, std::weak_ptr<const void> observedLifetime,
                                 Observation::Connect connect, std::function<void()> deliver);
    void startObservations();
    std::vector<ViewPtr> children_;
    View* parent_ = nullptr;
    ViewHost* host_ = nullptr;  // set on the root only
    Rect frame_;
    bool onScreen_ = false;
    bool allowsHitTesting_ = true;
    bool hidden_ = false;
    std::string help_;
    double animationEnd_ = 0;
    Subscription animationTicks_;
    std::vector<std::shared_ptr<Observation>> observations_;  // subscribed while on screen
    ObservationId lastObservationId_ = 0;
};

template <class T, class F>
View::ObservationId View::observe(const Published<T>& value, F onValue, ObserveFrom from) {
    // The observation reads the value only while its lifetime has not expired.
    const Published<T>* observed = &value;
    return addObservation(
        from, value.lifetime(),
        [observed](std::function<void()> notify) {
            return observed->observeAfterSet([notify = std::move(notify)](const T&) { notify(); });
        },
        [observed, onValue = std::move(onValue)]() mutable { onValue(observed->get()); });
}

// Builds a view and hands back the shared pointer (views are always shared).
template <class T, class... Args>
std::shared_ptr<T> make(Args&&... args) {
    return std::make_shared<T>(std::forward<Args>(args)...);
}

}  // namespace zorva::ui
