#pragma once
// Renders a view tree without a window: into an ARGB32 image (to look at as
// PNG) or into a recording for assertions.

#include <memory>
#include <string>

#include "platform/ui/CairoCanvas.h"
#include "platform/ui/Presenter.h"
#include "platform/ui/RecordingCanvas.h"

namespace zorva::ui {

class HeadlessPresenter : public Presenter {
public:
    HeadlessPresenter(ViewPtr root, Size sizePt, UserDefaults* defaults = nullptr);

    // The whole tree at `pixelsPerPoint`, over an opaque background unless clear.
    std::unique_ptr<CairoCanvas> renderImage(double pixelsPerPoint = 1, std::optional<Color> background = std::nullopt);
    bool writePng(const std::string& path, double pixelsPerPoint = 1, std::optional<Color> background = std::nullopt);
    RecordingCanvas record();
};

}  // namespace zorva::ui
