// A sheet lying over a view inside the page (the anchor): where it lies, the
// two halves in which it comes and goes, hiding the anchor only while it
// covers it whole, taking the pointer only while presented, and a window
// that redraws only what was invalidated showing, after every frame, what a
// full redraw shows.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdint>
#include <cstdlib>

#include "StalePixels.h"
#include "TestSupport.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/ui/AnchoredOverlay.h"
#include "platform/ui/Frame.h"
#include "platform/ui/FrameBuffer.h"
#include "platform/ui/HeadlessPresenter.h"
#include "platform/ui/ShapeView.h"
#include "platform/ui/Stack.h"

using namespace zorva;
using namespace zorva::ui;
using zorva::test::onMain;

namespace {

constexpr double kSeconds = 0.15;
const Color kBackdrop = Color::rgb(0.2, 0.1, 0.3);
const Color kContent = Color::rgb(1, 1, 1);
const Color kPage = Color::rgb(0.5, 0.5, 0.5);

// A view that counts how often it is drawn.
class Counting : public ShapeView {
public:
    explicit Counting(Color c) : ShapeView(Shape::rectangle(), Paint(c)) {}
    void draw(Canvas& canvas) override {
        ++draws;
        ShapeView::draw(canvas);
    }
    int draws = 0;
};

// A page of three bands, 100 wide: a bar (30), the anchor (80), the rest
// (90); the sheet over the anchor holds content of the given height.
class UiSheetTest : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::setCurrent(clock);
        defaults.open("zorva-sheet");
    }
    void build(double contentHeight) {
        onMain([&] {
            const auto band = [](std::shared_ptr<View> v, double height) {
                return frame(std::move(v), FrameSpec().setHeight(height).setMaxWidth(kUnbounded));
            };
            anchor = make<Counting>(Color::rgb(0, 0, 1));
            below = make<Counting>(Color::rgb(0, 1, 0));
            content = make<Counting>(kContent);
            sheet = make<Sheet>(band(content, contentHeight), make<ShapeView>(Shape::rectangle(), Paint(kBackdrop)), false);
            auto column = make<VStack>(0, HorizontalAlignment::center,
                                       std::vector<ViewPtr>{band(make<ShapeView>(Shape::rectangle(), Paint(Color::rgb(1, 0, 0))), 30),
                                                            band(anchor, 80), band(below, 90)});
            presenter = std::make_unique<HeadlessPresenter>(make<AnchoredOverlay>(column, sheet, anchor), Size{100, 200},
                                                            defaults.get());
            presenter->layoutIfNeeded();
            buffer.resize(100, 200);
            buffer.draw(*presenter, 1, kPage);
        });
    }
    void TearDown() override {
        onMain([&] {
            presenter.reset();
            sheet.reset();
            anchor.reset();
            below.reset();
            content.reset();
        });
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        defaults.reset();
        Clock::setCurrent(nullptr);
    }
    static Rect inRoot(const View& v) { return v.transformToRoot().apply(v.bounds()); }
    void frameAfter(double seconds) {
        clock->advance(seconds);
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        onMain([&] { buffer.draw(*presenter, 1, kPage); });
    }
    // Pixels of the window that differ from a full redraw of the same state.
    int stalePixels() {
        int stale = 0;
        onMain([&] { stale = test::stalePixels(buffer, *presenter, kPage); });
        return stale;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(400.0);
    test::PrivatePreferences defaults;
    std::shared_ptr<Counting> anchor, below, content;
    std::shared_ptr<Sheet> sheet;
    std::unique_ptr<HeadlessPresenter> presenter;
    FrameBuffer buffer;  // main loop
};

}  // namespace

TEST_F(UiSheetTest, LiesOverItsAnchorAtLeastAsTallAndMovesNothing) {
    struct Case {
        double contentHeight;
        Rect sheet;
    };
    const Case cases[] = {
        {50, {0, 30, 100, 80}},    // shorter content: the anchor's height, so it hides it whole
        {120, {0, 30, 100, 120}},  // taller content: grows below the anchor
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contentHeight);
        build(c.contentHeight);
        onMain([&] {
            const Rect anchorClosed = inRoot(*anchor), belowClosed = inRoot(*below);
            sheet->setPresented(true);
            presenter->layoutIfNeeded();
            EXPECT_EQ(inRoot(*sheet), c.sheet);
            EXPECT_EQ(inRoot(sheet->backdrop()), c.sheet);
            // The content along the top, at its own height.
            EXPECT_EQ(inRoot(*content), (Rect{0, 30, 100, c.contentHeight}));
            EXPECT_EQ(inRoot(*anchor), anchorClosed);
            EXPECT_EQ(inRoot(*below), belowClosed);
        });
    }
}

TEST_F(UiSheetTest, TheBackdropComesFirstAndTheContentOnlyOverAnOpaqueOne) {
    build(50);
    onMain([&] { sheet->setPresented(true, Animation::linear(kSeconds)); });
    struct Moment {
        double progress;
        double backdrop;  // opacity: 1 is drawn without a layer
        double content;   // 0 is not drawn at all
    };
    double at = 0;
    for (const Moment& m : {Moment{0.25, 0.5, 0}, Moment{0.5, 1, 0}, Moment{0.75, 1, 0.5}, Moment{1, 1, 1}}) {
        SCOPED_TRACE(m.progress);
        clock->advance(m.progress * kSeconds - at);
        at = m.progress * kSeconds;
        ASSERT_TRUE(Dispatch::waitUntilIdle());
        onMain([&] {
            RecordingCanvas rec;
            sheet->render(rec);
            double backdrop = -1, contentOpacity = -1, contentY = 0;
            for (const auto& op : rec.ops()) {
                if (op.kind != DrawOp::Kind::fill) continue;
                if (op.color() == kBackdrop) backdrop = op.opacity;
                if (op.color() == kContent) contentOpacity = op.opacity, contentY = op.bounds.y;
            }
            EXPECT_NEAR(backdrop, m.backdrop, 1e-9);
            if (m.content == 0) {
                EXPECT_EQ(contentOpacity, -1);  // nothing of it drawn
            } else {
                EXPECT_NEAR(contentOpacity, m.content, 1e-9);
                // Dropping into place, never above the backdrop's top by more than the drop.
                EXPECT_NEAR(contentY, 30 - (1 - m.content) * Sheet::kContentDrop, 1e-9);
            }
        });
    }
}

TEST_F(UiSheetTest, HidesTheAnchorOnlyWhileCoveringItWhole) {
    build(50);
    onMain([&] {
        EXPECT_FALSE(sheet->covers());
        sheet->setPresented(true, Animation::easeInEaseOut(kSeconds));
        // Opening, the backdrop is not yet opaque: the anchor draws under it.
        EXPECT_FALSE(sheet->covers());
        EXPECT_FALSE(anchor->isHidden());
    });
    frameAfter(kSeconds / 2);
    onMain([&] { EXPECT_FALSE(anchor->isHidden()); });
    frameAfter(kSeconds / 2);
    onMain([&] {
        // Open: hidden, drawing nothing and asking for no redraw.
        EXPECT_TRUE(sheet->covers());
        EXPECT_TRUE(anchor->isHidden());
        const int drawn = anchor->draws;
        presenter->takeDirtyRegion();
        anchor->setNeedsDisplay();
        EXPECT_TRUE(presenter->takeDirtyRegion().isEmpty());
        presenter->invalidate(Rect::fromSize(presenter->size()));
        buffer.draw(*presenter, 1, kPage);
        EXPECT_EQ(anchor->draws, drawn);
        EXPECT_GT(below->draws, 0);
        // Meanwhile the anchor changes what it shows.
        anchor->setFill(Paint(Color::rgb(1, 1, 0)));
        // Leaving: back at once, under the fading sheet.
        sheet->setPresented(false, Animation::easeInEaseOut(kSeconds));
        EXPECT_FALSE(sheet->covers());
        EXPECT_FALSE(anchor->isHidden());
    });
    for (int frame = 0; frame < 12; ++frame) frameAfter(1.0 / 60.0);
    // What it showed while hidden is on the window once the sheet has gone.
    EXPECT_EQ(stalePixels(), 0);
    onMain([&] { EXPECT_FALSE(anchor->isHidden()); });
}

TEST_F(UiSheetTest, TakesThePointerOnlyWhilePresented) {
    build(50);
    const auto reaches = [&](Point p, const View& view) {
        for (const View* v = presenter->root()->hitTest(p); v; v = v->parent())
            if (v == &view) return true;
        return false;
    };
    onMain([&] {
        // An empty part of the sheet, below its content.
        const Point p{50, 100};
        EXPECT_FALSE(reaches(p, *sheet));
        sheet->setPresented(true, Animation::easeInEaseOut(kSeconds));
        EXPECT_TRUE(reaches(p, *sheet));
        sheet->setPresented(false, Animation::easeInEaseOut(kSeconds));
        EXPECT_FALSE(reaches(p, *sheet));
    });
}

TEST_F(UiSheetTest, EveryFrameOfComingAndGoingShowsWhatAFullRedrawShows) {
    build(120);  // taller than the anchor: it also lies over the band below
    for (bool shown : {true, false, true}) {
        SCOPED_TRACE(shown);
        onMain([&] { sheet->setPresented(shown, Animation::easeInEaseOut(kSeconds)); });
        for (int frame = 0; frame < 12; ++frame) {
            frameAfter(1.0 / 60.0);
            EXPECT_EQ(stalePixels(), 0) << "frame " << frame;
        }
    }
}
