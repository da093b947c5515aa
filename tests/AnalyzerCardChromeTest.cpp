// The card frame: padding, fixed or content height, the rounded clip and the
// border drawn over the content.
#include <gtest/gtest.h>

#include "embedded/Layout/AnalyzerCardChrome.h"
#include "platform/ui/Frame.h"
#include "platform/ui/RecordingCanvas.h"
#include "platform/ui/ShapeView.h"

using namespace zorva;
using namespace zorva::ui;

namespace {

// Lays the card out in `offered` at (20, 30) and records its drawing.
RecordingCanvas layOutAndRecord(AnalyzerCardChrome& card, ProposedSize offered) {
    const Size s = card.measure(offered);
    card.place({20, 30, s.width, s.height});
    RecordingCanvas rec;
    card.render(rec);
    return rec;
}

// A path built at the origin, moved to where the card was placed (the
// recording keeps paths in root coordinates).
Path placed(const Path& local) { return local.transformed(Affine::translation(20, 30)); }

std::vector<DrawOp::Kind> kinds(const RecordingCanvas& rec) {
    std::vector<DrawOp::Kind> out;
    for (const auto& op : rec.ops()) out.push_back(op.kind);
    return out;
}

}  // namespace

TEST(AnalyzerCardChrome, AnOuterHeightFixesTheCardAndPadsTheContent) {
    auto content = make<ShapeView>(Shape::rectangle(), Paint(Color::rgb(1, 0, 0)));
    AnalyzerCardChrome card(content, 92.0);
    const RecordingCanvas rec = layOutAndRecord(card, {842, 600});
    EXPECT_EQ(card.size(), (Size{842, 92}));
    // The content takes the card less 14 on every side, whatever it was offered.
    EXPECT_EQ(content->transformToRoot().apply(content->bounds()), (Rect{34, 44, 814, 64}));

    // Clip, content, border: in that order, so the border stays on top.
    ASSERT_EQ(kinds(rec), (std::vector{DrawOp::Kind::clip, DrawOp::Kind::fill, DrawOp::Kind::stroke}));
    const DrawOp& clip = rec.ops()[0];
    EXPECT_EQ(clip.bounds, (Rect{20, 30, 842, 92}));
    EXPECT_EQ(clip.path, placed(Path::roundedRect({0, 0, 842, 92}, 12)));
    const DrawOp& border = rec.ops()[2];
    EXPECT_EQ(border.color(), Color::white(0.14));
    EXPECT_EQ(border.stroke.width, 1);
    // Inside the edge: the outline runs half a point in, its corners 11.5.
    EXPECT_EQ(border.path, placed(Path::roundedRect({0.5, 0.5, 841, 91}, 11.5)));
}

TEST(AnalyzerCardChrome, ContentLargerThanTheCardIsClippedUnderTheBorder) {
    auto tall = make<ShapeView>(Shape::rectangle(), Paint(Color::rgb(0, 1, 0)));
    AnalyzerCardChrome card(frame(tall, 300, 500), 92.0);
    const RecordingCanvas rec = layOutAndRecord(card, {400, 600});
    ASSERT_EQ(kinds(rec), (std::vector{DrawOp::Kind::clip, DrawOp::Kind::fill, DrawOp::Kind::stroke}));
    // The content overflows the card; the clip before it is the card's shape.
    EXPECT_GT(rec.ops()[1].bounds.height, 92);
    EXPECT_EQ(rec.ops()[0].bounds, (Rect{20, 30, card.size().width, 92}));
    EXPECT_EQ(rec.ops()[2].color(), AnalyzerCardChrome::borderTint);
}

TEST(AnalyzerCardChrome, WithoutAnOuterHeightItWrapsItsContent) {
    auto content = frame(make<ShapeView>(Shape::rectangle(), Paint(Color::rgb(0, 0, 1))), FrameSpec::fixedHeight(40));
    AnalyzerCardChrome card(content);
    // Asked for its own height, it is the content's plus the padding.
    EXPECT_EQ(card.measure({500, std::nullopt}), (Size{500, 68}));
    const RecordingCanvas rec = layOutAndRecord(card, {500, std::nullopt});
    EXPECT_EQ(rec.ops()[0].path, placed(Path::roundedRect({0, 0, 500, 68}, 12)));
    EXPECT_EQ(rec.ops().back().color(), AnalyzerCardChrome::borderTint);
    // Offered a height, the content may grow into it.
    EXPECT_EQ(card.measure({500, 300}), (Size{500, 300}));
}

TEST(AnalyzerCardChrome, ContentCanBeReplaced) {
    AnalyzerCardChrome card(nullptr, 92.0);
    auto display = make<ShapeView>(Shape::rectangle(), Paint(Color::rgb(1, 1, 0)));
    card.setContent(display);
    EXPECT_EQ(&card.content(), display.get());
    layOutAndRecord(card, {300, 300});
    EXPECT_EQ(display->transformToRoot().apply(display->bounds()), (Rect{34, 44, 272, 64}));
}
