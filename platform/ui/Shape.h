#pragma once
// The outline of a shape view or a clip, resolved against a rectangle.

#include <functional>

#include "platform/ui/Path.h"

namespace zorva::ui {

struct Shape {
    enum class Kind { rectangle, roundedRectangle, capsule, circle, ellipse, custom };
    Kind kind = Kind::rectangle;
    double cornerRadius = 0;  // roundedRectangle (continuous corners)
    std::function<Path(const Rect&)> custom;

    static Shape rectangle() { return {}; }
    static Shape roundedRectangle(double radius) { return {Kind::roundedRectangle, radius, {}}; }
    static Shape capsule() { return {Kind::capsule, 0, {}}; }
    // A circle of the smaller side, centred.
    static Shape circle() { return {Kind::circle, 0, {}}; }
    static Shape ellipse() { return {Kind::ellipse, 0, {}}; }
    static Shape path(std::function<Path(const Rect&)> build) { return {Kind::custom, 0, std::move(build)}; }

    // Whether `inner` lies wholly inside the shape resolved against r (false
    // when that is not easily known): a clip to the shape then cuts nothing
    // from what is drawn in `inner`.
    bool contains(const Rect& r, const Rect& inner) const {
        const auto within = [&](const Rect& box) {
            return inner.minX() >= box.minX() && inner.maxX() <= box.maxX() && inner.minY() >= box.minY() &&
                   inner.maxY() <= box.maxY();
        };
        switch (kind) {
            case Kind::rectangle: return within(r);
            case Kind::roundedRectangle: {
                // Continuous corners start curving before the radius: keep
                // well clear of them.
                const double reach = 1.6 * cornerRadius;
                return within(r.inset(reach, 0)) || within(r.inset(0, reach));
            }
            default: return false;
        }
    }

    Path path(const Rect& r) const {
        switch (kind) {
            case Kind::rectangle: return Path::rect(r);
            case Kind::roundedRectangle: return Path::roundedRect(r, cornerRadius);
            case Kind::capsule: return Path::capsule(r);
            case Kind::circle: {
                const double d = std::min(r.width, r.height);
                return Path::ellipse({r.midX() - d / 2, r.midY() - d / 2, d, d});
            }
            case Kind::ellipse: return Path::ellipse(r);
            case Kind::custom: return custom ? custom(r) : Path();
        }
        return Path();
    }
};

}  // namespace zorva::ui
