#pragma once
// Shows the library's X11 window inside the editor.
//
// The window is placed, on a display connection of our own, into a host
// window of ours that is a child of the editor's native window and covers
// exactly the component's bounds; the library's window fills whatever parent
// it is given and follows that parent's size itself. JUCE never learns of
// either window: it selects no events on them, so no message of JUCE's can
// ever be queued about them, and nothing queued can outlive this component.
// (JUCE's XEmbedComponent answers a ConfigureNotify of its client with a
// message holding its own address; a resize just before the editor closed
// could run that message on freed memory in the host.)
//
// Everything happens on the message thread. Requests go out synchronously
// and their errors (a window the host already destroyed) are read and
// dropped: an error never reaches a handler of Xlib's or JUCE's.

#include <cstdint>

#include <juce_gui_basics/juce_gui_basics.h>

struct xcb_connection_t;

namespace zorva {

class EmbeddedWindowComponent final : public juce::Component, private juce::ComponentMovementWatcher {
public:
    // clientWindow: the library's window, borrowed (it belongs to the
    // session and outlives the editor).
    explicit EmbeddedWindowComponent(std::uint32_t clientWindow);
    ~EmbeddedWindowComponent() override;

    EmbeddedWindowComponent(const EmbeddedWindowComponent&) = delete;
    EmbeddedWindowComponent& operator=(const EmbeddedWindowComponent&) = delete;

    // Hands the library's window back: unmapped, under the root window, and
    // the server has seen it before this returns. The component is empty
    // afterwards. Called by the destructor too.
    void releaseWindow();

    // Places the window again at the component's pixels: after a transform
    // of the component or one of its parents changed them, which the
    // movement watcher does not report (the bounds in points stay).
    void transformChanged();

    // The window that holds the library's window (0 while none): tests.
    std::uint32_t hostWindow() const { return host_; }

    void paint(juce::Graphics&) override {}

private:
    using juce::ComponentMovementWatcher::componentMovedOrResized;
    using juce::ComponentMovementWatcher::componentVisibilityChanged;
    void componentMovedOrResized(bool wasMoved, bool wasResized) override;
    void componentPeerChanged() override;
    void componentVisibilityChanged() override;

    bool connect();
    void makeHost(const juce::Rectangle<int>& size);
    // Puts the host window into the current peer's window (or takes it out
    // when there is none), then places and maps it.
    void attachToPeer();
    void place();
    void updateMapping();
    // Waits for the server to have handled every request, and drops the
    // errors they caused.
    void sync();
    // The component's bounds in the peer window's pixels.
    juce::Rectangle<int> boundsInPeerPixels() const;

    std::uint32_t client_;             // the library's window; 0 once released
    xcb_connection_t* connection_ = nullptr;  // opened when a peer first appears
    std::uint32_t root_ = 0;
    std::uint32_t rootVisual_ = 0;
    std::uint32_t blackPixel_ = 0;
    std::uint32_t host_ = 0;           // ours, a child of peerWindow_
    std::uint32_t peerWindow_ = 0;     // the native window host_ sits in; 0: none
    juce::Rectangle<int> placed_;      // host_'s geometry as last configured
    bool mapped_ = false;              // host_ is mapped
    bool connectFailed_ = false;       // no display: stay an empty component
};

}  // namespace zorva
