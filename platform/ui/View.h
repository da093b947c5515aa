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
// Main loop only; nothing here locks.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Published.h"
#include "platform/ui/Canvas.h"
#include "platform/ui/Geometry.h"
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

protected:
    // Places the children inside a view of this size (default: each child
    // at its measured size, centred).
    virtual void layoutChildren(Size size);

private:
    void setOnScreen(bool onScreen);
    std::vector<ViewPtr> children_;
    View* parent_ = nullptr;
    ViewHost* host_ = nullptr;  // set on the root only
    Rect frame_;
    bool onScreen_ = false;
    bool allowsHitTesting_ = true;
    std::string help_;
    double animationEnd_ = 0;
    Subscription animationTicks_;
};

// Builds a view and hands back the shared pointer (views are always shared).
template <class T, class... Args>
std::shared_ptr<T> make(Args&&... args) {
    return std::make_shared<T>(std::forward<Args>(args)...);
}

}  // namespace zorva::ui
