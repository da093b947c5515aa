#pragma once
// Fits a fixed design canvas into whatever size the window has: the content
// is laid out once at the design size (1000 × 720 points) and drawn under a
// uniform scale s = max(0.1, min(W / 1000, H / 720)) about the top-left
// corner. A leftover strip at the right or bottom stays empty. Pointer
// positions reach the content through the inverse scale.

#include "platform/ui/View.h"

namespace zorva::ui {

class ScaledRoot : public View {
public:
    static constexpr Size kDesignSize{1000, 720};

    explicit ScaledRoot(ViewPtr content, Size designSize = kDesignSize);
    double scale() const { return scale_; }
    Size designSize() const { return design_; }
    static double scaleFor(Size available, Size design = kDesignSize);

    Size measure(const ProposedSize& proposal) override { return proposal.replacingUnspecified(design_); }
    Affine contentTransform() const override { return Affine::scaling(scale_, scale_); }
    void draw(Canvas& canvas) override;
    // Local coordinates are design points: the content covers the design size.
    Rect drawingBounds() const override { return Rect::fromSize(design_); }
    View* hitTest(Point local) override;

protected:
    void layoutChildren(Size size) override;

private:
    Size design_;
    double scale_ = 1;
};

}  // namespace zorva::ui
