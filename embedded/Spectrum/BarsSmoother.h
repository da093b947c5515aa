#pragma once
// The display smoothing of the spectrum drawing, between the store's frames:
// a value that rises is shown at once; one that falls moves toward its
// target with the time constant the store's own smoothing gives over twelve
// frames a second, measured in wall-clock time, so a display ticking 30, 60
// or 120 times a second shows the same fall.
//
// A fall aims no lower than the value's fall floor (a little below what the
// display can show). An exponential fall covers a share of the distance to
// its target at each step, so a target far below the plot (digital
// silence, some 190 dB under the floor) would empty a bar in a few tenths
// of a second whatever the smoothing: measured to the floor, the fall takes
// the time the smoothing gives it. Main loop only.

#include <optional>
#include <span>
#include <vector>

namespace zorva {

class BarsSmoother {
public:
    // The time constant of a release factor alphaPerFFTFrame (clamped to
    // 0.001 … 0.999) applied twelve times a second, seconds:
    // −1 / (12 · ln(1 − α)); 0.0120637 s at and above 0.999.
    static float timeConstantSeconds(float alphaPerFFTFrame);
    // The step assumed for an update whose predecessor had no time (0).
    static constexpr double kFirstStepSeconds = 1.0 / 120.0;

    // One update at `at` (seconds). An absent or empty target empties the
    // smoother; a first target, or one of another length, is taken as it is.
    // A smoothed value that is not finite (a target that was not) takes the
    // next target at once, so nothing that is not finite outlives the
    // update after it. fallFloor: one value per target value (none when its
    // length differs); a falling value moves toward the larger of its target
    // and its floor; one already below its floor stays until its target
    // rises past it (it never rises toward the floor).
    void update(const std::optional<std::vector<float>>& target, double at, float alphaPerFFTFrame,
                std::span<const float> fallFloor = {});
    // Forgets everything: the next target is shown as it is.
    void reset();

    // Main loop, view state.
    std::optional<std::vector<float>> smoothed;
    double lastTimestamp = 0;  // seconds; 0: none
};

}  // namespace zorva
