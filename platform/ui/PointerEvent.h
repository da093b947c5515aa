#pragma once
// A pointer event as a view receives it, in that view's local coordinates.

#include "platform/ui/Geometry.h"

namespace zorva::ui {

struct PointerEvent {
    enum class Phase {
        down,   // button pressed over the view
        drag,   // pointer moved while pressed (the view keeps the pointer until release)
        up,     // button released (location may be outside the view)
        enter,  // hover began
        move,   // hover moved
        exit,   // hover ended
    };
    Phase phase = Phase::down;
    Point location;        // local coordinates of the receiving view
    Point startLocation;   // where the press began, same coordinates
    double dragDistance = 0;  // straight distance from the press, in local points
    int clickCount = 1;    // 2 for the second press of a double click
    double time = 0;       // Clock::hostTime() of the event
    bool inside = true;    // the location lies inside the view (for up)
};

}  // namespace zorva::ui
