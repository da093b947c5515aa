#include "platform/ui/X11SharedImage.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace zorva::ui {
namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Descriptors travel only over a local socket; over TCP, libxcb would break
// the connection trying to send one.
bool isLocalSocket(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.ss_family == AF_UNIX;
}

}  // namespace

X11SharedImage::Support X11SharedImage::query(xcb_connection_t* c) {
    Support support;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_shm_id);
    if (!extension || !extension->present || !isLocalSocket(xcb_get_file_descriptor(c))) return support;
    Reply<xcb_shm_query_version_reply_t> version(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    // 1.2 brought segments passed as descriptors.
    if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 2))
        return support;
    support.available = true;
    support.completionEvent = std::uint8_t(extension->first_event + XCB_SHM_COMPLETION);
    support.majorOpcode = extension->major_opcode;
    return support;
}

std::unique_ptr<X11SharedImage> X11SharedImage::create(xcb_connection_t* c, int widthPx, int heightPx) {
    if (widthPx < 1 || heightPx < 1 || xcb_connection_has_error(c)) return nullptr;
    const std::size_t bytes = std::size_t(widthPx) * std::size_t(heightPx) * 4;
    const int fd = memfd_create("zorva-frame", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    void* memory = MAP_FAILED;
    if (ftruncate(fd, off_t(bytes)) == 0) memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    std::unique_ptr<X11SharedImage> image(new X11SharedImage(c, memory, bytes, widthPx, heightPx));
    const std::uint32_t segment = xcb_generate_id(c);
    // libxcb sends the descriptor and closes it (also when it cannot send);
    // the server only ever reads from the memory.
    const auto attached = xcb_shm_attach_fd_checked(c, segment, fd, 1);
    Reply<xcb_generic_error_t> error(xcb_request_check(c, attached));
    if (error || xcb_connection_has_error(c)) return nullptr;
    image->segment_ = segment;
    return image;
}

X11SharedImage::X11SharedImage(xcb_connection_t* c, void* memory, std::size_t bytes, int widthPx, int heightPx)
    : connection_(c), memory_(memory), bytes_(bytes), widthPx_(widthPx), heightPx_(heightPx) {}

X11SharedImage::~X11SharedImage() {
    // A put still on its way is handled before the detach: requests are
    // served in order, and the server keeps its own mapping until then.
    if (segment_ && !xcb_connection_has_error(connection_)) xcb_shm_detach(connection_, segment_);
    munmap(memory_, bytes_);
}

void X11SharedImage::put(std::uint32_t drawable, std::uint32_t gc, std::uint8_t depth, int x, int y, int width,
                         int height, bool notify) const {
    xcb_shm_put_image(connection_, drawable, gc, std::uint16_t(widthPx_), std::uint16_t(heightPx_), std::uint16_t(x),
                      std::uint16_t(y), std::uint16_t(width), std::uint16_t(height), std::int16_t(x), std::int16_t(y),
                      depth, XCB_IMAGE_FORMAT_Z_PIXMAP, notify ? 1 : 0, segment_, 0);
}

}  // namespace zorva::ui
