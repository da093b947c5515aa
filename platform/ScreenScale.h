#pragma once
// The main screen's backing scale factor: how many pixels make one point.

#include "platform/Export.h"

namespace zorva {

// 2.0 when no X display is named ($DISPLAY unset or empty), so that
// offscreen images rendered without a screen come out sharp on a high-density
// one later; 1.0 when a display is named. This reads no X resources: the view
// layer, which owns the display connection, supplies the display's real
// factor (Xft.dpi / 96) where it knows it.
ZORVA_API double mainScreenScale();

}  // namespace zorva
