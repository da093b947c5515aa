#include "platform/ui/TextLayout.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zorva::ui {
namespace {

void drawShape(cairo_t* cr, PangoAttrShape* attr, gboolean doPath, gpointer);

// Every context made, for releaseSharedContexts. A plain pointer, never
// destroyed by a static destructor (at process exit those run before the
// library's unload code).
std::mutex contextsMutex;
std::vector<PangoContext*>* contexts = nullptr;  // guarded by contextsMutex
// Moves on at each release, so that a thread's pointer from before it is
// never used again.
std::atomic<unsigned> contextsGeneration{0};

// A Pango context for layouts that do not depend on the device: no hinting
// of metrics, so advances scale exactly with the transform. One per thread
// (Pango's default font map is per thread), made on first use.
//
// The per-thread slot is a plain pointer, not an object with a destructor: a
// thread_local destructor is registered with the C runtime, which then keeps
// the library mapped until that thread ends, and our main loop thread ends
// only when the library unloads, so the library would never unload. The
// contexts are freed together when the library unloads.
PangoContext* sharedContext() {
    thread_local PangoContext* context = nullptr;
    thread_local unsigned generation = 0;
    const unsigned current = contextsGeneration.load(std::memory_order_acquire);
    if (context && generation == current) return context;
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoContext* ctx = pango_font_map_create_context(map);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(ctx, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(ctx, FALSE);
    pango_cairo_context_set_shape_renderer(ctx, drawShape, nullptr, nullptr);
    {
        std::lock_guard lock(contextsMutex);
        if (!contexts) contexts = new std::vector<PangoContext*>;
        contexts->push_back(ctx);
    }
    context = ctx;
    generation = current;
    return context;
}

PangoLayout* plainLayout(const char* text, double size, int weight) {
    PangoLayout* layout = pango_layout_new(sharedContext());
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, "Inter,sans-serif");
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_font_description_set_weight(font, static_cast<PangoWeight>(weight));
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, text, -1);
    return layout;
}

// --- The infinity sign ---
//
// The font's "∞" is a mathematical sign: about half as tall as the digits,
// centred on the maths axis below their middle, and, with its crossing, denser
// than a figure. Beside digits, in "–∞" where a number would be, it reads as a
// small bold blot. It is drawn instead in the same font at the digits' height,
// centred on them, from a lighter face so that its strokes are as thick as
// the digits' stems. The line keeps the plain sign's logical height, so a
// reading that turns into "–∞" keeps its place and baseline.

constexpr std::string_view kInfinity = "\u221E";
constexpr double kMeasureSize = 100;  // points, for the metrics below

// The sign as the font draws it, relative to its baseline origin (y down), at
// kMeasureSize.
struct SignMetrics {
    PangoRectangle ink;      // the raised sign's ink, in Pango units
    PangoRectangle logical;  // the advance and the plain sign's line extent
    double scale = 1;        // of the lighter face's sign, to the digits' height
    double drop = 0;         // points down from the baseline to draw the sign's baseline at
    int face = 400;          // the lighter face's weight
};

// A face whose sign, scaled to the digits' height, has strokes as thick as
// the digits' stems: a stroke of the font grows about linearly with the
// weight, the digits' stems a little faster than the sign's curves, and the
// scale is about two.
int lighterFace(int weight) { return std::clamp((weight / 2 + 25 + 50) / 100 * 100, 100, 900); }

SignMetrics measureSign(int weight) {
    SignMetrics m;
    m.face = lighterFace(weight);
    PangoRectangle digitInk, unused, signInk, signLogical, plainLogical;
    const auto extents = [](const char* text, int w, PangoRectangle* ink, PangoRectangle* logical) {
        PangoLayout* layout = plainLayout(text, kMeasureSize, w);
        pango_layout_get_extents(layout, ink, logical);
        const int baseline = pango_layout_get_baseline(layout);
        ink->y -= baseline;
        logical->y -= baseline;
        g_object_unref(layout);
    };
    extents("0", weight, &digitInk, &unused);
    extents(kInfinity.data(), m.face, &signInk, &signLogical);
    extents(kInfinity.data(), weight, &unused, &plainLogical);
    m.scale = double(digitInk.height) / double(std::max(signInk.height, 1));
    // Centres, y down from the baseline.
    const double digitCentre = digitInk.y + digitInk.height / 2.0;
    const double signCentre = m.scale * (signInk.y + signInk.height / 2.0);
    const double drop = digitCentre - signCentre;  // Pango units at kMeasureSize
    m.drop = drop / PANGO_SCALE;
    m.ink = {int(m.scale * signInk.x), int(m.scale * signInk.y + drop), int(m.scale * signInk.width),
             int(m.scale * signInk.height)};
    m.logical = {0, plainLogical.y, int(m.scale * signLogical.width), plainLogical.height};
    return m;
}

// By weight (100 … 900), measured once: the fonts are the same for every size,
// and metrics scale with it. Plain values, with nothing for a static or
// thread_local destructor to do, which would keep the library mapped.
std::mutex signMutex;
std::array<std::optional<SignMetrics>, 9> signsByWeight;  // guarded by signMutex

SignMetrics signMetrics(int weight) {
    weight = std::clamp(weight / 100, 1, 9) * 100;
    std::lock_guard lock(signMutex);
    auto& slot = signsByWeight[std::size_t(weight / 100 - 1)];
    if (!slot) slot = measureSign(weight);
    return *slot;
}

// What a shape attribute carries: the sign to draw in its place, shaped once
// with the line (a reading drawn every frame does not shape it again). The
// same thread rules hold for it as for the line's own layout.
struct SignShape {
    std::shared_ptr<PangoLayout> layout;  // the sign in the lighter face
    double drop;                          // points from the line's baseline down to the sign's top
};

gpointer copySign(gconstpointer data) { return new SignShape(*static_cast<const SignShape*>(data)); }
void destroySign(gpointer data) { delete static_cast<SignShape*>(data); }

// Pango calls this at the shape's baseline origin (the current point).
void drawShape(cairo_t* cr, PangoAttrShape* attr, gboolean doPath, gpointer) {
    if (attr->data == nullptr) return;
    const auto& sign = *static_cast<const SignShape*>(attr->data);
    double x = 0, y = 0;
    cairo_get_current_point(cr, &x, &y);
    cairo_move_to(cr, x, y + sign.drop);
    if (doPath)
        pango_cairo_layout_path(cr, sign.layout.get());
    else
        pango_cairo_show_layout(cr, sign.layout.get());
}

// Puts the drawn sign in place of every "∞" of the text.
void shapeInfinitySigns(PangoAttrList* attrs, std::string_view text, const TextStyle& style) {
    const SignMetrics m = signMetrics(static_cast<int>(style.weight));
    const double k = style.size / kMeasureSize;
    PangoRectangle ink{int(m.ink.x * k), int(m.ink.y * k), int(m.ink.width * k), int(m.ink.height * k)};
    PangoRectangle logical{int(m.logical.x * k), int(m.logical.y * k), int(m.logical.width * k),
                           int(m.logical.height * k)};
    std::shared_ptr<PangoLayout> layout(plainLayout(kInfinity.data(), style.size * m.scale, m.face), g_object_unref);
    const double baseline = pango_layout_get_baseline(layout.get()) / double(PANGO_SCALE);
    const SignShape sign{std::move(layout), m.drop * k - baseline};
    for (std::size_t at = text.find(kInfinity); at != std::string_view::npos; at = text.find(kInfinity, at + 1)) {
        PangoAttribute* shape = pango_attr_shape_new_with_data(&ink, &logical, new SignShape(sign), copySign, destroySign);
        shape->start_index = guint(at);
        shape->end_index = guint(at + kInfinity.size());
        pango_attr_list_insert(attrs, shape);
    }
}

}  // namespace

TextLayout::TextLayout(std::string text, TextStyle style) : text_(std::move(text)), style_(style) {
    PangoLayout* layout = pango_layout_new(sharedContext());
    layout_ = std::shared_ptr<PangoLayout>(layout, g_object_unref);

    PangoFontDescription* font = pango_font_description_new();
    // The system font falls back to fontconfig's sans-serif when Inter is missing.
    pango_font_description_set_family(font, style_.monospacedDesign ? "monospace" : "Inter,sans-serif");
    pango_font_description_set_absolute_size(font, style_.size * PANGO_SCALE);
    pango_font_description_set_weight(font, static_cast<PangoWeight>(static_cast<int>(style_.weight)));
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);

    PangoAttrList* attrs = pango_attr_list_new();
    if (style_.monospacedDigits) pango_attr_list_insert(attrs, pango_attr_font_features_new("tnum=1"));
    // Pango uses the font's smcp/c2sc when it has them and synthesises small
    // capitals otherwise.
    if (style_.smallCaps == SmallCaps::fromLowercase)
        pango_attr_list_insert(attrs, pango_attr_variant_new(PANGO_VARIANT_SMALL_CAPS));
    else if (style_.smallCaps == SmallCaps::fromUppercase)
        pango_attr_list_insert(attrs, pango_attr_variant_new(PANGO_VARIANT_ALL_SMALL_CAPS));
    if (!style_.monospacedDesign && text_.find(kInfinity) != std::string::npos) shapeInfinitySigns(attrs, text_, style_);
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);

    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_text(layout, text_.c_str(), static_cast<int>(text_.size()));

    PangoRectangle ink, logical;
    pango_layout_get_extents(layout, &ink, &logical);
    const double unit = 1.0 / PANGO_SCALE;
    size_ = {logical.width * unit, logical.height * unit};
    ink_ = {(ink.x - logical.x) * unit, (ink.y - logical.y) * unit, ink.width * unit, ink.height * unit};
    baseline_ = pango_layout_get_baseline(layout) * unit - logical.y * unit;
}

TextLayout TextLayout::withColor(Color color) const {
    TextLayout copy = *this;
    copy.style_.color = color;
    return copy;
}

void TextLayout::releaseSharedContexts() {
    std::vector<PangoContext*>* made;
    {
        std::lock_guard lock(contextsMutex);
        made = std::exchange(contexts, nullptr);
        contextsGeneration.fetch_add(1, std::memory_order_acq_rel);
    }
    if (!made) return;
    // Layouts still alive hold their own reference to their context.
    for (PangoContext* context : *made) g_object_unref(context);
    delete made;
}

}  // namespace zorva::ui
