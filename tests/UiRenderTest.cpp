// Text metrics, and a composed tree rendered to pixels (written as PNG under
// the test output folder to be looked at) and checked at a few pixels.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <utility>

#include "platform/UserDefaults.h"
#include "platform/ui/Button.h"
#include "platform/ui/Checkbox.h"
#include "platform/ui/Effect.h"
#include "platform/ui/Frame.h"
#include "platform/ui/HeadlessPresenter.h"
#include "platform/ui/Layered.h"
#include "platform/ui/Padding.h"
#include "platform/ui/ScaledRoot.h"
#include "platform/ui/SegmentedPicker.h"
#include "platform/ui/ShapeView.h"
#include "platform/ui/Slider.h"
#include "platform/ui/Spacer.h"
#include "platform/ui/Stack.h"
#include "platform/ui/SymbolIcon.h"
#include "platform/ui/Text.h"

using namespace zorva;
using namespace zorva::ui;

TEST(UiText, MetricsAreSaneAndIndependentOfScale) {
    const TextLayout a("-23.0", TextStyle::system(34, FontWeight::medium).withMonospacedDigits());
    const TextLayout b("-11.1", TextStyle::system(34, FontWeight::medium).withMonospacedDigits());
    const TextLayout c("-11.1", TextStyle::system(34, FontWeight::medium));
    // Line height about 1.2 × the size; baseline inside the line.
    EXPECT_GT(a.size().height, 34);
    EXPECT_LT(a.size().height, 34 * 1.5);
    EXPECT_GT(a.baseline(), 34 * 0.7);
    EXPECT_LT(a.baseline(), a.size().height);
    // Tabular digits: every number of the same shape has the same width.
    EXPECT_NEAR(a.size().width, b.size().width, 1e-6);
    EXPECT_LT(c.size().width, b.size().width);  // proportional ones are narrower
    // Twice the size is twice as wide (no hinting of metrics).
    const TextLayout d("-23.0", TextStyle::system(17, FontWeight::medium).withMonospacedDigits());
    EXPECT_NEAR(a.size().width, 2 * d.size().width, 0.02);
    // Heavier weights are wider; small capitals change the shaping.
    EXPECT_GT(TextLayout("INTEGRATED", TextStyle::system(12, FontWeight::semibold)).size().width,
              TextLayout("INTEGRATED", TextStyle::system(12, FontWeight::regular)).size().width);
    const TextLayout lower("max", TextStyle::system(20));
    const TextLayout caps("max", TextStyle::system(20).withSmallCaps(SmallCaps::fromLowercase));
    EXPECT_NE(caps.size().width, lower.size().width);
    EXPECT_GT(caps.inkBounds().height, 0);
}

TEST(UiText, RotatedLabelReadsUpwardsFromItsLeadingEnd) {
    const TextLayout label("1.2k", TextStyle::system(10).withMonospacedDigits());
    RecordingCanvas canvas;
    Text::drawAnchored(canvas, label, {100, 200}, {0, 0.5}, -std::numbers::pi / 2);
    const auto* op = canvas.findText("1.2k");
    ASSERT_NE(op, nullptr);
    // Reading upwards: the text extends from y = 200 up by its width, centred on x = 100.
    EXPECT_NEAR(op->bounds.maxY(), 200, 1e-6);
    EXPECT_NEAR(op->bounds.height, label.size().width, 1e-6);
    EXPECT_NEAR(op->bounds.midX(), 100, 1e-6);
}

namespace {

// A small page in the manner of the editor: gradient background, a top bar
// with a symbol button and a tinted bordered button, a card with a meter bar
// masked by level, a glowing number, and the controls.
ViewPtr samplePage(std::shared_ptr<bool> check, std::shared_ptr<double> value, std::shared_ptr<int> segment) {
    auto settings = make<Button>(make<SymbolIcon>(Symbol::sliderHorizontal3, 16, Color::white(0.7)), [] {});
    settings->setHelp("Show detailed settings (scale, curves, targets, FFT parameters)");
    auto resetLabel = make<HStack>(4, VerticalAlignment::center, std::vector<ViewPtr>{
        make<SymbolIcon>(Symbol::arrowCounterclockwise, 11, Color::white()),
        text("Reset", TextStyle::system(TextStyle::kCaptionSize, FontWeight::medium))});
    auto reset = make<Button>(resetLabel, [] {}, Button::Style::bordered, Color::systemOrange());
    auto topBar = make<HStack>(12, VerticalAlignment::center, std::vector<ViewPtr>{make<Spacer>(), settings, reset});

    // A level bar: track, gradient fill masked to its lowest 70 %, a peak marker.
    const auto gradient = LinearGradient::bottomToTop(
        {{0, Color::rgb(0.2, 0.75, 1.0)}, {0.65, Color::rgb(0.2, 0.75, 1.0)}, {1, Color::systemYellow()}});
    auto fill = make<Effect>(shape(Shape::roundedRectangle(2), gradient),
                             EffectSpec().setMask(LinearGradient::vertical({{0, Color::clear()}, {0.3, Color::clear()},
                                                                             {0.3, Color::white()}, {1, Color::white()}})));
    auto bar = frame(make<Layered>(fill), FrameSpec().setWidth(7).setMaxHeight(kUnbounded));
    static_cast<Layered&>(*bar->children()[0]).background(shape(Shape::roundedRectangle(2), Color::white(0.08)));

    auto glowValue = [] {
        const auto style = TextStyle::system(34, FontWeight::medium).withMonospacedDigits().withColor(Color::rgb(1, 0.3, 0.3));
        auto glow = make<Effect>(text("+0.3", style), EffectSpec().setBlur(8).setTint(Color::systemRed().fading(0.9)));
        auto l = make<Layered>(text("+0.3", style));
        l->background(glow);
        return frame(l, FrameSpec::fixedWidth(120).align(Alignment::trailing()));
    }();
    auto unit = text("dBTP", TextStyle::system(17, FontWeight::semibold, Color::white(0.55)));
    auto peakRow = make<VStack>(2, HorizontalAlignment::trailing, std::vector<ViewPtr>{
        text("MAX TRUE PEAK", TextStyle::system(13, FontWeight::medium, Color::white(0.55)).withSmallCaps(SmallCaps::fromUppercase)),
        make<HStack>(5, VerticalAlignment::firstTextBaseline, std::vector<ViewPtr>{glowValue, unit})});

    auto controls = make<VStack>(12, HorizontalAlignment::leading, std::vector<ViewPtr>{
        frame(make<SegmentedPicker>(std::vector<std::string>{"75%", "100%", "125%", "150%", "175%", "200%"}, Binding<int>::to(segment)),
              300, SegmentedPicker::kHeight),
        make<Checkbox>(Binding<bool>::to(check), text("Short-term", TextStyle::system(TextStyle::kCaptionSize, FontWeight::regular, Color::white(0.85)))),
        frame(make<Slider>(Binding<double>::to(value), -36, 0), 150, Slider::kHeight),
        make<SymbolIcon>(Symbol::xmarkCircleFill, 16, Color::white(0.75), Color::black(0.65))});

    auto cardContent = make<HStack>(24, VerticalAlignment::top, std::vector<ViewPtr>{bar, peakRow, controls, make<Spacer>()});
    auto card = overlay(clipped(frame(padding(frame(cardContent, FrameSpec::fill()), 14), FrameSpec::fixedHeight(300)),
                                Shape::roundedRectangle(12)),
                        border(Shape::roundedRectangle(12), Color::white(0.14), 1));
    auto page = padding(make<VStack>(8, HorizontalAlignment::center, std::vector<ViewPtr>{topBar, card, make<Spacer>()}), 10);
    return background(page, shape(Shape::rectangle(), LinearGradient::vertical({{0, Color::rgb(0.03, 0.017, 0.048)},
                                                                               {1, Color::rgb(0.012, 0.006, 0.022)}})));
}

struct Pixel {
    int r, g, b, a;
};
Pixel pixelAt(cairo_surface_t* s, int x, int y) {
    cairo_surface_flush(s);
    const auto* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    const uint32_t px = reinterpret_cast<const uint32_t*>(row)[x];
    return {int(px >> 16 & 0xff), int(px >> 8 & 0xff), int(px & 0xff), int(px >> 24)};
}

}  // namespace

TEST(UiRender, ComposedPageRendersToPngAtTwoScales) {
    const std::filesystem::path out = ZORVA_TEST_OUTPUT_DIR;
    std::filesystem::create_directories(out);
    auto prefs = std::make_unique<UserDefaults>(out / "ui-render-prefs.json");
    for (const double windowScale : {1.0, 0.75}) {
        auto page = samplePage(std::make_shared<bool>(true), std::make_shared<double>(-18), std::make_shared<int>(1));
        HeadlessPresenter presenter(make<ScaledRoot>(page), {1000 * windowScale, 720 * windowScale}, prefs.get());
        auto image = presenter.renderImage(2.0, Color::black());
        const auto name = "ui-sample-" + std::to_string(int(windowScale * 100)) + ".png";
        ASSERT_TRUE(image->writePng((out / name).string()));
        cairo_surface_t* s = image->surface();
        ASSERT_EQ(cairo_image_surface_get_width(s), int(std::lround(2000 * windowScale)));
        // Top-left of the page: the gradient's top colour (0.03, 0.017, 0.048).
        const Pixel top = pixelAt(s, 2, 2);
        EXPECT_NEAR(top.r, 8, 1);
        EXPECT_NEAR(top.b, 12, 1);
        // The card's border: the pixel under the centre of its left stroke at mid-height.
        const auto rec = presenter.record();
        const auto strokes = rec.ops(DrawOp::Kind::stroke);
        const auto border = std::find_if(strokes.begin(), strokes.end(), [](const DrawOp* op) { return op->color() == Color::white(0.14); });
        ASSERT_NE(border, strokes.end());
        const Rect b = (*border)->bounds;
        const Pixel edge = pixelAt(s, int(std::floor(b.x * 2)), int(std::floor(b.midY() * 2)));
        EXPECT_GT(edge.g, 30);  // white at 14 % over a near-black page
        EXPECT_NEAR(b.x, (10 + 0.5) * windowScale, 1e-9);
    }
}

TEST(UiImage, DrawnStretchedOntoItsRectangleAtItsOpacityAndRecorded) {
    // 4 × 2 pixels (2 × 1 points at 2 pixels per point): two red columns,
    // then two blue ones.
    cairo_surface_t* pixels = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 2);
    cairo_t* cr = cairo_create(pixels);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_rectangle(cr, 0, 0, 2, 2);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 1);
    cairo_rectangle(cr, 2, 0, 2, 2);
    cairo_fill(cr);
    cairo_destroy(cr);
    const std::shared_ptr<const Image> image = Image::adopt(pixels, 2.0);
    ASSERT_NE(image, nullptr);

    // Half opacity inside a layer of half opacity, moved by (10, 20).
    LayerStyle halfOpaque;
    halfOpaque.opacity = 0.5;
    halfOpaque.bounds = {0, 0, 40, 10};
    auto draw = [&](Canvas& canvas) {
        canvas.translate(10, 20);
        canvas.beginLayer(halfOpaque);
        canvas.drawImage(image, {0, 0, 40, 10}, 0.5);
        canvas.endLayer();
        canvas.drawImage(nullptr, {0, 0, 40, 10});  // nothing
    };

    RecordingCanvas rec;
    draw(rec);
    const auto images = rec.ops(DrawOp::Kind::image);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0]->image, image);
    EXPECT_EQ(images[0]->image->width(), 4);
    EXPECT_EQ(images[0]->image->height(), 2);
    EXPECT_EQ(images[0]->bounds, (Rect{10, 20, 40, 10}));
    EXPECT_DOUBLE_EQ(images[0]->opacity, 0.25);

    CairoCanvas canvas({60, 40}, 1);
    canvas.fillRect({0, 0, 60, 40}, Color::black());
    draw(canvas);
    // Each image pixel covers 10 × 5 points; a quarter of its colour shows,
    // right up to the rectangle's edges (tiles side by side show no seam).
    for (const auto& [x, y] : {std::pair{10, 20}, std::pair{15, 24}, std::pair{10, 29}}) {
        const Pixel red = pixelAt(canvas.surface(), x, y);
        EXPECT_NEAR(red.r, 64, 2) << x << ", " << y;
        EXPECT_EQ(red.b, 0);
    }
    for (const auto& [x, y] : {std::pair{49, 20}, std::pair{45, 24}, std::pair{49, 29}}) {
        const Pixel blue = pixelAt(canvas.surface(), x, y);
        EXPECT_NEAR(blue.b, 64, 2) << x << ", " << y;
        EXPECT_EQ(blue.r, 0);
    }
    // Nothing outside the rectangle.
    for (const auto& [x, y] : {std::pair{5, 24}, std::pair{55, 24}, std::pair{15, 15}, std::pair{15, 35}}) {
        const Pixel p = pixelAt(canvas.surface(), x, y);
        EXPECT_EQ(p.r + p.g + p.b, 0) << x << ", " << y;
    }
}

TEST(UiSymbol, EverySymbolDrawsInsideItsSquare) {
    struct Case {
        Symbol symbol;
        const char* systemName;
    };
    const Case cases[] = {
        {Symbol::sliderHorizontal3, "slider.horizontal.3"},
        {Symbol::arrowCounterclockwise, "arrow.counterclockwise"},
        {Symbol::xmarkCircleFill, "xmark.circle.fill"},
    };
    const Rect box{10, 20, 16, 16};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.systemName);
        EXPECT_EQ(systemName(c.symbol), c.systemName);
        RecordingCanvas rec;
        SymbolIcon::drawSymbol(rec, c.symbol, box, Color::white(), Color::black(0.65));
        ASSERT_FALSE(rec.ops().empty());
        for (const auto& op : rec.ops()) {
            EXPECT_GE(op.bounds.minX(), box.minX() - 1e-9);
            EXPECT_GE(op.bounds.minY(), box.minY() - 1e-9);
            EXPECT_LE(op.bounds.maxX(), box.maxX() + 1e-9);
            EXPECT_LE(op.bounds.maxY(), box.maxY() + 1e-9);
        }
    }
}

// A redraw of a region well inside a rounded clip skips the clip (a curved
// clip costs a mask over the whole region) and gives the pixels a full
// redraw gives; a region near a corner keeps it.
TEST(UiRender, RoundedClipIsSkippedOnlyWellInsideTheShape) {
    const Rect card{0, 0, 200, 100};
    struct Case {
        Rect inner;
        bool inside;
    };
    const Case cases[] = {
        {{20, 30, 160, 40}, true},    // away from every corner
        {{2, 30, 196, 40}, true},     // full width, between the corners' reach
        {{30, 2, 140, 96}, true},     // full height, between them
        {{2, 2, 30, 30}, false},      // a corner
        {{-1, 30, 10, 10}, false},    // outside
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Shape::roundedRectangle(12).contains(card, c.inner), c.inside) << c.inner.x << "," << c.inner.y;
        EXPECT_EQ(Shape::rectangle().contains(card, c.inner), card.contains(c.inner.origin()) &&
                                                                 card.contains({c.inner.maxX(), c.inner.maxY()}));
    }
    EXPECT_FALSE(Shape::capsule().contains(card, {90, 40, 10, 10}));

    // Pixels: a card of a solid colour with a rounded clip, redrawn whole
    // and in a strip across its middle.
    auto fill = make<ShapeView>(Shape::rectangle(), Paint(Color::rgb(0.9, 0.2, 0.1)));
    auto view = clipped(ui::frame(fill, 200, 100), Shape::roundedRectangle(12));
    HeadlessPresenter presenter(view, {200, 100});
    const auto whole = presenter.renderImage(2, Color::black());
    CairoCanvas strip(Size{200, 100}, 2.0);
    strip.fillRect({0, 0, 200, 100}, Color::black());
    strip.clipRect({2, 40, 196, 20});
    EXPECT_EQ(strip.clipBounds(), (Rect{2, 40, 196, 20}));
    view->render(strip);
    const auto pixel = [](const CairoCanvas& canvas, int x, int y) {
        cairo_surface_t* s = canvas.surface();
        cairo_surface_flush(s);
        const auto* row = cairo_image_surface_get_data(s) + std::size_t(y) * std::size_t(cairo_image_surface_get_stride(s));
        return reinterpret_cast<const std::uint32_t*>(row)[x];
    };
    for (int x : {4, 10, 200, 392})
        for (int y : {82, 100, 118}) EXPECT_EQ(pixel(*whole, x, y), pixel(strip, x, y)) << x << "," << y;
}
