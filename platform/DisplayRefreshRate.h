#pragma once
// The refresh rate of the monitor that shows a window, read through the X
// server's RandR extension over an XCB connection of the library's own: the
// display rate the frame clock ticks at.
//
// A mode's rate is its pixel clock over its total (visible and blanking)
// pixels per frame: dot_clock / (htotal × vtotal), doubled for an
// interlaced mode (two fields per frame) and halved for a double-scanned
// one. Servers that do not know their timings (a virtual framebuffer) give
// modes without a clock; the rate is then unknown.

#include <cstdint>
#include <optional>

struct xcb_connection_t;

namespace zorva {

// Hz of the CRTC that shows the centre of `window` (any window of the
// screen whose root is `rootWindow`; the root itself for none in particular),
// else of the primary output's CRTC, else of the first CRTC that shows
// anything. Nothing when the server has no RandR 1.2 and its RandR 1.0
// screen rate is 0, or when the chosen mode has no timings. A few round trips.
std::optional<double> displayRefreshRateHz(xcb_connection_t* connection, std::uint32_t rootWindow,
                                           std::uint32_t window);

// The rate of one mode from its timings (RandR mode flags), or nothing when
// they are missing or absurd.
std::optional<double> modeRefreshRateHz(std::uint32_t dotClockHz, std::uint16_t htotal, std::uint16_t vtotal,
                                        std::uint32_t modeFlags);

}  // namespace zorva
