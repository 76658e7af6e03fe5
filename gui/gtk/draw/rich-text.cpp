// Rich text on Pango: a face's text laid out with its font, para and style list, drawn by the
// Draw dialect's `text` command and queried by the platform routine text-box-metrics.
//
// Positions: the language counts characters from 1, Pango counts UTF-8 bytes from 0; the layout
// keeps the byte offset of every character (text_utf8), so a character beyond the basic plane
// is one position like any other. Query positions are clamped to 1 .. length + 1.
//
// The row count of a text that plainly fits on one row is answered without a layout: printable
// ASCII text (no tab, no line or paragraph break), no style list, in a font whose printable ASCII
// glyphs all advance alike, with room for one character more than it holds. A console measures
// every printed line this way, and most lines are such.
//
// Drawing and measuring keep their layouts: a console repaints the same lines at every refresh,
// and shaping a line costs far more than building its layout (Pango shapes lazily, at the first
// draw or query). A new layout is built as before and then compared with the kept ones on all
// that shapes it: text, font, width and wrapping, alignment, tabs and attributes (the style list,
// a selection's backdrop, the font's colour). An equal kept layout, already shaped, is used in
// its place. So a changed line, a selection over it, another width, font or colour never meets
// a stale layout: they are different layouts. The kept ones are dropped when the Pango context
// changes (its serial: the resolution, the font options, the fonts of the font map). A draw
// first looks for the layout kept for a face whose inputs (text, font, para, size, tabs, line
// spacing, by value) are the same as this one's, and builds none then; a face with a style list
// is not looked up so.
#include "core/symbol.h"
#include "datatypes/compound.h"
#include "datatypes/object.h"
#include "datatypes/series.h"
#include "datatypes/string.h"
#include "gui/gtk/draw/parser.h"
#include "gui/gtk/text.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

namespace kel {

namespace {

const Cell* field(const Cell* obj, const char* name) { return gui_field(obj, name); }

bool is_word(const Cell* c, const char* name) {
    return c->is(T_WORD) && symbol_resolve(word_symbol(c)) == symbol_resolve(gui_sym(name));
}

bool point_value(const Cell* c, double* x, double* y) {
    if (c->is(T_PAIR)) {
        *x = pair_x(c);
        *y = pair_y(c);
        return true;
    }
    if (c->is(T_POINT2D)) {
        *x = point_coord(c, 0);
        *y = point_coord(c, 1);
        return true;
    }
    return false;
}

// 0 left, 1 centre, 2 right of the face's para.
int para_align(const Cell* face) {
    const Cell* para = field(face, "para");
    if (!para->is(T_OBJECT)) return 0;
    const Cell* align = field(para, "align");
    return is_word(align, "center") ? 1 : is_word(align, "right") ? 2 : 0;
}

// 0 top, 1 middle, 2 bottom of the face's para.
int para_v_align(const Cell* face) {
    const Cell* para = field(face, "para");
    if (!para->is(T_OBJECT)) return 0;
    const Cell* align = field(para, "v-align");
    return is_word(align, "middle") ? 1 : is_word(align, "bottom") ? 2 : 0;
}

bool para_wraps(const Cell* face) {
    const Cell* para = field(face, "para");
    if (!para->is(T_OBJECT)) return false;
    const Cell* wrap = field(para, "wrap?");
    return wrap->is(T_NONE) || (wrap->is(T_LOGIC) && logic_get(wrap));
}

// The 1-based character index of a UTF-8 byte index.
int32_t char_of_byte(const std::vector<uint32_t>& offsets, int byte) {
    auto it = std::lower_bound(offsets.begin(), offsets.end(), uint32_t(std::max(byte, 0)));
    return int32_t(it - offsets.begin()) + 1;
}

bool has_styles(const Cell* face) {
    const Cell* data = field(face, "data");
    return data->is(T_BLOCK) && node_series(series_node(data))->length() > series_index(data) + 1;
}

// The width in Pango units at which a wrapping face breaks its lines, or -1 when it does not.
int wrap_width(const Cell* face) {
    double w, h;
    if (!point_value(field(face, "size"), &w, &h) || !para_wraps(face)) return -1;
    return to_int((std::max(w, 0.0) + 0.5) * PANGO_SCALE);
}

// monospaced_advance's measure: every printable character once, then pairs that kern in fonts
// that kern
int measure_monospaced_advance(const PangoFontDescription* font) {
    std::string sample;
    for (char c = 0x20; c < 0x7F; ++c) sample += c;
    sample += "AVAWAYATToTaTeTyYoYaVaWaLTLVLYP.F,r.y.f.";
    PangoLayout* layout = text_layout_with(sample, font, FontExtras{});
    if (!layout) return -1;
    int advance = -1;
    size_t glyphs = 0;
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout, 0);
    for (GSList* r = line ? line->runs : nullptr; r; r = r->next) {
        const PangoGlyphString* run = static_cast<PangoGlyphItem*>(r->data)->glyphs;
        for (int i = 0; i < run->num_glyphs; ++i, ++glyphs) {
            int w = run->glyphs[i].geometry.width;
            if (advance < 0) advance = w;
            else if (w != advance) advance = 0;
        }
    }
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    if (advance <= 0 || glyphs != sample.size() || pango_layout_get_line_count(layout) != 1 ||
        int64_t(logical.width) != int64_t(advance) * int64_t(sample.size()))
        advance = 0;
    g_object_unref(layout);
    return advance;
}

// A figure of a font measured once: `measure` runs for a font not among the last 32 seen (a
// failed measure, -1, is not kept and gives 0). Each caller keeps its own list.
struct FontFigure {
    PangoFontDescription* font;
    int value;
};
template <class Measure>
int font_figure(std::vector<FontFigure>& known, const PangoFontDescription* font, Measure&& measure) {
    for (const FontFigure& k : known)
        if (pango_font_description_equal(k.font, font)) return k.value;
    int value = measure();
    if (value < 0) return 0;
    if (known.size() == 32) {
        for (FontFigure& k : known) pango_font_description_free(k.font);
        known.clear();
    }
    known.push_back({pango_font_description_copy(font), value});
    return value;
}

// The advance in Pango units shared by every printable ASCII glyph of the font, measured once per
// font, or 0 when their advances differ (or pairs of them kern, or some come from another font).
int monospaced_advance(const PangoFontDescription* font) {
    static std::vector<FontFigure> known;
    return font_figure(known, font, [&] { return measure_monospaced_advance(font); });
}

// The height in Pango units of a line of the font (a line holding a capital I), measured once
// per font.
int natural_line_height(const PangoFontDescription* font) {
    static std::vector<FontFigure> known;
    return font_figure(known, font, [&] {
        PangoLayout* probe = text_layout_with("I", font, FontExtras{});
        if (!probe) return -1;
        PangoRectangle logical;
        pango_layout_get_extents(probe, nullptr, &logical);
        g_object_unref(probe);
        return logical.height;
    });
}

// The height in Pango units of every line of a face whose line-spacing is a number: the number,
// and never less than a line of the font; 0 for any other line-spacing.
int line_height(const Cell* face, const PangoFontDescription* font) {
    const Cell* spacing = field(face, "line-spacing");
    if (!spacing->is(T_INTEGER) && !spacing->is(T_FLOAT)) return 0;
    double height = spacing->is(T_INTEGER) ? double(cell_integer(spacing)) : spacing->get_float();
    return std::max(natural_line_height(font), to_int(std::min(height, 1e6) * PANGO_SCALE));
}

void key_value(std::string& key, const Cell* c);

// monospaced_advance of the face's font, the last answer kept for the same font inputs (the font
// object, its name, size and style, the default size): a console asks for every line it prints.
int face_font_advance(const Cell* face) {
    static std::string last_key, key;
    static int last_advance = 0;
    static bool known = false;
    const Cell* font = field(face, "font");
    key.clear();
    key_value(key, font);
    bool sized = false;
    if (font->is(T_OBJECT))
        for (const char* name : {"name", "size", "style"})
            if (const Cell* c = field(font, name)) {
                key_value(key, c);
                if (std::strcmp(name, "size") == 0 && c->is(T_INTEGER) && cell_integer(c) > 0) sized = true;
            }
    // the default size counts only for a font without one of its own
    if (!sized) {
        int points = text_default_points();
        key.append(reinterpret_cast<const char*>(&points), sizeof points);
    }
    if (known && key == last_key) return last_advance;
    PangoFontDescription* d = text_font_description(font->is(T_OBJECT) ? font : nullptr);
    last_advance = monospaced_advance(d);
    pango_font_description_free(d);
    last_key = key;
    known = true;
    return last_advance;
}

// Whether the face's text lies on one row, known without laying it out (see the top).
bool plainly_one_row(const Cell* face) {
    const Cell* text = field(face, "text");
    if (!text->is(T_STRING) || has_styles(face) || !text_available()) return false;
    Series* s = node_series(series_node(text));
    uint32_t unit = s->unit();
    const uint8_t* p = s->head_ptr();
    uint32_t from = series_index(text), to = s->length();
    for (uint32_t i = from; i < to; ++i) {
        uint32_t c = string_get_char(p + size_t(i) * unit, unit);
        if (c < 0x20 || c > 0x7E) return false;
    }
    int width = wrap_width(face);
    int advance = face_font_advance(face);
    if (advance == 0) return false;
    return width < 0 || int64_t(to > from ? to - from : 0) + 1 <= int64_t(width) / advance;
}

bool same_tabs(PangoLayout* a, PangoLayout* b) {
    PangoTabArray* ta = pango_layout_get_tabs(a);
    PangoTabArray* tb = pango_layout_get_tabs(b);
    bool same = !ta == !tb;
    if (ta && tb) {
        int n = pango_tab_array_get_size(ta);
        same = n == pango_tab_array_get_size(tb) &&
               pango_tab_array_get_positions_in_pixels(ta) == pango_tab_array_get_positions_in_pixels(tb);
        for (int i = 0; same && i < n; ++i) {
            PangoTabAlign aa, ab;
            int xa, xb;
            pango_tab_array_get_tab(ta, i, &aa, &xa);
            pango_tab_array_get_tab(tb, i, &ab, &xb);
            same = aa == ab && xa == xb;
        }
    }
    if (ta) pango_tab_array_free(ta);
    if (tb) pango_tab_array_free(tb);
    return same;
}

bool same_attributes(PangoLayout* a, PangoLayout* b) {
    PangoAttrList* la = pango_layout_get_attributes(a);
    PangoAttrList* lb = pango_layout_get_attributes(b);
    if (!la || !lb) return !la && !lb;
    return pango_attr_list_equal(la, lb);
}

// Whether two layouts (of the one Pango context) lay their text out alike: everything
// rich_text_layout sets on a layout.
bool same_layout(PangoLayout* a, PangoLayout* b) {
    const PangoFontDescription* fa = pango_layout_get_font_description(a);
    const PangoFontDescription* fb = pango_layout_get_font_description(b);
    return std::strcmp(pango_layout_get_text(a), pango_layout_get_text(b)) == 0 &&
           pango_layout_get_width(a) == pango_layout_get_width(b) &&
           pango_layout_get_wrap(a) == pango_layout_get_wrap(b) &&
           pango_layout_get_alignment(a) == pango_layout_get_alignment(b) && !fa == !fb &&
           (!fa || pango_font_description_equal(fa, fb)) && same_tabs(a, b) && same_attributes(a, b);
}

// The kept layouts (see the top): at most KEPT_LAYOUTS of them and KEPT_BYTES of their texts;
// the least recently used leaves first.
constexpr size_t KEPT_LAYOUTS = 256;
constexpr size_t KEPT_BYTES = size_t(1) << 20;

struct KeptLayout {
    PangoLayout* layout;
    uint64_t hash;
    uint64_t used;
    size_t bytes;
    uint64_t key_hash = 0;
    std::string key;   // the inputs of the face it was laid out for (face_key), or empty
};

struct KeptLayouts {
    std::vector<KeptLayout> kept;
    size_t bytes = 0;
    uint64_t clock = 0;
    unsigned serial = 0;

    void clear() {
        for (KeptLayout& k : kept) g_object_unref(k.layout);
        kept.clear();
        bytes = 0;
    }

    void drop(size_t i) {
        bytes -= kept[i].bytes;
        g_object_unref(kept[i].layout);
        kept[i] = kept.back();
        kept.pop_back();
    }

    void check_serial(PangoContext* context) {
        unsigned now = pango_context_get_serial(context);
        if (now != serial) {
            clear();
            serial = now;
        }
    }

    // The kept layout last laid out for a face with these inputs, or null.
    PangoLayout* find_key(uint64_t key_hash, const std::string& key) {
        for (KeptLayout& k : kept)
            if (k.key_hash == key_hash && k.key == key) {
                k.used = ++clock;
                return k.layout;
            }
        return nullptr;
    }

    // Notes the inputs a kept layout was laid out for (a layout not kept is left alone); the key
    // counts in the bytes kept.
    void set_key(PangoLayout* layout, uint64_t key_hash, const std::string& key) {
        for (KeptLayout& k : kept)
            if (k.layout == layout) {
                bytes = bytes - k.key.size() + key.size();
                k.bytes = k.bytes - k.key.size() + key.size();
                k.key_hash = key_hash;
                k.key = key;
                return;
            }
    }

    // The kept layout equal to the new one (which is released), or the new one, now kept too;
    // a kept layout stays valid until the next call. A text too long to keep comes back as it
    // is, owned by the caller (owned set).
    PangoLayout* share(PangoLayout* fresh, bool* owned) {
        *owned = false;
        check_serial(pango_layout_get_context(fresh));
        const char* text = pango_layout_get_text(fresh);
        size_t length = std::strlen(text);
        uint64_t hash = std::hash<std::string_view>{}(std::string_view(text, length)) ^
                        uint64_t(uint32_t(pango_layout_get_width(fresh))) * 0x9E3779B97F4A7C15ull;
        ++clock;
        for (KeptLayout& k : kept)
            if (k.hash == hash && same_layout(k.layout, fresh)) {
                k.used = clock;
                g_object_unref(fresh);
                return k.layout;
            }
        if (length > KEPT_BYTES / 4) {
            *owned = true;
            return fresh;
        }
        while (!kept.empty() && (kept.size() >= KEPT_LAYOUTS || bytes + length > KEPT_BYTES)) {
            size_t oldest = 0;
            for (size_t i = 1; i < kept.size(); ++i)
                if (kept[i].used < kept[oldest].used) oldest = i;
            drop(oldest);
        }
        kept.push_back({fresh, hash, clock, length, 0, std::string()});
        bytes += length;
        return fresh;
    }
};

KeptLayouts g_kept;

// Appends a value as it lies: a string or block by its type and its characters or cells from its
// index on (two strings of the same text are the same text), any other value by its cell.
void key_value(std::string& key, const Cell* c) {
    if (!c->is(T_STRING) && !c->is(T_BLOCK)) {
        key.append(reinterpret_cast<const char*>(c), sizeof(Cell));
        return;
    }
    Series* s = node_series(series_node(c));
    uint32_t from = series_index(c), to = s->length();
    uint32_t length = from < to ? to - from : 0;
    size_t width = c->is(T_BLOCK) ? sizeof(Cell) : s->unit();
    // the kind, the width of a unit and the length keep each value apart from the next one
    key += char(c->is(T_STRING) ? 's' : 'b');
    key += char(width);
    key.append(reinterpret_cast<const char*>(&length), sizeof length);
    if (length) key.append(reinterpret_cast<const char*>(s->head_ptr()) + size_t(from) * width, size_t(length) * width);
}

// Into key, everything of a face that rich_text_layout and LayoutFor read to lay its text out:
// its text, font, para, size, tabs and line spacing, and the default font size. False for a face
// with a style list (its runs are not keyed): such a face is laid out anew at each draw.
bool face_key(const Cell* face, std::string& key) {
    key.clear();
    const Cell* text = field(face, "text");
    if (!text->is(T_STRING) || has_styles(face)) return false;
    key_value(key, text);
    const Cell* font = field(face, "font");
    key_value(key, font);
    if (font->is(T_OBJECT))
        for (const char* name : {"name", "size", "style", "color", "anti-alias?"})
            if (const Cell* c = field(font, name)) key_value(key, c);
    const Cell* para = field(face, "para");
    key_value(key, para);
    if (para->is(T_OBJECT))
        for (const char* name : {"align", "wrap?"})
            if (const Cell* c = field(para, name)) key_value(key, c);
    for (const char* name : {"size", "tabs", "line-spacing"}) key_value(key, field(face, name));
    int points = text_default_points();
    key.append(reinterpret_cast<const char*>(&points), sizeof points);
    return true;
}

// rich_text_layout, or an equal layout already shaped (see the top), for one draw or query.
// Drawing looks for the layout kept for a face with the same inputs (face_key) before building
// one: a console's unchanged lines are drawn again at every refresh.
class LayoutFor {
  public:
    explicit LayoutFor(const Cell* face, std::vector<uint32_t>* offsets = nullptr) {
        uint64_t key_hash = 0;
        static std::string key;
        bool keyed = !offsets && text_available() && face_key(face, key);
        if (keyed) {
            g_kept.check_serial(text_context());
            key_hash = std::hash<std::string_view>{}(key);
            if ((layout_ = g_kept.find_key(key_hash, key))) return;
        }
        layout_ = rich_text_layout(face, offsets);
        if (!layout_) return;
        // a left-aligned text that plainly fits is laid out unwrapped: the same row, shaped once
        // (a wrapping layout shapes its text twice)
        if (pango_layout_get_width(layout_) >= 0 && pango_layout_get_alignment(layout_) == PANGO_ALIGN_LEFT &&
            plainly_one_row(face))
            pango_layout_set_width(layout_, -1);
        layout_ = g_kept.share(layout_, &owned_);
        if (keyed && !owned_) g_kept.set_key(layout_, key_hash, key);
    }
    ~LayoutFor() {
        if (owned_) g_object_unref(layout_);
    }
    LayoutFor(const LayoutFor&) = delete;
    LayoutFor& operator=(const LayoutFor&) = delete;
    PangoLayout* get() const { return layout_; }

  private:
    PangoLayout* layout_ = nullptr;
    bool owned_ = false;
};

} // namespace

PangoLayout* rich_text_layout(const Cell* face, std::vector<uint32_t>* offsets) {
    std::vector<uint32_t> own;
    if (!offsets) offsets = &own;
    offsets->clear();
    const Cell* text = field(face, "text");
    std::string utf8 = text->is(T_STRING) ? text_utf8(text, offsets) : std::string();
    if (!text->is(T_STRING)) offsets->push_back(0);
    const Cell* font = field(face, "font");
    const Cell* f = font->is(T_OBJECT) ? font : nullptr;
    PangoLayout* layout = text_layout(utf8, f);
    if (!layout) return nullptr;
    int width = wrap_width(face);
    if (width >= 0) {
        pango_layout_set_width(layout, width);
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    }
    int align = para_align(face);
    pango_layout_set_alignment(layout, align == 1 ? PANGO_ALIGN_CENTER : align == 2 ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT);
    const Cell* tabs = field(face, "tabs");
    if (tabs->is(T_INTEGER) || tabs->is(T_FLOAT)) {
        double step = tabs->is(T_INTEGER) ? double(cell_integer(tabs)) : tabs->get_float();
        if (step > 0) {
            PangoTabArray* array = pango_tab_array_new(1, TRUE);
            pango_tab_array_set_tab(array, 0, PANGO_TAB_LEFT, to_int(step));
            pango_layout_set_tabs(layout, array);
            pango_tab_array_free(array);
        }
    }
    if (int units = line_height(face, pango_layout_get_font_description(layout))) {
        PangoAttrList* list = pango_layout_get_attributes(layout);
        list = list ? pango_attr_list_copy(list) : pango_attr_list_new();
        pango_attr_list_insert(list, pango_attr_line_height_new_absolute(units));
        pango_layout_set_attributes(layout, list);
        pango_attr_list_unref(list);
    }
    FontExtras x = text_font_extras(f);
    if (x.has_color) {
        PangoAttrList* list = pango_layout_get_attributes(layout);
        list = list ? pango_attr_list_copy(list) : pango_attr_list_new();
        pango_attr_list_insert(list, pango_attr_foreground_new(uint16_t((x.color & 0xFF) * 257),
                                                               uint16_t(((x.color >> 8) & 0xFF) * 257),
                                                               uint16_t(((x.color >> 16) & 0xFF) * 257)));
        if (x.color >> 24)
            pango_attr_list_insert(list, pango_attr_foreground_alpha_new(uint16_t((255 - (x.color >> 24)) * 257)));
        pango_layout_set_attributes(layout, list);
        pango_attr_list_unref(list);
    }
    if (has_styles(face)) {
        try {
            Cell styles = *field(face, "data");
            parse_text_styles(layout, &styles, *offsets);
        } catch (...) {
            g_object_unref(layout);
            throw;
        }
    }
    return layout;
}

namespace {

// The room the layout leaves above the text of each line taller than the font's, in pixels.
double line_lead(const Cell* face, PangoLayout* layout) {
    const PangoFontDescription* font = pango_layout_get_font_description(layout);
    int units = line_height(face, font);
    return units ? double((units - natural_line_height(font)) / 2) / PANGO_SCALE : 0.0;
}

// Where the laid-out text of a face sits: each line's text at the top of its line when the lines
// are taller than the font's (the layout shares the room above and below); and, in the box of a
// sized face (the size and a half), unwrapped text aligned within the box's width and the text
// moved down within its height for the para's v-align middle or bottom. Drawing and the metric
// queries both go through it.
Point text_offset(const Cell* face, PangoLayout* layout) {
    double lead = line_lead(face, layout);
    double w, h;
    int align = para_align(face), v_align = para_v_align(face);
    if (!point_value(field(face, "size"), &w, &h) || (!v_align && !(align && pango_layout_get_width(layout) < 0)))
        return Point{0, -lead};
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    Point at{0, 0};
    if (align && pango_layout_get_width(layout) < 0) {
        double free_room = w + 0.5 - double(logical.width) / PANGO_SCALE;
        at.x = align == 1 ? free_room / 2 : free_room;
    }
    if (v_align) {
        double free_room = h + 0.5 - double(logical.height) / PANGO_SCALE;
        at.y = v_align == 1 ? free_room / 2 : free_room;
    }
    at.y -= lead;
    return at;
}

} // namespace

namespace {

// ---- plain lines drawn from their glyphs ------------------------------------------------------
//
// A line of printable ASCII text in a font that shapes such text one glyph per character, each
// with the same advance and no offsets (checked once per font on a sample, below), and that
// plainly fits on one row, is shaped alike whatever its text: the glyph of each character, one
// advance apart, on the font's baseline. Such a line is drawn from glyphs kept per character,
// as the renderer of a layout draws its glyphs, without laying it out; every other text
// (another script, combining or wide characters, a fallback font, tabs, styles, a wrapped or
// aligned line) is laid out as before.

bool g_glyph_lines = true;
uint64_t g_glyph_lines_drawn = 0;

constexpr int FIRST_PLAIN = 0x20, PLAIN_COUNT = 0x7F - 0x20;

// What a plain line needs of a font (at a line height): its one font, the glyph and ink of each
// printable ASCII character, the advance, and the line's baseline and logical top and height.
struct PlainFont {
    std::string key;          // the face's inputs it was measured for (plain_key)
    uint64_t id = 0;          // tells the measures apart (lines kept are found by it)
    unsigned serial = 0;      // the Pango context's serial then
    bool usable = false;
    PangoFont* font = nullptr;
    int advance = 0, baseline = 0, top = 0, height = 0;
    int lead = 0;             // the room above the text of a line taller than the font's (line_lead)
    bool has_fg = false;
    uint16_t fg[3] = {0, 0, 0};
    uint16_t fg_alpha = 0;
    PangoGlyph glyph[PLAIN_COUNT] = {};
    PangoRectangle ink[PLAIN_COUNT] = {};
};

// Measures a font on a sample: every printable ASCII character, pairs that kern in fonts that
// kern and sequences that fonts join into ligatures. The font is usable when the sample's one
// line is one run in one font, left to right, one glyph per character in order, every glyph of
// a character the same, every advance the same and no offset.
void measure_plain_font(PlainFont& p, const PangoFontDescription* font, int line_units) {
    std::string sample;
    for (int c = FIRST_PLAIN; c < FIRST_PLAIN + PLAIN_COUNT; ++c) sample += char(c);
    sample += "AVAWAYATToTaTeTyYoYaVaWaLTLVLYP.F,r.y.f. fi fl ff ffi ffl ft st -> => == != <= >= <- :: ... "
              "www ** /* */ // <!-- || && ++ -- |> <| ~~ ;; ## 0x 1/2";
    PangoLayout* layout = text_layout_with(sample, font, FontExtras{});
    if (!layout) return;
    if (line_units) {
        PangoAttrList* list = pango_attr_list_new();
        pango_attr_list_insert(list, pango_attr_line_height_new_absolute(line_units));
        pango_layout_set_attributes(layout, list);
        pango_attr_list_unref(list);
    }
    PangoLayoutLine* line = pango_layout_get_line_count(layout) == 1 ? pango_layout_get_line_readonly(layout, 0) : nullptr;
    const PangoGlyphItem* run = line && line->runs && !line->runs->next ? static_cast<PangoGlyphItem*>(line->runs->data) : nullptr;
    const PangoGlyphString* g = run ? run->glyphs : nullptr;
    bool ok = g && g->num_glyphs == int(sample.size()) && run->item->analysis.level == 0 && run->item->analysis.font;
    bool seen[PLAIN_COUNT] = {};
    for (int i = 0; ok && i < g->num_glyphs; ++i) {
        const PangoGlyphInfo& gi = g->glyphs[i];
        int c = uint8_t(sample[size_t(i)]) - FIRST_PLAIN;
        ok = g->log_clusters[i] == i && gi.geometry.x_offset == 0 && gi.geometry.y_offset == 0 && gi.geometry.width > 0 &&
             (i == 0 || gi.geometry.width == p.advance) && !(gi.glyph & PANGO_GLYPH_UNKNOWN_FLAG) &&
             (!seen[c] || p.glyph[c] == gi.glyph);
        p.advance = gi.geometry.width;
        p.glyph[c] = gi.glyph;
        seen[c] = true;
    }
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    if (ok && logical.x == 0 && int64_t(logical.width) == int64_t(p.advance) * int64_t(sample.size())) {
        p.font = static_cast<PangoFont*>(g_object_ref(run->item->analysis.font));
        p.baseline = pango_layout_get_baseline(layout);
        p.top = logical.y;
        p.height = logical.height;
        for (int c = 0; c < PLAIN_COUNT; ++c) pango_font_get_glyph_extents(p.font, p.glyph[c], &p.ink[c], nullptr);
        p.usable = true;
    }
    g_object_unref(layout);
}

// Into key, everything of a face that decides its plain font: its font's fields, its line
// spacing and the default size.
void plain_key(const Cell* face, std::string& key) {
    key.clear();
    const Cell* font = field(face, "font");
    key_value(key, font);
    if (font->is(T_OBJECT))
        for (const char* name : {"name", "size", "style", "color"})
            if (const Cell* c = field(font, name)) key_value(key, c);
    key_value(key, field(face, "line-spacing"));
    int points = text_default_points();
    key.append(reinterpret_cast<const char*>(&points), sizeof points);
}

// The plain font of a face, measured once for the last few sets of inputs; null when its text
// cannot be drawn as a plain line.
const PlainFont* plain_font(const Cell* face) {
    static std::vector<PlainFont> known;
    static std::string key;
    static uint64_t ids = 0;
    plain_key(face, key);
    unsigned serial = pango_context_get_serial(text_context());
    for (const PlainFont& p : known)
        if (p.key == key && p.serial == serial) return p.usable ? &p : nullptr;
    // (never more than 8: the entries stay where they are while they are kept)
    if (known.size() == 8) {
        for (PlainFont& p : known)
            if (p.font) g_object_unref(p.font);
        known.clear();
    }
    known.reserve(8);
    known.emplace_back();
    PlainFont& p = known.back();
    p.key = key;
    p.serial = serial;
    p.id = ++ids;
    const Cell* font = field(face, "font");
    const Cell* f = font->is(T_OBJECT) ? font : nullptr;
    FontExtras x = text_font_extras(f);
    if (x.underline || x.strike) return nullptr;
    // the colour as rich_text_layout gives it to the layout
    if ((p.has_fg = x.has_color)) {
        p.fg[0] = uint16_t((x.color & 0xFF) * 257);
        p.fg[1] = uint16_t(((x.color >> 8) & 0xFF) * 257);
        p.fg[2] = uint16_t(((x.color >> 16) & 0xFF) * 257);
        p.fg_alpha = x.color >> 24 ? uint16_t((255 - (x.color >> 24)) * 257) : 0;
    }
    PangoFontDescription* d = text_font_description(f);
    int units = line_height(face, d);
    measure_plain_font(p, d, units);
    if (units) p.lead = (units - natural_line_height(d)) / 2;
    pango_font_description_free(d);
    return p.usable ? &p : nullptr;
}

// The face's text as a plain line (a new reference), or null when it is to be laid out; *lead
// as line_lead gives it.
GlyphLine* plain_glyph_line(const Cell* face, double* lead) {
    if (!g_glyph_lines || !text_available()) return nullptr;
    const Cell* text = field(face, "text");
    if (!text->is(T_STRING) || has_styles(face) || para_align(face) != 0 || para_v_align(face) != 0) return nullptr;
    // the text first: nothing below reads the face's series again
    static std::string text_key;
    text_key.clear();
    Series* s = node_series(series_node(text));
    uint32_t unit = s->unit(), from = series_index(text), to = s->length();
    if (from >= to) return nullptr;
    const uint8_t* p = s->head_ptr();
    for (uint32_t i = from; i < to; ++i) {
        uint32_t c = string_get_char(p + size_t(i) * unit, unit);
        if (c < 0x20 || c > 0x7E) return nullptr;
        text_key += char(c);
    }
    int width = wrap_width(face);
    const PlainFont* font = plain_font(face);
    if (!font) return nullptr;
    int n = int(text_key.size());
    if (width >= 0 && int64_t(n) + 1 > int64_t(width) / font->advance) return nullptr;
    *lead = double(font->lead) / PANGO_SCALE;
    ++g_glyph_lines_drawn;
    // the last lines made, found by their text and font: a console draws the same lines at
    // every paint, and lines alike are then one line to the kept picture
    struct Kept {
        uint64_t font = 0;
        std::string text;
        GlyphLine* line = nullptr;
    };
    static Kept kept[256];
    Kept& k = kept[(std::hash<std::string_view>{}(text_key) ^ font->id * 0x9E3779B97F4A7C15ull) & 255];
    if (k.line && k.font == font->id && k.text == text_key) {
        ++k.line->refs;
        return k.line;
    }
    GlyphLine* line = new GlyphLine;
    line->font = static_cast<PangoFont*>(g_object_ref(font->font));
    line->glyphs = pango_glyph_string_new();
    pango_glyph_string_set_size(line->glyphs, n);
    line->baseline = font->baseline;
    line->has_fg = font->has_fg;
    std::copy(font->fg, font->fg + 3, line->fg);
    line->fg_alpha = font->fg_alpha;
    // a hash of what glyph_lines_same compares, and the extents the layout would report
    uint64_t hash = 0xcbf29ce484222325ull ^ uint64_t(uintptr_t(font->font)) ^ uint64_t(font->baseline) << 32;
    int ink_x0 = 0, ink_y0 = 0, ink_x1 = 0, ink_y1 = 0;
    bool inked = false;
    for (int i = 0; i < n; ++i) {
        int c = uint8_t(text_key[size_t(i)]) - FIRST_PLAIN;
        PangoGlyphInfo& gi = line->glyphs->glyphs[i];
        gi.glyph = font->glyph[c];
        gi.geometry = {font->advance, 0, 0};
        gi.attr = {};
        gi.attr.is_cluster_start = 1;
        line->glyphs->log_clusters[i] = i;
        hash = (hash ^ gi.glyph) * 0x100000001b3ull;
        const PangoRectangle& r = font->ink[c];
        if (r.width && r.height) {
            int x0 = i * font->advance + r.x, y0 = font->baseline + r.y;
            if (!inked) ink_x0 = x0, ink_y0 = y0, ink_x1 = x0 + r.width, ink_y1 = y0 + r.height;
            ink_x0 = std::min(ink_x0, x0), ink_y0 = std::min(ink_y0, y0);
            ink_x1 = std::max(ink_x1, x0 + r.width), ink_y1 = std::max(ink_y1, y0 + r.height);
            inked = true;
        }
    }
    line->hash = hash ^ (line->has_fg ? uint64_t(line->fg[0]) << 16 ^ uint64_t(line->fg[1]) << 32 ^ uint64_t(line->fg[2]) << 48 : 0);
    line->ink[0] = ink_x0, line->ink[1] = ink_y0, line->ink[2] = ink_x1 - ink_x0, line->ink[3] = ink_y1 - ink_y0;
    line->logical[0] = 0, line->logical[1] = font->top, line->logical[2] = n * font->advance, line->logical[3] = font->height;
    glyph_line_unref(k.line);
    k = {font->id, text_key, line};
    ++line->refs;
    return line;
}

} // namespace

uint64_t rich_text_glyph_lines(int on) {
    if (on >= 0) g_glyph_lines = on != 0;
    return g_glyph_lines_drawn;
}

void rich_text_draw(Canvas& canvas, Point at, const Cell* face) {
    double w = 0, h = 0;
    bool sized = point_value(field(face, "size"), &w, &h);
    const Cell* color = field(face, "color");
    uint32_t box = 0;
    if (color->is(T_TUPLE)) {
        const uint8_t* b = tuple_bytes(color);
        uint32_t n = tuple_length(color);
        box = b[0] | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(n > 3 ? b[3] : 0) << 24;
    }
    bool has_box = color->is(T_TUPLE) && sized;
    double lead = 0;
    if (GlyphLine* line = plain_glyph_line(face, &lead)) {
        // where text_offset puts a left and top aligned text
        canvas.text_glyphs(at, line, has_box, box, Point{w, h}, Point{0, -lead});
        glyph_line_unref(line);
        return;
    }
    LayoutFor kept(face);
    PangoLayout* layout = kept.get();
    if (!layout) return;
    canvas.text_layout(at, layout, has_box, box, Point{w, h}, text_offset(face, layout));
}

void rich_text_metrics(const Cell* face, const Cell* argument, int32_t query, Cell* result) {
    if (query == 4 && plainly_one_row(face)) {
        *result = Cell{T_INTEGER, 0, 1, 0};
        return;
    }
    std::vector<uint32_t> offsets;
    LayoutFor kept(face, &offsets);
    PangoLayout* layout = kept.get();
    if (!layout) {
        *result = Cell{T_NONE, 0, 0, 0};
        return;
    }
    int64_t chars = int64_t(offsets.size()) - 1;
    auto byte_of = [&](const Cell* index) {
        int64_t i = index->is(T_INTEGER) ? cell_integer(index) : 1;
        i = std::clamp<int64_t>(i, 1, chars + 1);
        return int(offsets[size_t(i - 1)]);
    };
    switch (query) {
    case 0:
    case 6: {
        PangoRectangle pos;
        pango_layout_index_to_pos(layout, byte_of(argument), &pos);
        Point shift = text_offset(face, layout);
        double x = double(pos.x) / PANGO_SCALE + shift.x, y = std::max(0.0, double(pos.y) / PANGO_SCALE + shift.y);
        if (query == 6) {
            // the box is as tall as the character's line
            int line = line_height(face, pango_layout_get_font_description(layout));
            x += double(std::abs(pos.width)) / PANGO_SCALE;
            y += double(line ? line : pos.height) / PANGO_SCALE;
        }
        *result = make_point2d(float(x), float(y));
        break;
    }
    case 1:
    case 5: {
        double x = 0, y = 0;
        point_value(argument, &x, &y);
        Point shift = text_offset(face, layout);
        x -= shift.x;
        y -= shift.y + line_lead(face, layout);   // the lines stay where they are
        int index = 0, trailing = 0;
        pango_layout_xy_to_index(layout, to_int(x * PANGO_SCALE), to_int(y * PANGO_SCALE), &index, &trailing);
        int32_t at = char_of_byte(offsets, index);
        if (query == 1 && trailing > 0) at += 1;
        *result = Cell{T_INTEGER, 0, uint32_t(std::min<int64_t>(at, chars + 1)), 0};
        break;
    }
    case 2: {
        int line = 0, x = 0;
        pango_layout_index_to_line_x(layout, byte_of(argument), FALSE, &line, &x);
        PangoLayoutLine* l = pango_layout_get_line_readonly(layout, line);
        PangoRectangle logical{};
        if (l) pango_layout_line_get_extents(l, nullptr, &logical);
        Cell f{T_FLOAT, 0, 0, 0};
        f.put_float(double(logical.height) / PANGO_SCALE);
        *result = f;
        break;
    }
    case 3: {
        PangoRectangle logical;
        pango_layout_get_extents(layout, nullptr, &logical);
        *result = make_point2d(float(double(logical.width) / PANGO_SCALE), float(double(logical.height) / PANGO_SCALE));
        break;
    }
    default:
        *result = Cell{T_INTEGER, 0, uint32_t(pango_layout_get_line_count(layout)), 0};
    }
}

} // namespace kel
