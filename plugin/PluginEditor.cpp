#include "plugin/PluginEditor.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>

#include "embedded/EmbeddedBridge.h"
#include "plugin/EmbeddedWindowComponent.h"
#include "plugin/PluginProcessor.h"

namespace zorva {

namespace {

int scaledSide(int base, double scale)
{
    return static_cast<int>(std::lround(base * scale));
}

// The library calls the resize handler on its own main loop, not on the
// host's message thread, so a call may be under way while the editor is
// being destroyed. The handler's context is therefore not the editor but a
// number that is never reused; only the message thread turns it back into an
// editor, through this table. Message thread only.
using EditorPointer = juce::Component::SafePointer<ZorvaneMeterAudioProcessorEditor>;
std::map<uintptr_t, EditorPointer>& liveEditors()
{
    static std::map<uintptr_t, EditorPointer> editors;
    return editors;
}

uintptr_t nextResizeToken()
{
    static std::atomic<uintptr_t> next{1};  // 0 would read as "no context"
    return next++;
}

}  // namespace

ZorvaneMeterAudioProcessorEditor::ZorvaneMeterAudioProcessorEditor(ZorvaneMeterAudioProcessor& owner)
    : juce::AudioProcessorEditor(owner), audioProcessor(owner), resizeToken(nextResizeToken())
{
    liveEditors()[resizeToken] = EditorPointer(this);

    double scale = 1.0;
    void* view = nullptr;
    if (auto* session = audioProcessor.getEmbeddedSession()) {
        zorva_session_set_resize_handler(session, reinterpret_cast<void*>(resizeToken), zorvaResizeThunk);
        scale = zorva_session_get_scale(session);
        view = zorva_session_make_view(session);
    }

    // The library has synced its window before handing it out, so it can be
    // embedded from this side at once. Without a display (JUCE finds none)
    // the editor stays empty, as it does without a view.
    if (view != nullptr && juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr) {
        const auto windowId = static_cast<std::uint32_t>(reinterpret_cast<uintptr_t>(view));
        auto embedded = std::make_unique<EmbeddedWindowComponent>(windowId);
        embeddedView = embedded.get();
        viewComponent = std::move(embedded);
    } else {
        viewComponent = std::make_unique<juce::Component>();
    }
    viewComponent->setComponentID(viewComponentID);
    addAndMakeVisible(*viewComponent);

    setName("Zorvane Meter");
    setResizable(true, false);
    setResizeLimits(scaledSide(baseWidth, minScale), scaledSide(baseHeight, minScale),
                    scaledSide(baseWidth, maxScale), scaledSide(baseHeight, maxScale));
    applyScale(scale);
}

ZorvaneMeterAudioProcessorEditor::~ZorvaneMeterAudioProcessorEditor()
{
    // First make sure the library never asks for this editor again, and that
    // a resize already under way finds it gone.
    if (auto* session = audioProcessor.getEmbeddedSession())
        zorva_session_set_resize_handler(session, nullptr, nullptr);
    liveEditors().erase(resizeToken);
    // The window belongs to the session: it goes back to the root window
    // (the server has seen it) before our native window that holds it can
    // be destroyed. Nothing of JUCE's refers to it, so nothing queued can
    // outlive the component.
    if (embeddedView != nullptr) {
        embeddedView->releaseWindow();
        embeddedView = nullptr;
    }
    viewComponent.reset();
}

void ZorvaneMeterAudioProcessorEditor::applyScale(double scale)
{
    // NaN compares false both ways and would survive clamping.
    const double s = std::isnan(scale) ? 1.0 : std::clamp(scale, minScale, maxScale);
    setSize(scaledSide(baseWidth, s), scaledSide(baseHeight, s));
}

void ZorvaneMeterAudioProcessorEditor::resized()
{
    if (viewComponent != nullptr)
        viewComponent->setBounds(getLocalBounds());
}

void ZorvaneMeterAudioProcessorEditor::setScaleFactor(float newScale)
{
    juce::AudioProcessorEditor::setScaleFactor(newScale);
    // The library fits its page to whatever window it has, so the new pixels
    // are drawn at the new scale.
    if (embeddedView != nullptr)
        embeddedView->transformChanged();
}

void zorvaResizeThunk(void* context, double scale)
{
    if (context == nullptr)
        return;
    // Always posted, even from the message thread, so the resize never runs
    // inside the library's own view update. Nothing here touches an editor:
    // this may run on the library's thread.
    const auto token = reinterpret_cast<uintptr_t>(context);
    juce::MessageManager::callAsync([token, scale] {
        const auto& editors = liveEditors();
        const auto found = editors.find(token);
        if (found == editors.end())
            return;
        if (auto* editor = found->second.getComponent())
            editor->applyScale(scale);
    });
}

}  // namespace zorva
