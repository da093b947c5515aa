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

// Text identities: the serialised value of each case. Case-sensitive.
ZORVA_API std::string_view toText(PeakMode mode);
ZORVA_API std::string_view unitText(PeakMode mode);
ZORVA_API std::optional<PeakMode> peakModeFromText(std::string_view text);
ZORVA_API std::string_view toText(Colormap map);
ZORVA_API std::optional<Colormap> colormapFromText(std::string_view text);
inline constexpr std::array<PeakMode, 2> allPeakModes{PeakMode::sample, PeakMode::truePeak};
inline constexpr std::array<Colormap, 3> allColormaps{Colormap::grayscale, Colormap::magma, Colormap::inferno};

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

// The fixed, ordered list of platform targets.
ZORVA_API const std::array<PlatformRef, 3>& loudnessPlatforms();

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

    bool operator==(const FFTConfig&) const = default;
};

// Encodes every field under its own name; the two optionals are omitted when
// absent. No value when a field cannot be written as JSON (not finite).
ZORVA_API std::optional<nlohmann::json> encodeFFTConfig(const FFTConfig& config);
// Strict: every key is required but the two optionals; a wrong type, an
// unknown enumeration text, a fraction or out-of-range number in an integer
// field, or a number a 32-bit float cannot hold fails the whole record.
// Unknown extra keys are ignored.
ZORVA_API std::optional<FFTConfig> decodeFFTConfig(const nlohmann::json& object);

}  // namespace zorva
