// Text on Pango: the one font map, font descriptions made from font! objects, layouts and the
// measurement of a face's text.
//
// Every layout comes from one PangoCairo font map made at the first text (text_font_map), at 96
// DPI, with hinted metrics off: text measured without a display and on an X server at 96 DPI
// gives the same numbers, which layouts of the GUI rely on. A layout is made at 96 DPI and drawn
// through a Cairo context whose matrix carries the DPI scale, so sizes in points give
// size × DPI / 72 pixels on the target.
//
// A font! object's fields read here: `name` (a string, at most 31 characters; else the default
// family), `size` (an integer above 0 in points; else the default size), `style` (a word or a
// block of words: bold, italic, underline, strike), `color` (a tuple), `anti-alias?` (true grey,
// the word ClearType subpixel, else the target's default). The default family is "DejaVu Sans"
// and the default size 9 points, kept in system/reze/fonts when the GUI starts.
//
// Cairo and Pango are reached through the lazy libraries (services/lazy-libraries.h): text mode
// opens them at the first text and never opens the toolkit.
#pragma once

#include "core/cell.h"

#include <cstdint>
#include <string>
#include <vector>

typedef struct _PangoFontDescription PangoFontDescription;
typedef struct _PangoLayout PangoLayout;
typedef struct _PangoContext PangoContext;
typedef struct _cairo cairo_t;

namespace kel {

// The symbol of a name the backend looks up by a string literal, remembered per literal so that
// a paint does not hash the same field names again for every line it draws.
uint32_t gui_sym(const char* name);

// The index of an object's field in its context, remembered by the field's name (the address of
// its literal) and the context: the backend and the console read the same few fields of the same
// few objects for every line they draw. A remembered index holds while the context has a word
// there of the symbol found then; -1 when the object has no such field.
int32_t gui_field_index(const Cell* object, const char* name);
// The object's field by that index, or none (also for a value that is no object).
const Cell* gui_field(const Cell* object, const char* name);

// Whether Pango and Cairo could be opened (reported once on stderr when not).
bool text_available();

// The shared Pango context (made with the font map at the first call); null when unavailable.
PangoContext* text_context();

// A new font description for the font! object (or none: the defaults); the caller frees it.
PangoFontDescription* text_font_description(const Cell* font);

// The default family and size in points.
const char* text_default_family();
int text_default_size();
// The size a font without one takes: system/reze/fonts/size when it is an integer above 0, else
// the default size.
int text_default_points();

// A font's extra settings read from its fields.
struct FontExtras {
    bool has_color = false;
    uint32_t color = 0;    // R | G << 8 | B << 16 | transparency << 24
    bool underline = false, strike = false;
    int antialias = 0;     // 0 the target's default, 1 grey, 2 subpixel
};
FontExtras text_font_extras(const Cell* font);

// A string cell's text from its position as UTF-8. When `offsets` is given it receives the byte
// offset of each character and, last, the total length (characters + 1 entries).
std::string text_utf8(const Cell* str, std::vector<uint32_t>* offsets = nullptr);

// A new layout of the text in the font description (null: the defaults) with the extras'
// underline and strike; null when Pango is unavailable. The caller unrefs it.
PangoLayout* text_layout_with(const std::string& utf8, const PangoFontDescription* font, const FontExtras& extras);

// A new layout of the text in the font (none: the defaults) on the shared context, with the
// font's underline and strike applied; null when Pango is unavailable. The caller unrefs it.
PangoLayout* text_layout(const std::string& utf8, const Cell* font);

// The size of a face's text in face units (the platform routine size-text): the layout of the
// text in the face's font, its width and height in pixels at 96 DPI. The face's `para` wraps the
// text at the face's width for base, rich-text, window and panel faces with a size.
bool text_measure(const Cell* face, const Cell* text, double* width, double* height);

} // namespace kel
