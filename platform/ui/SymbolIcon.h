#pragma once
// The few symbol images the displays use, drawn as small vector icons in a
// square of the given point size: "slider.horizontal.3",
// "arrow.counterclockwise" and "xmark.circle.fill" (glyph in the primary
// colour over a disc in the secondary colour). An unknown name draws nothing.

#include <string>

#include "platform/ui/View.h"

namespace zorva::ui {

class SymbolIcon : public View {
public:
    SymbolIcon(std::string name, double pointSize, Color primary, Color secondary = Color::clear());

    static bool isKnown(const std::string& name);
    void setPrimary(Color c);
    const Color& primary() const { return primary_; }

    Size measure(const ProposedSize&) override { return {pointSize_, pointSize_}; }
    void draw(Canvas& canvas) override;
    // Draws a symbol into the square `box` of the canvas.
    static void drawSymbol(Canvas& canvas, const std::string& name, const Rect& box, Color primary, Color secondary);

private:
    std::string name_;
    double pointSize_;
    Color primary_;
    Color secondary_;
};

}  // namespace zorva::ui
