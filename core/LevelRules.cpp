#include "core/LevelRules.h"

#include <cmath>
#include <limits>

namespace zorva {

float LevelRules::levelDB(float meanSquare) { return meanSquare > 1e-10f ? 10.0f * std::log10(meanSquare) : -120.0f; }

float LevelRules::followPeakPower(float envelope, float peakLinear, float fall) {
    if (!isMeasurable(peakLinear)) return envelope;  // not a level (NaN is not measurable either)
    const float power = peakLinear * peakLinear;
    if (!std::isfinite(envelope) || envelope <= power) return power;
    return envelope + (power - envelope) * fall;
}

float LevelRules::crestDB(float smoothedPeakDB, float rmsDB) {
    if (!(smoothedPeakDB > -119.0f && rmsDB > -119.0f) || !std::isfinite(smoothedPeakDB) || !std::isfinite(rmsDB))
        return std::numeric_limits<float>::quiet_NaN();
    const float d = smoothedPeakDB - rmsDB;
    return d >= 0.0f ? d : 0.0f;
}

float LevelRules::smoothingStep(float seconds, float tau) { return 1.0f - std::exp(-seconds / tau); }

}  // namespace zorva
