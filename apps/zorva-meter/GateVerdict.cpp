#include "GateVerdict.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "core/FFTConfig.h"

namespace zorva::cli {

namespace {

std::string folded(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '-' && c != '_') out += char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::optional<GateVerdict::Target> GateVerdict::parseTarget(std::string_view text) {
    for (const auto& platform : loudnessPlatforms())
        if (!text.empty() && folded(text) == folded(platform.chipLabel))
            return Target{std::string(platform.chipLabel), platform.lufs};
    float value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) ||
        value < -70.0f || value > 0.0f)
        return std::nullopt;
    return Target{std::string(text) + " LUFS", value};
}

GateVerdict GateVerdict::of(const Measurement& m, const Target& target, float toleranceLU) {
    GateVerdict v;
    v.targetName = target.name;
    v.targetLUFS = target.lufs;
    v.toleranceLU = toleranceLU;
    v.ceilingDBTP = m.ceilingDBTP;
    if (m.integratedGated) {
        v.deviationLU = m.integratedLUFS - target.lufs;
        // A hair of slack for decimal figures that floats hold inexactly
        // (−22 LUFS against −23 ± 1 passes).
        v.withinTolerance = std::fabs(*v.deviationLU) <= toleranceLU + 1e-4f;
    }
    v.overs = m.overs.size();
    v.passed = v.withinTolerance && v.overs == 0;
    return v;
}

}  // namespace zorva::cli
