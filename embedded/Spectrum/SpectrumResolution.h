#pragma once
// The spectrum display's resolution: fractional-octave bars or a curve, the
// band list of each resolution, and the rule that reads one band's level
// from an FFT spectrum.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zorva {

// Cases in the order the resolution selector lists them.
enum class SpectrumResolution { oneOctave, thirdOctave, sixthOctave, twelfthOctave, twentyFourthOctave, linear };

inline constexpr std::array<SpectrumResolution, 6> allSpectrumResolutions{
    SpectrumResolution::oneOctave,     SpectrumResolution::thirdOctave,        SpectrumResolution::sixthOctave,
    SpectrumResolution::twelfthOctave, SpectrumResolution::twentyFourthOctave, SpectrumResolution::linear};

// "1/1", "1/3", "1/6", "1/12", "1/24", "linear": the stored identity of a case.
std::string_view rawValue(SpectrumResolution resolution);
// Exactly the six raw values, case-sensitive and whole; nothing else. Users
// draw an absent case as third-octave bars.
std::optional<SpectrumResolution> spectrumResolutionFromRawValue(std::string_view raw);

// One fractional-octave band, Hz. The views use only the centre.
struct SpectrumBand {
    double center = 0;
    double lo = 0;
    double hi = 0;
    bool operator==(const SpectrumBand&) const = default;
};

// The bands of a resolution whose centre lies in minFreq … maxFreq (both
// ends included), ascending. Third octaves use the 31 nominal centres
// 20 Hz … 20 kHz; the other fractional resolutions the exact centres
// 1000 · 2^(k/N) from 1000 · 2^−7 to 1000 · 2^5 Hz. Linear has no bands.
std::vector<SpectrumBand> bands(SpectrumResolution resolution, double minFreq, double maxFreq);

// The level at frequency f of a spectrum whose element i belongs to
// i · binHz: interpolated in log frequency between the two bins around f,
// with bins 1 … n − 2 taking the lower role. Needs n ≥ 3; a shorter
// spectrum gives its element at or below f (the last one for f above it),
// and an empty one −infinity.
float valueAtFrequency(std::span<const float> spectrum, double binHz, double f);

// The two bins and the weight valueAtFrequency reads for f in a spectrum of
// n ≥ 3 values: the level is spectrum[k] + t · (spectrum[k + 1] − spectrum[k]).
// A display that reads the same frequencies on every frame works them out
// once.
struct BandInterpolation {
    std::size_t k = 1;
    float t = 0;
    float apply(std::span<const float> spectrum) const { return spectrum[k] + t * (spectrum[k + 1] - spectrum[k]); }
    bool operator==(const BandInterpolation&) const = default;
};
BandInterpolation bandInterpolation(std::size_t n, double binHz, double f);

}  // namespace zorva

template <>
struct std::hash<zorva::SpectrumBand> {
    std::size_t operator()(const zorva::SpectrumBand& band) const noexcept;
};
