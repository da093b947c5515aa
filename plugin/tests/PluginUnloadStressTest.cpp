// The built bundle loaded and unloaded a hundred times by a host of our own
// that speaks VST3 as Linux hosts do: it creates the component and its edit
// controller, processes a backlog of audio, saves and restores the state,
// opens the editor in a window of its own (serving the plug-in's run loop
// through Linux::IRunLoop, as real hosts do), closes it, releases everything
// and unloads the module at once. After every unload nothing of the plug-in
// or of its library may be left: no mapping, no thread, no descriptor, and
// the heap may not grow from cycle to cycle.
//
// JUCE's own hosting keeps a module loaded for the life of the process, so
// the VST3 calls are made by hand (the interfaces and the SDK's host classes
// come from JUCE's VST3 hosting build). Needs an X display (with-xvfb.sh) and
// a process in which nothing has loaded the bundle yet (CTest runs each test
// in its own process).

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>
#include <public.sdk/source/common/memorystream.h>
// The SDK's string class leaves a base out of its copy constructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wextra"
#include <public.sdk/source/vst/hosting/hostclasses.h>
#pragma GCC diagnostic pop

#include "Vst3TestHost.h"

namespace zorva {
namespace {

using namespace Steinberg;

const std::string bundleBinary = std::string(ZORVA_TEST_VST3_BUNDLE) + "/Contents/x86_64-linux/Zorvane Meter.so";

// ---------------------------------------------------------------------------
// What the process holds, read from /proc/self.

int openDescriptors()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
    }
    return count - 1;  // the directory's own
}

std::vector<std::string> threadNames()
{
    std::vector<std::string> names;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

bool isLibraryThread(const std::string& name)
{
    return name.rfind("zorva.", 0) == 0;
}

// The process's threads once none of the library's is listed and there are
// at most `expected` (or after five seconds): a thread that was joined can
// still be listed for a moment, until the kernel has taken its entry away.
std::vector<std::string> settledThreadNames(std::size_t expected)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto names = threadNames();
    while ((names.size() > expected || std::any_of(names.begin(), names.end(), isLibraryThread))
           && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        names = threadNames();
    }
    return names;
}

bool isMapped(const std::string& fragment)
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(fragment) != std::string::npos)
            return true;
    return false;
}

// The heap in use in every malloc arena (mallinfo2 would count the main
// arena only): what the arenas hold from the system, less what lies free in
// them, plus the blocks mapped on their own. From the totals at the end of
// malloc_info's report.
std::size_t heapInUseBytes()
{
    char* text = nullptr;
    std::size_t length = 0;
    FILE* report = open_memstream(&text, &length);
    if (report == nullptr)
        return 0;
    malloc_info(0, report);
    std::fclose(report);
    const std::string xml(text, length);
    std::free(text);
    const auto totals = xml.rfind("</heap>");
    auto sizeOf = [&](const std::string& element) -> long long {
        const auto at = xml.find(element, totals == std::string::npos ? 0 : totals);
        if (at == std::string::npos)
            return 0;
        const auto size = xml.find("size=\"", at);
        return size == std::string::npos ? 0 : std::atoll(xml.c_str() + size + 6);
    };
    const long long inUse = sizeOf("<system type=\"current\"") - sizeOf("<total type=\"fast\"")
                          - sizeOf("<total type=\"rest\"") + sizeOf("<total type=\"mmap\"");
    return inUse > 0 ? std::size_t(inUse) : 0;
}

// ---------------------------------------------------------------------------
// The host side.

// A run loop on the test's thread, as a host's UI thread serves it: file
// descriptors the plug-in registers are polled, its timers fire when due.
class TestRunLoop final : public Linux::IRunLoop {
public:
    tresult PLUGIN_API registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd) override
    {
        if (handler == nullptr)
            return kInvalidArgument;
        handlers.push_back({handler, fd});
        return kResultTrue;
    }
    tresult PLUGIN_API unregisterEventHandler(Linux::IEventHandler* handler) override
    {
        std::erase_if(handlers, [handler](const auto& h) { return h.handler == handler; });
        return kResultTrue;
    }
    tresult PLUGIN_API registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds) override
    {
        if (handler == nullptr || milliseconds == 0)
            return kInvalidArgument;
        timers.push_back({handler, std::chrono::milliseconds(milliseconds), Clock::now() + std::chrono::milliseconds(milliseconds)});
        return kResultTrue;
    }
    tresult PLUGIN_API unregisterTimer(Linux::ITimerHandler* handler) override
    {
        std::erase_if(timers, [handler](const auto& t) { return t.handler == handler; });
        return kResultTrue;
    }
    // Owned by the test; the plug-in never frees it.
    uint32 PLUGIN_API addRef() override { return 1000; }
    uint32 PLUGIN_API release() override { return 1000; }
    tresult PLUGIN_API queryInterface(const TUID, void**) override { return kNoInterface; }

    // Serves descriptors and timers for about `milliseconds`.
    void runFor(int milliseconds)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
        while (Clock::now() < end) {
            std::vector<pollfd> fds;
            for (const auto& h : handlers)
                fds.push_back({h.fd, POLLIN, 0});
            poll(fds.data(), fds.size(), 5);
            // A callback may register or unregister handlers: call each one
            // still registered, from a copy.
            const auto registered = handlers;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const auto& h = registered[i];
                if (std::any_of(handlers.begin(), handlers.end(),
                                [&](const auto& now) { return now.handler == h.handler && now.fd == h.fd; }))
                    h.handler->onFDIsSet(h.fd);
            }
            const auto now = Clock::now();
            const auto dueTimers = timers;
            for (const auto& t : dueTimers) {
                auto it = std::find_if(timers.begin(), timers.end(), [&](const auto& x) { return x.handler == t.handler; });
                if (it == timers.end() || it->next > now)
                    continue;
                it->next = now + it->interval;
                t.handler->onTimer();
            }
        }
    }

    bool isIdle() const { return handlers.empty() && timers.empty(); }

private:
    using Clock = std::chrono::steady_clock;
    struct Handler {
        Linux::IEventHandler* handler;
        Linux::FileDescriptor fd;
    };
    struct Timer {
        Linux::ITimerHandler* handler;
        std::chrono::milliseconds interval;
        Clock::time_point next;
    };
    std::vector<Handler> handlers;
    std::vector<Timer> timers;
};

// The editor's frame: resizes as asked and hands out the run loop.
class TestPlugFrame final : public IPlugFrame {
public:
    explicit TestPlugFrame(TestRunLoop& loop) : runLoop(loop) {}

    tresult PLUGIN_API resizeView(IPlugView* view, ViewRect* newSize) override
    {
        if (view == nullptr || newSize == nullptr)
            return kInvalidArgument;
        return view->onSize(newSize);
    }
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid.toTUID())) {
            *obj = &runLoop;
            return kResultOk;
        }
        if (FUnknownPrivate::iidEqual(iid, IPlugFrame::iid.toTUID()) || FUnknownPrivate::iidEqual(iid, FUnknown::iid.toTUID())) {
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1000; }
    uint32 PLUGIN_API release() override { return 1000; }

private:
    TestRunLoop& runLoop;
};

// The host's own window, in which the editor is embedded.
class HostWindow {
public:
    HostWindow()
    {
        int screenNumber = 0;
        c = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(c))
            return;
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screenNumber && it.rem; ++i)
            xcb_screen_next(&it);
        window = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, it.data->root, 0, 0, 1000, 720, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, it.data->root_visual, 0, nullptr);
        xcb_map_window(c, window);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    ~HostWindow()
    {
        if (window != 0)
            xcb_destroy_window(c, window);
        xcb_disconnect(c);
    }
    bool ok() const { return window != 0 && !xcb_connection_has_error(c); }
    void* id() const { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(window)); }

private:
    xcb_connection_t* c = nullptr;
    xcb_window_t window = 0;
};

template <class T>
T* queryInterfaceOf(FUnknown* object)
{
    void* result = nullptr;
    if (object == nullptr || object->queryInterface(T::iid, &result) != kResultOk)
        return nullptr;
    return static_cast<T*>(result);
}

// ---------------------------------------------------------------------------
// One cycle: load, use, unload.

struct CycleOptions {
    int blocksBeforeEditor = 200;  // 512-frame blocks: some 2 s at 48 kHz
    int backlogBlocks = 400;       // pushed right before the unload
    int editorMilliseconds = 60;   // the editor stays open this long
};

void processBlocks(Vst::IAudioProcessor& processor, int blocks, std::int64_t& sampleTime)
{
    constexpr int frames = 512;
    std::vector<float> left(frames), right(frames), outLeft(frames), outRight(frames);
    float* inputs[] = {left.data(), right.data()};
    float* outputs[] = {outLeft.data(), outRight.data()};
    vst3test::StereoBlock stereo(inputs, outputs, frames);
    Vst::ProcessContext& context = stereo.context;
    Vst::ProcessData& data = stereo.data;
    for (int block = 0; block < blocks; ++block) {
        for (int i = 0; i < frames; ++i) {
            const double t = double(sampleTime + i) / 48000.0;
            left[std::size_t(i)] = float(0.3 * std::sin(2.0 * M_PI * 997.0 * t));
            right[std::size_t(i)] = float(0.3 * std::sin(2.0 * M_PI * 3001.0 * t));
        }
        context.projectTimeSamples = sampleTime;
        processor.process(data);
        sampleTime += frames;
    }
}

void loadUseAndUnload(const CycleOptions& options)
{
    void* module = dlopen(bundleBinary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    using ModuleEntry = bool (*)(void*);
    using ModuleExit = bool (*)();
    using GetPluginFactory = IPluginFactory* (*)();
    auto moduleEntry = reinterpret_cast<ModuleEntry>(dlsym(module, "ModuleEntry"));
    auto moduleExit = reinterpret_cast<ModuleExit>(dlsym(module, "ModuleExit"));
    auto getFactory = reinterpret_cast<GetPluginFactory>(dlsym(module, "GetPluginFactory"));
    ASSERT_TRUE(moduleEntry != nullptr && moduleExit != nullptr && getFactory != nullptr);
    ASSERT_TRUE(moduleEntry(module));

    IPluginFactory* factory = getFactory();
    ASSERT_NE(factory, nullptr);
    TUID componentCid{};
    bool found = false;
    for (int32 i = 0; i < factory->countClasses() && !found; ++i) {
        PClassInfo info;
        ASSERT_EQ(factory->getClassInfo(i, &info), kResultOk);
        if (std::strcmp(info.category, kVstAudioEffectClass) == 0) {
            std::memcpy(componentCid, info.cid, sizeof(TUID));
            found = true;
        }
    }
    ASSERT_TRUE(found);

    // The SDK's host application object: what the plug-in asks its host for.
    Vst::HostApplication host;
    Vst::IComponent* component = nullptr;
    ASSERT_EQ(factory->createInstance(componentCid, Vst::IComponent::iid, reinterpret_cast<void**>(&component)), kResultOk);
    ASSERT_EQ(component->initialize(&host), kResultOk);
    TUID controllerCid{};
    ASSERT_EQ(component->getControllerClassId(controllerCid), kResultOk);
    Vst::IEditController* controller = nullptr;
    ASSERT_EQ(factory->createInstance(controllerCid, Vst::IEditController::iid, reinterpret_cast<void**>(&controller)),
              kResultOk);
    ASSERT_EQ(controller->initialize(&host), kResultOk);
    auto* componentPoint = queryInterfaceOf<Vst::IConnectionPoint>(component);
    auto* controllerPoint = queryInterfaceOf<Vst::IConnectionPoint>(controller);
    ASSERT_TRUE(componentPoint != nullptr && controllerPoint != nullptr);
    componentPoint->connect(controllerPoint);
    controllerPoint->connect(componentPoint);

    auto* processor = queryInterfaceOf<Vst::IAudioProcessor>(component);
    ASSERT_NE(processor, nullptr);
    Vst::ProcessSetup setup{Vst::kRealtime, Vst::kSample32, 512, 48000.0};
    ASSERT_EQ(processor->setupProcessing(setup), kResultOk);
    ASSERT_EQ(component->setActive(true), kResultOk);
    processor->setProcessing(true);
    std::int64_t sampleTime = 0;
    processBlocks(*processor, options.blocksBeforeEditor, sampleTime);

    // The editor, in the host's window, served by the host's run loop.
    TestRunLoop runLoop;
    {
        TestPlugFrame frame(runLoop);
        HostWindow window;
        ASSERT_TRUE(window.ok()) << "no X display";
        IPlugView* view = controller->createView(Vst::ViewType::kEditor);
        ASSERT_NE(view, nullptr);
        ASSERT_EQ(view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID), kResultTrue);
        view->setFrame(&frame);
        ASSERT_EQ(view->attached(window.id(), kPlatformTypeX11EmbedWindowID), kResultTrue);
        runLoop.runFor(options.editorMilliseconds);
        processBlocks(*processor, 20, sampleTime);  // audio while the editor is open
        runLoop.runFor(options.editorMilliseconds / 2);
        view->removed();
        view->setFrame(nullptr);
        view->release();
        runLoop.runFor(5);
    }
    EXPECT_TRUE(runLoop.isIdle()) << "the plug-in left a handler or timer in the host's run loop";

    // State out and back in: the library applies it on its main loop, and
    // that queued task holds the session past the processor's end.
    {
        auto* stream = new MemoryStream;
        ASSERT_EQ(component->getState(stream), kResultOk);
        int64 position = 0;
        stream->seek(0, IBStream::kIBSeekSet, &position);
        EXPECT_EQ(component->setState(stream), kResultOk);
        stream->release();
    }

    // A backlog of analysis still queued, then everything goes at once.
    processBlocks(*processor, options.backlogBlocks, sampleTime);
    processor->setProcessing(false);
    component->setActive(false);
    componentPoint->disconnect(controllerPoint);
    controllerPoint->disconnect(componentPoint);
    componentPoint->release();
    controllerPoint->release();
    processor->release();
    controller->terminate();
    component->terminate();
    controller->release();
    component->release();
    factory->release();
    EXPECT_TRUE(moduleExit());
    EXPECT_EQ(dlclose(module), 0);
}

// ---------------------------------------------------------------------------

TEST(PluginUnloadStress, HundredCyclesWithEditorAndBacklogLeaveNothingBehind)
{
    if (isMapped("Zorvane Meter.so"))
        GTEST_SKIP() << "the bundle is already loaded in this process";
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X display (run under with-xvfb.sh)";

    const CycleOptions options;
    constexpr int cycles = 100;
    // The first cycles bring in what stays for the process (X and font
    // libraries the host does not have, the libraries kept loaded on
    // purpose, caches of those); the baselines are taken after them.
    constexpr int warmup = 10;
    int baselineDescriptors = -1;
    std::size_t baselineThreads = 0;
    std::vector<double> heapAfterCycle;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        loadUseAndUnload(options);
        if (HasFatalFailure())
            return;
        ASSERT_FALSE(isMapped("Zorvane Meter.so")) << "cycle " << cycle << ": the plug-in is still mapped";
        ASSERT_FALSE(isMapped("libZorvaEmbeddedUI.so")) << "cycle " << cycle << ": the library is still mapped";
        const auto threads = settledThreadNames(cycle < warmup ? SIZE_MAX : baselineThreads);
        for (const auto& name : threads)
            ASSERT_FALSE(isLibraryThread(name)) << "cycle " << cycle << ": thread " << name << " left";
        if (cycle + 1 < warmup)
            continue;
        if (baselineDescriptors < 0) {
            baselineDescriptors = openDescriptors();
            baselineThreads = threads.size();
        } else {
            ASSERT_EQ(openDescriptors(), baselineDescriptors) << "cycle " << cycle;
            ASSERT_EQ(threads.size(), baselineThreads) << "cycle " << cycle;
        }
        heapAfterCycle.push_back(double(heapInUseBytes()));
    }
    // From the lowest figure of the first ten cycles measured to the lowest
    // of the last ten: a leak moves every cycle's figure up, caches of the
    // libraries that stay loaded only add a spike now and then.
    constexpr std::ptrdiff_t window = 10;
    const double first = *std::min_element(heapAfterCycle.begin(), heapAfterCycle.begin() + window);
    const double last = *std::min_element(heapAfterCycle.end() - window, heapAfterCycle.end());
    const double heapPerCycle = (last - first) / double(heapAfterCycle.size() - window);
    std::printf("heap in use: %+.0f bytes per cycle over %zu cycles\n", heapPerCycle, heapAfterCycle.size());
    // Nothing of ours may stay; the allowance is for caches of the libraries
    // that stay loaded and for the dynamic loader's bookkeeping. A session,
    // an editor or a view left behind costs from some ten kilobytes to
    // megabytes.
    EXPECT_LT(heapPerCycle, 4096.0);
}

}  // namespace
}  // namespace zorva
