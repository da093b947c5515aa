#include "embedded/Layout/AnalyzerCardChrome.h"

#include "platform/ui/Effect.h"
#include "platform/ui/Frame.h"
#include "platform/ui/Layered.h"
#include "platform/ui/Padding.h"
#include "platform/ui/ShapeView.h"

namespace zorva {

using namespace ui;

AnalyzerCardChrome::AnalyzerCardChrome(ViewPtr content, std::optional<double> outerHeight) : outerHeight_(outerHeight) {
    // From the inside out: unbounded height, padding, the optional fixed
    // height, the rounded clip, the border on top.
    auto grow = make<Frame>(content ? std::move(content) : make<View>(), FrameSpec().setMaxHeight(kUnbounded));
    contentFrame_ = grow.get();
    ViewPtr card = padding(grow, kPadding);
    if (outerHeight_) card = ui::frame(card, FrameSpec::fixedHeight(*outerHeight_));
    auto clippedCard = clipped(card, Shape::roundedRectangle(kCornerRadius));
    addChild(overlay(clippedCard, border(Shape::roundedRectangle(kCornerRadius), borderTint, kBorderWidth)));
}

void AnalyzerCardChrome::setContent(ViewPtr content) {
    contentFrame_->setChildren({content ? std::move(content) : make<View>()});
}

}  // namespace zorva
