#pragma once
// An sRGB colour with straight (not premultiplied) opacity, and the standard
// named colours of the dark appearance the displays are designed against.

namespace zorva::ui {

struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const Color&) const = default;

    constexpr Color withAlpha(double a) const { return {red, green, blue, a}; }
    // Multiplies the opacity (a colour "at 55 % of its opacity").
    constexpr Color fading(double factor) const { return {red, green, blue, alpha * factor}; }

    static constexpr Color rgb(double r, double g, double b, double a = 1) { return {r, g, b, a}; }
    static constexpr Color white(double a = 1) { return {1, 1, 1, a}; }
    static constexpr Color black(double a = 1) { return {0, 0, 0, a}; }
    static constexpr Color clear() { return {0, 0, 0, 0}; }

    // System colours (dark appearance).
    static constexpr Color systemRed() { return {1.0, 0.271, 0.227}; }
    static constexpr Color systemOrange() { return {1.0, 0.624, 0.039}; }
    static constexpr Color systemYellow() { return {1.0, 0.839, 0.039}; }
    static constexpr Color systemGreen() { return {0.188, 0.820, 0.345}; }
    static constexpr Color systemBlue() { return {0.039, 0.518, 1.0}; }
    // The system accent colour (blue unless the user chose another).
    static constexpr Color accent() { return systemBlue(); }
    // Secondary label colour: white at 55 %.
    static constexpr Color secondaryLabel() { return {0.922, 0.922, 0.961, 0.6}; }
};

// Linear interpolation of each component, for colour animations.
inline Color mix(const Color& from, const Color& to, double t) {
    return {from.red + (to.red - from.red) * t, from.green + (to.green - from.green) * t,
            from.blue + (to.blue - from.blue) * t, from.alpha + (to.alpha - from.alpha) * t};
}

}  // namespace zorva::ui
