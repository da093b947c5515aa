#include "platform/ui/Presenter.h"

#include <algorithm>

namespace zorva::ui {

Presenter::Presenter(double displayIntervalSeconds, UserDefaults* defaults)
    : clock_(displayIntervalSeconds, defaults),
      pointer_([this] { return root_.get(); }, [this] { invalidate(Rect::fromSize(size_)); }) {}

Presenter::~Presenter() {
    if (root_) root_->attachToHost(nullptr);
}

void Presenter::setRoot(ViewPtr root) {
    if (root_) root_->attachToHost(nullptr);
    root_ = std::move(root);
    if (root_ && visible_) root_->attachToHost(this);
    invalidateLayout();
}

void Presenter::setSize(Size sizePt) {
    if (sizePt == size_) return;
    size_ = sizePt;
    invalidateLayout();
}

void Presenter::setVisible(bool visible) {
    if (visible == visible_) return;
    visible_ = visible;
    clock_.setRunning(visible);
    if (!visible) pointer_.leave();
    // Last: the views' appearance code may hide the presenter again.
    if (root_) root_->attachToHost(visible ? this : nullptr);
    invalidateLayout();
}

void Presenter::layoutIfNeeded() {
    if (!needsLayout_ || !root_) return;
    needsLayout_ = false;
    root_->place(Rect::fromSize(size_));
}

void Presenter::render(Canvas& canvas) {
    layoutIfNeeded();
    CanvasSave saved(canvas);
    if (root_) root_->render(canvas);
    drawHelp(canvas);
}

void Presenter::drawHelp(Canvas& canvas) {
    const std::string& help = pointer_.visibleHelp();
    if (help.empty()) return;
    if (!helpLayout_ || helpLayout_->text() != help)
        helpLayout_.emplace(help, TextStyle::system(11, FontWeight::regular, Color::white(0.9)));
    const TextLayout& layout = *helpLayout_;
    // A small dark bubble below and right of where the pointer rests, kept inside the window.
    const Size box{layout.size().width + 12, layout.size().height + 6};
    Point at = pointer_.helpAnchor() + Point{8, 18};
    at.x = std::clamp(at.x, 2.0, std::max(2.0, size_.width - box.width - 2));
    at.y = std::clamp(at.y, 2.0, std::max(2.0, size_.height - box.height - 2));
    const Rect r{at.x, at.y, box.width, box.height};
    canvas.fill(Path::roundedRect(r, 4), Color::rgb(0.16, 0.16, 0.18, 0.96));
    canvas.stroke(Path::roundedRect(r.inset(0.5, 0.5), 4), Color::white(0.15), StrokeStyle::ofWidth(1));
    canvas.drawText(layout, {at.x + 6, at.y + 3});
}

Rect Presenter::takeDirtyRegion() {
    const Rect d = dirty_;
    dirty_ = {};
    return d;
}

void Presenter::invalidate(const Rect& rootRect) {
    const Rect r = rootRect.intersect(Rect::fromSize(size_));
    if (r.isEmpty()) return;
    dirty_ = dirty_.unite(r);
    setNeedsRedraw();
}

void Presenter::invalidateLayout() {
    needsLayout_ = true;
    dirty_ = Rect::fromSize(size_);
    setNeedsRedraw();
}

}  // namespace zorva::ui
