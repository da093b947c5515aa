#pragma once
// Turns a window's raw pointer input (root coordinates) into view events: the
// view under a press keeps the pointer until release (drags report their
// distance), a second press soon after the first near the same spot is a
// double click, hover enter/move/exit follow the frontmost view that accepts
// the pointer, and hover help appears after the pointer rests on a view with
// help for kHelpDelaySeconds and goes away on a press or when the pointer
// leaves. Main loop only.

#include <functional>
#include <memory>
#include <string>

#include "platform/Dispatch.h"
#include "platform/ui/View.h"

namespace zorva::ui {

class PointerRouter {
public:
    static constexpr double kHelpDelaySeconds = 1.0;
    static constexpr double kDoubleClickSeconds = 0.5;
    static constexpr double kDoubleClickSlopPt = 4.0;

    // root: the tree to route into; onHelpChanged runs when help appears or goes.
    PointerRouter(std::function<View*()> root, std::function<void()> onHelpChanged);
    ~PointerRouter();

    void press(Point rootPoint);
    void move(Point rootPoint);  // with or without the button down
    void release(Point rootPoint);
    void leave();                // the pointer left the window

    // The help on show, if any, and where the pointer rested (root coordinates).
    const std::string& visibleHelp() const { return visibleHelp_; }
    Point helpAnchor() const { return helpAnchor_; }
    View* hovered() const { return hovered_.lock().get(); }

private:
    PointerEvent eventFor(View& view, PointerEvent::Phase phase, Point rootPoint) const;
    void setHovered(View* view, Point rootPoint);
    void restartHelpTimer(Point rootPoint);
    void hideHelp();

    std::function<View*()> root_;
    std::function<void()> onHelpChanged_;
    std::weak_ptr<View> hovered_;
    std::weak_ptr<View> captured_;
    Point pressRoot_;
    Point pressLocal_;
    double lastPressTime_ = -1e9;
    Point lastPressRoot_;
    int clickCount_ = 0;
    std::string visibleHelp_;
    Point helpAnchor_;
    DelayedTask helpTask_;
    std::shared_ptr<PointerRouter*> self_;  // lets the help task find us while we live
};

}  // namespace zorva::ui
