// The loudness engine against libebur128 on the same programme, in the same
// process: K-weighted loudness with gating, LRA, true peak and sample peak.
// Each side gets the samples in its own layout (planar for ours, interleaved
// for libebur128), prepared outside the timing, and 512-frame blocks.
//
// Also: what liveStats costs after 1, 6 and 24 hours of hops, against the
// walk over the histories it used to be.
#include <benchmark/benchmark.h>
#include <ebur128.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "BenchSupport.h"
#include "core/LoudnessMeter.h"

namespace {

// Each side is timed by the CPU time of this thread, so that other work on a
// shared machine does not tilt the ratio.
using zorva::bench::threadCpuSeconds;

constexpr double kSampleRate = 48000.0;
constexpr std::size_t kBlockFrames = 512;

// Programme-like stereo noise: pink noise whose level steps between −38 and
// −8 dBFS every 0.5 … 5 s with short ramps, the two channels sharing most of
// their content.
struct Programme {
    std::vector<float> left, right, interleaved;
};

// Pink noise by a three-pole approximation of a −3 dB/octave slope.
class PinkNoise {
public:
    explicit PinkNoise(unsigned seed) : rng_(seed) {}
    float next() {
        const float white = dist_(rng_);
        b0_ = 0.99765f * b0_ + white * 0.0990460f;
        b1_ = 0.96300f * b1_ + white * 0.2965164f;
        b2_ = 0.57000f * b2_ + white * 1.0526913f;
        return (b0_ + b1_ + b2_ + white * 0.1848f) * 0.2f;
    }

private:
    std::mt19937 rng_;
    std::uniform_real_distribution<float> dist_{-1.0f, 1.0f};
    float b0_ = 0, b1_ = 0, b2_ = 0;
};

std::vector<float> levelEnvelope(std::size_t frames, double sampleRate, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> levelDB(-38.0, -8.0), segmentS(0.5, 5.0);
    std::vector<float> gain(frames);
    double current = std::pow(10.0, levelDB(rng) / 20.0);
    std::size_t i = 0;
    while (i < frames) {
        const double target = std::pow(10.0, levelDB(rng) / 20.0);
        const auto length = std::size_t(segmentS(rng) * sampleRate);
        const auto ramp = std::size_t(0.05 * sampleRate);
        for (std::size_t k = 0; k < length && i < frames; ++k, ++i) {
            const double t = k < ramp ? double(k) / double(ramp) : 1.0;
            gain[i] = float(current + (target - current) * t);
        }
        current = target;
    }
    return gain;
}

const Programme& programme() {
    static const Programme p = [] {
        const auto frames = std::size_t(60.0 * kSampleRate);
        Programme prog;
        prog.left.resize(frames);
        prog.right.resize(frames);
        prog.interleaved.resize(2 * frames);
        PinkNoise common(1), sideL(2), sideR(3);
        const auto gain = levelEnvelope(frames, kSampleRate, 4);
        for (std::size_t i = 0; i < frames; ++i) {
            const float c = common.next();
            prog.left[i] = gain[i] * (0.8f * c + 0.35f * sideL.next());
            prog.right[i] = gain[i] * (0.8f * c + 0.35f * sideR.next());
            prog.interleaved[2 * i] = prog.left[i];
            prog.interleaved[2 * i + 1] = prog.right[i];
        }
        return prog;
    }();
    return p;
}

double measureZorva(const Programme& p) {
    const double start = threadCpuSeconds();
    zorva::LoudnessMeter meter(kSampleRate, 2);
    const std::size_t frames = p.left.size();
    std::size_t hops = 0;
    for (std::size_t pos = 0; pos < frames; pos += kBlockFrames) {
        const float* channels[] = {p.left.data() + pos, p.right.data() + pos};
        hops += meter.process(channels, std::min(kBlockFrames, frames - pos)).size();
    }
    auto summary = meter.finalize();
    benchmark::DoNotOptimize(hops);
    benchmark::DoNotOptimize(summary);
    return threadCpuSeconds() - start;
}

double measureEbur128(const Programme& p) {
    const double start = threadCpuSeconds();
    ebur128_state* st = ebur128_init(2, (unsigned long)kSampleRate,
                                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK |
                                         EBUR128_MODE_SAMPLE_PEAK);
    const std::size_t frames = p.left.size();
    for (std::size_t pos = 0; pos < frames; pos += kBlockFrames)
        ebur128_add_frames_float(st, p.interleaved.data() + 2 * pos, std::min(kBlockFrames, frames - pos));
    double integrated = 0, range = 0, truePeak = 0, samplePeak = 0;
    ebur128_loudness_global(st, &integrated);
    ebur128_loudness_range(st, &range);
    ebur128_true_peak(st, 0, &truePeak);
    ebur128_sample_peak(st, 0, &samplePeak);
    benchmark::DoNotOptimize(integrated + range + truePeak + samplePeak);
    ebur128_destroy(&st);
    return threadCpuSeconds() - start;
}

// One iteration measures 60 s of programme with each meter in turn. The
// counters give both throughputs in times real time and how many times
// faster ours is (the goal is at least 6).
void BM_LoudnessMeterVsEbur128(benchmark::State& state) {
    const auto& p = programme();
    const double audioSeconds = double(p.left.size()) / kSampleRate;
    double zorvaSeconds = 0.0, eburSeconds = 0.0;
    for (auto _ : state) {
        zorvaSeconds += measureZorva(p);
        eburSeconds += measureEbur128(p);
    }
    const double n = double(state.iterations());
    state.counters["zorva_x_realtime"] = audioSeconds * n / zorvaSeconds;
    state.counters["ebur128_x_realtime"] = audioSeconds * n / eburSeconds;
    state.counters["zorva_ms"] = 1000.0 * zorvaSeconds / n;
    state.counters["ebur128_ms"] = 1000.0 * eburSeconds / n;
    state.counters["speedup"] = eburSeconds / zorvaSeconds;
    state.SetItemsProcessed(state.iterations() * int64_t(p.left.size()) * 2);
}
BENCHMARK(BM_LoudnessMeterVsEbur128)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// What liveStats costs once hours of hops have piled up, against what it
// cost when it walked the histories: the naive reference below is that
// walk. The length of the histories, not the rate, sets the walk's cost, so
// the hours are measured at 4 kHz mono (400-sample hops): the same 36 000
// entries an hour as at 48 kHz, built in seconds. The level wanders as in the
// programme above, so the gates keep most blocks and the LRA's selection sees
// hours of values.

// The sums the meter kept hop by hop before it filed its blocks and values
// by value, and keeps still: those of the absolute gates, in time order.
struct RunningSums {
    double absSum = 0.0;
    std::int64_t absCount = 0;
    double lraEnergy = 0.0;
    std::int64_t lraCount = 0;
};

struct MeasuredHours {
    zorva::LoudnessMeter meter;
    std::size_t heapBytes;  // what the meter holds: histories and what is filed by value, with their slack
    RunningSums sums;
};

// Bytes in use on the heap, in the arena and in mapped blocks.
std::size_t heapInUse() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A meter after `hours` of the wandering programme, built once.
const MeasuredHours& meterAfterHours(int hours) {
    static std::map<int, MeasuredHours> cache;
    if (const auto it = cache.find(hours); it != cache.end()) return it->second;
    constexpr double rate = 4000.0;
    const auto heapBefore = heapInUse();
    auto meter = std::make_unique<zorva::LoudnessMeter>(rate, 1);
    {
        const auto hops = std::size_t(hours) * 36000;
        const std::size_t chunk = std::size_t(rate) * 60;  // a minute at a time
        PinkNoise noise(9);
        std::vector<float> x(chunk);
        for (std::size_t minute = 0; minute < hops / 600; ++minute) {
            const auto gain = levelEnvelope(chunk, rate, unsigned(100 + minute));
            for (std::size_t i = 0; i < chunk; ++i) x[i] = gain[i] * noise.next();
            meter->process({x});
        }
    }
    const std::size_t heapBytes = heapInUse() - heapBefore;
    RunningSums sums;
    for (double e : meter->gatingBlocks())
        if (e >= 1.1724653045822981e-7) {
            sums.absSum += e;
            ++sums.absCount;
        }
    for (float v : meter->shortTermHistory())
        if (std::isfinite(v) && v >= -70.0f) {
            sums.lraEnergy += std::pow(10.0, double(v) / 10.0);
            ++sums.lraCount;
        }
    return cache.emplace(hours, MeasuredHours{std::move(*meter), heapBytes, sums}).first->second;
}

// liveStats as it was before the blocks and values were filed by value: with
// the running sums of the absolute gates, the gating blocks walked for the
// relative gate and the energies of those that pass added in time order,
// the short-term values that pass copied and the two percentiles selected.
// (Without the ungated fallback: these programmes pass the gates.)
std::pair<float, float> liveStatsByWalking(const zorva::LoudnessMeter& meter, const RunningSums& sums,
                                           std::vector<float>& scratch) {
    constexpr double absoluteGate = 1.1724653045822981e-7;
    const double relativeGate = sums.absSum / double(sums.absCount) * 0.1;
    double sum = 0.0;
    std::int64_t count = 0;
    for (double e : meter.gatingBlocks())
        if (e >= absoluteGate && e >= relativeGate) {
            sum += e;
            ++count;
        }
    const float integrated = float(10.0 * std::log10(sum / double(count)) - 0.691);

    if (sums.lraCount < 10) return {integrated, 0.0f};
    const float threshold = float(10.0 * std::log10(sums.lraEnergy / double(sums.lraCount))) - 20.0f;
    scratch.clear();
    for (float v : meter.shortTermHistory())
        if (std::isfinite(v) && v >= -70.0f && v >= threshold) scratch.push_back(v);
    if (scratch.size() < 2) return {integrated, 0.0f};
    const double last = double(scratch.size() - 1);
    const auto lo = std::size_t(std::llround(last * 0.1));
    const auto hi = std::size_t(std::llround(last * 0.95));
    std::nth_element(scratch.begin(), scratch.begin() + std::ptrdiff_t(hi), scratch.end());
    const float high = scratch[hi];
    std::nth_element(scratch.begin(), scratch.begin() + std::ptrdiff_t(lo), scratch.begin() + std::ptrdiff_t(hi));
    const float low = lo < hi ? scratch[lo] : high;
    return {integrated, std::max(0.0f, high - low)};
}

// One iteration: 1000 calls of liveStats, 1000 of gating (which the live
// store calls beside it for the LRA's two ends) and one walk. The counters
// give the cost of each in microseconds, the ratio, whether the two agree on
// both figures (1: the same bits) and gating's LRA with them, and the heap
// the meter holds per hour.
void BM_LoudnessMeterLiveStats(benchmark::State& state) {
    const int hours = int(state.range(0));
    const auto& measured = meterAfterHours(hours);
    const auto& meter = measured.meter;
    std::vector<float> scratch;
    std::pair<float, float> stats, walked;
    zorva::LoudnessGating gating;
    double liveSeconds = 0.0, gatingSeconds = 0.0, walkSeconds = 0.0;
    constexpr int kCalls = 1000;
    for (auto _ : state) {
        double start = threadCpuSeconds();
        for (int i = 0; i < kCalls; ++i) {
            stats = meter.liveStats();
            benchmark::DoNotOptimize(stats);
        }
        liveSeconds += threadCpuSeconds() - start;
        start = threadCpuSeconds();
        for (int i = 0; i < kCalls; ++i) {
            gating = meter.gating();
            benchmark::DoNotOptimize(gating);
        }
        gatingSeconds += threadCpuSeconds() - start;
        start = threadCpuSeconds();
        walked = liveStatsByWalking(meter, measured.sums, scratch);
        benchmark::DoNotOptimize(walked);
        walkSeconds += threadCpuSeconds() - start;
    }
    const double n = double(state.iterations());
    state.counters["hops"] = double(hours) * 36000.0;
    state.counters["liveStats_us"] = 1e6 * liveSeconds / (n * kCalls);
    state.counters["gating_us"] = 1e6 * gatingSeconds / (n * kCalls);
    state.counters["walk_us"] = 1e6 * walkSeconds / n;
    state.counters["speedup"] = (walkSeconds / n) / (liveSeconds / (n * kCalls));
    state.counters["sameFigures"] = stats == walked && gating.loudnessRange == walked.second ? 1.0 : 0.0;
    state.counters["integratedLUFS"] = stats.first;
    state.counters["lraLU"] = stats.second;
    state.counters["meterMB_per_hour"] = double(measured.heapBytes) / 1e6 / double(hours);
}
BENCHMARK(BM_LoudnessMeterLiveStats)->Arg(1)->Arg(6)->Arg(24)->Unit(benchmark::kMillisecond);

}  // namespace
