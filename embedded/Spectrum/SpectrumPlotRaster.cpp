#include "embedded/Spectrum/SpectrumPlotRaster.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace zorva {

using namespace ui;

namespace {

constexpr double kEps = 1e-6;

// The part of [a0, a1] inside [b0, b1].
inline double overlap(double a0, double a1, double b0, double b1) {
    return std::max(std::min(a1, b1) - std::max(a0, b0), 0.0);
}

inline std::uint32_t pack(float r, float g, float b, float a) {
    const auto c = [](float v) { return std::uint32_t(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); };
    return c(a) << 24 | c(r) << 16 | c(g) << 8 | c(b);
}

}  // namespace

SpectrumPlotRaster::SpectrumPlotRaster(const Rect& area, const Affine& t, double plotTop, double plotBottom) {
    const Rect device = t.apply(area);
    const double x0 = std::floor(device.minX() + kEps), y0 = std::floor(device.minY() + kEps);
    const double x1 = std::ceil(device.maxX() - kEps), y1 = std::ceil(device.maxY() - kEps);
    width_ = std::max(int(x1 - x0), 0);
    height_ = std::max(int(y1 - y0), 0);
    sx_ = t.a, sy_ = t.d, tx_ = t.tx - x0, ty_ = t.ty - y0;
    imageRect_ = {(x0 - t.tx) / t.a, (y0 - t.ty) / t.d, width_ / t.a, height_ / t.d};
    plotTopPx_ = devY(plotTop);
    plotBottomPx_ = devY(plotBottom);
    if (width_ <= 0 || height_ <= 0) return;
    // A new image surface is cleared to transparent.
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_);
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface_);
        surface_ = nullptr;
        width_ = height_ = 0;
        return;
    }
    cairo_surface_flush(surface_);
    pixels_ = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(surface_));
    stride_ = std::size_t(cairo_image_surface_get_stride(surface_)) / 4;
}

SpectrumPlotRaster::~SpectrumPlotRaster() {
    if (surface_) cairo_surface_destroy(surface_);
}

void SpectrumPlotRaster::rowColors(const Fill& fill) {
    rowColors_.resize(std::size_t(height_));
    rowPacked_.resize(std::size_t(height_));
    const double span = plotBottomPx_ - plotTopPx_;
    for (int r = 0; r < height_; ++r) {
        const double u = span > 0 ? std::clamp((r + 0.5 - plotTopPx_) / span, 0.0, 1.0) : 0.0;
        const float a = float((fill.topAlpha + (fill.bottomAlpha - fill.topAlpha) * u) * fill.color.alpha);
        const Premul c{float(fill.color.red) * a, float(fill.color.green) * a, float(fill.color.blue) * a, a};
        rowColors_[std::size_t(r)] = c;
        rowPacked_[std::size_t(r)] = pack(c.r, c.g, c.b, c.a);
    }
}

// Premultiplied ARGB times a/256 (a ≤ 256), two channels at a time.
static inline std::uint32_t scaled(std::uint32_t c, std::uint32_t a) {
    if (a >= 256) return c;
    const std::uint32_t rb = ((c & 0x00FF00FFu) * a >> 8) & 0x00FF00FFu;
    const std::uint32_t ag = (((c >> 8) & 0x00FF00FFu) * a) & 0xFF00FF00u;
    return rb | ag;
}

// Channel by channel, never past 255.
static inline std::uint32_t addSaturated(std::uint32_t x, std::uint32_t y) {
    std::uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8)
        out |= std::min(((x >> shift) & 255u) + ((y >> shift) & 255u), 255u) << shift;
    return out;
}

static inline std::uint32_t packed(Color c) {
    const float a = float(c.alpha);
    return pack(float(c.red) * a, float(c.green) * a, float(c.blue) * a, a);
}

static inline std::uint32_t coverage256(float coverage) { return std::uint32_t(std::clamp(coverage, 0.0f, 1.0f) * 256.0f + 0.5f); }

// Adds the row's fill colour times coverage to the pixel: pieces of one
// fill that share a pixel cover disjoint parts of it.
void SpectrumPlotRaster::put(int x, int y, float coverage) { add(x, y, coverage256(coverage)); }

void SpectrumPlotRaster::add(int x, int y, std::uint32_t a) {
    std::uint32_t& p = pixels_[std::size_t(y) * stride_ + std::size_t(x)];
    const std::uint32_t c = scaled(rowPacked_[std::size_t(y)], a);
    p = p == 0 ? c : addSaturated(p, c);
}

// src (premultiplied) times coverage over the pixel, in integers.
void SpectrumPlotRaster::blend(int x, int y, std::uint32_t src, std::uint32_t coverage256) {
    std::uint32_t& p = pixels_[std::size_t(y) * stride_ + std::size_t(x)];
    const std::uint32_t s = scaled(src, coverage256);
    const std::uint32_t sa = s >> 24;
    p = s + scaled(p, 256 - sa - (sa >> 7));
}

void SpectrumPlotRaster::fillBars(const std::vector<double>& x, double width, const std::vector<double>& top,
                                  const Fill& fill) {
    rowColors(fill);
    const double bottom = std::min(plotBottomPx_, double(height_));
    for (std::size_t i = 0; i < x.size() && i < top.size(); ++i) {
        const double left = devX(x[i]), right = devX(x[i] + width);
        const double yTop = std::max(devY(top[i]), 0.0);
        if (!(yTop < bottom)) continue;
        const int c0 = std::max(int(std::floor(left)), 0), c1 = std::min(int(std::ceil(right)), width_);
        const int r0 = int(std::floor(yTop)), r1 = int(std::ceil(bottom));
        for (int c = c0; c < c1; ++c) {
            const float cx = float(overlap(left, right, c, c + 1));
            if (cx <= 0) continue;
            fillColumn(c, r0, r1, yTop, bottom, cx);
        }
    }
}

// Rows r0 … r1 − 1 of column c, covered from yTop to yBottom and cx wide.
// A column wholly inside the shape, away from its top and bottom edges,
// belongs to it alone: its pixels are stored, not blended.
void SpectrumPlotRaster::fillColumn(int c, int r0, int r1, double yTop, double yBottom, float cx) {
    int r = r0;
    for (; r < r1 && r < yTop + 1; ++r) put(c, r, cx * float(overlap(yTop, yBottom, r, r + 1)));
    const int full = std::min(r1, int(std::floor(yBottom)));
    const std::uint32_t a = coverage256(cx);
    std::uint32_t* p = pixels_ + std::size_t(r) * stride_ + std::size_t(c);
    if (a >= 256) {
        for (; r < full; ++r, p += stride_) *p = rowPacked_[std::size_t(r)];
    } else {
        for (; r < full; ++r, p += stride_) {
            const std::uint32_t v = scaled(rowPacked_[std::size_t(r)], a);
            *p = *p == 0 ? v : addSaturated(*p, v);
        }
    }
    for (; r < r1; ++r) put(c, r, cx * float(overlap(yTop, yBottom, r, r + 1)));
}

void SpectrumPlotRaster::fillRects(const std::vector<double>& x, double width, const std::vector<double>& top,
                                   double height, Color color) {
    const std::uint32_t src = packed(color);
    for (std::size_t i = 0; i < x.size() && i < top.size(); ++i) {
        const double left = devX(x[i]), right = devX(x[i] + width);
        const double y0 = devY(top[i]), y1 = devY(top[i] + height);
        const int c0 = std::max(int(std::floor(left)), 0), c1 = std::min(int(std::ceil(right)), width_);
        const int r0 = std::max(int(std::floor(y0)), 0), r1 = std::min(int(std::ceil(y1)), height_);
        for (int c = c0; c < c1; ++c) {
            const float cx = float(overlap(left, right, c, c + 1));
            for (int r = r0; r < r1; ++r) {
                const float cov = cx * float(overlap(y0, y1, r, r + 1));
                if (cov > 0) blend(c, r, src, coverage256(cov));
            }
        }
    }
}

double SpectrumPlotRaster::curveY(double x, double x0Dev, const std::vector<double>& y) const {
    const std::size_t n = y.size();
    if (n == 1) return devY(y[0]);
    const double f = std::clamp((x - x0Dev) / sx_, 0.0, double(n - 1));
    const auto i = std::min(std::size_t(f), n - 2);
    const double t = f - double(i);
    return devY(y[i] + (y[i + 1] - y[i]) * t);
}

void SpectrumPlotRaster::fillUnderCurve(double x0, const std::vector<double>& y, const Fill& fill) {
    if (y.empty()) return;
    rowColors(fill);
    const double left = devX(x0), right = devX(x0 + double(y.size() - 1));
    const double bottom = std::min(plotBottomPx_, double(height_));
    const int c0 = std::max(int(std::floor(left)), 0), c1 = std::min(int(std::ceil(right)), width_);
    for (int c = c0; c < c1; ++c) {
        const float cx = float(overlap(left, right, c, c + 1));
        if (cx <= 0) continue;
        const double yTop = std::max(curveY(c + 0.5, left, y), 0.0);
        if (!(yTop < bottom)) continue;
        fillColumn(c, int(std::floor(yTop)), int(std::ceil(bottom)), yTop, bottom, cx);
    }
}

void SpectrumPlotRaster::strokeCurve(double x0, const std::vector<double>& y, double width, Color color) {
    if (y.empty()) return;
    const std::uint32_t src = packed(color);
    const double left = devX(x0), right = devX(x0 + double(y.size() - 1));
    const double halfWidth = width * sy_ / 2;
    const int c0 = std::max(int(std::floor(left - halfWidth)), 0);
    const int c1 = std::min(int(std::ceil(right + halfWidth)), width_);
    for (int c = c0; c < c1; ++c) {
        // The segment's extent over this column (its ends and the points inside).
        const double xa = std::clamp(double(c), left, right), xb = std::clamp(double(c + 1), left, right);
        double lo = curveY(xa, left, y), hi = lo;
        const double yb = curveY(xb, left, y);
        lo = std::min(lo, yb), hi = std::max(hi, yb);
        const double f0 = (xa - left) / sx_, f1 = (xb - left) / sx_;
        for (auto i = std::size_t(std::ceil(f0)); double(i) <= f1 && i < y.size(); ++i) {
            const double v = devY(y[i]);
            lo = std::min(lo, v), hi = std::max(hi, v);
        }
        // Width also at the line's two ends.
        const float cx = float(overlap(left - halfWidth, right + halfWidth, c, c + 1));
        const double s0 = lo - halfWidth, s1 = hi + halfWidth;
        const int r0 = std::max(int(std::floor(s0)), 0), r1 = std::min(int(std::ceil(s1)), height_);
        for (int r = r0; r < r1; ++r) {
            const float cov = cx * float(overlap(s0, s1, r, r + 1));
            if (cov > 0) blend(c, r, src, coverage256(cov));
        }
    }
}

std::shared_ptr<const Image> SpectrumPlotRaster::image() {
    if (!surface_) return nullptr;
    cairo_surface_mark_dirty(surface_);
    cairo_surface_t* surface = std::exchange(surface_, nullptr);
    pixels_ = nullptr;
    width_ = height_ = 0;
    return Image::adopt(surface, sx_);
}

}  // namespace zorva
