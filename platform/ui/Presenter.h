#pragma once
// Shows one view tree: owns the root, its size, the layout pass, the dirty
// region, the frame clock and pointer routing with hover help. The window
// presenter and the headless one differ only in where the pixels go.
//
// The root is on screen (its views get onAppear, the frame clock runs) while
// the presenter is visible. Main loop only.

#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/FrameClock.h"
#include "platform/ui/PointerRouter.h"
#include "platform/ui/TextLayout.h"
#include "platform/ui/View.h"

namespace zorva {
class UserDefaults;
}

namespace zorva::ui {

class Presenter : public ViewHost {
public:
    explicit Presenter(double displayIntervalSeconds = 1.0 / 60.0, UserDefaults* defaults = nullptr);
    ~Presenter() override;

    void setRoot(ViewPtr root);
    View* root() const { return root_.get(); }

    // The size of the drawing area in points.
    void setSize(Size sizePt);
    Size size() const { return size_; }
    void setVisible(bool visible);
    bool isVisible() const { return visible_; }

    void layoutIfNeeded();
    // Lays out if needed and draws the tree (and any hover help); the caller
    // clips to what needs redrawing.
    void render(Canvas& canvas);
    // The union of what was invalidated since the last call; empties it.
    Rect takeDirtyRegion();
    // What was invalidated since the last call as a few rectangles (those
    // that overlap merged; at most kMaxDirtyRects): two displays changing at
    // opposite corners redraw two small areas, not the window between them.
    // Empties it.
    static constexpr std::size_t kMaxDirtyRects = 4;
    std::vector<Rect> takeDirtyRegions();
    bool needsDisplay() const { return !dirty_.isEmpty(); }

    // Pointer input in root coordinates (points).
    PointerRouter& pointer() { return pointer_; }

    // ViewHost
    void invalidate(const Rect& rootRect) override;
    void invalidateLayout() override;
    FrameClock& frameClock() override { return clock_; }

protected:
    // Called when something needs drawing; a window schedules a redraw.
    virtual void setNeedsRedraw() {}

private:
    void drawHelp(Canvas& canvas);
    // Adds r to dirtyRects_, joined with every rectangle it overlaps.
    void addDirtyRect(Rect r);
    FrameClock clock_;
    ViewPtr root_;
    Size size_;
    bool visible_ = false;
    bool needsLayout_ = true;
    Rect dirty_;                    // the union of dirtyRects_
    std::vector<Rect> dirtyRects_;  // disjoint, at most kMaxDirtyRects
    PointerRouter pointer_;
    std::optional<TextLayout> helpLayout_;  // the last help shown, shaped once
};

}  // namespace zorva::ui
