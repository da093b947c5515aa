#pragma once
// The symbol images the displays use, drawn as small vector icons of ours in
// a square of the given point size. Each case is named after the system
// symbol it stands for:
//
//   sliderHorizontal3      "slider.horizontal.3": three rails with knobs (the settings toggle)
//   arrowCounterclockwise  "arrow.counterclockwise": an open circle with its arrowhead (Reset)
//   xmarkCircleFill        "xmark.circle.fill": a cross over a filled disc (closing the
//                          spectrum cursor); the disc is drawn in the secondary colour

#include <optional>
#include <string_view>

#include "platform/ui/Animation.h"
#include "platform/ui/View.h"

namespace zorva::ui {

enum class Symbol { sliderHorizontal3, arrowCounterclockwise, xmarkCircleFill };

// The system name a symbol stands for ("xmark.circle.fill").
std::string_view systemName(Symbol symbol);

class SymbolIcon : public View {
public:
    SymbolIcon(Symbol symbol, double pointSize, Color primary, Color secondary = Color::clear());

    Symbol symbol() const { return symbol_; }
    // Changes the glyph colour, at once or over an animation (the colour is
    // interpolated component by component while it runs).
    void setPrimary(Color c, std::optional<Animation> animation = std::nullopt);
    // The colour being moved to, and the colour shown at `now`.
    const Color& primary() const { return primary_.target(); }
    Color primaryAt(double now) const { return primary_.value(now); }

    Size measure(const ProposedSize&) override { return {pointSize_, pointSize_}; }
    void draw(Canvas& canvas) override;
    // Draws a symbol into the square `box` of the canvas.
    static void drawSymbol(Canvas& canvas, Symbol symbol, const Rect& box, Color primary, Color secondary);

private:
    Symbol symbol_;
    double pointSize_;
    Animated<Color> primary_;
    Color secondary_;
};

}  // namespace zorva::ui
