#pragma once
// A view around one child that takes the child's size: it measures as the
// child does and places the child over its whole bounds. Views that only
// draw around their content, or hold a slot for it, build on this.

#include "platform/ui/View.h"

namespace zorva::ui {

class Wrapper : public View {
public:
    Size measure(const ProposedSize& proposal) override;

protected:
    void layoutChildren(Size size) override;
};

}  // namespace zorva::ui
