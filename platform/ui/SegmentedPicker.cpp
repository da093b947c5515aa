#include "platform/ui/SegmentedPicker.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/Text.h"

namespace zorva::ui {

SegmentedPicker::SegmentedPicker(std::vector<std::string> titles, Binding<int> selection) : selection_(std::move(selection)) {
    for (auto& t : titles) titles_.emplace_back(std::move(t), TextStyle::system(kFontSize, FontWeight::medium));
}

Size SegmentedPicker::measure(const ProposedSize& proposal) {
    double widest = 0;
    for (const auto& t : titles_) widest = std::max(widest, t.size().width);
    const double ideal = (widest + 20) * static_cast<double>(titles_.size());
    return {proposal.width ? std::min(*proposal.width, std::max(ideal, *proposal.width)) : ideal, kHeight};
}

int SegmentedPicker::segmentAt(double x) const {
    if (titles_.empty() || size().width <= 0) return -1;
    const int n = static_cast<int>(titles_.size());
    return std::clamp(static_cast<int>(std::floor(x / (size().width / n))), 0, n - 1);
}

Rect SegmentedPicker::segmentRect(int index) const {
    const double w = size().width / static_cast<double>(std::max<size_t>(titles_.size(), 1));
    return {w * index, 0, w, size().height};
}

void SegmentedPicker::draw(Canvas& canvas) {
    canvas.fill(Path::roundedRect(bounds(), 6), Color::white(0.08));
    const int selected = selection_.get ? selection_.get() : -1;
    const int n = static_cast<int>(titles_.size());
    for (int i = 1; i < n; ++i) {
        if (i == selected || i - 1 == selected) continue;
        const double x = segmentRect(i).x;
        canvas.fillRect({x - 0.5, 5, 1, size().height - 10}, Color::white(0.12));
    }
    for (int i = 0; i < n; ++i) {
        const Rect r = segmentRect(i);
        if (i == selected) canvas.fill(Path::roundedRect(r.inset(2, 2), 4.5), Color::white(0.26));
        else if (i == pressed_) canvas.fill(Path::roundedRect(r.inset(2, 2), 4.5), Color::white(0.12));
        Text::drawAnchored(canvas, titles_[i].withColor(Color::white(i == selected ? 1.0 : 0.8)), {r.midX(), r.midY()});
    }
}

void SegmentedPicker::pointerEvent(const PointerEvent& event) {
    switch (event.phase) {
        case PointerEvent::Phase::down:
            pressed_ = segmentAt(event.location.x);
            setNeedsDisplay();
            break;
        case PointerEvent::Phase::up: {
            const int chosen = event.inside ? segmentAt(event.location.x) : -1;
            const bool fire = chosen >= 0 && chosen == pressed_;
            pressed_ = -1;
            setNeedsDisplay();
            // Choosing the segment already selected changes nothing.
            if (fire && selection_.set && (!selection_.get || selection_.get() != chosen)) selection_.set(chosen);
            break;
        }
        default: break;
    }
}

}  // namespace zorva::ui
