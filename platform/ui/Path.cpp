#include "platform/ui/Path.h"

#include <cmath>
#include <numbers>

namespace zorva::ui {

Path& Path::moveTo(Point p) {
    elements_.push_back({Verb::move, {p, {}, {}}});
    return *this;
}

Path& Path::lineTo(Point p) {
    elements_.push_back({Verb::line, {p, {}, {}}});
    return *this;
}

Path& Path::cubicTo(Point c1, Point c2, Point end) {
    elements_.push_back({Verb::cubic, {c1, c2, end}});
    return *this;
}

Path& Path::close() {
    elements_.push_back({Verb::close, {}});
    return *this;
}

Path& Path::arc(Point center, double radius, double a0, double a1) {
    // Split into pieces of at most 90°; each is a cubic with the usual
    // tangent length 4/3·tan(θ/4).
    const int pieces = std::max(1, static_cast<int>(std::ceil(std::abs(a1 - a0) / (std::numbers::pi / 2) - 1e-9)));
    const double step = (a1 - a0) / pieces;
    const double k = 4.0 / 3.0 * std::tan(step / 4);
    auto at = [&](double a) { return Point{center.x + radius * std::cos(a), center.y + radius * std::sin(a)}; };
    const Point first = at(a0);
    if (elements_.empty() || elements_.back().verb == Verb::close) moveTo(first);
    else lineTo(first);
    for (int i = 0; i < pieces; ++i) {
        const double s = a0 + step * i, e = s + step;
        const Point p0 = at(s), p3 = at(e);
        const Point c1{p0.x - k * radius * std::sin(s), p0.y + k * radius * std::cos(s)};
        const Point c2{p3.x + k * radius * std::sin(e), p3.y - k * radius * std::cos(e)};
        cubicTo(c1, c2, p3);
    }
    return *this;
}

Path& Path::addRect(const Rect& r) {
    moveTo({r.x, r.y});
    lineTo({r.maxX(), r.y});
    lineTo({r.maxX(), r.maxY()});
    lineTo({r.x, r.maxY()});
    return close();
}

Path& Path::addCircularRoundedRect(const Rect& r, double radius) {
    radius = std::clamp(radius, 0.0, std::min(r.width, r.height) / 2);
    if (radius <= 0) return addRect(r);
    const double pi = std::numbers::pi;
    moveTo({r.x + radius, r.y});
    arc({r.maxX() - radius, r.y + radius}, radius, -pi / 2, 0);
    arc({r.maxX() - radius, r.maxY() - radius}, radius, 0, pi / 2);
    arc({r.x + radius, r.maxY() - radius}, radius, pi / 2, pi);
    arc({r.x + radius, r.y + radius}, radius, pi, 3 * pi / 2);
    return close();
}

Path& Path::addRoundedRect(const Rect& r, double radius) {
    // The continuous corner spreads over 1.528665 radii of each edge; the
    // three cubics below are the well-known fit of that curve.
    constexpr double kSpread = 1.52866483;
    if (radius <= 0) return addRect(r);
    if (radius * kSpread > std::min(r.width, r.height) / 2) return addCircularRoundedRect(r, radius);

    // One corner expressed in a frame where the corner point is the origin,
    // u runs back along the incoming edge and v along the outgoing edge.
    struct P {
        double u, v;
    };
    static constexpr P kCorner[] = {
        {1.52866471, 0},          {1.08849323, 0},          {0.86840689, 0},          {0.63149399, 0.07491100},
        {0.37282392, 0.16905899}, {0.16905883, 0.37282401}, {0.07491176, 0.63149399}, {0, 0.86840701},
        {0, 1.08849299},          {0, 1.52866483},
    };
    // Corner origin, direction of the incoming edge (u) and outgoing edge (v), clockwise.
    struct Corner {
        Point origin;
        Point u;  // unit vector pointing back along the incoming edge
        Point v;  // unit vector pointing along the outgoing edge
    };
    const Corner corners[4] = {
        {{r.maxX(), r.y}, {-1, 0}, {0, 1}},       // top right
        {{r.maxX(), r.maxY()}, {0, -1}, {-1, 0}}, // bottom right
        {{r.x, r.maxY()}, {1, 0}, {0, -1}},       // bottom left
        {{r.x, r.y}, {0, 1}, {1, 0}},             // top left
    };
    auto map = [&](const Corner& c, P p) {
        return Point{c.origin.x + (c.u.x * p.u + c.v.x * p.v) * radius, c.origin.y + (c.u.y * p.u + c.v.y * p.v) * radius};
    };
    moveTo({r.x + kSpread * radius, r.y});
    for (const auto& c : corners) {
        lineTo(map(c, kCorner[0]));
        cubicTo(map(c, kCorner[1]), map(c, kCorner[2]), map(c, kCorner[3]));
        cubicTo(map(c, kCorner[4]), map(c, kCorner[5]), map(c, kCorner[6]));
        cubicTo(map(c, kCorner[7]), map(c, kCorner[8]), map(c, kCorner[9]));
    }
    return close();
}

Path& Path::addEllipse(const Rect& r) {
    // Four quarter arcs of a unit circle, scaled into the rectangle.
    constexpr double k = 0.5522847498307936;
    const double cx = r.midX(), cy = r.midY(), rx = r.width / 2, ry = r.height / 2;
    moveTo({cx + rx, cy});
    cubicTo({cx + rx, cy + k * ry}, {cx + k * rx, cy + ry}, {cx, cy + ry});
    cubicTo({cx - k * rx, cy + ry}, {cx - rx, cy + k * ry}, {cx - rx, cy});
    cubicTo({cx - rx, cy - k * ry}, {cx - k * rx, cy - ry}, {cx, cy - ry});
    cubicTo({cx + k * rx, cy - ry}, {cx + rx, cy - k * ry}, {cx + rx, cy});
    return close();
}

Path& Path::addCapsule(const Rect& r) { return addCircularRoundedRect(r, std::min(r.width, r.height) / 2); }

Path& Path::addPolyline(const std::vector<Point>& points, bool closed) {
    for (size_t i = 0; i < points.size(); ++i) {
        if (i == 0) moveTo(points[i]);
        else lineTo(points[i]);
    }
    if (closed && !points.empty()) close();
    return *this;
}

Rect Path::bounds() const {
    bool any = false;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    for (const auto& e : elements_) {
        const int n = e.verb == Verb::cubic ? 3 : (e.verb == Verb::close ? 0 : 1);
        for (int i = 0; i < n; ++i) {
            const Point p = e.points[i];
            if (!any) {
                x0 = x1 = p.x, y0 = y1 = p.y, any = true;
            } else {
                x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
            }
        }
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

Path Path::transformed(const Affine& t) const {
    Path out;
    out.elements_ = elements_;
    for (auto& e : out.elements_)
        for (auto& p : e.points) p = t.apply(p);
    return out;
}

}  // namespace zorva::ui
