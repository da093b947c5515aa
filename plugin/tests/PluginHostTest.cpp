// The built VST3 bundle in a real host: JUCE's own VST3 hosting loads it from
// the build tree with the real library in its Frameworks folder. Runs under
// Xvfb (with-xvfb.sh) so that the editor can open.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <pluginterfaces/base/ipluginbase.h>

#include "HostEditorSupport.h"

namespace zorva {
namespace {

using namespace hosttest;

int threadCount()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

bool isLoaded(const char* library)
{
    if (void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(handle);
        return true;
    }
    return false;
}


class ScriptedPlayHead : public juce::AudioPlayHead {
public:
    bool playing = false;
    int64_t timeInSamples = 0;

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying(playing);
        info.setTimeInSamples(timeInSamples);
        return info;
    }
};


// ---------------------------------------------------------------------------

TEST(PluginHost, DescribesItselfToTheHost)
{
    auto description = describePlugin();
    ASSERT_NE(description, nullptr) << "no single plug-in in " << bundlePath;
    EXPECT_EQ(description->name, "Zorvane Meter");
    EXPECT_EQ(description->manufacturerName, "Halvorn");
    EXPECT_EQ(description->version, "1.0.1");
    EXPECT_EQ(description->category, "Fx|Analyzer");
    EXPECT_EQ(description->pluginFormatName, "VST3");
    EXPECT_FALSE(description->isInstrument);
    EXPECT_EQ(description->numInputChannels, 2);
    EXPECT_EQ(description->numOutputChannels, 2);
}

TEST(PluginHost, HasOneStereoInputAndOutputAndNoMidi)
{
    auto instance = loadPlugin();
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->getName(), "Zorvane Meter");
    EXPECT_FALSE(instance->acceptsMidi());
    EXPECT_FALSE(instance->producesMidi());
    ASSERT_EQ(instance->getBusCount(true), 1);
    ASSERT_EQ(instance->getBusCount(false), 1);
    EXPECT_EQ(instance->getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(instance->getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(instance->getBus(true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ(instance->getBus(false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_TRUE(instance->getBus(true, 0)->isEnabled());
    EXPECT_TRUE(instance->getBus(false, 0)->isEnabled());
}

TEST(PluginHost, OutputIsBitIdenticalToInputWhateverTheTransportDoes)
{
    constexpr int maxBlock = 512;
    auto instance = loadPlugin(48000.0, maxBlock);
    ASSERT_NE(instance, nullptr);
    ScriptedPlayHead playHead;
    instance->setPlayHead(&playHead);
    instance->prepareToPlay(48000.0, maxBlock);

    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-1.5f, 1.5f);
    const float specials[] = {0.0f, -0.0f, 1e-40f, -1e-42f, 1.0f, -1.0f, 3.0e38f,
                              std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};

    struct Block {
        bool playing;
        int64_t position;
        int frames;
    };
    std::vector<Block> script;
    for (int i = 0; i < 40; ++i)
        script.push_back({true, int64_t(i) * maxBlock, maxBlock});         // playing
    for (int i = 0; i < 50; ++i)
        script.push_back({false, 40 * maxBlock, i % 3 == 0 ? 1 : 333});    // long stop
    script.push_back({true, 0, maxBlock});                                   // restart from the top
    script.push_back({true, 96000, 100});                                    // forward jump
    script.push_back({true, 4800, maxBlock});                                // loop wrap
    script.push_back({false, 4800, 64});                                     // short stop
    script.push_back({true, 0, maxBlock});                                   // relocated start

    juce::MidiBuffer midi;
    int blockIndex = 0;
    for (const auto& block : script) {
        playHead.playing = block.playing;
        playHead.timeInSamples = block.position;
        juce::AudioBuffer<float> buffer(2, block.frames);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < block.frames; ++i)
                buffer.setSample(c, i, (i + c) % 17 == 0 ? specials[(i / 17 + c) % std::size(specials)] : sample(random));
        juce::AudioBuffer<float> input;
        input.makeCopyOf(buffer);

        instance->processBlock(buffer, midi);

        for (int c = 0; c < 2; ++c)
            ASSERT_EQ(std::memcmp(buffer.getReadPointer(c), input.getReadPointer(c),
                                  sizeof(float) * static_cast<size_t>(block.frames)),
                      0)
                << "block " << blockIndex << " channel " << c;
        ++blockIndex;
    }
    instance->releaseResources();
}

TEST(PluginHost, SavedStateIsTheLibrarysJsonAndSurvivesARoundTrip)
{
    auto first = loadPlugin();
    ASSERT_NE(first, nullptr);
    const auto json = savedJson(*first);
    const auto parsed = juce::JSON::parse(juce::String(json));
    ASSERT_TRUE(parsed.isObject()) << json;
    EXPECT_EQ(static_cast<int>(parsed["version"]), 1) << json;
    EXPECT_TRUE(parsed.hasProperty("config")) << json;
    EXPECT_TRUE(parsed.hasProperty("rmsMode")) << json;
    EXPECT_EQ(uiScaleIn(json), 1.0) << json;

    ASSERT_TRUE(restoreUiScale(*first, "1.25")) << savedJson(*first);
    const auto changed = savedJson(*first);

    // A second instance restored from the first one's host state says the same.
    juce::MemoryBlock hostState;
    first->getStateInformation(hostState);
    auto second = loadPlugin();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(savedJson(*second), changed);
    second->setStateInformation(hostState.getData(), static_cast<int>(hostState.getSize()));
    EXPECT_TRUE(runMessageLoopUntil([&] { return savedJson(*second) == changed; })) << savedJson(*second);

    // Bytes the library cannot decode leave the state as it was.
    const auto garbage = hostStateWithJson(*second, "{\"version\":1,\"config\":");
    second->setStateInformation(garbage.getData(), static_cast<int>(garbage.getSize()));
    runMessageLoopFor(200);
    EXPECT_EQ(savedJson(*second), changed);
}

struct EditorCase {
    const char* name;
    const char* storedScale;  // null: the default
    int width;
    int height;
};

class PluginHostEditor : public testing::TestWithParam<EditorCase> {};

TEST_P(PluginHostEditor, OpensAtTheStoredScale)
{
    auto instance = loadPlugin();
    ASSERT_NE(instance, nullptr);
    if (GetParam().storedScale != nullptr) {
        ASSERT_TRUE(restoreUiScale(*instance, GetParam().storedScale));
    }

    std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    editor->addToDesktop(0);
    editor->setVisible(true);
    runMessageLoopUntil([&] { return editor->getWidth() == GetParam().width; }, 2000);
    EXPECT_EQ(editor->getWidth(), GetParam().width);
    EXPECT_EQ(editor->getHeight(), GetParam().height);
    closeEditor(editor);
    runMessageLoopFor(50);
}

const EditorCase editorCases[] = {
    {"Default", nullptr, 1000, 720},
    {"One", "1.0", 1000, 720},
    {"OneAndAQuarter", "1.25", 1250, 900},
    {"ClampedBelow", "0.5", 750, 540},
    {"ClampedAbove", "3.0", 2000, 1440},
};

INSTANTIATE_TEST_SUITE_P(Table, PluginHostEditor, testing::ValuesIn(editorCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(PluginHost, EditorClosedWhileItsResizeIsQueued)
{
    auto instance = loadPlugin();
    ASSERT_NE(instance, nullptr);
    ASSERT_TRUE(restoreUiScale(*instance, "1.25"));
    // The library reports the scale when its view comes on screen; the
    // editor posts that resize. Close at several points around it.
    for (int waitMs : {0, 1, 5, 20, 60}) {
        std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditorIfNeeded());
        ASSERT_NE(editor, nullptr);
        editor->addToDesktop(0);
        editor->setVisible(true);
        runMessageLoopFor(waitMs);
        closeEditor(editor);
    }
    runMessageLoopFor(200);
    // The instance is still sound: a new editor opens at the stored scale.
    std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    editor->addToDesktop(0);
    editor->setVisible(true);
    runMessageLoopFor(100);
    EXPECT_EQ(editor->getWidth(), 1250);
    EXPECT_EQ(editor->getHeight(), 900);
    closeEditor(editor);
}


TEST(PluginHost, ChoosingOneHundredFiftyPercentInTheSettingsResizesTheEditorAndIsRestored)
{
    const auto points = layoutPoints();
    ASSERT_EQ(points.count("settings-button"), 1u);
    ASSERT_EQ(points.count("scale-150"), 1u);
    XPointer x;
    ASSERT_TRUE(x.ok());

    auto instance = loadPlugin();
    ASSERT_NE(instance, nullptr);
    std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    const auto view = openEditorView(*editor, x, 1000, 720);
    ASSERT_TRUE(view.has_value());
    // At scale 1 a design point is a pixel.
    const auto at = [&](const char* name) {
        const auto p = points.at(name);
        return view->getPosition() + juce::Point<int>(juce::roundToInt(p.x), juce::roundToInt(p.y));
    };

    // Clicked only once the library shows what the click is meant for: the
    // settings button drawn, then the panel slid in (0.15 s) and still.
    const xcb_window_t window = x.windowAt(view->getCentreX(), view->getCentreY());
    const auto around = [&](const char* name, int w, int h) {
        const auto p = at(name) - view->getPosition();
        return juce::Rectangle<int>(p.x - w / 2, p.y - h / 2, w, h);
    };
    ASSERT_TRUE(waitForSettledPixels(x, window, around("settings-button", 24, 24), isDrawn));
    const auto closed = windowPixels(x, window, around("scale-150", 24, 12));
    x.click(at("settings-button"));
    ASSERT_TRUE(waitForSettledPixels(x, window, around("scale-150", 24, 12),
                                     [&](const auto& pixels) { return pixels != closed; }))
        << "the settings panel did not open";
    x.click(at("scale-150"));
    EXPECT_TRUE(runMessageLoopUntil([&] { return editor->getWidth() == 1500 && editor->getHeight() == 1080; }, 15000))
        << editor->getWidth() << " x " << editor->getHeight();
    const auto view150 = waitForView(*editor, x, 1500, 1080);
    EXPECT_TRUE(view150.has_value()) << "the library's window follows the editor";

    // Saved afterwards, the state holds the scale; a new instance given that
    // state (the host project reopened) opens its editor at 1.5.
    EXPECT_EQ(uiScaleIn(savedJson(*instance)), 1.5) << savedJson(*instance);
    juce::MemoryBlock saved;
    instance->getStateInformation(saved);
    closeEditor(editor);
    instance.reset();
    runMessageLoopFor(50);

    auto reopened = loadPlugin();
    ASSERT_NE(reopened, nullptr);
    reopened->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    ASSERT_TRUE(runMessageLoopUntil([&] { return uiScaleIn(savedJson(*reopened)) == 1.5; }));
    std::unique_ptr<juce::AudioProcessorEditor> second(reopened->createEditorIfNeeded());
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(openEditorView(*second, x, 1500, 1080).has_value())
        << second->getWidth() << " x " << second->getHeight();
    closeEditor(second);
    runMessageLoopFor(50);
}


struct ScreenshotCase {
    const char* name;
    const char* scale;
    int width;
    int height;
};

class PluginHostScreenshot : public testing::TestWithParam<ScreenshotCase> {};

TEST_P(PluginHostScreenshot, ShowsEveryDisplayWhileAProgrammePlays)
{
    const auto& param = GetParam();
    XPointer x;
    ASSERT_TRUE(x.ok());
    auto instance = loadPlugin(48000.0, 512);
    ASSERT_NE(instance, nullptr);
    ASSERT_TRUE(restoreUiScale(*instance, param.scale));
    std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    const auto view = openEditorView(*editor, x, param.width, param.height);
    ASSERT_TRUE(view.has_value());

    // Noise, the tone, the quiet passage and into the loud section quickly,
    // then two seconds of it in real time, still playing when the picture is taken.
    const auto programme = zorva::cli::demoProgramme();
    instance->prepareToPlay(programme.sampleRate, 512);
    play(*instance, programme, 0.0, 38.0, 10.0);
    play(*instance, programme, 38.0, 40.0, 1.0);
    const auto centre = editor->getScreenBounds().getCentre();
    const juce::Image picture = windowImage(x, x.windowAt(centre.x, centre.y), param.width, param.height);
    play(*instance, programme, 40.0, 40.5, 1.0);
    ASSERT_TRUE(picture.isValid());

    const juce::File out = juce::File(ZORVA_TEST_OUTPUT_DIR).getChildFile(juce::String("editor-") + param.name + ".png");
    out.getParentDirectory().createDirectory();
    out.deleteFile();
    {
        juce::FileOutputStream stream(out);
        ASSERT_TRUE(stream.openedOk());
        ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(picture, stream));
    }
    // Drawn, not blank: the waveform card (bottom 13 % of the page, right of
    // the meter column) holds the green left-channel trace.
    int green = 0;
    for (int y = param.height * 87 / 100; y < param.height; ++y)
        for (int x0 = param.width * 14 / 100; x0 < param.width; ++x0) {
            const auto c = picture.getPixelAt(x0, y);
            if (c.getGreen() > 120 && c.getRed() < 120 && c.getBlue() > 60)
                ++green;
        }
    EXPECT_GT(green, 50) << out.getFullPathName();
    closeEditor(editor);
    instance->releaseResources();
    runMessageLoopFor(50);
}

const ScreenshotCase screenshotCases[] = {
    {"ThreeQuarters", "0.75", 750, 540},
    {"One", "1.0", 1000, 720},
    {"Two", "2.0", 2000, 1440},
};

INSTANTIATE_TEST_SUITE_P(Scales, PluginHostScreenshot, testing::ValuesIn(screenshotCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(PluginHost, LoadsAndUnloadsThreeTimesWithoutGainingThreads)
{
    std::optional<int> threadsAfterFirstCycle;
    for (int cycle = 0; cycle < 3; ++cycle) {
        {
            auto instance = loadPlugin();
            ASSERT_NE(instance, nullptr) << "cycle " << cycle;
            ScriptedPlayHead playHead;
            playHead.playing = true;
            instance->setPlayHead(&playHead);
            instance->prepareToPlay(48000.0, 512);
            juce::AudioBuffer<float> buffer(2, 512);
            juce::MidiBuffer midi;
            for (int block = 0; block < 50; ++block) {
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < 512; ++i)
                        buffer.setSample(c, i, std::sin(0.01f * static_cast<float>(block * 512 + i)));
                playHead.timeInSamples = block * 512;
                instance->processBlock(buffer, midi);
            }
            EXPECT_EQ(uiScaleIn(savedJson(*instance)), 1.0) << "cycle " << cycle;
            std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditorIfNeeded());
            ASSERT_NE(editor, nullptr);
            editor->addToDesktop(0);
            editor->setVisible(true);
            runMessageLoopFor(50);
            closeEditor(editor);
            instance->releaseResources();
        }
        runMessageLoopFor(100);
        const int threads = threadCount();
        if (!threadsAfterFirstCycle)
            threadsAfterFirstCycle = threads;
        else
            EXPECT_LE(threads, *threadsAfterFirstCycle) << "cycle " << cycle;
    }
}

// JUCE's hosting keeps a module loaded once it has been used, so the real
// unload (dlclose) is driven by hand through the VST3 entry points. These
// tests need a process in which nothing has loaded the bundle yet (CTest runs
// each test in its own process).

const std::string pluginBinary = (bundlePath + "/Contents/x86_64-linux/Zorvane Meter.so").toStdString();

// Loads the module, makes one processor (and so one session), lets the
// library run for a moment, releases everything and unloads the module.
void loadUseAndUnloadModule()
{
    void* module = dlopen(pluginBinary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    EXPECT_TRUE(isLoaded("libZorvaEmbeddedUI.so.1"));

    using ModuleEntry = bool (*)(void*);
    using ModuleExit = bool (*)();
    using GetPluginFactory = Steinberg::IPluginFactory* (*)();
    auto moduleEntry = reinterpret_cast<ModuleEntry>(dlsym(module, "ModuleEntry"));
    auto moduleExit = reinterpret_cast<ModuleExit>(dlsym(module, "ModuleExit"));
    auto getFactory = reinterpret_cast<GetPluginFactory>(dlsym(module, "GetPluginFactory"));
    ASSERT_NE(moduleEntry, nullptr);
    ASSERT_NE(moduleExit, nullptr);
    ASSERT_NE(getFactory, nullptr);
    ASSERT_TRUE(moduleEntry(module));

    Steinberg::IPluginFactory* factory = getFactory();
    ASSERT_NE(factory, nullptr);
    bool madeProcessor = false;
    for (Steinberg::int32 i = 0; i < factory->countClasses(); ++i) {
        Steinberg::PClassInfo info;
        ASSERT_EQ(factory->getClassInfo(i, &info), Steinberg::kResultOk);
        if (std::strcmp(info.category, "Audio Module Class") != 0)
            continue;
        void* object = nullptr;
        ASSERT_EQ(factory->createInstance(info.cid, Steinberg::FUnknown_iid, &object), Steinberg::kResultOk);
        ASSERT_NE(object, nullptr);
        // The processor and its session live now; let the library's timers
        // and queues run for a moment before letting go.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        static_cast<Steinberg::FUnknown*>(object)->release();
        madeProcessor = true;
    }
    EXPECT_TRUE(madeProcessor);
    factory->release();

    EXPECT_TRUE(moduleExit());
    EXPECT_EQ(dlclose(module), 0);
}

// Threads are joined, not merely told to stop: give stragglers a moment.
int settledThreadCount(int expected)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (threadCount() > expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return threadCount();
}

TEST(PluginModule, UnloadsAndReloadsThreeTimes)
{
    if (isLoaded(pluginBinary.c_str()))
        GTEST_SKIP() << "the bundle is already loaded in this process";

    std::optional<int> threadsAfterFirstCycle;
    for (int cycle = 0; cycle < 3; ++cycle) {
        loadUseAndUnloadModule();
        if (HasFatalFailure())
            return;
        EXPECT_FALSE(isLoaded(pluginBinary.c_str())) << "cycle " << cycle;
        if (!threadsAfterFirstCycle) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            threadsAfterFirstCycle = threadCount();
        } else
            EXPECT_LE(settledThreadCount(*threadsAfterFirstCycle), *threadsAfterFirstCycle) << "cycle " << cycle;
    }
}

// The library goes with the plug-in: its main loop is stopped and joined, and
// nothing keeps it mapped.
TEST(PluginModule, LibraryUnloadsWithThePlugin)
{
    if (isLoaded(pluginBinary.c_str()))
        GTEST_SKIP() << "the bundle is already loaded in this process";

    const int threadsBefore = threadCount();
    for (int cycle = 0; cycle < 3; ++cycle) {
        loadUseAndUnloadModule();
        if (HasFatalFailure())
            return;
        EXPECT_FALSE(isLoaded("libZorvaEmbeddedUI.so.1")) << "cycle " << cycle;
        EXPECT_EQ(settledThreadCount(threadsBefore), threadsBefore) << "cycle " << cycle;
    }
}

}  // namespace

int runEditorCpuBench(int argc, char** argv);  // EditorCpuBench.cpp

}  // namespace zorva

// The tests, or with --editor-cpu-bench first the editor's CPU benchmark
// (which needs the same host and bundle).
int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--editor-cpu-bench") == 0) {
        juce::ScopedJuceInitialiser_GUI juce;
        argv[1] = argv[0];
        return zorva::runEditorCpuBench(argc - 1, argv + 1);
    }
    testing::InitGoogleTest(&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
