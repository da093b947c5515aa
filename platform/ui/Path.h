#pragma once
// A vector path: moves, lines, cubic curves and closes, with constructors for
// the shapes the displays use. Rounded rectangles have continuous corners: the
// curvature ramps up along the edge instead of jumping at a quarter circle.

#include <vector>

#include "platform/ui/Geometry.h"

namespace zorva::ui {

class Path {
public:
    enum class Verb { move, line, cubic, close };
    struct Element {
        Verb verb;
        Point points[3];  // move/line: [0]; cubic: control 1, control 2, end
        bool operator==(const Element&) const = default;
    };

    Path& moveTo(Point p);
    Path& lineTo(Point p);
    Path& cubicTo(Point c1, Point c2, Point end);
    // A circular arc around `center` from angle a0 to a1 (radians, y down so
    // positive angles turn clockwise on screen), drawn as cubic segments.
    Path& arc(Point center, double radius, double a0, double a1);
    Path& close();

    Path& addRect(const Rect& r);
    // Continuous ("squircle") corners; falls back to circular corners when the
    // rectangle is too small for the smoothing to fit.
    Path& addRoundedRect(const Rect& r, double radius);
    Path& addCircularRoundedRect(const Rect& r, double radius);
    Path& addEllipse(const Rect& r);
    Path& addCapsule(const Rect& r);
    Path& addPolyline(const std::vector<Point>& points, bool closed = false);

    static Path rect(const Rect& r) { return Path().addRect(r); }
    static Path roundedRect(const Rect& r, double radius) { return Path().addRoundedRect(r, radius); }
    static Path ellipse(const Rect& r) { return Path().addEllipse(r); }
    static Path capsule(const Rect& r) { return Path().addCapsule(r); }

    const std::vector<Element>& elements() const { return elements_; }
    bool isEmpty() const { return elements_.empty(); }
    // Bounds of all points, control points included (exact for lines and for
    // the shapes above, whose control points lie inside the shape's box).
    Rect bounds() const;
    // The path with every point transformed.
    Path transformed(const Affine& t) const;

    bool operator==(const Path&) const = default;

private:
    std::vector<Element> elements_;
};

}  // namespace zorva::ui
