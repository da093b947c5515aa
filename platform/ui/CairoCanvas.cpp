#include "platform/ui/CairoCanvas.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zorva::ui {
namespace {

cairo_line_cap_t toCairo(LineCap cap) {
    switch (cap) {
        case LineCap::round: return CAIRO_LINE_CAP_ROUND;
        case LineCap::square: return CAIRO_LINE_CAP_SQUARE;
        default: return CAIRO_LINE_CAP_BUTT;
    }
}

cairo_line_join_t toCairo(LineJoin join) {
    switch (join) {
        case LineJoin::round: return CAIRO_LINE_JOIN_ROUND;
        case LineJoin::bevel: return CAIRO_LINE_JOIN_BEVEL;
        default: return CAIRO_LINE_JOIN_MITER;
    }
}

cairo_pattern_t* gradientPattern(const LinearGradient& g, const Rect& bounds, double alphaScale, bool alphaOnly) {
    auto [s, e] = g.resolve(bounds);
    cairo_pattern_t* p = cairo_pattern_create_linear(s.x, s.y, e.x, e.y);
    for (const auto& stop : g.stops) {
        const Color c = alphaOnly ? Color::black(stop.color.alpha) : stop.color;
        cairo_pattern_add_color_stop_rgba(p, stop.location, c.red, c.green, c.blue, c.alpha * alphaScale);
    }
    cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
    return p;
}

// A two-stop gradient across a shape only a few pixels wide (a meter bar)
// costs pixman a gradient walk for every scanline, hundreds of them. Two
// texels stretched along the gradient with bilinear filtering give the same
// linear ramp between its end points (and its end colours beyond them) at
// a fraction of the cost. Null when the gradient or the shape does not fit.
constexpr double kNarrowRampPixels = 16;

cairo_pattern_t* narrowRampPattern(cairo_t* cr, const LinearGradient& g, const Rect& bounds) {
    if (g.stops.size() != 2 || g.stops[0].location != 0 || g.stops[1].location != 1) return nullptr;
    const auto [s, e] = g.resolve(bounds);
    const double dx = e.x - s.x, dy = e.y - s.y;
    const double length2 = dx * dx + dy * dy;
    if (!(length2 > 0) || (dx != 0 && dy != 0)) return nullptr;
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    if (m.xy != 0 || m.yx != 0) return nullptr;
    // The shape's extent across the gradient, in device pixels.
    const double across = dx == 0 ? bounds.width * std::abs(m.xx) : bounds.height * std::abs(m.yy);
    if (!(across <= kNarrowRampPixels)) return nullptr;

    cairo_surface_t* texels = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 2);
    if (cairo_surface_status(texels) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(texels);
        return nullptr;
    }
    cairo_surface_flush(texels);
    unsigned char* data = cairo_image_surface_get_data(texels);
    const int stride = cairo_image_surface_get_stride(texels);
    for (int row = 0; row < 2; ++row) {
        const Color c = g.stops[size_t(row)].color;
        const double a = std::clamp(c.alpha, 0.0, 1.0);
        const auto channel = [a](double v) { return uint32_t(std::lround(std::clamp(v, 0.0, 1.0) * a * 255)); };
        *reinterpret_cast<uint32_t*>(data + row * stride) =
            uint32_t(std::lround(a * 255)) << 24 | channel(c.red) << 16 | channel(c.green) << 8 | channel(c.blue);
    }
    cairo_surface_mark_dirty(texels);
    cairo_pattern_t* p = cairo_pattern_create_for_surface(texels);
    cairo_surface_destroy(texels);
    cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(p, CAIRO_FILTER_BILINEAR);
    // User space to texel space: the start point on the first texel's
    // centre (row 0.5), the end point on the second's (row 1.5).
    cairo_matrix_t toTexels;
    cairo_matrix_init(&toTexels, -dy / length2, dx / length2, dx / length2, dy / length2,
                      0.5 - (-dy * s.x + dx * s.y) / length2, 0.5 - (dx * s.x + dy * s.y) / length2);
    cairo_pattern_set_matrix(p, &toTexels);
    return p;
}

// One horizontal or vertical box pass over premultiplied ARGB32 pixels.
void boxPass(uint8_t* data, int width, int height, int stride, int radius, bool horizontal) {
    if (radius <= 0) return;
    const int n = horizontal ? width : height;
    const int lines = horizontal ? height : width;
    std::vector<uint32_t> line(n);
    const int window = 2 * radius + 1;
    for (int l = 0; l < lines; ++l) {
        auto at = [&](int i) -> uint32_t* {
            return horizontal ? reinterpret_cast<uint32_t*>(data + l * stride) + i
                              : reinterpret_cast<uint32_t*>(data + i * stride) + l;
        };
        for (int i = 0; i < n; ++i) line[i] = *at(i);
        uint32_t sum[4] = {0, 0, 0, 0};
        auto add = [&](int i, int sign) {
            if (i < 0 || i >= n) return;
            const uint32_t px = line[i];
            for (int c = 0; c < 4; ++c) sum[c] += sign * ((px >> (8 * c)) & 0xff);
        };
        for (int i = -radius; i <= radius; ++i) add(i, 1);
        for (int i = 0; i < n; ++i) {
            uint32_t out = 0;
            for (int c = 0; c < 4; ++c) out |= ((sum[c] + window / 2) / window & 0xff) << (8 * c);
            *at(i) = out;
            add(i - radius, -1);
            add(i + radius + 1, 1);
        }
    }
}

// The rectangle a path outlines when it is one with edges along the axes
// (as Path::addRect makes it).
std::optional<Rect> axisAlignedRect(const Path& path) {
    const auto& e = path.elements();
    if (e.size() < 4 || e.size() > 6 || e[0].verb != Path::Verb::move) return std::nullopt;
    std::vector<Point> corners{e[0].points[0]};
    for (std::size_t i = 1; i < e.size(); ++i) {
        if (e[i].verb == Path::Verb::close) {
            if (i + 1 != e.size()) return std::nullopt;
            break;
        }
        if (e[i].verb != Path::Verb::line) return std::nullopt;
        corners.push_back(e[i].points[0]);
    }
    if (corners.size() == 5 && corners[4] == corners[0]) corners.pop_back();
    if (corners.size() != 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) {
        const Point a = corners[i], b = corners[(i + 1) % 4];
        // Each side along one axis, turning at every corner.
        if ((a.x == b.x) == (a.y == b.y)) return std::nullopt;
        const Point c = corners[(i + 2) % 4];
        if ((a.x == b.x) == (b.x == c.x)) return std::nullopt;
    }
    return path.bounds();
}

bool isOpaque(const Paint& paint) {
    if (const auto* c = std::get_if<Color>(&paint)) return c->alpha >= 1;
    const auto& stops = std::get<LinearGradient>(paint).stops;
    return !stops.empty() && std::all_of(stops.begin(), stops.end(), [](const GradientStop& s) { return s.color.alpha >= 1; });
}

bool contains(const Rect& outer, const Rect& inner) {
    // Cairo places edges on a 1/256-pixel grid: closer than that is on it.
    constexpr double eps = 1e-6;
    return outer.minX() <= inner.minX() + eps && outer.minY() <= inner.minY() + eps &&
           outer.maxX() >= inner.maxX() - eps && outer.maxY() >= inner.maxY() - eps;
}

}  // namespace

CairoCanvas::CairoCanvas(cairo_t* cr) : cr_(cairo_reference(cr)) {}

CairoCanvas::CairoCanvas(Size sizePt, double pixelsPerPoint) {
    const int w = std::max(1, static_cast<int>(std::lround(sizePt.width * pixelsPerPoint)));
    const int h = std::max(1, static_cast<int>(std::lround(sizePt.height * pixelsPerPoint)));
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cr_ = cairo_create(surface_);
    cairo_scale(cr_, pixelsPerPoint, pixelsPerPoint);
}

CairoCanvas::~CairoCanvas() {
    while (!layers_.empty()) endLayer();
    clearNow();
    cairo_destroy(cr_);
    if (surface_) cairo_surface_destroy(surface_);
}

bool CairoCanvas::writePng(const std::string& path) const {
    if (!surface_) return false;
    cairo_surface_flush(surface_);
    return cairo_surface_write_to_png(surface_, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

void CairoCanvas::clearBeforeDrawing(const Rect& devicePx, Color color) {
    clearNow();
    if (!devicePx.isEmpty()) pendingClear_ = PendingClear{devicePx, color.withAlpha(1)};
}

void CairoCanvas::clearNow() {
    if (!pendingClear_) return;
    const PendingClear clear = *pendingClear_;
    pendingClear_.reset();
    // In device space and under no clip but its own rectangle: whatever the
    // drawing has set up since, the clear covers what it was given.
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    cairo_reset_clip(cr_);
    cairo_rectangle(cr_, clear.devicePx.x, clear.devicePx.y, clear.devicePx.width, clear.devicePx.height);
    cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr_, clear.color.red, clear.color.green, clear.color.blue, 1);
    cairo_fill(cr_);
    cairo_restore(cr_);
}

bool CairoCanvas::replacesPendingClear(const Path& path, const Paint& paint) const {
    if (!layers_.empty() || cairo_get_operator(cr_) != CAIRO_OPERATOR_OVER || !isOpaque(paint)) return false;
    const Affine t = transform();
    if (t.b != 0 || t.c != 0) return false;
    const std::optional<Rect> shape = axisAlignedRect(path);
    if (!shape || !contains(t.apply(*shape), pendingClear_->devicePx)) return false;
    // Nothing clipped away inside the rectangle: the clip is one rectangle
    // (in user space) that covers it too.
    cairo_rectangle_list_t* clip = cairo_copy_clip_rectangle_list(cr_);
    const bool clipCovers = clip->status == CAIRO_STATUS_SUCCESS && clip->num_rectangles == 1 &&
                            contains(t.apply(Rect{clip->rectangles[0].x, clip->rectangles[0].y,
                                                  clip->rectangles[0].width, clip->rectangles[0].height}),
                                     pendingClear_->devicePx);
    cairo_rectangle_list_destroy(clip);
    return clipCovers;
}

void CairoCanvas::save() { cairo_save(cr_); }
void CairoCanvas::restore() { cairo_restore(cr_); }

void CairoCanvas::concat(const Affine& t) {
    cairo_matrix_t m{t.a, t.b, t.c, t.d, t.tx, t.ty};
    cairo_transform(cr_, &m);
}

Affine CairoCanvas::transform() const {
    cairo_matrix_t m;
    cairo_get_matrix(cr_, &m);
    return {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0};
}

void CairoCanvas::setPath(const Path& path) {
    cairo_new_path(cr_);
    for (const auto& e : path.elements()) {
        switch (e.verb) {
            case Path::Verb::move: cairo_move_to(cr_, e.points[0].x, e.points[0].y); break;
            case Path::Verb::line: cairo_line_to(cr_, e.points[0].x, e.points[0].y); break;
            case Path::Verb::cubic:
                cairo_curve_to(cr_, e.points[0].x, e.points[0].y, e.points[1].x, e.points[1].y, e.points[2].x,
                               e.points[2].y);
                break;
            case Path::Verb::close: cairo_close_path(cr_); break;
        }
    }
}

void CairoCanvas::setPaint(const Paint& paint, const Rect& bounds) {
    if (const auto* c = std::get_if<Color>(&paint)) {
        cairo_set_source_rgba(cr_, c->red, c->green, c->blue, c->alpha);
    } else {
        const auto& gradient = std::get<LinearGradient>(paint);
        cairo_pattern_t* p = narrowRampPattern(cr_, gradient, bounds);
        if (!p) p = gradientPattern(gradient, bounds, 1, false);
        cairo_set_source(cr_, p);
        cairo_pattern_destroy(p);
    }
}

std::optional<Rect> CairoCanvas::clipBounds() const {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    cairo_clip_extents(cr_, &x1, &y1, &x2, &y2);
    return Rect{x1, y1, x2 - x1, y2 - y1};
}

void CairoCanvas::clip(const Path& path) {
    setPath(path);
    cairo_clip(cr_);
}

void CairoCanvas::fill(const Path& path, const Paint& paint) {
    if (pendingClear_) {
        if (replacesPendingClear(path, paint)) {
            pendingClear_.reset();
            ++clearsSkipped_;
        } else {
            clearNow();
        }
    }
    setPath(path);
    setPaint(paint, path.bounds());
    cairo_fill(cr_);
}

void CairoCanvas::stroke(const Path& path, const Paint& paint, const StrokeStyle& style) {
    clearNow();
    setPath(path);
    setPaint(paint, path.bounds());
    cairo_set_line_width(cr_, style.width);
    cairo_set_line_cap(cr_, toCairo(style.cap));
    cairo_set_line_join(cr_, toCairo(style.join));
    cairo_set_dash(cr_, style.dash.data(), static_cast<int>(style.dash.size()), style.dashPhase);
    cairo_stroke(cr_);
    cairo_set_dash(cr_, nullptr, 0, 0);
}

void CairoCanvas::drawText(const TextLayout& text, Point topLeft) {
    clearNow();
    const Color c = text.style().color;
    cairo_save(cr_);
    cairo_set_source_rgba(cr_, c.red, c.green, c.blue, c.alpha);
    cairo_move_to(cr_, topLeft.x, topLeft.y);
    // The image back-end puts each glyph of shown text on a whole pixel. At a
    // few pixels per letter that rounding is a good part of a letter's width:
    // a caption drawn at 0.75 reads "INTE GRATED". Small text is filled as
    // outlines instead, which land where the unhinted layout puts them.
    double pixelSize = text.style().size, unused = 0;
    cairo_user_to_device_distance(cr_, &pixelSize, &unused);
    if (std::hypot(pixelSize, unused) < kOutlinedTextPixels) {
        pango_cairo_layout_path(cr_, text.pangoLayout());
        cairo_fill(cr_);
    } else {
        pango_cairo_show_layout(cr_, text.pangoLayout());
    }
    cairo_restore(cr_);
}

void CairoCanvas::drawImage(const std::shared_ptr<const Image>& image, const Rect& dest, double opacity) {
    clearNow();
    if (!image || dest.isEmpty()) return;
    const int w = image->width(), h = image->height();
    if (w <= 0 || h <= 0) return;
    cairo_save(cr_);
    cairo_rectangle(cr_, dest.x, dest.y, dest.width, dest.height);
    cairo_clip(cr_);
    cairo_translate(cr_, dest.x, dest.y);
    cairo_scale(cr_, dest.width / w, dest.height / h);
    cairo_set_source_surface(cr_, image->surface(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
    // Edge pixels keep their colour up to the rectangle's edge instead of
    // fading into transparency: images drawn side by side (tiles) show no seam.
    cairo_pattern_set_extend(cairo_get_source(cr_), CAIRO_EXTEND_PAD);
    cairo_paint_with_alpha(cr_, opacity);
    cairo_restore(cr_);
}

void CairoCanvas::drawImageMasked(const std::shared_ptr<const Image>& image, const Rect& dest,
                                  const LinearGradient& mask) {
    clearNow();
    if (!image || dest.isEmpty()) return;
    const int w = image->width(), h = image->height();
    if (w <= 0 || h <= 0) return;
    cairo_save(cr_);
    cairo_rectangle(cr_, dest.x, dest.y, dest.width, dest.height);
    cairo_clip(cr_);
    // The image stretched onto dest through its pattern's matrix, so that
    // the mask stays in the caller's coordinates.
    cairo_pattern_t* source = cairo_pattern_create_for_surface(image->surface());
    cairo_matrix_t toImage;
    cairo_matrix_init_scale(&toImage, w / dest.width, h / dest.height);
    cairo_matrix_translate(&toImage, -dest.x, -dest.y);
    cairo_pattern_set_matrix(source, &toImage);
    cairo_pattern_set_filter(source, CAIRO_FILTER_GOOD);
    cairo_pattern_set_extend(source, CAIRO_EXTEND_PAD);
    cairo_set_source(cr_, source);
    cairo_pattern_t* alpha = gradientPattern(mask, dest, 1, true);
    cairo_mask(cr_, alpha);
    cairo_pattern_destroy(alpha);
    cairo_pattern_destroy(source);
    cairo_restore(cr_);
}

void CairoCanvas::beginLayer(const LayerStyle& style) {
    clearNow();
    layers_.push_back(style);
    cairo_push_group(cr_);
}

void CairoCanvas::endLayer() {
    if (layers_.empty()) return;
    const LayerStyle style = layers_.back();
    layers_.pop_back();
    cairo_pattern_t* group = cairo_pop_group(cr_);

    if (style.blurRadius > 0) {
        cairo_surface_t* target = nullptr;
        if (cairo_pattern_get_surface(group, &target) == CAIRO_STATUS_SUCCESS && target) {
            const Affine t = transform();
            const double pixelsPerPoint = std::sqrt(std::abs(t.a * t.d - t.b * t.c));
            cairo_surface_t* image = cairo_surface_map_to_image(target, nullptr);
            blurImage(image, style.blurRadius / 2 * pixelsPerPoint);
            cairo_surface_unmap_image(target, image);
        }
    }

    const bool masked = style.mask.has_value();
    if (masked) cairo_push_group(cr_);
    const double alpha = masked ? 1.0 : style.opacity;
    if (style.tint) {
        const Color c = *style.tint;
        cairo_set_source_rgba(cr_, c.red, c.green, c.blue, c.alpha * alpha);
        cairo_mask(cr_, group);
    } else {
        cairo_set_source(cr_, group);
        cairo_paint_with_alpha(cr_, alpha);
    }
    cairo_pattern_destroy(group);
    if (masked) {
        cairo_pop_group_to_source(cr_);
        cairo_pattern_t* mask = gradientPattern(*style.mask, style.bounds, style.opacity, true);
        cairo_mask(cr_, mask);
        cairo_pattern_destroy(mask);
    }
}

void CairoCanvas::blurImage(cairo_surface_t* image, double sigmaPx) {
    if (!image || sigmaPx < 0.5 || cairo_image_surface_get_format(image) != CAIRO_FORMAT_ARGB32) return;
    cairo_surface_flush(image);
    uint8_t* data = cairo_image_surface_get_data(image);
    const int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
    const int stride = cairo_image_surface_get_stride(image);
    // Three box passes of width wBox have the variance of a Gaussian with
    // sigma² = 3·(wBox² − 1)/12.
    const int boxWidth = static_cast<int>(std::lround(std::sqrt(4.0 * sigmaPx * sigmaPx + 1.0)));
    const int radius = std::max(1, boxWidth / 2);
    for (int pass = 0; pass < 3; ++pass) {
        boxPass(data, w, h, stride, radius, true);
        boxPass(data, w, h, stride, radius, false);
    }
    cairo_surface_mark_dirty(image);
}

}  // namespace zorva::ui
