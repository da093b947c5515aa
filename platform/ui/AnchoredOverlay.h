#pragma once
// A base view with a sheet lying over the place of one view inside it (the
// anchor): the sheet is as wide as the anchor and at least as tall, so that
// it hides the anchor whole, and grows below it only when its content needs
// more room. The base is laid out as if the sheet were not there, so nothing
// under the sheet moves or changes size when it comes or goes.
//
// While the sheet covers the anchor (opaque, whole, its change finished) the
// anchor is hidden: it lives on and keeps observing, but neither draws nor
// asks to be drawn. Main loop only.

#include <memory>

#include "platform/ui/Sheet.h"
#include "platform/ui/View.h"

namespace zorva::ui {

class AnchoredOverlay : public View {
public:
    // anchor: a view inside base (held weakly); without one the sheet lies
    // along the base's top at its own height.
    AnchoredOverlay(ViewPtr base, std::shared_ptr<Sheet> sheet, const std::shared_ptr<View>& anchor);

    View& base() const { return *children()[0]; }
    Sheet& sheet() const { return *sheet_; }

    // The base's size.
    Size measure(const ProposedSize& proposal) override;

protected:
    void layoutChildren(Size size) override;

private:
    // The anchor's rectangle in this view's coordinates, if it lies inside the base.
    std::optional<Rect> anchorRect() const;

    std::shared_ptr<Sheet> sheet_;
    std::weak_ptr<View> anchor_;
};

}  // namespace zorva::ui
