#include "platform/Image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <cairo.h>

namespace zorva {

std::shared_ptr<const Image> Image::adopt(cairo_surface_t* surface, double scale) {
    if (!surface) return nullptr;
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
        cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    // Pending drawing reaches the pixels before anyone reads them.
    cairo_surface_flush(surface);
    if (!cairo_image_surface_get_data(surface)) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    return std::shared_ptr<const Image>(new Image(surface, scale));
}

Image::Image(cairo_surface_t* surface, double scale)
    : surface_(surface),
      width_(cairo_image_surface_get_width(surface)),
      height_(cairo_image_surface_get_height(surface)),
      stride_(cairo_image_surface_get_stride(surface)),
      scale_(std::isfinite(scale) && scale > 0 ? scale : 1.0) {}

Image::~Image() { cairo_surface_destroy(surface_); }

Rgba8 Image::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    // ARGB32 is one native-endian 32-bit word per pixel: alpha in the top byte.
    std::uint32_t word;
    std::memcpy(&word, data + static_cast<std::ptrdiff_t>(y) * stride_ + static_cast<std::ptrdiff_t>(x) * 4, 4);
    const std::uint32_t a = word >> 24;
    if (a == 0) return {};
    auto unpremultiply = [a](std::uint32_t c) {
        return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
    };
    return {unpremultiply((word >> 16) & 0xFF), unpremultiply((word >> 8) & 0xFF), unpremultiply(word & 0xFF),
            static_cast<std::uint8_t>(a)};
}

bool Image::writePng(const std::string& path) const {
    return cairo_surface_write_to_png(surface_, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

}  // namespace zorva
