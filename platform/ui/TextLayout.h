#pragma once
// One line of text shaped by Pango in a given style: its logical size and
// baseline, and the Pango layout that the drawing back-ends render.
//
// Sizes are in points and independent of any device scale: metrics are
// unhinted so that the same text measures the same at every window scale.
// Main loop only (Pango's font map is per thread).

#include <memory>
#include <string>

#include "platform/ui/Geometry.h"
#include "platform/ui/TextStyle.h"

typedef struct _PangoLayout PangoLayout;

namespace zorva::ui {

class TextLayout {
public:
    TextLayout(std::string text, TextStyle style);

    const std::string& text() const { return text_; }
    const TextStyle& style() const { return style_; }
    // Logical extent of the line: advance width and line height.
    Size size() const { return size_; }
    // Distance from the top of the logical extent to the baseline.
    double baseline() const { return baseline_; }
    // Ink extent relative to the top-left of the logical extent.
    Rect inkBounds() const { return ink_; }
    PangoLayout* pangoLayout() const { return layout_.get(); }

    // The same shaped line in another colour: the colour is not part of the
    // Pango layout, so the copy shares it and nothing is shaped again.
    TextLayout withColor(Color color) const;

    // When the library unloads, once no thread of ours runs: frees the Pango
    // context each thread made for its layouts (a layout still alive keeps
    // its own). A thread that lays out text afterwards makes a new one.
    static void releaseSharedContexts();

private:
    std::string text_;
    TextStyle style_;
    std::shared_ptr<PangoLayout> layout_;
    Size size_;
    double baseline_ = 0;
    Rect ink_;
};

}  // namespace zorva::ui
