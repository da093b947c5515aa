#pragma once
// What a view tree needs from whatever shows it (a window or a headless
// renderer): invalidation, the frame clock, and hover-help reporting.

#include "platform/ui/Geometry.h"

namespace zorva::ui {

class FrameClock;

class ViewHost {
public:
    virtual ~ViewHost() = default;
    // A rectangle in root coordinates needs drawing again.
    virtual void invalidate(const Rect& rootRect) = 0;
    // The layout must be computed again before the next drawing.
    virtual void invalidateLayout() = 0;
    virtual FrameClock& frameClock() = 0;
};

}  // namespace zorva::ui
