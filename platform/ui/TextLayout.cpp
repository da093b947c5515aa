#include "platform/ui/TextLayout.h"

#include <pango/pangocairo.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace zorva::ui {
namespace {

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
    {
        std::lock_guard lock(contextsMutex);
        if (!contexts) contexts = new std::vector<PangoContext*>;
        contexts->push_back(ctx);
    }
    context = ctx;
    generation = current;
    return context;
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
