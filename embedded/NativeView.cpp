#include "embedded/NativeView.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "embedded/EmbeddedRootView.h"
#include "platform/Dispatch.h"
#include "platform/KeepLoaded.h"
#include "platform/ui/X11Presenter.h"

namespace zorva {
namespace {

// Main loop only. A plain pointer, not a static object: static destructors
// run at process exit before the library's own unload code, which frees the
// list (releaseAwaitingViews).
std::vector<std::shared_ptr<ui::X11Presenter>>* awaitingList = nullptr;
std::vector<std::shared_ptr<ui::X11Presenter>>& awaiting() {
    if (!awaitingList) awaitingList = new std::vector<std::shared_ptr<ui::X11Presenter>>;
    return *awaitingList;
}

}  // namespace

std::shared_ptr<NativeView> NativeView::make(std::shared_ptr<LocalPluginSource> source,
                                             std::shared_ptr<SessionSettings> settings, const Options& options) {
    if (!source || !settings) return nullptr;
    // Pango (with the font libraries under it) stays loaded once a view has
    // laid out text: it leaves pointers to its own constant strings in GLib's
    // tables and starts a thread of its own, so a Pango unloaded with us and
    // loaded again crashes.
    static std::once_flag keepPango;
    std::call_once(keepPango, [] {
        keepLibraryLoaded(reinterpret_cast<const void*>(&pango_cairo_font_map_get_default));
    });
    std::shared_ptr<NativeView> view;
    Dispatch::main().sync([&] {
        auto root = EmbeddedRootView::makeScaledRoot(std::move(source), std::move(settings));
        auto* page = static_cast<EmbeddedRootView*>(root->children()[0].get());
        ui::X11Presenter::Options presenterOptions;
        presenterOptions.displayName = options.displayName;
        presenterOptions.defaults = options.defaults;
        presenterOptions.initialSizePt = ui::ScaledRoot::kDesignSize;
        auto presenter = ui::X11Presenter::open(root, presenterOptions);
        if (!presenter) return;
        view.reset(new NativeView());
        view->window_ = presenter->window();
        view->rootView_ = page;
        view->presenter_ = std::move(presenter);
    });
    return view;
}

NativeView::~NativeView() {
    if (!presenter_) return;
    if (Dispatch::isMainThread()) {
        release(std::move(presenter_));
        return;
    }
    Dispatch::main().async([presenter = std::move(presenter_)]() mutable { release(std::move(presenter)); });
}

void NativeView::release(std::shared_ptr<ui::X11Presenter> presenter) {
    ui::X11Presenter* raw = presenter.get();
    presenter->setOnHandedBack([raw] {
        // Later, not from inside the presenter's own event handling.
        Dispatch::main().async([raw] {
            std::erase_if(awaiting(), [raw](const auto& p) { return p.get() == raw; });
        });
    });
    // Asked of the server, so a hand-back the editor has synced is seen even
    // before its event reaches us.
    if (!presenter->isEmbedded()) return;  // nobody holds the window: it goes now
    awaiting().push_back(std::move(presenter));
}

std::size_t NativeView::awaitingHandBack() { return awaitingList ? awaitingList->size() : 0; }

void NativeView::releaseAwaitingViews() {
    // Taken off first, so that nothing destroyed with the views finds a
    // half-destroyed list.
    std::unique_ptr<std::vector<std::shared_ptr<ui::X11Presenter>>> list(std::exchange(awaitingList, nullptr));
}

}  // namespace zorva
