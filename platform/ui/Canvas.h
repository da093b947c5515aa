#pragma once
// The one drawing interface of the view layer. Views draw through it; the
// Cairo back-end turns the calls into pixels and the recording back-end keeps
// them, with geometry resolved to root coordinates, for tests.
//
// Coordinates are points in the current transform; save()/restore() bracket
// transform and clip; beginLayer()/endLayer() bracket drawing that is
// composited as one layer (opacity, blur, silhouette tint, gradient mask).

#include <memory>
#include <optional>

#include "platform/Image.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Paint.h"
#include "platform/ui/Path.h"
#include "platform/ui/TextLayout.h"

namespace zorva::ui {

struct LayerStyle {
    double opacity = 1;
    // Gaussian blur; the radius is about two standard deviations, in points.
    double blurRadius = 0;
    // Paints the layer as a silhouette of this colour (a glow or shadow).
    std::optional<Color> tint;
    // Multiplies the layer by the opacity of this gradient (its colours are
    // ignored), resolved against `bounds`.
    std::optional<LinearGradient> mask;
    // The layer's extent in current coordinates; bounds a mask and limits the
    // work of a blur.
    Rect bounds;
    bool operator==(const LayerStyle&) const = default;
};

class Canvas {
public:
    virtual ~Canvas() = default;

    virtual void save() = 0;
    virtual void restore() = 0;
    virtual void concat(const Affine& t) = 0;
    virtual Affine transform() const = 0;

    virtual void clip(const Path& path) = 0;

    virtual void fill(const Path& path, const Paint& paint) = 0;
    virtual void stroke(const Path& path, const Paint& paint, const StrokeStyle& style) = 0;
    // Draws the text in its style's colour with the top-left of its logical
    // extent at `topLeft`.
    virtual void drawText(const TextLayout& text, Point topLeft) = 0;
    // Draws the whole image stretched onto `dest` (points, current
    // transform), at the given opacity. A null image draws nothing.
    virtual void drawImage(const std::shared_ptr<const Image>& image, const Rect& dest, double opacity = 1) = 0;
    // The same with the image's opacity multiplied by that of `mask` (its
    // colours are ignored), resolved against `dest`: what a masked layer
    // around drawImage gives, which is what this does unless a back-end
    // composites the two in one pass.
    virtual void drawImageMasked(const std::shared_ptr<const Image>& image, const Rect& dest,
                                 const LinearGradient& mask) {
        LayerStyle style;
        style.mask = mask;
        style.bounds = dest;
        beginLayer(style);
        drawImage(image, dest);
        endLayer();
    }

    virtual void beginLayer(const LayerStyle& style) = 0;
    virtual void endLayer() = 0;

    // True for a canvas that keeps the calls rather than pixels (a
    // recording): a view that would paint a cached image of a static layer
    // draws the layer itself there, so that its geometry stays visible.
    virtual bool recordsVectors() const { return false; }

    // The bounding box of the current clip in current coordinates, when the
    // canvas can tell: lets a view skip a clip that would cut nothing.
    virtual std::optional<Rect> clipBounds() const { return std::nullopt; }

    // Conveniences built on the calls above.
    void translate(double dx, double dy) { concat(Affine::translation(dx, dy)); }
    void scale(double sx, double sy) { concat(Affine::scaling(sx, sy)); }
    void rotate(double radians) { concat(Affine::rotation(radians)); }
    void clipRect(const Rect& r) { clip(Path::rect(r)); }
    void clipRoundedRect(const Rect& r, double radius) { clip(Path::roundedRect(r, radius)); }
    void fillRect(const Rect& r, const Paint& paint) { fill(Path::rect(r), paint); }
    void strokeLine(Point a, Point b, const Paint& paint, const StrokeStyle& style) {
        stroke(Path().moveTo(a).lineTo(b), paint, style);
    }
};

// Brackets save()/restore() for a scope.
class CanvasSave {
public:
    explicit CanvasSave(Canvas& canvas) : canvas_(canvas) { canvas_.save(); }
    ~CanvasSave() { canvas_.restore(); }
    CanvasSave(const CanvasSave&) = delete;
    CanvasSave& operator=(const CanvasSave&) = delete;

private:
    Canvas& canvas_;
};

}  // namespace zorva::ui
