#pragma once
// A window's back buffer in memory that the X server shares (MIT-SHM), so
// that a frame reaches the window by naming a rectangle of it, not by
// sending its pixels down the socket.
//
// The memory is an anonymous memory file (memfd) mapped here and handed to
// the server as a descriptor: no System V segment exists that a process
// dying at the wrong moment could leave behind, and once both sides let go
// (the segment is detached, the mapping removed, or the connection closed)
// the kernel frees it. Only for a server on this machine reached through a
// local socket (descriptors cannot travel otherwise) with MIT-SHM 1.2 or
// later; anything else, or a server that refuses the segment, gives none and
// the caller sends its pixels as before.
//
// The server reads the memory when it handles a put, not when it is asked:
// a put that asks for a completion event tells when the pixels may change
// again. Main loop only (the presenter's thread).

#include <cstddef>
#include <cstdint>
#include <memory>

struct xcb_connection_t;

namespace zorva::ui {

class X11SharedImage {
public:
    // What the server offers on `connection`: whether images can be shared
    // with it at all, and the event code of its put completions.
    struct Support {
        bool available = false;
        std::uint8_t completionEvent = 0;  // response type of a completion
        std::uint8_t majorOpcode = 0;      // the extension's, in its errors
    };
    // Asks the server (one round trip). Not available when the extension is
    // missing or older than 1.2, or the connection is not a local socket.
    static Support query(xcb_connection_t* connection);

    // Maps memory for widthPx × heightPx 32-bit pixels and attaches it to
    // the server (one round trip, which tells whether it took it). Null when
    // the memory cannot be had or the server refuses it.
    static std::unique_ptr<X11SharedImage> create(xcb_connection_t* connection, int widthPx, int heightPx);
    // Detaches from the server (unless the connection broke) and unmaps.
    ~X11SharedImage();
    X11SharedImage(const X11SharedImage&) = delete;
    X11SharedImage& operator=(const X11SharedImage&) = delete;

    unsigned char* data() const { return static_cast<unsigned char*>(memory_); }
    int width() const { return widthPx_; }
    int height() const { return heightPx_; }
    int stride() const { return widthPx_ * 4; }
    std::uint32_t segment() const { return segment_; }

    // Copies a rectangle of the image to the same place of `drawable`; with
    // `notify` the server sends a completion event once it has read it.
    void put(std::uint32_t drawable, std::uint32_t gc, std::uint8_t depth, int x, int y, int width, int height,
             bool notify) const;

private:
    X11SharedImage(xcb_connection_t* connection, void* memory, std::size_t bytes, int widthPx, int heightPx);
    xcb_connection_t* connection_;
    void* memory_;
    std::size_t bytes_;
    int widthPx_;
    int heightPx_;
    std::uint32_t segment_ = 0;  // 0 until the server has taken it
};

}  // namespace zorva::ui
