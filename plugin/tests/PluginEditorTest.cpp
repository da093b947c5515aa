// The editor against the stand-in session: window size from the stored scale,
// resize limits, and the resize round trip through the message thread.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BridgeStandIn.h"
#include "plugin/PluginEditor.h"
#include "plugin/PluginProcessor.h"

// JUCE's own step of the Linux message loop; the tests stand in for the
// host's message loop and need to run what callAsync posted.
namespace juce {
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace zorva {
namespace {

using standin::CallKind;

void runPendingMessages()
{
    while (juce::dispatchNextMessageOnSystemQueue(true)) {
    }
}

class EditorTest : public testing::Test {
protected:
    void SetUp() override
    {
        runPendingMessages();
        standin::reset();
    }
    void TearDown() override { runPendingMessages(); }

    static std::unique_ptr<ZorvaneMeterAudioProcessorEditor> openEditor(ZorvaneMeterAudioProcessor& processor)
    {
        return std::unique_ptr<ZorvaneMeterAudioProcessorEditor>(
            static_cast<ZorvaneMeterAudioProcessorEditor*>(processor.createEditor()));
    }

    // What the library does when the user picks a scale.
    static void libraryReportsScale(double scale)
    {
        auto callback = standin::resizeCallback();
        ASSERT_NE(callback, nullptr);
        callback(standin::resizeContext(), scale);
    }
};

struct ScaleCase {
    const char* name;
    double storedScale;
    int width;
    int height;
};

const ScaleCase scaleCases[] = {
    {"One", 1.0, 1000, 720},
    {"BelowRangeClamps", 0.5, 750, 540},
    {"AboveRangeClamps", 3.0, 2000, 1440},
    {"OneAndAQuarter", 1.25, 1250, 900},
    {"PointEight", 0.8, 800, 576},
    {"LowerEnd", 0.75, 750, 540},
    {"UpperEnd", 2.0, 2000, 1440},
    {"RoundsToNearest", 1.0007, 1001, 721},  // 1000.7 and 720.504
    {"Zero", 0.0, 750, 540},
    {"Infinite", std::numeric_limits<double>::infinity(), 2000, 1440},
    {"NotANumber", std::numeric_limits<double>::quiet_NaN(), 1000, 720},
};

class EditorScaleTest : public EditorTest, public testing::WithParamInterface<ScaleCase> {};

TEST_P(EditorScaleTest, OpensAtTheStoredScale)
{
    standin::setScale(GetParam().storedScale);
    ZorvaneMeterAudioProcessor processor;
    auto editor = openEditor(processor);
    EXPECT_EQ(editor->getWidth(), GetParam().width);
    EXPECT_EQ(editor->getHeight(), GetParam().height);
}

TEST_P(EditorScaleTest, ResizesToAScaleTheLibraryReports)
{
    ZorvaneMeterAudioProcessor processor;
    auto editor = openEditor(processor);
    libraryReportsScale(GetParam().storedScale);
    runPendingMessages();
    EXPECT_EQ(editor->getWidth(), GetParam().width);
    EXPECT_EQ(editor->getHeight(), GetParam().height);
}

INSTANTIATE_TEST_SUITE_P(Table, EditorScaleTest, testing::ValuesIn(scaleCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(EditorTest, AsksForHandlerScaleAndViewInThatOrder)
{
    ZorvaneMeterAudioProcessor processor;
    auto editor = openEditor(processor);
    const auto calls = standin::calls();
    std::vector<CallKind> editorCalls;
    for (const auto& call : calls)
        if (call.kind != CallKind::create)
            editorCalls.push_back(call.kind);
    EXPECT_EQ(editorCalls, (std::vector<CallKind>{CallKind::setResizeHandler, CallKind::getScale, CallKind::makeView}));
    EXPECT_NE(standin::resizeContext(), nullptr);
    for (const auto& call : calls)
        EXPECT_EQ(call.session, processor.getEmbeddedSession());
}

TEST_F(EditorTest, HostMayResizeWithinTheLimitsWithoutCornerResizer)
{
    ZorvaneMeterAudioProcessor processor;
    auto editor = openEditor(processor);
    EXPECT_EQ(editor->getName(), "Zorvane Meter");
    EXPECT_TRUE(editor->isResizable());
    EXPECT_EQ(editor->resizableCorner, nullptr);
    auto* constrainer = editor->getConstrainer();
    ASSERT_NE(constrainer, nullptr);
    EXPECT_EQ(constrainer->getMinimumWidth(), 750);
    EXPECT_EQ(constrainer->getMinimumHeight(), 540);
    EXPECT_EQ(constrainer->getMaximumWidth(), 2000);
    EXPECT_EQ(constrainer->getMaximumHeight(), 1440);

    // The view always fills the editor, whatever size the host gives it, and
    // the host's resize says nothing to the session.
    const auto before = standin::calls().size();
    editor->setSize(1111, 777);
    auto* view = editor->findChildWithID(ZorvaneMeterAudioProcessorEditor::viewComponentID);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->getBounds(), editor->getLocalBounds());
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(standin::calls().size(), before);
}

TEST_F(EditorTest, ResizeWaitsForTheMessageLoop)
{
    ZorvaneMeterAudioProcessor processor;
    auto editor = openEditor(processor);
    libraryReportsScale(1.25);
    // The handler runs inside the library's own view update: resizing there
    // would re-enter it, so the editor only posts.
    EXPECT_EQ(editor->getWidth(), 1000);
    runPendingMessages();
    EXPECT_EQ(editor->getWidth(), 1250);
    EXPECT_EQ(editor->getHeight(), 900);
}

TEST_F(EditorTest, ResizeReportedFromAnotherThreadLandsOnTheMessageThread)
{
    ZorvaneMeterAudioProcessor processor;
    auto editor = openEditor(processor);
    std::thread other([] { libraryReportsScale(1.5); });
    other.join();
    EXPECT_EQ(editor->getWidth(), 1000);
    runPendingMessages();
    EXPECT_EQ(editor->getWidth(), 1500);
    EXPECT_EQ(editor->getHeight(), 1080);
}

TEST_F(EditorTest, ClosingWithAResizeQueuedResizesNothing)
{
    ZorvaneMeterAudioProcessor processor;
    auto editor = openEditor(processor);
    const auto callback = standin::resizeCallback();
    void* const context = standin::resizeContext();
    callback(context, 2.0);

    editor.reset();
    // The handler went with the editor.
    EXPECT_EQ(standin::resizeCallback(), nullptr);
    EXPECT_EQ(standin::calls().back().kind, CallKind::setResizeHandler);
    EXPECT_EQ(standin::calls().back().callback, nullptr);

    // A new editor, quite possibly at the same address, must not receive the
    // old editor's resize.
    auto next = openEditor(processor);
    runPendingMessages();
    EXPECT_EQ(next->getWidth(), 1000);
    EXPECT_EQ(next->getHeight(), 720);
}

TEST_F(EditorTest, ResizeArrivingAfterTheEditorClosedResizesNothing)
{
    // The library calls the handler on its own thread: a call may still be
    // under way when the message thread closes the editor.
    ZorvaneMeterAudioProcessor processor;
    auto editor = openEditor(processor);
    const auto callback = standin::resizeCallback();
    void* const context = standin::resizeContext();
    editor.reset();

    callback(context, 2.0);
    auto next = openEditor(processor);
    runPendingMessages();
    EXPECT_EQ(next->getWidth(), 1000);
    EXPECT_EQ(next->getHeight(), 720);
}

TEST_F(EditorTest, EachResizeReachesItsOwnEditor)
{
    ZorvaneMeterAudioProcessor first;
    auto firstEditor = openEditor(first);
    const auto firstCallback = standin::resizeCallback();
    void* const firstContext = standin::resizeContext();
    ZorvaneMeterAudioProcessor second;
    auto secondEditor = openEditor(second);
    ASSERT_NE(standin::resizeContext(), firstContext);

    firstCallback(firstContext, 1.25);
    runPendingMessages();
    EXPECT_EQ(firstEditor->getWidth(), 1250);
    EXPECT_EQ(secondEditor->getWidth(), 1000);
}

TEST_F(EditorTest, ThunkWithoutContextDoesNothing)
{
    ZorvaneMeterAudioProcessor processor;
    auto editor = openEditor(processor);
    zorvaResizeThunk(nullptr, 2.0);
    runPendingMessages();
    EXPECT_EQ(editor->getWidth(), 1000);
}

TEST_F(EditorTest, WithoutSessionAnEmptyEditorAtBaseSize)
{
    standin::setCreateReturnsNull(true);
    standin::setScale(1.5);
    ZorvaneMeterAudioProcessor processor;
    auto editor = openEditor(processor);
    EXPECT_EQ(editor->getWidth(), 1000);
    EXPECT_EQ(editor->getHeight(), 720);
    EXPECT_EQ(editor->getConstrainer()->getMinimumWidth(), 750);
    EXPECT_EQ(editor->getConstrainer()->getMaximumHeight(), 1440);
    auto* view = editor->findChildWithID(ZorvaneMeterAudioProcessorEditor::viewComponentID);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->getBounds(), editor->getLocalBounds());
    editor.reset();
    EXPECT_EQ(standin::kinds(), std::vector<CallKind>{CallKind::create});
}

TEST_F(EditorTest, NoSplashScreenCoversTheView)
{
    // JUCE is used under the GPL here, whose terms let the start-up splash
    // go; it would cover the lower right corner for two seconds.
    ZorvaneMeterAudioProcessor processor;
    auto editor = openEditor(processor);
    for (auto* child : editor->getChildren())
        EXPECT_EQ(dynamic_cast<juce::JUCESplashScreen*>(child), nullptr);
    EXPECT_EQ(editor->getNumChildComponents(), 1);
}

}  // namespace
}  // namespace zorva
