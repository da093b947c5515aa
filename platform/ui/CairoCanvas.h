#pragma once
// The canvas that draws pixels with Cairo. It draws into a cairo_t given to it
// (a window's back buffer) or into an ARGB32 image it owns; cairo() exposes the
// context to code that draws with Cairo directly.
//
// A back buffer clears each redrawn rectangle before the tree draws over it.
// Given as a clear to do before the first drawing, it is done only when that
// drawing would not replace every one of its pixels anyway: the page's
// opaque background, filled first, makes it needless, and a frame then
// writes those pixels once instead of twice (for the same pixels: an opaque
// colour drawn over anything is that colour).

#include <cairo.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Canvas.h"

namespace zorva::ui {

class CairoCanvas final : public Canvas {
public:
    // Draws into an existing context (takes a reference of its own).
    explicit CairoCanvas(cairo_t* cr);
    // Draws into a new transparent image of widthPt × heightPt points at the
    // given pixels per point.
    CairoCanvas(Size sizePt, double pixelsPerPoint);
    ~CairoCanvas() override;

    // Text below this many pixels per em is filled as outlines (drawText).
    static constexpr double kOutlinedTextPixels = 12;
    CairoCanvas(const CairoCanvas&) = delete;
    CairoCanvas& operator=(const CairoCanvas&) = delete;

    // Direct drawing follows any clear still pending.
    cairo_t* cairo() {
        clearNow();
        return cr_;
    }
    // The image this canvas owns (null when drawing into a given context).
    cairo_surface_t* surface() const { return surface_; }
    bool writePng(const std::string& path) const;

    // The pixels of `devicePx` (whole device pixels, inside the current
    // clip) are to be set to the opaque `color` before anything is drawn
    // over them. The first drawing call that paints all of them opaquely
    // (a fill of an opaque colour or gradient over a rectangle that covers
    // them, nothing clipped away) drops the clear; any other call does it first.
    void clearBeforeDrawing(const Rect& devicePx, Color color);
    // Does the clear if it is still pending (nothing was drawn).
    void clearNow();
    // How many clears the first drawing made needless so far.
    int clearsSkipped() const { return clearsSkipped_; }

    void save() override;
    void restore() override;
    void concat(const Affine& t) override;
    std::optional<Rect> clipBounds() const override;
    Affine transform() const override;
    void clip(const Path& path) override;
    void fill(const Path& path, const Paint& paint) override;
    void stroke(const Path& path, const Paint& paint, const StrokeStyle& style) override;
    void drawText(const TextLayout& text, Point topLeft) override;
    void drawImage(const std::shared_ptr<const Image>& image, const Rect& dest, double opacity) override;
    // One pass: the image as source, the gradient as mask.
    void drawImageMasked(const std::shared_ptr<const Image>& image, const Rect& dest,
                         const LinearGradient& mask) override;
    void beginLayer(const LayerStyle& style) override;
    void endLayer() override;

    // Blurs an ARGB32 image in place with three box passes that approximate
    // a Gaussian of the given standard deviation in pixels.
    static void blurImage(cairo_surface_t* image, double sigmaPx);

private:
    void setPath(const Path& path);
    void setPaint(const Paint& paint, const Rect& bounds);
    bool replacesPendingClear(const Path& path, const Paint& paint) const;
    cairo_t* cr_ = nullptr;
    cairo_surface_t* surface_ = nullptr;
    std::vector<LayerStyle> layers_;
    struct PendingClear {
        Rect devicePx;
        Color color;
    };
    std::optional<PendingClear> pendingClear_;
    int clearsSkipped_ = 0;
};

}  // namespace zorva::ui
