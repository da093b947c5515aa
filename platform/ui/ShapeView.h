#pragma once
// A shape filled and/or stroked, taking the size it is offered (10 × 10 when
// asked for its ideal size). A stroke drawn "inside" stays within the edge
// (a border), otherwise it is centred on the edge.

#include <optional>

#include "platform/ui/Shape.h"
#include "platform/ui/View.h"

namespace zorva::ui {

class ShapeView : public View {
public:
    explicit ShapeView(Shape shape, std::optional<Paint> fill = std::nullopt) : shape_(std::move(shape)), fill_(std::move(fill)) {}

    ShapeView& setFill(std::optional<Paint> fill);
    ShapeView& setStroke(Paint paint, StrokeStyle style, bool inside = true);
    const std::optional<Paint>& fill() const { return fill_; }

    Size measure(const ProposedSize& proposal) override { return proposal.replacingUnspecified({10, 10}); }
    void draw(Canvas& canvas) override;

private:
    Shape shape_;
    std::optional<Paint> fill_;
    std::optional<Paint> strokePaint_;
    StrokeStyle strokeStyle_;
    bool strokeInside_ = true;
};

inline std::shared_ptr<ShapeView> shape(Shape s, Paint fill) { return make<ShapeView>(std::move(s), std::move(fill)); }
// A shape that only strokes its edge inside (a border).
inline std::shared_ptr<ShapeView> border(Shape s, Paint paint, double width) {
    auto v = make<ShapeView>(std::move(s));
    v->setStroke(std::move(paint), StrokeStyle::ofWidth(width), true);
    return v;
}

}  // namespace zorva::ui
