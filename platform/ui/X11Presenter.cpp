#include "platform/ui/X11Presenter.h"

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/Clock.h"
#include "platform/DisplayRefreshRate.h"
#include "platform/ScreenScale.h"
#include "platform/SigpipeGuard.h"

namespace zorva::ui {
namespace {

// The XEmbed protocol's info property: protocol version 0, and the flag that
// asks the embedder to map the window.
constexpr std::uint32_t kXEmbedVersion = 0;
constexpr std::uint32_t kXEmbedMapped = 1;

// Frames are spaced by at least this share of the frame interval: enough to
// keep a burst of invalidations (waveform pulses, pointer moves) at the frame
// rate, loose enough not to fight the frame clock's own cadence.
constexpr double kMinFrameSpacing = 0.75;

constexpr std::uint32_t kWindowEvents = XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                        XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                        XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_ENTER_WINDOW |
                                        XCB_EVENT_MASK_LEAVE_WINDOW;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

xcb_screen_t* screenOf(xcb_connection_t* c, int number) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; it.rem; xcb_screen_next(&it), ++i)
        if (i == number) return it.data;
    return nullptr;
}

// Whether images of `depth` travel as 32-bit little-endian pixels whose
// layout is Cairo's XRGB (so the back buffer goes out as it is).
bool pixelsMatchCairo(xcb_connection_t* c, const xcb_screen_t& screen) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
    if (screen.root_depth != 24 && screen.root_depth != 32) return false;
    bool formatOk = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == screen.root_depth) formatOk = f.data->bits_per_pixel == 32;
    if (!formatOk) return false;
    for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem; xcb_depth_next(&d)) {
        if (d.data->depth != screen.root_depth) continue;
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
            if (v.data->visual_id != screen.root_visual) continue;
            return v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xff0000 &&
                   v.data->green_mask == 0xff00 && v.data->blue_mask == 0xff;
        }
    }
    return false;
}

xcb_atom_t internAtom(xcb_connection_t* c, std::string_view name) {
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.data()), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

}  // namespace

X11Presenter::X11Presenter(const Options& options)
    : Presenter(1.0 / 60.0, options.defaults), background_(options.background), self_(std::make_shared<X11Presenter*>(this)) {}

std::unique_ptr<X11Presenter> X11Presenter::open(ViewPtr root, const Options& options) {
    std::unique_ptr<X11Presenter> presenter(new X11Presenter(options));
    if (!presenter->create(std::move(root), options)) return nullptr;
    return presenter;
}

bool X11Presenter::create(ViewPtr root, const Options& options) {
    const SigpipeGuard noSigpipe;
    int screenNumber = 0;
    connection_ = xcb_connect(options.displayName.empty() ? nullptr : options.displayName.c_str(), &screenNumber);
    if (xcb_connection_has_error(connection_)) return false;
    xcb_connection_t* c = connection_;
    const xcb_screen_t* screen = screenOf(c, screenNumber);
    if (!screen || !pixelsMatchCairo(c, *screen)) return false;
    rootWindow_ = parent_ = screen->root;
    depth_ = screen->root_depth;
    pixelsPerPoint_ = displayScale(c, screen->root);
    followDisplayRate();

    widthPx_ = std::max(1, int(std::lround(options.initialSizePt.width * pixelsPerPoint_)));
    heightPx_ = std::max(1, int(std::lround(options.initialSizePt.height * pixelsPerPoint_)));
    window_ = xcb_generate_id(c);
    const std::uint32_t pixel = (std::uint32_t(std::lround(background_.red * 255)) << 16) |
                                (std::uint32_t(std::lround(background_.green * 255)) << 8) |
                                std::uint32_t(std::lround(background_.blue * 255));
    const std::uint32_t values[] = {pixel, kWindowEvents};
    const auto created = xcb_create_window_checked(c, depth_, window_, screen->root, 0, 0, std::uint16_t(widthPx_),
                                                   std::uint16_t(heightPx_), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                                                   screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    gc_ = xcb_generate_id(c);
    const std::uint32_t noExposures = 0;
    xcb_create_gc(c, gc_, window_, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
    const xcb_atom_t xembedInfo = internAtom(c, "_XEMBED_INFO");
    const std::uint32_t info[] = {kXEmbedVersion, kXEmbedMapped};
    const auto property = xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, window_, xembedInfo, xembedInfo, 32, 2, info);
    // The checks wait for the server: once they return, the window and its
    // property exist for any other client that is handed the id.
    Reply<xcb_generic_error_t> createError(xcb_request_check(c, created));
    Reply<xcb_generic_error_t> propertyError(xcb_request_check(c, property));
    if (createError || propertyError || xembedInfo == XCB_ATOM_NONE) return false;
    windowAlive_ = true;
    // Also enables BIG-REQUESTS where the server has it (one round trip).
    maxRequestBytes_ = std::size_t(xcb_get_maximum_request_length(c)) * 4;

    if (options.sharedMemory) shm_ = X11SharedImage::query(c);
    allocateBuffer(widthPx_, heightPx_);
    setSize({widthPx_ / pixelsPerPoint_, heightPx_ / pixelsPerPoint_});
    setRoot(std::move(root));

    std::weak_ptr<X11Presenter*> weak = self_;
    watchId_ = Dispatch::main().addReadWatch(xcb_get_file_descriptor(c), [weak] {
        if (auto self = weak.lock()) (*self)->processEvents();
    });
    scheduleDrain();
    return !xcb_connection_has_error(c);
}

void X11Presenter::followDisplayRate() {
    refreshRateHz_ = displayRefreshRateHz(connection_, rootWindow_, windowAlive_ ? window_ : rootWindow_)
                         .value_or(kFallbackRefreshHz);
    frameClock().setDisplayIntervalSeconds(1.0 / refreshRateHz_);
}

X11Presenter::~X11Presenter() {
    // Nothing below may schedule a frame or report a hand-back.
    self_.reset();
    redrawTask_.cancel();
    onHandedBack_ = nullptr;
    const bool destroyWindow = windowAlive_;
    windowAlive_ = false;
    setRoot(nullptr);
    if (watchId_ >= 0) Dispatch::main().removeWatch(watchId_);
    if (!connection_) return;
    const SigpipeGuard noSigpipe;
    releaseBuffer();
    if (destroyWindow && !xcb_connection_has_error(connection_)) {
        xcb_free_gc(connection_, gc_);
        xcb_destroy_window(connection_, window_);
        xcb_flush(connection_);
    }
    xcb_disconnect(connection_);
}

void X11Presenter::setOnHandedBack(std::function<void()> callback) { onHandedBack_ = std::move(callback); }

bool X11Presenter::isEmbedded() {
    if (!windowAlive_) return false;
    const SigpipeGuard noSigpipe;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window_), nullptr));
    // Events that arrived during the round trip wait in the connection's
    // queue, where the read watch cannot see them.
    scheduleDrain();
    return tree && tree->parent != tree->root;
}

void X11Presenter::scheduleDrain() {
    std::weak_ptr<X11Presenter*> weak = self_;
    Dispatch::main().async([weak] {
        if (auto self = weak.lock()) (*self)->processEvents();
    });
}

void X11Presenter::processEvents() {
    if (!connection_) return;
    // Handling events may write (reparenting, following the parent's size).
    const SigpipeGuard noSigpipe;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        handleEvent(event);
        std::free(event);
    }
    checkConnection();
}

// A large write waits for the socket and reads what the server sent
// meanwhile into the connection's queue, where the read watch cannot see it
// (the descriptor is no longer readable): such events are handled here,
// after every write of our own, or they would wait for the next input.
void X11Presenter::handleQueuedEvents() {
    if (!connection_) return;
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_)) {
        handleEvent(event);
        std::free(event);
    }
}

void X11Presenter::syncWithServer() {
    if (!connection_ || xcb_connection_has_error(connection_)) return;
    const SigpipeGuard noSigpipe;
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    processEvents();
}

void X11Presenter::checkConnection() {
    if (!xcb_connection_has_error(connection_)) return;
    // The server went away (found on reading or on writing): the descriptor
    // may stay readable forever, and the window is gone with the server.
    if (watchId_ >= 0) {
        Dispatch::main().removeWatch(watchId_);
        watchId_ = -1;
    }
    windowGone();
}

void X11Presenter::handleEvent(const void* raw) {
    const auto* event = static_cast<const xcb_generic_event_t*>(raw);
    switch (event->response_type & 0x7f) {
        case 0: {
            // An error on our own connection (a request that raced the
            // window's destruction); it harms nobody, but we keep count.
            ++errorCount_;
            // A put that failed sends no completion: nothing waits for it.
            const auto* e = reinterpret_cast<const xcb_generic_error_t*>(event);
            if (shm_.available && e->major_code == shm_.majorOpcode && e->minor_code == XCB_SHM_PUT_IMAGE)
                putCompleted();
            break;
        }
        case XCB_EXPOSE: {
            const auto* e = reinterpret_cast<const xcb_expose_event_t*>(event);
            if (e->window != window_) break;
            exposed_ = exposed_.unite({e->x, e->y, e->width, e->height});
            setNeedsRedraw();
            break;
        }
        case XCB_CONFIGURE_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
            if (e->window == window_) resizeTo(e->width, e->height);
            else if (e->window == parent_ && parent_ != rootWindow_) fill(e->width, e->height);
            break;
        }
        case XCB_REPARENT_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
            if (e->window == window_) reparented(e->parent);
            break;
        }
        case XCB_MAP_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_map_notify_event_t*>(event);
            if (e->window == window_ && windowAlive_) {
                // Embedded, the window now sits on a monitor of its own.
                followDisplayRate();
                setVisible(true);
            }
            break;
        }
        case XCB_UNMAP_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_unmap_notify_event_t*>(event);
            if (e->window == window_) {
                pointerDown_ = false;
                setVisible(false);
            }
            break;
        }
        case XCB_DESTROY_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
            if (e->window == window_) windowGone();
            break;
        }
        case XCB_BUTTON_PRESS: {
            const auto* e = reinterpret_cast<const xcb_button_press_event_t*>(event);
            if (e->event != window_ || e->detail != 1 || !isVisible()) break;
            pointerDown_ = true;
            pointer().press(pointFromPixels(e->event_x, e->event_y));
            break;
        }
        case XCB_BUTTON_RELEASE: {
            const auto* e = reinterpret_cast<const xcb_button_release_event_t*>(event);
            if (e->event != window_ || e->detail != 1 || !pointerDown_) break;
            pointerDown_ = false;
            pointer().release(pointFromPixels(e->event_x, e->event_y));
            break;
        }
        case XCB_MOTION_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_motion_notify_event_t*>(event);
            if (e->event == window_ && isVisible()) pointer().move(pointFromPixels(e->event_x, e->event_y));
            break;
        }
        case XCB_ENTER_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_enter_notify_event_t*>(event);
            if (e->event == window_ && isVisible()) pointer().move(pointFromPixels(e->event_x, e->event_y));
            break;
        }
        case XCB_LEAVE_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_leave_notify_event_t*>(event);
            // A drag that leaves the window keeps its pointer until release.
            if (e->event == window_ && !pointerDown_) pointer().leave();
            break;
        }
        default: {
            const auto* e = reinterpret_cast<const xcb_shm_completion_event_t*>(event);
            // A put into a segment since replaced (the window was resized) is no longer waited for.
            if (shm_.available && (event->response_type & 0x7f) == shm_.completionEvent && sharedImage_ &&
                e->shmseg == sharedImage_->segment())
                putCompleted();
            break;  // and XEmbed messages, focus, property changes of the parent
        }
    }
}

void X11Presenter::resizeTo(int widthPx, int heightPx) {
    if (widthPx == widthPx_ && heightPx == heightPx_) return;
    widthPx_ = widthPx;
    heightPx_ = heightPx;
    allocateBuffer(widthPx, heightPx);
    exposed_ = {};
    setSize({widthPx / pixelsPerPoint_, heightPx / pixelsPerPoint_});
}

void X11Presenter::reparented(std::uint32_t parent) {
    parent_ = parent;
    if (parent == rootWindow_) {
        // Handed back still mapped, it would show as a stray top-level
        // window. (The server re-maps a mapped window after reparenting it,
        // so the MapNotify may still be on its way: unmap regardless; for an
        // unmapped window that is a no-op.)
        xcb_unmap_window(connection_, window_);
        xcb_flush(connection_);
        handBack();
        return;
    }
    // Hearing the parent's size changes lets the window fill it. The old
    // parent's selection is left alone: it may be gone already, and naming
    // it would be an error; its events are simply ignored.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, parent, XCB_CW_EVENT_MASK, &mask);
    followParent(parent);
}

void X11Presenter::followParent(std::uint32_t parent) {
    if (!windowAlive_) return;
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, parent), nullptr));
    scheduleDrain();
    if (geometry && parent == parent_) fill(geometry->width, geometry->height);
}

void X11Presenter::fill(int parentWidthPx, int parentHeightPx) {
    if (!windowAlive_ || (parentWidthPx == widthPx_ && parentHeightPx == heightPx_)) return;
    const std::uint32_t size[] = {std::uint32_t(parentWidthPx), std::uint32_t(parentHeightPx)};
    xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    xcb_flush(connection_);
    scheduleDrain();
    // Our own ConfigureNotify follows and resizes the back buffer.
}

void X11Presenter::windowGone() {
    if (!windowAlive_) return;
    windowAlive_ = false;
    redrawTask_.cancel();
    redrawScheduled_ = false;
    pointerDown_ = false;
    setVisible(false);
    releaseBuffer();
    if (!xcb_connection_has_error(connection_)) xcb_flush(connection_);
    handBack();
}

void X11Presenter::allocateBuffer(int widthPx, int heightPx) {
    releaseBuffer();
    if (shm_.available) {
        sharedImage_ = X11SharedImage::create(connection_, widthPx, heightPx);
        // Refused (or no memory to be had): the pixels travel down the socket from now on.
        if (!sharedImage_) shm_.available = false;
    }
    if (sharedImage_) buffer_.resizeInto(sharedImage_->data(), widthPx, heightPx, sharedImage_->stride());
    else buffer_.resize(widthPx, heightPx);
}

void X11Presenter::releaseBuffer() {
    // The image lets go of the memory before it is unmapped.
    buffer_.resize(0, 0);
    sharedImage_.reset();
    putPending_ = drawAfterPut_ = false;
}

void X11Presenter::putCompleted() {
    putPending_ = false;
    if (!drawAfterPut_) return;
    drawAfterPut_ = false;
    setNeedsRedraw();
}

void X11Presenter::handBack() {
    if (auto callback = onHandedBack_) callback();
}

void X11Presenter::setNeedsRedraw() {
    if (!windowAlive_ || !isVisible() || redrawScheduled_ || !self_) return;
    redrawScheduled_ = true;
    const double now = Clock::hostTime();
    const double delay = std::max(0.0, lastFrameTime_ + kMinFrameSpacing * frameClock().intervalSeconds() - now);
    std::weak_ptr<X11Presenter*> weak = self_;
    redrawTask_ = Dispatch::main().asyncAfter(delay, [weak] {
        if (auto self = weak.lock()) (*self)->drawNow();
    });
}

PixelRect X11Presenter::drawNow() {
    redrawScheduled_ = false;
    redrawTask_.cancel();
    if (!windowAlive_ || !isVisible()) return {};
    if (putPending_) {
        // The server still reads the last frame from the shared memory.
        drawAfterPut_ = true;
        return {};
    }
    const PixelRect drawn = buffer_.draw(*this, pixelsPerPoint_, background_);
    const SigpipeGuard noSigpipe;
    const PixelRect whole{0, 0, buffer_.width(), buffer_.height()};
    const PixelRect exposed = exposed_.intersect(whole);
    exposed_ = {};
    if (drawn.isEmpty() && exposed.isEmpty()) return drawn;
    // What was redrawn goes out rectangle by rectangle (an exposed area
    // that holds one goes out once).
    copies_.clear();
    for (const PixelRect& r : buffer_.drawnRects()) {
        const PixelRect part = r.intersect(whole);
        if (!part.isEmpty() && part.intersect(exposed) != part) copies_.push_back(part);
    }
    if (!exposed.isEmpty()) copies_.push_back(exposed);
    for (std::size_t i = 0; i < copies_.size(); ++i) copyToWindow(copies_[i], i + 1 == copies_.size());
    xcb_flush(connection_);
    lastFrameTime_ = Clock::hostTime();
    ++framesDrawn_;
    // A frame that only copies an exposed area again drew nothing new.
    if (!drawn.isEmpty()) lastDrawn_ = drawn;
    checkConnection();
    handleQueuedEvents();
    return drawn;
}

void X11Presenter::copyToWindow(const PixelRect& r, bool lastOfFrame) {
    const unsigned char* pixels = buffer_.pixels();
    if (!pixels) return;
    if (sharedImage_) {
        // Requests are served in order: once the last put of a frame is
        // done, the server has read every rectangle of it.
        sharedImage_->put(window_, gc_, depth_, r.x, r.y, r.width, r.height, lastOfFrame);
        if (lastOfFrame) putPending_ = true;
        return;
    }
    const int stride = buffer_.stride();
    const std::size_t rowBytes = std::size_t(r.width) * 4;
    // Whole rows of the buffer go out as they lie; a narrower rectangle is
    // packed row by row first.
    const bool contiguous = r.x == 0 && std::size_t(stride) == rowBytes;
    constexpr std::size_t kRequestHeaderBytes = 24;
    const int rowsPerRequest =
        std::max<int>(1, int((maxRequestBytes_ > kRequestHeaderBytes ? maxRequestBytes_ - kRequestHeaderBytes : 0) / rowBytes));
    for (int y = r.y; y < r.y + r.height; y += rowsPerRequest) {
        const int rows = std::min(rowsPerRequest, r.y + r.height - y);
        const unsigned char* data;
        if (contiguous) {
            data = pixels + std::size_t(y) * std::size_t(stride);
        } else {
            rowScratch_.resize(rowBytes * std::size_t(rows));
            for (int i = 0; i < rows; ++i)
                std::memcpy(rowScratch_.data() + std::size_t(i) * rowBytes,
                            pixels + std::size_t(y + i) * std::size_t(stride) + std::size_t(r.x) * 4, rowBytes);
            data = rowScratch_.data();
        }
        xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, std::uint16_t(r.width),
                      std::uint16_t(rows), std::int16_t(r.x), std::int16_t(y), 0, depth_,
                      std::uint32_t(rowBytes * std::size_t(rows)), data);
    }
}

}  // namespace zorva::ui
