#include "platform/ui/RecordingCanvas.h"

namespace zorva::ui {

Color DrawOp::color() const {
    if (const auto* c = std::get_if<Color>(&paint)) return *c;
    return Color::clear();
}

void RecordingCanvas::save() { state_.push_back(state_.back()); }

void RecordingCanvas::restore() {
    if (state_.size() > 1) state_.pop_back();
}

void RecordingCanvas::concat(const Affine& t) { state_.back().transform = state_.back().transform * t; }

DrawOp RecordingCanvas::base(DrawOp::Kind kind) const {
    DrawOp op;
    op.kind = kind;
    op.transform = state_.back().transform;
    op.opacity = state_.back().opacity;
    op.layerDepth = state_.back().depth;
    op.clip = state_.back().clip;
    return op;
}

Paint RecordingCanvas::resolve(const Paint& paint, const Rect& localBounds) const {
    if (const auto* g = std::get_if<LinearGradient>(&paint)) {
        auto [s, e] = g->resolve(localBounds);
        const Affine& t = state_.back().transform;
        return LinearGradient::between(t.apply(s), t.apply(e), g->stops);
    }
    return paint;
}

void RecordingCanvas::clip(const Path& path) {
    DrawOp op = base(DrawOp::Kind::clip);
    op.path = path.transformed(op.transform);
    op.bounds = op.path.bounds();
    // What is drawn from here on shows only inside this clip and the ones before.
    State& state = state_.back();
    state.clip = state.clip ? state.clip->intersect(op.bounds) : op.bounds;
    ops_.push_back(std::move(op));
}

void RecordingCanvas::fill(const Path& path, const Paint& paint) {
    DrawOp op = base(DrawOp::Kind::fill);
    op.path = path.transformed(op.transform);
    op.bounds = op.path.bounds();
    op.paint = resolve(paint, path.bounds());
    ops_.push_back(std::move(op));
}

void RecordingCanvas::stroke(const Path& path, const Paint& paint, const StrokeStyle& style) {
    DrawOp op = base(DrawOp::Kind::stroke);
    op.path = path.transformed(op.transform);
    op.bounds = op.path.bounds();
    op.paint = resolve(paint, path.bounds());
    op.stroke = style;
    ops_.push_back(std::move(op));
}

void RecordingCanvas::drawText(const TextLayout& text, Point topLeft) {
    DrawOp op = base(DrawOp::Kind::text);
    op.text = text.text();
    op.textStyle = text.style();
    op.paint = text.style().color;
    op.bounds = op.transform.apply(Rect{topLeft.x, topLeft.y, text.size().width, text.size().height});
    op.baseline = op.transform.apply(Point{topLeft.x, topLeft.y + text.baseline()});
    op.inkBounds = op.transform.apply(text.inkBounds().offset(topLeft.x, topLeft.y));
    ops_.push_back(std::move(op));
}

void RecordingCanvas::drawImage(const std::shared_ptr<const Image>& image, const Rect& dest, double opacity) {
    if (!image) return;
    DrawOp op = base(DrawOp::Kind::image);
    op.image = image;
    op.bounds = op.transform.apply(dest);
    op.opacity *= opacity;
    ops_.push_back(std::move(op));
}

void RecordingCanvas::beginLayer(const LayerStyle& style) {
    DrawOp op = base(DrawOp::Kind::beginLayer);
    op.layer = style;
    op.bounds = op.transform.apply(style.bounds);
    ops_.push_back(std::move(op));
    layerSaveDepth_.push_back(state_.size());
    save();
    state_.back().opacity *= style.opacity;
    state_.back().depth += 1;
}

void RecordingCanvas::endLayer() {
    if (layerSaveDepth_.empty()) return;
    state_.resize(layerSaveDepth_.back());
    layerSaveDepth_.pop_back();
    ops_.push_back(base(DrawOp::Kind::endLayer));
}

std::vector<const DrawOp*> RecordingCanvas::ops(DrawOp::Kind kind) const {
    std::vector<const DrawOp*> out;
    for (const auto& op : ops_)
        if (op.kind == kind) out.push_back(&op);
    return out;
}

std::vector<std::string> RecordingCanvas::texts() const {
    std::vector<std::string> out;
    for (const auto& op : ops_)
        if (op.kind == DrawOp::Kind::text) out.push_back(op.text);
    return out;
}

const DrawOp* RecordingCanvas::findText(const std::string& text) const {
    for (const auto& op : ops_)
        if (op.kind == DrawOp::Kind::text && op.text == text) return &op;
    return nullptr;
}

void RecordingCanvas::clear() {
    ops_.clear();
    state_.assign(1, State{});
    layerSaveDepth_.clear();
}

}  // namespace zorva::ui
