#include "platform/DisplayRefreshRate.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace zorva {

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Rates outside this range are not a monitor's (broken timings).
constexpr double kMinPlausibleHz = 10.0;
constexpr double kMaxPlausibleHz = 1000.0;

struct Crtc {
    xcb_randr_crtc_t id;
    Reply<xcb_randr_get_crtc_info_reply_t> info;
};

bool showsPoint(const xcb_randr_get_crtc_info_reply_t& c, int x, int y) {
    return c.mode != XCB_NONE && x >= c.x && y >= c.y && x < c.x + int(c.width) && y < c.y + int(c.height);
}

}  // namespace

std::optional<double> modeRefreshRateHz(std::uint32_t dotClockHz, std::uint16_t htotal, std::uint16_t vtotal,
                                        std::uint32_t modeFlags) {
    if (dotClockHz == 0 || htotal == 0 || vtotal == 0) return std::nullopt;
    double hz = double(dotClockHz) / (double(htotal) * double(vtotal));
    if (modeFlags & XCB_RANDR_MODE_FLAG_INTERLACE) hz *= 2;
    if (modeFlags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) hz /= 2;
    if (hz < kMinPlausibleHz || hz > kMaxPlausibleHz) return std::nullopt;
    return hz;
}

std::optional<double> displayRefreshRateHz(xcb_connection_t* c, std::uint32_t rootWindow, std::uint32_t window) {
    if (!c || xcb_connection_has_error(c)) return std::nullopt;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_randr_id);
    if (!extension || !extension->present) return std::nullopt;
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 3), nullptr));
    if (!version) return std::nullopt;

    // RandR 1.0 and 1.1 know only the screen's rate, in whole Hz.
    if (version->major_version == 1 && version->minor_version < 3) {
        Reply<xcb_randr_get_screen_info_reply_t> screen(
            xcb_randr_get_screen_info_reply(c, xcb_randr_get_screen_info(c, rootWindow), nullptr));
        if (!screen || screen->rate == 0) return std::nullopt;
        return double(screen->rate);
    }

    Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, rootWindow), nullptr));
    if (!resources) return std::nullopt;

    // Every CRTC's state, asked for at once.
    const xcb_randr_crtc_t* crtcIds = xcb_randr_get_screen_resources_current_crtcs(resources.get());
    const int crtcCount = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
    std::vector<xcb_randr_get_crtc_info_cookie_t> cookies;
    for (int i = 0; i < crtcCount; ++i)
        cookies.push_back(xcb_randr_get_crtc_info(c, crtcIds[i], resources->config_timestamp));
    std::vector<Crtc> crtcs;
    for (int i = 0; i < crtcCount; ++i)
        crtcs.push_back({crtcIds[i], Reply<xcb_randr_get_crtc_info_reply_t>(
                                         xcb_randr_get_crtc_info_reply(c, cookies[size_t(i)], nullptr))});

    // The window's centre, in root coordinates.
    std::optional<std::pair<int, int>> centre;
    if (window != XCB_NONE) {
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
        if (geometry) {
            Reply<xcb_translate_coordinates_reply_t> atRoot(xcb_translate_coordinates_reply(
                c,
                xcb_translate_coordinates(c, window, rootWindow, std::int16_t(geometry->width / 2),
                                          std::int16_t(geometry->height / 2)),
                nullptr));
            if (atRoot) centre = std::pair<int, int>(atRoot->dst_x, atRoot->dst_y);
        }
    }

    const xcb_randr_get_crtc_info_reply_t* chosen = nullptr;
    if (centre) {
        for (const Crtc& crtc : crtcs)
            if (crtc.info && showsPoint(*crtc.info, centre->first, centre->second)) {
                chosen = crtc.info.get();
                break;
            }
    }
    if (!chosen) {
        Reply<xcb_randr_get_output_primary_reply_t> primary(
            xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, rootWindow), nullptr));
        if (primary && primary->output != XCB_NONE) {
            Reply<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(
                c, xcb_randr_get_output_info(c, primary->output, resources->config_timestamp), nullptr));
            if (output && output->crtc != XCB_NONE)
                for (const Crtc& crtc : crtcs)
                    if (crtc.id == output->crtc && crtc.info && crtc.info->mode != XCB_NONE) chosen = crtc.info.get();
        }
    }
    if (!chosen) {
        for (const Crtc& crtc : crtcs)
            if (crtc.info && crtc.info->mode != XCB_NONE) {
                chosen = crtc.info.get();
                break;
            }
    }
    if (!chosen) return std::nullopt;

    const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(resources.get());
    const int modeCount = xcb_randr_get_screen_resources_current_modes_length(resources.get());
    for (int i = 0; i < modeCount; ++i)
        if (modes[i].id == chosen->mode)
            return modeRefreshRateHz(modes[i].dot_clock, modes[i].htotal, modes[i].vtotal, modes[i].mode_flags);
    return std::nullopt;
}

}  // namespace zorva
