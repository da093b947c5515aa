#pragma once
// A line of text at its natural size. A frame around it decides trailing or
// centred alignment in a fixed width. Rotation is visual (about the centre)
// and does not change the layout.

#include "platform/ui/TextLayout.h"
#include "platform/ui/View.h"

namespace zorva::ui {

class Text : public View {
public:
    Text(std::string text, TextStyle style) : layout_(std::move(text), style) {}

    const std::string& text() const { return layout_.text(); }
    const TextStyle& style() const { return layout_.style(); }
    const TextLayout& layout() const { return layout_; }
    void setText(std::string text);
    void setStyle(const TextStyle& style);
    void setColor(const Color& color);
    void setRotation(double radians);
    // Keeps the view this wide whatever it shows, the line centred in it: a
    // readout whose text changes every few frames then needs a redraw of its
    // own rectangle, never a new layout of the window. A line wider than
    // this overflows evenly on both sides. None: as wide as the line.
    void setFixedWidth(std::optional<double> width);

    Size measure(const ProposedSize&) override;
    std::optional<double> firstBaseline() const override;
    Rect drawingBounds() const override;
    void draw(Canvas& canvas) override;

    // Draws a layout so that the point `unitAnchor` of its logical extent
    // ((0,0) top-left, (0.5,0.5) centre, (0,1) bottom-left) lies at `at`,
    // rotated by `radians` about that point (negative turns counter-clockwise,
    // so −π/2 reads upwards).
    static void drawAnchored(Canvas& canvas, const TextLayout& layout, Point at, Point unitAnchor = {0.5, 0.5},
                             double radians = 0);

private:
    Point origin() const;
    // Lays out again when the view's size changes, redraws the old and the new line.
    void replaceLayout(TextLayout layout);
    TextLayout layout_;
    double rotation_ = 0;
    std::optional<double> fixedWidth_;
};

inline std::shared_ptr<Text> text(std::string s, TextStyle style) { return make<Text>(std::move(s), style); }

}  // namespace zorva::ui
