#include "HistoryPicture.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>

#include "core/FFTConfig.h"
#include "core/LoudnessImageRenderer.h"
#include "core/LoudnessLiveTileStore.h"

namespace zorva::cli {

namespace {

// Picture geometry in points; drawn at two pixels per point.
constexpr double kScale = 2.0;
constexpr double kWidthPt = 1400.0;
constexpr double kHeaderPt = 44.0;
constexpr double kPlotHeightPt = 360.0;
constexpr double kAxisWidthPt = 50.0;
constexpr double kMarginPt = 16.0;

// The timeline's vertical scale: +3 at the top, −40 at the bottom.
double yFor(double value, double height) { return height * (std::max(value, -40.0) - 3.0) / -43.0; }

void text(cairo_t* cr, const std::string& s, double x, double y, double sizePt, double alpha, bool centred,
          bool bold = false) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("Inter, sans-serif");
    pango_font_description_set_absolute_size(font, sizePt * PANGO_SCALE);
    pango_font_description_set_weight(font, bold ? PANGO_WEIGHT_SEMIBOLD : PANGO_WEIGHT_MEDIUM);
    pango_layout_set_font_description(layout, font);
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_font_features_new("tnum"));
    pango_layout_set_attributes(layout, attributes);
    pango_layout_set_text(layout, s.c_str(), -1);
    int w, h;
    pango_layout_get_pixel_size(layout, &w, &h);
    cairo_set_source_rgba(cr, 1, 1, 1, alpha);
    cairo_move_to(cr, centred ? x - w / 2.0 : x, y - h / 2.0);
    pango_cairo_show_layout(cr, layout);
    pango_attr_list_unref(attributes);
    pango_font_description_free(font);
    g_object_unref(layout);
}

std::string fixed(const char* fmt, double v) {
    char s[64];
    std::snprintf(s, sizeof s, fmt, v);
    return s;
}

}  // namespace

bool writeHistoryPicture(const Measurement& m, const std::string& path, std::string& error) {
    const int widthPx = int(kWidthPt * kScale);
    const int heightPx = int((kHeaderPt + kPlotHeightPt + kMarginPt) * kScale);
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, widthPx, heightPx), cairo_surface_destroy);
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> context(cairo_create(surface.get()), cairo_destroy);
    cairo_t* cr = context.get();
    cairo_scale(cr, kScale, kScale);

    // The editor's dark page and card.
    cairo_set_source_rgb(cr, 0.055, 0.063, 0.078);
    cairo_paint(cr);

    const double plotX = kMarginPt;
    const double plotY = kHeaderPt;
    const double plotW = kWidthPt - 2 * kMarginPt - kAxisWidthPt;
    const double plotH = kPlotHeightPt;

    // Header: what was measured.
    text(cr, m.path, kMarginPt, 14, 12, 0.9, false, true);
    std::string summary = (m.integratedGated ? fixed("Integrated %.1f LUFS", m.integratedLUFS)
                                             : std::string("Integrated -inf LUFS")) +
                          fixed("   LRA %.1f LU", m.loudnessRange) +
                          fixed("   True peak %.1f dBTP", m.truePeakMaxDBTP) +
                          fixed("   Duration %.1f s", m.durationSeconds);
    text(cr, summary, kMarginPt, 32, 11, 0.7, false);

    cairo_save(cr);
    cairo_translate(cr, plotX, plotY);
    cairo_rectangle(cr, 0, 0, plotW, plotH);
    cairo_set_source_rgb(cr, 0.075, 0.086, 0.106);
    cairo_fill(cr);

    // Grid.
    for (int v = 0; v >= -35; v -= 5) {
        const double y = yFor(v, plotH);
        cairo_move_to(cr, 0, y);
        cairo_line_to(cr, plotW, y);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.1);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
    }

    // Tiles: the whole file across the plot, 30 s to a tile.
    const auto& frames = m.frames;
    const std::int64_t perTile = LoudnessLiveTileStore::framesPerTile;
    const double seconds = std::max(double(frames.size()) / 10.0, 1.0);
    const double pxPerSec = plotW / seconds;
    const double tileW = pxPerSec * 30.0;
    LoudnessImageRenderer::Style style;  // the plug-in's defaults: true peak, four curves but RMS, markers
    cairo_save(cr);
    cairo_rectangle(cr, 0, 0, plotW, plotH);
    cairo_clip(cr);
    for (std::int64_t first = 0; first < std::int64_t(frames.size()); first += perTile) {
        const std::int64_t count = std::min<std::int64_t>(perTile, std::int64_t(frames.size()) - first);
        std::optional<LoudnessFrame> boundary;
        if (first + perTile < std::int64_t(frames.size())) boundary = frames[std::size_t(first + perTile)];
        auto image = LoudnessImageRenderer::renderCGImage(
            std::span<const LoudnessFrame>(frames.data() + first, std::size_t(count)), boundary, perTile,
            {std::max(tileW, 10.0), plotH}, kScale, style);
        if (!image) continue;
        const double x = pxPerSec * double(first) / 10.0;
        cairo_save(cr);
        cairo_translate(cr, x, 0);
        // The image's pixels stretched onto the tile's rectangle in points.
        cairo_scale(cr, tileW / image->width(), plotH / image->height());
        cairo_set_source_surface(cr, image->surface(), 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_paint(cr);
        cairo_restore(cr);
    }
    cairo_restore(cr);

    // Target lines of the streaming and broadcast platforms.
    const double dashes[] = {4.0, 3.0};
    for (const auto& platform : loudnessPlatforms()) {
        const double y = platform.lufs >= 3.0f ? 0.0 : plotH * (platform.lufs - 3.0) / -43.0;
        cairo_set_dash(cr, dashes, 2, 0);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
        cairo_set_source_rgb(cr, platform.color.red, platform.color.green, platform.color.blue);
        cairo_move_to(cr, 0, y);
        cairo_line_to(cr, plotW, y);
        cairo_stroke(cr);
        cairo_set_dash(cr, nullptr, 0, 0);
        text(cr, std::string(platform.lineLabel) + fixed(" %.0f", platform.lufs), 6, y - 8, 9, 0.8, false);
    }

    // dB scale on the right.
    for (int v = 0; v >= -35; v -= 5) {
        const double y = yFor(v, plotH);
        cairo_rectangle(cr, plotW + 4 - 2, y - 0.5, 4, 1);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.18);
        cairo_fill(cr);
        text(cr, std::to_string(v), plotW + 22, y, 10, 0.75, true);
    }
    cairo_restore(cr);

    cairo_surface_flush(surface.get());
    if (cairo_surface_write_to_png(surface.get(), path.c_str()) != CAIRO_STATUS_SUCCESS) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace zorva::cli
