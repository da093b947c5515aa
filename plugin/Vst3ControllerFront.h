#pragma once
// What a VST3 host holds as the plug-in's edit controller: JUCE's controller
// behind a front of ours that keeps the host's component handler from being
// called back while the host is inside setComponentState.
//
// JUCE's setComponentState asks the host to re-read the parameters
// (restartComponent) before it returns. A host that restores a state while
// holding a lock that its restartComponent takes again hangs there: Ardour 7
// loading a saved preset does. The front hands JUCE's controller a handler
// of its own; restarts asked for on the thread that is inside
// setComponentState are delivered to the host's handler afterwards, on the
// plug-in's message thread, as the wrapper delivers its other restarts. Every
// other call and interface goes straight to JUCE.
//
// Threads: the host calls on its UI thread; the wrapper may call the handler
// from the plug-in's message thread too, and the held restarts are delivered
// there. The host's handler is guarded by handlerLock, which is never held
// while the host is called.

#include <atomic>
#include <mutex>

#include <pluginterfaces/vst/ivsteditcontroller.h>

namespace zorva {

class Vst3ControllerFront final : public Steinberg::Vst::IEditController {
public:
    // Takes over the caller's reference to `controller`.
    explicit Vst3ControllerFront(Steinberg::Vst::IEditController* controller);
    ~Vst3ControllerFront();

    Vst3ControllerFront(const Vst3ControllerFront&) = delete;
    Vst3ControllerFront& operator=(const Vst3ControllerFront&) = delete;

    // FUnknown
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override;
    Steinberg::uint32 PLUGIN_API release() override;

    // IPluginBase
    Steinberg::tresult PLUGIN_API initialize(Steinberg::FUnknown* context) override;
    Steinberg::tresult PLUGIN_API terminate() override;

    // IEditController
    Steinberg::tresult PLUGIN_API setComponentState(Steinberg::IBStream* state) override;
    Steinberg::tresult PLUGIN_API setState(Steinberg::IBStream* state) override;
    Steinberg::tresult PLUGIN_API getState(Steinberg::IBStream* state) override;
    Steinberg::int32 PLUGIN_API getParameterCount() override;
    Steinberg::tresult PLUGIN_API getParameterInfo(Steinberg::int32 paramIndex, Steinberg::Vst::ParameterInfo& info) override;
    Steinberg::tresult PLUGIN_API getParamStringByValue(Steinberg::Vst::ParamID id, Steinberg::Vst::ParamValue valueNormalized,
                                                        Steinberg::Vst::String128 string) override;
    Steinberg::tresult PLUGIN_API getParamValueByString(Steinberg::Vst::ParamID id, Steinberg::Vst::TChar* string,
                                                        Steinberg::Vst::ParamValue& valueNormalized) override;
    Steinberg::Vst::ParamValue PLUGIN_API normalizedParamToPlain(Steinberg::Vst::ParamID id,
                                                                 Steinberg::Vst::ParamValue valueNormalized) override;
    Steinberg::Vst::ParamValue PLUGIN_API plainParamToNormalized(Steinberg::Vst::ParamID id,
                                                                 Steinberg::Vst::ParamValue plainValue) override;
    Steinberg::Vst::ParamValue PLUGIN_API getParamNormalized(Steinberg::Vst::ParamID id) override;
    Steinberg::tresult PLUGIN_API setParamNormalized(Steinberg::Vst::ParamID id, Steinberg::Vst::ParamValue value) override;
    Steinberg::tresult PLUGIN_API setComponentHandler(Steinberg::Vst::IComponentHandler* handler) override;
    Steinberg::IPlugView* PLUGIN_API createView(Steinberg::FIDString name) override;

private:
    class Handler;

    std::atomic<Steinberg::uint32> refCount{1};
    Steinberg::Vst::IEditController* controller;  // JUCE's, one reference held
    Handler* handler;                             // ours, one reference held (JUCE's controller holds another)
};

}  // namespace zorva
