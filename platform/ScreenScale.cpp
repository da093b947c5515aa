/*
 * Works out the scale factor of an X11 display from the Xft.dpi entry in the resource text stored
 * as a property of the root window. mainScreenScale() takes the display name from the environment,
 * one displayScale() connects and finds the root window, the other fetches the property, and
 * scaleFromXResources() parses it. A display that answers without a usable entry counts as 1,
 * while mainScreenScale() gives 2 when there is no display to ask.
 */
#include "platform/ScreenScale.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/SigpipeGuard.h"

namespace zorva {
namespace {

constexpr double kNoDisplayScale = 2.0;
constexpr double kStandardDpi = 96.0;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

xcb_window_t rootOf(xcb_connection_t* c, int screenNumber) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; it.rem; xcb_screen_next(&it), ++i)
        if (i == screenNumber) return it.data->root;
    return XCB_WINDOW_NONE;
}

}  // namespace

double scaleFromXResources(std::string_view db) {
    // Lines of "name:<whitespace>value"; the last Xft.dpi wins, as in the
    // resource manager itself.
    double scale = 1.0;
    while (!db.empty()) {
        const std::size_t end = std::min(db.find('\n'), db.size());
        std::string_view line = db.substr(0, end);
        // Skips the newline as well, except after a last line that has none, where end + 1 would
        // run past the text.
        db.remove_prefix(std::min(end + 1, db.size()));
        constexpr std::string_view key = "Xft.dpi:";
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        double dpi = 0;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), dpi);
        // A malformed value leaves the scale found so far in place; a value of 144 gives 1.5.
        if (ec != std::errc() || !std::isfinite(dpi)) continue;
        // A sane range of densities (a quarter to four times the standard 96).
        if (dpi >= 24 && dpi <= 384) scale = dpi / kStandardDpi;
    }
    return scale;
}

double displayScale(xcb_connection_t* c, std::uint32_t rootWindow) {
    // The whole database is a few kilobytes; 256 KB is plenty.
    const auto cookie = xcb_get_property(c, 0, rootWindow, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1 << 16);
    std::unique_ptr<xcb_get_property_reply_t, FreeDeleter> reply(xcb_get_property_reply(c, cookie, nullptr));
    // A root window without the property answers with format 0, which counts as the standard
    // density.
    if (!reply || reply->format != 8) return 1.0;
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    return scaleFromXResources({data, std::size_t(xcb_get_property_value_length(reply.get()))});
}

std::optional<double> displayScale(const char* displayName) {
    const SigpipeGuard noSigpipe;
    int screenNumber = 0;
    // Never null: a failed connection comes back as an object in an error state, which still has
    // to be disconnected.
    xcb_connection_t* c = xcb_connect(displayName, &screenNumber);
    std::optional<double> scale;
    if (!xcb_connection_has_error(c)) {
        const xcb_window_t root = rootOf(c, screenNumber);
        if (root != XCB_WINDOW_NONE) scale = displayScale(c, root);
        // A server that vanished during the round trip answered nothing.
        if (xcb_connection_has_error(c)) scale.reset();
    }
    xcb_disconnect(c);
    return scale;
}

double mainScreenScale() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return kNoDisplayScale;
    return displayScale(display).value_or(kNoDisplayScale);
}

}  // namespace zorva
