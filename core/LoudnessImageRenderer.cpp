#include "core/LoudnessImageRenderer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include <cairo.h>

#include "platform/ui/Color.h"

namespace zorva {

namespace {

// Curve styles, sRGB.
constexpr ui::Color shortTermAreaTop{0.2, 0.8, 0.5, 0.4};
constexpr ui::Color shortTermAreaBottom{0.2, 0.8, 0.5, 0.04};
constexpr ui::Color shortTermLine{0.2, 0.8, 0.5, 1.0};
constexpr ui::Color momentaryLine{1.0, 0.55, 0.1, 0.75};
constexpr ui::Color rmsLine{0.3, 0.8, 1.0, 0.65};
// The integrated read-out's yellow, the figure the long-term curve leads to.
constexpr ui::Color longTermLine{1.0, 0.824, 0.29, 0.9};
constexpr ui::Color peakMarkerFill{1.0, 0.231, 0.188, 1.0};
constexpr double shortTermWidthPt = 1.5;
constexpr double momentaryWidthPt = 1.0;
constexpr double rmsWidthPt = 1.0;
constexpr double longTermWidthPt = 1.5;
constexpr double markerHalfWidthPt = 3.0;
constexpr double markerHeightPt = 6.0;

// ---------------------------------------------------------------------------
// What a tile shows, in points: one y per column for each curve shown.

struct Curve {
    std::vector<double> ys;  // y of column x = 0, 1, …, lastColumn
    ui::Color colour;
    double widthPt;
};

struct TileGeometry {
    int width = 0;
    int height = 0;
    std::vector<double> areaYs;       // the short-term area's upper edge; empty when not shown
    std::vector<Curve> curves;        // in drawing order
    std::vector<double> markerXs;     // peak markers
};

// Where column x reads the frames: between frame i0 and i1 at fraction t.
struct ColumnSample {
    std::int64_t i0;
    std::int64_t i1;
    float t;
};

TileGeometry layoutTile(int width, int height, std::span<const LoudnessFrame> frames,
                        const std::optional<LoudnessFrame>& boundary, std::int64_t fullTileFrameCount,
                        const LoudnessImageRenderer::Style& style) {
    TileGeometry tile;
    tile.width = width;
    tile.height = height;
    const auto n = static_cast<std::int64_t>(frames.size());
    if (n == 0) return tile;
    const std::int64_t tileFrames = std::max<std::int64_t>(fullTileFrameCount, 1);
    const std::int64_t w = width;

    // The last column drawn: the whole width when the next tile's first frame
    // closes this tile, else only the share of the tile the frames cover.
    std::int64_t lastColumn = 0;
    if (boundary) {
        lastColumn = w;
    } else {
        const std::int64_t q = (n * w) / tileFrames;
        lastColumn = std::max<std::int64_t>(std::min<std::int64_t>(q + 1, w), 1) - 1;
    }

    if (lastColumn >= 0) {
        // Column x samples the tile at frame position x / (W − 1) · T; past the
        // last frame the boundary frame (or the last frame again) stands in.
        const std::int64_t lastIndex = boundary ? n : n - 1;
        const double columnSpan = static_cast<double>(std::max<std::int64_t>(w - 1, 1));
        std::vector<ColumnSample> columns(static_cast<std::size_t>(lastColumn + 1));
        for (std::int64_t x = 0; x <= lastColumn; ++x) {
            const double pos = (static_cast<double>(x) / columnSpan) * static_cast<double>(tileFrames);
            const std::int64_t i0 = std::clamp<std::int64_t>(static_cast<std::int64_t>(pos), 0, lastIndex);
            const std::int64_t i1 = std::clamp<std::int64_t>(i0 + 1, 0, lastIndex);
            columns[static_cast<std::size_t>(x)] = {i0, i1, static_cast<float>(pos - static_cast<double>(i0))};
        }
        auto valueOf = [&](float LoudnessFrame::*field, std::int64_t i) {
            if (i < n) return frames[static_cast<std::size_t>(i)].*field;
            return boundary ? (*boundary).*field : frames.back().*field;
        };
        auto sample = [&](float LoudnessFrame::*field) {
            std::vector<double> ys(columns.size());
            for (std::size_t x = 0; x < columns.size(); ++x) {
                const float v0 = valueOf(field, columns[x].i0);
                const float v1 = valueOf(field, columns[x].i1);
                ys[x] = LoudnessImageRenderer::yForValue(v0 + (v1 - v0) * columns[x].t, height);
            }
            return ys;
        };

        if (style.showShortTerm) {
            tile.areaYs = sample(&LoudnessFrame::shortTermLUFS);
            tile.curves.push_back({tile.areaYs, shortTermLine, shortTermWidthPt});
        }
        if (style.showMomentary) tile.curves.push_back({sample(&LoudnessFrame::momentaryLUFS), momentaryLine, momentaryWidthPt});
        if (style.showRMS) tile.curves.push_back({sample(&LoudnessFrame::rmsDBFS), rmsLine, rmsWidthPt});
        if (style.showLongTerm) tile.curves.push_back({sample(&LoudnessFrame::longTermLUFS), longTermLine, longTermWidthPt});
    }

    if (style.showPeakMarkers) {
        // A frame at or above full scale hangs a marker at its own position;
        // the boundary frame belongs to the next tile and is not marked.
        const auto peakField =
            style.peakMode == PeakMode::truePeak ? &LoudnessFrame::truePeakDBTP : &LoudnessFrame::samplePeakDBFS;
        for (std::int64_t i = 0; i < n; ++i)
            if (frames[static_cast<std::size_t>(i)].*peakField >= 0.0f)
                tile.markerXs.push_back(static_cast<double>(w) * static_cast<double>(i) / static_cast<double>(tileFrames));
    }
    return tile;
}

// The gradient's opacity at a height y of a plot `height` points high, and
// none past either end.
double areaAlphaAt(double yPt, double height) {
    if (!(yPt >= 0.0) || !(yPt <= height) || !(height > 0.0)) return 0.0;
    return shortTermAreaTop.alpha + (shortTermAreaBottom.alpha - shortTermAreaTop.alpha) * (yPt / height);
}

void setSource(cairo_t* cr, const ui::Color& c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

// ---------------------------------------------------------------------------
// Drawing as Cairo paths, into any context.

void paintBackground(cairo_t* cr, const TileGeometry& tile, const RgbColor& bg) {
    // A translucent background is not painted at all.
    if (!(bg.opacity >= 0.999)) return;
    cairo_set_source_rgba(cr, bg.red, bg.green, bg.blue, bg.opacity);
    cairo_rectangle(cr, 0.0, 0.0, tile.width, tile.height);
    cairo_fill(cr);
}

// One point per column, one point apart, starting at x = 0. Columns between
// two frames lie on one straight line (the values are interpolated), and a
// slow curve barely bends from one column to the next: such points are left
// out when the line past them stays within a hundredth of a point of them,
// which changes no pixel but spares the rasteriser most of the edges.
void addPolyline(cairo_t* cr, const std::vector<double>& ys) {
    constexpr double tolerancePt = 0.01;
    const std::size_t n = ys.size();
    cairo_move_to(cr, 0.0, ys[0]);
    std::size_t anchor = 0;
    // Slopes from the anchor that pass every skipped point within tolerance.
    double lowSlope = -std::numeric_limits<double>::infinity();
    double highSlope = std::numeric_limits<double>::infinity();
    for (std::size_t x = 1; x < n; ++x) {
        double run = static_cast<double>(x - anchor);
        const double slope = (ys[x] - ys[anchor]) / run;
        if (slope < lowSlope || slope > highSlope) {
            anchor = x - 1;
            cairo_line_to(cr, static_cast<double>(anchor), ys[anchor]);
            lowSlope = -std::numeric_limits<double>::infinity();
            highSlope = std::numeric_limits<double>::infinity();
            run = 1.0;
        }
        lowSlope = std::max(lowSlope, (ys[x] - tolerancePt - ys[anchor]) / run);
        highSlope = std::min(highSlope, (ys[x] + tolerancePt - ys[anchor]) / run);
    }
    if (n > 1) cairo_line_to(cr, static_cast<double>(n - 1), ys[n - 1]);
}

// The area between the short-term curve and the bottom edge, filled with the
// vertical gradient over the full plot height (filling with the gradient as
// source paints what clipping to the area and painting the gradient would).
void fillAreaPath(cairo_t* cr, const TileGeometry& tile) {
    const double lastX = static_cast<double>(tile.areaYs.size() - 1);
    cairo_new_path(cr);
    addPolyline(cr, tile.areaYs);
    cairo_line_to(cr, lastX, tile.height);
    cairo_line_to(cr, 0.0, tile.height);
    cairo_close_path(cr);

    cairo_pattern_t* gradient = cairo_pattern_create_linear(0.0, 0.0, 0.0, tile.height);
    cairo_pattern_add_color_stop_rgba(gradient, 0.0, shortTermAreaTop.red, shortTermAreaTop.green,
                                      shortTermAreaTop.blue, shortTermAreaTop.alpha);
    cairo_pattern_add_color_stop_rgba(gradient, 1.0, shortTermAreaBottom.red, shortTermAreaBottom.green,
                                      shortTermAreaBottom.blue, shortTermAreaBottom.alpha);
    cairo_pattern_set_extend(gradient, CAIRO_EXTEND_NONE);
    cairo_set_source(cr, gradient);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_fill(cr);
    cairo_pattern_destroy(gradient);
}

void strokeCurvePath(cairo_t* cr, const Curve& curve) {
    cairo_new_path(cr);
    addPolyline(cr, curve.ys);
    setSource(cr, curve.colour);
    cairo_set_line_width(cr, curve.widthPt);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
}

// Markers: 6-point-wide triangles hanging from the top edge, pointing down,
// filled at once.
void fillMarkers(cairo_t* cr, const TileGeometry& tile) {
    if (tile.markerXs.empty()) return;
    cairo_new_path(cr);
    for (const double x : tile.markerXs) {
        cairo_move_to(cr, x - markerHalfWidthPt, 0.0);
        cairo_line_to(cr, x + markerHalfWidthPt, 0.0);
        cairo_line_to(cr, x, markerHeightPt);
        cairo_close_path(cr);
    }
    setSource(cr, peakMarkerFill);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_fill(cr);
}

// ---------------------------------------------------------------------------
// Drawing straight into the pixels of a new tile.
//
// A tile is re-rendered up to ten times a second. Cairo's general path
// rasteriser spends most of a tile's time on the long polylines (a thousand
// short segments each, a noisy momentary curve crossing most pixel rows many
// times) and on compositing the gradient over the area, so for the tile's own
// bitmap the curves are rasterised here, where their shape is known:
//
// - A line of half width r with round caps and joins is every point within r
//   of the polyline. A pixel's coverage is how far its centre lies inside
//   distance r + ½ of the polyline, at most 1: exact for level edges, within a
//   few percent at slopes.
// - The area is, in each pixel column, everything below the curve's height
//   at the column centre; its upper edge lies under the opaque short-term
//   line drawn next. Its opacity is the gradient's at the row.
//
// Colours are composited "over" in premultiplied 8-bit, as Cairo does. The
// background and the markers are still drawn by Cairo.
class TilePixels {
public:
    TilePixels(cairo_surface_t* surface, double scale)
        : data_(reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(surface))),
          strideWords_(cairo_image_surface_get_stride(surface) / 4),
          width_(cairo_image_surface_get_width(surface)),
          height_(cairo_image_surface_get_height(surface)),
          scale_(scale) {}

    bool usable() const { return data_ != nullptr && width_ > 0 && height_ > 0; }
    std::uint32_t at(int x, int y) const { return data_[static_cast<std::ptrdiff_t>(y) * strideWords_ + x]; }

    // The area is the first thing drawn after the background, so it lies on
    // the `underlying` pixel everywhere within paintedWidthPx × paintedHeightPx.
    void fillArea(const TileGeometry& tile, std::uint32_t underlying, double paintedWidthPx,
                  double paintedHeightPx) {
        const std::vector<double>& ys = tile.areaYs;
        const std::size_t n = ys.size();
        if (n < 2) return;  // no width
        const double rightX = scale_ * static_cast<double>(n - 1);
        const double bottomY = scale_ * static_cast<double>(tile.height);
        const int columns = static_cast<int>(std::min<double>(width_, std::ceil(rightX)));
        const int rowEnd = static_cast<int>(std::min<double>(height_, std::ceil(bottomY)));
        if (columns <= 0 || rowEnd <= 0) return;
        // Pixels wholly inside the area's and the background's extent.
        const int wholeColumns = static_cast<int>(std::floor(std::min({rightX, paintedWidthPx, double(width_)})));
        const int wholeRows = static_cast<int>(std::floor(std::min({bottomY, paintedHeightPx, double(height_)})));

        // Per column: the curve's height at the column centre, the first row
        // it touches and the share of the column inside the area.
        std::vector<double> topY(static_cast<std::size_t>(columns));
        std::vector<int> topRow(static_cast<std::size_t>(columns));
        int firstRow = rowEnd;
        for (int column = 0; column < columns; ++column) {
            const double u = std::min((column + 0.5) / scale_, static_cast<double>(n - 1));
            const std::size_t k = std::min(static_cast<std::size_t>(u), n - 2);
            const double y = scale_ * (ys[k] + (ys[k + 1] - ys[k]) * (u - static_cast<double>(k)));
            topY[static_cast<std::size_t>(column)] = y;
            topRow[static_cast<std::size_t>(column)] = std::max(0, static_cast<int>(std::floor(y)));
            firstRow = std::min(firstRow, topRow[static_cast<std::size_t>(column)]);
        }
        // Columns go in blocks. In a row above the curve throughout a block
        // the block is left alone; in a row below it throughout, on the
        // underlying colour, it is one fill of that row's pixel.
        constexpr int blockColumns = 32;
        struct Block {
            int firstTopRow;
            int lastTopRow;
        };
        std::vector<Block> blocks;
        for (int block = 0; block < columns; block += blockColumns) {
            Block b{rowEnd, 0};
            for (int column = block; column < std::min(columns, block + blockColumns); ++column) {
                b.firstTopRow = std::min(b.firstTopRow, topRow[static_cast<std::size_t>(column)]);
                b.lastTopRow = std::max(b.lastTopRow, topRow[static_cast<std::size_t>(column)]);
            }
            blocks.push_back(b);
        }

        for (int row = firstRow; row < rowEnd; ++row) {
            const float alpha = static_cast<float>(areaAlphaAt((row + 0.5) / scale_, tile.height) *
                                                   std::clamp(bottomY - row, 0.0, 1.0));
            const std::uint32_t whole = over(underlying, shortTermAreaTop, alpha);
            std::uint32_t* line = data_ + static_cast<std::ptrdiff_t>(row) * strideWords_;
            for (int block = 0; block < columns; block += blockColumns) {
                const int blockEnd = std::min(columns, block + blockColumns);
                const Block& b = blocks[static_cast<std::size_t>(block / blockColumns)];
                if (row < b.firstTopRow) continue;
                if (row > b.lastTopRow && row < wholeRows && blockEnd <= wholeColumns) {
                    std::fill(line + block, line + blockEnd, whole);
                    continue;
                }
                for (int column = block; column < blockEnd; ++column) {
                    if (row < topRow[static_cast<std::size_t>(column)]) continue;
                    const double share = std::clamp(row + 1.0 - topY[static_cast<std::size_t>(column)], 0.0, 1.0) *
                                         std::clamp(rightX - column, 0.0, 1.0);
                    std::uint32_t& pixel = line[column];
                    pixel = (share >= 1.0 && pixel == underlying) ? whole : over(pixel, shortTermAreaTop, alpha * share);
                }
            }
        }
    }

    void strokeCurve(const Curve& curve) {
        const std::size_t n = curve.ys.size();
        if (n < 2) return;  // a lone point strokes nothing
        const double s = scale_;
        const double radius = 0.5 * curve.widthPt * s;
        const double reach = radius + 0.5;  // a pixel centre farther away is not covered
        const double reach2 = reach * reach;

        // Segment k runs from point k to point k + 1, one column (s pixels) apart.
        struct Segment {
            double ax, ay, dy, inverseLength2, low, high;  // low/high: rows it can touch
        };
        std::vector<Segment> segments(n - 1);
        for (std::size_t k = 0; k + 1 < n; ++k) {
            const double ay = s * curve.ys[k], by = s * curve.ys[k + 1];
            segments[k] = {s * static_cast<double>(k), ay, by - ay, 1.0 / (s * s + (by - ay) * (by - ay)),
                           std::min(ay, by) - reach, std::max(ay, by) + reach};
        }
        const auto lastSegment = static_cast<std::int64_t>(segments.size()) - 1;
        const int columnEnd = static_cast<int>(std::min<double>(width_, std::ceil(s * static_cast<double>(n - 1) + reach)));

        for (int column = 0; column < columnEnd; ++column) {
            const double cx = column + 0.5;
            // Segments whose x span comes within reach of the column centre.
            const auto kFirst = std::clamp<std::int64_t>(
                static_cast<std::int64_t>(std::ceil((cx - reach) / s - 1.0)), 0, lastSegment);
            const auto kLast =
                std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((cx + reach) / s)), 0, lastSegment);
            double low = std::numeric_limits<double>::infinity(), high = -low;
            for (std::int64_t k = kFirst; k <= kLast; ++k) {
                low = std::min(low, segments[static_cast<std::size_t>(k)].low);
                high = std::max(high, segments[static_cast<std::size_t>(k)].high);
            }
            const int rowFirst = std::max(0, static_cast<int>(std::floor(low)));
            const int rowEnd = static_cast<int>(std::min<double>(height_, std::ceil(high)));
            for (int row = rowFirst; row < rowEnd; ++row) {
                const double cy = row + 0.5;
                double nearest2 = reach2;
                for (std::int64_t k = kFirst; k <= kLast; ++k) {
                    const Segment& g = segments[static_cast<std::size_t>(k)];
                    if (cy < g.low || cy > g.high) continue;
                    const double px = cx - g.ax, py = cy - g.ay;
                    const double t = std::clamp((px * s + py * g.dy) * g.inverseLength2, 0.0, 1.0);
                    const double ex = px - t * s, ey = py - t * g.dy;
                    nearest2 = std::min(nearest2, ex * ex + ey * ey);
                }
                if (nearest2 >= reach2) continue;
                const double coverage = std::min(reach - std::sqrt(nearest2), 1.0);
                std::uint32_t& pixel = data_[static_cast<std::ptrdiff_t>(row) * strideWords_ + column];
                pixel = over(pixel, curve.colour, curve.colour.alpha * coverage);
            }
        }
    }

private:
    // The colour at `opacity` over a premultiplied ARGB32 pixel.
    static std::uint32_t over(std::uint32_t pixel, const ui::Color& colour, double opacity) {
        const float a = static_cast<float>(opacity);
        const float keep = 1.0f - a;
        auto channel = [&](int shift, double source) {
            const float v = static_cast<float>(source) * a * 255.0f + static_cast<float>((pixel >> shift) & 0xFFu) * keep;
            return static_cast<std::uint32_t>(std::min(255.0f, v + 0.5f)) << shift;
        };
        return channel(24, 1.0) | channel(16, colour.red) | channel(8, colour.green) | channel(0, colour.blue);
    }

    std::uint32_t* data_;
    std::ptrdiff_t strideWords_;
    int width_;
    int height_;
    double scale_;
};

std::shared_ptr<const Image> fallbackImage() {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    return Image::adopt(surface, 1.0);  // none when even this fails
}

}  // namespace

const LoudnessImageRenderer::Palette& LoudnessImageRenderer::palette() {
    static const Palette colours{shortTermAreaTop, shortTermAreaBottom, shortTermLine, momentaryLine,
                                 rmsLine,          longTermLine,        peakMarkerFill};
    return colours;
}

double LoudnessImageRenderer::yForValue(float value, int height) {
    const float r = (value - 3.0f) / -43.0f;
    if (!(r < 1.0f)) return static_cast<double>(height);  // at or below −40, or NaN
    if (r >= 0.0f) return static_cast<double>(height) * static_cast<double>(r);
    return 0.0;  // above +3
}

void LoudnessImageRenderer::draw(cairo_t* cr, int width, int height, std::span<const LoudnessFrame> frames,
                                 const std::optional<LoudnessFrame>& nextBoundaryFrame,
                                 std::int64_t fullTileFrameCount, const Style& style) {
    if (!cr || cairo_status(cr) != CAIRO_STATUS_SUCCESS) return;
    TileGeometry tile;
    try {
        tile = layoutTile(width, height, frames, nextBoundaryFrame, fullTileFrameCount, style);
    } catch (const std::bad_alloc&) {
        return;  // a plot too wide to lay out draws nothing
    }
    cairo_save(cr);
    paintBackground(cr, tile, style.backgroundColor);
    if (!tile.areaYs.empty()) fillAreaPath(cr, tile);
    for (const Curve& curve : tile.curves) strokeCurvePath(cr, curve);
    fillMarkers(cr, tile);
    cairo_restore(cr);
}

std::shared_ptr<const Image> LoudnessImageRenderer::renderCGImage(std::span<const LoudnessFrame> frames,
                                                                  const std::optional<LoudnessFrame>& nextBoundaryFrame,
                                                                  std::int64_t fullTileFrameCount, TileSize tileSize,
                                                                  double scale, const Style& style) {
    const double widthPt = std::max(10.0, std::trunc(tileSize.width));
    const double heightPt = std::max(10.0, std::trunc(tileSize.height));
    const double s = scale > 1.0 ? scale : 1.0;  // also for a scale that is not a number
    const double widthPx = std::max(1.0, std::round(s * widthPt));
    const double heightPx = std::max(1.0, std::round(s * heightPt));
    // Sizes beyond an int (or not finite) are beyond any bitmap; Cairo itself
    // refuses anything over 32767 pixels a side.
    constexpr double maxSide = static_cast<double>(std::numeric_limits<int>::max());
    if (!(widthPx <= maxSide) || !(heightPx <= maxSide)) return fallbackImage();

    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(widthPx), static_cast<int>(heightPx));
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return fallbackImage();
    }
    cairo_t* cr = cairo_create(surface);
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        return fallbackImage();
    }
    // Image surfaces already have a top-left origin; only points become pixels.
    cairo_scale(cr, s, s);

    // What draw() does, with the curves rasterised into the pixels directly.
    bool drawn = false;
    try {
        const TileGeometry tile = layoutTile(static_cast<int>(widthPt), static_cast<int>(heightPt), frames,
                                             nextBoundaryFrame, fullTileFrameCount, style);
        paintBackground(cr, tile, style.backgroundColor);
        cairo_surface_flush(surface);
        TilePixels pixels(surface, s);
        if (pixels.usable()) {
            // Under the area lies the background wherever it was painted
            // whole, or, without one, nothing at all.
            if (!tile.areaYs.empty()) {
                if (style.backgroundColor.opacity >= 0.999)
                    pixels.fillArea(tile, pixels.at(0, 0), s * widthPt, s * heightPt);
                else
                    pixels.fillArea(tile, 0u, widthPx, heightPx);
            }
            for (const Curve& curve : tile.curves) pixels.strokeCurve(curve);
            cairo_surface_mark_dirty(surface);
            fillMarkers(cr, tile);
            drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
        }
    } catch (const std::bad_alloc&) {
        drawn = false;  // out of memory for the curves: the 1 × 1 image below
    }
    cairo_destroy(cr);
    if (!drawn) {
        cairo_surface_destroy(surface);
        return fallbackImage();
    }
    auto image = Image::adopt(surface, s);
    return image ? image : fallbackImage();
}

}  // namespace zorva
