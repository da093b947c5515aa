#pragma once
// Children on top of each other (first at the back), each at its own size,
// aligned inside the union of their sizes.

#include "platform/ui/View.h"

namespace zorva::ui {

class ZStack : public View {
public:
    explicit ZStack(Alignment alignment = Alignment::center(), std::vector<ViewPtr> children = {})
        : alignment_(alignment) {
        for (auto& c : children) addChild(std::move(c));
    }

protected:
    void layoutChildren(Size size) override {
        for (auto& c : children()) {
            const Size s = c->measure(ProposedSize::of(size));
            c->place({alignOffset(alignment_.horizontal, size.width, s.width),
                      alignOffset(alignment_.vertical, size.height, s.height), s.width, s.height});
        }
    }

private:
    Alignment alignment_;
};

// zstack(Alignment::topLeading(), {page, badge}): first at the back.
inline std::shared_ptr<ZStack> zstack(Alignment alignment, std::vector<ViewPtr> children) {
    return make<ZStack>(alignment, std::move(children));
}
inline std::shared_ptr<ZStack> zstack(std::vector<ViewPtr> children) {
    return zstack(Alignment::center(), std::move(children));
}

}  // namespace zorva::ui
