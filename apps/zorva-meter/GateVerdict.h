#pragma once
// Gate mode for pipelines: is a measurement within the tolerance of a
// loudness target, with no true peak above the ceiling?

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "FileAnalysis.h"

namespace zorva::cli {

struct GateVerdict {
    std::string targetName;  // a platform's name, or the number as given
    float targetLUFS = -23.0f;
    float toleranceLU = 1.0f;
    float ceilingDBTP = kDefaultCeilingDBTP;
    // Integrated loudness minus the target; none when nothing passed the
    // gates (no loudness: out of tolerance).
    std::optional<float> deviationLU;
    bool withinTolerance = false;
    std::size_t overs = 0;  // runs of hops above the ceiling
    bool passed = false;

    bool operator==(const GateVerdict&) const = default;

    // A target as the command line names it: a platform of the plug-in's
    // table by its name (case, spaces, '-' and '_' ignored: "ebu-r128",
    // "spotify", "apple music"), or a loudness in LUFS from −70 to 0.
    struct Target {
        std::string name;
        float lufs = 0;
    };
    static std::optional<Target> parseTarget(std::string_view text);

    static GateVerdict of(const Measurement& m, const Target& target, float toleranceLU);
};

}  // namespace zorva::cli
