#pragma once
// What a VST3 host holds as the plug-in's component: JUCE's component behind
// a front of ours that sees every audio block before JUCE's wrapper does.
//
// JUCE's wrapper copies each block into scratch buffers sized for the largest
// block the host prepared (setupProcessing), and a longer block overruns them
// before any of our code runs. Conforming hosts never send one; for those
// that do, the front hands JUCE the block in slices no longer than the
// prepared size, so the audio passes and the meter hears all of it. Every
// other call, and every interface but IComponent and IAudioProcessor
// (answered by JUCE's own object through queryInterface), goes straight to
// JUCE.
//
// Threads: process on the host's audio thread; setupProcessing and the rest
// on the host's other threads, never concurrently with process (the VST3
// rules; the prepared size is atomic all the same).

#include <array>
#include <atomic>
#include <cstdint>

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

namespace zorva {

class Vst3ComponentFront final : public Steinberg::Vst::IComponent, public Steinberg::Vst::IAudioProcessor {
public:
    // Takes over the caller's reference to `component`, which must also be an
    // IAudioProcessor.
    explicit Vst3ComponentFront(Steinberg::Vst::IComponent* component);
    ~Vst3ComponentFront();

    Vst3ComponentFront(const Vst3ComponentFront&) = delete;
    Vst3ComponentFront& operator=(const Vst3ComponentFront&) = delete;

    // Makes a front for a new component, or gives the component back (with
    // the caller's reference) when it is no audio processor.
    static Steinberg::FUnknown* wrap(Steinberg::Vst::IComponent* component);

    // FUnknown
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override;
    Steinberg::uint32 PLUGIN_API release() override;

    // IPluginBase
    Steinberg::tresult PLUGIN_API initialize(Steinberg::FUnknown* context) override;
    Steinberg::tresult PLUGIN_API terminate() override;

    // IComponent
    Steinberg::tresult PLUGIN_API getControllerClassId(Steinberg::TUID classId) override;
    Steinberg::tresult PLUGIN_API setIoMode(Steinberg::Vst::IoMode mode) override;
    Steinberg::int32 PLUGIN_API getBusCount(Steinberg::Vst::MediaType type, Steinberg::Vst::BusDirection dir) override;
    Steinberg::tresult PLUGIN_API getBusInfo(Steinberg::Vst::MediaType type, Steinberg::Vst::BusDirection dir,
                                             Steinberg::int32 index, Steinberg::Vst::BusInfo& bus) override;
    Steinberg::tresult PLUGIN_API getRoutingInfo(Steinberg::Vst::RoutingInfo& inInfo,
                                                 Steinberg::Vst::RoutingInfo& outInfo) override;
    Steinberg::tresult PLUGIN_API activateBus(Steinberg::Vst::MediaType type, Steinberg::Vst::BusDirection dir,
                                              Steinberg::int32 index, Steinberg::TBool state) override;
    Steinberg::tresult PLUGIN_API setActive(Steinberg::TBool state) override;
    Steinberg::tresult PLUGIN_API setState(Steinberg::IBStream* state) override;
    Steinberg::tresult PLUGIN_API getState(Steinberg::IBStream* state) override;

    // IAudioProcessor
    Steinberg::tresult PLUGIN_API setBusArrangements(Steinberg::Vst::SpeakerArrangement* inputs, Steinberg::int32 numIns,
                                                     Steinberg::Vst::SpeakerArrangement* outputs,
                                                     Steinberg::int32 numOuts) override;
    Steinberg::tresult PLUGIN_API getBusArrangement(Steinberg::Vst::BusDirection dir, Steinberg::int32 index,
                                                    Steinberg::Vst::SpeakerArrangement& arr) override;
    Steinberg::tresult PLUGIN_API canProcessSampleSize(Steinberg::int32 symbolicSampleSize) override;
    Steinberg::uint32 PLUGIN_API getLatencySamples() override;
    Steinberg::tresult PLUGIN_API setupProcessing(Steinberg::Vst::ProcessSetup& setup) override;
    Steinberg::tresult PLUGIN_API setProcessing(Steinberg::TBool state) override;
    Steinberg::tresult PLUGIN_API process(Steinberg::Vst::ProcessData& data) override;
    Steinberg::uint32 PLUGIN_API getTailSamples() override;

    // The most buses and channels (per direction) a block can have and still
    // be sliced; a larger one only passes through.
    static constexpr int maxSlicedBuses = 8;
    static constexpr int maxSlicedChannels = 128;

private:
    Steinberg::tresult processInSlices(Steinberg::Vst::ProcessData& data, int32_t sliceFrames);
    template <typename Sample>
    void pointSlices(Steinberg::Vst::ProcessData& data, int32_t offset);

    std::atomic<Steinberg::uint32> refCount{1};
    Steinberg::Vst::IComponent* component;       // JUCE's, one reference held
    Steinberg::Vst::IAudioProcessor* processor;  // the same object, one reference held

    // Longest block JUCE's wrapper is prepared for: 1024 frames until the
    // host's first setup, as the wrapper prepares itself when initialised.
    std::atomic<int32_t> preparedFrames{1024};

    // Audio thread only: the slice's buses and channel pointers, so that
    // slicing allocates nothing.
    std::array<Steinberg::Vst::AudioBusBuffers, maxSlicedBuses> sliceInputs{};
    std::array<Steinberg::Vst::AudioBusBuffers, maxSlicedBuses> sliceOutputs{};
    std::array<Steinberg::Vst::Sample32*, maxSlicedChannels> inputs32{};
    std::array<Steinberg::Vst::Sample32*, maxSlicedChannels> outputs32{};
    std::array<Steinberg::Vst::Sample64*, maxSlicedChannels> inputs64{};
    std::array<Steinberg::Vst::Sample64*, maxSlicedChannels> outputs64{};
};

}  // namespace zorva
