// One redraw of the waveform strip as a pulse asks for it while audio plays:
// two new noise columns (1/30 s) on a full sweep (1200 per lane), drawn into
// the window's back buffer at 1 and 2 pixels per point, the strip as large
// as the root view lays it out. The window redraws at most once per display
// frame, so "% core at 60 Hz" is what the strip alone costs while audio
// plays. Range(1) 1 draws every column anew each time (the strip's cost
// before it kept tile images), for comparison.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "BenchSupport.h"
#include "embedded/LocalPluginSource.h"
#include "embedded/WaveformLiveView.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "platform/ui/FrameBuffer.h"
#include "platform/ui/HeadlessPresenter.h"

using namespace zorva;
using namespace zorva::ui;

namespace {

constexpr Size kStripSize{814, 64};

void BM_WaveformStripRedraw(benchmark::State& state) {
    bench::TempPreferences prefs("wave");
    auto source = LocalPluginSource::create();
    // 25 s of noise at 480 Hz (8 samples a column): more than a sweep.
    const auto noise = [](unsigned seed) { return bench::uniformNoise(1500 * 8, seed, 0.5f); };
    auto format = AudioFormat::standard(480, 2);
    auto buffer = PcmBuffer::create(*format, 1500 * 8);
    const auto l = noise(1), r = noise(2);
    std::copy(l.begin(), l.end(), buffer->channelData(0));
    std::copy(r.begin(), r.end(), buffer->channelData(1));
    buffer->setFrameLength(1500 * 8);
    source->waveform().receiveLiveBuffer(*buffer);

    const double ppp = double(state.range(0));
    Dispatch::main().sync([&] {
        auto strip = make<WaveformLiveView>(source, source->wavePulse(), 20.0, Color::rgb(0.2, 0.85, 0.6),
                                            Color::rgb(1.0, 0.62, 0.22));
        HeadlessPresenter presenter(strip, kStripSize, prefs.defaults.get());
        FrameBuffer frame;
        frame.resize(int(kStripSize.width * ppp), int(kStripSize.height * ppp));
        frame.draw(presenter, ppp, Color::black());
        auto next = PcmBuffer::create(*format, 16);
        next->setFrameLength(16);
        const bool everything = state.range(1) == 1;
        std::size_t at = 0;
        const double start = bench::threadCpuSeconds();
        for (auto _ : state) {
            std::copy_n(l.begin() + std::ptrdiff_t(at), 16, next->channelData(0));
            std::copy_n(r.begin() + std::ptrdiff_t(at), 16, next->channelData(1));
            at = (at + 16) % (l.size() - 16);
            source->waveform().receiveLiveBuffer(*next);
            if (everything) {
                // A reset and the same sweep again: every tile drawn anew.
                source->waveform().clearHistory();
                source->waveform().receiveLiveBuffer(*buffer);
            }
            source->wavePulse().bump();
            benchmark::DoNotOptimize(frame.draw(presenter, ppp, Color::black()));
        }
        const double seconds = (bench::threadCpuSeconds() - start) / double(state.iterations());
        state.counters["cpu us/redraw"] = seconds * 1e6;
        state.counters["% core at 60 Hz"] = seconds * 60 * 100;
    });
    Dispatch::main().sync([&] { source.reset(); });
    Dispatch::waitUntilIdle();
}
BENCHMARK(BM_WaveformStripRedraw)->ArgsProduct({{1, 2}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace
