// One display tick of the level meter column with audio moving: the source's
// values change (a programme with a loud passage and clipped peaks now and
// then), the column updates its bars, readouts and correlation row, and what
// changed is redrawn into the window's back buffer, at 1 and 2 pixels per
// point. The full redraw of the column runs in the same process as the peer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cmath>
#include <memory>
#include <vector>

#include "DisplayTickTiming.h"
#include "embedded/Layout/PeakSourceVUMeter.h"
#include "embedded/LocalPluginSource.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Frame.h"
#include "platform/ui/FrameBuffer.h"
#include "platform/ui/HeadlessPresenter.h"
#include "platform/ui/Padding.h"

using namespace zorva;
using namespace zorva::ui;

namespace {

// The column as the root view lays it out: a slot 104 wide and as high as
// the content row, with room for the 10 points the column reaches past it.
constexpr Size kColumnSize{124, 672};

struct Frame {
    float peakL, peakR, rmsL, rmsR, crestL, crestR, correlation;
};

// A minute of publish ticks: a level moving around −12 dB, a loud passage
// with peaks at +3.5 dB every few seconds, RMS and crest factor following.
std::vector<Frame> programme() {
    std::vector<Frame> frames;
    for (int i = 0; i < 1800; ++i) {
        const double t = i / 30.0;
        const float swing = float(6 * std::sin(0.7 * t) + 2 * std::sin(5.3 * t));
        const bool clip = i % 97 < 3;
        const float peakL = clip ? 3.5f : -12 + swing, peakR = -14 + 0.8f * swing;
        const float rmsL = -20 + 0.5f * swing, rmsR = -22 + 0.5f * swing;
        frames.push_back({peakL, peakR, rmsL, rmsR, peakL - rmsL, peakR - rmsR, float(0.6 + 0.3 * std::sin(0.4 * t))});
    }
    return frames;
}

struct Fixture {
    bench::TempPreferences prefs{"meter"};
    std::shared_ptr<LocalPluginSource> source = LocalPluginSource::create();

    ~Fixture() {
        source.reset();
        Dispatch::waitUntilIdle();
    }
    // As the source's publish tick assigns them.
    void publish(const Frame& f) {
        source->peakDBL() = f.peakL;
        source->peakDBR() = f.peakR;
        source->stereoCorrelation() = std::optional<float>(f.correlation);
        source->rmsDBL() = f.rmsL;
        source->rmsDBR() = f.rmsR;
        source->crestDBL() = f.crestL;
        source->crestDBR() = f.crestR;
    }
};

// range(0): pixels per point. range(1): display ticks per publish of the
// source: 1 brings new values at every tick (the worst case), 2 is a 60 Hz
// display with the source's 30 Hz publish tick.
void BM_LevelMeterTick(benchmark::State& state) {
    Fixture f;
    const double ppp = double(state.range(0));
    const std::int64_t ticksPerPublish = state.range(1);
    const auto frames = programme();
    Dispatch::main().sync([&] {
        auto meter = make<PeakSourceVUMeter>(f.source, f.prefs.defaults.get());
        HeadlessPresenter presenter(padding(ui::frame(meter, 104, kColumnSize.height), Insets::horizontal(10)),
                                    kColumnSize, f.prefs.defaults.get());
        FrameBuffer buffer;
        buffer.resize(int(kColumnSize.width * ppp), int(kColumnSize.height * ppp));
        size_t i = 0;
        const auto tick = [&] {
            if (i++ % ticksPerPublish == 0) f.publish(frames[i / ticksPerPublish % frames.size()]);
            const double now = Clock::hostTime();
            meter->refresh(now);
            meter->correlationRow().tick(now);
            return buffer.draw(presenter, ppp, Color::black());
        };
        bench::timeTicksAgainstFullRedraw(state, presenter, buffer, kColumnSize, ppp, 50, tick);
        state.counters["column px"] = double(buffer.width()) * buffer.height();
    });
}
BENCHMARK(BM_LevelMeterTick)->ArgsProduct({{1, 2}, {1, 2}})->Unit(benchmark::kMicrosecond)->UseRealTime();

// A tick with the source standing still (silence, or a stopped host): the
// column updates and finds nothing to redraw.
void BM_LevelMeterIdleTick(benchmark::State& state) {
    Fixture f;
    Dispatch::main().sync([&] {
        auto meter = make<PeakSourceVUMeter>(f.source, f.prefs.defaults.get());
        HeadlessPresenter presenter(padding(ui::frame(meter, 104, kColumnSize.height), Insets::horizontal(10)),
                                    kColumnSize, f.prefs.defaults.get());
        FrameBuffer buffer;
        buffer.resize(int(kColumnSize.width), int(kColumnSize.height));
        buffer.draw(presenter, 1, Color::black());
        for (auto _ : state) {
            const double now = Clock::hostTime();
            meter->refresh(now);
            meter->correlationRow().tick(now);
            benchmark::DoNotOptimize(buffer.draw(presenter, 1, Color::black()));
        }
        state.SetItemsProcessed(state.iterations());
    });
}
BENCHMARK(BM_LevelMeterIdleTick)->Unit(benchmark::kMicrosecond);

}  // namespace
