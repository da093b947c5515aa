#pragma once
// What a recording of a page shows that a reader could not read: texts on
// top of each other, texts cut by the clip they are drawn in (a card's edge,
// a plot's), texts partly hidden by something opaque drawn over them, and
// curves (strokes, and the pixels of images such as the loudness history's
// tiles) drawn through a number. Every fault names the texts involved and
// where they lie, so that a failing check says what to mend:
//
//     const auto faults = test::pageGeometryFaults(presenter->record(), {.regions = regions});
//     EXPECT_TRUE(faults.empty()) << test::describe(faults);
//
// What counts as shown:
// - a text is what its glyphs ink (the recording's ink box); an empty or
//   invisible one (clear colour, zero opacity) shows nothing, nor does one in
//   a blurred or tinted layer (the glow of a text drawn over it);
// - a text that an opaque fill drawn after it covers whole is hidden, and is
//   left out of every other check; one covered in part is a fault;
// - a number is a text with a digit or an infinity sign in it;
// - a stroke or an image crosses a number where it reaches into the number's
//   ink box inside the clip it was drawn in, unless an opaque fill drawn
//   after it and before the number covers the whole box. Images count where
//   their pixels are visible (alpha, times the layer opacity and any layer
//   mask, at least kVisibleAlpha).
//
// Geometry is in the recording's root coordinates; edges may pass each other
// by `tolerance` points (antialiasing and rounding), which is the same at
// every scale in design points.

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Image.h"
#include "platform/ui/RecordingCanvas.h"

namespace zorva::test {

struct PageRegion {
    std::string name;
    ui::Rect rect;  // root coordinates
    // The calls of the recording that drew it: a panel lying over others is
    // told from what it covers by when it was drawn.
    size_t fromOp = 0;
    size_t toOp = SIZE_MAX;  // one past the last
};

struct PageGeometryOptions {
    // Named parts of the page, to say where each text lies; the first that
    // holds a text's centre among the calls it drew names it ("page" when
    // none does).
    std::vector<PageRegion> regions;
    double tolerance = 0.25;
    static constexpr double kVisibleAlpha = 0.1;
};

struct GeometryFault {
    enum class Kind { overlap, clipped, covered, crossed };
    Kind kind = Kind::overlap;
    std::string text;     // the text at fault
    ui::Rect textBounds;  // its ink box
    std::string region;   // where it lies
    // overlap: the other text; covered: the fill over it; crossed: the
    // stroke or image through it; clipped: the clip.
    std::string other;
    ui::Rect otherBounds;
    std::string otherRegion;

    // Whether the fault concerns this region (either side of an overlap).
    bool involves(const std::string& name) const { return region == name || otherRegion == name; }
};

namespace geometry_detail {

inline std::string rectText(const ui::Rect& r) {
    std::ostringstream out;
    out.precision(1);
    out << std::fixed << "[" << r.x << ", " << r.y << " " << r.width << " x " << r.height << "]";
    return out.str();
}

inline bool overlaps(const ui::Rect& a, const ui::Rect& b, double tolerance) {
    const ui::Rect i = a.intersect(b);
    return i.width > tolerance && i.height > tolerance;
}

inline bool within(const ui::Rect& inner, const ui::Rect& outer, double tolerance) {
    return inner.x >= outer.x - tolerance && inner.y >= outer.y - tolerance && inner.maxX() <= outer.maxX() + tolerance &&
           inner.maxY() <= outer.maxY() + tolerance;
}

// A path as polygons (one per subpath, cubics flattened).
inline std::vector<std::vector<ui::Point>> polygons(const ui::Path& path) {
    std::vector<std::vector<ui::Point>> out;
    ui::Point current;
    for (const auto& e : path.elements()) {
        switch (e.verb) {
            case ui::Path::Verb::move:
                out.push_back({e.points[0]});
                current = e.points[0];
                break;
            case ui::Path::Verb::line:
                if (out.empty()) out.push_back({current});
                out.back().push_back(e.points[0]);
                current = e.points[0];
                break;
            case ui::Path::Verb::cubic: {
                if (out.empty()) out.push_back({current});
                const ui::Point p0 = current, p1 = e.points[0], p2 = e.points[1], p3 = e.points[2];
                constexpr int kSteps = 8;
                for (int k = 1; k <= kSteps; ++k) {
                    const double t = double(k) / kSteps, u = 1 - t;
                    out.back().push_back({u * u * u * p0.x + 3 * u * u * t * p1.x + 3 * u * t * t * p2.x + t * t * t * p3.x,
                                          u * u * u * p0.y + 3 * u * u * t * p1.y + 3 * u * t * t * p2.y + t * t * t * p3.y});
                }
                current = p3;
                break;
            }
            case ui::Path::Verb::close:
                if (!out.empty() && !out.back().empty()) current = out.back().front();
                break;
        }
    }
    return out;
}

// Non-zero winding, as the back-ends fill.
inline bool inside(const std::vector<std::vector<ui::Point>>& shape, ui::Point p) {
    int winding = 0;
    for (const auto& poly : shape) {
        for (size_t i = 0; i < poly.size(); ++i) {
            const ui::Point a = poly[i], b = poly[(i + 1) % poly.size()];
            const double cross = (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y);
            if (a.y <= p.y && b.y > p.y && cross > 0) ++winding;
            else if (a.y > p.y && b.y <= p.y && cross < 0) --winding;
        }
    }
    return winding != 0;
}

// Whether a segment passes through a rectangle (Liang–Barsky clipping).
inline bool segmentCrosses(ui::Point a, ui::Point b, const ui::Rect& r) {
    double t0 = 0, t1 = 1;
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {a.x - r.x, r.maxX() - a.x, a.y - r.y, r.maxY() - a.y};
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0) {
            if (q[i] < 0) return false;
            continue;
        }
        const double t = q[i] / p[i];
        if (p[i] < 0) t0 = std::max(t0, t);
        else t1 = std::min(t1, t);
        if (t0 > t1) return false;
    }
    return true;
}

inline bool isOpaque(const ui::Paint& paint) {
    if (const auto* c = std::get_if<ui::Color>(&paint)) return c->alpha >= 0.999;
    const auto& g = std::get<ui::LinearGradient>(paint);
    return !g.stops.empty() &&
           std::all_of(g.stops.begin(), g.stops.end(), [](const ui::GradientStop& s) { return s.color.alpha >= 0.999; });
}

inline bool isNumber(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
           text.find("\u221e") != std::string::npos;
}

// A layer mask in root coordinates: its opacity at a point.
struct Mask {
    ui::Point start, end;
    ui::LinearGradient gradient;
    double at(ui::Point p) const {
        const double dx = end.x - start.x, dy = end.y - start.y, len2 = dx * dx + dy * dy;
        const double t = len2 > 0 ? ((p.x - start.x) * dx + (p.y - start.y) * dy) / len2 : 0;
        return gradient.colorAt(std::clamp(t, 0.0, 1.0)).alpha;
    }
};

struct Op {
    const ui::DrawOp* op;
    size_t index;
    bool opaqueCover = false;                   // a fill nothing shows through
    std::vector<std::vector<ui::Point>> shape;  // fills: the area covered
    std::vector<Mask> masks;                    // the masks of the layers it is drawn in
    bool inTintedLayer = false;                 // a glow or shadow: its shape, not its paint, shows
};

}  // namespace geometry_detail

inline std::string describe(const GeometryFault& f) {
    using geometry_detail::rectText;
    std::ostringstream out;
    out << "\"" << f.text << "\" " << rectText(f.textBounds) << " in " << f.region;
    switch (f.kind) {
        case GeometryFault::Kind::overlap:
            out << " overlaps \"" << f.other << "\" " << rectText(f.otherBounds) << " in " << f.otherRegion;
            break;
        case GeometryFault::Kind::clipped: out << " is cut by its clip " << rectText(f.otherBounds); break;
        case GeometryFault::Kind::covered: out << " is partly covered by " << f.other << " " << rectText(f.otherBounds); break;
        case GeometryFault::Kind::crossed: out << " is crossed by " << f.other << " " << rectText(f.otherBounds); break;
    }
    return out.str();
}

inline std::string describe(const std::vector<GeometryFault>& faults) {
    std::string out;
    for (const auto& f : faults) out += describe(f) + "\n";
    return out;
}

inline std::vector<GeometryFault> pageGeometryFaults(const ui::RecordingCanvas& recording,
                                                     const PageGeometryOptions& options = {}) {
    using namespace geometry_detail;
    using Kind = ui::DrawOp::Kind;
    const double tol = options.tolerance;
    const auto regionOf = [&](const ui::Rect& r, size_t op) -> std::string {
        const ui::Point centre{r.midX(), r.midY()};
        for (const auto& region : options.regions)
            if (op >= region.fromOp && op < region.toOp && region.rect.contains(centre)) return region.name;
        return "page";
    };

    // Walk the recording once: what each call is drawn under.
    std::vector<Op> ops;
    {
        struct Layer {
            std::optional<Mask> mask;
            bool tinted;
        };
        std::vector<Layer> layers;
        const auto& all = recording.ops();
        for (size_t i = 0; i < all.size(); ++i) {
            const ui::DrawOp& op = all[i];
            if (op.kind == Kind::beginLayer) {
                Layer layer{std::nullopt, op.layer.tint.has_value() || op.layer.blurRadius > 0};
                if (op.layer.mask) {
                    auto [s, e] = op.layer.mask->resolve(op.layer.bounds);
                    layer.mask = Mask{op.transform.apply(s), op.transform.apply(e), *op.layer.mask};
                }
                layers.push_back(layer);
                continue;
            }
            if (op.kind == Kind::endLayer) {
                if (!layers.empty()) layers.pop_back();
                continue;
            }
            if (op.kind == Kind::clip) continue;
            Op o;
            o.op = &op;
            o.index = i;
            for (const auto& l : layers) {
                if (l.mask) o.masks.push_back(*l.mask);
                o.inTintedLayer = o.inTintedLayer || l.tinted;
            }
            if (op.kind == Kind::fill) {
                o.opaqueCover = isOpaque(op.paint) && op.opacity >= 0.999 && o.masks.empty() && !o.inTintedLayer;
                if (o.opaqueCover) o.shape = polygons(op.path);
            }
            ops.push_back(std::move(o));
        }
    }

    // Points spread over a box, to ask how much of it a fill covers.
    const auto samples = [](const ui::Rect& r) {
        std::vector<ui::Point> out;
        constexpr int kCols = 6, kRows = 4;
        for (int i = 0; i <= kCols; ++i)
            for (int j = 0; j <= kRows; ++j)
                out.push_back({r.x + r.width * (0.02 + 0.96 * i / kCols), r.y + r.height * (0.02 + 0.96 * j / kRows)});
        return out;
    };
    // How many of the box's samples the fill covers (0 … all), within its clip.
    const auto coverage = [&](const Op& fill, const ui::Rect& box, const std::vector<ui::Point>& pts) {
        const ui::Rect reach = fill.op->clip ? fill.op->bounds.intersect(*fill.op->clip) : fill.op->bounds;
        if (!overlaps(reach, box, 0)) return size_t(0);
        size_t n = 0;
        for (const auto& p : pts)
            if (reach.contains(p) && inside(fill.shape, p)) ++n;
        return n;
    };

    struct Shown {
        const Op* op;
        ui::Rect ink;
        std::string region;
    };
    std::vector<GeometryFault> faults;
    std::vector<Shown> texts;
    for (const Op& o : ops) {
        const ui::DrawOp& op = *o.op;
        // A text in a blurred or tinted layer is the glow of one drawn over it.
        if (op.kind != Kind::text || o.inTintedLayer) continue;
        if (op.text.find_first_not_of(" \t") == std::string::npos) continue;
        if (op.opacity <= 0.01 || op.color().alpha <= 0.01 || op.inkBounds.isEmpty()) continue;
        const ui::Rect ink = op.inkBounds;
        const auto pts = samples(ink);
        bool hidden = false;
        for (const Op& later : ops) {
            if (later.index <= o.index || !later.opaqueCover) continue;
            const size_t n = coverage(later, ink, pts);
            if (n == pts.size()) {
                hidden = true;
                break;
            }
            if (n > 0)
                faults.push_back({GeometryFault::Kind::covered, op.text, ink, regionOf(ink, o.index), "an opaque fill",
                                  later.op->bounds, regionOf(later.op->bounds, later.index)});
        }
        if (!hidden) texts.push_back({&o, ink, regionOf(ink, o.index)});
    }
    // Drop the partial covers of texts that something else hides whole.
    std::erase_if(faults, [&](const GeometryFault& f) {
        return std::none_of(texts.begin(), texts.end(), [&](const Shown& t) { return t.op->op->text == f.text && t.ink == f.textBounds; });
    });

    for (size_t i = 0; i < texts.size(); ++i) {
        const Shown& t = texts[i];
        if (t.op->op->clip && !within(t.ink, *t.op->op->clip, tol))
            faults.push_back({GeometryFault::Kind::clipped, t.op->op->text, t.ink, t.region, "its clip", *t.op->op->clip,
                              t.region});
        for (size_t j = i + 1; j < texts.size(); ++j) {
            const Shown& u = texts[j];
            if (overlaps(t.ink, u.ink, tol))
                faults.push_back({GeometryFault::Kind::overlap, t.op->op->text, t.ink, t.region, u.op->op->text, u.ink,
                                  u.region});
        }
    }

    // Curves through numbers.
    for (const Shown& t : texts) {
        if (!isNumber(t.op->op->text)) continue;
        const ui::Rect box = t.ink.inset(tol, tol);
        if (box.isEmpty()) continue;
        const auto pts = samples(t.ink);
        // An opaque fill between the curve and the number hides the curve there.
        const auto shielded = [&](const Op& curve) {
            for (const Op& between : ops) {
                if (between.index <= curve.index || between.index >= t.op->index || !between.opaqueCover) continue;
                if (coverage(between, t.ink, pts) == pts.size()) return true;
            }
            return false;
        };
        for (const Op& o : ops) {
            const ui::DrawOp& op = *o.op;
            if (op.kind != Kind::stroke && op.kind != Kind::image) continue;
            if (op.opacity <= 0.01 || o.inTintedLayer) continue;
            const ui::Rect reach = (op.clip ? box.intersect(*op.clip) : box).intersect(op.bounds.inset(-op.stroke.width, -op.stroke.width));
            if (reach.isEmpty()) continue;
            bool crosses = false;
            if (op.kind == Kind::stroke) {
                if (op.color().alpha <= 0.01 && !op.gradient()) continue;
                for (const auto& poly : polygons(op.path)) {
                    for (size_t k = 1; k < poly.size() && !crosses; ++k) crosses = segmentCrosses(poly[k - 1], poly[k], reach);
                    if (crosses) break;
                }
            } else if (op.image) {
                // The image's pixels under the number, as they show.
                const ui::Rect dest = op.bounds;
                const double sx = op.image->width() / dest.width, sy = op.image->height() / dest.height;
                const int x0 = int(std::floor((reach.x - dest.x) * sx)), x1 = int(std::ceil((reach.maxX() - dest.x) * sx));
                const int y0 = int(std::floor((reach.y - dest.y) * sy)), y1 = int(std::ceil((reach.maxY() - dest.y) * sy));
                for (int y = std::max(y0, 0); y < std::min(y1, op.image->height()) && !crosses; ++y)
                    for (int x = std::max(x0, 0); x < std::min(x1, op.image->width()) && !crosses; ++x) {
                        double alpha = op.image->pixel(x, y).alpha / 255.0 * op.opacity;
                        if (alpha < PageGeometryOptions::kVisibleAlpha) continue;
                        const ui::Point at{dest.x + (x + 0.5) / sx, dest.y + (y + 0.5) / sy};
                        for (const Mask& m : o.masks) alpha *= m.at(at);
                        crosses = alpha >= PageGeometryOptions::kVisibleAlpha;
                    }
            }
            if (crosses && !shielded(o))
                faults.push_back({GeometryFault::Kind::crossed, t.op->op->text, t.ink, t.region,
                                  op.kind == Kind::image ? "an image" : "a stroke", op.bounds, regionOf(op.bounds, o.index)});
        }
    }
    return faults;
}

}  // namespace zorva::test
