#include "platform/ui/ShapeView.h"

namespace zorva::ui {

ShapeView& ShapeView::setFill(std::optional<Paint> fill) {
    fill_ = std::move(fill);
    setNeedsDisplay();
    return *this;
}

ShapeView& ShapeView::setStroke(Paint paint, StrokeStyle style, bool inside) {
    strokePaint_ = std::move(paint);
    strokeStyle_ = std::move(style);
    strokeInside_ = inside;
    setNeedsDisplay();
    return *this;
}

void ShapeView::draw(Canvas& canvas) {
    const Rect r = bounds();
    if (fill_) canvas.fill(shape_.path(r), *fill_);
    if (strokePaint_) {
        const double half = strokeInside_ ? strokeStyle_.width / 2 : 0;
        Shape inner = shape_;
        // Insetting the outline by half the width keeps the stroke inside the
        // edge; a rounded corner shrinks with it so the border stays parallel.
        if (inner.kind == Shape::Kind::roundedRectangle) inner.cornerRadius = std::max(inner.cornerRadius - half, 0.0);
        canvas.stroke(inner.path(r.inset(half, half)), *strokePaint_, strokeStyle_);
    }
    drawChildren(canvas);
}

}  // namespace zorva::ui
