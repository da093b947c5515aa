#pragma once
// Vector signal operations over contiguous 32-bit float arrays (stride 1).
// Plain loops the compiler vectorises; the real FFT runs on FFTW and is
// repacked into the split-complex "zrip" layout the analysers expect.

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/Export.h"

namespace zorva::vec {

// One second-order section, a0 = 1: y = b0·x + b1·x1 + b2·x2 − a1·y1 − a2·y2.
struct BiquadCoefficients {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    bool operator==(const BiquadCoefficients&) const = default;
};

// A cascade of sections run in single precision (direct form I). The
// coefficients arrive in double precision and are rounded to float once.
// The per-channel state is caller-held: 2 · sections + 2 floats laid out as
// [x1, x2, then y1, y2 of each section], carried from block to block.
class ZORVA_API BiquadCascade {
public:
    explicit BiquadCascade(std::vector<BiquadCoefficients> sections);

    std::size_t sectionCount() const { return coefficients_.size() / 5; }
    std::size_t stateLength() const { return 2 * sectionCount() + 2; }

    // in and out may be the same array.
    void process(const float* in, float* out, std::size_t n, float* state) const;

private:
    std::vector<float> coefficients_;  // b0 b1 b2 a1 a2 per section
};

// Mean of the squares of n values (0 for n = 0).
ZORVA_API float meanSquare(const float* x, std::size_t n);
// Largest absolute value of n values (0 for n = 0).
ZORVA_API float maxMagnitude(const float* x, std::size_t n);
// result[i] = Σ_k signal[i + k] · filter[k], k < filterLength, i < resultLength.
// signal must hold resultLength + filterLength − 1 values.
ZORVA_API void correlate(const float* signal, const float* filter, float* result,
                         std::size_t resultLength, std::size_t filterLength);
ZORVA_API void absolute(const float* x, float* out, std::size_t n);
ZORVA_API void maximum(const float* a, const float* b, float* out, std::size_t n);
ZORVA_API void multiply(const float* a, const float* b, float* out, std::size_t n);
ZORVA_API void addScalar(const float* x, float s, float* out, std::size_t n);
ZORVA_API void multiplyScalar(const float* x, float s, float* out, std::size_t n);
ZORVA_API void log10(const float* x, float* out, std::size_t n);
// Magnitude of each complex value of split arrays.
ZORVA_API void complexMagnitude(const float* real, const float* imag, float* out, std::size_t n);

// Normalised Hann window: w[i] = 0.8165 · (1 − cos(2πi / N)), i = 0 … N − 1.
ZORVA_API std::vector<float> hannWindowNormalized(std::size_t n);

// Forward real FFT of 2^log2n points in the split "zrip" layout:
// real[k] + i·imag[k] = 2·X[k] for 1 ≤ k < N/2; real[0] = 2·X[0], imag[0] = 2·X[N/2],
// X being the unscaled DFT. The plan is made once (planning is serialised
// process-wide) and reused; forward() may be called from one thread at a time.
class ZORVA_API RealFFT {
public:
    // log2n is clamped to 1 … 24.
    explicit RealFFT(unsigned log2n);
    ~RealFFT();
    RealFFT(const RealFFT&) = delete;
    RealFFT& operator=(const RealFFT&) = delete;

    std::size_t size() const { return n_; }
    // input: N real values; real, imag: N/2 values each.
    void forward(const float* input, float* real, float* imag);

private:
    struct Plan;
    std::size_t n_;
    std::unique_ptr<Plan> plan_;
};

}  // namespace zorva::vec
