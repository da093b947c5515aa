// Throughput of the vector operations the analysers lean on, each beside a
// plain reference loop so the ratio survives a noisy machine.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "BenchSupport.h"
#include "platform/VectorOps.h"

namespace {

// The fixed seed gives equal lengths the same samples, so BM_MeanSquare and BM_MeanSquareNaive
// work on identical input.
std::vector<float> noise(std::size_t n) { return zorva::bench::uniformNoise(n, 7, 1.0f); }

void BM_RealFFT4096(benchmark::State& state) {
    // The length is passed as its base-2 logarithm: 2^12 = 4096 real samples, hence 2048 values
    // each in re and im.
    zorva::vec::RealFFT fft(12);
    auto x = noise(4096);
    std::vector<float> re(2048), im(2048);
    for (auto _ : state) {
        fft.forward(x.data(), re.data(), im.data());
        benchmark::DoNotOptimize(re.data());
    }
    state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_RealFFT4096);

void BM_KWeightingCascade(benchmark::State& state) {
    // One row per section, ordered b0, b1, b2, a1, a2 with a0 = 1: the ITU-R BS.1770 K-weighting
    // filters for 48 kHz.
    zorva::vec::BiquadCascade cascade({{1.5351249, -2.6916962, 1.1983929, -1.6906593, 0.73248076},
                                       {1, -2, 1, -1.9900475, 0.99007225}});
    auto x = noise(4800);
    std::vector<float> y(x.size());
    // Kept outside the loop so that filter state carries over between passes, as in a continuous
    // stream.
    float delay[6] = {};
    for (auto _ : state) {
        cascade.process(x.data(), y.data(), x.size(), delay);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(x.size()));
}
BENCHMARK(BM_KWeightingCascade);

void BM_MeanSquare(benchmark::State& state) {
    auto x = noise(4800);
    for (auto _ : state) benchmark::DoNotOptimize(zorva::vec::meanSquare(x.data(), x.size()));
    state.SetItemsProcessed(state.iterations() * int64_t(x.size()));
}
BENCHMARK(BM_MeanSquare);

void BM_MeanSquareNaive(benchmark::State& state) {
    auto x = noise(4800);
    for (auto _ : state) {
        // Without relaxed floating-point flags the compiler must add these floats in order, which
        // keeps this loop a scalar reference.
        float sum = 0;
        for (float v : x) sum += v * v;
        benchmark::DoNotOptimize(sum / float(x.size()));
    }
    state.SetItemsProcessed(state.iterations() * int64_t(x.size()));
}
BENCHMARK(BM_MeanSquareNaive);

}  // namespace
