#pragma once
// A canvas that keeps every call with its geometry resolved to root
// coordinates, so that tests can say "the −23 LUFS line is drawn at
// y = 290.2 in (0.2, 0.8, 0.5)".

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Canvas.h"

namespace zorva::ui {

struct DrawOp {
    enum class Kind { fill, stroke, text, image, clip, beginLayer, endLayer };
    Kind kind = Kind::fill;
    Affine transform;      // the transform in force
    Path path;             // fill, stroke, clip: in root coordinates
    Rect bounds;           // root-coordinate bounding box of what is drawn
    Paint paint;           // gradient end points resolved to root coordinates
    StrokeStyle stroke;    // widths as given (in the local coordinates)
    double opacity = 1;    // product of the opacities of the enclosing layers
    std::string text;      // text: the string
    TextStyle textStyle;   // text: its style
    Point baseline;        // text: start of the baseline, root coordinates
    Rect inkBounds;        // text: root-coordinate box of the glyphs' ink
    // The bounding box of every clip in force, intersected (root
    // coordinates): what of `bounds` can show at all. None while unclipped.
    std::optional<Rect> clip;
    std::shared_ptr<const Image> image;  // image: the image drawn (bounds: its destination)
    LayerStyle layer;      // beginLayer: the style as given
    int layerDepth = 0;    // number of layers this call is inside

    // The solid colour (fill, stroke) or the text colour; clear for gradients.
    Color color() const;
    const LinearGradient* gradient() const { return std::get_if<LinearGradient>(&paint); }
};

class RecordingCanvas final : public Canvas {
public:
    void save() override;
    void restore() override;
    void concat(const Affine& t) override;
    Affine transform() const override { return state_.back().transform; }
    void clip(const Path& path) override;
    void fill(const Path& path, const Paint& paint) override;
    void stroke(const Path& path, const Paint& paint, const StrokeStyle& style) override;
    void drawText(const TextLayout& text, Point topLeft) override;
    void drawImage(const std::shared_ptr<const Image>& image, const Rect& dest, double opacity) override;
    void beginLayer(const LayerStyle& style) override;
    void endLayer() override;
    bool recordsVectors() const override { return true; }

    const std::vector<DrawOp>& ops() const { return ops_; }
    std::vector<const DrawOp*> ops(DrawOp::Kind kind) const;
    // Every text drawn, in order.
    std::vector<std::string> texts() const;
    // The first text op with exactly this string, or null.
    const DrawOp* findText(const std::string& text) const;
    void clear();

private:
    struct State {
        Affine transform;
        double opacity = 1;
        int depth = 0;
        std::optional<Rect> clip;  // root coordinates
    };
    DrawOp base(DrawOp::Kind kind) const;
    Paint resolve(const Paint& paint, const Rect& localBounds) const;
    std::vector<State> state_{State{}};
    std::vector<size_t> layerSaveDepth_;
    std::vector<DrawOp> ops_;
};

}  // namespace zorva::ui
