#pragma once
// What tests of the window's back buffer compare its frames against: a
// frame drawn as before the clear could be left out, and the first pixel
// where two images differ.

#include <cairo.h>

#include <cstdint>
#include <cstring>

#include "platform/ui/CairoCanvas.h"
#include "platform/ui/FrameBuffer.h"
#include "platform/ui/Presenter.h"

namespace zorva::test {

// Each redrawn rectangle clipped, filled with the background, then the tree over it.
inline void drawAsBefore(cairo_surface_t* target, ui::Presenter& presenter, const ui::PixelRect& px, double scale,
                         ui::Color background) {
    cairo_t* cr = cairo_create(target);
    cairo_scale(cr, scale, scale);
    const ui::Rect clip{px.x / scale, px.y / scale, px.width / scale, px.height / scale};
    {
        ui::CairoCanvas canvas(cr);
        ui::CanvasSave saved(canvas);
        canvas.clipRect(clip);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        canvas.fillRect(clip, background);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        presenter.render(canvas);
    }
    cairo_destroy(cr);
    cairo_surface_flush(target);
}

// The index (row by row) of the first pixel where two RGB24 images of the
// same size and stride differ, or -1.
inline long firstDifference(const unsigned char* a, const unsigned char* b, int width, int height, int stride) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint32_t pa, pb;
            std::memcpy(&pa, a + y * stride + x * 4, 4);
            std::memcpy(&pb, b + y * stride + x * 4, 4);
            if ((pa & 0xffffff) != (pb & 0xffffff)) return long(y) * width + x;
        }
    return -1;
}

}  // namespace zorva::test
