#include "embedded/Spectrum/BarsSmoother.h"

#include <algorithm>
#include <cmath>

namespace zorva {

float BarsSmoother::timeConstantSeconds(float alphaPerFFTFrame) {
    const float a = std::clamp(alphaPerFFTFrame, 0.001f, 0.999f);
    if (a >= 0.999f) return 0.0120637f;
    return -1.0f / (12.0f * std::log(1.0f - a));
}

void BarsSmoother::update(const std::optional<std::vector<float>>& target, double at, float alphaPerFFTFrame,
                          std::span<const float> fallFloor) {
    if (!target || target->empty()) {
        reset();
        return;
    }
    double dt = at - lastTimestamp;
    if (!(dt > 0)) dt = 0;  // a clock that stepped back, or not a number
    const double previous = lastTimestamp;
    lastTimestamp = at;

    const std::vector<float>& goal = *target;
    if (!smoothed || smoothed->size() != goal.size()) {
        smoothed = goal;  // reuses the storage when there is one
        return;
    }

    const float tau = timeConstantSeconds(std::isnan(alphaPerFFTFrame) ? 0.001f : alphaPerFFTFrame);
    const double step = previous > 0 ? dt : kFirstStepSeconds;
    const float w = float(1.0 - std::exp(-step / double(tau)));
    float* s = smoothed->data();
    const float* g = goal.data();
    const std::size_t n = goal.size();
    if (fallFloor.size() == n) {
        const float* f = fallFloor.data();
        for (std::size_t i = 0; i < n; ++i) {
            // As below, toward max(target, floor); the fall is capped at the
            // value itself, so one under its floor stays there until its
            // target rises past it. A value that is not finite falls to not
            // a number (the cap keeps it) and takes its target.
            const float aim = g[i] < f[i] ? f[i] : g[i];
            const float fall = s[i] + w * (aim - s[i]);
            const float capped = s[i] < fall ? s[i] : fall;
            s[i] = g[i] < capped ? capped : g[i];
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        // The larger of the target and the fall toward it: a value at or
        // below its target rises to it at once, one above it falls. A value
        // that is not finite falls to not a number and so takes the target
        // at once; every later step of a plain fall would keep it, and the
        // bar would stay blank. A target that is not finite shows for its
        // one update (drawn as silence, or at the top) and is gone with the
        // next. Without branches the loop also costs less than the plain
        // rise-or-fall.
        const float fall = s[i] + w * (g[i] - s[i]);
        s[i] = g[i] < fall ? fall : g[i];
    }
}

void BarsSmoother::reset() {
    smoothed.reset();
    lastTimestamp = 0;
}

}  // namespace zorva
