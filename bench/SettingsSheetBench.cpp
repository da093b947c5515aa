// The whole editor page while a programme plays, with the settings panel
// closed and open: one display frame's main-loop CPU time (the frame clock's
// tick, what the stores published, the redraw of what changed into the
// window's back buffer), at 1 and 2 pixels per point. Open, the panel lies
// as a sheet over the loudness card, which then draws nothing; the rest of
// the page goes on as before, so an open panel should cost no more than a
// closed one. Audio arrives as a host delivers it, 1/60 s of pink noise
// with speech-like gaps per display frame.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "BenchSupport.h"
#include "embedded/EmbeddedRootView.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/ui/FrameBuffer.h"
#include "platform/ui/HeadlessPresenter.h"

using namespace zorva;
using namespace zorva::ui;

namespace {

constexpr double kRate = 48000;
constexpr double kFrameSeconds = 1.0 / 60.0;
constexpr std::int64_t kFramesPerDisplayFrame = 800;

double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// range(0): panel open (1) or closed (0); range(1): pixels per point.
void BM_PagePlayingFrame(benchmark::State& state) {
    const bool open = state.range(0) != 0;
    const double ppp = double(state.range(1));
    bench::TempPreferences prefs{"sheet"};
    auto clock = std::make_shared<ManualClock>(1000.0);
    Clock::setCurrent(clock);
    auto source = LocalPluginSource::create();
    auto settings = std::make_shared<SessionSettings>();
    std::unique_ptr<HeadlessPresenter> presenter;
    EmbeddedRootView* page = nullptr;
    FrameBuffer buffer;
    clockid_t mainLoopClock{};
    Dispatch::main().sync([&] {
        pthread_getcpuclockid(pthread_self(), &mainLoopClock);
        auto root = EmbeddedRootView::makeScaledRoot(source, settings);
        page = static_cast<EmbeddedRootView*>(root->children()[0].get());
        presenter = std::make_unique<HeadlessPresenter>(root, Size{1000, 720}, prefs.defaults.get());
        buffer.resize(int(1000 * ppp), int(720 * ppp));
        buffer.draw(*presenter, ppp, Color::black());
    });

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> white(-0.2f, 0.2f);
    std::vector<float> block(2 * kFramesPerDisplayFrame);
    std::int64_t frame = 0;
    PixelRect drawn;
    const auto displayFrame = [&] {
        // A syllable of noise, then a gap, five times a second.
        const bool voiced = frame % 12 < 8;
        for (float& v : block) v = voiced ? white(rng) : 0.0f;
        ++frame;
        source->push(block.data(), kFramesPerDisplayFrame, 2, kRate);
        source->flush();
        clock->advance(kFrameSeconds);
        Dispatch::waitUntilIdle();
        Dispatch::main().sync([&] { drawn = buffer.draw(*presenter, ppp, Color::black()); });
    };
    // 20 s of audio before, the panel opened half way through.
    for (int warm = 0; warm < 1200; ++warm) {
        if (warm == 600 && open) Dispatch::main().sync([&] { page->toggleSettings(); });
        displayFrame();
    }

    double pixels = 0;
    const double start = cpuSeconds(mainLoopClock);
    for (auto _ : state) {
        displayFrame();
        pixels += double(drawn.width) * drawn.height;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["cpu us/frame"] = (cpuSeconds(mainLoopClock) - start) / double(state.iterations()) * 1e6;
    state.counters["redrawn px/frame"] = pixels / double(state.iterations());

    Dispatch::main().sync([&] {
        presenter.reset();
        page = nullptr;
    });
    source.reset();
    Dispatch::waitUntilIdle();
    Clock::setCurrent(nullptr);
}
BENCHMARK(BM_PagePlayingFrame)
    ->ArgNames({"open", "ppp"})
    ->ArgsProduct({{0, 1}, {1, 2}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(600);

}  // namespace
