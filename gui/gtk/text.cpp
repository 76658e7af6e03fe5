// Text on Pango (see text.h).
#include "gui/gtk/text.h"

#include "core/context.h"
#include "core/symbol.h"
#include "datatypes/compound.h"
#include "datatypes/object.h"
#include "datatypes/series.h"
#include "datatypes/string.h"
#include "services/lazy-libraries.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cstring>

namespace kel {

// Each literal's address keeps the id it was last given; the id is checked against the symbol's
// spelling before use, so a new runtime (whose table differs) or another string at a reused
// address is interned again.
uint32_t gui_sym(const char* name) {
    struct Entry {
        const char* name;
        uint32_t id;
    };
    // Each slot is picked by the literal's address (shifted right by 2, modulo 512); two literals
    // that share a slot just overwrite each other, so a collision costs a new symbol_make and
    // never a wrong id.
    static Entry cache[512];
    Entry& e = cache[(reinterpret_cast<uintptr_t>(name) >> 2) % 512];
    // Only the same pointer is a candidate hit, and its id is still checked below.
    if (e.name == name) {
        uint32_t length = 0;
        const char* known = reinterpret_cast<const char*>(symbol_name(e.id, &length));
        // Matching the spelling over the symbol's length and then requiring `name[length]` to be
        // the terminator rejects a cached id whose spelling is only a prefix of `name`.
        if (length && std::strncmp(known, name, length) == 0 && name[length] == 0) return e.id;
    }
    // On a miss the slot is replaced with a freshly interned id.
    e = {name, symbol_make(name)};
    return e.id;
}

// Caches a field's index per pair of literal address and object context in 256 slots; a negative
// result means the field is absent.
int32_t gui_field_index(const Cell* object, const char* name) {
    struct Slot {
        const char* name;
        Node ctx;
        uint32_t symbol;
        int32_t index;
    };
    static Slot slots[256];
    Node ctx = object_context(object);
    // The slot mixes the literal's address with the context pointer and masks to 256 entries; a
    // zeroed slot has a null name and never matches.
    Slot& s = slots[((reinterpret_cast<uintptr_t>(name) >> 3) ^ (uintptr_t(ctx) * 2654435761u)) & 255];
    // A hit also needs the index to lie inside the context's current word count and the word there
    // to still carry the cached symbol, so a context that changed under the same node falls
    // through to a fresh lookup instead of returning a stale index.
    if (s.name == name && s.ctx == ctx && uint32_t(s.index) < context_word_count(ctx) &&
        word_symbol(context_word_at(ctx, uint32_t(s.index))) == s.symbol)
        return s.index;
    int32_t i = object_symbol_index(object, gui_sym(name));
    // Only found fields are cached, so an absent field is looked up again on every call.
    if (i >= 0) s = {name, ctx, word_symbol(context_word_at(ctx, uint32_t(i))), i};
    return i;
}

const Cell* gui_field(const Cell* object, const char* name) {
    // Gives the shared none cell rather than null, unlike `field` below.
    if (!object->is(T_OBJECT)) return &g_none_cell;
    int32_t i = gui_field_index(object, name);
    return i < 0 ? &g_none_cell : object_value_at(object_context(object), uint32_t(i));
}

namespace {

// Built once by text_available and kept for the process.
PangoFontMap* g_font_map = nullptr;
PangoContext* g_context = nullptr;
// Remembers a failed library load so later calls return false without trying again.
bool g_failed = false;

bool same_word(const Cell* c, const char* name) {
    // Both sides go through symbol_resolve; word and lit-word forms both match.
    return (c->is(T_WORD) || c->is(T_LIT_WORD)) && symbol_resolve(word_symbol(c)) == symbol_resolve(gui_sym(name));
}

const Cell* field(const Cell* obj, const char* name) {
    // Null for a null or non-object cell, so callers can pass a missing font straight through.
    if (!obj || !obj->is(T_OBJECT)) return nullptr;
    const Cell* f = object_get_field_sym(obj, gui_sym(name));
    return f;
}

// Calls fn for each style word of a font's `style` (one word or a block of words).
template <class Fn>
void each_style_word(const Cell* font, Fn&& fn) {
    const Cell* style = field(font, "style");
    if (!style) return;
    // A single word calls fn once; a block calls it for each cell from its index to its end; any
    // other value is ignored.
    if (style->is(T_WORD) || style->is(T_LIT_WORD)) return fn(style);
    if (!style->is(T_BLOCK)) return;
    Series* s = node_series(series_node(style));
    for (uint32_t i = series_index(style); i < s->length(); ++i) fn(s->cell_at(i));
}

// For example, 0xE9 becomes the two bytes 0xC3 0xA9.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) out += char(cp);
    else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

} // namespace

bool text_available() {
    // After the first success every call returns here at once.
    if (g_context) return true;
    if (g_failed) return false;
    if (!lazy_library_open(LazyLibrary::PangoCairo)) {
        g_failed = true;
        return false;
    }
    g_font_map = pango_cairo_font_map_new();
    // At 96 dpi a size in points is turned into pixels at 96 per inch.
    pango_cairo_font_map_set_resolution(reinterpret_cast<PangoCairoFontMap*>(g_font_map), 96.0);
    g_context = pango_font_map_create_context(g_font_map);
    cairo_font_options_t* options = cairo_font_options_create();
    // With metric hinting off, no hint style and unrounded glyph positions, measured extents stay
    // fractional.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(g_context, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(g_context, FALSE);
    return true;
}

// Null when Pango could not be loaded; callers must check.
PangoContext* text_context() { return text_available() ? g_context : nullptr; }

const char* text_default_family() { return "DejaVu Sans"; }
int text_default_size() { return 9; }

int text_default_points() {
    // looked up without adding anything: callers may hold cells of objects across this
    const Cell* size = system_field({gui_sym("reze"), gui_sym("fonts"), gui_sym("size")});
    // Only a positive integer in system/reze/fonts/size is used; otherwise the built-in 9.
    return size && size->is(T_INTEGER) && cell_integer(size) > 0 ? cell_integer(size) : text_default_size();
}

// The caller frees the description; a null font gives the default family and default points.
PangoFontDescription* text_font_description(const Cell* font) {
    PangoFontDescription* d = pango_font_description_new();
    const Cell* name = field(font, "name");
    if (name && name->is(T_STRING)) {
        std::string family = text_utf8(name);
        // at most 31 characters
        size_t chars = 0, cut = family.size();
        for (size_t i = 0; i < family.size(); ++i) {
            // Counts only lead bytes, so the cut falls before the 32nd character: a 40-letter
            // ASCII name keeps its first 31 bytes, and a multi-byte character is never split.
            if ((uint8_t(family[i]) & 0xC0) != 0x80 && chars++ == 31) {
                cut = i;
                break;
            }
        }
        family.resize(cut);
        pango_font_description_set_family(d, family.c_str());
    } else {
        pango_font_description_set_family_static(d, text_default_family());
    }
    const Cell* size = field(font, "size");
    int points = size && size->is(T_INTEGER) && cell_integer(size) > 0 ? cell_integer(size)
                                                                           : text_default_points();
    pango_font_description_set_size(d, points * PANGO_SCALE);
    // Only bold and italic shape the description; underline and strike are read by
    // text_font_extras.
    each_style_word(font, [&](const Cell* w) {
        if (same_word(w, "bold")) pango_font_description_set_weight(d, PANGO_WEIGHT_BOLD);
        else if (same_word(w, "italic")) pango_font_description_set_style(d, PANGO_STYLE_ITALIC);
    });
    return d;
}

FontExtras text_font_extras(const Cell* font) {
    FontExtras x;
    const Cell* color = field(font, "color");
    if (color && color->is(T_TUPLE)) {
        const uint8_t* b = tuple_bytes(color);
        uint32_t n = tuple_length(color);
        x.has_color = true;
        // Bytes pack low first, missing third or fourth bytes read as 0: 255.128.0 gives
        // 0x000080FF.
        x.color = b[0] | b[1] << 8 | (n > 2 ? b[2] : 0) << 16 | uint32_t(n > 3 ? b[3] : 0) << 24;
    }
    each_style_word(font, [&](const Cell* w) {
        if (same_word(w, "underline")) x.underline = true;
        else if (same_word(w, "strike")) x.strike = true;
    });
    const Cell* aa = field(font, "anti-alias?");
    // True gives 1 and the word ClearType gives 2; any other value leaves the default.
    if (aa) {
        if (aa->is(T_LOGIC) && logic_get(aa)) x.antialias = 1;
        else if (same_word(aa, "ClearType")) x.antialias = 2;
    }
    return x;
}

// Encodes from the string's index to its end; offsets gets each character's byte offset plus a
// final total, so "aé" yields offsets 0, 1, 3.
std::string text_utf8(const Cell* str, std::vector<uint32_t>* offsets) {
    std::string out;
    Series* s = node_series(series_node(str));
    uint32_t unit = s->unit();
    uint32_t n = s->length();
    const uint8_t* p = s->head_ptr();
    for (uint32_t i = series_index(str); i < n; ++i) {
        if (offsets) offsets->push_back(uint32_t(out.size()));
        append_utf8(out, string_get_char(p + size_t(i) * unit, unit));
    }
    if (offsets) offsets->push_back(uint32_t(out.size()));
    return out;
}

// The caller unrefs the layout; null without Pango.
PangoLayout* text_layout(const std::string& utf8, const Cell* font) {
    if (!text_available()) return nullptr;
    PangoFontDescription* d = text_font_description(font);
    PangoLayout* layout = text_layout_with(utf8, d, text_font_extras(font));
    pango_font_description_free(d);
    return layout;
}

PangoLayout* text_layout_with(const std::string& utf8, const PangoFontDescription* font, const FontExtras& x) {
    if (!text_available()) return nullptr;
    PangoLayout* layout = pango_layout_new(g_context);
    if (font) {
        pango_layout_set_font_description(layout, font);
    } else {
        PangoFontDescription* d = text_font_description(nullptr);
        pango_layout_set_font_description(layout, d);
        pango_font_description_free(d);
    }
    pango_layout_set_text(layout, utf8.data(), int(utf8.size()));
    // The attribute list is made only when needed; the layout keeps its own reference, so ours is
    // dropped at once.
    if (x.underline || x.strike) {
        PangoAttrList* list = pango_attr_list_new();
        if (x.underline) pango_attr_list_insert(list, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        if (x.strike) pango_attr_list_insert(list, pango_attr_strikethrough_new(TRUE));
        pango_layout_set_attributes(layout, list);
        pango_attr_list_unref(list);
    }
    return layout;
}

// Reports the layout's logical extent in pixels; false, with the outputs left untouched, when
// Pango is unavailable.
bool text_measure(const Cell* face, const Cell* text, double* width, double* height) {
    if (!text_available()) return false;
    std::string utf8 = text_utf8(text);
    const Cell* font = field(face, "font");
    // A `font` field that is not an object falls back to the default font.
    PangoLayout* layout = text_layout(utf8, font && font->is(T_OBJECT) ? font : nullptr);
    // faces that lay their text out in their own box wrap it at their width when their para wraps
    const Cell* type = field(face, "type");
    const Cell* size = field(face, "size");
    const Cell* para = field(face, "para");
    if (type && (same_word(type, "base") || same_word(type, "rich-text") || same_word(type, "window") ||
                 same_word(type, "panel")) &&
        size && (size->is(T_PAIR) || size->is(T_POINT2D)) && para && para->is(T_OBJECT)) {
        const Cell* wrap = field(para, "wrap?");
        // An absent, none or true wrap? wraps; false or any other value leaves the line unbounded.
        if (!wrap || wrap->is(T_NONE) || (wrap->is(T_LOGIC) && logic_get(wrap))) {
            double w = size->is(T_PAIR) ? pair_x(size) : point_coord(size, 0);
            // The width is clamped to 0..1e6 pixels before scaling and then to 1<<30 Pango units:
            // a width of 200 gives 204800 units.
            pango_layout_set_width(layout, std::max(0, std::min(int(std::min(std::max(w, 0.0), 1e6) * PANGO_SCALE), 1 << 30)));
            pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        }
    }
    PangoRectangle logical;
    // Only the logical rectangle is asked for; ink extents are not.
    pango_layout_get_extents(layout, nullptr, &logical);
    *width = double(logical.width) / PANGO_SCALE;
    *height = double(logical.height) / PANGO_SCALE;
    g_object_unref(layout);
    return true;
}

} // namespace kel

// Under the leak checker: the font map lives as long as the process, and fontconfig's caches
// with it; what they hold at exit is not a leak.
extern "C" [[gnu::used]] const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
