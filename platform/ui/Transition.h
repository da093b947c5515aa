#pragma once
// Shows or hides one child with the fade-plus-slide transition: it fades in
// while sliding down from above its place, and leaves the same way. While
// hidden it is collapsed (no space, no stack spacing); while leaving it still
// draws over whatever moved into its place.

#include "platform/ui/Animation.h"
#include "platform/ui/View.h"

namespace zorva::ui {

class Transition : public View {
public:
    Transition(ViewPtr child, bool presented);
    void setPresented(bool presented, std::optional<Animation> animation = std::nullopt);
    bool isPresented() const { return presented_; }
    // 0 gone … 1 fully shown, at `now`.
    double progress(double now) const { return progress_.value(now); }

    bool isCollapsed() const override { return !presented_; }
    // Up to a whole shown height above its place, where it slides from, and
    // over its place while leaving (its frame is empty once hidden).
    Rect drawingBounds() const override;
    Size measure(const ProposedSize& proposal) override;
    void draw(Canvas& canvas) override;
    View* hitTest(Point local) override { return presented_ ? View::hitTest(local) : nullptr; }

protected:
    void layoutChildren(Size size) override;

private:
    bool presented_;
    Animated<double> progress_;
    Size lastShownSize_;
};

}  // namespace zorva::ui
