#include "platform/ui/CachedLayer.h"

#include <cairo.h>

#include <cmath>

#include "platform/ui/CairoCanvas.h"

namespace zorva::ui {
namespace {
// Larger layers are drawn directly rather than kept (64 MB of pixels).
constexpr double kMaxPixels = 16.0 * 1024 * 1024;
}  // namespace

void CachedLayer::paint(Canvas& canvas, const Rect& area, const Draw& draw) {
    if (area.isEmpty()) return;
    const Affine t = canvas.transform();
    const bool axisAligned = t.b == 0 && t.c == 0 && t.a > 0 && t.d > 0;
    if (canvas.recordsVectors() || !axisAligned) {
        CanvasSave saved(canvas);
        draw(canvas);
        return;
    }
    // The whole pixels the area touches on the device.
    constexpr double eps = 1e-6;
    const Rect device = t.apply(area);
    const double x0 = std::floor(device.minX() + eps), y0 = std::floor(device.minY() + eps);
    const double x1 = std::ceil(device.maxX() - eps), y1 = std::ceil(device.maxY() - eps);
    const double widthPx = x1 - x0, heightPx = y1 - y0;
    if (!(widthPx >= 1 && heightPx >= 1 && widthPx * heightPx <= kMaxPixels)) {
        CanvasSave saved(canvas);
        draw(canvas);
        return;
    }
    const Key key{area, t.a, t.d, device.minX() - x0, device.minY() - y0};
    if (!image_ || key_ != key) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(widthPx), int(heightPx));
        cairo_t* cr = cairo_create(surface);
        // The canvas's own mapping, shifted so that pixel (x0, y0) is the image's first.
        cairo_translate(cr, -x0, -y0);
        const cairo_matrix_t m{t.a, t.b, t.c, t.d, t.tx, t.ty};
        cairo_transform(cr, &m);
        {
            CairoCanvas layer(cr);
            CanvasSave saved(layer);
            layer.clipRect(area);
            draw(layer);
        }
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        image_ = Image::adopt(surface, t.a);
        key_ = key;
        ++imagesMade_;
    }
    // The pixel rectangle, back in current coordinates: copied one to one.
    canvas.drawImage(image_, {(x0 - t.tx) / t.a, (y0 - t.ty) / t.d, widthPx / t.a, heightPx / t.d});
}

void CachedLayer::invalidate() {
    image_.reset();
    key_.reset();
}

}  // namespace zorva::ui
