#include "core/TruePeakOversampler.h"

#include <algorithm>
#include <cmath>

#include "platform/VectorOps.h"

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
    : inputCarries_(std::size_t(std::max<std::int64_t>(1, channelCount)), Carry{}) {
    const auto c = designPrototype();
    // Phase p takes every fourth tap from p on; stored last tap first so that a
    // correlation over the stream (oldest sample first) is the convolution.
    for (std::size_t p = 0; p < std::size_t(factor); ++p)
        for (std::size_t k = 0; k < std::size_t(tapsPerPhase); ++k)
            phasesReversed_[p][k] = c[p + std::size_t(factor) * (std::size_t(tapsPerPhase) - 1 - k)];
}

void TruePeakOversampler::processMaxPerInput(std::int64_t channel, std::span<const float> samples,
                                             std::span<float> out) {
    const std::size_t n = samples.size();
    if (n == 0 || channel < 0 || channel >= channelCount() || out.size() < n) return;

    Carry& carry = inputCarries_[std::size_t(channel)];
    extended_.resize(carry.size() + n);
    std::copy(carry.begin(), carry.end(), extended_.begin());
    std::copy(samples.begin(), samples.end(), extended_.begin() + std::ptrdiff_t(carry.size()));

    // Phase 0 goes straight to out; each later phase is compared with the
    // running maximum, out first, in phase order.
    vec::correlate(extended_.data(), phasesReversed_[0].data(), out.data(), n, std::size_t(tapsPerPhase));
    vec::absolute(out.data(), out.data(), n);
    phaseOut_.resize(n);
    for (std::size_t p = 1; p < std::size_t(factor); ++p) {
        vec::correlate(extended_.data(), phasesReversed_[p].data(), phaseOut_.data(), n, std::size_t(tapsPerPhase));
        vec::absolute(phaseOut_.data(), phaseOut_.data(), n);
        vec::maximum(out.data(), phaseOut_.data(), out.data(), n);
    }

    // The new carry is the last 11 values of carry + block: for a block of 11
    // or more samples its tail, otherwise the old carry's tail and the block.
    std::copy(extended_.end() - std::ptrdiff_t(carry.size()), extended_.end(), carry.begin());
}

void TruePeakOversampler::restartContinuity() {
    for (Carry& carry : inputCarries_) carry.fill(0.0f);
}

}  // namespace zorva
