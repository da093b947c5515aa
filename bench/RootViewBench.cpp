// Drawing the editor page: a full redraw of the root view at 1000 × 720 and
// 2000 × 1440 pixels into the window's back buffer, and an idle frame (nothing
// changed), which must cost next to nothing. With an X display ($DISPLAY), the
// same full frame through the window presenter, copied to the window.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "BenchSupport.h"
#include "embedded/EmbeddedRootView.h"
#include "platform/Dispatch.h"
#include "platform/ui/FrameBuffer.h"
#include "platform/ui/HeadlessPresenter.h"
#include "platform/ui/X11Presenter.h"

using namespace zorva;
using namespace zorva::ui;

namespace {

struct Fixture {
    bench::TempPreferences prefs{"root"};
    std::shared_ptr<LocalPluginSource> source = LocalPluginSource::create();
    std::shared_ptr<SessionSettings> settings = std::make_shared<SessionSettings>();

    ~Fixture() {
        source.reset();
        Dispatch::waitUntilIdle();
    }
};

// range(0): pixels per point (1: 1000 × 720 pixels, 2: 2000 × 1440).
void BM_RootViewFullRedraw(benchmark::State& state) {
    Fixture f;
    const double ppp = double(state.range(0));
    Dispatch::main().sync([&] {
        HeadlessPresenter presenter(EmbeddedRootView::makeScaledRoot(f.source, f.settings), {1000, 720}, f.prefs.defaults.get());
        FrameBuffer buffer;
        buffer.resize(int(1000 * ppp), int(720 * ppp));
        buffer.draw(presenter, ppp, Color::black());
        for (auto _ : state) {
            presenter.invalidate(Rect::fromSize(presenter.size()));
            benchmark::DoNotOptimize(buffer.draw(presenter, ppp, Color::black()));
        }
        state.SetItemsProcessed(state.iterations());
        state.counters["pixels"] = double(buffer.width()) * buffer.height();
        state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    });
}
BENCHMARK(BM_RootViewFullRedraw)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// A frame with nothing invalidated, next to a full one in the same process.
void BM_RootViewIdleFrame(benchmark::State& state) {
    Fixture f;
    Dispatch::main().sync([&] {
        HeadlessPresenter presenter(EmbeddedRootView::makeScaledRoot(f.source, f.settings), {1000, 720}, f.prefs.defaults.get());
        FrameBuffer buffer;
        buffer.resize(1000, 720);
        buffer.draw(presenter, 1, Color::black());
        // The peer: one full redraw, timed over a few runs.
        constexpr int fullRuns = 20;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < fullRuns; ++i) {
            presenter.invalidate(Rect::fromSize(presenter.size()));
            buffer.draw(presenter, 1, Color::black());
        }
        const double fullSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / fullRuns;
        const auto idleStart = std::chrono::steady_clock::now();
        for (auto _ : state) benchmark::DoNotOptimize(buffer.draw(presenter, 1, Color::black()));
        const double idleSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - idleStart).count() / double(state.iterations());
        state.SetItemsProcessed(state.iterations());
        state.counters["idle/full"] = idleSeconds / fullSeconds;
    });
}
BENCHMARK(BM_RootViewIdleFrame);

// The window presenter's whole frame: redraw plus copying the pixels to the
// window. range(0): pixels per point, as above (set through the window size).
void BM_X11RootViewFullFrame(benchmark::State& state) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        state.SkipWithError("no X display ($DISPLAY)");
        return;
    }
    Fixture f;
    const double ppp = double(state.range(0));
    std::unique_ptr<X11Presenter> presenter;
    Dispatch::main().sync([&] {
        X11Presenter::Options options;
        options.defaults = f.prefs.defaults.get();
        presenter = X11Presenter::open(EmbeddedRootView::makeScaledRoot(f.source, f.settings), options);
    });
    if (!presenter) {
        state.SkipWithError("cannot open the X display");
        return;
    }
    // Sized and mapped from a connection of our own, as an embedder would.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const std::uint32_t size[] = {std::uint32_t(1000 * ppp), std::uint32_t(720 * ppp)};
    xcb_configure_window(c, presenter->window(), XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    xcb_map_window(c, presenter->window());
    xcb_flush(c);
    bool ready = false;
    for (int i = 0; i < 500 && !ready; ++i) {
        Dispatch::main().sync([&] { ready = presenter->isVisible() && presenter->framesDrawn() > 0; });
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ready) {
        state.SkipWithError("the window was not shown");
    } else {
        Dispatch::main().sync([&] {
            for (auto _ : state) {
                presenter->invalidate(Rect::fromSize(presenter->size()));
                benchmark::DoNotOptimize(presenter->drawNow());
            }
            state.SetItemsProcessed(state.iterations());
            state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
        });
    }
    Dispatch::main().sync([&] { presenter.reset(); });
    xcb_disconnect(c);
}
BENCHMARK(BM_X11RootViewFullFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
