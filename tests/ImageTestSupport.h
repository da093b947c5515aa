#pragma once
// Reading back the pictures tests write.

#include <cairo.h>

#include <filesystem>
#include <memory>

#include "platform/Image.h"

namespace zorva::test {

// A PNG file's pixels (an opaque PNG loads as RGB24; Image reads ARGB32);
// null when it cannot be read.
inline std::shared_ptr<const Image> loadPng(const std::filesystem::path& path) {
    cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(png) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(png);
        return nullptr;
    }
    cairo_surface_t* argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(png),
                                                       cairo_image_surface_get_height(png));
    cairo_t* cr = cairo_create(argb);
    cairo_set_source_surface(cr, png, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(png);
    return Image::adopt(argb);
}

}  // namespace zorva::test
