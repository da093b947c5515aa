#pragma once
// The few named colours that several displays share (sRGB, opaque unless
// stated).

#include "platform/ui/Color.h"
#include "platform/ui/Paint.h"

namespace zorva::Theme {

// The page behind everything: top edge to bottom edge, from a deep violet to
// almost black.
const ui::LinearGradient& pageGradient();

// Settings panel background and the loudness readout column.
inline constexpr ui::Color panelTint = ui::Color::rgb(0.04, 0.022, 0.06);
// Dividers of the settings panel.
inline constexpr ui::Color cardDivider = ui::Color::white(0.08);
// Border of the settings panel.
inline constexpr ui::Color cardBorder = ui::Color::white(0.06);
// The loudness bar strip.
inline constexpr ui::Color accent = ui::Color::rgb(1.0, 0.824, 0.29);
// The custom loudness target.
inline constexpr ui::Color accentVioletLight = ui::Color::rgb(0.769, 0.545, 1.0);

}  // namespace zorva::Theme
