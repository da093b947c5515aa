#include "platform/ui/HeadlessPresenter.h"

namespace zorva::ui {

HeadlessPresenter::HeadlessPresenter(ViewPtr root, Size sizePt, UserDefaults* defaults) : Presenter(1.0 / 60.0, defaults) {
    setSize(sizePt);
    setRoot(std::move(root));
    setVisible(true);
}

std::unique_ptr<CairoCanvas> HeadlessPresenter::renderImage(double pixelsPerPoint, std::optional<Color> background) {
    auto canvas = std::make_unique<CairoCanvas>(size(), pixelsPerPoint);
    if (background) canvas->fillRect(Rect::fromSize(size()), *background);
    render(*canvas);
    takeDirtyRegion();
    return canvas;
}

bool HeadlessPresenter::writePng(const std::string& path, double pixelsPerPoint, std::optional<Color> background) {
    return renderImage(pixelsPerPoint, background)->writePng(path);
}

RecordingCanvas HeadlessPresenter::record() {
    RecordingCanvas canvas;
    render(canvas);
    takeDirtyRegion();
    return canvas;
}

}  // namespace zorva::ui
