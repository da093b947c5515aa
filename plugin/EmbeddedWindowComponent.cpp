#include "plugin/EmbeddedWindowComponent.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

namespace zorva {

EmbeddedWindowComponent::EmbeddedWindowComponent(std::uint32_t clientWindow)
    : juce::ComponentMovementWatcher(this), client_(clientWindow)
{
    setOpaque(true);
    setInterceptsMouseClicks(false, false);
}

EmbeddedWindowComponent::~EmbeddedWindowComponent()
{
    releaseWindow();
}

void EmbeddedWindowComponent::releaseWindow()
{
    if (connection_ != nullptr) {
        if (client_ != 0 && host_ != 0) {
            // Unmapped first: handed back mapped, it would flash up as a
            // top-level window of its own.
            xcb_unmap_window(connection_, client_);
            xcb_reparent_window(connection_, client_, root_, 0, 0);
        }
        if (host_ != 0)
            xcb_destroy_window(connection_, host_);
        sync();
        xcb_disconnect(connection_);
        connection_ = nullptr;
    }
    client_ = 0;
    host_ = 0;
    peerWindow_ = 0;
    mapped_ = false;
}

// ---------------------------------------------------------------------------
// What the component's movements mean for the windows.

void EmbeddedWindowComponent::componentPeerChanged()
{
    attachToPeer();
}

void EmbeddedWindowComponent::componentMovedOrResized(bool, bool)
{
    if (connection_ == nullptr || peerWindow_ == 0)
        return;
    place();
    sync();
}

void EmbeddedWindowComponent::transformChanged()
{
    componentMovedOrResized(false, false);
}

void EmbeddedWindowComponent::componentVisibilityChanged()
{
    if (connection_ == nullptr || peerWindow_ == 0)
        return;
    updateMapping();
    sync();
}

// ---------------------------------------------------------------------------

bool EmbeddedWindowComponent::connect()
{
    if (connection_ != nullptr)
        return true;
    if (connectFailed_ || client_ == 0)
        return false;

    int screenNumber = 0;
    connection_ = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection_)) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
        connectFailed_ = true;
        return false;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem == 0) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
        connectFailed_ = true;
        return false;
    }
    root_ = screens.data->root;
    rootVisual_ = screens.data->root_visual;
    blackPixel_ = screens.data->black_pixel;
    return true;
}

// Made under the root with the root's depth and visual, so that it can be
// moved into any peer window whatever that window's visual is; it is never
// mapped there, and override-redirect keeps window managers away from it.
// The library's window, given the size first, goes into it once for the
// component's life.
void EmbeddedWindowComponent::makeHost(const juce::Rectangle<int>& size)
{
    const std::uint32_t sizePx[] = {static_cast<std::uint32_t>(std::max(1, size.getWidth())),
                                    static_cast<std::uint32_t>(std::max(1, size.getHeight()))};
    host_ = xcb_generate_id(connection_);
    const std::uint32_t values[] = {blackPixel_, 1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, host_, root_, 0, 0, static_cast<std::uint16_t>(sizePx[0]),
                      static_cast<std::uint16_t>(sizePx[1]), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, rootVisual_,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_configure_window(connection_, client_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, sizePx);
    xcb_reparent_window(connection_, client_, host_, 0, 0);
}

void EmbeddedWindowComponent::attachToPeer()
{
    auto* peer = getPeer();
    const auto peerWindow = peer != nullptr
        ? static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(peer->getNativeHandle()))
        : std::uint32_t(0);
    if (peerWindow == peerWindow_)
        return;
    if (peerWindow == 0) {
        // No native window to sit in any more: out of the old one before it
        // goes, taking the library's window along.
        if (connection_ != nullptr && host_ != 0) {
            xcb_unmap_window(connection_, host_);
            xcb_reparent_window(connection_, host_, root_, 0, 0);
            sync();
        }
        peerWindow_ = 0;
        placed_.setPosition(0, 0);
        return;
    }
    if (!connect())
        return;

    peerWindow_ = peerWindow;
    const auto bounds = boundsInPeerPixels();
    if (host_ == 0) {
        makeHost(bounds);
        placed_ = {0, 0, bounds.getWidth(), bounds.getHeight()};
    }
    xcb_reparent_window(connection_, host_, peerWindow_, static_cast<std::int16_t>(bounds.getX()),
                        static_cast<std::int16_t>(bounds.getY()));
    placed_.setPosition(bounds.getPosition());
    place();
    xcb_map_window(connection_, host_);
    mapped_ = false;
    updateMapping();
    sync();
}

void EmbeddedWindowComponent::place()
{
    const auto bounds = boundsInPeerPixels();
    if (bounds == placed_)
        return;
    const std::uint32_t geometry[] = {static_cast<std::uint32_t>(bounds.getX()),
                                      static_cast<std::uint32_t>(bounds.getY()),
                                      static_cast<std::uint32_t>(std::max(1, bounds.getWidth())),
                                      static_cast<std::uint32_t>(std::max(1, bounds.getHeight()))};
    xcb_configure_window(connection_, host_,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH
                             | XCB_CONFIG_WINDOW_HEIGHT,
                         geometry);
    // The library's window follows its parent by itself; it is given the
    // size here as well, so that it has it before the library's next turn.
    if (bounds.getWidth() != placed_.getWidth() || bounds.getHeight() != placed_.getHeight())
        xcb_configure_window(connection_, client_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                             geometry + 2);
    placed_ = bounds;
}

// The library's window is mapped while the component shows: hidden, it
// stops drawing and its frame clock stops.
void EmbeddedWindowComponent::updateMapping()
{
    const bool shouldMap = isShowing() && !getLocalBounds().isEmpty();
    if (shouldMap == mapped_)
        return;
    mapped_ = shouldMap;
    if (shouldMap)
        xcb_map_window(connection_, client_);
    else
        xcb_unmap_window(connection_, client_);
}

void EmbeddedWindowComponent::sync()
{
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    // Only errors can arrive (nothing is selected on our windows): requests
    // about a window the host destroyed meanwhile. They harm nobody.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_))
        std::free(event);
}

juce::Rectangle<int> EmbeddedWindowComponent::boundsInPeerPixels() const
{
    auto* peer = getPeer();
    if (peer == nullptr)
        return getLocalBounds();
    const auto area = peer->getComponent().getLocalArea(this, getLocalBounds()).toDouble();
    const double scale = peer->getPlatformScaleFactor() * peer->getComponent().getDesktopScaleFactor();
    return (area * scale).toNearestInt();
}

}  // namespace zorva
