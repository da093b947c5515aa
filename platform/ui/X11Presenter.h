#pragma once
// The presenter of a native window: an X11 window on the presenter's own XCB
// connection, served from the main loop. Never Xlib: an Xlib error would
// reach the host's process-wide error handler, which usually exits; an error
// on our own connection is just an event we count and drop.
//
// The window is created unmapped under the root window with the root's
// visual and carries _XEMBED_INFO = {0, XEMBED_MAPPED}, so an embedder maps it
// once it has reparented it; open() flushes and syncs before the window id
// can leave the library, which makes client-initiated embedding race-free.
//
// The window follows whatever size it is given (ConfigureNotify) and, while
// it sits in a parent, the parent's size. It survives being reparented back
// to the root (unmapping itself if the embedder left it mapped, so it never
// shows as a stray top-level window) and its parent being destroyed (the
// window then goes with it, and the presenter stops sending anything that
// names it). While unmapped the tree is off screen: no frame-clock ticks, no
// drawing.
//
// Drawing: invalidated rectangles are unioned; at most one frame per frame
// interval redraws just that region into the back buffer and copies those
// pixels to the window. Exposures copy from the back buffer without
// redrawing. Where the server offers it (MIT-SHM, on this machine), the back
// buffer is memory shared with the server, which copies the rectangles from
// there: the next frame is drawn once it says it has (a completion event),
// so that it never reads a half-drawn one. Otherwise, or when it refuses the
// memory, the pixels travel down the socket (PutImage). Main loop only.
//
// A server that goes away under a live window only breaks the connection:
// every call that may write to it runs under a SigpipeGuard, so the host is
// never killed by SIGPIPE.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/ui/FrameBuffer.h"
#include "platform/ui/Presenter.h"
#include "platform/ui/X11SharedImage.h"

struct xcb_connection_t;

namespace zorva::ui {

class X11Presenter final : public Presenter {
public:
    struct Options {
        // The X display to open; empty means $DISPLAY.
        std::string displayName;
        // Where "performanceEcoMode" is read (the process's store unless given).
        UserDefaults* defaults = nullptr;
        // The window's size before any embedder sizes it, in points.
        Size initialSizePt{1000, 720};
        // Shown where the tree draws nothing (the strip a scaled root leaves).
        Color background = Color::black();
        // Whether frames may go through memory shared with the server where
        // it offers that; false always sends them down the socket.
        bool sharedMemory = true;
    };

    // Connects, creates the window and syncs. Null when no display can be
    // opened, the server's pixels are not 32-bit little-endian true colour
    // (depth 24 or 32), or the window cannot be created.
    static std::unique_ptr<X11Presenter> open(ViewPtr root, const Options& options);
    static std::unique_ptr<X11Presenter> open(ViewPtr root) { return open(std::move(root), Options{}); }
    ~X11Presenter() override;

    std::uint32_t window() const { return window_; }
    std::uint32_t rootWindow() const { return rootWindow_; }
    // The parent as last reported by the server (the root until embedded).
    std::uint32_t parentWindow() const { return parent_; }
    // Pixels per point: Xft.dpi / 96 from the server's resource database, 1
    // when unset (read as mainScreenScale reads it).
    double backingScale() const { return pixelsPerPoint_; }
    // The refresh rate the frame clock ticks at: the monitor's, as RandR
    // reports it for the monitor showing the window (read when the window is
    // created and each time it is mapped), or 60 Hz when the server does not say.
    static constexpr double kFallbackRefreshHz = 60.0;
    double refreshRateHz() const { return refreshRateHz_; }
    // False once the window was destroyed under us or the connection broke.
    bool isWindowAlive() const { return windowAlive_; }

    // Asks the server (one round trip) whether the window sits in a parent
    // other than the root. False when the window no longer exists.
    bool isEmbedded();
    // Called once the embedder has let go of the window: reparented to the
    // root, destroyed with its parent, or the connection lost. Not called
    // from inside the presenter's destructor.
    void setOnHandedBack(std::function<void()> callback);

    // Handles whatever the server has sent (the main loop calls this when the
    // connection is readable).
    void processEvents();
    void handleQueuedEvents();
    // Draws what changed and copies it to the window now; returns the pixels
    // drawn (the main loop calls this at most once per frame interval).
    PixelRect drawNow();

    // For tests and measurements.
    std::size_t framesDrawn() const { return framesDrawn_; }
    // The pixels drawn by the last frame that drew any.
    PixelRect lastDrawnPixels() const { return lastDrawn_; }
    std::size_t errorCount() const { return errorCount_; }
    // Whether the back buffer is memory shared with the server now.
    bool usesSharedMemory() const { return sharedImage_ != nullptr; }
    // Main loop: waits until the server has handled every request sent so
    // far, and handles what it sent back (events and errors).
    void syncWithServer();
    bool isRedrawScheduled() const { return redrawScheduled_; }

protected:
    void setNeedsRedraw() override;

private:
    X11Presenter(const Options& options);
    bool create(ViewPtr root, const Options& options);
    void handleEvent(const void* event);
    void resizeTo(int widthPx, int heightPx);
    void followParent(std::uint32_t parent);
    void fill(int parentWidthPx, int parentHeightPx);
    void reparented(std::uint32_t parent);
    void checkConnection();
    void windowGone();
    void handBack();
    void scheduleDrain();
    void allocateBuffer(int widthPx, int heightPx);
    void releaseBuffer();
    void putCompleted();
    void copyToWindow(const PixelRect& rect, bool lastOfFrame);
    void followDisplayRate();
    Point pointFromPixels(int x, int y) const { return {x / pixelsPerPoint_, y / pixelsPerPoint_}; }

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t window_ = 0;
    std::uint32_t rootWindow_ = 0;
    std::uint32_t parent_ = 0;
    std::uint32_t gc_ = 0;
    std::uint8_t depth_ = 24;
    std::size_t maxRequestBytes_ = 0;
    double pixelsPerPoint_ = 1;
    double refreshRateHz_ = kFallbackRefreshHz;
    Color background_;
    int widthPx_ = 0;
    int heightPx_ = 0;

    X11SharedImage::Support shm_;                  // what the server offers; off once it refused
    std::unique_ptr<X11SharedImage> sharedImage_;  // the back buffer's memory, when shared
    bool putPending_ = false;                      // the server has not yet read the last frame
    bool drawAfterPut_ = false;                    // a frame waits for it
    FrameBuffer buffer_;                           // draws into sharedImage_ when there is one
    std::vector<PixelRect> copies_;                // the rectangles of one frame
    std::vector<unsigned char> rowScratch_;        // a sub-rectangle's rows, packed for PutImage
    PixelRect exposed_;                      // to copy from the back buffer without redrawing
    bool windowAlive_ = false;
    bool pointerDown_ = false;
    bool redrawScheduled_ = false;
    double lastFrameTime_ = -1e9;
    DelayedTask redrawTask_;
    int watchId_ = -1;
    std::function<void()> onHandedBack_;

    std::size_t framesDrawn_ = 0;
    PixelRect lastDrawn_;
    std::size_t errorCount_ = 0;

    // Lets queued work and the read watch find the presenter while it lives.
    std::shared_ptr<X11Presenter*> self_;
};

}  // namespace zorva::ui
