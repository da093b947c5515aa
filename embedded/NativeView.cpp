#include "embedded/NativeView.h"

#include <algorithm>
#include <vector>

#include "embedded/EmbeddedRootView.h"
#include "platform/Dispatch.h"
#include "platform/ui/X11Presenter.h"

namespace zorva {
namespace {

// Main loop only. Never destroyed: a view still embedded when the process
// exits goes with its connection.
std::vector<std::shared_ptr<ui::X11Presenter>>& awaiting() {
    static auto* list = new std::vector<std::shared_ptr<ui::X11Presenter>>;
    return *list;
}

}  // namespace

std::shared_ptr<NativeView> NativeView::make(std::shared_ptr<LocalPluginSource> source,
                                             std::shared_ptr<SessionSettings> settings, const Options& options) {
    if (!source || !settings) return nullptr;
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

std::size_t NativeView::awaitingHandBack() { return awaiting().size(); }

}  // namespace zorva
