// One redraw of the waveform strip as a pulse asks for it: a full sweep of
// noise columns (1200 per lane) stroked into the window's back buffer at 1
// and 2 pixels per point, the strip as large as the root view lays it out.
// The window redraws at most once per display frame, so "% core at 60 Hz"
// is what the strip alone costs while audio plays.
#include <benchmark/benchmark.h>

#include <unistd.h>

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
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("zorva-bench-wave-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto defaults = std::make_unique<UserDefaults>(dir / "preferences.json");
    auto source = LocalPluginSource::create();
    // 25 s of noise at 480 Hz (8 samples a column): more than a sweep.
    const auto noise = [](unsigned seed) {
        std::vector<float> x(1500 * 8);
        unsigned v = seed;
        for (auto& s : x) s = float((v = v * 1664525u + 1013904223u) >> 8) / float(1 << 24) - 0.5f;
        return x;
    };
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
        HeadlessPresenter presenter(strip, kStripSize, defaults.get());
        FrameBuffer frame;
        frame.resize(int(kStripSize.width * ppp), int(kStripSize.height * ppp));
        frame.draw(presenter, ppp, Color::black());
        const double start = bench::threadCpuSeconds();
        for (auto _ : state) {
            source->wavePulse().bump();
            benchmark::DoNotOptimize(frame.draw(presenter, ppp, Color::black()));
        }
        const double seconds = (bench::threadCpuSeconds() - start) / double(state.iterations());
        state.counters["cpu us/redraw"] = seconds * 1e6;
        state.counters["% core at 60 Hz"] = seconds * 60 * 100;
    });
    Dispatch::main().sync([&] { source.reset(); });
    Dispatch::waitUntilIdle();
    defaults.reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WaveformStripRedraw)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
