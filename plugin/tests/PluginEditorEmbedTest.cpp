// The editor embedding a real X11 window the way the library hands one out:
// created unmapped under the root window with _XEMBED_INFO {0, XEMBED_MAPPED}
// and synced before its id leaves. Needs a display (CTest runs these under
// with-xvfb.sh); skipped without one.
//
// Nothing of JUCE's may listen to that window: a JUCE component that hears
// its ConfigureNotify answers with a message holding its own address, which
// crashed the host when the editor closed with one queued.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "BridgeStandIn.h"
#include "plugin/PluginEditor.h"
#include "plugin/PluginProcessor.h"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace zorva {
namespace {

// Runs JUCE's message loop for a while: X round trips need more than one turn.
void runMessagesFor(std::chrono::milliseconds duration)
{
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        while (juce::dispatchNextMessageOnSystemQueue(true)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class EditorEmbedTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("DISPLAY") == nullptr || (display = XOpenDisplay(nullptr)) == nullptr)
            GTEST_SKIP() << "no X display";
        standin::reset();

        const Window root = DefaultRootWindow(display);
        window = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
        const Atom info = XInternAtom(display, "_XEMBED_INFO", False);
        const long version_and_flags[2] = {0, 1 /* XEMBED_MAPPED */};
        XChangeProperty(display, window, info, info, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(version_and_flags), 2);
        XSync(display, False);
        standin::setView(reinterpret_cast<void*>(window));
    }

    void TearDown() override
    {
        if (display == nullptr)
            return;
        runMessagesFor(std::chrono::milliseconds(20));
        XDestroyWindow(display, window);
        XCloseDisplay(display);
    }

    Window parentOf(Window child)
    {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        XQueryTree(display, child, &root, &parent, &children, &count);
        if (children != nullptr)
            XFree(children);
        return parent;
    }
    Window parentOfView() { return parentOf(window); }

    XWindowAttributes attributesOf(Window w)
    {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display, w, &attributes);
        return attributes;
    }
    XWindowAttributes viewAttributes() { return attributesOf(window); }

    // Waits until the view has the given size (or the time is up).
    bool viewReaches(int width, int height)
    {
        for (int i = 0; i < 100; ++i) {
            const auto attributes = viewAttributes();
            if (attributes.width == width && attributes.height == height)
                return true;
            runMessagesFor(std::chrono::milliseconds(10));
        }
        return false;
    }

    Display* display = nullptr;
    Window window = 0;
};

TEST_F(EditorEmbedTest, EmbedsTheViewWhichFillsTheEditorAndFollowsItsSize)
{
    ZorvaneMeterAudioProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor(processor.createEditor());
    editor->addToDesktop(0);
    editor->setVisible(true);
    runMessagesFor(std::chrono::milliseconds(100));

    EXPECT_NE(parentOfView(), DefaultRootWindow(display));
    EXPECT_TRUE(viewReaches(1000, 720)) << viewAttributes().width << " × " << viewAttributes().height;
    EXPECT_EQ(viewAttributes().map_state, IsViewable);

    // A size chosen by the host: the view follows.
    editor->setSize(1234, 888);
    EXPECT_TRUE(viewReaches(1234, 888)) << viewAttributes().width << " × " << viewAttributes().height;

    // And a scale reported by the library.
    standin::resizeCallback()(standin::resizeContext(), 0.8);
    runMessagesFor(std::chrono::milliseconds(20));
    EXPECT_EQ(editor->getWidth(), 800);
    EXPECT_TRUE(viewReaches(800, 576)) << viewAttributes().width << " × " << viewAttributes().height;
}

// A host's display scale, as JUCE's LV2 and VST3 wrappers apply it: the
// editor in a component of the wrapper's on the desktop, scaled by a
// transform. The view covers the editor's pixels (the library fits its page
// to them), at each scale and back.
TEST_F(EditorEmbedTest, AHostsDisplayScaleGivesTheViewTheEditorsPixels)
{
    ZorvaneMeterAudioProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor(processor.createEditor());
    juce::Component wrapper;
    wrapper.setSize(editor->getWidth(), editor->getHeight());
    wrapper.addAndMakeVisible(*editor);
    wrapper.addToDesktop(0);
    wrapper.setVisible(true);
    runMessagesFor(std::chrono::milliseconds(100));
    ASSERT_TRUE(viewReaches(1000, 720)) << viewAttributes().width << " × " << viewAttributes().height;

    for (const float scale : {2.0f, 1.5f, 1.0f}) {
        SCOPED_TRACE(scale);
        editor->setScaleFactor(scale);
        wrapper.setSize(juce::roundToInt(1000 * scale), juce::roundToInt(720 * scale));
        EXPECT_EQ(editor->getWidth(), 1000);  // in points
        EXPECT_TRUE(viewReaches(juce::roundToInt(1000 * scale), juce::roundToInt(720 * scale)))
            << viewAttributes().width << " × " << viewAttributes().height;
    }
    wrapper.removeChildComponent(editor.get());
    editor.reset();
    runMessagesFor(std::chrono::milliseconds(20));
}

TEST_F(EditorEmbedTest, ClosingGivesTheViewBackToTheRootWindow)
{
    ZorvaneMeterAudioProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor(processor.createEditor());
    editor->addToDesktop(0);
    editor->setVisible(true);
    runMessagesFor(std::chrono::milliseconds(100));
    ASSERT_NE(parentOfView(), DefaultRootWindow(display));

    editor.reset();
    XSync(display, False);
    // The window belongs to the session: it survives the editor, unmapped,
    // back under the root window, ready for the next editor.
    EXPECT_EQ(parentOfView(), DefaultRootWindow(display));
    EXPECT_EQ(viewAttributes().map_state, IsUnmapped);

    std::unique_ptr<juce::AudioProcessorEditor> next(processor.createEditor());
    next->addToDesktop(0);
    next->setVisible(true);
    runMessagesFor(std::chrono::milliseconds(100));
    EXPECT_NE(parentOfView(), DefaultRootWindow(display));
    next.reset();
    XSync(display, False);
    EXPECT_EQ(parentOfView(), DefaultRootWindow(display));
}

TEST_F(EditorEmbedTest, NoClientButTheLibraryListensToItsWindow)
{
    ZorvaneMeterAudioProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor(processor.createEditor());
    editor->addToDesktop(0);
    editor->setVisible(true);
    runMessagesFor(std::chrono::milliseconds(100));
    editor->setSize(1111, 800);
    ASSERT_TRUE(viewReaches(1111, 800));

    // The stand-in library selects nothing on its window, so every event
    // mask on it, and on the window that holds it, is someone else's.
    const Window holder = parentOfView();
    ASSERT_NE(holder, DefaultRootWindow(display));
    EXPECT_EQ(viewAttributes().all_event_masks, 0L);
    EXPECT_EQ(attributesOf(holder).all_event_masks, 0L);
    // The holder sits in the editor's own native window, at its origin.
    EXPECT_EQ(parentOf(holder), reinterpret_cast<Window>(editor->getPeer()->getNativeHandle()));
    EXPECT_EQ(attributesOf(holder).x, 0);
    EXPECT_EQ(attributesOf(holder).y, 0);
}

TEST_F(EditorEmbedTest, ClosingRightAfterResizesLeavesNothingBehind)
{
    // Resizes from every side (the host, the library's scale, the window
    // itself) and the editor closed at once, again and again, with the
    // events of each still on their way: nothing may run after the editor.
    ZorvaneMeterAudioProcessor processor;
    for (int round = 0; round < 40; ++round) {
        std::unique_ptr<juce::AudioProcessorEditor> editor(processor.createEditor());
        editor->addToDesktop(0);
        editor->setVisible(true);
        runMessagesFor(std::chrono::milliseconds(round % 4));
        editor->setSize(900 + round, 700);
        standin::resizeCallback()(standin::resizeContext(), round % 2 == 0 ? 1.5 : 1.0);
        XResizeWindow(display, window, 640, 480);
        XFlush(display);
        if (round % 3 == 0)
            runMessagesFor(std::chrono::milliseconds(1));
        editor.reset();
        XSync(display, False);
        EXPECT_EQ(parentOfView(), DefaultRootWindow(display)) << "round " << round;
        EXPECT_EQ(viewAttributes().map_state, IsUnmapped) << "round " << round;
    }
    runMessagesFor(std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace zorva
