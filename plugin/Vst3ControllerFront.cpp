/*
 * Wraps an edit controller and passes its calls on, while a Handler sits between that controller
 * and the host's component handler. setComponentState places a Hold on the current thread; restart
 * requests made there gather in heldFlags, and one asynchronous message later sends them to the
 * host. Edits, and restarts asked for outside a Hold, go through at once, or return kResultFalse
 * while no host handler is set. The front and the Handler each count their own references and
 * delete themselves at zero.
 */
#include "plugin/Vst3ControllerFront.h"

#include <juce_events/juce_events.h>
#include <pluginterfaces/base/smartpointer.h>

namespace zorva {

using namespace Steinberg;

namespace {

// The handler whose restarts wait while this thread is inside the host's
// setComponentState call, if any.
thread_local const void* restartsHeldFor = nullptr;

}  // namespace

// The component handler JUCE's controller calls: the host's, with the
// restarts of a state restore held back until the host has returned.
class Vst3ControllerFront::Handler final : public Vst::IComponentHandler {
public:
    // The new reference is taken before the lock and the old one dropped after it. handlerLock is
    // not recursive, so a host whose release() led back here would otherwise deadlock. Taking
    // before dropping also lets the same pointer be set again without its count touching zero.
    void setHost(Vst::IComponentHandler* newHost)
    {
        if (newHost != nullptr)
            newHost->addRef();
        Vst::IComponentHandler* previous = nullptr;
        {
            const std::lock_guard<std::mutex> lock(handlerLock);
            previous = host;
            host = newHost;
        }
        if (previous != nullptr)
            previous->release();
    }

    // While one lives, restarts asked for on this thread are held; when it
    // goes, they are posted to the message thread.
    class Hold {
    public:
        // The earlier marker is remembered so that nested Holds unwind in order: with B restored
        // inside A, the marker runs A, B, A.
        explicit Hold(Handler& handlerIn) : handler(handlerIn), previous(restartsHeldFor) { restartsHeldFor = &handler; }
        ~Hold()
        {
            // The marker goes back first, so that restarts asked for from here on are no longer
            // collected.
            restartsHeldFor = previous;
            handler.deliverHeldLater();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        Handler& handler;
        const void* previous;
    };

    tresult PLUGIN_API restartComponent(int32 flags) override
    {
        // The marker is thread-local, so a restart from another thread takes the direct path even
        // during a restore. Held requests merge by OR: flags 4 and then 8 wait as 12 and reach the
        // host as one call. The caller gets kResultOk before the host has seen anything.
        if (restartsHeldFor == this) {
            heldFlags.fetch_or(flags);
            return kResultOk;
        }
        // The local reference keeps the host's handler alive through the call, even if another
        // thread swaps it by setHost meanwhile; the lock is already released.
        const IPtr<Vst::IComponentHandler> target = currentHost();
        return target ? target->restartComponent(flags) : kResultFalse;
    }

    // Edits are not held, even inside setComponentState. Each of the three edit calls looks up the
    // host afresh, so one gesture follows a handler change midway.
    tresult PLUGIN_API beginEdit(Vst::ParamID id) override
    {
        const IPtr<Vst::IComponentHandler> target = currentHost();
        return target ? target->beginEdit(id) : kResultFalse;
    }

    tresult PLUGIN_API performEdit(Vst::ParamID id, Vst::ParamValue valueNormalized) override
    {
        const IPtr<Vst::IComponentHandler> target = currentHost();
        return target ? target->performEdit(id, valueNormalized) : kResultFalse;
    }

    tresult PLUGIN_API endEdit(Vst::ParamID id) override
    {
        const IPtr<Vst::IComponentHandler> target = currentHost();
        return target ? target->endEdit(id) : kResultFalse;
    }

    // The host's handler answers for its other interfaces (IComponentHandler2
    // and the rest), which JUCE's controller then calls directly.
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (obj == nullptr)
            return kInvalidArgument;
        // These two must answer with this object: handing out the host's handler here would let
        // restarts pass around the hold.
        if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, Vst::IComponentHandler::iid)) {
            addRef();
            *obj = static_cast<Vst::IComponentHandler*>(this);
            return kResultOk;
        }
        const IPtr<Vst::IComponentHandler> target = currentHost();
        if (!target) {
            *obj = nullptr;
            return kNoInterface;
        }
        return target->queryInterface(iid, obj);
    }

    uint32 PLUGIN_API addRef() override { return ++refCount; }

    uint32 PLUGIN_API release() override
    {
        // The count is kept in a local because no member may be read after the delete.
        const uint32 left = --refCount;
        if (left == 0)
            delete this;
        return left;
    }

private:
    // Private, so that owners outside the class have to go through release().
    ~Handler() { setHost(nullptr); }

    IPtr<Vst::IComponentHandler> currentHost()
    {
        const std::lock_guard<std::mutex> lock(handlerLock);
        // The reference is added while the lock is held; otherwise setHost could release the last
        // one between reading the pointer and counting it.
        return IPtr<Vst::IComponentHandler>(host);
    }

    // The posted task keeps the handler alive; a handler the host has let go
    // of by then delivers nothing.
    void deliverHeldLater()
    {
        if (heldFlags.load() == 0)
            return;
        // Always a later message, even when the Hold ends on the message thread itself, so the
        // host's call can unwind first.
        juce::MessageManager::callAsync([self = IPtr<Handler>(this)] {
            // Taking and clearing in one step delivers each flag once. If two restores finish
            // before the first task runs, that task takes the flags of both and the second finds 0
            // and does nothing.
            const int32 flags = self->heldFlags.exchange(0);
            const IPtr<Vst::IComponentHandler> target = self->currentHost();
            if (flags != 0 && target)
                target->restartComponent(flags);
        });
    }

    // The first reference belongs to the front, which gives it up in its destructor.
    std::atomic<uint32> refCount{1};
    std::mutex handlerLock;
    Vst::IComponentHandler* host = nullptr;  // guarded by handlerLock; one reference held
    std::atomic<int32> heldFlags{0};         // restart flags waiting for delivery
};

Vst3ControllerFront::Vst3ControllerFront(Vst::IEditController* wrapped) : controller(wrapped), handler(new Handler) {}

Vst3ControllerFront::~Vst3ControllerFront()
{
    // The wrapped controller or a posted task may still hold the Handler and outlive this object,
    // so it is cut off from the host before the front's reference goes.
    handler->setHost(nullptr);
    handler->release();
    controller->release();
}

tresult PLUGIN_API Vst3ControllerFront::queryInterface(const TUID iid, void** obj)
{
    if (obj == nullptr)
        return kInvalidArgument;
    // The three interfaces form a single inheritance chain, so one pointer serves them all. Calls
    // made through other interfaces, which the wrapped controller supplies below, do not pass
    // through this class.
    if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IPluginBase::iid)
        || FUnknownPrivate::iidEqual(iid, Vst::IEditController::iid)) {
        addRef();
        *obj = static_cast<Vst::IEditController*>(this);
        return kResultOk;
    }
    return controller->queryInterface(iid, obj);
}

uint32 PLUGIN_API Vst3ControllerFront::addRef()
{
    return ++refCount;
}

uint32 PLUGIN_API Vst3ControllerFront::release()
{
    const uint32 left = --refCount;
    if (left == 0)
        delete this;
    return left;
}

tresult PLUGIN_API Vst3ControllerFront::setComponentState(IBStream* state)
{
    // Destroyed after the wrapped call has produced its result, whether that is success or
    // failure, so held restarts are posted either way.
    const Handler::Hold hold(*handler);
    return controller->setComponentState(state);
}

tresult PLUGIN_API Vst3ControllerFront::setComponentHandler(Vst::IComponentHandler* newHandler)
{
    // The host goes in before the wrapped controller receives the Handler, since interface queries
    // on the Handler are answered by the host's object.
    handler->setHost(newHandler);
    // JUCE's controller asks a handler for its other interfaces only when it
    // is given a different one: let go of ours first, so that a new host
    // handler's are asked for.
    controller->setComponentHandler(nullptr);
    // For null the wrapped controller has already been told above, so nothing is left to pass on.
    return newHandler != nullptr ? controller->setComponentHandler(handler) : kResultTrue;
}

tresult PLUGIN_API Vst3ControllerFront::terminate()
{
    // The host's handler stays reachable while the wrapped controller shuts down. Once it is
    // dropped, restarts still waiting in the message queue find no target.
    const tresult result = controller->terminate();
    handler->setHost(nullptr);
    return result;
}

// ---------------------------------------------------------------------------
// Handed on unchanged.

tresult PLUGIN_API Vst3ControllerFront::initialize(FUnknown* context) { return controller->initialize(context); }
// No Hold here: restarts asked for during setState reach the host immediately.
tresult PLUGIN_API Vst3ControllerFront::setState(IBStream* state) { return controller->setState(state); }
tresult PLUGIN_API Vst3ControllerFront::getState(IBStream* state) { return controller->getState(state); }
int32 PLUGIN_API Vst3ControllerFront::getParameterCount() { return controller->getParameterCount(); }

tresult PLUGIN_API Vst3ControllerFront::getParameterInfo(int32 paramIndex, Vst::ParameterInfo& info)
{
    return controller->getParameterInfo(paramIndex, info);
}

tresult PLUGIN_API Vst3ControllerFront::getParamStringByValue(Vst::ParamID id, Vst::ParamValue valueNormalized,
                                                             Vst::String128 string)
{
    return controller->getParamStringByValue(id, valueNormalized, string);
}

tresult PLUGIN_API Vst3ControllerFront::getParamValueByString(Vst::ParamID id, Vst::TChar* string,
                                                             Vst::ParamValue& valueNormalized)
{
    return controller->getParamValueByString(id, string, valueNormalized);
}

Vst::ParamValue PLUGIN_API Vst3ControllerFront::normalizedParamToPlain(Vst::ParamID id, Vst::ParamValue valueNormalized)
{
    return controller->normalizedParamToPlain(id, valueNormalized);
}

Vst::ParamValue PLUGIN_API Vst3ControllerFront::plainParamToNormalized(Vst::ParamID id, Vst::ParamValue plainValue)
{
    return controller->plainParamToNormalized(id, plainValue);
}

Vst::ParamValue PLUGIN_API Vst3ControllerFront::getParamNormalized(Vst::ParamID id)
{
    return controller->getParamNormalized(id);
}

tresult PLUGIN_API Vst3ControllerFront::setParamNormalized(Vst::ParamID id, Vst::ParamValue value)
{
    return controller->setParamNormalized(id, value);
}

IPlugView* PLUGIN_API Vst3ControllerFront::createView(FIDString name)
{
    return controller->createView(name);
}

}  // namespace zorva
