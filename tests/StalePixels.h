#pragma once
// How far a frame buffer kept up to date by partial redraws is from a full
// redraw of the same state: the pixels that differ by more than a rounding in
// any channel. On the main loop.
#include <cairo.h>

#include <cstdint>
#include <cstdlib>

#include "platform/ui/FrameBuffer.h"
#include "platform/ui/HeadlessPresenter.h"

namespace zorva::test {

inline int stalePixels(const ui::FrameBuffer& buffer, ui::HeadlessPresenter& presenter, ui::Color background) {
    auto full = presenter.renderImage(1, background);
    cairo_surface_t* image = full->surface();
    cairo_surface_flush(image);
    const auto* fresh = cairo_image_surface_get_data(image);
    const int freshStride = cairo_image_surface_get_stride(image);
    int stale = 0;
    for (int y = 0; y < buffer.height(); ++y)
        for (int x = 0; x < buffer.width(); ++x) {
            const auto a = reinterpret_cast<const std::uint32_t*>(buffer.pixels() + y * buffer.stride())[x];
            const auto b = reinterpret_cast<const std::uint32_t*>(fresh + y * freshStride)[x];
            for (int shift = 0; shift < 24; shift += 8)
                if (std::abs(int(a >> shift & 0xFF) - int(b >> shift & 0xFF)) > 2) {
                    ++stale;
                    break;
                }
        }
    return stale;
}

}  // namespace zorva::test
