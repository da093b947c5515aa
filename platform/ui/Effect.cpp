#include "platform/ui/Effect.h"

namespace zorva::ui {

void Effect::draw(Canvas& canvas) {
    const Rect content = children().empty() ? bounds() : children()[0]->bounds();
    CanvasSave saved(canvas);
    if (spec_.clip) {
        // A redraw of a small region well inside the shape needs no clip to
        // its outline (a curved clip costs a mask over the whole region).
        const auto region = canvas.clipBounds();
        if (!region || !spec_.clip->contains(content, *region)) canvas.clip(spec_.clip->path(content));
    }
    const bool layer = spec_.opacity < 1 || spec_.blurRadius > 0 || spec_.tint || spec_.mask;
    if (!layer) {
        drawChildren(canvas);
        return;
    }
    if (spec_.opacity <= 0) return;
    LayerStyle style;
    style.opacity = spec_.opacity;
    style.blurRadius = spec_.blurRadius;
    style.tint = spec_.tint;
    style.mask = spec_.mask;
    style.bounds = content;
    canvas.beginLayer(style);
    drawChildren(canvas);
    canvas.endLayer();
}

}  // namespace zorva::ui
