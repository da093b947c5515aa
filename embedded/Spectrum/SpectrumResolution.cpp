#include "embedded/Spectrum/SpectrumResolution.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/Hash.h"

namespace zorva {

namespace {

constexpr std::array<std::string_view, 6> rawValues{"1/1", "1/3", "1/6", "1/12", "1/24", "linear"};

constexpr std::array<double, 31> nominalThirdOctaveCentres{
    20,   25,   31.5, 40,   50,   63,   80,   100,  125,   160,   200,   250,   315,   400,   500,  630,
    800,  1000, 1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000};

// 2^(1/6): half a third octave, the edge ratio of the nominal bands.
constexpr double thirdOctaveEdgeRatio = 1.122462048309373;
// log2 1000: centres are 2^(k/N + log2 1000), evaluated in exactly this form
// so that every resolution produces bit-identical whole-octave centres.
constexpr double log2Of1000 = 9.965784284662087;

int bandsPerOctave(SpectrumResolution resolution) {
    switch (resolution) {
        case SpectrumResolution::oneOctave: return 1;
        case SpectrumResolution::thirdOctave: return 3;
        case SpectrumResolution::sixthOctave: return 6;
        case SpectrumResolution::twelfthOctave: return 12;
        case SpectrumResolution::twentyFourthOctave: return 24;
        case SpectrumResolution::linear: return 0;
    }
    return 0;
}

}  // namespace

std::string_view rawValue(SpectrumResolution resolution) {
    return rawValues[std::size_t(resolution)];
}

std::optional<SpectrumResolution> spectrumResolutionFromRawValue(std::string_view raw) {
    for (SpectrumResolution resolution : allSpectrumResolutions)
        if (rawValue(resolution) == raw) return resolution;
    return std::nullopt;
}

std::vector<SpectrumBand> bands(SpectrumResolution resolution, double minFreq, double maxFreq) {
    std::vector<SpectrumBand> result;
    if (resolution == SpectrumResolution::linear) return result;

    if (resolution == SpectrumResolution::thirdOctave) {
        for (double c : nominalThirdOctaveCentres)
            if (minFreq <= c && c <= maxFreq) result.push_back({c, c / thirdOctaveEdgeRatio, c * thirdOctaveEdgeRatio});
        return result;
    }

    const int n = bandsPerOctave(resolution);
    const double edgeRatio = std::pow(2.0, 1.0 / (2.0 * n));
    // Seven octaves below 1 kHz and five above: 7.8125 Hz … 32 kHz.
    for (int k = -7 * n; k <= 5 * n; ++k) {
        const double c = std::pow(2.0, double(k) / double(n) + log2Of1000);
        if (minFreq <= c && c <= maxFreq) result.push_back({c, c / edgeRatio, c * edgeRatio});
    }
    return result;
}

float valueAtFrequency(std::span<const float> spectrum, double binHz, double f) {
    const std::size_t n = spectrum.size();
    if (n == 0) return -std::numeric_limits<float>::infinity();

    const double position = std::floor(f / binHz);
    if (n < 3) {
        // Too short to interpolate: the bin at or below f, within the spectrum.
        const std::size_t k = position >= double(n - 1) ? n - 1 : position >= 1 ? std::size_t(position) : 0;
        return spectrum[k];
    }

    return bandInterpolation(n, binHz, f).apply(spectrum);
}

BandInterpolation bandInterpolation(std::size_t n, double binHz, double f) {
    // Bins 0 and n − 1 never take the lower role; a position that is not a
    // number (binHz 0) reads as bin 1.
    const double position = std::floor(f / binHz);
    const std::size_t top = n - 2;
    const std::size_t k = position >= double(top) ? top : position >= 1 ? std::size_t(position) : 1;

    const double fLo = binHz * double(k);
    const double fHi = binHz * double(k + 1);
    const double d = std::log(fHi) - std::log(fLo);
    float t = 0.0f;
    if (d > 0) t = float((std::log(std::max(f, fLo)) - std::log(fLo)) / d);
    if (!(t >= 0.0f)) t = 0.0f;  // also a t that is not a number
    if (t > 1.0f) t = 1.0f;
    return {k, t};
}

}  // namespace zorva

std::size_t std::hash<zorva::SpectrumBand>::operator()(const zorva::SpectrumBand& band) const noexcept {
    // Combine centre, lo and hi in that order.
    std::size_t seed = 0;
    for (double value : {band.center, band.lo, band.hi})
        zorva::hashCombine(seed, std::hash<double>{}(value));
    return seed;
}
