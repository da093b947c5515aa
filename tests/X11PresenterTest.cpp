// The X11 window presenter under a private Xvfb, with the test's own
// connection as the embedder: how the window is created, following its
// parent, idling while unmapped, redrawing only what changed, surviving the
// parent's destruction, pointer input, the backing scale, a server that goes
// away under a live window, and frames through memory shared with the server
// (or down the socket where it cannot be shared) giving the same pixels.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/randr.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "XvfbServer.h"
#include "platform/DisplayRefreshRate.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Button.h"
#include "platform/ui/Effect.h"
#include "platform/ui/Frame.h"
#include "platform/ui/ScaledRoot.h"
#include "platform/ui/ShapeView.h"
#include "platform/ui/Text.h"
#include "platform/ui/X11Presenter.h"
#include "platform/ui/ZStack.h"

using namespace zorva;
using namespace zorva::ui;
using zorva::test::onMain;
using zorva::testing::XConnection;
using zorva::testing::XvfbSuite;

namespace {

// A blue page with a red 50-point square at (100, 100) that is a button.
struct Page {
    std::shared_ptr<ShapeView> square;
    std::shared_ptr<Button> button;
    ViewPtr root;
    std::shared_ptr<std::atomic<int>> clicks = std::make_shared<std::atomic<int>>(0);
};

Page makePage(bool scaled) {
    Page p;
    p.square = make<ShapeView>(Shape::rectangle(), Paint(Color::rgb(1, 0, 0)));
    p.button = make<Button>(frame(p.square, 50, 50), [clicks = p.clicks] { ++*clicks; });
    p.button->setHelp("square");
    auto page = make<ZStack>(Alignment::topLeading(), std::vector<ViewPtr>{
        frame(make<ShapeView>(Shape::rectangle(), Paint(Color::rgb(0, 0, 1))), FrameSpec::fill()),
        make<Effect>(p.button, EffectSpec().setOffset(100, 100))});
    p.root = scaled ? ViewPtr(make<ScaledRoot>(page)) : ViewPtr(page);
    return p;
}

// A scaled page with what stresses the pixels of a copy: a gradient, text,
// translucent shapes off the pixel grid. `accent` is a rounded rectangle the
// tests recolour for a partial redraw.
ViewPtr makeDetailedPage(std::shared_ptr<ShapeView>& accent) {
    accent = make<ShapeView>(Shape::roundedRectangle(12), Paint(Color::rgb(1, 0.4, 0.1, 0.7)));
    const auto gradient = LinearGradient::vertical({{0, Color::rgb(0.1, 0.05, 0.2)}, {1, Color::rgb(0.02, 0.3, 0.1)}});
    auto page = make<ZStack>(Alignment::topLeading(), std::vector<ViewPtr>{
        frame(make<ShapeView>(Shape::rectangle(), Paint(gradient)), FrameSpec::fill()),
        offset(frame(accent, 130, 90), 37.5, 61.25),
        offset(make<Text>("Zorvane -23 LUFS", TextStyle::system(17, FontWeight::medium, Color::white(0.85))), 300, 200),
        offset(frame(make<ShapeView>(Shape::circle(), Paint(Color::rgb(0.3, 0.8, 1, 0.5))), 77, 77), 610.3, 402.7)});
    return make<ScaledRoot>(page);
}

// How many mappings of a process are memory it shares as a window's back
// buffer ("self" or a process id).
int sharedFrameMappings(const std::string& process) {
    std::ifstream maps("/proc/" + process + "/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find("/memfd:zorva-frame") != std::string::npos) ++count;
    return count;
}

// Asks for a frame on every tick while it is on screen.
class Ticking : public View {
public:
    void onAppear() override { animateUntil(1e12); }
};

// Polls a condition on the main loop until it holds (real seconds).
template <class F>
bool waitFor(F condition, double seconds = 5.0) {
    return zorva::test::eventually(condition, seconds);
}

// Relays one client's X connection to a real server through an abstract
// local socket of its own (display ":N"); cut() stops relaying and makes the
// client's socket refuse writes without hanging up.
class XRelay {
public:
    explicit XRelay(const std::string& upstreamDisplay) : upstream_(upstreamDisplay) {
        listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A display number far above the ones Xvfb picks for itself.
        for (int n = 50000 + int(getpid() % 10000); listen_ >= 0 && n < 65000; n += 10000) {
            const Address address = abstractAddress(":" + std::to_string(n));
            if (bind(listen_, address.get(), address.length) == 0 && ::listen(listen_, 1) == 0) {
                display_ = ":" + std::to_string(n);
                break;
            }
        }
        if (!display_.empty() && pipe2(wake_, O_CLOEXEC) == 0) thread_ = std::thread([this] { run(); });
    }
    ~XRelay() {
        stop_ = true;
        if (thread_.joinable()) {
            (void)!write(wake_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {listen_, client_.load(), server_, wake_[0], wake_[1]})
            if (fd >= 0) close(fd);
    }
    bool ok() const { return thread_.joinable(); }
    const std::string& display() const { return display_; }
    void cut() {
        const int client = client_.load();
        ASSERT_GE(client, 0);
        cut_ = true;
        (void)!write(wake_[1], "x", 1);
        while (!cutDone_) std::this_thread::yield();
    }

private:
    // The abstract socket an X client tries first for a display ":N"; its
    // name has no terminating NUL, so the length counts.
    struct Address {
        sockaddr_un address{};
        socklen_t length = 0;
        const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
    };
    static Address abstractAddress(const std::string& display) {
        Address a;
        a.address.sun_family = AF_UNIX;
        const std::string name = "/tmp/.X11-unix/X" + display.substr(1);
        std::memcpy(a.address.sun_path + 1, name.data(), name.size());  // leading NUL: abstract
        a.length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        return a;
    }
    void run() {
        std::vector<char> buffer(1 << 16);
        while (!stop_) {
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
            if (client_ < 0) fds.push_back({listen_, POLLIN, 0});
            else if (!cut_) fds.insert(fds.end(), {{client_, POLLIN, 0}, {server_, POLLIN, 0}});
            if (poll(fds.data(), fds.size(), -1) <= 0) continue;
            if (fds[0].revents) {
                char drain[16];
                (void)!read(wake_[0], drain, sizeof drain);
                if (cut_ && !cutDone_) {
                    // No more reading on our side: the client's writes fail
                    // with EPIPE, and nothing tells it to stop first. What
                    // it sent before is dropped, so it is free to write.
                    shutdown(client_, SHUT_RD);
                    while (recv(client_, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
                    }
                    cutDone_ = true;
                }
                continue;
            }
            if (client_ < 0) {
                const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                server_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const Address address = abstractAddress(upstream_);
                if (client < 0 || connect(server_, address.get(), address.length) != 0) return;
                client_ = client;
                continue;
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                const int from = fds[i].fd, to = from == client_ ? server_ : client_.load();
                const ssize_t n = read(from, buffer.data(), buffer.size());
                if (n <= 0) return;
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w = send(to, buffer.data() + done, std::size_t(n - done), MSG_NOSIGNAL);
                    if (w <= 0) return;
                    done += w;
                }
            }
        }
    }

    std::string upstream_, display_;
    int listen_ = -1, server_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<int> client_{-1};
    std::atomic<bool> stop_{false}, cut_{false}, cutDone_{false};
    std::thread thread_;
};

class X11PresenterTest : public XvfbSuite {
protected:
    void SetUp() override {
        XvfbSuite::SetUp();
        if (HasFatalFailure()) return;
        defaults.open("zorva-x11");
    }
    void TearDown() override {
        Dispatch::main().sync([&] { presenter.reset(); });
        EXPECT_TRUE(Dispatch::waitUntilIdle());
        x.reset();
        defaults.reset();
    }
    void open(ViewPtr root, bool sharedMemory = true, const std::string& display = {}) {
        Dispatch::main().sync([&] {
            X11Presenter::Options options;
            options.displayName = display.empty() ? server->display() : display;
            options.defaults = defaults.get();
            options.sharedMemory = sharedMemory;
            presenter = X11Presenter::open(root, options);
        });
        ASSERT_NE(presenter, nullptr);
        window = presenter->window();
    }
    // Once no frame is scheduled and the server has handled every request
    // of the presenter's (its copies included), the window shows the whole
    // back buffer: its pixels, read through `reader`.
    std::vector<std::uint32_t> settledPixels(XConnection& reader) {
        EXPECT_TRUE(waitFor([&] { return !presenter->isRedrawScheduled(); }));
        onMain([&] {
            presenter->syncWithServer();
            return 0;
        });
        EXPECT_TRUE(waitFor([&] { return !presenter->isRedrawScheduled(); }));
        onMain([&] {
            presenter->syncWithServer();
            return 0;
        });
        const XConnection::Geometry g = reader.geometry(window);
        return reader.pixels(window, 0, 0, g.width, g.height);
    }
    size_t frames() { return onMain([&] { return presenter->framesDrawn(); }); }
    // Maps the window directly under the root and waits for its first frame.
    void mapAndWaitForFirstFrame() {
        x->map(window);
        ASSERT_TRUE(waitFor([&] { return presenter->isVisible() && presenter->framesDrawn() > 0; }));
    }

    zorva::test::PrivatePreferences defaults;
    std::unique_ptr<X11Presenter> presenter;
    xcb_window_t window = 0;
};

}  // namespace

TEST_F(X11PresenterTest, WindowIsCreatedUnmappedUnderTheRootWithXEmbedInfo) {
    open(makePage(false).root);
    // Everything below was done by the server before open() returned: the
    // ids are good for another client at once.
    auto* attributes = xcb_get_window_attributes_reply(x->get(), xcb_get_window_attributes(x->get(), window), nullptr);
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(attributes->map_state, XCB_MAP_STATE_UNMAPPED);
    EXPECT_EQ(attributes->visual, x->rootVisual());
    std::free(attributes);
    EXPECT_EQ(x->parentOf(window), x->root());
    EXPECT_EQ(x->cardinals(window, x->atom("_XEMBED_INFO")), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(x->geometry(window), (XConnection::Geometry{1000, 720}));
    EXPECT_FALSE(onMain([&] { return presenter->isVisible(); }));
    EXPECT_EQ(frames(), 0u);
}

TEST_F(X11PresenterTest, NoDisplayGivesNoPresenter) {
    std::unique_ptr<X11Presenter> none;
    Dispatch::main().sync([&] {
        X11Presenter::Options options;
        options.displayName = ":4097";  // nothing listens there
        none = X11Presenter::open(make<View>(), options);
    });
    EXPECT_EQ(none, nullptr);
}

TEST_F(X11PresenterTest, FollowsTheSizeItIsGivenAndItsParentsSize) {
    open(makePage(true).root);
    int handedBack = 0;
    Dispatch::main().sync([&] { presenter->setOnHandedBack([&] { ++handedBack; }); });
    const xcb_window_t parent = x->createWindow(600, 400, true);
    // What an XEmbed host does: reparent, then map as the info asks.
    x->reparent(window, parent);
    x->map(window);
    ASSERT_TRUE(waitFor([&] { return presenter->parentWindow() == parent && presenter->isVisible(); }));
    ASSERT_TRUE(waitFor([&] { return presenter->size() == Size{600, 400}; }));
    EXPECT_EQ(x->geometry(window), (XConnection::Geometry{600, 400}));

    x->resize(parent, 800, 500);
    ASSERT_TRUE(waitFor([&] { return presenter->size() == Size{800, 500}; }));
    EXPECT_EQ(x->geometry(window), (XConnection::Geometry{800, 500}));
    // The scaled page follows: min(800 / 1000, 500 / 720).
    EXPECT_NEAR(onMain([&] {
                    presenter->layoutIfNeeded();
                    return static_cast<ScaledRoot*>(presenter->root())->scale();
                }),
                500.0 / 720, 1e-12);

    // The embedder sizing the window itself.
    x->resize(window, 640, 360);
    ASSERT_TRUE(waitFor([&] { return presenter->size() == Size{640, 360}; }));

    // Handing it back: unmapped, then back under the root.
    x->unmap(window);
    x->reparent(window, x->root());
    ASSERT_TRUE(waitFor([&] { return presenter->parentWindow() == x->root(); }));
    EXPECT_EQ(onMain([&] { return handedBack; }), 1);
    EXPECT_FALSE(onMain([&] { return presenter->isVisible(); }));
    EXPECT_FALSE(onMain([&] { return presenter->isEmbedded(); }));
    x->destroy(parent);
    EXPECT_TRUE(x->exists(window));
    EXPECT_EQ(onMain([&] { return presenter->errorCount(); }), 0u);
}

TEST_F(X11PresenterTest, HandedBackStillMappedItHidesItself) {
    open(makePage(false).root);
    const xcb_window_t parent = x->createWindow(400, 300, true);
    x->reparent(window, parent);
    x->map(window);
    ASSERT_TRUE(waitFor([&] { return presenter->isVisible(); }));
    x->reparent(window, x->root());  // without unmapping first
    ASSERT_TRUE(waitFor([&] { return !presenter->isVisible(); }));
    auto* attributes = xcb_get_window_attributes_reply(x->get(), xcb_get_window_attributes(x->get(), window), nullptr);
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(attributes->map_state, XCB_MAP_STATE_UNMAPPED);
    std::free(attributes);
    x->destroy(parent);
    EXPECT_TRUE(x->exists(window));
}

TEST_F(X11PresenterTest, IdleWhileUnmapped) {
    auto page = makePage(false);
    auto ticking = make<Ticking>();
    page.root->addChild(frame(ticking, 10, 10));
    open(page.root);
    mapAndWaitForFirstFrame();
    // A view asking for frames keeps the window drawing.
    const size_t before = frames();
    ASSERT_TRUE(waitFor([&] { return presenter->framesDrawn() >= before + 3; }));
    EXPECT_TRUE(onMain([&] { return presenter->frameClock().isTicking(); }));

    x->unmap(window);
    ASSERT_TRUE(waitFor([&] { return !presenter->isVisible(); }));
    EXPECT_FALSE(onMain([&] { return presenter->frameClock().isTicking(); }));
    const size_t hidden = frames();
    Dispatch::main().sync([&] { page.square->setFill(Color::rgb(0, 1, 0)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(frames(), hidden);
    EXPECT_FALSE(onMain([&] { return presenter->isRedrawScheduled(); }));

    x->map(window);
    ASSERT_TRUE(waitFor([&] { return presenter->framesDrawn() >= hidden + 3; }));
    // The change made while hidden is on screen.
    ASSERT_TRUE(waitFor([&] { return x->pixel(window, 125, 125) == 0x00ff00; }));
}

TEST_F(X11PresenterTest, RedrawsOnlyWhatChangedAndCopiesItToTheWindow) {
    auto page = makePage(false);
    open(page.root);
    mapAndWaitForFirstFrame();
    EXPECT_EQ(onMain([&] { return presenter->lastDrawnPixels(); }), (PixelRect{0, 0, 1000, 720}));
    ASSERT_TRUE(waitFor([&] { return x->pixel(window, 125, 125) == 0xff0000; }));
    EXPECT_EQ(x->pixel(window, 10, 10), 0x0000ff);

    const size_t before = frames();
    Dispatch::main().sync([&] { page.square->setFill(Color::rgb(0, 1, 0)); });
    ASSERT_TRUE(waitFor([&] { return presenter->framesDrawn() > before; }));
    EXPECT_EQ(onMain([&] { return presenter->lastDrawnPixels(); }), (PixelRect{100, 100, 50, 50}));
    // The server takes our image in its own time, not in step with the
    // test's connection.
    ASSERT_TRUE(waitFor([&] { return x->pixel(window, 125, 125) == 0x00ff00; }));
    EXPECT_EQ(x->pixel(window, 99, 125), 0x0000ff);
    // Nothing changed: nothing is drawn.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(frames(), before + 1);
    EXPECT_EQ(onMain([&] { return presenter->drawNow(); }), PixelRect{});
}

TEST_F(X11PresenterTest, SurvivesTheDestructionOfItsParent) {
    // Idle when the parent goes, and drawing every frame when it goes. A
    // frame already on its way when the server destroys the window fails on
    // our own connection (the host never hears of it); once the destruction
    // has been seen, nothing names the window again.
    for (const bool ticking : {false, true}) {
        SCOPED_TRACE(ticking ? "drawing every frame" : "idle");
        auto page = makePage(false);
        if (ticking) page.root->addChild(frame(make<Ticking>(), 10, 10));
        open(page.root);
        int handedBack = 0;
        Dispatch::main().sync([&] { presenter->setOnHandedBack([&] { ++handedBack; }); });
        const xcb_window_t parent = x->createWindow(1000, 720, true);
        x->reparent(window, parent);
        x->map(window);
        ASSERT_TRUE(waitFor([&] { return presenter->isVisible() && presenter->framesDrawn() > (ticking ? 2u : 0u); }));
        if (!ticking) {
            // Idle means every exposure of the mapping has arrived and been
            // drawn: the test's connection and ours both synced with the
            // server first, so that no late Expose starts a frame as the
            // parent goes.
            x->sync();
            onMain([&] {
                presenter->syncWithServer();
                return 0;
            });
            ASSERT_TRUE(waitFor([&] { return !presenter->isRedrawScheduled(); }));
            onMain([&] {
                presenter->syncWithServer();
                return 0;
            });
            ASSERT_TRUE(waitFor([&] { return !presenter->isRedrawScheduled(); }));
        }

        // Destroying the parent takes our window with it.
        x->destroy(parent);
        ASSERT_TRUE(waitFor([&] { return !presenter->isWindowAlive(); }));
        EXPECT_FALSE(x->exists(window));
        EXPECT_EQ(onMain([&] { return handedBack; }), 1);
        EXPECT_FALSE(onMain([&] { return presenter->isVisible(); }));
        EXPECT_FALSE(onMain([&] { return presenter->frameClock().isTicking(); }));
        x->sync();
        // Whatever our own connection still had on its way has come back.
        const size_t errors = onMain([&] {
            presenter->syncWithServer();
            return presenter->errorCount();
        });
        if (!ticking) {
            EXPECT_EQ(errors, 0u);
        }
        // Changes now draw nothing and ask nothing of the server.
        const size_t after = frames();
        Dispatch::main().sync([&] { page.square->setFill(Color::rgb(0, 1, 0)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(frames(), after);
        EXPECT_FALSE(onMain([&] { return presenter->isEmbedded(); }));
        x->sync();
        EXPECT_EQ(onMain([&] {
                      presenter->syncWithServer();
                      return presenter->errorCount();
                  }),
                  errors);
        Dispatch::main().sync([&] { presenter.reset(); });
    }
}

TEST_F(X11PresenterTest, PointerInputReachesTheTreeThroughTheScale) {
    auto page = makePage(true);
    open(page.root);
    x->resize(window, 500, 360);  // the design canvas at half scale
    mapAndWaitForFirstFrame();
    ASSERT_TRUE(waitFor([&] { return presenter->size() == Size{500, 360}; }));
    // The square spans 50 … 75 window pixels.
    x->sendButton(window, true, 62, 62);
    x->sendButton(window, false, 63, 62);
    ASSERT_TRUE(waitFor([&] { return page.clicks->load() == 1; }));
    x->sendButton(window, true, 30, 30);
    x->sendButton(window, false, 30, 30);
    Dispatch::waitUntilIdle();
    EXPECT_EQ(page.clicks->load(), 1);
    // Resting on it shows its help.
    x->sendMotion(window, 60, 70);
    EXPECT_TRUE(waitFor([&] { return presenter->pointer().visibleHelp() == "square"; }, 5.0));
}

TEST_F(X11PresenterTest, BackingScaleComesFromXftDpi) {
    struct Restore {
        XConnection& x;
        ~Restore() { x.deleteRootProperty(XCB_ATOM_RESOURCE_MANAGER); }
    } restore{*x};
    x->setRootString(XCB_ATOM_RESOURCE_MANAGER, "Xft.antialias:\t1\nXft.dpi:\t192\n");
    open(makePage(true).root);
    EXPECT_DOUBLE_EQ(presenter->backingScale(), 2.0);
    // Twice the pixels for the same points.
    EXPECT_EQ(x->geometry(window), (XConnection::Geometry{2000, 1440}));
    EXPECT_EQ(onMain([&] { return presenter->size(); }), (Size{1000, 720}));
    mapAndWaitForFirstFrame();
    EXPECT_EQ(onMain([&] { return presenter->lastDrawnPixels(); }), (PixelRect{0, 0, 2000, 1440}));
    // The square at (100, 100) points lies at (200, 200) pixels.
    ASSERT_TRUE(waitFor([&] { return x->pixel(window, 249, 249) == 0xff0000; }));
    EXPECT_EQ(x->pixel(window, 199, 249), 0x0000ff);
}

TEST(DisplayRefreshRate, ModeTimingsGiveTheRate) {
    struct Case {
        const char* name;
        std::uint32_t dotClockHz;
        std::uint16_t htotal, vtotal;
        std::uint32_t flags;
        std::optional<double> hz;
    };
    const Case cases[] = {
        {"1080p60", 148500000, 2200, 1125, 0, 60.0},
        {"1440p144", 586586000, 2720, 1481, 0, 586586000.0 / (2720.0 * 1481.0)},
        {"interlaced: two fields a frame", 74250000, 2200, 1125, XCB_RANDR_MODE_FLAG_INTERLACE, 60.0},
        {"double scan", 148500000, 2200, 1125, XCB_RANDR_MODE_FLAG_DOUBLE_SCAN, 30.0},
        {"no clock (a virtual framebuffer)", 0, 1280, 1024, 0, std::nullopt},
        {"no totals", 148500000, 0, 1125, 0, std::nullopt},
        {"implausible", 4000000000u, 10, 10, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hz = modeRefreshRateHz(c.dotClockHz, c.htotal, c.vtotal, c.flags);
        ASSERT_EQ(hz.has_value(), c.hz.has_value());
        if (hz) {
            EXPECT_NEAR(*hz, *c.hz, 1e-9);
        }
    }
}

TEST_F(X11PresenterTest, FrameClockTicksAtTheMonitorsRefreshRate) {
    // Xvfb's own mode has no timings: the server does not say, so 60 Hz.
    open(makePage(false).root);
    EXPECT_DOUBLE_EQ(presenter->refreshRateHz(), 60.0);
    EXPECT_DOUBLE_EQ(onMain([&] { return presenter->frameClock().intervalSeconds(); }), 1.0 / 60);
    Dispatch::main().sync([&] { presenter.reset(); });

    // A 144 Hz mode of the screen's size on its one CRTC (this connection
    // keeps it alive), put back afterwards for the other tests.
    xcb_connection_t* c = x->get();
    std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 3), nullptr));
    auto* resources = xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, x->root()), nullptr);
    ASSERT_NE(resources, nullptr);
    ASSERT_GE(xcb_randr_get_screen_resources_current_crtcs_length(resources), 1);
    ASSERT_GE(xcb_randr_get_screen_resources_current_outputs_length(resources), 1);
    const xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_current_crtcs(resources)[0];
    xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(resources)[0];
    const xcb_timestamp_t configTime = resources->config_timestamp;
    std::free(resources);
    auto* before = xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtc, XCB_CURRENT_TIME), nullptr);
    ASSERT_NE(before, nullptr);
    const xcb_randr_mode_t originalMode = before->mode;
    xcb_randr_mode_info_t mode{};
    mode.width = before->width;
    mode.height = before->height;
    mode.dot_clock = 144000000;
    mode.htotal = 1000;
    mode.vtotal = 1000;
    std::free(before);
    const std::string name = "zorva-144";
    mode.name_len = std::uint16_t(name.size());
    auto* created = xcb_randr_create_mode_reply(c, xcb_randr_create_mode(c, x->root(), mode, mode.name_len, name.c_str()), nullptr);
    ASSERT_NE(created, nullptr);
    const xcb_randr_mode_t fast = created->mode;
    std::free(created);
    xcb_randr_add_output_mode(c, output, fast);
    auto setMode = [&](xcb_randr_mode_t m) {
        std::free(xcb_randr_set_crtc_config_reply(
            c, xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, configTime, 0, 0, m, XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
            nullptr));
    };
    setMode(fast);
    struct Restore {
        std::function<void()> undo;
        ~Restore() { undo(); }
    } restore{[&] { setMode(originalMode); }};

    open(makePage(false).root);
    EXPECT_DOUBLE_EQ(presenter->refreshRateHz(), 144.0);
    mapAndWaitForFirstFrame();
    EXPECT_DOUBLE_EQ(presenter->refreshRateHz(), 144.0);
    EXPECT_DOUBLE_EQ(onMain([&] { return presenter->frameClock().intervalSeconds(); }), 1.0 / 144);
}

TEST_F(X11PresenterTest, AServerThatGoesAwayUnderALiveWindowDoesNotKillTheHost) {
    // The window's connection runs through a relay that can cut it the way a
    // vanishing server does between libxcb's poll and its write: the socket
    // stays open (no hang-up to read first) but nothing reads any more, so
    // the next write raises SIGPIPE, whose default action ends the process.
    XRelay relay(server->display());
    ASSERT_TRUE(relay.ok());
    Dispatch::main().sync([&] {
        X11Presenter::Options options;
        options.displayName = relay.display();
        options.defaults = defaults.get();
        presenter = X11Presenter::open(makePage(true).root, options);
    });
    ASSERT_NE(presenter, nullptr);
    window = presenter->window();
    mapAndWaitForFirstFrame();

    onMain([&] {
        relay.cut();
        presenter->invalidate(Rect::fromSize(presenter->size()));
        presenter->drawNow();
        // The signal the write raised is gone and the thread is as it was.
        sigset_t pending, mask;
        sigemptyset(&pending);
        sigemptyset(&mask);
        sigpending(&pending);
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        EXPECT_FALSE(sigismember(&pending, SIGPIPE));
        EXPECT_FALSE(sigismember(&mask, SIGPIPE));
        EXPECT_FALSE(presenter->isWindowAlive());  // the broken connection was noticed
        EXPECT_FALSE(presenter->isEmbedded());     // and nothing more is written
    });
}

namespace {

// The window's pixels at the first frame and after a partial redraw.
struct WindowPictures {
    std::vector<std::uint32_t> whole;
    std::vector<std::uint32_t> afterChange;
};

}  // namespace

TEST_F(X11PresenterTest, FramesThroughSharedMemoryShowTheSamePixelsAsThroughTheSocket) {
    // The reference: every frame's pixels sent down the socket.
    auto picturesOf = [&](bool sharedMemory, bool expectShared, const std::string& display,
                          XConnection& reader) -> WindowPictures {
        std::shared_ptr<ShapeView> accent;
        open(makeDetailedPage(accent), sharedMemory, display);
        EXPECT_EQ(presenter->usesSharedMemory(), expectShared);
        reader.map(window);
        EXPECT_TRUE(waitFor([&] { return presenter->isVisible() && presenter->framesDrawn() > 0; }));
        WindowPictures pictures;
        pictures.whole = settledPixels(reader);
        const size_t before = frames();
        Dispatch::main().sync([&] { accent->setFill(Color::rgb(0.2, 0.9, 0.4, 0.6)); });
        EXPECT_TRUE(waitFor([&] { return presenter->framesDrawn() > before; }));
        // Only the accent's rectangle was redrawn and copied.
        EXPECT_EQ(onMain([&] { return presenter->lastDrawnPixels(); }), (PixelRect{37, 61, 131, 91}));
        pictures.afterChange = settledPixels(reader);
        Dispatch::main().sync([&] { presenter.reset(); });
        return pictures;
    };
    const WindowPictures socket = picturesOf(false, false, {}, *x);
    ASSERT_EQ(socket.whole.size(), 1000u * 720u);
    ASSERT_NE(socket.whole, socket.afterChange);

    struct Case {
        const char* name;
        std::vector<std::string> serverArgs;  // none: the suite's own server
        bool expectShared;
    };
    const Case cases[] = {
        {"shared memory", {}, true},
        {"a server without MIT-SHM", {"-extension", "MIT-SHM"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zorva::testing::XvfbServer own;
        std::unique_ptr<XConnection> ownConnection;
        std::string display;
        if (!c.serverArgs.empty()) {
            std::string error;
            ASSERT_TRUE(own.start(&error, c.serverArgs)) << error;
            display = own.display();
            ownConnection = std::make_unique<XConnection>(display);
            ASSERT_TRUE(ownConnection->ok());
        }
        const WindowPictures pictures = picturesOf(true, c.expectShared, display, ownConnection ? *ownConnection : *x);
        EXPECT_TRUE(pictures.whole == socket.whole);
        EXPECT_TRUE(pictures.afterChange == socket.afterChange);
    }
}

TEST_F(X11PresenterTest, ASegmentTheServerCannotAttachSendsThePixelsDownTheSocket) {
    // Through the relay the memory's descriptor is lost on the way (it
    // copies bytes only): the server refuses the attachment.
    XRelay relay(server->display());
    ASSERT_TRUE(relay.ok());
    auto page = makePage(false);
    open(page.root, true, relay.display());
    EXPECT_FALSE(presenter->usesSharedMemory());
    EXPECT_EQ(sharedFrameMappings("self"), 0);
    mapAndWaitForFirstFrame();
    ASSERT_TRUE(waitFor([&] { return x->pixel(window, 125, 125) == 0xff0000; }));
    Dispatch::main().sync([&] { page.square->setFill(Color::rgb(0, 1, 0)); });
    ASSERT_TRUE(waitFor([&] { return x->pixel(window, 125, 125) == 0x00ff00; }));
    EXPECT_EQ(x->pixel(window, 10, 10), 0x0000ff);
}

TEST_F(X11PresenterTest, ANewFrameWaitsUntilTheServerHasReadTheLastFromSharedMemory) {
    auto page = makePage(false);
    open(page.root);
    ASSERT_TRUE(presenter->usesSharedMemory());
    mapAndWaitForFirstFrame();
    ASSERT_TRUE(waitFor([&] { return x->pixel(window, 125, 125) == 0xff0000; }));
    onMain([&] {
        presenter->syncWithServer();
        page.square->setFill(Color::rgb(0, 1, 0));
        EXPECT_EQ(presenter->drawNow(), (PixelRect{100, 100, 50, 50}));
        // The server has not said it read that frame: drawing into the
        // memory now could show it half of the next one.
        page.square->setFill(Color::rgb(1, 1, 0));
        EXPECT_EQ(presenter->drawNow(), PixelRect{});
        return 0;
    });
    // Once it has, the waiting frame is drawn.
    ASSERT_TRUE(waitFor([&] { return x->pixel(window, 125, 125) == 0xffff00; }));
    EXPECT_EQ(onMain([&] { return presenter->lastDrawnPixels(); }), (PixelRect{100, 100, 50, 50}));
}

TEST_F(X11PresenterTest, SharedMemoryGoesWithTheWindowAndTheConnection) {
    const std::string serverProcess = std::to_string(server->pid());
    ASSERT_EQ(sharedFrameMappings("self"), 0);
    auto page = makePage(true);
    open(page.root);
    ASSERT_TRUE(presenter->usesSharedMemory());
    EXPECT_EQ(sharedFrameMappings("self"), 1);
    EXPECT_TRUE(waitFor([&] { return sharedFrameMappings(serverProcess) == 1; }));

    // A new size takes a new segment; the old one is let go on both sides.
    const xcb_window_t parent = x->createWindow(600, 400, true);
    x->reparent(window, parent);
    x->map(window);
    ASSERT_TRUE(waitFor([&] { return presenter->size() == Size{600, 400} && presenter->framesDrawn() > 0; }));
    EXPECT_EQ(sharedFrameMappings("self"), 1);
    EXPECT_TRUE(waitFor([&] { return sharedFrameMappings(serverProcess) == 1; }));
    ASSERT_TRUE(waitFor([&] { return x->pixel(window, 5, 5) == 0x0000ff; }));

    // The window goes with its parent: so does the memory, here and in the server.
    x->destroy(parent);
    ASSERT_TRUE(waitFor([&] { return !presenter->isWindowAlive(); }));
    EXPECT_EQ(sharedFrameMappings("self"), 0);
    EXPECT_TRUE(waitFor([&] { return sharedFrameMappings(serverProcess) == 0; }));
    Dispatch::main().sync([&] { presenter.reset(); });

    // The presenter going away lets go of it too.
    open(page.root);
    EXPECT_EQ(sharedFrameMappings("self"), 1);
    Dispatch::main().sync([&] { presenter.reset(); });
    EXPECT_EQ(sharedFrameMappings("self"), 0);
    EXPECT_TRUE(waitFor([&] { return sharedFrameMappings(serverProcess) == 0; }));

    // And a server that goes away under a live window (the connection breaks).
    zorva::testing::XvfbServer own;
    std::string error;
    ASSERT_TRUE(own.start(&error)) << error;
    XConnection ownConnection(own.display());
    open(page.root, true, own.display());
    ASSERT_TRUE(presenter->usesSharedMemory());
    ownConnection.map(window);
    ASSERT_TRUE(waitFor([&] { return presenter->framesDrawn() > 0; }));
    EXPECT_EQ(sharedFrameMappings("self"), 1);
    own.stop();
    ASSERT_TRUE(waitFor([&] { return !presenter->isWindowAlive(); }));
    EXPECT_EQ(sharedFrameMappings("self"), 0);
}
