#pragma once
// The main screen's backing scale factor: how many pixels make one point.
//
// On X11 that is the X resource database's Xft.dpi / 96, read over an XCB
// connection of the library's own (never Xlib, whose errors reach the host's
// process-wide handler). The window presenter reads its display the same way.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/Export.h"

struct xcb_connection_t;

namespace zorva {

// Xft.dpi / 96 of the display named by $DISPLAY; 1.0 when the display has no
// sane Xft.dpi; 2.0 when there is no display ($DISPLAY unset or empty, or no
// server answers), so that images rendered without a screen come out sharp
// on a high-density one later. Any thread; opens and closes a connection per
// call (about a millisecond), and a vanished server cannot raise SIGPIPE.
ZORVA_API double mainScreenScale();

// The scale of one display (null: $DISPLAY), or nothing when no server answers.
std::optional<double> displayScale(const char* displayName);

// The scale of the display on an open connection, read from the
// RESOURCE_MANAGER property of the given root window (one round trip).
double displayScale(xcb_connection_t* connection, std::uint32_t rootWindow);

// The scale that "Xft.dpi" in a RESOURCE_MANAGER string gives (the last one
// wins), or 1 when it is missing or not a sane density.
double scaleFromXResources(std::string_view resourceManager);

}  // namespace zorva
