// Layout arithmetic of the view containers, checked through the recorder.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/ui/Effect.h"
#include "platform/ui/Frame.h"
#include "platform/ui/Layered.h"
#include "platform/ui/Padding.h"
#include "platform/ui/RecordingCanvas.h"
#include "platform/ui/ScaledRoot.h"
#include "platform/ui/ShapeView.h"
#include "platform/ui/Spacer.h"
#include "platform/ui/Stack.h"
#include "platform/ui/Text.h"
#include "platform/ui/ZStack.h"

using namespace zorva::ui;

namespace {

// A solid rectangle that takes what it is offered; its colour identifies it in a recording.
std::shared_ptr<ShapeView> block(double red) { return shape(Shape::rectangle(), Color::rgb(red, 0, 0)); }
ViewPtr fixed(ViewPtr v, double w, double h) { return frame(std::move(v), w, h); }

// Lays the tree out at the size it asks for when offered `size`, and records it.
RecordingCanvas layOutAndRecord(const ViewPtr& root, Size size) {
    root->place(Rect::fromSize(root->measure(ProposedSize::of(size))));
    RecordingCanvas canvas;
    root->render(canvas);
    return canvas;
}

// Root-coordinate bounds of the fill painted in red = `red`.
Rect fillOf(const RecordingCanvas& canvas, double red) {
    for (const auto* op : canvas.ops(DrawOp::Kind::fill))
        if (op->color().red == red) return op->bounds;
    ADD_FAILURE() << "no fill with red " << red;
    return {};
}

void expectRect(const Rect& actual, const Rect& expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-9);
    EXPECT_NEAR(actual.y, expected.y, 1e-9);
    EXPECT_NEAR(actual.width, expected.width, 1e-9);
    EXPECT_NEAR(actual.height, expected.height, 1e-9);
}

}  // namespace

TEST(UiStack, HStackGivesFixedItemsTheirSizeAndSplitsTheRestAmongFlexibleOnes) {
    // [40 fixed] 10 [flex] 10 [flex] 10 [20 fixed] in 300 wide: 300 − 30 − 60 = 210 → 105 each.
    auto root = make<HStack>(10, VerticalAlignment::center,
                             std::vector<ViewPtr>{fixed(block(0.1), 40, 20), frame(block(0.2), FrameSpec().setMaxWidth(kUnbounded).setHeight(10)),
                                                  frame(block(0.3), FrameSpec().setMaxWidth(kUnbounded).setHeight(30)), fixed(block(0.4), 20, 20)});
    const auto canvas = layOutAndRecord(root, {300, 100});
    // The stack is 30 high (its tallest child) and centred by the caller at y 0 here.
    expectRect(fillOf(canvas, 0.1), {0, 5, 40, 20});
    expectRect(fillOf(canvas, 0.2), {50, 10, 105, 10});
    expectRect(fillOf(canvas, 0.3), {165, 0, 105, 30});
    expectRect(fillOf(canvas, 0.4), {280, 5, 20, 20});
    EXPECT_EQ(root->measure(ProposedSize{300, 100}), (Size{300, 30}));
}

TEST(UiStack, SpacerPushesTrailingItemsToTheEdge) {
    // The top bar of the root view: spacer, then two buttons, 12 apart.
    auto root = make<HStack>(12, VerticalAlignment::center,
                             std::vector<ViewPtr>{make<Spacer>(), fixed(block(0.1), 20, 20), fixed(block(0.2), 60, 24)});
    const auto canvas = layOutAndRecord(root, {980, 24});
    expectRect(fillOf(canvas, 0.1), {980 - 60 - 12 - 20, 2, 20, 20});
    expectRect(fillOf(canvas, 0.2), {920, 0, 60, 24});
}

TEST(UiStack, VStackAlignmentAndCollapsedChildrenTakeNoSpacing) {
    struct Case {
        HorizontalAlignment alignment;
        double expectedX;
    };
    for (const Case c : {Case{HorizontalAlignment::leading, 0}, Case{HorizontalAlignment::center, 20},
                         Case{HorizontalAlignment::trailing, 40}}) {
        auto root = make<VStack>(8, c.alignment, std::vector<ViewPtr>{fixed(block(0.1), 100, 10), fixed(block(0.2), 60, 10)});
        const auto canvas = layOutAndRecord(root, {100, 28});
        expectRect(fillOf(canvas, 0.2), {c.expectedX, 18, 60, 10});
    }
}

TEST(UiFrame, UnboundedMaximumTakesWhatIsOfferedAndFixedKeepsItsOwn) {
    struct Case {
        FrameSpec spec;
        ProposedSize proposal;
        Size expected;
    };
    const Case cases[] = {
        {FrameSpec().setMaxHeight(kUnbounded), {100, 632}, {100, 632}},  // takes all the height offered
        {FrameSpec::fixedWidth(104), {300, 300}, {104, 300}},            // height left to the child
        {FrameSpec::fixed(50, 20), {300, 300}, {50, 20}},
        {FrameSpec().setMinWidth(80), {40, 40}, {80, 40}},
        {FrameSpec().setMaxWidth(30), {100, 40}, {30, 40}},
    };
    for (const auto& c : cases) {
        auto f = make<Frame>(block(0.5), c.spec);
        EXPECT_EQ(f->measure(c.proposal), c.expected);
    }
}

TEST(UiFrame, AlignsTextTrailingInAFixedWidthColumn) {
    auto value = text("-23.0", TextStyle::system(34, FontWeight::medium).withMonospacedDigits());
    auto root = frame(value, FrameSpec::fixedWidth(120).align(Alignment::trailing()));
    const auto canvas = layOutAndRecord(root, {300, 100});
    const DrawOp* op = canvas.findText("-23.0");
    ASSERT_NE(op, nullptr);
    EXPECT_NEAR(op->bounds.maxX(), 120, 1e-6);
    EXPECT_GT(op->bounds.width, 60);  // a 34 pt number is wider than 60 points
    EXPECT_EQ(op->textStyle.size, 34);
}

TEST(UiPadding, TwoCardsOfTheCombinedViewFillTheHeightExactly) {
    // Card chrome: content growing to any height, padded 14, the card exactly
    // cardH high, clipped to a rounded rectangle and bordered inside its edge.
    auto card = [](double red, double cardH) {
        auto content = frame(block(red), FrameSpec::fill());
        auto sized = frame(padding(content, 14), FrameSpec::fixedHeight(cardH));
        return overlay(clipped(sized, Shape::roundedRectangle(12)), border(Shape::roundedRectangle(12), Color::white(0.14), 1));
    };
    const double H = 632, cardH = (H - 8 - 24) / 2;
    ASSERT_EQ(cardH, 300);
    auto stack = make<VStack>(8, HorizontalAlignment::center, std::vector<ViewPtr>{card(0.3, cardH), card(0.4, cardH)});
    auto root = padding(stack, 12);
    EXPECT_EQ(root->measure(ProposedSize{976, H}), (Size{976, H}));
    const auto canvas = layOutAndRecord(root, {976, H});
    expectRect(fillOf(canvas, 0.3), {12 + 14, 12 + 14, 976 - 24 - 28, 300 - 28});
    expectRect(fillOf(canvas, 0.4), {12 + 14, 12 + 300 + 8 + 14, 976 - 24 - 28, 300 - 28});
    const auto strokes = canvas.ops(DrawOp::Kind::stroke);
    ASSERT_EQ(strokes.size(), 2u);
    // Drawn inside the edge: the 1-point stroke's path is inset by half its width.
    expectRect(strokes[1]->bounds, {12.5, 320.5, 976 - 24 - 1, 299});
    EXPECT_EQ(strokes[1]->color(), Color::white(0.14));
    const auto clips = canvas.ops(DrawOp::Kind::clip);
    ASSERT_EQ(clips.size(), 2u);
    expectRect(clips[0]->bounds, {12, 12, 952, 300});
    // The border is drawn after (over) the clipped content of its card.
    const auto& ops = canvas.ops();
    const auto firstFill = std::find_if(ops.begin(), ops.end(), [](const DrawOp& op) { return op.kind == DrawOp::Kind::fill; });
    const auto firstStroke = std::find_if(ops.begin(), ops.end(), [](const DrawOp& op) { return op.kind == DrawOp::Kind::stroke; });
    EXPECT_LT(firstFill - ops.begin(), firstStroke - ops.begin());
}

TEST(UiLayered, BackgroundTakesThePrimarySizeAndOverlayAligns) {
    auto primary = fixed(block(0.1), 100, 50);
    auto l = make<Layered>(primary);
    l->background(block(0.2));
    l->overlay(fixed(block(0.3), 10, 10), Alignment{HorizontalAlignment::trailing, VerticalAlignment::bottom});
    const auto canvas = layOutAndRecord(l, {100, 50});
    expectRect(fillOf(canvas, 0.2), {0, 0, 100, 50});
    expectRect(fillOf(canvas, 0.3), {90, 40, 10, 10});
    // Back to front: background first, then primary, then overlay.
    const auto fills = canvas.ops(DrawOp::Kind::fill);
    ASSERT_EQ(fills.size(), 3u);
    EXPECT_EQ(fills[0]->color().red, 0.2);
    EXPECT_EQ(fills[2]->color().red, 0.3);
}

TEST(UiStack, FirstTextBaselineAlignsTextsOfDifferentSizes) {
    auto big = text("-14.2", TextStyle::system(34));
    auto small = text("LUFS", TextStyle::system(17));
    auto row = make<HStack>(5, VerticalAlignment::firstTextBaseline, std::vector<ViewPtr>{big, small});
    const auto canvas = layOutAndRecord(row, row->measure({}));
    const DrawOp* a = canvas.findText("-14.2");
    const DrawOp* b = canvas.findText("LUFS");
    ASSERT_TRUE(a && b);
    EXPECT_NEAR(a->baseline.y, b->baseline.y, 1e-6);
    EXPECT_GT(b->bounds.y, a->bounds.y + 3);  // the smaller text sits lower
    EXPECT_NEAR(b->bounds.x, a->bounds.maxX() + 5, 1e-6);
}

TEST(UiScaledRoot, ScaleFitsTheDesignCanvas) {
    struct Case {
        Size window;
        double scale;
    };
    for (const Case c : {Case{{1000, 720}, 1.0}, Case{{2000, 720}, 1.0}, Case{{750, 540}, 0.75}, Case{{50, 50}, 0.1},
                         Case{{1500, 1440}, 1.5}}) {
        auto root = make<ScaledRoot>(block(0.7));
        const auto canvas = layOutAndRecord(root, c.window);
        EXPECT_DOUBLE_EQ(root->scale(), c.scale) << c.window.width << "x" << c.window.height;
        // The content is laid out at 1000 × 720 and drawn scaled from the top-left corner.
        expectRect(fillOf(canvas, 0.7), {0, 0, 1000 * c.scale, 720 * c.scale});
        EXPECT_EQ(root->children()[0]->size(), (Size{1000, 720}));
    }
}

TEST(UiEffect, OffsetAndScaleDoNotChangeLayout) {
    auto inner = fixed(block(0.1), 8, 8);
    auto moved = make<Effect>(inner, EffectSpec().setOffset(68, -2).setScale(2));
    auto root = make<ZStack>(Alignment::topLeading(), std::vector<ViewPtr>{fixed(block(0.2), 72, 4), moved});
    EXPECT_EQ(root->measure({}), (Size{72, 8}));
    const auto canvas = layOutAndRecord(root, {72, 8});
    expectRect(fillOf(canvas, 0.1), {68, -2, 16, 16});
}
