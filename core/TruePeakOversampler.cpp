#include "core/TruePeakOversampler.h"

#include <algorithm>
#include <cmath>

#include "core/LevelRules.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace zorva {

namespace {

constexpr int kTapCount = int(TruePeakOversampler::factor * TruePeakOversampler::tapsPerPhase);  // 48

// The 48-tap prototype: a sinc with its cut-off at the input's Nyquist
// frequency (π/4 at the 4× rate), Hamming-windowed, scaled so that the taps sum
// to the oversampling factor (each phase then sums to about 1). Designed in
// double precision, stored as floats.
std::array<float, kTapCount> designPrototype() {
    constexpr double quarterPi = 0.7853981633974483;
    constexpr double twoPi = 6.283185307179586;
    constexpr double centre = (kTapCount - 1) / 2.0;  // 23.5: between two taps

    std::array<double, kTapCount> h{};
    for (int i = 0; i < kTapCount; ++i) {
        const double x = (double(i) - centre) * quarterPi;
        const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(x) / x;
        const double window = 0.54 - 0.46 * std::cos(double(i) * twoPi / double(kTapCount - 1));
        h[std::size_t(i)] = window * sinc;
    }
    double sum = 0.0;
    for (double v : h) sum += v;  // index order
    const double scale = double(TruePeakOversampler::factor) / sum;

    std::array<float, kTapCount> c{};
    for (int i = 0; i < kTapCount; ++i) c[std::size_t(i)] = float(h[std::size_t(i)] * scale);
    return c;
}

}  // namespace

TruePeakOversampler::TruePeakOversampler(std::int64_t channelCount)
    : inputCarries_(std::size_t(std::max<std::int64_t>(1, channelCount)), Carry{}),
      carriedSamples_(inputCarries_.size(), 0) {
    const auto c = designPrototype();
    // Phase p takes every fourth tap from p on; stored last tap first so that a
    // correlation over the stream (oldest sample first) is the convolution.
    for (std::size_t p = 0; p < std::size_t(factor); ++p)
        for (std::size_t k = 0; k < std::size_t(tapsPerPhase); ++k)
            phasesReversed_[p][k] = c[p + std::size_t(factor) * (std::size_t(tapsPerPhase) - 1 - k)];
}

// ---------------------------------------------------------------------------
// The four phases in one pass. Each output of each phase is the sum of its
// twelve products added in tap order from 0, as a plain correlation adds
// them, and the outputs are compared as a running maximum compares them
// (a ≥ b keeps a), so every value is the one phase-by-phase passes give, to
// the bit. Outputs are computed eight (or sixteen) side by side.

namespace {

using Phases = std::array<TruePeakOversampler::Phase, TruePeakOversampler::factor>;
constexpr std::size_t kTaps = std::size_t(TruePeakOversampler::tapsPerPhase);

// One output: the largest magnitude of the four phases at e[0 … 11].
inline float peakAt(const float* e, const Phases& phases) {
    float best = 0.0f;
    for (std::size_t p = 0; p < phases.size(); ++p) {
        float acc = 0.0f;
        for (std::size_t k = 0; k < kTaps; ++k) acc += e[k] * phases[p][k];
        const float magnitude = std::fabs(acc);
        best = p == 0 ? magnitude : (best >= magnitude ? best : magnitude);
    }
    return best;
}

// Portable: eight outputs in arrays the compiler vectorises.
float peaksPortable(const float* e, std::size_t n, const Phases& phases, float* out) {
    float best = 0.0f;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        float acc[4][8] = {};
        for (std::size_t k = 0; k < kTaps; ++k) {
            const float* s = e + i + k;
            for (std::size_t p = 0; p < 4; ++p) {
                const float c = phases[p][k];
                for (int j = 0; j < 8; ++j) acc[p][j] += s[j] * c;
            }
        }
        float m[8];
        for (int j = 0; j < 8; ++j) {
            m[j] = std::fabs(acc[0][j]);
            for (std::size_t p = 1; p < 4; ++p) {
                const float v = std::fabs(acc[p][j]);
                m[j] = m[j] >= v ? m[j] : v;
            }
        }
        if (out)
            for (int j = 0; j < 8; ++j) out[i + std::size_t(j)] = m[j];
        for (int j = 0; j < 8; ++j) best = std::max(best, m[j]);
    }
    for (; i < n; ++i) {
        const float m = peakAt(e + i, phases);
        if (out) out[i] = m;
        best = std::max(best, m);
    }
    return best;
}

#if defined(__x86_64__) || defined(__i386__)
// a ≥ b ? a : b, lane by lane.
__attribute__((target("avx2"))) inline __m256 keepGreaterOrEqual(__m256 a, __m256 b) {
    return _mm256_blendv_ps(b, a, _mm256_cmp_ps(a, b, _CMP_GE_OQ));
}

// AVX2 without FMA (a fused multiply-add would round once where the
// reference rounds twice): sixteen outputs per step.
__attribute__((target("avx2"), optimize("fp-contract=off"))) float peaksAvx2(const float* e, std::size_t n, const Phases& phases, float* out) {
    alignas(32) float coefficient[4][kTaps][8];
    for (std::size_t p = 0; p < 4; ++p)
        for (std::size_t k = 0; k < kTaps; ++k)
            for (int j = 0; j < 8; ++j) coefficient[p][k][j] = phases[p][k];
    const __m256 magnitudeMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 best = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
        for (std::size_t k = 0; k < kTaps; ++k) {
            const __m256 sa = _mm256_loadu_ps(e + i + k);
            const __m256 sb = _mm256_loadu_ps(e + i + 8 + k);
            const __m256 c0 = _mm256_load_ps(coefficient[0][k]);
            const __m256 c1 = _mm256_load_ps(coefficient[1][k]);
            const __m256 c2 = _mm256_load_ps(coefficient[2][k]);
            const __m256 c3 = _mm256_load_ps(coefficient[3][k]);
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(sa, c0));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(sa, c1));
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(sa, c2));
            a3 = _mm256_add_ps(a3, _mm256_mul_ps(sa, c3));
            b0 = _mm256_add_ps(b0, _mm256_mul_ps(sb, c0));
            b1 = _mm256_add_ps(b1, _mm256_mul_ps(sb, c1));
            b2 = _mm256_add_ps(b2, _mm256_mul_ps(sb, c2));
            b3 = _mm256_add_ps(b3, _mm256_mul_ps(sb, c3));
        }
        __m256 ma = _mm256_and_ps(a0, magnitudeMask);
        ma = keepGreaterOrEqual(ma, _mm256_and_ps(a1, magnitudeMask));
        ma = keepGreaterOrEqual(ma, _mm256_and_ps(a2, magnitudeMask));
        ma = keepGreaterOrEqual(ma, _mm256_and_ps(a3, magnitudeMask));
        __m256 mb = _mm256_and_ps(b0, magnitudeMask);
        mb = keepGreaterOrEqual(mb, _mm256_and_ps(b1, magnitudeMask));
        mb = keepGreaterOrEqual(mb, _mm256_and_ps(b2, magnitudeMask));
        mb = keepGreaterOrEqual(mb, _mm256_and_ps(b3, magnitudeMask));
        if (out) {
            _mm256_storeu_ps(out + i, ma);
            _mm256_storeu_ps(out + i + 8, mb);
        }
        // A running maximum that passes over a value that is not a number.
        best = _mm256_max_ps(ma, best);
        best = _mm256_max_ps(mb, best);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, best);
    float result = 0.0f;
    for (float v : lanes) result = std::max(result, v);
    return std::max(result, peaksPortable(e + i, n - i, phases, out ? out + i : nullptr));
}

__attribute__((target("avx512f"))) inline __m512 magnitude(__m512 v) {
    return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(0x7FFFFFFF)));
}

// AVX-512, again without fused multiply-adds (AVX-512 has its own, which the
// compiler would otherwise contract a product and a sum into): thirty-two
// outputs per step.
__attribute__((target("avx512f"), optimize("fp-contract=off"))) float peaksAvx512(const float* e, std::size_t n, const Phases& phases, float* out) {
    __m512 coefficient[4][kTaps];
    for (std::size_t p = 0; p < 4; ++p)
        for (std::size_t k = 0; k < kTaps; ++k) coefficient[p][k] = _mm512_set1_ps(phases[p][k]);
    __m512 best = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m512 a[4], b[4];
        for (int p = 0; p < 4; ++p) a[p] = b[p] = _mm512_setzero_ps();
        for (std::size_t k = 0; k < kTaps; ++k) {
            const __m512 sa = _mm512_loadu_ps(e + i + k);
            const __m512 sb = _mm512_loadu_ps(e + i + 16 + k);
            for (int p = 0; p < 4; ++p) {
                a[p] = _mm512_add_ps(a[p], _mm512_mul_ps(sa, coefficient[p][k]));
                b[p] = _mm512_add_ps(b[p], _mm512_mul_ps(sb, coefficient[p][k]));
            }
        }
        __m512 ma = magnitude(a[0]), mb = magnitude(b[0]);
        for (int p = 1; p < 4; ++p) {
            // a ≥ b ? a : b, lane by lane.
            const __m512 va = magnitude(a[p]), vb = magnitude(b[p]);
            ma = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(ma, va, _CMP_GE_OQ), va, ma);
            mb = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(mb, vb, _CMP_GE_OQ), vb, mb);
        }
        if (out) {
            _mm512_storeu_ps(out + i, ma);
            _mm512_storeu_ps(out + i + 16, mb);
        }
        // A running maximum that passes over a value that is not a number.
        best = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(best, ma, _CMP_LT_OQ), best, ma);
        best = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(best, mb, _CMP_LT_OQ), best, mb);
    }
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, best);
    float result = 0.0f;
    for (float v : lanes) result = std::max(result, v);
    return std::max(result, peaksPortable(e + i, n - i, phases, out ? out + i : nullptr));
}
#endif

using PeaksKernel = float (*)(const float*, std::size_t, const Phases&, float*);

PeaksKernel chooseKernel() {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx512f")) return peaksAvx512;
    if (__builtin_cpu_supports("avx2")) return peaksAvx2;
#endif
    return peaksPortable;
}

const PeaksKernel kPeaks = chooseKernel();

// Copies n samples, each one that is not measurable as 0; whether there was
// one. Four at a time where SSE2 is there (on every x86-64): this runs over
// every sample the meter takes.
bool copyMeasurable(const float* in, float* out, std::size_t n) {
    std::size_t i = 0;
    bool fault = false;
#if defined(__SSE2__)
    const __m128 magnitudeMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 largest = _mm_set1_ps(LevelRules::largestSampleMagnitude);
    __m128 faults = _mm_setzero_ps();
    for (; i + 4 <= n; i += 4) {
        const __m128 x = _mm_loadu_ps(in + i);
        // Not (|x| ≤ largest): true for a NaN too.
        const __m128 bad = _mm_cmpnle_ps(_mm_and_ps(x, magnitudeMask), largest);
        _mm_storeu_ps(out + i, _mm_andnot_ps(bad, x));
        faults = _mm_or_ps(faults, bad);
    }
    fault = _mm_movemask_ps(faults) != 0;
#endif
    for (; i < n; ++i) {
        const bool measurable = LevelRules::isMeasurable(in[i]);
        out[i] = measurable ? in[i] : 0.0f;
        fault = fault || !measurable;
    }
    return fault;
}

// An output whose window lacks samples: the largest magnitude of those it
// holds (the missing ones are 0 in the extended input).
inline float heldPeakAt(const float* e) {
    float best = 0.0f;
    for (std::size_t k = 0; k < kTaps; ++k) best = std::max(best, std::fabs(e[k]));
    return best;
}

}  // namespace

bool TruePeakOversampler::extend(Carry& carry, std::span<const float> samples) {
    const std::size_t n = samples.size();
    extended_.resize(carry.size() + n);
    std::copy(carry.begin(), carry.end(), extended_.begin());
    const bool fault = copyMeasurable(samples.data(), extended_.data() + carry.size(), n);
    // The new carry is the last 11 values of carry + block: for a block of 11
    // or more samples its tail, otherwise the old carry's tail and the block.
    std::copy(extended_.end() - std::ptrdiff_t(carry.size()), extended_.end(), carry.begin());
    return fault;
}

float TruePeakOversampler::run(std::size_t channel, std::span<const float> samples, float* out) {
    const std::size_t n = samples.size();
    const bool anyFault = extend(inputCarries_[channel], samples);
    const float* e = extended_.data();
    std::int64_t& carried = carriedSamples_[channel];

    // Output i reads the stream's samples i − 11 … i (e[i … i + 11]). The
    // last sample missing from the stream so far, as a position in the
    // block: none within reach of the block is −12 or less.
    std::int64_t missing = -(carried + 1);
    float best = 0.0f;
    std::size_t i = 0;
    auto holdUntil = [&](std::size_t end) {
        for (; i < end; ++i) {
            const float v = heldPeakAt(e + i);
            if (out) out[i] = v;
            best = std::max(best, v);
        }
    };
    auto interpolateUntil = [&](std::size_t end) {
        if (end > i) best = std::max(best, kPeaks(e + i, end - i, phasesReversed_, out ? out + i : nullptr));
        i = end;
    };
    if (!anyFault) {
        // The usual block: only the windows that reach back before the
        // start of the stream lack samples.
        holdUntil(std::size_t(std::clamp<std::int64_t>(missing + carryLength + 1, 0, std::int64_t(n))));
        interpolateUntil(n);
        carried = std::min<std::int64_t>(carryLength, carried + std::int64_t(n));
        return best;
    }
    std::size_t scanned = 0;  // samples of the block looked at for faults
    while (i < n) {
        // The windows that hold the last missing sample, and any further
        // missing sample among theirs.
        std::size_t dirtyEnd = std::size_t(std::clamp<std::int64_t>(missing + carryLength + 1, 0, std::int64_t(n)));
        for (scanned = std::max(scanned, i); scanned < dirtyEnd; ++scanned) {
            if (!LevelRules::isMeasurable(samples[scanned])) {
                missing = std::int64_t(scanned);
                dirtyEnd = std::min(n, scanned + std::size_t(carryLength) + 1);
            }
        }
        holdUntil(dirtyEnd);
        // Then whole windows up to the next missing sample.
        std::size_t next = std::max(scanned, i);
        while (next < n && LevelRules::isMeasurable(samples[next])) ++next;
        interpolateUntil(next);
        if (next < n) {
            missing = std::int64_t(next);
            scanned = next + 1;
        } else {
            scanned = n;
        }
    }
    carried = std::clamp<std::int64_t>(std::int64_t(n) - 1 - missing, 0, carryLength);
    return best;
}

void TruePeakOversampler::processMaxPerInput(std::int64_t channel, std::span<const float> samples,
                                             std::span<float> out) {
    const std::size_t n = samples.size();
    if (n == 0 || channel < 0 || channel >= channelCount() || out.size() < n) return;
    run(std::size_t(channel), samples, out.data());
}

float TruePeakOversampler::processMax(std::int64_t channel, std::span<const float> samples) {
    const std::size_t n = samples.size();
    if (n == 0 || channel < 0 || channel >= channelCount()) return 0.0f;
    return run(std::size_t(channel), samples, nullptr);
}

void TruePeakOversampler::restartContinuity() {
    for (Carry& carry : inputCarries_) carry.fill(0.0f);
    std::fill(carriedSamples_.begin(), carriedSamples_.end(), 0);
}

}  // namespace zorva
