// The loudness engine against libebur128 on the same programme, in the same
// process: K-weighted loudness with gating, LRA, true peak and sample peak.
// Each side gets the samples in its own layout (planar for ours, interleaved
// for libebur128), prepared outside the timing, and 512-frame blocks.
//
// Also: what liveStats costs once a day of hops has piled up.
#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <map>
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

// liveStats walks the gating-block and short-term histories, one entry per
// hop. Their length, not the rate, sets its cost, so the day of hops is
// measured at 4 kHz mono (400-sample hops): the same 864 000 entries as a day
// at 48 kHz, built in seconds. The level wanders as in the programme above,
// so the gates keep most blocks and the LRA selection sees a day of values.
const zorva::LoudnessMeter& meterAfterHours(int hours) {
    static std::map<int, zorva::LoudnessMeter> cache;
    if (const auto it = cache.find(hours); it != cache.end()) return it->second;
    constexpr double rate = 4000.0;
    zorva::LoudnessMeter meter(rate, 1);
    const auto hops = std::size_t(hours) * 36000;
    const std::size_t chunk = std::size_t(rate) * 60;  // a minute at a time
    PinkNoise noise(9);
    std::vector<float> x(chunk);
    for (std::size_t minute = 0; minute < hops / 600; ++minute) {
        const auto gain = levelEnvelope(chunk, rate, unsigned(100 + minute));
        for (std::size_t i = 0; i < chunk; ++i) x[i] = gain[i] * noise.next();
        meter.process({x});
    }
    return cache.emplace(hours, std::move(meter)).first->second;
}

void BM_LoudnessMeterLiveStats(benchmark::State& state) {
    const auto& meter = meterAfterHours(int(state.range(0)));
    std::pair<float, float> stats;
    for (auto _ : state) {
        stats = meter.liveStats();
        benchmark::DoNotOptimize(stats);
    }
    state.counters["hops"] = double(state.range(0)) * 36000.0;
    state.counters["integratedLUFS"] = stats.first;
    state.counters["lraLU"] = stats.second;
}
BENCHMARK(BM_LoudnessMeterLiveStats)->Arg(1)->Arg(24)->Unit(benchmark::kMillisecond);

}  // namespace
