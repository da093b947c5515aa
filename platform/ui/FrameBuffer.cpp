#include "platform/ui/FrameBuffer.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/CairoCanvas.h"

namespace zorva::ui {

PixelRect PixelRect::unite(const PixelRect& o) const {
    if (isEmpty()) return o;
    if (o.isEmpty()) return *this;
    const int x0 = std::min(x, o.x), y0 = std::min(y, o.y);
    return {x0, y0, std::max(x + width, o.x + o.width) - x0, std::max(y + height, o.y + o.height) - y0};
}

PixelRect PixelRect::intersect(const PixelRect& o) const {
    const int x0 = std::max(x, o.x), y0 = std::max(y, o.y);
    const int x1 = std::min(x + width, o.x + o.width), y1 = std::min(y + height, o.y + o.height);
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

PixelRect PixelRect::covering(const Rect& r, double pixelsPerPoint) {
    if (r.isEmpty()) return {};
    // A hair of tolerance so that a rectangle on exact pixel edges does not
    // grow by a pixel through rounding noise.
    constexpr double eps = 1e-6;
    const double x0 = std::floor(r.minX() * pixelsPerPoint + eps), y0 = std::floor(r.minY() * pixelsPerPoint + eps);
    const double x1 = std::ceil(r.maxX() * pixelsPerPoint - eps), y1 = std::ceil(r.maxY() * pixelsPerPoint - eps);
    static constexpr double limit = 1 << 24;
    auto clampInt = [](double v) { return int(std::clamp(v, -limit, limit)); };
    return {clampInt(x0), clampInt(y0), clampInt(x1 - x0), clampInt(y1 - y0)};
}

FrameBuffer::~FrameBuffer() { release(); }

void FrameBuffer::release() {
    // Finished first: nothing may reach the caller's memory once it is handed back.
    if (surface_ && external_) cairo_surface_finish(surface_);
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = nullptr;
    external_ = false;
    width_ = height_ = 0;
}

void FrameBuffer::resize(int widthPx, int heightPx) {
    if (widthPx == width_ && heightPx == height_ && surface_ && !external_) return;
    release();
    if (widthPx < 1 || heightPx < 1) return;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, widthPx, heightPx);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return;
    }
    surface_ = s;
    width_ = widthPx;
    height_ = heightPx;
}

void FrameBuffer::resizeInto(unsigned char* pixels, int widthPx, int heightPx, int stride) {
    release();
    if (!pixels || widthPx < 1 || heightPx < 1 || stride < cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, widthPx))
        return;
    cairo_surface_t* s = cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_RGB24, widthPx, heightPx, stride);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return;
    }
    surface_ = s;
    external_ = true;
    width_ = widthPx;
    height_ = heightPx;
}

const unsigned char* FrameBuffer::pixels() const {
    if (!surface_) return nullptr;
    cairo_surface_flush(surface_);
    return cairo_image_surface_get_data(surface_);
}

int FrameBuffer::stride() const { return surface_ ? cairo_image_surface_get_stride(surface_) : 0; }

PixelRect FrameBuffer::draw(Presenter& presenter, double pixelsPerPoint, Color background) {
    // Layout first: a layout pass invalidates everything, and that must be
    // part of the region taken below.
    presenter.layoutIfNeeded();
    drawnRects_.clear();
    const std::vector<Rect> dirty = presenter.takeDirtyRegions();
    if (!surface_ || dirty.empty() || !(pixelsPerPoint > 0)) return {};
    PixelRect drawn;
    cairo_t* cr = nullptr;
    // Each dirty rectangle is drawn on its own, so that views outside it are
    // passed over.
    for (const Rect& region : dirty) {
        const PixelRect px = PixelRect::covering(region, pixelsPerPoint).intersect({0, 0, width_, height_});
        if (px.isEmpty()) continue;
        if (!cr) {
            cr = cairo_create(surface_);
            cairo_scale(cr, pixelsPerPoint, pixelsPerPoint);
        }
        // The clip in points lies on whole pixels, so the redrawn pixels are
        // replaced outright and their neighbours are not touched.
        const Rect clip{px.x / pixelsPerPoint, px.y / pixelsPerPoint, px.width / pixelsPerPoint,
                        px.height / pixelsPerPoint};
        CairoCanvas canvas(cr);
        CanvasSave saved(canvas);
        canvas.clipRect(clip);
        // Cleared to the background unless the tree's first drawing paints
        // over every pixel of it (the page's opaque backdrop).
        canvas.clearBeforeDrawing({double(px.x), double(px.y), double(px.width), double(px.height)}, background);
        presenter.render(canvas);
        canvas.clearNow();
        clearsSkipped_ += canvas.clearsSkipped();
        drawnRects_.push_back(px);
        drawn = drawn.unite(px);
    }
    if (cr) cairo_destroy(cr);
    cairo_surface_flush(surface_);
    return drawn;
}

}  // namespace zorva::ui
