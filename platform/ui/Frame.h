#pragma once
// A frame around one child: fixed width/height, or minimum/maximum bounds
// (kUnbounded for "take everything offered"), with the child aligned inside.

#include "platform/ui/View.h"

namespace zorva::ui {

struct FrameSpec {
    std::optional<double> width, height;  // fixed sizes
    std::optional<double> minWidth, maxWidth, minHeight, maxHeight;
    Alignment alignment = Alignment::center();
    bool operator==(const FrameSpec&) const = default;

    FrameSpec& setWidth(double v) { width = v; return *this; }
    FrameSpec& setHeight(double v) { height = v; return *this; }
    FrameSpec& setMinWidth(double v) { minWidth = v; return *this; }
    FrameSpec& setMaxWidth(double v) { maxWidth = v; return *this; }
    FrameSpec& setMinHeight(double v) { minHeight = v; return *this; }
    FrameSpec& setMaxHeight(double v) { maxHeight = v; return *this; }
    FrameSpec& align(Alignment a) { alignment = a; return *this; }

    static FrameSpec fixed(double w, double h) { return FrameSpec().setWidth(w).setHeight(h); }
    static FrameSpec fixedWidth(double w) { return FrameSpec().setWidth(w); }
    static FrameSpec fixedHeight(double h) { return FrameSpec().setHeight(h); }
    // Takes all the space offered along both axes.
    static FrameSpec fill() { return FrameSpec().setMaxWidth(kUnbounded).setMaxHeight(kUnbounded); }
};

class Frame : public View {
public:
    Frame(ViewPtr child, FrameSpec spec);
    const FrameSpec& spec() const { return spec_; }
    void setSpec(const FrameSpec& spec);
    Size measure(const ProposedSize& proposal) override;

protected:
    void layoutChildren(Size size) override;

private:
    ProposedSize childProposal(const ProposedSize& proposal) const;
    FrameSpec spec_;
};

inline ViewPtr frame(ViewPtr child, FrameSpec spec) { return make<Frame>(std::move(child), spec); }
inline ViewPtr frame(ViewPtr child, double width, double height) {
    return make<Frame>(std::move(child), FrameSpec::fixed(width, height));
}

}  // namespace zorva::ui
