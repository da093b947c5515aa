#include "embedded/Spectrum/SpectrogramEngine.h"

#include <algorithm>
#include <cmath>

#include "core/LevelRules.h"

namespace zorva {

namespace {

bool isUsable(const FFTConfig& config) {
    const std::int64_t n = config.nFFT;
    const bool powerOfTwo =
        n >= SpectrogramEngine::minFFTLength && n <= SpectrogramEngine::maxFFTLength && (n & (n - 1)) == 0;
    return powerOfTwo && config.sampleRate > 0 && std::isfinite(config.sampleRate);
}

// A bin position truncated toward zero and kept in 0 … limit; a position
// that is not a number reads as 0, so odd frequency bounds cannot index
// outside the spectrum.
std::int64_t binIndex(double position, std::int64_t limit) {
    if (!(position > 0)) return 0;
    if (position >= double(limit)) return limit;
    return std::int64_t(position);
}

// out[i] = samples[i] · window[i], a faulty sample (not a number, infinite
// or beyond ±1e15) taken as silence, as every meter takes it: left in, one
// such sample would make every bin of the frame not a number (or infinite),
// and the store's smoothing would carry that on for good.
void windowMeasured(const float* __restrict samples, const float* __restrict window, float* __restrict out,
                    std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float s = samples[i];
        out[i] = (LevelRules::isMeasurable(s) ? s : 0.0f) * window[i];
    }
}

}  // namespace

SpectrogramEngine::SpectrogramEngine(const FFTConfig& config) : config_(config) {
    if (!isUsable(config_)) return;
    const std::int64_t n = config_.nFFT;
    const std::int64_t half = n / 2;

    log2n_ = std::uint64_t(std::log2(float(n)));
    fftSetup_ = std::make_unique<vec::RealFFT>(unsigned(log2n_));
    window_ = vec::hannWindowNormalized(std::size_t(n));

    const double binWidth = config_.sampleRate / double(n);
    minBin_ = binIndex(config_.minFrequency / binWidth, half);
    maxBin_ = binIndex(config_.maxFrequency / binWidth, half);

    // 12.0412 is the float nearest 20 · log10 4: with the FFT's factor 2 and
    // the window's unit RMS it puts a full-scale sine at about +10.28 dB.
    offsetDB_ = std::log10(float(n)) * -20.0f + 12.0412f;
}

std::size_t SpectrogramEngine::frameLength() const {
    return maxBin_ > minBin_ ? std::size_t(maxBin_ - minBin_) : 0;
}

std::vector<float> SpectrogramEngine::computeFrame(std::span<const float> samples) {
    const std::size_t n = window_.size();
    if (!fftSetup_ || samples.size() < n) return {};
    const std::size_t half = n / 2;

    std::vector<float> windowed(n);
    std::vector<float> real(half);
    std::vector<float> imag(half);
    std::vector<float> levelDB(half);

    windowMeasured(samples.data(), window_.data(), windowed.data(), n);
    fftSetup_->forward(windowed.data(), real.data(), imag.data());
    vec::complexMagnitude(real.data(), imag.data(), levelDB.data(), half);
    // 1e-10 keeps silence finite: 20 · log10(1e-10) + offset (−260.206 dB at 4096 points).
    vec::addScalar(levelDB.data(), 1e-10f, levelDB.data(), half);
    vec::log10(levelDB.data(), levelDB.data(), half);
    vec::multiplyScalar(levelDB.data(), 20.0f, levelDB.data(), half);
    vec::addScalar(levelDB.data(), offsetDB_, levelDB.data(), half);

    const auto first = levelDB.begin() + minBin_;
    return std::vector<float>(first, first + std::ptrdiff_t(frameLength()));
}

}  // namespace zorva
