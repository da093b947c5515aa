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
#include "core/LoudnessLiveTimeline.h"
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
// Under the plot: the time axis, the audio's time from the file's start.
constexpr double kTimeAxisPt = LoudnessLiveTimeline::kTimeAxisHeight;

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
    const int heightPx = int((kHeaderPt + kPlotHeightPt + kTimeAxisPt + kMarginPt) * kScale);
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, widthPx, heightPx), cairo_surface_destroy);
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> context(cairo_create(surface.get()), cairo_destroy);
    cairo_t* cr = context.get();
    cairo_scale(cr, kScale, kScale);
    ui::CairoCanvas canvas(cr);

    // The editor's dark page and card.
    cairo_set_source_rgb(cr, 0.055, 0.063, 0.078);
    cairo_paint(cr);

    // Each target's name at its line's right end, in a column of its own.
    double labelW = 0;
    for (const auto& platform : loudnessPlatforms())
        labelW = std::max(labelW, ui::TextLayout(std::string(platform.lineLabel),
                                                 LoudnessLiveTimeline::targetLabelStyle(ui::Color::white()))
                                      .size()
                                      .width);
    labelW = std::ceil(LoudnessLiveTimeline::kTargetLabelInset + labelW + 4);
    const double plotX = kMarginPt;
    const double plotY = kHeaderPt;
    const double plotW = kWidthPt - 2 * kMarginPt - kAxisWidthPt - labelW;
    const double plotH = kPlotHeightPt;

    // Header: what was measured.
    text(canvas, m.path, kMarginPt, 14, 12, 0.9, false, true);
    std::string summary = (m.integratedGated ? fixed("Integrated %.1f LUFS", m.integratedLUFS)
                                             : std::string("Integrated -inf LUFS")) +
                          fixed("   LRA %.1f LU", m.loudnessRange) +
                          fixed("   True peak %.1f dBTP", m.truePeakMaxDBTP) +
                          fixed("   Duration %.1f s", m.durationSeconds);
    text(canvas, summary, kMarginPt, 32, 11, 0.7, false);

    // Which target line is which: the platforms' names in their colours.
    double legendX = kWidthPt - kMarginPt;
    for (auto it = loudnessPlatforms().rbegin(); it != loudnessPlatforms().rend(); ++it) {
        const RgbColor& c = it->color;
        const ui::TextLayout legend(std::string(it->lineLabel) + fixed(" %.0f LUFS", it->lufs),
                                    ui::TextStyle::system(10, ui::FontWeight::medium, ui::Color::rgb(c.red, c.green, c.blue))
                                        .withMonospacedDigits());
        legendX -= legend.size().width;
        canvas.drawText(legend, {legendX, 32 - legend.size().height / 2.0});
        legendX -= 14;
    }

    cairo_save(cr);
    cairo_translate(cr, plotX, plotY);
    cairo_rectangle(cr, 0, 0, plotW, plotH);
    cairo_set_source_rgb(cr, 0.075, 0.086, 0.106);
    cairo_fill(cr);

    // The plug-in's own 30-second tiles, k-th from the start of the file,
    // rendered at the width the timeline gives a tile when the whole file
    // spans the plot.
    const auto& frames = m.frames;
    const std::int64_t perTile = LoudnessLiveTileStore::framesPerTile;
    const double seconds = std::max(double(frames.size()) / 10.0, 1.0);
    LoudnessLiveTimeline::Options options;
    options.secondsVisible = seconds;
    for (const auto& platform : loudnessPlatforms()) {
        const RgbColor& c = platform.color;
        options.targets.push_back(
            {platform.lufs, ui::Color::rgb(c.red, c.green, c.blue, c.opacity), std::string(platform.lineLabel)});
    }
    // The whole file is shown, its beginning as clearly as its end.
    options.leadingFadeWidth = 0;
    options.axisPosition = LoudnessLiveTimeline::AxisPosition::trailing;
    options.axisWidth = kAxisWidthPt;
    options.targetLabelWidth = labelW;
    options.timeAxis = LoudnessLiveTimeline::TimeAxis::sinceStart;
    options.timeAxisHeight = kTimeAxisPt;
    const ui::Size timelineSize{plotW + labelW + kAxisWidthPt, plotH + kTimeAxisPt};
    const double tileW = LoudnessLiveTimeline::geometry(timelineSize, options).tileWidth;
    LoudnessImageRenderer::Style style;  // the plug-in's defaults: true peak, four curves but RMS, markers
    LoudnessLiveTileStore::TileImages tiles;
    for (std::int64_t first = 0; first < std::int64_t(frames.size()); first += perTile) {
        const std::int64_t count = std::min<std::int64_t>(perTile, std::int64_t(frames.size()) - first);
        std::optional<LoudnessFrame> boundary;
        if (first + perTile < std::int64_t(frames.size())) boundary = frames[std::size_t(first + perTile)];
        auto image = LoudnessImageRenderer::renderCGImage(
            std::span<const LoudnessFrame>(frames.data() + first, std::size_t(count)), boundary, perTile,
            {std::max(tileW, 10.0), plotH}, kScale, style);
        if (image) tiles.emplace(first / perTile, std::move(image));
    }

    // The same drawing as the plug-in's loudness card: grid, tiles, target
    // lines with their names, the dB scale and the time axis, with the
    // newest audio (the file's end) at the plot's right edge.
    LoudnessLiveTimeline::drawTimeline(canvas, timelineSize, options, tiles, seconds);
    cairo_restore(cr);

    cairo_surface_flush(surface.get());
    if (cairo_surface_write_to_png(surface.get(), path.c_str()) != CAIRO_STATUS_SUCCESS) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace zorva::cli
