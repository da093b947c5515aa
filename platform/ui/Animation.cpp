#include "platform/ui/Animation.h"

#include <algorithm>
#include <cmath>

namespace zorva::ui {
namespace {

// x(t) and y(t) of a cubic Bézier from (0,0) to (1,1) with the given controls.
double bezier(double t, double p1, double p2) {
    const double u = 1 - t;
    return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
}

double easeInOut(double x) {
    constexpr double x1 = 0.42, y1 = 0.0, x2 = 0.58, y2 = 1.0;
    // x(t) is monotonic; bisection finds t to well below a pixel's worth.
    double lo = 0, hi = 1, t = x;
    for (int i = 0; i < 50; ++i) {
        t = (lo + hi) / 2;
        if (bezier(t, x1, x2) < x) lo = t;
        else hi = t;
    }
    return bezier(t, y1, y2);
}

}  // namespace

double Animation::ease(Curve curve, double t) {
    t = std::clamp(t, 0.0, 1.0);
    return curve == Curve::linear ? t : easeInOut(t);
}

double Animation::progress(double elapsedSeconds) const {
    if (durationSeconds <= 0 || !(elapsedSeconds < durationSeconds)) return 1;
    if (elapsedSeconds <= 0) return 0;
    return ease(curve, elapsedSeconds / durationSeconds);
}

}  // namespace zorva::ui
