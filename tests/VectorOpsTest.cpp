#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "TestSupport.h"
#include "platform/VectorOps.h"

using namespace zorva;

namespace {

std::vector<float> randomSignal(std::size_t n, unsigned seed) { return test::uniformNoise(n, seed, 1.0f); }

std::vector<std::complex<double>> directDft(const std::vector<float>& x) {
    const std::size_t n = x.size();
    std::vector<std::complex<double>> X(n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k) {
        std::complex<double> sum;
        for (std::size_t t = 0; t < n; ++t) {
            const double angle = -2.0 * std::numbers::pi * double(k) * double(t) / double(n);
            sum += double(x[t]) * std::complex<double>(std::cos(angle), std::sin(angle));
        }
        X[k] = sum;
    }
    return X;
}

}  // namespace

TEST(RealFFT, MatchesDirectDftInZripLayout) {
    for (unsigned log2n : {1u, 2u, 3u, 6u, 10u, 12u}) {
        SCOPED_TRACE(log2n);
        const std::size_t n = std::size_t(1) << log2n;
        auto x = randomSignal(n, log2n);
        auto X = directDft(x);
        vec::RealFFT fft(log2n);
        std::vector<float> re(n / 2), im(n / 2);
        fft.forward(x.data(), re.data(), im.data());
        const double tolerance = 1e-5 * double(n);
        EXPECT_NEAR(re[0], 2.0 * X[0].real(), tolerance);
        EXPECT_NEAR(im[0], 2.0 * X[n / 2].real(), tolerance);
        for (std::size_t k = 1; k < n / 2; ++k) {
            EXPECT_NEAR(re[k], 2.0 * X[k].real(), tolerance) << "bin " << k;
            EXPECT_NEAR(im[k], 2.0 * X[k].imag(), tolerance) << "bin " << k;
        }
    }
}

TEST(RealFFT, PacksDcAndNyquistIntoBinZero) {
    constexpr std::size_t n = 64;
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = 0.25f + (i % 2 == 0 ? 0.5f : -0.5f);
    vec::RealFFT fft(6);
    std::vector<float> re(n / 2), im(n / 2);
    fft.forward(x.data(), re.data(), im.data());
    EXPECT_FLOAT_EQ(re[0], 2.0f * 0.25f * n);  // DC: 2·X[0]
    EXPECT_FLOAT_EQ(im[0], 2.0f * 0.5f * n);   // Nyquist: 2·X[N/2]
    for (std::size_t k = 1; k < n / 2; ++k) {
        EXPECT_NEAR(re[k], 0.0f, 1e-4f);
        EXPECT_NEAR(im[k], 0.0f, 1e-4f);
    }
}

TEST(RealFFT, PlansAreReusableAcrossCalls) {
    vec::RealFFT fft(8);
    auto x = randomSignal(256, 3);
    std::vector<float> re1(128), im1(128), re2(128), im2(128);
    fft.forward(x.data(), re1.data(), im1.data());
    auto other = randomSignal(256, 4);
    fft.forward(other.data(), re2.data(), im2.data());
    fft.forward(x.data(), re2.data(), im2.data());
    EXPECT_EQ(re1, re2);
    EXPECT_EQ(im1, im2);
}

TEST(HannWindow, NormalisedValues) {
    const auto w = vec::hannWindowNormalized(8);
    // 0.8165 · (1 − cos(2πi / 8))
    const float expected[8] = {0.0f, 0.2391473f, 0.8165f, 1.3938527f, 1.633f, 1.3938527f, 0.8165f, 0.2391473f};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(w[i], expected[i], 1e-6f) << i;
    // Periodic, not symmetric: the last value is not 0.
    const auto w4096 = vec::hannWindowNormalized(4096);
    EXPECT_EQ(w4096[0], 0.0f);
    EXPECT_GT(w4096[4095], 0.0f);
    EXPECT_FLOAT_EQ(w4096[2048], 1.633f);
}

// The cascade against a double-precision direct form with the same
// (float-rounded) coefficients: single-precision error stays tiny.
TEST(BiquadCascade, MatchesDoublePrecisionReference) {
    const std::vector<vec::BiquadCoefficients> sections{
        {1.5351249, -2.6916962, 1.1983929, -1.6906593, 0.73248076}, {1, -2, 1, -1.9900475, 0.99007225}};
    vec::BiquadCascade cascade(sections);
    ASSERT_EQ(cascade.stateLength(), 6u);
    auto x = randomSignal(48000, 11);
    std::vector<float> y(x.size());
    std::vector<float> state(cascade.stateLength(), 0.0f);
    cascade.process(x.data(), y.data(), x.size(), state.data());

    std::vector<double> ref(x.begin(), x.end());
    for (const auto& s : sections) {
        const double b0 = float(s.b0), b1 = float(s.b1), b2 = float(s.b2), a1 = float(s.a1), a2 = float(s.a2);
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (auto& v : ref) {
            const double out = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1, x1 = v, y2 = y1, y1 = out;
            v = out;
        }
    }
    // A pole pair this close to the unit circle amplifies rounding, so the
    // bound is on the error energy relative to the signal: −70 dB (single
    // precision measures about −76 dB on white noise through K-weighting).
    double errorEnergy = 0, signalEnergy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        errorEnergy += (double(y[i]) - ref[i]) * (double(y[i]) - ref[i]);
        signalEnergy += ref[i] * ref[i];
    }
    EXPECT_LT(10.0 * std::log10(errorEnergy / signalEnergy), -70.0);
}

TEST(BiquadCascade, StateCarriesAcrossBlocksExactly) {
    vec::BiquadCascade cascade({{0.2, 0.4, 0.2, -0.5, 0.25}, {1, -2, 1, -1.99, 0.9901}});
    auto x = randomSignal(1000, 5);
    std::vector<float> whole(x.size()), pieces(x.size());
    std::vector<float> s1(6, 0.0f), s2(6, 0.0f);
    cascade.process(x.data(), whole.data(), x.size(), s1.data());
    std::size_t at = 0;
    for (std::size_t len : {1u, 37u, 200u, 762u}) {
        cascade.process(x.data() + at, pieces.data() + at, len, s2.data());
        at += len;
    }
    ASSERT_EQ(at, x.size());
    EXPECT_EQ(whole, pieces);
    EXPECT_EQ(s1, s2);
}

TEST(BiquadCascade, FiltersInPlace) {
    vec::BiquadCascade cascade({{0.5, 0.25, 0.125, -0.1, 0.05}});
    auto x = randomSignal(300, 9);
    std::vector<float> out(x.size());
    std::vector<float> s1(4, 0.0f), s2(4, 0.0f);
    cascade.process(x.data(), out.data(), x.size(), s1.data());
    cascade.process(x.data(), x.data(), x.size(), s2.data());
    EXPECT_EQ(out, x);
}

TEST(VectorReductions, AgreeWithPlainLoops) {
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 4800u}) {
        SCOPED_TRACE(n);
        auto x = randomSignal(n, unsigned(n) + 1);
        double sum = 0;
        float largest = 0;
        for (float v : x) {
            sum += double(v) * v;
            largest = std::max(largest, std::fabs(v));
        }
        EXPECT_NEAR(vec::meanSquare(x.data(), n), n ? sum / double(n) : 0.0, 1e-6);
        EXPECT_EQ(vec::maxMagnitude(x.data(), n), largest);
    }
}

TEST(VectorCorrelate, SumsSignalTimesFilterWithoutReversal) {
    const std::vector<float> signal{1, 2, 3, 4, 5, 6};
    const std::vector<float> filter{1, 0, -1};
    std::vector<float> result(4);
    vec::correlate(signal.data(), filter.data(), result.data(), result.size(), filter.size());
    EXPECT_EQ(result, (std::vector<float>{-2, -2, -2, -2}));
}

TEST(VectorElementwise, ComputeEachValue) {
    const std::vector<float> a{-1.5f, 2.0f, -0.0f, 100.0f};
    const std::vector<float> b{1.0f, -3.0f, 0.5f, 10.0f};
    std::vector<float> out(4);
    vec::absolute(a.data(), out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{1.5f, 2.0f, 0.0f, 100.0f}));
    vec::maximum(a.data(), b.data(), out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f, 0.5f, 100.0f}));
    vec::multiply(a.data(), b.data(), out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{-1.5f, -6.0f, -0.0f, 1000.0f}));
    vec::addScalar(a.data(), 1.0f, out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{-0.5f, 3.0f, 1.0f, 101.0f}));
    vec::multiplyScalar(a.data(), 2.0f, out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{-3.0f, 4.0f, -0.0f, 200.0f}));
    vec::log10(b.data() + 3, out.data(), 1);
    EXPECT_EQ(out[0], 1.0f);
    const std::vector<float> re{3.0f, 0.0f}, im{4.0f, -2.0f};
    vec::complexMagnitude(re.data(), im.data(), out.data(), 2);
    EXPECT_EQ(out[0], 5.0f);
    EXPECT_EQ(out[1], 2.0f);
}
