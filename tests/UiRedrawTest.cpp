// What redrawing costs: a static layer is drawn once per size and pixel
// density and copied from then on, pixel for pixel what drawing it would
// give; a readout of a fixed width changes its text without laying the
// window out again.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "TestSupport.h"
#include "platform/Dispatch.h"
#include "platform/ui/CachedLayer.h"
#include "platform/ui/CairoCanvas.h"
#include "platform/ui/FrameBuffer.h"
#include "platform/ui/HeadlessPresenter.h"
#include "platform/ui/RecordingCanvas.h"
#include "platform/ui/Stack.h"
#include "platform/ui/Text.h"

using namespace zorva;
using namespace zorva::ui;
using zorva::test::onMain;

namespace {

// A layer with soft edges, a gradient and text, so that any shift or
// resampling of the copy would show.
struct Drawing {
    int calls = 0;
    void operator()(Canvas& canvas) {
        ++calls;
        canvas.fill(Path::roundedRect({10.3, 5.2, 30.5, 20.1}, 4),
                    LinearGradient::vertical({{0, Color::rgb(0.2, 0.75, 1)}, {1, Color::systemYellow()}}));
        canvas.fillRect({12, 30.5, 25, 1}, Color::white(0.85));
        canvas.drawText(TextLayout("-35", TextStyle::system(13).withMonospacedDigits()), {14.25, 33.6});
    }
};
const Rect kArea{8, 4, 40, 50};

// The largest difference of any channel between two images of one size.
int largestDifference(cairo_surface_t* a, cairo_surface_t* b) {
    cairo_surface_flush(a);
    cairo_surface_flush(b);
    const int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
    const int stride = cairo_image_surface_get_stride(a);
    const unsigned char* pa = cairo_image_surface_get_data(a);
    const unsigned char* pb = cairo_image_surface_get_data(b);
    int worst = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < 4 * w; ++x) worst = std::max(worst, std::abs(pa[y * stride + x] - pb[y * stride + x]));
    return worst;
}

}  // namespace

TEST(UiCachedLayer, IsDrawnOncePerAreaScaleAndPixelPhase) {
    onMain([&] {
        Drawing drawing;
        CachedLayer layer;
        CairoCanvas canvas({100, 100}, 1.5);
        for (int i = 0; i < 3; ++i) layer.paint(canvas, kArea, std::ref(drawing));
        EXPECT_EQ(drawing.calls, 1);
        EXPECT_EQ(layer.imagesMade(), 1);
        // Another size, another scale, or a shift by a fraction of a pixel: drawn anew.
        layer.paint(canvas, {8, 4, 40, 60}, std::ref(drawing));
        EXPECT_EQ(layer.imagesMade(), 2);
        CairoCanvas twice({100, 100}, 2);
        layer.paint(twice, {8, 4, 40, 60}, std::ref(drawing));
        EXPECT_EQ(layer.imagesMade(), 3);
        twice.translate(0.25, 0);
        layer.paint(twice, {8, 4, 40, 60}, std::ref(drawing));
        EXPECT_EQ(layer.imagesMade(), 4);
        // A shift by whole pixels copies the same image elsewhere.
        twice.translate(0.5, 1);
        layer.paint(twice, {8, 4, 40, 60}, std::ref(drawing));
        EXPECT_EQ(layer.imagesMade(), 4);
        EXPECT_EQ(drawing.calls, 4);
        // The content changed.
        layer.invalidate();
        layer.paint(twice, {8, 4, 40, 60}, std::ref(drawing));
        EXPECT_EQ(layer.imagesMade(), 5);
    });
}

TEST(UiCachedLayer, ACopyIsWhatDrawingDirectlyGives) {
    struct Case {
        double pixelsPerPoint;
        Point offset;
    };
    for (const Case& c : {Case{1, {0, 0}}, Case{2, {3, 7}}, Case{1.5, {10.3, 5.7}}, Case{0.75, {2.2, 1.1}}}) {
        SCOPED_TRACE(c.pixelsPerPoint);
        onMain([&] {
            Drawing drawing;
            CachedLayer layer;
            CairoCanvas direct({80, 80}, c.pixelsPerPoint), copied({80, 80}, c.pixelsPerPoint);
            direct.translate(c.offset.x, c.offset.y);
            copied.translate(c.offset.x, c.offset.y);
            drawing(direct);
            layer.paint(copied, kArea, std::ref(drawing));
            EXPECT_EQ(layer.imagesMade(), 1);
            EXPECT_LE(largestDifference(direct.surface(), copied.surface()), 1);
        });
    }
}

TEST(UiCachedLayer, ARecordingGetsTheDrawingItself) {
    Drawing drawing;
    CachedLayer layer;
    RecordingCanvas rec;
    rec.translate(5, 5);
    layer.paint(rec, kArea, std::ref(drawing));
    EXPECT_EQ(layer.imagesMade(), 0);
    EXPECT_TRUE(rec.ops(DrawOp::Kind::image).empty());
    ASSERT_NE(rec.findText("-35"), nullptr);
    EXPECT_EQ(rec.ops(DrawOp::Kind::fill)[1]->bounds, (Rect{17, 35.5, 25, 1}));
}

TEST(UiText, AFixedWidthReadoutRedrawsWithoutALayout) {
    test::PrivatePreferences defaults;
    defaults.open("zorva-ui-redraw");
    onMain([&] {
        auto fixed = text("-10.0", TextStyle::system(11).withMonospacedDigits());
        fixed->setFixedWidth(32);
        auto natural = text("-10.0", TextStyle::system(11).withMonospacedDigits());
        HeadlessPresenter presenter(vstack(8, {fixed, natural}), {200, 100}, defaults.get());
        presenter.layoutIfNeeded();
        presenter.takeDirtyRegion();
        EXPECT_EQ(fixed->size().width, 32);
        const double y = fixed->frame().y;

        // A line of another width, centred in the same 32 points.
        fixed->setText("\u2013\u221E");
        const Rect dirty = presenter.takeDirtyRegion();
        const Rect cell = fixed->transformToRoot().apply(fixed->bounds());
        EXPECT_EQ(dirty.unite(cell.inset(-2, -2)), cell.inset(-2, -2));
        EXPECT_EQ(fixed->size().width, 32);
        const RecordingCanvas rec = presenter.record();
        const DrawOp* line = rec.findText("\u2013\u221E");
        ASSERT_NE(line, nullptr);
        EXPECT_NEAR(line->bounds.midX(), cell.midX(), 1e-9);
        EXPECT_EQ(fixed->frame().y, y);

        // Wider than the cell: it overflows evenly, and what it covers is redrawn.
        fixed->setText("-100.000");
        const Rect wide = fixed->transformToRoot().apply(fixed->drawingBounds());
        EXPECT_GT(wide.width, 32);
        EXPECT_NEAR(wide.midX(), cell.midX(), 1e-9);
        EXPECT_EQ(presenter.takeDirtyRegion(), wide);
        // Narrow again: the old overflow is redrawn too.
        fixed->setText("1.0");
        const Rect narrowed = presenter.takeDirtyRegion();
        EXPECT_EQ(narrowed.unite(wide), narrowed);

        // A text of natural width that changes its width lays the window out.
        natural->setText("\u2013\u221E");
        EXPECT_EQ(presenter.takeDirtyRegion(), (Rect{0, 0, 200, 100}));
    });
}

// A two-stop gradient across a narrow bar is painted from two stretched
// texels: the same ramp as the gradient across a wide shape, row by row.
TEST(UiGradient, ANarrowBarShowsTheSameRampAsAWideShape) {
    struct Case {
        double pixelsPerPoint;
        bool vertical;
    };
    for (const Case& c : {Case{1, true}, Case{2, true}, Case{1, false}, Case{1.5, true}}) {
        SCOPED_TRACE(testing::Message() << c.pixelsPerPoint << (c.vertical ? " vertical" : " horizontal"));
        onMain([&] {
            const Color orange = Color::rgb(1.0, 0.62, 0.22);
            const std::vector<GradientStop> stops{{0, orange.withAlpha(0.55)}, {1, orange.withAlpha(0.95)}};
            CairoCanvas canvas({220, 220}, c.pixelsPerPoint);
            canvas.fillRect({0, 0, 220, 220}, Color::rgb(0.05, 0.02, 0.08));
            // The same gradient, between the same end points, on a bar 7
            // across and on a shape 80 across.
            const auto fill = [&](const Rect& r) {
                const Point start = c.vertical ? Point{r.midX(), 190} : Point{190, r.midY()};
                const Point end = c.vertical ? Point{r.midX(), 12.3} : Point{12.3, r.midY()};
                canvas.fill(Path::roundedRect(r, 2), LinearGradient::between(start, end, stops));
            };
            fill(c.vertical ? Rect{10, 12.3, 7, 177.7} : Rect{12.3, 10, 177.7, 7});
            fill(c.vertical ? Rect{40, 12.3, 80, 177.7} : Rect{12.3, 40, 177.7, 80});
            cairo_surface_t* s = canvas.surface();
            cairo_surface_flush(s);
            const int stride = cairo_image_surface_get_stride(s);
            const auto pixel = [&](double x, double y) {
                return reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) +
                                                         int(y * c.pixelsPerPoint) * stride)[int(x * c.pixelsPerPoint)];
            };
            int worst = 0;
            for (double along = 20; along < 185; along += 0.5) {
                const uint32_t narrow = c.vertical ? pixel(13.5, along) : pixel(along, 13.5);
                const uint32_t wide = c.vertical ? pixel(80, along) : pixel(along, 80);
                for (int shift = 0; shift < 32; shift += 8)
                    worst = std::max(worst, std::abs(int(narrow >> shift & 0xFF) - int(wide >> shift & 0xFF)));
            }
            EXPECT_LE(worst, 2);  // texels and bilinear weights round to 8 and 7 bits
        });
    }
}

namespace {

// Counts its draws; fills its bounds.
class CountingView : public View {
public:
    int draws = 0;
    void draw(Canvas& canvas) override {
        ++draws;
        canvas.fillRect(bounds(), Color::white(0.5));
    }
};

}  // namespace

// Two displays changing at opposite corners redraw two small areas, not the
// window between them; a view far from both is not drawn at all.
TEST(UiRedraw, DisplaysApartRedrawApartAndViewsOutsideAreSkipped) {
    test::PrivatePreferences defaults;
    defaults.open("zorva-ui-redraw-regions");
    onMain([&] {
        auto topLeft = make<CountingView>();
        auto middle = make<CountingView>();
        auto bottomRight = make<CountingView>();
        auto root = make<View>();
        root->addChild(topLeft);
        root->addChild(middle);
        root->addChild(bottomRight);
        HeadlessPresenter presenter(root, {1000, 720}, defaults.get());
        presenter.layoutIfNeeded();
        topLeft->place({0, 0, 100, 100});
        middle->place({450, 310, 100, 100});
        bottomRight->place({900, 620, 100, 100});
        presenter.takeDirtyRegions();

        topLeft->setNeedsDisplay();
        bottomRight->setNeedsDisplay();
        EXPECT_EQ(presenter.takeDirtyRegions(), (std::vector<Rect>{{0, 0, 100, 100}, {900, 620, 100, 100}}));

        // Overlapping areas merge; a sixth area far away merges the pair
        // that costs the least, so there are never more than four.
        presenter.invalidate({0, 0, 50, 50});
        presenter.invalidate({25, 25, 50, 50});
        EXPECT_EQ(presenter.takeDirtyRegions(), (std::vector<Rect>{{0, 0, 75, 75}}));
        for (int i = 0; i < 6; ++i) presenter.invalidate({i * 150.0, 0, 10, 10});
        const auto regions = presenter.takeDirtyRegions();
        EXPECT_LE(regions.size(), Presenter::kMaxDirtyRects);
        Rect covered;
        for (const Rect& r : regions) covered = covered.unite(r);
        EXPECT_EQ(covered, (Rect{0, 0, 760, 10}));
        EXPECT_TRUE(presenter.takeDirtyRegion().isEmpty());

        // Drawn into a real back buffer: the corners are drawn, the middle
        // view is passed over.
        FrameBuffer buffer;
        buffer.resize(1000, 720);
        presenter.invalidate({0, 0, 1000, 720});
        buffer.draw(presenter, 1, Color::black());
        const int middleDraws = middle->draws;
        topLeft->setNeedsDisplay();
        bottomRight->setNeedsDisplay();
        const int topLeftDraws = topLeft->draws, bottomRightDraws = bottomRight->draws;
        const PixelRect drawn = buffer.draw(presenter, 1, Color::black());
        EXPECT_EQ(topLeft->draws, topLeftDraws + 1);
        EXPECT_EQ(bottomRight->draws, bottomRightDraws + 1);
        EXPECT_EQ(middle->draws, middleDraws);
        EXPECT_EQ(buffer.drawnRects(), (std::vector<PixelRect>{{0, 0, 100, 100}, {900, 620, 100, 100}}));
        EXPECT_EQ(drawn, (PixelRect{0, 0, 1000, 720}));
    });
}
