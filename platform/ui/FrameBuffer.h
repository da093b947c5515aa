#pragma once
// A window's back buffer: an opaque image at the window's pixel size into
// which a presenter's dirty region is redrawn. Only what was invalidated is
// drawn, clipped to whole pixels so that nothing outside it is touched; the
// window then copies just that rectangle. The pixels live in memory of the
// buffer's own or in memory someone else provides (shared with the X
// server, which then reads them in place). Main loop only.

#include <cairo.h>

#include <vector>

#include "platform/ui/Color.h"
#include "platform/ui/Presenter.h"

namespace zorva::ui {

// A rectangle of whole pixels.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PixelRect&) const = default;
    bool isEmpty() const { return width <= 0 || height <= 0; }
    PixelRect unite(const PixelRect& o) const;
    PixelRect intersect(const PixelRect& o) const;
    // The smallest pixel rectangle covering `pointRect` at `pixelsPerPoint`.
    static PixelRect covering(const Rect& pointRect, double pixelsPerPoint);
};

class FrameBuffer {
public:
    FrameBuffer() = default;
    ~FrameBuffer();
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;

    // A new image of this size (contents undefined until drawn); a size
    // below one pixel releases the image.
    void resize(int widthPx, int heightPx);
    // A new image of this size in `pixels` (`stride` bytes a row), which
    // the caller owns and keeps valid until the next resize or the buffer's
    // end. Contents undefined until drawn.
    void resizeInto(unsigned char* pixels, int widthPx, int heightPx, int stride);
    int width() const { return width_; }
    int height() const { return height_; }
    // XRGB pixels in native byte order, `stride` bytes per row; null without an image.
    const unsigned char* pixels() const;
    int stride() const;
    cairo_surface_t* surface() const { return surface_; }

    // Lays the presenter's tree out if needed, takes its dirty region and
    // redraws it over `background` (what shows where the tree draws
    // nothing). Returns the pixels drawn; empty when nothing had changed.
    PixelRect draw(Presenter& presenter, double pixelsPerPoint, Color background);
    // The rectangles the last draw() redrew (their union is what it returned).
    const std::vector<PixelRect>& drawnRects() const { return drawnRects_; }
    // How many redrawn rectangles the tree covered opaquely from the start,
    // so that they were not cleared first (for tests and measurements).
    int clearsSkipped() const { return clearsSkipped_; }

private:
    void release();
    cairo_surface_t* surface_ = nullptr;
    bool external_ = false;  // the pixels are the caller's (resizeInto)
    int width_ = 0;
    int height_ = 0;
    std::vector<PixelRect> drawnRects_;  // what the last draw() redrew
    int clearsSkipped_ = 0;
};

}  // namespace zorva::ui
