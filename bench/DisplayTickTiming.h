#pragma once
// One display tick of a view with its values moving, against a full redraw
// of the same view in the same process: the main loop's CPU time of each
// (what it spent, whatever else the machine was doing) and how many pixels
// a tick redraws.

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "platform/ui/FrameBuffer.h"
#include "platform/ui/Presenter.h"

namespace zorva::bench {

// tick() brings the next values, ticks the view and draws what changed
// into buffer, returning the pixels drawn. Two seconds of ticks at 60 Hz
// come first, so that everything the view shows has appeared; then
// fullRuns full redraws of size (points) at ppp pixels per point, then the
// benchmark's iterations, one tick each. Run on the main loop.
template <class Tick>
void timeTicksAgainstFullRedraw(benchmark::State& state, ui::Presenter& presenter, ui::FrameBuffer& buffer, ui::Size size,
                                double ppp, int fullRuns, Tick&& tick) {
    for (int warm = 0; warm < 120; ++warm) tick();

    const double fullStart = threadCpuSeconds();
    for (int run = 0; run < fullRuns; ++run) {
        presenter.invalidate(ui::Rect::fromSize(size));
        buffer.draw(presenter, ppp, ui::Color::black());
    }
    const double fullSeconds = (threadCpuSeconds() - fullStart) / fullRuns;

    double pixels = 0;
    const double start = threadCpuSeconds();
    for (auto _ : state) {
        const ui::PixelRect drawn = tick();
        pixels += double(drawn.width) * drawn.height;
    }
    const double tickSeconds = (threadCpuSeconds() - start) / double(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.counters["cpu us/tick"] = tickSeconds * 1e6;
    state.counters["full redraw cpu us"] = fullSeconds * 1e6;
    state.counters["tick/full"] = tickSeconds / fullSeconds;
    state.counters["redrawn px/tick"] = pixels / double(state.iterations());
}

}  // namespace zorva::bench
