#pragma once
// A private X server for window tests: Xvfb on a display number it picks
// itself (-displayfd, so parallel test processes never collide), started with
// -noreset, listening on its local socket only, stopped when the object goes.
// Tests also get a connection of their own to act as the embedder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zorva::testing {

class XvfbServer {
public:
    XvfbServer() = default;
    ~XvfbServer() { stop(); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // Starts the server (with any further arguments, e.g. "-extension",
    // "MIT-SHM" for a server without shared memory) and waits until it
    // accepts connections. False (with the reason) when Xvfb cannot be started.
    bool start(std::string* error, const std::vector<std::string>& extraArgs = {}) {
        // Resolved before fork: the child may only make async-signal-safe calls.
        const std::string program = findInPath("Xvfb");
        if (program.empty()) return fail(error, "Xvfb is not installed (the xvfb package)");
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return fail(error, "pipe failed");
        const std::string fdText = std::to_string(fds[1]);
        std::vector<std::string> args{"Xvfb", "-displayfd", fdText, "-noreset", "-nolisten", "tcp",
                                      "-screen", "0", "1280x1024x24"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) return fail(error, "fork failed");
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            fcntl(fds[1], F_SETFD, 0);  // the one descriptor Xvfb inherits
            const int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, STDOUT_FILENO);
                dup2(devnull, STDERR_FILENO);
            }
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[32];
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            number.append(buffer, std::size_t(n));
            if (number.find('\n') != std::string::npos) break;
        }
        close(fds[0]);
        while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
        if (number.empty()) {
            stop();
            return fail(error, "Xvfb did not report a display (is the xvfb package installed?)");
        }
        display_ = ":" + number;
        // The display number is written once the socket listens; check anyway.
        for (int i = 0; i < 100; ++i) {
            xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
            const bool ok = !xcb_connection_has_error(c);
            xcb_disconnect(c);
            if (ok) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop();
        return fail(error, "Xvfb does not accept connections");
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }

private:
    static std::string findInPath(const std::string& name) {
        const char* path = std::getenv("PATH");
        std::string dirs = path ? path : "/usr/bin:/bin";
        std::size_t start = 0;
        while (start <= dirs.size()) {
            const std::size_t end = std::min(dirs.find(':', start), dirs.size());
            const std::string candidate = dirs.substr(start, end - start) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
            start = end + 1;
        }
        return {};
    }
    static bool fail(std::string* error, const char* what) {
        if (error) *error = what;
        return false;
    }
    pid_t pid_ = -1;
    std::string display_;
};

// A connection of the test's own, standing for the embedding editor.
class XConnection {
public:
    explicit XConnection(const std::string& display) {
        int screen = 0;
        c_ = xcb_connect(display.c_str(), &screen);
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
        for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
        screen_ = it.data;
    }
    ~XConnection() { xcb_disconnect(c_); }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    xcb_connection_t* get() const { return c_; }
    bool ok() const { return !xcb_connection_has_error(c_) && screen_; }
    xcb_window_t root() const { return screen_->root; }
    xcb_visualid_t rootVisual() const { return screen_->root_visual; }

    // Round trip: everything asked so far has been done by the server.
    void sync() {
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }

    xcb_window_t createWindow(int width, int height, bool mapped) {
        const xcb_window_t w = xcb_generate_id(c_);
        const std::uint32_t values[] = {0x202020, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root(), 0, 0, std::uint16_t(width), std::uint16_t(height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, rootVisual(), XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        if (mapped) xcb_map_window(c_, w);
        sync();
        return w;
    }
    void reparent(xcb_window_t w, xcb_window_t parent) {
        xcb_reparent_window(c_, w, parent, 0, 0);
        sync();
    }
    void map(xcb_window_t w) {
        xcb_map_window(c_, w);
        sync();
    }
    void unmap(xcb_window_t w) {
        xcb_unmap_window(c_, w);
        sync();
    }
    void resize(xcb_window_t w, int width, int height) {
        const std::uint32_t size[] = {std::uint32_t(width), std::uint32_t(height)};
        xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        sync();
    }
    void destroy(xcb_window_t w) {
        xcb_destroy_window(c_, w);
        sync();
    }

    bool exists(xcb_window_t w) {
        auto* reply = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
        const bool found = reply != nullptr;
        std::free(reply);
        return found;
    }
    struct Geometry {
        int width = 0, height = 0;
        bool operator==(const Geometry&) const = default;
    };
    Geometry geometry(xcb_window_t w) {
        auto* reply = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
        Geometry g;
        if (reply) g = {reply->width, reply->height};
        std::free(reply);
        return g;
    }
    xcb_window_t parentOf(xcb_window_t w) {
        auto* reply = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
        const xcb_window_t parent = reply ? reply->parent : XCB_NONE;
        std::free(reply);
        return parent;
    }
    xcb_atom_t atom(const std::string& name) {
        auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::uint16_t(name.size()), name.c_str()), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    }
    // The 32-bit values of a property, empty when absent.
    std::vector<std::uint32_t> cardinals(xcb_window_t w, xcb_atom_t property) {
        auto* reply = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, property, XCB_ATOM_ANY, 0, 64), nullptr);
        std::vector<std::uint32_t> values;
        if (reply && reply->format == 32) {
            const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            values.assign(data, data + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return values;
    }
    // One pixel of a window as 0xRRGGBB, or -1 when it cannot be read.
    long pixel(xcb_window_t w, int x, int y) {
        auto* reply = xcb_get_image_reply(
            c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, std::int16_t(x), std::int16_t(y), 1, 1, ~0u), nullptr);
        long value = -1;
        if (reply && xcb_get_image_data_length(reply) >= 4) {
            std::uint32_t px;
            std::memcpy(&px, xcb_get_image_data(reply), 4);
            value = long(px & 0xffffff);
        }
        std::free(reply);
        return value;
    }
    // A rectangle of a window's pixels as 0xRRGGBB, row by row; empty when
    // it cannot be read.
    std::vector<std::uint32_t> pixels(xcb_window_t w, int x, int y, int width, int height) {
        auto* reply = xcb_get_image_reply(c_,
                                          xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, std::int16_t(x), std::int16_t(y),
                                                        std::uint16_t(width), std::uint16_t(height), ~0u),
                                          nullptr);
        std::vector<std::uint32_t> values;
        if (reply && xcb_get_image_data_length(reply) == width * height * 4) {
            values.resize(std::size_t(width) * std::size_t(height));
            std::memcpy(values.data(), xcb_get_image_data(reply), values.size() * 4);
            for (auto& v : values) v &= 0xffffff;
        }
        std::free(reply);
        return values;
    }
    // Sends a synthetic pointer event to a window, as the server would.
    void sendButton(xcb_window_t w, bool press, int x, int y) {
        xcb_button_press_event_t e{};
        e.response_type = press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE;
        e.detail = 1;
        e.root = root();
        e.event = w;
        e.event_x = std::int16_t(x);
        e.event_y = std::int16_t(y);
        e.same_screen = 1;
        xcb_send_event(c_, 0, w, press ? XCB_EVENT_MASK_BUTTON_PRESS : XCB_EVENT_MASK_BUTTON_RELEASE,
                       reinterpret_cast<const char*>(&e));
        sync();
    }
    void sendMotion(xcb_window_t w, int x, int y) {
        xcb_motion_notify_event_t e{};
        e.response_type = XCB_MOTION_NOTIFY;
        e.root = root();
        e.event = w;
        e.event_x = std::int16_t(x);
        e.event_y = std::int16_t(y);
        e.same_screen = 1;
        xcb_send_event(c_, 0, w, XCB_EVENT_MASK_POINTER_MOTION, reinterpret_cast<const char*>(&e));
        sync();
    }
    void setRootString(xcb_atom_t property, const std::string& value) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root(), property, XCB_ATOM_STRING, 8,
                            std::uint32_t(value.size()), value.data());
        sync();
    }
    void deleteRootProperty(xcb_atom_t property) {
        xcb_delete_property(c_, root(), property);
        sync();
    }

private:
    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

// A suite whose tests share one private X server, each with a connection
// of its own (x). A server that did not start fails every test with the
// reason; a suite's SetUp calls this one first and stops on a fatal failure.
class XvfbSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new XvfbServer;
        startError = new std::string;
        server->start(startError);
    }
    static void TearDownTestSuite() {
        delete server;
        delete startError;
        server = nullptr;
        startError = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(startError->empty()) << *startError;
        x = std::make_unique<XConnection>(server->display());
        ASSERT_TRUE(x->ok());
    }

    static inline XvfbServer* server = nullptr;
    static inline std::string* startError = nullptr;
    std::unique_ptr<XConnection> x;
};

}  // namespace zorva::testing
