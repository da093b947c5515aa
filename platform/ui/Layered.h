#pragma once
// A primary view with backgrounds behind it and overlays in front of it. The
// primary decides the size; each layer is offered that size and aligned in it.

#include "platform/ui/View.h"

namespace zorva::ui {

class Layered : public View {
public:
    explicit Layered(ViewPtr primary);
    Layered& background(ViewPtr layer, Alignment alignment = Alignment::center());
    Layered& overlay(ViewPtr layer, Alignment alignment = Alignment::center());
    View& primary() const { return *children()[primaryIndex_]; }

    Size measure(const ProposedSize& proposal) override;
    std::optional<double> firstBaseline() const override;

protected:
    void layoutChildren(Size size) override;

private:
    size_t primaryIndex_ = 0;
    std::vector<Alignment> alignments_;  // per child, in child order
};

inline std::shared_ptr<Layered> background(ViewPtr primary, ViewPtr layer, Alignment a = Alignment::center()) {
    auto l = make<Layered>(std::move(primary));
    l->background(std::move(layer), a);
    return l;
}
inline std::shared_ptr<Layered> overlay(ViewPtr primary, ViewPtr layer, Alignment a = Alignment::center()) {
    auto l = make<Layered>(std::move(primary));
    l->overlay(std::move(layer), a);
    return l;
}

}  // namespace zorva::ui
