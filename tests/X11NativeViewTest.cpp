// The native view the session hands out, under a private Xvfb: a real window
// per call, only the last one kept by its holder, and a released window that
// is still embedded kept until the embedder hands it back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TestSupport.h"
#include "XvfbServer.h"
#include "embedded/EmbeddedRootView.h"
#include "embedded/NativeView.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "platform/ui/X11Presenter.h"

using namespace zorva;
using zorva::testing::XConnection;
using zorva::testing::XvfbSuite;

namespace {

// Polls a condition on the main loop until it holds (real seconds).
template <class F>
bool waitFor(F condition, double seconds = 5.0) {
    return zorva::test::eventually(condition, seconds);
}

class X11NativeViewTest : public XvfbSuite {
protected:
    void SetUp() override {
        XvfbSuite::SetUp();
        if (HasFatalFailure()) return;
        defaults.open("zorva-native-view");
        source = LocalPluginSource::create();
        settings = std::make_shared<SessionSettings>();
    }
    void TearDown() override {
        hosting.reset();
        EXPECT_TRUE(waitFor([] { return NativeView::awaitingHandBack() == 0; }));
        source.reset();
        settings.reset();
        EXPECT_TRUE(Dispatch::waitUntilIdle());
        x.reset();
        defaults.reset();
    }
    // What the session does: make a new view, then let go of the old one.
    void* makeView() {
        NativeView::Options options;
        options.displayName = server->display();
        options.defaults = defaults.get();
        auto view = NativeView::make(source, settings, options);
        void* handle = view ? view->handle() : nullptr;
        hosting = std::move(view);
        return handle;
    }
    NativeView& current() { return *std::static_pointer_cast<NativeView>(hosting); }
    static xcb_window_t idOf(void* handle) { return xcb_window_t(reinterpret_cast<std::uintptr_t>(handle)); }

    zorva::test::PrivatePreferences defaults;
    std::shared_ptr<LocalPluginSource> source;
    std::shared_ptr<SessionSettings> settings;
    std::shared_ptr<void> hosting;  // as the session keeps it
};

}  // namespace

TEST_F(X11NativeViewTest, MakeGivesARealWindowShowingTheRootView) {
    void* handle = makeView();
    ASSERT_NE(handle, nullptr);
    const xcb_window_t w = idOf(handle);
    EXPECT_TRUE(x->exists(w));
    EXPECT_EQ(x->parentOf(w), x->root());
    EXPECT_EQ(x->cardinals(w, x->atom("_XEMBED_INFO")), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(x->geometry(w), (XConnection::Geometry{1000, 720}));
    // The view holds the source and the settings, not the other way round.
    EXPECT_GT(source.use_count(), 1);
    Dispatch::main().sync([&] {
        EXPECT_EQ(current().rootView().source(), source);
        EXPECT_EQ(current().rootView().settings(), settings);
    });
}

TEST_F(X11NativeViewTest, WithoutADisplayThereIsNoView) {
    NativeView::Options options;
    options.displayName = ":4097";
    EXPECT_EQ(NativeView::make(source, settings, options), nullptr);
}

TEST_F(X11NativeViewTest, TwiceGivesTwoWindowsAndOnlyTheSecondIsKept) {
    const xcb_window_t first = idOf(makeView());
    const xcb_window_t second = idOf(makeView());
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_NE(first, second);
    // Nobody embedded the first one: it goes at once.
    ASSERT_TRUE(waitFor([&] { return !x->exists(first); }));
    EXPECT_TRUE(x->exists(second));
    EXPECT_EQ(NativeView::awaitingHandBack(), 0u);
}

TEST_F(X11NativeViewTest, ShowingTheWindowAppliesTheConfigurationAndReportsTheScale) {
    std::vector<double> reported;
    Dispatch::main().sync([&] {
        settings->uiScale = 1.25;
        FFTConfig config;
        config.spectrumSmoothing = 0.4f;
        settings->config = config;
        settings->setApplyScaleToWindow([&](double scale) { reported.push_back(scale); });
    });
    const xcb_window_t w = idOf(makeView());
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    Dispatch::main().sync([&] { EXPECT_TRUE(reported.empty()); });  // not on screen yet
    x->map(w);
    ASSERT_TRUE(waitFor([&] { return reported.size() == 1; }));
    Dispatch::main().sync([&] {
        EXPECT_EQ(reported, (std::vector<double>{1.25}));
        EXPECT_FLOAT_EQ(source->spectrum().smoothing(), 0.4f);
        settings->setApplyScaleToWindow({});
    });
}

TEST_F(X11NativeViewTest, EcoModeSlowsTheTicksOfAnOpenWindow) {
    const xcb_window_t w = idOf(makeView());
    x->map(w);
    ASSERT_TRUE(waitFor([&] { return current().presenter().isVisible(); }));
    Dispatch::main().sync([&] { EXPECT_DOUBLE_EQ(current().presenter().frameClock().intervalSeconds(), 1.0 / 60.0); });
    ASSERT_TRUE(defaults->set("performanceEcoMode", true));
    EXPECT_TRUE(waitFor([&] { return current().presenter().frameClock().intervalSeconds() == 1.0 / 30.0; }));
}

TEST_F(X11NativeViewTest, AReleasedWindowStaysUntilTheEmbedderHandsItBack) {
    const xcb_window_t first = idOf(makeView());
    // An editor embeds it: reparent into its own window, map.
    const xcb_window_t editor = x->createWindow(1000, 720, true);
    x->reparent(first, editor);
    x->map(first);
    // The session makes another view (or ends) while the editor still holds it.
    const xcb_window_t second = idOf(makeView());
    ASSERT_TRUE(waitFor([] { return NativeView::awaitingHandBack() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(x->exists(first));
    EXPECT_EQ(x->parentOf(first), editor);

    // The editor's teardown: unmap, back to the root, sync.
    x->unmap(first);
    x->reparent(first, x->root());
    ASSERT_TRUE(waitFor([&] { return NativeView::awaitingHandBack() == 0 && !x->exists(first); }));
    EXPECT_TRUE(x->exists(second));
    x->destroy(editor);
}

TEST_F(X11NativeViewTest, AReleasedWindowWhoseParentIsDestroyedGoesWithIt) {
    const xcb_window_t first = idOf(makeView());
    const xcb_window_t editor = x->createWindow(1000, 720, true);
    x->reparent(first, editor);
    x->map(first);
    // The session ends, from the host's thread.
    hosting.reset();
    ASSERT_TRUE(waitFor([] { return NativeView::awaitingHandBack() == 1; }));
    x->destroy(editor);
    ASSERT_TRUE(waitFor([] { return NativeView::awaitingHandBack() == 0; }));
    EXPECT_FALSE(x->exists(first));
    // The source and settings are free again.
    ASSERT_TRUE(Dispatch::waitUntilIdle());
    EXPECT_EQ(source.use_count(), 1);
}
