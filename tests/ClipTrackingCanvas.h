#pragma once
// A canvas for geometry tests: it keeps, in the coordinates of the canvas
// it was given (the window's), the logical extent of every text and the part
// of every image, stroke and fill that the clip in force lets through, so a
// test can say "no curve crosses a number" of a drawing whose tiles reach
// far past the plot that clips them. Clips are kept as their bounding boxes
// (the views here clip to rectangles). Like the recording canvas it asks
// cached layers for their drawing calls.

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Canvas.h"

namespace zorva::test {

class ClipTrackingCanvas final : public ui::Canvas {
public:
    struct Mark {
        enum class Kind { text, image, stroke, fill } kind;
        ui::Rect visible;  // text: its whole logical extent
        std::string text;
    };

    void save() override { states_.push_back(states_.back()); }
    void restore() override {
        if (states_.size() > 1) states_.pop_back();
    }
    void concat(const ui::Affine& t) override { states_.back().transform = states_.back().transform * t; }
    ui::Affine transform() const override { return states_.back().transform; }
    void clip(const ui::Path& path) override {
        const ui::Rect r = states_.back().transform.apply(path.bounds());
        auto& clip = states_.back().clip;
        clip = clip ? clip->intersect(r) : r;
    }
    void fill(const ui::Path& path, const ui::Paint&) override { add(Mark::Kind::fill, path.bounds(), 0); }
    void stroke(const ui::Path& path, const ui::Paint&, const ui::StrokeStyle& style) override {
        add(Mark::Kind::stroke, path.bounds(), style.width / 2);
    }
    void drawText(const ui::TextLayout& text, ui::Point topLeft) override {
        marks_.push_back({Mark::Kind::text,
                          states_.back().transform.apply(ui::Rect{topLeft.x, topLeft.y, text.size().width,
                                                                  text.size().height}),
                          text.text()});
    }
    void drawImage(const std::shared_ptr<const Image>& image, const ui::Rect& dest, double) override {
        if (image) add(Mark::Kind::image, dest, 0);
    }
    void beginLayer(const ui::LayerStyle&) override { save(); }
    void endLayer() override { restore(); }
    bool recordsVectors() const override { return true; }

    const std::vector<Mark>& marks() const { return marks_; }
    std::vector<const Mark*> marks(Mark::Kind kind) const {
        std::vector<const Mark*> out;
        for (const auto& m : marks_)
            if (m.kind == kind) out.push_back(&m);
        return out;
    }

private:
    struct State {
        ui::Affine transform;
        std::optional<ui::Rect> clip;
    };
    void add(Mark::Kind kind, const ui::Rect& local, double outset) {
        ui::Rect r = states_.back().transform.apply(local.inset(-outset, -outset));
        if (const auto& clip = states_.back().clip) r = r.intersect(*clip);
        if (!r.isEmpty()) marks_.push_back({kind, r, {}});
    }
    std::vector<State> states_{State{}};
    std::vector<Mark> marks_;
};

}  // namespace zorva::test
