// The audio thread's cost of one pushed block: gain, deinterleave, waveform
// columns, meter sums, the loudness hand-over and the spectrum cutting, plus
// the posts to the queues. The peer is a plain pass over the same block that
// only applies the gain, deinterleaves and sums (what any meter must do),
// timed in the same loop, so the ratio survives a noisy machine.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "BenchSupport.h"
#include "embedded/LocalPluginSource.h"
#include "platform/Dispatch.h"

namespace {

using Clock = std::chrono::steady_clock;

struct PlainPass {
    std::vector<float> left, right;
    float sums[4] = {};
    void run(const float* samples, std::size_t frames, float gain) {
        float pk = 0, l2 = 0, r2 = 0, cross = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            const float l = gain * samples[2 * i];
            const float r = gain * samples[2 * i + 1];
            left[i] = l;
            right[i] = r;
            pk = std::max(pk, std::fabs(l));
            l2 += l * l;
            r2 += r * r;
            cross += l * r;
        }
        sums[0] += pk;
        sums[1] += l2;
        sums[2] += r2;
        sums[3] += cross;
    }
};

void BM_LocalPluginSourcePush(benchmark::State& state) {
    const auto frames = std::size_t(state.range(0));
    const auto block = zorva::bench::uniformNoise(2 * frames, 7, 0.5f);
    auto source = zorva::LocalPluginSource::create();
    PlainPass plain{std::vector<float>(frames), std::vector<float>(frames)};

    double pushSeconds = 0, plainSeconds = 0;
    std::int64_t pushes = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        source->push(block.data(), std::int64_t(frames), 2, 48000.0);
        const auto t1 = Clock::now();
        plain.run(block.data(), frames, 1.0f);
        benchmark::DoNotOptimize(plain.sums);
        const auto t2 = Clock::now();
        pushSeconds += std::chrono::duration<double>(t1 - t0).count();
        plainSeconds += std::chrono::duration<double>(t2 - t1).count();
        // Let the queues keep pace, as they do in real time.
        if (++pushes % 32 == 0) {
            state.PauseTiming();
            zorva::Dispatch::waitUntilIdle();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(frames));
    state.counters["push_ns"] = 1e9 * pushSeconds / double(pushes);
    state.counters["plain_ns"] = 1e9 * plainSeconds / double(pushes);
    state.counters["push/plain"] = pushSeconds / plainSeconds;
    source.reset();
    zorva::Dispatch::waitUntilIdle();
}
BENCHMARK(BM_LocalPluginSourcePush)->Arg(64)->Arg(512)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace
