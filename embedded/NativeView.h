#pragma once
// The native view the session hands to the editor: an X11 window (see
// X11Presenter) showing the root view for the session's source and settings.
// The view holds the source and the settings, not the session.
//
// Ownership. The session keeps its NativeView until the next view is made or
// the session ends, then lets go of it. The editor embeds the window and
// hands it back (reparents it to the root) before it lets go. A released view
// whose window is still embedded somewhere is therefore kept, fully alive,
// until the embedder hands the window back or the window dies with its
// parent: no editor ever holds the id of a window we destroyed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "embedded/LocalPluginSource.h"
#include "embedded/SessionSettings.h"

namespace zorva {

namespace ui {
class X11Presenter;
}
class UserDefaults;
class EmbeddedRootView;

class NativeView {
public:
    struct Options {
        std::string displayName;          // empty: $DISPLAY
        UserDefaults* defaults = nullptr;  // where "performanceEcoMode" is read; the process's store if null
    };

    // Builds the view and its window on the main loop (waiting for it when
    // called from another thread). Null when no X display can be opened.
    static std::shared_ptr<NativeView> make(std::shared_ptr<LocalPluginSource> source,
                                            std::shared_ptr<SessionSettings> settings, const Options& options);
    static std::shared_ptr<NativeView> make(std::shared_ptr<LocalPluginSource> source,
                                            std::shared_ptr<SessionSettings> settings) {
        return make(std::move(source), std::move(settings), Options{});
    }

    // Any thread. Destroys the window now if nobody embeds it, otherwise once
    // it has been handed back.
    ~NativeView();
    NativeView(const NativeView&) = delete;
    NativeView& operator=(const NativeView&) = delete;

    // The X11 window id, as the session interface returns it.
    void* handle() const { return reinterpret_cast<void*>(std::uintptr_t(window_)); }
    std::uint32_t window() const { return window_; }

    // Main loop only.
    ui::X11Presenter& presenter() const { return *presenter_; }
    EmbeddedRootView& rootView() const { return *rootView_; }

    // Main loop only: released views still waiting for their embedder to
    // hand the window back.
    static std::size_t awaitingHandBack();

    // When the library unloads, once the main loop has stopped for good:
    // destroys the released views still waiting for a hand-back. Their
    // windows and X connections are ours and close with them; an embedder
    // still holding such a window sees it destroyed, as when a client dies.
    static void releaseAwaitingViews();

private:
    NativeView() = default;
    static void release(std::shared_ptr<ui::X11Presenter> presenter);

    std::shared_ptr<ui::X11Presenter> presenter_;
    EmbeddedRootView* rootView_ = nullptr;  // owned by the presenter's tree
    std::uint32_t window_ = 0;
};

}  // namespace zorva
