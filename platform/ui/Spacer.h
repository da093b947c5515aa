#pragma once
// Flexible empty space along its stack's axis; nothing across it.

#include "platform/ui/View.h"

namespace zorva::ui {

class Spacer : public View {
public:
    explicit Spacer(double minLength = 0) : minLength_(minLength) {}
    Size measure(const ProposedSize& proposal) override;

private:
    double minLength_;
};

}  // namespace zorva::ui
