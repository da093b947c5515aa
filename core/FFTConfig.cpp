/*
 * Gives each enumeration its text, narrows a stored configuration to values its consumers can use,
 * and carries the record to and from JSON. The parsers compare against the same toText functions
 * that encoding writes with, so the two directions agree. Decoding checks types and texts but not
 * ranges: an nFFT of 1000 decodes as 1000 and becomes 512 only in usableFFTConfig. That function
 * fills a copy in a fixed order, because the hop is bounded by the usable FFT length and the
 * frequencies by the usable sample rate.
 */
#include "core/FFTConfig.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "platform/Json.h"

namespace zorva {

std::string_view toText(PeakMode mode) {
    return mode == PeakMode::sample ? "Sample Peak" : "True Peak";
}

std::string_view unitText(PeakMode mode) { return mode == PeakMode::sample ? "dBFS" : "dBTP"; }

// Searches the cases for one whose toText equals the input exactly: "True Peak" is found, "true
// peak" gives no value. A case missing from allPeakModes could be written but never read back.
std::optional<PeakMode> peakModeFromText(std::string_view text) {
    for (PeakMode mode : allPeakModes)
        if (toText(mode) == text) return mode;
    return std::nullopt;
}

std::string_view toText(Colormap map) {
    switch (map) {
        case Colormap::grayscale: return "Grayscale";
        case Colormap::magma: return "Magma";
        case Colormap::inferno: return "Inferno";
    }
    // Reached only by a value outside the enumeration; it reads as magma, the record's default.
    return "Magma";
}

std::optional<Colormap> colormapFromText(std::string_view text) {
    for (Colormap map : allColormaps)
        if (toText(map) == text) return map;
    return std::nullopt;
}

std::string_view toText(SpectrumScale scale) { return scale == SpectrumScale::dbfs ? "dBFS" : "FFT"; }

std::optional<SpectrumScale> spectrumScaleFromText(std::string_view text) {
    for (SpectrumScale scale : allSpectrumScales)
        if (toText(scale) == text) return scale;
    return std::nullopt;
}

const std::array<PlatformRef, 3>& loudnessPlatforms() {
    // One array lives until the program ends, so callers may keep the reference.
    static const std::array<PlatformRef, 3> platforms{{
        {-14.0f, "Spotify", "Spotify", -14.0f, {0.92, 0.93, 0.96, 1.0}},
        {-16.0f, "Apple Music", "Apple Music", -16.0f, {1.0, 0.38, 0.56, 1.0}},
        {-23.0f, "EBU R128", "EBU R128", -23.0f, {0.22, 0.55, 1.0, 1.0}},
    }};
    return platforms;
}

// The stored value is passed on as it is. A caller that needs it within −36 … 0 LUFS gives a
// record that has been through usableFFTConfig.
std::optional<float> shownCustomLoudnessTarget(const FFTConfig& config) {
    if (!config.customLoudnessTargetEnabled) return std::nullopt;
    return config.customLoudnessTarget.value_or(kCustomLoudnessTargetFallbackLUFS);
}

namespace {
// Within lo … hi; a value that is not a number gives the fallback.
template <class T>
T within(T value, T lo, T hi, T fallback) {
    // Every comparison with a NaN is false, so std::clamp would hand it back; it is caught first.
    // Infinities do clamp: +∞ gives hi.
    if (std::isnan(value)) return fallback;
    return std::clamp(value, lo, hi);
}
}  // namespace

FFTConfig usableFFTConfig(const FFTConfig& stored) {
    using L = FFTConfigLimits;
    const FFTConfig defaults;
    // The enumerations and customLoudnessTargetEnabled have no range to enforce and keep the
    // values copied here.
    FFTConfig c = stored;

    // Clamped before the conversion to unsigned, which would turn a negative length into a huge
    // one. It also keeps bit_floor from giving 0: −5 becomes 2, 3000 becomes 2048 and 100000
    // becomes 65536.
    const auto length = std::clamp(stored.nFFT, L::minFFTLength, L::maxFFTLength);
    c.nFFT = std::int64_t(std::bit_floor(std::uint64_t(length)));
    // Bounded by the rounded length, not the stored one: with a stored nFFT of 1000 and a hop of
    // 600, both become 512.
    c.hopLength = std::clamp<std::int64_t>(stored.hopLength, 1, c.nFFT);

    c.sampleRate = within(stored.sampleRate, L::minSampleRate, L::maxSampleRate, defaults.sampleRate);
    // An absent forced rate stays absent, and a NaN becomes absent too, since that is this field's
    // default.
    if (stored.forceSampleRate) {
        if (std::isnan(*stored.forceSampleRate)) c.forceSampleRate.reset();
        else c.forceSampleRate = std::clamp(*stored.forceSampleRate, L::minSampleRate, L::maxSampleRate);
    }
    // The clamped rate is at least 1000 Hz, so this is at least 500 and the range from 0 is never
    // inverted.
    const double nyquist = c.sampleRate / 2.0;
    c.minFrequency = within(stored.minFrequency, 0.0, nyquist, defaults.minFrequency);
    // Needs the usable minFrequency as its lower bound, so it must come second; a stored maximum
    // below that is raised to it. The default of 20000 can itself lie out of range and is clamped
    // before it serves as the fallback: at 22050 Hz a NaN reads as 11025.
    c.maxFrequency = within(stored.maxFrequency, c.minFrequency, nyquist,
                            std::clamp(defaults.maxFrequency, c.minFrequency, nyquist));

    c.gamma = within(stored.gamma, L::minGamma, L::maxGamma, defaults.gamma);
    c.spectrogramDbFloor = within(stored.spectrogramDbFloor, L::minSpectrogramDbFloor, L::maxSpectrogramDbFloor,
                                  defaults.spectrogramDbFloor);
    c.labelFontSize = within(stored.labelFontSize, L::minLabelFontSize, L::maxLabelFontSize, defaults.labelFontSize);

    // A NaN has no place in an ordered set; infinities match no target.
    c.enabledLoudnessTargets.clear();
    for (float target : stored.enabledLoudnessTargets)
        if (std::isfinite(target)) c.enabledLoudnessTargets.insert(target);
    if (stored.customLoudnessTarget) {
        if (std::isnan(*stored.customLoudnessTarget)) c.customLoudnessTarget.reset();
        else c.customLoudnessTarget =
                 std::clamp(*stored.customLoudnessTarget, L::minCustomLoudnessTarget, L::maxCustomLoudnessTarget);
    }

    c.spectrumSmoothing =
        within(stored.spectrumSmoothing, L::minSpectrumSmoothing, L::maxSpectrumSmoothing, defaults.spectrumSmoothing);
    // An integer cannot be NaN, so a plain clamp is enough.
    c.spectrumPeakHold = std::clamp(stored.spectrumPeakHold, L::minSpectrumPeakHold, L::maxSpectrumPeakHold);
    c.spectrumDbFloor =
        within(stored.spectrumDbFloor, L::minSpectrumDbFloor, L::maxSpectrumDbFloor, defaults.spectrumDbFloor);
    c.spectrumSlope = within(stored.spectrumSlope, L::minSpectrumSlope, L::maxSpectrumSlope, defaults.spectrumSlope);
    return c;
}

std::optional<nlohmann::json> encodeFFTConfig(const FFTConfig& c) {
    using json::fromFloat;
    json::Json targets = json::Json::array();
    for (float target : c.enabledLoudnessTargets) targets.push_back(fromFloat(target));
    json::Json object = {
        {"nFFT", c.nFFT},
        {"hopLength", c.hopLength},
        {"sampleRate", c.sampleRate},
        {"minFrequency", c.minFrequency},
        {"maxFrequency", c.maxFrequency},
        {"gamma", fromFloat(c.gamma)},
        {"spectrogramDbFloor", c.spectrogramDbFloor},
        {"colormap", std::string(toText(c.colormap))},
        {"peakMode", std::string(toText(c.peakMode))},
        {"labelFontSize", c.labelFontSize},
        {"enabledLoudnessTargets", std::move(targets)},
        {"customLoudnessTargetEnabled", c.customLoudnessTargetEnabled},
        {"spectrumSmoothing", fromFloat(c.spectrumSmoothing)},
        {"spectrumPeakHold", c.spectrumPeakHold},
        {"spectrumDbFloor", c.spectrumDbFloor},
        {"spectrumSlope", fromFloat(c.spectrumSlope)},
    };
    // An absent optional leaves no key, which readOptional takes as absent when the record is read
    // back.
    if (c.forceSampleRate) object["forceSampleRate"] = *c.forceSampleRate;
    if (c.customLoudnessTarget) object["customLoudnessTarget"] = fromFloat(*c.customLoudnessTarget);
    // Decoding starts from a default record, so a missing key comes back as fft.
    if (c.spectrumScale != SpectrumScale::fft) object["spectrumScale"] = std::string(toText(c.spectrumScale));
    // JSON has no text for NaN or infinity: such a record cannot be written.
    if (!json::dumpCompact(object)) return std::nullopt;
    return object;
}

namespace {
// Reads a required key with a strict reader; false when missing or mistyped.
template <class T, class Reader>
bool read(const json::Json& object, std::string_view key, Reader reader, T& out) {
    const json::Json* value = json::member(object, key);
    if (!value) return false;
    auto parsed = reader(*value);
    if (!parsed) return false;
    // Written only once the reader has succeeded; a failed read leaves the target as it was.
    out = *parsed;
    return true;
}

// An optional key: missing or null is absent; anything else must read.
template <class T, class Reader>
bool readOptional(const json::Json& object, std::string_view key, Reader reader, std::optional<T>& out) {
    const json::Json* value = json::member(object, key);
    if (!value || value->is_null()) {
        // Cleared explicitly, so that the result does not depend on what the caller's optional
        // held before.
        out.reset();
        return true;
    }
    auto parsed = reader(*value);
    if (!parsed) return false;
    out = *parsed;
    return true;
}
}  // namespace

// Reads into a record of defaults and returns it only when every check has passed, so a partly
// read record never reaches the caller.
std::optional<FFTConfig> decodeFFTConfig(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    FFTConfig c;
    // This reader and the two after it give no value both for JSON that is not text and for text
    // that names no case; either way the record fails.
    const auto colormap = [](const json::Json& v) -> std::optional<Colormap> {
        auto text = json::toString(v);
        return text ? colormapFromText(*text) : std::nullopt;
    };
    const auto peakMode = [](const json::Json& v) -> std::optional<PeakMode> {
        auto text = json::toString(v);
        return text ? peakModeFromText(*text) : std::nullopt;
    };
    const auto scale = [](const json::Json& v) -> std::optional<SpectrumScale> {
        auto text = json::toString(v);
        return text ? spectrumScaleFromText(*text) : std::nullopt;
    };
    // One unreadable element fails the whole list. An empty array is valid and means no targets,
    // and duplicates merge in the set: [-14, -14] gives one.
    const auto targets = [](const json::Json& v) -> std::optional<std::set<float>> {
        if (!v.is_array()) return std::nullopt;
        std::set<float> set;
        for (const auto& element : v) {
            auto value = json::toFloat(element);
            if (!value) return std::nullopt;
            set.insert(*value);
        }
        return set;
    };
    // The chain stops at the first key that fails; the fields after it are then unread, but c is
    // discarded.
    const bool ok = read(object, "nFFT", json::toInt64, c.nFFT) &&
                    read(object, "hopLength", json::toInt64, c.hopLength) &&
                    read(object, "sampleRate", json::toDouble, c.sampleRate) &&
                    read(object, "minFrequency", json::toDouble, c.minFrequency) &&
                    read(object, "maxFrequency", json::toDouble, c.maxFrequency) &&
                    read(object, "gamma", json::toFloat, c.gamma) &&
                    read(object, "spectrogramDbFloor", json::toDouble, c.spectrogramDbFloor) &&
                    read(object, "colormap", colormap, c.colormap) &&
                    readOptional(object, "forceSampleRate", json::toDouble, c.forceSampleRate) &&
                    read(object, "peakMode", peakMode, c.peakMode) &&
                    read(object, "labelFontSize", json::toDouble, c.labelFontSize) &&
                    read(object, "enabledLoudnessTargets", targets, c.enabledLoudnessTargets) &&
                    readOptional(object, "customLoudnessTarget", json::toFloat, c.customLoudnessTarget) &&
                    read(object, "customLoudnessTargetEnabled", json::toBool, c.customLoudnessTargetEnabled) &&
                    read(object, "spectrumSmoothing", json::toFloat, c.spectrumSmoothing) &&
                    read(object, "spectrumPeakHold", json::toInt64, c.spectrumPeakHold) &&
                    read(object, "spectrumDbFloor", json::toDouble, c.spectrumDbFloor) &&
                    read(object, "spectrumSlope", json::toFloat, c.spectrumSlope);
    if (!ok) return std::nullopt;
    // Written only off its default, by builds that know it; present, it
    // reads as strictly as the other enumerations (null is no text).
    if (json::member(object, "spectrumScale") && !read(object, "spectrumScale", scale, c.spectrumScale))
        return std::nullopt;
    // The numbers are as stored and may lie outside FFTConfigLimits.
    return c;
}

}  // namespace zorva
