#pragma once
// The few symbol images the displays use, drawn as small vector icons in a
// square of the given point size: "slider.horizontal.3",
// "arrow.counterclockwise" and "xmark.circle.fill" (glyph in the primary
// colour over a disc in the secondary colour). An unknown name draws nothing.

#include <optional>
#include <string>

#include "platform/ui/Animation.h"
#include "platform/ui/View.h"

namespace zorva::ui {

class SymbolIcon : public View {
public:
    SymbolIcon(std::string name, double pointSize, Color primary, Color secondary = Color::clear());

    static bool isKnown(const std::string& name);
    // Changes the glyph colour, at once or over an animation (the colour is
    // interpolated component by component while it runs).
    void setPrimary(Color c, std::optional<Animation> animation = std::nullopt);
    // The colour being moved to, and the colour shown at `now`.
    const Color& primary() const { return primary_.target(); }
    Color primaryAt(double now) const { return primary_.value(now); }

    Size measure(const ProposedSize&) override { return {pointSize_, pointSize_}; }
    void draw(Canvas& canvas) override;
    // Draws a symbol into the square `box` of the canvas.
    static void drawSymbol(Canvas& canvas, const std::string& name, const Rect& box, Color primary, Color secondary);

private:
    std::string name_;
    double pointSize_;
    Animated<Color> primary_;
    Color secondary_;
};

}  // namespace zorva::ui
