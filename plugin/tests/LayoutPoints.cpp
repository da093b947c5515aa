// Where the editor's controls lie, for the host tests that click them as a
// user would: the page laid out by the library's own code (same fonts, same
// layout) at scale 1, with the settings panel open. Prints one line per
// control, "NAME X Y", the centre in design points:
//
//   settings-button   the top bar's toggle of the settings panel
//   scale-150         the "150%" segment of the UI-scale picker
#include <cstdio>
#include <memory>

#include "embedded/EmbeddedRootView.h"
#include "embedded/SettingsBar.h"
#include "platform/Dispatch.h"
#include "platform/ui/HeadlessPresenter.h"

int main()
{
    using namespace zorva;
    using namespace zorva::ui;
    int status = 1;
    Dispatch::main().sync([&] {
        auto root = EmbeddedRootView::makeScaledRoot(LocalPluginSource::create(), std::make_shared<SessionSettings>());
        auto* page = static_cast<EmbeddedRootView*>(root->children()[0].get());
        HeadlessPresenter presenter(root, {1000, 720});
        page->setShowSettings(true, false);
        presenter.layoutIfNeeded();
        auto* bar = dynamic_cast<SettingsBar*>(page->settingsPanel().content().children()[0].get());
        if (bar == nullptr)
            return;
        const auto centreOf = [](const View& v, const Rect& local) {
            return v.transformToRoot().apply(Point{local.midX(), local.midY()});
        };
        const Point toggle = centreOf(page->settingsButton(), page->settingsButton().bounds());
        const Point segment = centreOf(bar->scalePicker(), bar->scalePicker().segmentRect(3));
        std::printf("settings-button %.3f %.3f\n", toggle.x, toggle.y);
        std::printf("scale-150 %.3f %.3f\n", segment.x, segment.y);
        status = 0;
    });
    Dispatch::waitUntilIdle();
    return status;
}
