#include "platform/ui/Text.h"

#include <cmath>

namespace zorva::ui {

void Text::setText(std::string text) {
    if (text == layout_.text()) return;
    replaceLayout(TextLayout(std::move(text), layout_.style()));
}

void Text::setStyle(const TextStyle& style) {
    if (style.withColor(layout_.style().color) == layout_.style()) {
        setColor(style.color);  // at most the colour changes: the shaped line stays
        return;
    }
    replaceLayout(TextLayout(layout_.text(), style));
}

void Text::replaceLayout(TextLayout layout) {
    const Size before = measure({});
    setNeedsDisplay();  // where the old line was
    layout_ = std::move(layout);
    if (measure({}) != before) setNeedsLayout();
    setNeedsDisplay();
}

void Text::setFixedWidth(std::optional<double> width) {
    if (width == fixedWidth_) return;
    fixedWidth_ = width;
    setNeedsLayout();
}

Size Text::measure(const ProposedSize&) {
    return {fixedWidth_.value_or(layout_.size().width), layout_.size().height};
}

Rect Text::drawingBounds() const {
    if (rotation_ != 0) {
        // Turned about the centre: within the circle around the line.
        const double r = std::hypot(layout_.size().width, layout_.size().height) / 2;
        return bounds().unite({size().width / 2 - r, size().height / 2 - r, 2 * r, 2 * r});
    }
    const Point o = origin();
    const Rect line{o.x, o.y, layout_.size().width, layout_.size().height};
    return bounds().unite(line).unite(layout_.inkBounds().offset(o.x, o.y));
}

void Text::setColor(const Color& color) {
    if (color == layout_.style().color) return;
    // The colour is not part of the shaped line: same size, nothing to lay out.
    layout_ = layout_.withColor(color);
    setNeedsDisplay();
}

void Text::setRotation(double radians) {
    rotation_ = radians;
    setNeedsDisplay();
}

Point Text::origin() const {
    // Centred in the frame when a parent made it larger than the text.
    return {(size().width - layout_.size().width) / 2, (size().height - layout_.size().height) / 2};
}

std::optional<double> Text::firstBaseline() const { return origin().y + layout_.baseline(); }

void Text::draw(Canvas& canvas) {
    if (rotation_ == 0) {
        canvas.drawText(layout_, origin());
        return;
    }
    drawAnchored(canvas, layout_, {size().width / 2, size().height / 2}, {0.5, 0.5}, rotation_);
}

void Text::drawAnchored(Canvas& canvas, const TextLayout& layout, Point at, Point unitAnchor, double radians) {
    CanvasSave saved(canvas);
    canvas.translate(at.x, at.y);
    if (radians != 0) canvas.rotate(radians);
    canvas.drawText(layout, {-unitAnchor.x * layout.size().width, -unitAnchor.y * layout.size().height});
}

}  // namespace zorva::ui
