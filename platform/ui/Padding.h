#pragma once
// Insets around one child.

#include "platform/ui/View.h"

namespace zorva::ui {

class Padding : public View {
public:
    Padding(ViewPtr child, Insets insets) : insets_(insets) { addChild(std::move(child)); }
    const Insets& insets() const { return insets_; }
    Size measure(const ProposedSize& proposal) override;

protected:
    void layoutChildren(Size size) override;

private:
    Insets insets_;
};

inline ViewPtr padding(ViewPtr child, Insets insets) { return make<Padding>(std::move(child), insets); }
inline ViewPtr padding(ViewPtr child, double all) { return make<Padding>(std::move(child), Insets::all(all)); }

}  // namespace zorva::ui
