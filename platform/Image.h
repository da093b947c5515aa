#pragma once
// A finished bitmap: a Cairo image surface (ARGB32, premultiplied alpha) that
// nobody draws into any more. Images are shared by reference
// (std::shared_ptr<const Image>) between the thread that rendered them and
// the views that paint them; once wrapped, the pixels never change, so any
// thread may read or paint them.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Export.h"

typedef struct _cairo_surface cairo_surface_t;

namespace zorva {

// One pixel with straight (not premultiplied) colour, 0 … 255 each.
struct Rgba8 {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 0;
    bool operator==(const Rgba8&) const = default;
};

class ZORVA_API Image {
public:
    // Takes over the caller's reference to an ARGB32 image surface that has
    // been drawn completely. No image (and the reference is released) for a
    // null surface, one in an error state, of another kind or format, or
    // without pixels. scale is the surface's pixels per point; a value that
    // is not a positive finite number reads as 1.
    static std::shared_ptr<const Image> adopt(cairo_surface_t* surface, double scale = 1.0);

    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // Size in pixels.
    int width() const { return width_; }
    int height() const { return height_; }
    // Pixels per point: the image covers width() / scale() points.
    double scale() const { return scale_; }

    // The pixel at column x, row y (top-left origin), un-premultiplied.
    // Fully transparent outside the image.
    Rgba8 pixel(int x, int y) const;

    // For painting the image as a source (cairo_set_source_surface). The
    // surface must not be drawn into or modified.
    cairo_surface_t* surface() const { return surface_; }

    // Writes a PNG file; false when it cannot be written.
    bool writePng(const std::string& path) const;

private:
    Image(cairo_surface_t* surface, double scale);
    cairo_surface_t* surface_;
    int width_;
    int height_;
    int stride_;
    double scale_;
};

}  // namespace zorva
