// One display frame of the loudness card while the history scrolls: the
// frame clock ticks (the timeline moves its clock and marks its plot), new
// readings arrive ten times a second (a hop frame for the tile store, the
// live store's values for the read-outs), and what changed is redrawn into
// the window's back buffer, at 1 and 2 pixels per point. The card sits in
// its card chrome on the page gradient, as in the editor, with ten tiles
// across the plot (300 s visible) and three target lines. The time is the
// main loop's CPU time per frame; the tiles' rendering runs on the tile
// store's own queue and is not part of it. A full redraw of the card runs
// in the same process as the peer. The history moves a whole device pixel
// at a time, so most frames draw little or nothing: the mean is what a
// display frame costs while scrolling, the worst frame one that redraws the
// plot (or a peak's over flash with its glow).
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

#include "BenchSupport.h"
#include "core/LoudnessLiveStore.h"
#include "core/LoudnessLiveTileStore.h"
#include "embedded/Layout/AnalyzerCardChrome.h"
#include "embedded/Layout/LoudnessAnalysisView.h"
#include "embedded/Layout/Theme.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Frame.h"
#include "platform/ui/FrameBuffer.h"
#include "platform/ui/HeadlessPresenter.h"
#include "platform/ui/Layered.h"
#include "platform/ui/Padding.h"
#include "platform/ui/ShapeView.h"

using namespace zorva;
using namespace zorva::ui;

namespace {

// The upper analysis card of the 1000 × 720 editor with its 12 points of
// padding on the page: 866 wide, the card 266 tall.
constexpr double kCardHeight = 266;
constexpr Size kPageSize{866, kCardHeight + 24};
constexpr double kSecondsVisible = 300;  // ten 30-second tiles across the plot
constexpr double kFrameSeconds = 1.0 / 60.0;
constexpr int kFramesPerHop = 6;  // a 60 Hz display, a hop every 100 ms

// A hop of a programme that swings between loud and quiet passages.
LoudnessFrame hop(std::int64_t i) {
    const double t = double(i) / 10.0;
    const float level = float(-18 + 8 * std::sin(0.05 * t) + 3 * std::sin(0.9 * t));
    LoudnessFrame f;
    f.momentaryLUFS = level + 2;
    f.shortTermLUFS = level;
    f.longTermLUFS = -18;
    f.rmsDBFS = level - 3;
    f.samplePeakDBFS = level + 12;
    f.truePeakDBTP = i % 173 < 2 ? 0.4f : level + 12.5f;
    f.crestFactorDB = 15;
    return f;
}

// CPU time of another thread, seconds.
double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

struct Fixture {
    bench::TempPreferences prefs{"loudness"};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    std::shared_ptr<LoudnessLiveStore> live = LoudnessLiveStore::create();
    std::shared_ptr<LoudnessLiveTileStore> tiles;
    Published<FFTConfig> config;  // three platform targets by default
    std::int64_t hops = 0;

    explicit Fixture(double tileScale) {
        Clock::setCurrent(clock);
        tiles = LoudnessLiveTileStore::create({0, 0, 0, 0}, tileScale);
    }
    ~Fixture() {
        live.reset();
        tiles.reset();
        Dispatch::waitUntilIdle();
        Clock::setCurrent(nullptr);
    }
    // One hop: the tile store gets its frame, the read-outs their values.
    void publishHop() {
        const LoudnessFrame f = hop(hops++);
        tiles->receiveFrame(f);
        Dispatch::main().sync([&] {
            live->currentFrame = std::optional(f);
            live->integratedLUFS = -18.0f + float(hops % 100) * 0.001f;
            live->loudnessRange = 6.0f;
            live->truePeakMax = std::max(live->truePeakMax.get(), f.truePeakDBTP);
            live->samplePeakMax = std::max(live->samplePeakMax.get(), f.samplePeakDBFS);
        });
    }
};

// range(0): pixels per point (the tiles are rendered at the same density).
void BM_LoudnessCardFrame(benchmark::State& state) {
    const double ppp = double(state.range(0));
    Fixture f(ppp);
    std::unique_ptr<HeadlessPresenter> presenter;
    std::shared_ptr<LoudnessAnalysisView> card;
    FrameBuffer buffer;
    clockid_t mainLoopClock{};
    Dispatch::main().sync([&] {
        pthread_getcpuclockid(pthread_self(), &mainLoopClock);
        card = make<LoudnessAnalysisView>(f.live, f.tiles, f.config, kSecondsVisible);
        auto chrome = make<AnalyzerCardChrome>(card, kCardHeight);
        auto page = background(padding(chrome, 12), make<ShapeView>(Shape::rectangle(), Paint(Theme::pageGradient())));
        presenter = std::make_unique<HeadlessPresenter>(page, kPageSize, f.prefs.defaults.get());
        buffer.resize(int(kPageSize.width * ppp), int(kPageSize.height * ppp));
        buffer.draw(*presenter, ppp, Color::black());
    });
    // Eleven tiles of history, so that ten fill the plot.
    while (f.hops < 11 * LoudnessLiveTileStore::framesPerTile) f.publishHop();
    Dispatch::waitUntilIdle();

    std::int64_t frame = 0;
    PixelRect drawn;
    const auto displayFrame = [&] {
        if (frame++ % kFramesPerHop == 0) f.publishHop();
        f.clock->advance(kFrameSeconds);
        Dispatch::waitUntilIdle();  // the frame clock's tick, the stores' publishing
        Dispatch::main().sync([&] { drawn = buffer.draw(*presenter, ppp, Color::black()); });
    };
    for (int warm = 0; warm < 120; ++warm) displayFrame();

    // The peer: the whole card redrawn.
    constexpr int fullRuns = 30;
    double fullSeconds = 0;
    Dispatch::main().sync([&] {
        const double start = cpuSeconds(mainLoopClock);
        for (int run = 0; run < fullRuns; ++run) {
            presenter->invalidate(Rect::fromSize(kPageSize));
            buffer.draw(*presenter, ppp, Color::black());
        }
        fullSeconds = (cpuSeconds(mainLoopClock) - start) / fullRuns;
    });

    double pixels = 0, worstSeconds = 0;
    const double start = cpuSeconds(mainLoopClock);
    for (auto _ : state) {
        const double before = cpuSeconds(mainLoopClock);
        displayFrame();
        worstSeconds = std::max(worstSeconds, cpuSeconds(mainLoopClock) - before);
        pixels += double(drawn.width) * drawn.height;
    }
    const double frameSeconds = (cpuSeconds(mainLoopClock) - start) / double(state.iterations());
    bool ticking = false;
    std::size_t tilesKept = 0;
    Dispatch::main().sync([&] {
        ticking = card->timeline().isTicking();
        tilesKept = f.tiles->tileImages.get().size();
    });
    state.SetItemsProcessed(state.iterations());
    state.counters["cpu us/frame"] = frameSeconds * 1e6;
    state.counters["worst frame cpu us"] = worstSeconds * 1e6;
    state.counters["full redraw cpu us"] = fullSeconds * 1e6;
    state.counters["frame/full"] = frameSeconds / fullSeconds;
    state.counters["redrawn px/frame"] = pixels / double(state.iterations());
    state.counters["tiles kept"] = double(tilesKept);
    state.counters["ticking"] = ticking ? 1 : 0;

    Dispatch::main().sync([&] {
        presenter.reset();
        card.reset();
    });
}
BENCHMARK(BM_LoudnessCardFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(600);

// A frame after the transport stopped (2 s after the last hop): nothing moves,
// nothing is drawn.
void BM_LoudnessCardStoppedFrame(benchmark::State& state) {
    Fixture f(1);
    std::unique_ptr<HeadlessPresenter> presenter;
    std::shared_ptr<LoudnessAnalysisView> card;
    FrameBuffer buffer;
    clockid_t mainLoopClock{};
    Dispatch::main().sync([&] {
        pthread_getcpuclockid(pthread_self(), &mainLoopClock);
        card = make<LoudnessAnalysisView>(f.live, f.tiles, f.config, kSecondsVisible);
        presenter = std::make_unique<HeadlessPresenter>(card, Size{842, 238}, f.prefs.defaults.get());
        buffer.resize(842, 238);
    });
    while (f.hops < 3 * LoudnessLiveTileStore::framesPerTile) f.publishHop();
    Dispatch::waitUntilIdle();  // the last hop arrives, then the transport stops
    f.clock->advance(3.0);
    Dispatch::waitUntilIdle();
    // Its first layout asked for tiles of its size: those arrive, then all is still.
    Dispatch::main().sync([&] { buffer.draw(*presenter, 1, Color::black()); });
    Dispatch::waitUntilIdle();
    Dispatch::main().sync([&] { buffer.draw(*presenter, 1, Color::black()); });
    double pixels = 0;
    const double start = cpuSeconds(mainLoopClock);
    for (auto _ : state) {
        f.clock->advance(kFrameSeconds);
        Dispatch::waitUntilIdle();
        Dispatch::main().sync([&] {
            const PixelRect drawn = buffer.draw(*presenter, 1, Color::black());
            pixels += double(drawn.width) * drawn.height;
        });
    }
    state.counters["cpu us/frame"] = (cpuSeconds(mainLoopClock) - start) / double(state.iterations()) * 1e6;
    state.counters["redrawn px/frame"] = pixels / double(state.iterations());
    Dispatch::main().sync([&] {
        presenter.reset();
        card.reset();
    });
}
BENCHMARK(BM_LoudnessCardStoppedFrame)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
