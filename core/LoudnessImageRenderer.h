#pragma once
// Draws one tile of loudness history: the curves of a run of hop frames over
// the fixed scale +3 (top edge) … −40 (bottom edge), a tinted area under the
// short-term curve and clip markers hanging from the top edge. Stateless; the
// tile store calls it on its render queue, a view may call draw() with its
// own context.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/FFTConfig.h"
#include "core/LoudnessMeter.h"
#include "platform/Export.h"
#include "platform/Image.h"
#include "platform/ui/Color.h"

typedef struct _cairo cairo_t;

namespace zorva {

class ZORVA_API LoudnessImageRenderer {
public:
    LoudnessImageRenderer() = delete;

    // What a tile shows and on what.
    struct Style {
        PeakMode peakMode = PeakMode::truePeak;  // which peak the clip markers test
        bool showShortTerm = true;               // curve and the area under it
        bool showMomentary = true;
        bool showLongTerm = true;
        bool showRMS = false;
        bool showPeakMarkers = true;
        // Painted only when opaque (alpha ≥ 0.999); a translucent colour
        // leaves the tile transparent so the card behind shows through.
        RgbColor backgroundColor{0, 0, 0, 0};
        bool operator==(const Style&) const = default;
    };

    // A tile's size in points.
    struct TileSize {
        double width = 1000;
        double height = 500;
        bool operator==(const TileSize&) const = default;
    };

    // Draws into context, whose user space is width × height points with the
    // origin at the top-left and y growing downward; the context's state is
    // left as it was found. frames run oldest first, one per 100 ms; the
    // curve spans the share n / fullTileFrameCount of the width, or the whole
    // width up to x = width when the next tile's first frame is given as
    // nextBoundaryFrame (which is joined but not marked).
    static void draw(cairo_t* context, int width, int height, std::span<const LoudnessFrame> frames,
                     const std::optional<LoudnessFrame>& nextBoundaryFrame, std::int64_t fullTileFrameCount,
                     const Style& style);

    // A new image of one tile: max(10, ⌊width⌋) × max(10, ⌊height⌋) points at
    // max(scale, 1) pixels per point, ARGB32 premultiplied. The picture is
    // draw()'s, but its curves are rasterised straight into the new bitmap,
    // several times faster than through Cairo's paths (lines differ from
    // Cairo's only in edge anti-aliasing). A 1 × 1 transparent image when no
    // bitmap of that size can be made; no image only when not even that one
    // can.
    static std::shared_ptr<const Image> renderCGImage(std::span<const LoudnessFrame> frames,
                                                      const std::optional<LoudnessFrame>& nextBoundaryFrame,
                                                      std::int64_t fullTileFrameCount, TileSize tileSize, double scale,
                                                      const Style& style);

    // The y of a value on a plot `height` points high: +3 and above at 0,
    // −40 and below (and NaN) at height.
    static double yForValue(float value, int height);

    // The curves' colours (sRGB with the alpha they are drawn at); a
    // read-out of the same figure takes its curve's colour.
    struct Palette {
        ui::Color shortTermAreaTop, shortTermAreaBottom, shortTermLine, momentaryLine, rmsLine, longTermLine,
            peakMarkerFill;
    };
    static const Palette& palette();
    static ui::Color shortTermLineColor() { return palette().shortTermLine; }
    static ui::Color momentaryLineColor() { return palette().momentaryLine; }
};

}  // namespace zorva
