#include "platform/VectorOps.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

namespace zorva::vec {

BiquadCascade::BiquadCascade(std::vector<BiquadCoefficients> sections) {
    coefficients_.reserve(sections.size() * 5);
    for (const auto& s : sections) {
        coefficients_.push_back(float(s.b0));
        coefficients_.push_back(float(s.b1));
        coefficients_.push_back(float(s.b2));
        coefficients_.push_back(float(s.a1));
        coefficients_.push_back(float(s.a2));
    }
}

void BiquadCascade::process(const float* in, float* out, std::size_t n, float* state) const {
    const std::size_t sections = sectionCount();
    if (sections == 0) {
        if (in != out) std::copy(in, in + n, out);
        return;
    }
    // Direct form I; section s reads the output history of section s − 1 as
    // its input history, which is why the state holds 2 · sections + 2 values.
    const float* c = coefficients_.data();
    for (std::size_t i = 0; i < n; ++i) {
        float x = in[i];
        float* xh = state;  // x1, x2 of this section's input
        for (std::size_t s = 0; s < sections; ++s) {
            const float* k = c + 5 * s;
            float* yh = state + 2 + 2 * s;
            const float y = k[0] * x + k[1] * xh[0] + k[2] * xh[1] - k[3] * yh[0] - k[4] * yh[1];
            xh[1] = xh[0];
            xh[0] = x;
            x = y;
            xh = yh;
        }
        // The last section's output history is updated here.
        xh[1] = xh[0];
        xh[0] = x;
        out[i] = x;
    }
}

float meanSquare(const float* x, std::size_t n) {
    if (n == 0) return 0.0f;
    // Eight partial sums let the compiler vectorise without reassociating.
    float partial[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int j = 0; j < 8; ++j) partial[j] += x[i + j] * x[i + j];
    float sum = 0.0f;
    for (float p : partial) sum += p;
    for (; i < n; ++i) sum += x[i] * x[i];
    return sum / float(n);
}

float maxMagnitude(const float* x, std::size_t n) {
    float partial[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int j = 0; j < 8; ++j) partial[j] = std::max(partial[j], std::fabs(x[i + j]));
    float m = 0.0f;
    for (float p : partial) m = std::max(m, p);
    for (; i < n; ++i) m = std::max(m, std::fabs(x[i]));
    return m;
}

void correlate(const float* signal, const float* filter, float* result, std::size_t resultLength,
               std::size_t filterLength) {
    // Eight outputs at a time in registers; each output still adds its taps
    // in tap order, so the result is the same as the plain double loop.
    std::size_t i = 0;
    for (; i + 8 <= resultLength; i += 8) {
        float acc[8] = {};
        for (std::size_t k = 0; k < filterLength; ++k) {
            const float f = filter[k];
            const float* s = signal + i + k;
            for (int j = 0; j < 8; ++j) acc[j] += s[j] * f;
        }
        for (int j = 0; j < 8; ++j) result[i + j] = acc[j];
    }
    for (; i < resultLength; ++i) {
        float acc = 0.0f;
        for (std::size_t k = 0; k < filterLength; ++k) acc += signal[i + k] * filter[k];
        result[i] = acc;
    }
}

void absolute(const float* x, float* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int j = 0; j < 8; ++j) out[i + j] = std::fabs(x[i + j]);
    for (; i < n; ++i) out[i] = std::fabs(x[i]);
}

void maximum(const float* a, const float* b, float* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int j = 0; j < 8; ++j) out[i + j] = a[i + j] >= b[i + j] ? a[i + j] : b[i + j];
    for (; i < n; ++i) out[i] = a[i] >= b[i] ? a[i] : b[i];
}

void multiply(const float* a, const float* b, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

void addScalar(const float* x, float s, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = x[i] + s;
}

void multiplyScalar(const float* x, float s, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * s;
}

void log10(const float* x, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::log10(x[i]);
}

void complexMagnitude(const float* real, const float* imag, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::sqrt(real[i] * real[i] + imag[i] * imag[i]);
}

std::vector<float> hannWindowNormalized(std::size_t n) {
    std::vector<float> w(n);
    for (std::size_t i = 0; i < n; ++i)
        w[i] = float(0.8165 * (1.0 - std::cos(2.0 * std::numbers::pi * double(i) / double(n))));
    return w;
}

namespace {
// FFTW's planner is not thread-safe; execution of distinct plans is.
std::mutex& plannerMutex() {
    static std::mutex m;
    return m;
}
}  // namespace

struct RealFFT::Plan {
    float* in = nullptr;
    fftwf_complex* out = nullptr;
    fftwf_plan plan = nullptr;
};

RealFFT::RealFFT(unsigned log2n)
    : n_(std::size_t(1) << std::clamp(log2n, 1u, 24u)), plan_(std::make_unique<Plan>()) {
    std::lock_guard lock(plannerMutex());
    plan_->in = fftwf_alloc_real(n_);
    plan_->out = fftwf_alloc_complex(n_ / 2 + 1);
    plan_->plan = fftwf_plan_dft_r2c_1d(int(n_), plan_->in, plan_->out, FFTW_ESTIMATE);
}

RealFFT::~RealFFT() {
    std::lock_guard lock(plannerMutex());
    if (plan_->plan) fftwf_destroy_plan(plan_->plan);
    fftwf_free(plan_->in);
    fftwf_free(plan_->out);
}

void RealFFT::forward(const float* input, float* real, float* imag) {
    std::copy(input, input + n_, plan_->in);
    fftwf_execute(plan_->plan);
    const fftwf_complex* X = plan_->out;
    const std::size_t half = n_ / 2;
    real[0] = 2.0f * X[0][0];
    imag[0] = 2.0f * X[half][0];
    for (std::size_t k = 1; k < half; ++k) {
        real[k] = 2.0f * X[k][0];
        imag[k] = 2.0f * X[k][1];
    }
}

}  // namespace zorva::vec
