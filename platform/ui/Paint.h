#pragma once
// What fills and strokes are painted with: a solid colour or a linear
// gradient, and how a stroke is drawn.

#include <variant>
#include <vector>

#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"

namespace zorva::ui {

struct GradientStop {
    double location = 0;  // 0 … 1 along the gradient
    Color color;
    bool operator==(const GradientStop&) const = default;
};

// A linear gradient between two points. Points are either absolute (in the
// coordinates of the drawing) or unit points relative to the bounding box of
// the shape being filled (0,0 top-left, 1,1 bottom-right).
struct LinearGradient {
    std::vector<GradientStop> stops;
    Point start{0.5, 0};
    Point end{0.5, 1};
    bool relativeToBounds = true;
    bool operator==(const LinearGradient&) const = default;

    static LinearGradient vertical(std::vector<GradientStop> stops) { return {std::move(stops), {0.5, 0}, {0.5, 1}, true}; }
    static LinearGradient bottomToTop(std::vector<GradientStop> stops) { return {std::move(stops), {0.5, 1}, {0.5, 0}, true}; }
    static LinearGradient horizontal(std::vector<GradientStop> stops) { return {std::move(stops), {0, 0.5}, {1, 0.5}, true}; }
    static LinearGradient between(Point start, Point end, std::vector<GradientStop> stops) {
        return {std::move(stops), start, end, false};
    }
    // The gradient's end points in drawing coordinates for a shape with these bounds.
    std::pair<Point, Point> resolve(const Rect& bounds) const {
        if (!relativeToBounds) return {start, end};
        return {{bounds.x + start.x * bounds.width, bounds.y + start.y * bounds.height},
                {bounds.x + end.x * bounds.width, bounds.y + end.y * bounds.height}};
    }
    // The colour at a location, as the back-ends interpolate it.
    Color colorAt(double location) const {
        if (stops.empty()) return Color::clear();
        if (location <= stops.front().location) return stops.front().color;
        for (size_t i = 1; i < stops.size(); ++i) {
            if (location <= stops[i].location) {
                const double span = stops[i].location - stops[i - 1].location;
                return mix(stops[i - 1].color, stops[i].color, span > 0 ? (location - stops[i - 1].location) / span : 1);
            }
        }
        return stops.back().color;
    }
};

using Paint = std::variant<Color, LinearGradient>;

enum class LineCap { butt, round, square };
enum class LineJoin { miter, round, bevel };

struct StrokeStyle {
    double width = 1;
    LineCap cap = LineCap::butt;
    LineJoin join = LineJoin::miter;
    std::vector<double> dash;  // on/off lengths; empty = solid
    double dashPhase = 0;
    bool operator==(const StrokeStyle&) const = default;

    static StrokeStyle ofWidth(double w) {
        StrokeStyle s;
        s.width = w;
        return s;
    }
    StrokeStyle withCap(LineCap c) const { StrokeStyle s = *this; s.cap = c; return s; }
    StrokeStyle withJoin(LineJoin j) const { StrokeStyle s = *this; s.join = j; return s; }
    StrokeStyle withDash(std::vector<double> d, double phase = 0) const {
        StrokeStyle s = *this;
        s.dash = std::move(d), s.dashPhase = phase;
        return s;
    }
};

}  // namespace zorva::ui
