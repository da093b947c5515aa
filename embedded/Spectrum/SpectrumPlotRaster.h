#pragma once
// Pixels of the spectrum plot, made directly rather than through the vector
// rasteriser. The plot is a function of x: bars are rectangles standing on
// the plot bottom, the curve has one level per point column. So it can be
// drawn column by column, each pixel written once or twice, where filling
// and stroking paths of hundreds of edges costs milliseconds a frame.
//
// Antialiasing is by coverage: horizontal at the ends of bars and curve,
// vertical at every top edge; a line is drawn in each pixel column as the
// span its segment covers there, widened by half its width above and below.
// Gradients are vertical, so their colour is one per pixel row.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Image.h"
#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"

typedef struct _cairo_surface cairo_surface_t;

namespace zorva {

class SpectrumPlotRaster {
public:
    // A vertical gradient from the plot top (topAlpha) to its bottom (bottomAlpha).
    struct Fill {
        ui::Color color;
        double topAlpha = 1;
        double bottomAlpha = 1;
    };

    // An image of `area` (view points; the pixels it touches on the device)
    // for a transform that only scales and translates, aligned to the
    // device's pixels: drawn 1:1 at imageRect().
    SpectrumPlotRaster(const ui::Rect& area, const ui::Affine& deviceTransform, double plotTop, double plotBottom);
    ~SpectrumPlotRaster();
    SpectrumPlotRaster(const SpectrumPlotRaster&) = delete;
    SpectrumPlotRaster& operator=(const SpectrumPlotRaster&) = delete;

    // Bars: rectangles from their tops down to the plot bottom, filled.
    void fillBars(const std::vector<double>& x, double width, const std::vector<double>& top, const Fill& fill);
    // Rectangles of one colour (peak markers), height in points.
    void fillRects(const std::vector<double>& x, double width, const std::vector<double>& top, double height,
                   ui::Color color);
    // The area under a curve through (x0 + c, y[c]), filled down to the plot bottom.
    void fillUnderCurve(double x0, const std::vector<double>& y, const Fill& fill);
    // The curve itself, `width` points wide.
    void strokeCurve(double x0, const std::vector<double>& y, double width, ui::Color color);

    // The pixels (once: the raster is empty afterwards), and where they go
    // in view coordinates.
    std::shared_ptr<const Image> image();
    ui::Rect imageRect() const { return imageRect_; }

private:
    struct Premul {
        float r = 0, g = 0, b = 0, a = 0;
    };
    double devX(double x) const { return sx_ * x + tx_; }
    double devY(double y) const { return sy_ * y + ty_; }
    // The fill's colour of every pixel row (rowColors_, rowPacked_).
    void rowColors(const Fill& fill);
    void blend(int x, int y, std::uint32_t src, std::uint32_t coverage256);
    // Adds the row's fill colour times coverage to a pixel.
    void put(int x, int y, float coverage);
    void add(int x, int y, std::uint32_t coverage256);
    void fillColumn(int c, int r0, int r1, double yTop, double yBottom, float cx);
    // The curve's device y at device x (linear between its points).
    double curveY(double x, double x0Dev, const std::vector<double>& y) const;

    int width_ = 0, height_ = 0;
    double sx_ = 1, sy_ = 1, tx_ = 0, ty_ = 0;  // view points → this image's pixels
    double plotTopPx_ = 0, plotBottomPx_ = 0;
    ui::Rect imageRect_;
    std::vector<Premul> rowColors_;
    std::vector<std::uint32_t> rowPacked_;
    cairo_surface_t* surface_ = nullptr;  // until image() hands it over
    std::uint32_t* pixels_ = nullptr;     // its premultiplied ARGB pixels
    std::size_t stride_ = 0;              // pixels per row
};

}  // namespace zorva
