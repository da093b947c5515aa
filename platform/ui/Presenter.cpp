#include "platform/ui/Presenter.h"

#include <algorithm>
#include <limits>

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
    dirtyRects_.clear();
    return d;
}

std::vector<Rect> Presenter::takeDirtyRegions() {
    std::vector<Rect> rects;
    rects.swap(dirtyRects_);
    dirty_ = {};
    return rects;
}

namespace {
double areaOf(const Rect& r) { return r.isEmpty() ? 0.0 : r.width * r.height; }
}  // namespace

void Presenter::invalidate(const Rect& rootRect) {
    const Rect r = rootRect.intersect(Rect::fromSize(size_));
    if (r.isEmpty()) return;
    dirty_ = dirty_.unite(r);
    addDirtyRect(r);
    // Too many: the pair whose union adds the least area becomes one.
    while (dirtyRects_.size() > kMaxDirtyRects) {
        std::size_t bestI = 0, bestJ = 1;
        double bestCost = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < dirtyRects_.size(); ++i)
            for (std::size_t j = i + 1; j < dirtyRects_.size(); ++j) {
                const double cost = areaOf(dirtyRects_[i].unite(dirtyRects_[j])) - areaOf(dirtyRects_[i]) -
                                    areaOf(dirtyRects_[j]);
                if (cost < bestCost) bestCost = cost, bestI = i, bestJ = j;
            }
        const Rect joined = dirtyRects_[bestI].unite(dirtyRects_[bestJ]);
        dirtyRects_.erase(dirtyRects_.begin() + std::ptrdiff_t(bestJ));
        dirtyRects_.erase(dirtyRects_.begin() + std::ptrdiff_t(bestI));
        addDirtyRect(joined);
    }
    setNeedsRedraw();
}

void Presenter::addDirtyRect(Rect r) {
    // Every rectangle r overlaps joins it; the union may then overlap
    // another, so look again until none does.
    for (bool merged = true; merged;) {
        merged = false;
        for (auto it = dirtyRects_.begin(); it != dirtyRects_.end(); ++it) {
            if (it->intersect(r).isEmpty()) continue;
            r = r.unite(*it);
            dirtyRects_.erase(it);
            merged = true;
            break;
        }
    }
    dirtyRects_.push_back(r);
}

void Presenter::invalidateLayout() {
    needsLayout_ = true;
    dirty_ = Rect::fromSize(size_);
    dirtyRects_.assign(1, dirty_);
    setNeedsRedraw();
}

}  // namespace zorva::ui
