// Fonts and paragraph styles on the toolkit's widgets (see fonts.h).
//
// A font! object's native fonts are Pango font descriptions kept in its own `state` block of
// three cells: 1 the description for the screen (its pixel size at the current DPI), 2 the text
// format of the drawing layer or none, 3 the description at 96 DPI. Each description is an entry
// of the external-resource table under the kind "font", held by a handle! cell, so the collector
// frees it with the last value that reaches the font; a change of one of the font's fields that
// shape the text (name, size, style, angle, anti-alias?) frees them and makes the screen one again,
// and every face that uses the font (its `parent` block) then takes the new one at its next update.
//
// A face's font reaches its widget as a style provider of the widget's own (family, pixel size,
// weight, slant, decoration), inherited by the widget's parts (a button's label), with the font's
// anti-aliasing as the widget's font options; a face without a font takes the default GUI font.
// A para! goes through each widget's own setters: alignment, vertical alignment and wrapping of a
// label, an entry, a text view (which keeps its buffer: it is not made again) and a button's label;
// base and rich-text faces draw their text themselves with the same rules.
#include "gui/gtk/fonts.h"

#include "core/array.h"
#include "core/context.h"
#include "core/extres.h"
#include "core/roots.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "datatypes/block.h"
#include "datatypes/handle.h"
#include "datatypes/object.h"
#include "datatypes/scalars.h"
#include "gui/gtk/loop.h"
#include "gui/gtk/text.h"
#include "gui/gtk/view-table.h"

#include <cstdio>
#include <string>

namespace kel {

namespace {

uint32_t g_font_kind = 0;

inline Cell* arg(uint32_t i) { return stack_arg(i); }

bool word_is(const Cell* c, const char* name) { return is_any_word(c->type()) && same_sym(word_symbol(c), sym(name)); }

PangoFontDescription* description_in(const Cell* cell) {
    if (!cell || !cell->is(T_HANDLE) || handle_kind(cell) != HANDLE_FONT) return nullptr;
    return static_cast<PangoFontDescription*>(extres_object(handle_resource_slot(cell)));
}

// A new description of the font at the DPI: its size in pixels, size × DPI / 72.
PangoFontDescription* describe(const Cell* font, int dpi) {
    PangoFontDescription* d = text_font_description(font);
    const Cell* size = facet(font, "size");
    int points = size->is(T_INTEGER) && cell_integer(size) > 0 ? cell_integer(size) : text_default_points();
    pango_font_description_set_absolute_size(d, double(points * dpi / 72) * PANGO_SCALE);
    return d;
}

// The face appended to the font's parent block (made when it is not one), unless it is there.
void add_parent(const Cell* face, const Cell* font) {
    if (!face || !face->is(T_OBJECT)) return;
    Rooted f(*face), fo(*font);
    Rooted parent(*facet(fo.get(), "parent"));
    if (!parent->is(T_BLOCK)) {
        parent.value = *block_push_only(4);
        g_stack.top -= 1;
        facet_set(fo.get(), "parent", parent.value);
    }
    Series* s = value_series(parent.get());
    for (uint32_t i = 0; i < s->length(); ++i) {   // from the head, wherever the block stands
        const Cell* c = s->cell_at(i);
        if (c->is(T_OBJECT) && object_context(c) == object_context(f.get())) return;
    }
    block_append_value(parent.get(), f.get());
}

} // namespace

void fonts_init() { g_font_kind = extres_register_kind("font", [](uint32_t, uint32_t, void* d) {
    pango_font_description_free(static_cast<PangoFontDescription*>(d));
}); }

PangoFontDescription* font_handle(const Cell* face, const Cell* font_in, bool for_screen) {
    if (!font_in->is(T_OBJECT) || !text_available()) return nullptr;
    Rooted font(*font_in);
    int dpi = for_screen ? int(g_dpi_scale * 96 + 0.5) : 96;
    if (Cell* have = state_cell(font.get(), for_screen ? 1 : 3); PangoFontDescription* d = description_in(have)) {
        add_parent(face, font.get());
        return d;
    }
    // with the flag the 96-DPI description is made first, when state is already a block
    if (for_screen && facet(font.get(), "state")->is(T_BLOCK)) font_handle(nullptr, font.get(), false);
    PangoFontDescription* d = describe(font.get(), dpi);
    Cell handle;
    handle_set_resource(&handle, HANDLE_FONT, extres_alloc(d, g_font_kind));
    Rooted held(handle);
    if (!facet(font.get(), "state")->is(T_BLOCK)) {
        Rooted state(*block_push_only(3));
        g_stack.top -= 1;
        Cell none = make_none();
        for (int i = 0; i < 3; ++i) block_append_value(state.get(), &none);
        facet_set(font.get(), "state", state.value);
    }
    *state_cell(font.get(), for_screen ? 1 : 3) = held.value;
    add_parent(face, font.get());
    return d;
}

void font_free_handles(const Cell* font) {
    bool freed = false;
    for (uint32_t n : {1u, 2u, 3u}) {
        Cell* c = state_cell(font, n);
        if (c && c->is(T_HANDLE) && handle_kind(c) == HANDLE_FONT && extres_in_use(handle_resource_slot(c))) {
            extres_free(handle_resource_slot(c), true);
            freed = true;
        }
    }
    if (freed) facet_set(font, "state", make_none());
}

// update-font: font flags (the changed field's position minus one)
void routine_update_font(bool, const int32_t*) {
    Rooted font(*arg(0));
    int32_t field = arg(1)->is(T_INTEGER) ? cell_integer(arg(1)) : -1;
    // name size style angle, anti-alias? (color 4 and shadow 6 leave the description as it is)
    if (field >= 0 && field <= 5 && field != 4) {
        font_free_handles(font.get());
        font_handle(nullptr, font.get(), true);
    }
    stack_set_result(&g_none_cell);
}

namespace {

// Takes the face out of the `parent` block of its facet `name` (a font! or para! object); true
// when the block is left empty.
bool leave_parent(const Cell* face, const char* name) {
    const Cell* sub = facet(face, name);
    if (!sub->is(T_OBJECT)) return false;
    const Cell* parent = facet(sub, "parent");
    if (!parent->is(T_BLOCK)) return false;
    // the whole block, from its head: the language side may keep it at another position
    Series* s = value_series(parent);
    for (uint32_t i = 0; i < s->length(); ++i) {
        if (s->cell_at(i)->is(T_OBJECT) && object_context(s->cell_at(i)) == object_context(face)) {
            array_remove_bytes(series_node(parent), i * sizeof(Cell), sizeof(Cell));
            break;
        }
    }
    return value_series(parent)->length() == 0;
}

} // namespace

void font_forget_face(const Cell* face) {
    if (leave_parent(face, "font")) font_free_handles(facet(face, "font"));
    leave_parent(face, "para");   // a para! holds no native resource
}

namespace {

// The widget that shows a view's text.
GtkWidget* text_widget(View& v) { return v.inner ? v.inner : v.widget; }

void set_provider(GtkWidget* w, const char* key, const std::string& css) {
    GtkStyleContext* ctx = gtk_widget_get_style_context(w);
    if (auto* old = static_cast<GtkStyleProvider*>(g_object_get_data(G_OBJECT(w), key))) {
        gtk_style_context_remove_provider(ctx, old);
        g_object_set_data(G_OBJECT(w), key, nullptr);
    }
    if (css.empty()) return;
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(ctx, GTK_STYLE_PROVIDER(p), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_set_data_full(G_OBJECT(w), key, p, g_object_unref);
}

void set_font_options(GtkWidget* w, gpointer options) {
    gtk_widget_set_font_options(w, static_cast<cairo_font_options_t*>(options));
    if (GTK_IS_CONTAINER(w)) gtk_container_forall(GTK_CONTAINER(w), set_font_options, options);
}

} // namespace

void font_apply(uint32_t view, const Cell* face_in) {
    View* v = view_find(view);
    if (!v || !text_available()) return;
    Rooted face(*face_in);
    Rooted font(*facet(face.get(), "font"));
    PangoFontDescription* d = font->is(T_OBJECT) ? font_handle(face.get(), font.get(), true) : nullptr;
    PangoFontDescription* fallback = d ? nullptr : describe(&g_none_cell, int(g_dpi_scale * 96 + 0.5));
    const PangoFontDescription* use = d ? d : fallback;
    FontExtras x = text_font_extras(font->is(T_OBJECT) ? font.get() : nullptr);
    std::string family = pango_font_description_get_family(use) ? pango_font_description_get_family(use) : "";
    std::string quoted;
    for (char c : family) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    // the font's colour, its fourth byte a transparency, is the widget's text colour
    char color[64] = "";
    if (x.has_color)
        std::snprintf(color, sizeof color, " color: rgba(%u,%u,%u,%.3f);", x.color & 0xFF, x.color >> 8 & 0xFF,
                      x.color >> 16 & 0xFF, (255 - (x.color >> 24)) / 255.0);
    char css[576];
    std::snprintf(css, sizeof css,
                  "* { font-family: \"%s\"; font-size: %.3fpx; font-weight: %s; font-style: %s;"
                  " text-decoration-line: %s%s%s;%s }",
                  quoted.c_str(), double(pango_font_description_get_size(use)) / PANGO_SCALE,
                  pango_font_description_get_weight(use) >= PANGO_WEIGHT_BOLD ? "bold" : "normal",
                  pango_font_description_get_style(use) == PANGO_STYLE_NORMAL ? "normal" : "italic",
                  x.underline ? "underline" : "", x.underline && x.strike ? " " : "",
                  x.strike ? "line-through" : (x.underline ? "" : "none"), color);
    if (fallback) pango_font_description_free(fallback);
    v = view_find(view);
    if (!v) return;
    GtkWidget* w = text_widget(*v);
    set_provider(w, "kel-font-css", css);
    cairo_font_options_t* options = nullptr;
    if (x.antialias) {
        options = cairo_font_options_create();
        cairo_font_options_set_antialias(options, x.antialias == 1 ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_SUBPIXEL);
    }
    set_font_options(w, options);
    if (options) cairo_font_options_destroy(options);
    gtk_widget_queue_resize(w);
}

// ---- para ---------------------------------------------------------------------------------------

Para para_of(const Cell* face, uint32_t type) {
    auto is = [&](const char* n) { return same_sym(type, sym(n)); };
    bool drawn = is("base") || is("rich-text"), button = is("button") || is("toggle");
    bool check = is("check") || is("radio"), edit = is("text") || is("field") || is("area");
    Para p;
    const Cell* para = facet(face, "para");
    if (!para->is(T_OBJECT)) {
        // no para: what no style bits give (left, top; a button centred, a check centred upright;
        // drawn text unwrapped), and an entry or area scrolls sideways instead of wrapping
        p.x = button ? 0.5 : 0;
        p.y = button || check ? 0.5 : 0;
        p.wrap = !drawn && !is("field") && !is("area");
        return p;
    }
    const Cell* align = facet(para, "align");
    p.x = word_is(align, "left") ? 0 : word_is(align, "center") ? 0.5 : word_is(align, "right") ? 1
          : is("base") || button ? 0.5 : 0;
    const Cell* valign = facet(para, "v-align");
    p.y = word_is(valign, "top") ? 0 : word_is(valign, "middle") ? 0.5 : word_is(valign, "bottom") ? 1
          : is("base") || button || check ? 0.5 : 0;
    if (edit && !word_is(valign, "middle")) p.y = 0;   // no bottom placement: the top
    const Cell* wrap = facet(para, "wrap?");
    p.wrap = !(wrap->is(T_LOGIC) && !logic_get(wrap));
    return p;
}

void para_apply(uint32_t view, const Cell* face) {
    View* v = view_find(view);
    if (!v) return;
    Para p = para_of(face, v->type);
    auto is = [&](const char* n) { return face_type_is(*v, n); };
    if (is("text")) {
        GtkLabel* l = GTK_LABEL(v->inner);
        gtk_widget_set_halign(v->inner, GTK_ALIGN_FILL);
        gtk_widget_set_valign(v->inner, GTK_ALIGN_FILL);
        gtk_label_set_xalign(l, float(p.x));
        gtk_label_set_yalign(l, float(p.y));
        gtk_label_set_justify(l, p.x == 0 ? GTK_JUSTIFY_LEFT : p.x == 1 ? GTK_JUSTIFY_RIGHT : GTK_JUSTIFY_CENTER);
        gtk_label_set_line_wrap(l, p.wrap);
        gtk_label_set_line_wrap_mode(l, PANGO_WRAP_WORD_CHAR);
        gtk_label_set_ellipsize(l, p.wrap ? PANGO_ELLIPSIZE_NONE : PANGO_ELLIPSIZE_END);
    } else if (is("field")) {
        gtk_entry_set_alignment(GTK_ENTRY(v->widget), float(p.x));
    } else if (is("area")) {
        GtkTextView* t = GTK_TEXT_VIEW(v->inner);
        gtk_text_view_set_justification(t, p.x == 0 ? GTK_JUSTIFY_LEFT : p.x == 1 ? GTK_JUSTIFY_RIGHT : GTK_JUSTIFY_CENTER);
        g_object_set(t, "wrap-mode", p.wrap ? GTK_WRAP_WORD_CHAR : GTK_WRAP_NONE, nullptr);
    } else if (is("button") || is("toggle") || is("check") || is("radio")) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(v->widget));
        if (child && GTK_IS_LABEL(child)) {
            gtk_widget_set_halign(child, GTK_ALIGN_FILL);
            gtk_label_set_xalign(GTK_LABEL(child), float(p.x));
            gtk_label_set_yalign(GTK_LABEL(child), float(p.y));
        }
    } else {
        gtk_widget_queue_draw(v->content ? v->content : v->widget);
    }
}

// update-para: face flags
void routine_update_para(bool, const int32_t*) {
    Rooted face(*arg(0));
    if (uint32_t view = view_of_face(face.get())) {
        para_apply(view, face.get());
        // the next update redraws it
        const Cell* state = facet(face.get(), "state");
        if (state->is(T_BLOCK) && value_series(state)->length() > series_index(state) + 1) {
            Cell* flags = value_series(state)->cell_at(series_index(state) + 1);
            if (flags->is(T_INTEGER)) integer_set_cell(flags, cell_integer(flags) | CF_PARA);
        }
    }
    stack_set_result(&g_none_cell);
}

void para_draw_text(GtkWidget* w, cairo_t* cr, const Cell* face, uint32_t type, const std::string& text, int width,
                    int height) {
    Para p = para_of(face, type);
    PangoLayout* layout = gtk_widget_create_pango_layout(w, text.c_str());
    if (p.wrap) {
        pango_layout_set_width(layout, width * PANGO_SCALE);
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    }
    pango_layout_set_alignment(layout, p.x == 0 ? PANGO_ALIGN_LEFT : p.x == 1 ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_CENTER);
    int tw, th;
    pango_layout_get_pixel_size(layout, &tw, &th);
    GdkRGBA fg;
    gtk_style_context_get_color(gtk_widget_get_style_context(w), GTK_STATE_FLAG_NORMAL, &fg);
    Rooted font(*facet(face, "font"));
    FontExtras x = text_font_extras(font->is(T_OBJECT) ? font.get() : nullptr);
    if (x.has_color)
        cairo_set_source_rgba(cr, (x.color & 0xFF) / 255.0, ((x.color >> 8) & 0xFF) / 255.0,
                              ((x.color >> 16) & 0xFF) / 255.0, (255 - (x.color >> 24)) / 255.0);
    else gdk_cairo_set_source_rgba(cr, &fg);
    double left = p.wrap ? 0 : (width - tw) * p.x;
    cairo_move_to(cr, left, (height - th) * p.y);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
}

} // namespace kel
