/*
 * Reduces a block to its peaks and sums in one pass, from which correlation is later derived
 * without the samples. Both branches filter each sample before using it, so all figures describe
 * the same signal.
 */
#include "core/BlockStatistics.h"

#include <cmath>

#include "core/LevelRules.h"

namespace zorva {

namespace {

// A faulty sample counts as silence, as in every meter (see LevelRules).
float measured(float sample) { return LevelRules::isMeasurable(sample) ? sample : 0.0f; }

}  // namespace

BlockStatistics BlockStatistics::measure(const float* left, const float* right, std::size_t n) {
    BlockStatistics s;
    if (!right) {
        for (std::size_t i = 0; i < n; ++i) {
            const float l = measured(left[i]);
            const float absL = std::fabs(l);
            if (absL > s.peakL) s.peakL = absL;
            s.sumSqL += l * l;
        }
        s.peakR = s.peakL;
        s.sumSqR = s.sumSqL;
        return s;
    }
    s.stereo = true;
    for (std::size_t i = 0; i < n; ++i) {
        const float l = measured(left[i]);
        const float r = measured(right[i]);
        const float absL = std::fabs(l);
        const float absR = std::fabs(r);
        if (absL > s.peakL) s.peakL = absL;
        if (absR > s.peakR) s.peakR = absR;
        s.sumSqL += l * l;
        s.sumSqR += r * r;
        s.cross += l * r;
    }
    return s;
}

std::optional<float> BlockStatistics::correlation(float floor) const {
    if (!stereo) return std::nullopt;
    // Sums of 4 and 9 give a root of 6, so a cross of 3 yields 0.5.
    const float root = std::sqrt(sumSqL * sumSqR);
    // The negated comparison also refuses a NaN root, which root <= floor would let through to the
    // next test; an overflowed product is caught as infinite.
    if (!(root > floor) || !std::isfinite(root) || !std::isfinite(cross)) return std::nullopt;
    return cross / root;
}

}  // namespace zorva
