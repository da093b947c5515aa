#pragma once
// A static layer (a scale, a grid, a track) drawn once per size and pixel
// density, kept as an image and copied from there on every redraw.
//
// The image is made for the canvas's current transform and aligned to its
// pixel grid, so a copy gives the pixels that drawing directly would have
// given, crisp at any window scale. A change of the area, the scale or the
// layer's sub-pixel position draws it anew. A recording canvas gets the
// drawing calls themselves (tests see the geometry), and so does a
// transform that rotates or skews. Main loop only.

#include <functional>
#include <memory>
#include <optional>

#include "platform/Image.h"
#include "platform/ui/Canvas.h"

namespace zorva::ui {

class CachedLayer {
public:
    using Draw = std::function<void(Canvas& canvas)>;

    // Paints what `draw` draws inside `area` (current coordinates; nothing
    // outside it is kept): from the image when it was made for the same area
    // at the same scale and pixel phase, otherwise after drawing it anew.
    void paint(Canvas& canvas, const Rect& area, const Draw& draw);
    // Forgets the image: the layer's content changed.
    void invalidate();
    // How many images were drawn so far.
    int imagesMade() const { return imagesMade_; }

private:
    struct Key {
        Rect area;
        double scaleX = 1, scaleY = 1;  // pixels per point
        double phaseX = 0, phaseY = 0;  // the area's offset from the pixel grid, pixels
        bool operator==(const Key&) const = default;
    };
    std::optional<Key> key_;
    std::shared_ptr<const Image> image_;
    int imagesMade_ = 0;
};

}  // namespace zorva::ui
