#include "platform/ui/Layered.h"

namespace zorva::ui {

Layered::Layered(ViewPtr primary) {
    addChild(std::move(primary));
    alignments_.push_back(Alignment::center());
}

Layered& Layered::background(ViewPtr layer, Alignment alignment) {
    insertChild(0, std::move(layer));
    alignments_.insert(alignments_.begin(), alignment);
    ++primaryIndex_;
    return *this;
}

Layered& Layered::overlay(ViewPtr layer, Alignment alignment) {
    addChild(std::move(layer));
    alignments_.push_back(alignment);
    return *this;
}

Size Layered::measure(const ProposedSize& proposal) { return primary().measure(proposal); }

std::optional<double> Layered::firstBaseline() const {
    const View& p = primary();
    if (auto b = p.firstBaseline()) return p.frame().y + *b;
    return std::nullopt;
}

void Layered::layoutChildren(Size size) {
    const Size primarySize = primary().measure(ProposedSize::of(size));
    const Rect primaryRect{(size.width - primarySize.width) / 2, (size.height - primarySize.height) / 2,
                           primarySize.width, primarySize.height};
    for (size_t i = 0; i < children().size(); ++i) {
        auto& c = children()[i];
        if (i == primaryIndex_) {
            c->place(primaryRect);
            continue;
        }
        const Size s = c->measure(ProposedSize::of(primarySize));
        c->place({primaryRect.x + alignOffset(alignments_[i].horizontal, primarySize.width, s.width),
                  primaryRect.y + alignOffset(alignments_[i].vertical, primarySize.height, s.height), s.width,
                  s.height});
    }
}

}  // namespace zorva::ui
