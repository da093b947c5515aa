#pragma once
// The analysis and display configuration: one plain value record that the
// session settings hold, the settings panel edits and the analysers read.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/Export.h"

namespace zorva {

enum class PeakMode { sample, truePeak };
enum class Colormap { grayscale, magma, inferno };
// The level scale of the spectrum display. fft: each bin's FFT level as the
// analysis gives it (a full-scale sine on a bin reads +10.28 dB), tilted by
// spectrumSlope. dbfs: levels relative to a full-scale sine, untilted: a
// band reads the power between its edges, so a sine reads its own level in
// the band that holds it and noise its band energy.
enum class SpectrumScale { fft, dbfs };

// Text identities: the serialised value of each case. Case-sensitive.
ZORVA_API std::string_view toText(PeakMode mode);
ZORVA_API std::string_view unitText(PeakMode mode);
ZORVA_API std::optional<PeakMode> peakModeFromText(std::string_view text);
ZORVA_API std::string_view toText(Colormap map);
ZORVA_API std::optional<Colormap> colormapFromText(std::string_view text);
// "FFT", "dBFS".
ZORVA_API std::string_view toText(SpectrumScale scale);
ZORVA_API std::optional<SpectrumScale> spectrumScaleFromText(std::string_view text);
inline constexpr std::array<PeakMode, 2> allPeakModes{PeakMode::sample, PeakMode::truePeak};
inline constexpr std::array<Colormap, 3> allColormaps{Colormap::grayscale, Colormap::magma, Colormap::inferno};
inline constexpr std::array<SpectrumScale, 2> allSpectrumScales{SpectrumScale::fft, SpectrumScale::dbfs};

struct RgbColor {
    double red = 0, green = 0, blue = 0, opacity = 1;
    bool operator==(const RgbColor&) const = default;
};

// A streaming or broadcast loudness target.
struct PlatformRef {
    float id;  // equals lufs: the record's identity
    std::string_view chipLabel;
    std::string_view lineLabel;
    float lufs;
    RgbColor color;
};

// The fixed, ordered list of platform targets. Their colours stay clear of
// each other, of the custom target's violet and of the history's curves
// (short-term green, momentary orange, long-term yellow, RMS cyan), so that
// every line on the plot is told apart at a glance: Spotify near-white,
// Apple Music pink, EBU R128 azure.
ZORVA_API const std::array<PlatformRef, 3>& loudnessPlatforms();

// What an absent custom target stands for: the settings panel shows it, and
// the history draws it, at −18 LUFS until the user moves it.
inline constexpr float kCustomLoudnessTargetFallbackLUFS = -18.0f;

struct ZORVA_API FFTConfig {
    std::int64_t nFFT = 2048;
    std::int64_t hopLength = 256;
    double sampleRate = 44100.0;
    double minFrequency = 0.0;
    double maxFrequency = 20000.0;
    float gamma = 2.0f;
    double spectrogramDbFloor = -100.0;
    Colormap colormap = Colormap::magma;
    std::optional<double> forceSampleRate;
    PeakMode peakMode = PeakMode::truePeak;
    double labelFontSize = 14.0;
    std::set<float> enabledLoudnessTargets{-14.0f, -16.0f, -23.0f};
    std::optional<float> customLoudnessTarget;
    bool customLoudnessTargetEnabled = true;
    float spectrumSmoothing = 0.9f;  // bit pattern 0x3F666666
    std::int64_t spectrumPeakHold = 30;
    double spectrumDbFloor = -72.0;
    float spectrumSlope = 3.0f;
    SpectrumScale spectrumScale = SpectrumScale::fft;

    bool operator==(const FFTConfig&) const = default;
};

// The ranges in which the consumers of a configuration can use its fields.
// The record itself keeps whatever it was given, so that a host project
// reads back exactly as it was saved; a consumer reads the fields it uses
// through usableFFTConfig, which brings each one into its range below. A
// value that is not a number reads as the field's default.
//
//   nFFT                    a power of two, 2 … 65536 (others round down to one)
//   hopLength               1 … the usable nFFT
//   sampleRate              1000 … 768000 Hz, and forceSampleRate alike
//   minFrequency            0 … half the usable sample rate
//   maxFrequency            the usable minFrequency … half the usable sample rate
//   gamma                   0.1 … 10
//   spectrogramDbFloor      −200 … −20 dB
//   labelFontSize           6 … 36 points
//   enabledLoudnessTargets  values that are not finite are left out
//   customLoudnessTarget    −36 … 0 LUFS (the settings panel's range)
//   spectrumSmoothing       0 … 1
//   spectrumPeakHold        1 … 1200 frames (about 100 s at 48 kHz, ten times
//                           what the settings panel reaches)
//   spectrumDbFloor         −100 … −40 dB (the settings panel's range)
//   spectrumSlope           0 … 6 dB per octave (the settings panel's range)
struct FFTConfigLimits {
    static constexpr std::int64_t minFFTLength = 2;
    static constexpr std::int64_t maxFFTLength = 65536;
    static constexpr double minSampleRate = 1000.0;
    static constexpr double maxSampleRate = 768000.0;
    static constexpr float minGamma = 0.1f;
    static constexpr float maxGamma = 10.0f;
    static constexpr double minSpectrogramDbFloor = -200.0;
    static constexpr double maxSpectrogramDbFloor = -20.0;
    static constexpr double minLabelFontSize = 6.0;
    static constexpr double maxLabelFontSize = 36.0;
    static constexpr float minCustomLoudnessTarget = -36.0f;
    static constexpr float maxCustomLoudnessTarget = 0.0f;
    static constexpr float minSpectrumSmoothing = 0.0f;
    static constexpr float maxSpectrumSmoothing = 1.0f;
    static constexpr std::int64_t minSpectrumPeakHold = 1;
    static constexpr std::int64_t maxSpectrumPeakHold = 1200;
    static constexpr double minSpectrumDbFloor = -100.0;
    static constexpr double maxSpectrumDbFloor = -40.0;
    static constexpr float minSpectrumSlope = 0.0f;
    static constexpr float maxSpectrumSlope = 6.0f;
};

// The configuration as its consumers may use it: every field within the
// ranges above. Equal to the input when every field already is.
ZORVA_API FFTConfig usableFFTConfig(const FFTConfig& stored);

// The custom target the loudness displays draw: its value (or the fallback
// while it has none) whenever it is enabled; none when it is not.
ZORVA_API std::optional<float> shownCustomLoudnessTarget(const FFTConfig& config);

// Encodes every field under its own name; the two optionals are omitted when
// absent, and so is spectrumScale while it is fft, so that a configuration
// on the FFT scale is written exactly as before the scale could be chosen
// (and reads the same in a build that knows no scale). No value when a
// field cannot be written as JSON (not finite).
ZORVA_API std::optional<nlohmann::json> encodeFFTConfig(const FFTConfig& config);
// Strict: every key is required but the two optionals and spectrumScale
// (missing: fft, as every configuration written before it); a wrong type,
// an unknown enumeration text, a fraction or out-of-range number in an
// integer field, or a number a 32-bit float cannot hold fails the whole
// record. Unknown extra keys are ignored.
ZORVA_API std::optional<FFTConfig> decodeFFTConfig(const nlohmann::json& object);

}  // namespace zorva
