// One display tick of the spectrum card with audio moving: the store
// publishes a new frame every fifth tick (11.7 frames a second under a 60 Hz
// display), the drawing's smoothers move, and what changed is redrawn into
// the window's back buffer, at 1 and 2 pixels per point, as third-octave
// bars, 1/24-octave bars and as a curve. The full redraw of the card runs in
// the same process as the peer.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "DisplayTickTiming.h"
#include "embedded/Layout/AnalyzerCardChrome.h"
#include "embedded/Layout/FrequencyAnalysisView.h"
#include "embedded/Layout/Preferences.h"
#include "embedded/Layout/Theme.h"
#include "embedded/LocalPluginSource.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "platform/ui/FrameBuffer.h"
#include "platform/ui/HeadlessPresenter.h"
#include "platform/ui/Layered.h"
#include "platform/ui/ShapeView.h"

using namespace zorva;
using namespace zorva::ui;

namespace {

// The lower card as the root view lays it out at 1000 × 720.
constexpr Size kCardSize{952, 300};
constexpr int kTicksPerFrame = 5;
const char* const kResolutions[] = {"1/3", "1/24", "linear"};

// A minute of frames of a programme with a pink tilt, moving by a few dB.
std::vector<std::vector<float>> frames(int count) {
    std::mt19937 rng(3);
    std::normal_distribution<float> wobble(0.0f, 4.0f);
    std::vector<std::vector<float>> out;
    for (int i = 0; i < count; ++i) {
        std::vector<float> frame(SpectrumAnalyzerStore::binCount);
        for (std::size_t k = 0; k < frame.size(); ++k) {
            const double hz = std::max(double(k), 1.0) * 48000.0 / 4096;
            frame[k] = float(-35 - 3 * std::log2(hz / 1000) + 6 * std::sin(0.3 * i + 0.01 * double(k))) + wobble(rng);
        }
        out.push_back(std::move(frame));
    }
    return out;
}

struct Fixture {
    bench::TempPreferences prefs{"spectrum"};
    std::shared_ptr<LocalPluginSource> source = LocalPluginSource::create();
    std::shared_ptr<SessionSettings> settings = std::make_shared<SessionSettings>();

    ~Fixture() {
        source.reset();
        Dispatch::waitUntilIdle();
    }
};

// range(0): 0 third octaves, 1 1/24 octaves, 2 curve. range(1): pixels per
// point. onPage: the page's gradient behind the card, as in the editor
// (the card has no fill of its own, so a redraw repaints the page under it).
void spectrumCardTick(benchmark::State& state, bool onPage) {
    Fixture f;
    const char* resolution = kResolutions[state.range(0)];
    const double ppp = double(state.range(1));
    const auto programme = frames(64);
    Preferences::set(Preferences::spectrumResolution, resolution, *f.prefs.defaults);
    Dispatch::main().sync([&] {
        auto& store = f.source->spectrum();
        store.sampleRate = 48000.0;
        auto panel = make<FrequencyAnalysisView>(f.source, f.source->spectrumStore(), f.settings, f.prefs.defaults.get());
        ViewPtr card = make<AnalyzerCardChrome>(panel, kCardSize.height);
        if (onPage) card = background(card, make<ShapeView>(Shape::rectangle(), Paint(Theme::pageGradient())));
        HeadlessPresenter presenter(card, kCardSize, f.prefs.defaults.get());
        FrameBuffer buffer;
        buffer.resize(int(kCardSize.width * ppp), int(kCardSize.height * ppp));
        std::size_t i = 0;
        const auto tick = [&] {
            if (i++ % kTicksPerFrame == 0) {
                const auto& frame = programme[i / kTicksPerFrame % programme.size()];
                store.bins = std::optional(frame);
                store.peakBins = std::optional(frame);
                store.rmsBins = std::optional(frame);
            }
            panel->spectrum().tick(Clock::hostTime());
            return buffer.draw(presenter, ppp, Color::black());
        };
        bench::timeTicksAgainstFullRedraw(state, presenter, buffer, kCardSize, ppp, 30, tick);
        state.SetLabel(resolution);
    });
}
void BM_SpectrumCardTick(benchmark::State& state) { spectrumCardTick(state, false); }
void BM_SpectrumCardTickOnPage(benchmark::State& state) { spectrumCardTick(state, true); }
BENCHMARK(BM_SpectrumCardTick)->ArgsProduct({{0, 1, 2}, {1, 2}})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SpectrumCardTickOnPage)->ArgsProduct({{0, 1, 2}, {1, 2}})->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
