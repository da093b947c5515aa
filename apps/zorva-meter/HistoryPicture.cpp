#include "HistoryPicture.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>

#include "core/FFTConfig.h"
#include "core/LoudnessImageRenderer.h"
#include "core/LoudnessLiveTileStore.h"
#include "platform/ui/CairoCanvas.h"
#include "platform/ui/TextLayout.h"

namespace zorva::cli {

namespace {

// Picture geometry in points; drawn at two pixels per point.
constexpr double kScale = 2.0;
constexpr double kWidthPt = 1400.0;
constexpr double kHeaderPt = 44.0;
constexpr double kPlotHeightPt = 360.0;
constexpr double kAxisWidthPt = 50.0;
constexpr double kMarginPt = 16.0;

// The timeline's vertical scale in the plot: +3 at the top, −40 at the bottom.
double yFor(double value) { return LoudnessImageRenderer::yForValue(float(value), int(kPlotHeightPt)); }

// One line of white text, vertically centred on y, starting at x or centred on it.
void text(ui::CairoCanvas& canvas, const std::string& s, double x, double y, double sizePt, double alpha,
          bool centred, bool bold = false) {
    const ui::TextLayout layout(
        s, ui::TextStyle::system(sizePt, bold ? ui::FontWeight::semibold : ui::FontWeight::medium,
                                 ui::Color::white(alpha))
               .withMonospacedDigits());
    const ui::Size size = layout.size();
    canvas.drawText(layout, {centred ? x - size.width / 2.0 : x, y - size.height / 2.0});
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
    ui::CairoCanvas canvas(cr);

    // The editor's dark page and card.
    cairo_set_source_rgb(cr, 0.055, 0.063, 0.078);
    cairo_paint(cr);

    const double plotX = kMarginPt;
    const double plotY = kHeaderPt;
    const double plotW = kWidthPt - 2 * kMarginPt - kAxisWidthPt;
    const double plotH = kPlotHeightPt;

    // Header: what was measured.
    text(canvas, m.path, kMarginPt, 14, 12, 0.9, false, true);
    std::string summary = (m.integratedGated ? fixed("Integrated %.1f LUFS", m.integratedLUFS)
                                             : std::string("Integrated -inf LUFS")) +
                          fixed("   LRA %.1f LU", m.loudnessRange) +
                          fixed("   True peak %.1f dBTP", m.truePeakMaxDBTP) +
                          fixed("   Duration %.1f s", m.durationSeconds);
    text(canvas, summary, kMarginPt, 32, 11, 0.7, false);

    cairo_save(cr);
    cairo_translate(cr, plotX, plotY);
    cairo_rectangle(cr, 0, 0, plotW, plotH);
    cairo_set_source_rgb(cr, 0.075, 0.086, 0.106);
    cairo_fill(cr);

    // Grid.
    for (int v = 0; v >= -35; v -= 5) {
        const double y = yFor(v);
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
        // The image's pixels stretched onto the tile's rectangle in points.
        canvas.drawImage(image, {pxPerSec * double(first) / 10.0, 0, tileW, plotH}, 1.0);
    }
    cairo_restore(cr);

    // Target lines of the streaming and broadcast platforms.
    const double dashes[] = {4.0, 3.0};
    for (const auto& platform : loudnessPlatforms()) {
        const double y = yFor(platform.lufs);
        cairo_set_dash(cr, dashes, 2, 0);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
        cairo_set_source_rgb(cr, platform.color.red, platform.color.green, platform.color.blue);
        cairo_move_to(cr, 0, y);
        cairo_line_to(cr, plotW, y);
        cairo_stroke(cr);
        cairo_set_dash(cr, nullptr, 0, 0);
        text(canvas, std::string(platform.lineLabel) + fixed(" %.0f", platform.lufs), 6, y - 8, 9, 0.8, false);
    }

    // dB scale on the right.
    for (int v = 0; v >= -35; v -= 5) {
        const double y = yFor(v);
        cairo_rectangle(cr, plotW + 4 - 2, y - 0.5, 4, 1);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.18);
        cairo_fill(cr);
        text(canvas, std::to_string(v), plotW + 22, y, 10, 0.75, true);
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
