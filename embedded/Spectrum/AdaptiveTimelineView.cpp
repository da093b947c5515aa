#include "embedded/Spectrum/AdaptiveTimelineView.h"

#include "platform/Clock.h"
#include "platform/ui/FrameClock.h"

namespace zorva {

AdaptiveTimelineView::AdaptiveTimelineView(ui::ViewPtr content, Tick onTick, Redraw redraw)
    : onTick_(std::move(onTick)), redraw_(redraw) {
    addChild(content ? std::move(content) : ui::make<ui::View>());
}

void AdaptiveTimelineView::onAppear() {
    date_ = Clock::hostTime();
    ui::ViewHost* h = host();
    if (!h) return;
    // The subscription ends before the view does (onDisappear, or the
    // destructor's member order), so the raw pointer never dangles.
    ticks_ = h->frameClock().subscribe([this](double date) { tick(date); });
}

void AdaptiveTimelineView::onDisappear() { ticks_.reset(); }

void AdaptiveTimelineView::tick(double date) {
    date_ = date;
    ++tickCount_;
    if (onTick_) onTick_(date);
    if (redraw_ == Redraw::content) content().setNeedsDisplay();
}

}  // namespace zorva
