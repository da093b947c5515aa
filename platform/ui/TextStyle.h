#pragma once
// How a run of text looks: the system font (Inter) or a monospaced design,
// size in points, weight, OpenType digit and capital features, colour.

#include "platform/ui/Color.h"

namespace zorva::ui {

enum class FontWeight { regular = 400, medium = 500, semibold = 600, bold = 700 };

enum class SmallCaps {
    none,
    fromLowercase,  // smcp: lower-case letters become small capitals
    fromUppercase,  // c2sc + smcp: capitals become small capitals too
};

struct TextStyle {
    double size = 13;  // points
    FontWeight weight = FontWeight::regular;
    bool monospacedDigits = false;  // tnum
    bool monospacedDesign = false;  // a monospaced family instead of the system font
    SmallCaps smallCaps = SmallCaps::none;
    Color color = Color::white();
    bool operator==(const TextStyle&) const = default;

    // The system's text styles.
    static constexpr double kBodySize = 13;
    static constexpr double kCaptionSize = 10;
    static constexpr double kCaption2Size = 10;
    // Every scale's numbers: the dB and time axes of the history, the
    // spectrum's dB and frequency labels, the level meters' scale.
    static constexpr double kAxisLabelSize = 11;

    static TextStyle system(double size, FontWeight weight = FontWeight::regular, Color color = Color::white()) {
        TextStyle s;
        s.size = size, s.weight = weight, s.color = color;
        return s;
    }
    TextStyle withColor(Color c) const { TextStyle s = *this; s.color = c; return s; }
    TextStyle withMonospacedDigits() const { TextStyle s = *this; s.monospacedDigits = true; return s; }
    TextStyle withSmallCaps(SmallCaps caps) const { TextStyle s = *this; s.smallCaps = caps; return s; }
    TextStyle withMonospacedDesign() const { TextStyle s = *this; s.monospacedDesign = true; return s; }
};

}  // namespace zorva::ui
