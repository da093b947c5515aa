#pragma once
// A host of our own for the built bundle that speaks VST3 as hosts do: it
// loads the module, makes the component and its edit controller through the
// module's factory, connects them, and lets go of everything in the order
// hosts do. For tests of what a host sees through the plug-in's own
// interfaces (the interfaces and the SDK's host classes come from JUCE's VST3
// hosting build). One instance per process: the module must not be loaded yet.

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>
// The SDK's string class leaves a base out of its copy constructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wextra"
#include <public.sdk/source/vst/hosting/hostclasses.h>
#pragma GCC diagnostic pop

namespace zorva::vst3test {

using namespace Steinberg;

inline const std::string bundleBinary = std::string(ZORVA_TEST_VST3_BUNDLE) + "/Contents/x86_64-linux/Zorvane Meter.so";

// One stereo block of 32-bit samples as a host hands it to process(): `in`
// and `out` hold two channel pointers each (the same ones for in-place
// processing), the transport playing.
struct StereoBlock {
    StereoBlock(float* const* in, float* const* out, int32 frames, double sampleRate = 48000.0)
        : inputs{in[0], in[1]}, outputs{out[0], out[1]}
    {
        inBus.numChannels = 2;
        inBus.channelBuffers32 = inputs;
        outBus.numChannels = 2;
        outBus.channelBuffers32 = outputs;
        context.state = Vst::ProcessContext::kPlaying;
        context.sampleRate = sampleRate;
        data.processMode = Vst::kRealtime;
        data.symbolicSampleSize = Vst::kSample32;
        data.numSamples = frames;
        data.numInputs = 1;
        data.numOutputs = 1;
        data.inputs = &inBus;
        data.outputs = &outBus;
        data.processContext = &context;
    }
    StereoBlock(const StereoBlock&) = delete;
    StereoBlock& operator=(const StereoBlock&) = delete;

    float* inputs[2];
    float* outputs[2];
    Vst::AudioBusBuffers inBus{};
    Vst::AudioBusBuffers outBus{};
    Vst::ProcessContext context{};
    Vst::ProcessData data;
};

template <class T>
T* queryInterfaceOf(FUnknown* object)
{
    void* result = nullptr;
    if (object == nullptr || object->queryInterface(T::iid, &result) != kResultOk)
        return nullptr;
    return static_cast<T*>(result);
}

// A VST3 string (UTF-16) as UTF-8.
inline std::string toUtf8(const Vst::TChar* text)
{
    std::string result;
    for (; text != nullptr && *text != 0; ++text) {
        const auto c = static_cast<uint32_t>(static_cast<uint16_t>(*text));
        if (c < 0x80) {
            result += static_cast<char>(c);
        } else if (c < 0x800) {
            result += static_cast<char>(0xC0 | (c >> 6));
            result += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            result += static_cast<char>(0xE0 | (c >> 12));
            result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return result;
}

class Vst3Plugin {
public:
    // Loads the module and makes one connected instance; failure() names the
    // first step that did not work.
    Vst3Plugin() { load(); }

    ~Vst3Plugin() { unload(); }

    Vst3Plugin(const Vst3Plugin&) = delete;
    Vst3Plugin& operator=(const Vst3Plugin&) = delete;

    bool ok() const { return failed.empty(); }
    const std::string& failure() const { return failed; }

    // Turns the stereo buses on, prepares for blocks of up to `maxFrames`
    // and starts processing.
    bool activate(double sampleRate, int32 maxFrames)
    {
        component->activateBus(Vst::kAudio, Vst::kInput, 0, true);
        component->activateBus(Vst::kAudio, Vst::kOutput, 0, true);
        Vst::ProcessSetup setup{Vst::kRealtime, Vst::kSample32, maxFrames, sampleRate};
        if (processor->setupProcessing(setup) != kResultOk || component->setActive(true) != kResultOk)
            return false;
        active = true;
        processor->setProcessing(true);
        processing = true;
        return true;
    }

    // One stereo block, playing from `position`, `in` and `out` holding two
    // channels each (the same buffers for in-place processing).
    tresult process(float* const* in, float* const* out, int32 frames, int64 position, double sampleRate = 48000.0)
    {
        StereoBlock block(in, out, frames, sampleRate);
        block.context.projectTimeSamples = position;
        return processor->process(block.data);
    }

    Vst::IComponent* component = nullptr;
    Vst::IAudioProcessor* processor = nullptr;
    Vst::IEditController* controller = nullptr;

private:
    using ModuleExit = bool (*)();

    bool load()
    {
        module = dlopen(bundleBinary.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr)
            return fail(std::string("dlopen: ") + dlerror());
        using ModuleEntry = bool (*)(void*);
        using GetPluginFactory = IPluginFactory* (*)();
        auto moduleEntry = reinterpret_cast<ModuleEntry>(dlsym(module, "ModuleEntry"));
        moduleExit = reinterpret_cast<ModuleExit>(dlsym(module, "ModuleExit"));
        auto getFactory = reinterpret_cast<GetPluginFactory>(dlsym(module, "GetPluginFactory"));
        if (moduleEntry == nullptr || moduleExit == nullptr || getFactory == nullptr)
            return fail("the module lacks a VST3 entry point");
        if (!moduleEntry(module))
            return fail("ModuleEntry");
        entered = true;
        factory = getFactory();
        if (factory == nullptr)
            return fail("GetPluginFactory");

        TUID componentClass{};
        bool found = false;
        for (int32 i = 0; i < factory->countClasses() && !found; ++i) {
            PClassInfo info;
            if (factory->getClassInfo(i, &info) == kResultOk && std::strcmp(info.category, kVstAudioEffectClass) == 0) {
                std::memcpy(componentClass, info.cid, sizeof(TUID));
                found = true;
            }
        }
        if (!found)
            return fail("no audio module class");
        if (factory->createInstance(componentClass, Vst::IComponent::iid, reinterpret_cast<void**>(&component)) != kResultOk)
            return fail("creating the component");
        if (component->initialize(&host) != kResultOk)
            return fail("initialising the component");
        TUID controllerClass{};
        if (component->getControllerClassId(controllerClass) != kResultOk)
            return fail("the component names no controller");
        if (factory->createInstance(controllerClass, Vst::IEditController::iid, reinterpret_cast<void**>(&controller))
            != kResultOk)
            return fail("creating the controller");
        if (controller->initialize(&host) != kResultOk)
            return fail("initialising the controller");
        processor = queryInterfaceOf<Vst::IAudioProcessor>(component);
        if (processor == nullptr)
            return fail("the component is no audio processor");
        componentPoint = queryInterfaceOf<Vst::IConnectionPoint>(component);
        controllerPoint = queryInterfaceOf<Vst::IConnectionPoint>(controller);
        if (componentPoint == nullptr || controllerPoint == nullptr)
            return fail("no connection points");
        componentPoint->connect(controllerPoint);
        controllerPoint->connect(componentPoint);
        return true;
    }

    void unload()
    {
        if (processing)
            processor->setProcessing(false);
        if (active)
            component->setActive(false);
        if (componentPoint != nullptr && controllerPoint != nullptr) {
            componentPoint->disconnect(controllerPoint);
            controllerPoint->disconnect(componentPoint);
        }
        if (componentPoint != nullptr)
            componentPoint->release();
        if (controllerPoint != nullptr)
            controllerPoint->release();
        if (processor != nullptr)
            processor->release();
        if (controller != nullptr) {
            controller->terminate();
            controller->release();
        }
        if (component != nullptr) {
            component->terminate();
            component->release();
        }
        if (factory != nullptr)
            factory->release();
        if (entered)
            moduleExit();
        if (module != nullptr)
            dlclose(module);
    }

    bool fail(const std::string& what)
    {
        if (failed.empty())
            failed = what;
        return false;
    }

    void* module = nullptr;
    ModuleExit moduleExit = nullptr;
    bool entered = false;
    IPluginFactory* factory = nullptr;
    Vst::HostApplication host;
    Vst::IConnectionPoint* componentPoint = nullptr;
    Vst::IConnectionPoint* controllerPoint = nullptr;
    bool active = false;
    bool processing = false;
    std::string failed;
};

}  // namespace zorva::vst3test
