#pragma once
// A segmented control: equal segments with text titles, one of them selected
// (or none, when the bound index matches no segment). It takes the width it
// is offered, or the width its titles need when asked for its ideal size.

#include <string>
#include <vector>

#include "platform/ui/Binding.h"
#include "platform/ui/TextLayout.h"
#include "platform/ui/View.h"

namespace zorva::ui {

class SegmentedPicker : public View {
public:
    static constexpr double kHeight = 22;
    static constexpr double kFontSize = 12;

    SegmentedPicker(std::vector<std::string> titles, Binding<int> selection);

    int segmentAt(double x) const;
    Rect segmentRect(int index) const;

    Size measure(const ProposedSize& proposal) override;
    void draw(Canvas& canvas) override;
    bool acceptsPointer() const override { return true; }
    void pointerEvent(const PointerEvent& event) override;

private:
    std::vector<TextLayout> titles_;
    Binding<int> selection_;
    int pressed_ = -1;
};

}  // namespace zorva::ui
