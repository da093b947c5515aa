// The audio thread's cost of one pushed block, as a host sees it: gain,
// deinterleave into the FIFO, and the rare wake of an idle consumer.
//
// BM_PushDistribution pushes stereo blocks through the C interface, paced
// at a multiple of real time on the calling thread (the "audio thread") while
// the consumer, the stores' queues and the main loop run, and reports the
// distribution of the time each push took (median, p99, p99.9, max) and the
// allocations made on the audio thread, every size counted. Blocks lost to
// a full FIFO are reported too (there should be none).
//
// BM_LocalPluginSourcePush times back-to-back pushes against a plain pass
// that only applies the gain, deinterleaves and sums (what any meter must
// do), in the same loop, so the ratio survives a noisy machine.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "BenchSupport.h"
#include "embedded/EmbeddedBridge.h"
#include "embedded/EmbeddedSession.h"
#include "embedded/LocalPluginSource.h"
#include "platform/Dispatch.h"

// Every allocation on a thread that asks for it is counted.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
thread_local bool countAllocations = false;
thread_local std::size_t allocations = 0;
}  // namespace
void* operator new(std::size_t size) {
    if (countAllocations) ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using SteadyClock = std::chrono::steady_clock;

// Args: frames per block, blocks, speed-up over real time.
void BM_PushDistribution(benchmark::State& state) {
    const auto frames = std::int32_t(state.range(0));
    const auto blocks = std::int64_t(state.range(1));
    const double speedUp = double(state.range(2));
    const auto block = zorva::bench::uniformNoise(std::size_t(2 * frames), 11, 0.5f);
    const auto period = std::chrono::duration<double>(double(frames) / 48000.0 / speedUp);

    for (auto _ : state) {
        ZorvaSession* session = zorva_session_create();
        std::vector<double> nanos;
        nanos.reserve(std::size_t(blocks));
        // The first block at this size and rate may allocate; it is not counted.
        zorva_session_push_audio(session, block.data(), frames, 2, 48000.0);
        allocations = 0;
        auto next = SteadyClock::now();
        for (std::int64_t i = 0; i < blocks; ++i) {
            next += std::chrono::duration_cast<SteadyClock::duration>(period);
            while (SteadyClock::now() < next) {
            }
            countAllocations = true;
            const auto t0 = SteadyClock::now();
            zorva_session_push_audio(session, block.data(), frames, 2, 48000.0);
            const auto t1 = SteadyClock::now();
            countAllocations = false;
            nanos.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        }
        const std::uint64_t dropped = session->session->source()->droppedBlockCount();
        zorva_session_destroy(session);
        zorva::Dispatch::waitUntilIdle();

        std::sort(nanos.begin(), nanos.end());
        auto at = [&](double q) { return nanos[std::min(nanos.size() - 1, std::size_t(q * double(nanos.size())))]; };
        state.counters["median_ns"] = at(0.5);
        state.counters["p99_ns"] = at(0.99);
        state.counters["p999_ns"] = at(0.999);
        state.counters["max_ns"] = nanos.back();
        state.counters["allocs_per_push"] = double(allocations) / double(blocks);
        state.counters["dropped_blocks"] = double(dropped);
    }
    state.SetItemsProcessed(state.iterations() * blocks * frames);
}
// A million 512-frame blocks at 32 times real time (about six minutes), and
// shorter runs of other sizes.
BENCHMARK(BM_PushDistribution)
    ->Args({512, 1000000, 32})
    ->Args({128, 200000, 16})
    ->Args({4096, 50000, 32})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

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
    std::size_t unflushed = 0;
    for (auto _ : state) {
        const auto t0 = SteadyClock::now();
        source->push(block.data(), std::int64_t(frames), 2, 48000.0);
        const auto t1 = SteadyClock::now();
        plain.run(block.data(), frames, 1.0f);
        benchmark::DoNotOptimize(plain.sums);
        const auto t2 = SteadyClock::now();
        pushSeconds += std::chrono::duration<double>(t1 - t0).count();
        plainSeconds += std::chrono::duration<double>(t2 - t1).count();
        // Let the consumer keep pace, as it does in real time.
        ++pushes;
        if ((unflushed += frames) >= 16384) {
            unflushed = 0;
            state.PauseTiming();
            source->flush();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(frames));
    state.counters["push_ns"] = 1e9 * pushSeconds / double(pushes);
    state.counters["plain_ns"] = 1e9 * plainSeconds / double(pushes);
    state.counters["push/plain"] = pushSeconds / plainSeconds;
    state.counters["dropped_blocks"] = double(source->droppedBlockCount());
    source.reset();
    zorva::Dispatch::waitUntilIdle();
}
BENCHMARK(BM_LocalPluginSourcePush)->Arg(64)->Arg(512)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace
