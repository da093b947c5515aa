#pragma once
// One frame of magnitude spectrum in dB from nFFT mono samples: Hann window
// scaled to unit RMS, forward real FFT in the split "zrip" layout (bin 0
// carries DC in its real part and Nyquist in its imaginary part, every bin
// scaled by 2), magnitude, then a single-precision dB conversion whose offset
// makes a full-scale sine centred on a bin read about +10.28 dB.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/FFTConfig.h"
#include "platform/VectorOps.h"

namespace zorva {

class SpectrogramEngine {
public:
    // The FFT lengths the engine accepts: the usable range of a configuration
    // (2 … 65536 points), so that no stored value makes it allocate more than
    // a few hundred kilobytes. A configuration outside it, not a power of
    // two, or without a positive finite sample rate gives an engine that
    // returns empty frames.
    static constexpr std::int64_t minFFTLength = FFTConfigLimits::minFFTLength;
    static constexpr std::int64_t maxFFTLength = FFTConfigLimits::maxFFTLength;

    // Levels relative to a full-scale sine (dBFS). A bin's power, 10^(dB/10),
    // is 16 times (this many dB above) its part of the signal's mean square
    // relative to a full-scale sine's 0.5: the window has unit RMS, and the
    // FFT's factor 2 and the offset's 4 square to 16. Summed over bins it
    // gives a band's power in dBFS.
    static constexpr float kFullScalePowerDB = 12.0412f;
    // What a full-scale sine centred on a bin reads there: the offset's
    // 12.0412 dB less the window's mean of 0.8165 (−1.7609 dB).
    static constexpr float kFullScaleSineOnBinDB = 10.2803f;

    explicit SpectrogramEngine(const FFTConfig& config);
    SpectrogramEngine(const SpectrogramEngine&) = delete;
    SpectrogramEngine& operator=(const SpectrogramEngine&) = delete;

    const FFTConfig& config() const { return config_; }
    std::uint64_t log2n() const { return log2n_; }
    const std::vector<float>& window() const { return window_; }
    std::int64_t minBin() const { return minBin_; }
    std::int64_t maxBin() const { return maxBin_; }

    // False when the configuration lies outside what the engine can compute.
    bool isValid() const { return fftSetup_ != nullptr; }
    // Elements of every frame: min(nFFT / 2, maxBin) − minBin, never negative.
    std::size_t frameLength() const;

    // Levels in dB of bins minBin ..< min(nFFT / 2, maxBin) from the first
    // nFFT samples, always finite: a sample that is not a number, infinite or
    // beyond ±1e15 is measured as silence (see LevelRules). Empty when fewer
    // than nFFT samples are given or the engine is not valid. Uses the FFT
    // plan's buffers: one thread at a time.
    std::vector<float> computeFrame(std::span<const float> samples);

private:
    FFTConfig config_;
    std::unique_ptr<vec::RealFFT> fftSetup_;  // null when the configuration is unusable
    std::uint64_t log2n_ = 0;
    std::vector<float> window_;
    std::int64_t minBin_ = 0;
    std::int64_t maxBin_ = 0;
    float offsetDB_ = 0.0f;  // 12.0412 − 20 · log10(nFFT), in single precision
};

}  // namespace zorva
