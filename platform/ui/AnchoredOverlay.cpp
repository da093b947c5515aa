/*
 * Lays a sheet over an anchor view inside the base, matching the anchor's position and width;
 * measuring asks the base alone, so the sheet adds nothing to the reported size.
 */
#include "platform/ui/AnchoredOverlay.h"

#include <algorithm>

namespace zorva::ui {

AnchoredOverlay::AnchoredOverlay(ViewPtr base, std::shared_ptr<Sheet> sheet, const std::shared_ptr<View>& anchor)
    : sheet_(std::move(sheet)), anchor_(anchor) {
    addChild(base ? std::move(base) : make<View>());
    addChild(sheet_);
    // The anchor stops drawing while the sheet hides it, and comes back as
    // soon as the sheet starts to leave.
    sheet_->setOnCoverChange([weak = anchor_](bool covers) {
        if (auto anchor = weak.lock()) anchor->setHidden(covers);
    });
    if (anchor) anchor->setHidden(sheet_->covers());
}

Size AnchoredOverlay::measure(const ProposedSize& proposal) { return base().measure(proposal); }

std::optional<Rect> AnchoredOverlay::anchorRect() const {
    const auto anchor = anchor_.lock();
    if (!anchor) return std::nullopt;
    Affine toHere;
    const View* v = anchor.get();
    // Each parent's transform is applied after the inner ones; running out of parents before this
    // view means the anchor is not inside it.
    for (; v && v != this; v = v->parent()) toHere = v->transformToParent() * toHere;
    if (v != this) return std::nullopt;
    return toHere.apply(anchor->bounds());
}

void AnchoredOverlay::layoutChildren(Size size) {
    // Placed first, since the anchor's rect depends on the base's layout.
    base().place(Rect::fromSize(size));
    const Rect over = anchorRect().value_or(Rect{0, 0, size.width, 0});
    const Size wanted = sheet_->measure({over.width, std::nullopt});
    // Never shorter than the anchor: height 40 with 30 wanted gives 40, with 120 wanted gives 120.
    sheet_->place({over.x, over.y, over.width, std::max(over.height, wanted.height)});
}

}  // namespace zorva::ui
