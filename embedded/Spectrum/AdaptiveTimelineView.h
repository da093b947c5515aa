#pragma once
// The one refresh clock of the animated displays. It wraps content that
// depends on the current time and, while on screen, re-evaluates it on every
// tick of its window's frame clock: once per display frame, or every 1/30 s
// while the "performanceEcoMode" preference is true. The preference is
// observed by the frame clock, so changing it switches every open view at
// once; with the view off screen (or its window unmapped) nothing ticks.
//
// In this retained tree "re-evaluating" means: the tick callback gets the
// tick's date (Clock::hostTime() seconds) to advance whatever state the
// content keeps (smoothing, ballistics), and the content is redrawn; its
// draw reads date(). Content made of parts that know when they changed
// (meter bars, readouts) asks for Redraw::marked instead: a tick then redraws
// only what the callback marked, and nothing at all when nothing moved.
// Main loop only.

#include <cstdint>
#include <functional>

#include "platform/Published.h"
#include "platform/ui/View.h"

namespace zorva {

class AdaptiveTimelineView : public ui::View {
public:
    using Tick = std::function<void(double date)>;
    // What a tick redraws.
    enum class Redraw {
        content,  // the whole content
        marked,   // only what the tick callback marked (setNeedsDisplay)
    };

    explicit AdaptiveTimelineView(ui::ViewPtr content, Tick onTick = {}, Redraw redraw = Redraw::content);

    ui::View& content() const { return *children()[0]; }
    // The date of the latest tick; the appearance time before the first one.
    double date() const { return date_; }
    std::uint64_t tickCount() const { return tickCount_; }

    ui::Size measure(const ui::ProposedSize& proposal) override { return children()[0]->measure(proposal); }
    void onAppear() override;
    void onDisappear() override;

private:
    void tick(double date);
    Tick onTick_;
    Redraw redraw_;
    double date_ = 0;
    std::uint64_t tickCount_ = 0;
    Subscription ticks_;
};

}  // namespace zorva
