#pragma once
// A panel that lies over the page instead of pushing it aside: an opaque
// backdrop at the size its parent gives it, and the content on it at its
// natural height along the top.
//
// It comes and goes in two halves, so that no moment of the change shows two
// texts on top of each other or cuts one in two: first the backdrop fades in
// over whatever lies under it, with none of the content drawn yet; once the
// backdrop is opaque, the content fades in on it while it drops the last few
// points into place (fewer than the content's own padding, so it never
// leaves the backdrop). Leaving runs the same backwards.
//
// While presented it takes every pointer event inside its bounds, so what
// lies under it is out of reach; while not, none. Each time it starts or
// stops covering what lies under it, whole and opaque (presented and the
// change finished), it says so, so that the view under it can stop drawing
// what nobody sees (View::setHidden). Main loop only.

#include <functional>
#include <optional>

#include "platform/ui/Animation.h"
#include "platform/ui/View.h"

namespace zorva::ui {

class Sheet : public View {
public:
    static constexpr double kContentDrop = 6;

    Sheet(ViewPtr content, ViewPtr backdrop, bool presented);

    void setPresented(bool presented, std::optional<Animation> animation = std::nullopt);
    bool isPresented() const { return presented_; }
    // 0 gone … 1 fully shown, at `now`.
    double progress(double now) const { return progress_.value(now); }
    // How opaque the backdrop and the content are at a progress: the
    // backdrop over the first half, the content over the second.
    static double backdropOpacity(double progress);
    static double contentOpacity(double progress);

    // Whether the sheet now lies opaque and whole over what is under it.
    bool covers() const { return covers_; }
    void setOnCoverChange(std::function<void(bool covers)> onChange);

    View& content() const { return *children()[1]; }
    View& backdrop() const { return *children()[0]; }

    // As wide as offered, as tall as the content at that width.
    Size measure(const ProposedSize& proposal) override;
    // Its bounds and the drop above them.
    Rect drawingBounds() const override;
    void draw(Canvas& canvas) override;
    View* hitTest(Point local) override;
    bool acceptsPointer() const override { return presented_; }
    void onAppear() override;
    void onDisappear() override;

protected:
    void layoutChildren(Size size) override;

private:
    // Brings covers() in line with the state at `now`, and follows the
    // change under way to its end.
    void updateCover(double now);

    bool presented_;
    Animated<double> progress_;
    bool covers_;
    std::function<void(bool)> onCoverChange_;
    Subscription ticks_;  // main loop: while a change runs, to see it finish
};

}  // namespace zorva::ui
