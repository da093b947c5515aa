// The waveform strip through the recording canvas: sweep slots, the gap
// ahead of the cursor, the silent tick, clamping, a strip too narrow to draw
// in, redrawing on the pulse alone, the tiles a pulse redraws (pixels equal
// to a fresh drawing), and its place in the root view.
#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "TestSupport.h"
#include "embedded/EmbeddedRootView.h"
#include "embedded/Layout/AnalyzerCardChrome.h"
#include "embedded/WaveformLiveView.h"
#include "platform/Dispatch.h"
#include "platform/ui/HeadlessPresenter.h"

using namespace zorva;
using namespace zorva::ui;
using zorva::test::onMain;

namespace {

constexpr Color kGreen = EmbeddedRootView::kWaveformGreen;
constexpr Color kAmber = EmbeddedRootView::kWaveformAmber;

// One lane's segment as drawn: its x and its two ends.
struct Segment {
    double x;
    double top;
    double bottom;
};

// The segments of a path of move/line pairs, by x.
std::map<double, Segment> segmentsOf(const Path& path) {
    std::map<double, Segment> out;
    const auto& e = path.elements();
    for (std::size_t i = 0; i + 1 < e.size(); i += 2) {
        EXPECT_EQ(e[i].verb, Path::Verb::move);
        EXPECT_EQ(e[i + 1].verb, Path::Verb::line);
        EXPECT_EQ(e[i].points[0].x, e[i + 1].points[0].x);
        out[e[i].points[0].x] = {e[i].points[0].x, e[i].points[0].y, e[i + 1].points[0].y};
    }
    EXPECT_EQ(e.size() % 2, 0u);
    return out;
}

class WaveformLiveViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        defaults.open("zorva-waveform-view");
        source = LocalPluginSource::create();
        ASSERT_TRUE(Dispatch::waitUntilIdle());
    }
    void TearDown() override {
        onMain([&] {
            presenter.reset();
            view.reset();
        });
        source.reset();
        EXPECT_TRUE(Dispatch::waitUntilIdle());
        defaults.reset();
    }

    // A strip of this size on its own, at the root's 20-second sweep.
    void show(Size strip) {
        onMain([&] {
            view = make<WaveformLiveView>(source, source->wavePulse(), EmbeddedRootView::kWaveformSecondsPerSweep,
                                          kGreen, kAmber);
            presenter = std::make_unique<HeadlessPresenter>(view, strip, defaults.get());
            presenter->layoutIfNeeded();
            presenter->takeDirtyRegion();
        });
    }

    // Appends `count` columns to the history, column k (counted from the
    // last reset) being columnFor(k); 8 samples each at 480 Hz.
    void emit(std::int64_t count, const std::function<WaveColumn(std::int64_t)>& columnFor) {
        const std::int64_t first = onMain([&] { return std::int64_t(source->waveformState().emitted); });
        std::vector<float> l, r;
        for (std::int64_t k = first; k < first + count; ++k) {
            const WaveColumn c = columnFor(k);
            for (float v : {c.lMin, c.lMax, c.lMin, c.lMin, c.lMin, c.lMin, c.lMin, c.lMin}) l.push_back(v);
            for (float v : {c.rMin, c.rMax, c.rMin, c.rMin, c.rMin, c.rMin, c.rMin, c.rMin}) r.push_back(v);
        }
        source->waveform().receiveLiveBuffer(*test::makeBuffer(480, {l, r}));
        onMain([&] { source->wavePulse().bump(); });
    }

    struct Drawing {
        std::vector<const DrawOp*> guides;
        const DrawOp* left = nullptr;
        const DrawOp* right = nullptr;
        std::vector<std::string> texts;
    };
    Drawing drawing(const RecordingCanvas& rec) {
        Drawing d;
        for (const DrawOp* op : rec.ops(DrawOp::Kind::stroke)) {
            if (op->color() == kGreen) d.left = op;
            else if (op->color() == kAmber) d.right = op;
            else d.guides.push_back(op);
        }
        d.texts = rec.texts();
        return d;
    }

    test::PrivatePreferences defaults;
    std::shared_ptr<LocalPluginSource> source;
    std::shared_ptr<WaveformLiveView> view;
    std::unique_ptr<HeadlessPresenter> presenter;
};

// Column k: a distinct range per lane, so that a segment tells which column it is.
WaveColumn numbered(std::int64_t k) {
    const float v = float(k % 97 + 1) / 100.0f;
    return {-v, v, -v / 2, v / 2};
}

}  // namespace

TEST_F(WaveformLiveViewTest, SweepSizesFollowTheSecondsPerSweep) {
    struct Case {
        double seconds;
        int sweepCols;
        int gap;
    };
    const Case cases[] = {
        {20.0, 1200, 14},  // the root view's strip
        {2.0, 120, 10},    // a twelfth of the sweep
        {0.4, 24, 2},      // 24 columns: a twelfth
        {0.39, 23, 2},     // 23 columns or fewer: 2
        {0.001, 1, 2},     // never fewer than one slot
        {-1.0, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(WaveformLiveView::sweepColumns(c.seconds), c.sweepCols);
        EXPECT_EQ(WaveformLiveView::gapColumns(c.seconds), c.gap);
    }
}

TEST_F(WaveformLiveViewTest, ColumnsTakeTheirSweepSlotsAndLeaveTheGapAheadOfTheCursor) {
    // 1200 points wide: one point per slot, so a segment's x is its slot.
    struct Case {
        std::int64_t emitted;
        // Which absolute column each drawn slot shows (slots not listed are empty).
        std::function<std::optional<std::int64_t>(std::int64_t slot)> shows;
    };
    const Case cases[] = {
        // The first sweep: slots 0 … 99, the cursor at 99; 100 … 113 empty anyway.
        {100, [](std::int64_t s) { return s < 100 ? std::optional(s) : std::nullopt; }},
        // The second sweep has reached slot 99: slots 0 … 99 show it; the
        // previous sweep's 100 … 113 are the gap; 114 … 1199 still show it.
        {1300,
         [](std::int64_t s) -> std::optional<std::int64_t> {
             if (s < 100) return 1200 + s;
             if (s <= 113) return std::nullopt;
             return s;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.emitted);
        onMain([&] { source->reset(); });
        show({1200, 64});
        emit(c.emitted, numbered);
        onMain([&] {
            const RecordingCanvas rec = presenter->record();
            const Drawing d = drawing(rec);
            ASSERT_NE(d.left, nullptr);
            ASSERT_NE(d.right, nullptr);
            EXPECT_EQ(d.left->stroke.width, 1.4);
            EXPECT_EQ(d.right->stroke.width, 1.4);
            const auto left = segmentsOf(d.left->path);
            const auto right = segmentsOf(d.right->path);
            // Lanes centred at 16 and 48, full scale 0.46 × 32 from the centre.
            const double amp = 0.46 * 32;
            std::size_t expected = 0;
            for (std::int64_t slot = 0; slot < 1200; ++slot) {
                const auto shown = c.shows(slot);
                SCOPED_TRACE(slot);
                if (!shown) {
                    EXPECT_EQ(left.count(double(slot)), 0u);
                    EXPECT_EQ(right.count(double(slot)), 0u);
                    continue;
                }
                ++expected;
                const WaveColumn col = numbered(*shown);
                ASSERT_EQ(left.count(double(slot)), 1u);
                ASSERT_EQ(right.count(double(slot)), 1u);
                // From the maximum down to the minimum, at least half a point.
                EXPECT_NEAR(left.at(double(slot)).top, 16 - amp * col.lMax, 1e-5);
                EXPECT_NEAR(left.at(double(slot)).bottom, std::max(16 - amp * col.lMax + 0.5, 16 - amp * col.lMin), 1e-5);
                EXPECT_NEAR(right.at(double(slot)).top, 48 - amp * col.rMax, 1e-5);
                EXPECT_NEAR(right.at(double(slot)).bottom, std::max(48 - amp * col.rMax + 0.5, 48 - amp * col.rMin), 1e-5);
            }
            EXPECT_EQ(left.size(), expected);
            EXPECT_EQ(right.size(), expected);
        });
    }
}

TEST_F(WaveformLiveViewTest, GuideLinesAndLabelsFrameTheLanes) {
    show({814, 64});  // the strip as the root view lays it out
    emit(100, numbered);
    onMain([&] {
        const RecordingCanvas rec = presenter->record();
        const Drawing d = drawing(rec);
        ASSERT_EQ(d.guides.size(), 3u);
        const double ys[] = {16, 48, 32};
        const Color colours[] = {Color::white(0.10), Color::white(0.10), Color::white(0.06)};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(d.guides[i]->stroke.width, 1);
            EXPECT_EQ(d.guides[i]->color(), colours[i]);
            EXPECT_EQ(d.guides[i]->bounds, (Rect{0, ys[i], 814, 0}));
        }
        // The newest column, in slot 99 of 1200 across 814 points.
        const auto left = segmentsOf(d.left->path);
        EXPECT_NEAR(left.rbegin()->first, 99 * 814.0 / 1200, 1e-9);
        // "L" at (8, 8) in green, "R" at (8, 40) in amber, 9-point monospaced.
        const DrawOp* l = rec.findText("L");
        const DrawOp* r = rec.findText("R");
        ASSERT_NE(l, nullptr);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(l->bounds.origin(), (Point{8, 8}));
        EXPECT_EQ(r->bounds.origin(), (Point{8, 40}));
        EXPECT_EQ(l->color(), kGreen);
        EXPECT_EQ(r->color(), kAmber);
        EXPECT_EQ(l->textStyle.size, 9);
        EXPECT_TRUE(l->textStyle.monospacedDesign);
    });
}

TEST_F(WaveformLiveViewTest, SilenceIsATickAndOverloadsStopAtFullScale) {
    struct Case {
        const char* name;
        WaveColumn column;
        double leftTop, leftBottom, rightTop, rightBottom;  // for lanes centred at 16 and 48
    };
    const double amp = 0.46 * 32;
    const Case cases[] = {
        {"silent", {0, 0, 0, 0}, 16, 16.5, 48, 48.5},
        {"beyond full scale", {-3.0f, 5.0f, -1.5f, 1.0001f}, 16 - amp, 16 + amp, 48 - amp, 48 + amp},
        {"one sample", {0.25f, 0.25f, -1.0f, -1.0f}, 16 - amp / 4, 16 - amp / 4 + 0.5, 48 + amp, 48 + amp + 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        onMain([&] { source->reset(); });
        show({1200, 64});
        emit(1, [&](std::int64_t) { return c.column; });
        onMain([&] {
            const RecordingCanvas rec = presenter->record();
            const Drawing d = drawing(rec);
            ASSERT_NE(d.left, nullptr);
            const auto left = segmentsOf(d.left->path);
            const auto right = segmentsOf(d.right->path);
            ASSERT_EQ(left.size(), 1u);
            ASSERT_EQ(right.size(), 1u);
            EXPECT_NEAR(left.at(0).top, c.leftTop, 1e-5);
            EXPECT_NEAR(left.at(0).bottom, c.leftBottom, 1e-5);
            EXPECT_NEAR(right.at(0).top, c.rightTop, 1e-5);
            EXPECT_NEAR(right.at(0).bottom, c.rightBottom, 1e-5);
        });
    }
}

TEST_F(WaveformLiveViewTest, WithoutRoomOrHistoryOnlyTheGuidesAreDrawn) {
    struct Case {
        const char* name;
        Size strip;
        std::int64_t columns;
    };
    const Case cases[] = {
        {"narrower than a point", {0.9, 64}, 500},
        {"empty history", {814, 64}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        onMain([&] { source->reset(); });
        show(c.strip);
        if (c.columns > 0) emit(c.columns, numbered);
        onMain([&] {
            const RecordingCanvas rec = presenter->record();
            const Drawing d = drawing(rec);
            EXPECT_EQ(d.guides.size(), 3u);
            EXPECT_EQ(d.left, nullptr);
            EXPECT_EQ(d.right, nullptr);
            EXPECT_TRUE(d.texts.empty());
        });
    }
}

TEST_F(WaveformLiveViewTest, RedrawsWhenThePulseMovesAndOnlyThen) {
    show({814, 64});
    // New columns without a pulse: nothing to redraw.
    source->waveform().receiveLiveBuffer(*test::makeBuffer(480, {std::vector<float>(80, 0.5f)}));
    onMain([&] { EXPECT_FALSE(presenter->needsDisplay()); });
    // The pulse redraws the strip, exactly its rectangle.
    onMain([&] {
        source->wavePulse().bump();
        EXPECT_EQ(presenter->takeDirtyRegion(), (Rect{0, 0, 814, 64}));
        EXPECT_NE(drawing(presenter->record()).left, nullptr);
    });
    // Reset empties the strip at once, with no audio coming.
    onMain([&] {
        source->reset();
        EXPECT_EQ(presenter->takeDirtyRegion(), (Rect{0, 0, 814, 64}));
        const Drawing d = drawing(presenter->record());
        EXPECT_EQ(d.left, nullptr);
        EXPECT_EQ(d.guides.size(), 3u);
    });
    // Off screen, the pulse costs nothing.
    onMain([&] {
        presenter->setVisible(false);
        presenter->takeDirtyRegion();
        source->wavePulse().bump();
        EXPECT_FALSE(presenter->needsDisplay());
    });
}

TEST_F(WaveformLiveViewTest, TheRootViewShowsTheStripInTheWaveformCard) {
    auto settings = std::make_shared<SessionSettings>();
    std::unique_ptr<HeadlessPresenter> page;
    onMain([&] {
        page = std::make_unique<HeadlessPresenter>(EmbeddedRootView::makeScaledRoot(source, settings), Size{1000, 720},
                                                   defaults.get());
        page->layoutIfNeeded();
    });
    emit(30, numbered);
    onMain([&] {
        const RecordingCanvas rec = page->record();
        const Drawing d = drawing(rec);
        ASSERT_NE(d.left, nullptr);
        ASSERT_NE(d.right, nullptr);
        // Inside the card's 14-point padding: 842 − 28 wide from x = 150, and
        // the strip's top at 710 − 92 + 14.
        const auto left = segmentsOf(d.left->path);
        EXPECT_NEAR(left.begin()->first, 150, 1e-9);
        EXPECT_NEAR(left.rbegin()->first, 150 + 29 * 814.0 / 1200, 1e-9);
        // The meter column has an "L" of its own; the strip's is green.
        const DrawOp* l = nullptr;
        for (const DrawOp* op : rec.ops(DrawOp::Kind::text))
            if (op->text == "L" && op->color() == kGreen) l = op;
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->bounds.origin(), (Point{158, 710 - 92 + 14 + 8}));
        page.reset();
    });
}

TEST_F(WaveformLiveViewTest, APulseRedrawsOnlyTheTilesItsColumnsAndGapTouch) {
    // Pixels of the strip as this presenter draws it now.
    const auto pixelsOf = [](HeadlessPresenter& p) {
        auto image = p.renderImage(2, Color::black());
        cairo_surface_t* s = image->surface();
        cairo_surface_flush(s);
        const auto* data = cairo_image_surface_get_data(s);
        return std::vector<unsigned char>(data, data + cairo_image_surface_get_stride(s) * cairo_image_surface_get_height(s));
    };
    // A view that has never drawn anything: every tile drawn from scratch.
    const auto freshPixels = [&] {
        return onMain([&] {
            auto fresh = make<WaveformLiveView>(source, source->wavePulse(), 20.0, kGreen, kAmber);
            HeadlessPresenter p(fresh, {814, 64}, defaults.get());
            return pixelsOf(p);
        });
    };
    show({814, 64});
    emit(1250, numbered);
    onMain([&] {
        pixelsOf(*presenter);
        EXPECT_EQ(view->tileImagesMade(), 12);  // 1200 slots, 100 a tile
    });
    // 30 new columns (slots 50 … 79) and the gap after them (80 … 93): one tile.
    emit(30, numbered);
    std::vector<unsigned char> incremental;
    onMain([&] {
        incremental = pixelsOf(*presenter);
        EXPECT_EQ(view->tileImagesMade(), 13);
    });
    EXPECT_EQ(incremental, freshPixels());
    // Across a tile's edge: slots 80 … 109 and the gap to 123, two tiles.
    emit(30, numbered);
    onMain([&] {
        incremental = pixelsOf(*presenter);
        EXPECT_EQ(view->tileImagesMade(), 15);
    });
    EXPECT_EQ(incremental, freshPixels());
    // A reset and a new history, longer than the last one was: all anew.
    onMain([&] { source->reset(); });
    emit(1400, [](std::int64_t k) { return numbered(k + 7); });
    onMain([&] {
        incremental = pixelsOf(*presenter);
        EXPECT_EQ(view->tileImagesMade(), 27);
    });
    EXPECT_EQ(incremental, freshPixels());
}
