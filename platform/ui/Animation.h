#pragma once
// Animations as functions of time: a curve and a duration, and an animated
// value that remembers where it came from, where it goes, and when it started.
// Nothing here ticks; a view evaluates the value when it draws and asks for
// frames (View::animateUntil) while it runs.

#include <optional>

#include "platform/ui/Color.h"

namespace zorva::ui {

struct Animation {
    enum class Curve { linear, easeInEaseOut };
    Curve curve = Curve::linear;
    double durationSeconds = 0;
    bool operator==(const Animation&) const = default;

    static Animation linear(double seconds) { return {Curve::linear, seconds}; }
    // The standard ease-in-ease-out timing: a cubic Bézier with control
    // points (0.42, 0) and (0.58, 1).
    static Animation easeInEaseOut(double seconds) { return {Curve::easeInEaseOut, seconds}; }

    // Fraction of the change done after `elapsed` seconds (0 … 1).
    double progress(double elapsedSeconds) const;
    // The curve itself: output for a linear time fraction t in 0 … 1.
    static double ease(Curve curve, double t);
};

inline double interpolate(double from, double to, double t) { return from + (to - from) * t; }
inline Color interpolate(const Color& from, const Color& to, double t) { return mix(from, to, t); }

template <class T>
class Animated {
public:
    explicit Animated(T initial = T{}) : from_(initial), to_(initial) {}

    // Moves to `target`: at once without an animation, otherwise from the
    // value shown at `now` (so an interrupted animation continues smoothly).
    void set(const T& target, double now, std::optional<Animation> animation = std::nullopt) {
        if (!animation || animation->durationSeconds <= 0) {
            from_ = to_ = target;
            animation_.reset();
            return;
        }
        from_ = value(now);
        to_ = target;
        start_ = now;
        animation_ = animation;
    }
    T value(double now) const {
        if (!animation_) return to_;
        // The end is the target itself, not from + (to − from) · 1 with its rounding.
        const double t = animation_->progress(now - start_);
        return t >= 1 ? to_ : interpolate(from_, to_, t);
    }
    const T& target() const { return to_; }
    bool isRunning(double now) const { return animation_ && now < endTime(); }
    double endTime() const { return animation_ ? start_ + animation_->durationSeconds : start_; }

private:
    T from_;
    T to_;
    double start_ = 0;
    std::optional<Animation> animation_;
};

}  // namespace zorva::ui
