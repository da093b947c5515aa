#include "core/LevelRules.h"

#include <cmath>
#include <limits>

namespace zorva {

float LevelRules::levelDB(float meanSquare) { return meanSquare > 1e-10f ? 10.0f * std::log10(meanSquare) : -120.0f; }

float LevelRules::followPeak(float smoothedDB, float peakDB, float fall) {
    if (!(std::isfinite(peakDB) && peakDB <= largestLevelDB)) return smoothedDB;  // not a level
    if (!std::isfinite(smoothedDB) || smoothedDB <= peakDB) return peakDB;
    return smoothedDB + (peakDB - smoothedDB) * fall;
}

float LevelRules::crestDB(float smoothedPeakDB, float rmsDB) {
    if (!(smoothedPeakDB > -119.0f && rmsDB > -119.0f) || !std::isfinite(smoothedPeakDB) || !std::isfinite(rmsDB))
        return std::numeric_limits<float>::quiet_NaN();
    const float d = smoothedPeakDB - rmsDB;
    return d >= 0.0f ? d : 0.0f;
}

float LevelRules::smoothingStep(float seconds, float tau) { return 1.0f - std::exp(-seconds / tau); }

}  // namespace zorva
