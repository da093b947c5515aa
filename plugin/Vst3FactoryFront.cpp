/*
 * Exports the module's entry point and wraps the factory behind it, so that components and edit
 * controllers reach the host inside their fronts. The constructor scans the class list for the two
 * class identifiers; createInstance compares each request with them, has the inner object made,
 * wraps it and asks the front for the interface wanted. Other classes and calls are forwarded.
 * moduleFactory owns no reference: the destructor clears it, and the next GetPluginFactory call
 * builds a new factory.
 */
#include "plugin/Vst3FactoryFront.h"

#include <cstring>

#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include "plugin/Vst3ComponentFront.h"
#include "plugin/Vst3ControllerFront.h"

// JUCE's own entry point, compiled under this name (plugin/CMakeLists.txt) so
// that the module's GetPluginFactory is the one below.
extern "C" Steinberg::IPluginFactory* PLUGIN_API juceGetPluginFactory();

namespace zorva {

using namespace Steinberg;

namespace {

// The module's one factory while a host holds it, as JUCE keeps its own.
Vst3FactoryFront* moduleFactory = nullptr;

// A class identifier arrives typed as a string but is 16 raw bytes without a terminator. It may
// contain zero bytes, where a string comparison would stop early.
bool sameClass(FIDString cid, const TUID classId)
{
    return cid != nullptr && std::memcmp(cid, classId, sizeof(TUID)) == 0;
}

// A non-null result carries a reference that the caller must release.
template <class Interface>
Interface* query(FUnknown* object)
{
    void* result = nullptr;
    if (object->queryInterface(Interface::iid, &result) != kResultOk)
        return nullptr;
    return static_cast<Interface*>(result);
}

}  // namespace

// The wrapped factory's reference is taken over without addRef, while the two queries add one
// each. A null factory2 or factory3 makes the methods that need it return kNotImplemented.
Vst3FactoryFront::Vst3FactoryFront(IPluginFactory* wrapped)
    : factory(wrapped), factory2(query<IPluginFactory2>(wrapped)), factory3(query<IPluginFactory3>(wrapped))
{
    for (int32 i = 0; i < factory->countClasses(); ++i) {
        PClassInfo info;
        if (factory->getClassInfo(i, &info) != kResultOk)
            continue;
        // If a category occurs more than once, the last class listed wins.
        if (std::strcmp(info.category, kVstAudioEffectClass) == 0)
            std::memcpy(componentClass, info.cid, sizeof(TUID));
        else if (std::strcmp(info.category, kVstComponentControllerClass) == 0)
            std::memcpy(controllerClass, info.cid, sizeof(TUID));
    }
}

Vst3FactoryFront::~Vst3FactoryFront()
{
    // Without this, GetPluginFactory would hand out a deleted object.
    if (moduleFactory == this)
        moduleFactory = nullptr;
    if (factory3 != nullptr)
        factory3->release();
    if (factory2 != nullptr)
        factory2->release();
    factory->release();
}

tresult PLUGIN_API Vst3FactoryFront::queryInterface(const TUID iid, void** obj)
{
    if (obj == nullptr)
        return kInvalidArgument;
    // The newer interfaces are offered only if the wrapped factory has them, so a host that probes
    // for them sees its real abilities.
    const bool answered = FUnknownPrivate::iidEqual(iid, FUnknown::iid)
        || FUnknownPrivate::iidEqual(iid, IPluginFactory::iid)
        || (factory2 != nullptr && FUnknownPrivate::iidEqual(iid, IPluginFactory2::iid))
        || (factory3 != nullptr && FUnknownPrivate::iidEqual(iid, IPluginFactory3::iid));
    // Unknown interfaces are refused, not forwarded: a pointer to the wrapped factory would let a
    // host create objects without their fronts.
    if (!answered) {
        *obj = nullptr;
        return kNoInterface;
    }
    addRef();
    *obj = static_cast<IPluginFactory3*>(this);
    return kResultOk;
}

uint32 PLUGIN_API Vst3FactoryFront::addRef()
{
    return ++refCount;
}

uint32 PLUGIN_API Vst3FactoryFront::release()
{
    const uint32 left = --refCount;
    if (left == 0)
        delete this;
    return left;
}

tresult PLUGIN_API Vst3FactoryFront::getFactoryInfo(PFactoryInfo* info) { return factory->getFactoryInfo(info); }
int32 PLUGIN_API Vst3FactoryFront::countClasses() { return factory->countClasses(); }
tresult PLUGIN_API Vst3FactoryFront::getClassInfo(int32 index, PClassInfo* info) { return factory->getClassInfo(index, info); }

tresult PLUGIN_API Vst3FactoryFront::getClassInfo2(int32 index, PClassInfo2* info)
{
    return factory2 != nullptr ? factory2->getClassInfo2(index, info) : kNotImplemented;
}

tresult PLUGIN_API Vst3FactoryFront::getClassInfoUnicode(int32 index, PClassInfoW* info)
{
    return factory3 != nullptr ? factory3->getClassInfoUnicode(index, info) : kNotImplemented;
}

tresult PLUGIN_API Vst3FactoryFront::setHostContext(FUnknown* context)
{
    return factory3 != nullptr ? factory3->setHostContext(context) : kNotImplemented;
}

// The component and the controller are made by JUCE as usual, then put behind
// their fronts, which answer the interface the host asked for.
tresult PLUGIN_API Vst3FactoryFront::createInstance(FIDString cid, FIDString iid, void** obj)
{
    // iid is checked here because its bytes are copied further down.
    if (obj == nullptr || iid == nullptr)
        return kInvalidArgument;
    *obj = nullptr;

    FUnknown* front = nullptr;
    if (sameClass(cid, componentClass)) {
        Vst::IComponent* component = nullptr;
        // Asks for IComponent whatever the host wanted, since that is the type the front wraps;
        // the host's own iid is applied at the end.
        const tresult made = factory->createInstance(cid, Vst::IComponent::iid, reinterpret_cast<void**>(&component));
        // A failure code is passed on as it is; success with a null object becomes kNoInterface.
        if (made != kResultOk || component == nullptr)
            return made != kResultOk ? made : kNoInterface;
        front = Vst3ComponentFront::wrap(component);
    } else if (sameClass(cid, controllerClass)) {
        Vst::IEditController* controller = nullptr;
        const tresult made =
            factory->createInstance(cid, Vst::IEditController::iid, reinterpret_cast<void**>(&controller));
        if (made != kResultOk || controller == nullptr)
            return made != kResultOk ? made : kNoInterface;
        // The new front starts with one reference, held by this function until the release below.
        front = static_cast<Vst::IEditController*>(new Vst3ControllerFront(controller));
    } else {
        return factory->createInstance(cid, iid, obj);
    }

    TUID wanted;
    // queryInterface takes a TUID, an array of 16 bytes, so the bytes behind the string pointer
    // are copied into one.
    std::memcpy(wanted, iid, sizeof(TUID));
    const tresult answered = front->queryInterface(wanted, obj);
    // Drops the creation reference. When the controller front answers for itself, its count goes
    // 1, 2, 1 and the host owns what remains; when the query fails, it goes from 1 to 0 and the
    // front deletes itself, releasing the inner controller.
    front->release();
    return answered;
}

}  // namespace zorva

// The VST3 module's entry point: hosts find the factory here.
extern "C" SMTG_EXPORT_SYMBOL Steinberg::IPluginFactory* PLUGIN_API GetPluginFactory()
{
    using zorva::moduleFactory;
    // Repeated calls share one object, and each caller owes a release() for the reference added
    // here.
    if (moduleFactory != nullptr) {
        moduleFactory->addRef();
        return moduleFactory;
    }
    Steinberg::IPluginFactory* juceFactory = juceGetPluginFactory();
    // Nothing has been stored yet, so a later call tries again.
    if (juceFactory == nullptr)
        return nullptr;
    // The initial count of 1 is the caller's reference, so no addRef is needed.
    moduleFactory = new zorva::Vst3FactoryFront(juceFactory);
    return moduleFactory;
}
