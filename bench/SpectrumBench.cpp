// The live spectrum's two recurring costs: one 4096-point FFT frame on the
// compute queue, and the publishing step on the main loop (smoothing, power
// conversion and the 60-frame power average over 2048 bins).

#include <benchmark/benchmark.h>

#include <deque>
#include <optional>
#include <vector>

#include "BenchSupport.h"
#include "embedded/Spectrum/SpectrogramEngine.h"
#include "embedded/Spectrum/SpectrumAnalyzerStore.h"

namespace {

using zorva::SpectrumAnalyzerStore;
using zorva::bench::uniformNoise;

// Spectra in dB as the engine produces them, for the publishing step.
std::vector<std::vector<float>> spectra(std::size_t count) {
    std::vector<std::vector<float>> result;
    for (std::size_t i = 0; i < count; ++i) {
        auto frame = uniformNoise(SpectrumAnalyzerStore::binCount, unsigned(i), 40.0f);
        for (auto& v : frame) v -= 60.0f;
        result.push_back(std::move(frame));
    }
    return result;
}

void BM_SpectrogramEngineComputeFrame(benchmark::State& state) {
    zorva::FFTConfig config;
    config.nFFT = 4096;
    config.hopLength = 4096;
    config.sampleRate = 48000.0;
    config.minFrequency = 0.0;
    config.maxFrequency = 24000.0;
    zorva::SpectrogramEngine engine(config);
    const auto block = uniformNoise(4096, 1, 0.5f);
    for (auto _ : state) benchmark::DoNotOptimize(engine.computeFrame(block));
    state.SetItemsProcessed(state.iterations());
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpectrogramEngineComputeFrame)->Unit(benchmark::kMicrosecond);

// The main loop's share of one published frame with the power average full
// (60 frames), which is its steady state.
void BM_SpectrumPublishingStep(benchmark::State& state) {
    const auto inputs = spectra(64);
    std::optional<std::vector<float>> bins;
    std::deque<std::vector<float>> powerFrames;
    std::size_t next = 0;
    for (std::size_t i = 0; i < SpectrumAnalyzerStore::powerAverageFrames; ++i)
        bins = SpectrumAnalyzerStore::publicationFor(bins, inputs[next++ % inputs.size()], 0.9f, powerFrames).bins;

    for (auto _ : state) {
        auto publication = SpectrumAnalyzerStore::publicationFor(bins, inputs[next++ % inputs.size()], 0.9f, powerFrames);
        bins = std::move(publication.bins);
        benchmark::DoNotOptimize(publication.rmsBins.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpectrumPublishingStep)->Unit(benchmark::kMicrosecond);

// The compute queue's peak hold over the default 30 frames.
void BM_SpectrumPeakHold(benchmark::State& state) {
    const auto inputs = spectra(64);
    std::deque<SpectrumAnalyzerStore::HeldFrame> held;
    std::size_t next = 0;
    for (auto _ : state) {
        auto frame = std::make_shared<const std::vector<float>>(inputs[next++ % inputs.size()]);
        benchmark::DoNotOptimize(SpectrumAnalyzerStore::holdPeaks(held, std::move(frame), 30));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpectrumPeakHold)->Unit(benchmark::kMicrosecond);

}  // namespace
