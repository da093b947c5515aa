#include "platform/ui/ScaledRoot.h"

#include <algorithm>

namespace zorva::ui {

ScaledRoot::ScaledRoot(ViewPtr content, Size designSize) : design_(designSize) { addChild(std::move(content)); }

double ScaledRoot::scaleFor(Size available, Size design) {
    return std::max(0.1, std::min(available.width / design.width, available.height / design.height));
}

void ScaledRoot::layoutChildren(Size size) {
    scale_ = scaleFor(size, design_);
    // The content always sees the design canvas, whatever the window's size.
    View::layoutChildren(design_);
}

void ScaledRoot::draw(Canvas& canvas) {
    // Local coordinates are design points here (the scale is applied).
    CanvasSave saved(canvas);
    canvas.clipRect(Rect::fromSize(design_));
    drawChildren(canvas);
}

View* ScaledRoot::hitTest(Point local) {
    if (!Rect::fromSize(design_).contains(local)) return nullptr;
    return View::hitTest(local);
}

}  // namespace zorva::ui
