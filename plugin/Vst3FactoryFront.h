#pragma once
// The plug-in's VST3 factory as hosts see it (GetPluginFactory): JUCE's
// factory, whose component and edit controller are handed out behind the
// shell's fronts (Vst3ComponentFront, Vst3ControllerFront). Class lists,
// names and identifiers are JUCE's, unchanged.
//
// Threads: whichever the host uses; like JUCE's own factory it keeps no state
// of its own after construction but the class identifiers.

#include <atomic>

#include <pluginterfaces/base/ipluginbase.h>

namespace zorva {

class Vst3FactoryFront final : public Steinberg::IPluginFactory3 {
public:
    // Takes over the caller's reference to JUCE's `factory`.
    explicit Vst3FactoryFront(Steinberg::IPluginFactory* factory);
    ~Vst3FactoryFront();

    Vst3FactoryFront(const Vst3FactoryFront&) = delete;
    Vst3FactoryFront& operator=(const Vst3FactoryFront&) = delete;

    // FUnknown
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override;
    Steinberg::uint32 PLUGIN_API release() override;

    // IPluginFactory
    Steinberg::tresult PLUGIN_API getFactoryInfo(Steinberg::PFactoryInfo* info) override;
    Steinberg::int32 PLUGIN_API countClasses() override;
    Steinberg::tresult PLUGIN_API getClassInfo(Steinberg::int32 index, Steinberg::PClassInfo* info) override;
    Steinberg::tresult PLUGIN_API createInstance(Steinberg::FIDString cid, Steinberg::FIDString iid, void** obj) override;

    // IPluginFactory2, IPluginFactory3
    Steinberg::tresult PLUGIN_API getClassInfo2(Steinberg::int32 index, Steinberg::PClassInfo2* info) override;
    Steinberg::tresult PLUGIN_API getClassInfoUnicode(Steinberg::int32 index, Steinberg::PClassInfoW* info) override;
    Steinberg::tresult PLUGIN_API setHostContext(Steinberg::FUnknown* context) override;

private:
    std::atomic<Steinberg::uint32> refCount{1};
    Steinberg::IPluginFactory* factory;     // JUCE's, one reference held
    Steinberg::IPluginFactory2* factory2;   // the same object, or null; one reference held
    Steinberg::IPluginFactory3* factory3;   // the same object, or null; one reference held
    Steinberg::TUID componentClass{};       // the audio module class JUCE registers
    Steinberg::TUID controllerClass{};      // its edit controller class
};

}  // namespace zorva
