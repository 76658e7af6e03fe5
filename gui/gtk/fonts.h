// Fonts and paragraph styles on the toolkit's widgets (see fonts.cpp): the native fonts of font!
// objects, a face's font and para on its widget, and the platform routines update-font and
// update-para.
#pragma once

#include "core/cell.h"

#include <cstdint>
#include <string>

typedef struct _PangoFontDescription PangoFontDescription;
typedef struct _cairo cairo_t;
typedef struct _GtkWidget GtkWidget;

namespace kel {

// Registers the resource kind "font" (its release frees a description).
void fonts_init();

// The font's description for the screen (for_screen) or at 96 DPI, made and kept in its `state`
// when missing, the face (when one is given) added to the font's `parent` block. Null when the
// font is not an object or text is unavailable.
PangoFontDescription* font_handle(const Cell* face, const Cell* font, bool for_screen);
// Frees the font's descriptions; its `state` becomes none when there were any.
void font_free_handles(const Cell* font);
// A face whose view goes: out of its font's and its para's `parent` blocks; when the font's is
// left empty, the font's descriptions are freed.
void font_forget_face(const Cell* face);

// The face's font (or the default GUI font) on its view's widget.
void font_apply(uint32_t view, const Cell* face);
// The face's para on its view's widget (a drawn face is redrawn).
void para_apply(uint32_t view, const Cell* face);

// Where text sits in a face of a type under its para: x and y in 0 .. 1 (left/top, centre,
// right/bottom), and whether it wraps at the face's width.
struct Para {
    double x = 0, y = 0;
    bool wrap = true;
};
Para para_of(const Cell* face, uint32_t type);
// A base or rich-text face's text painted as its para places it, in its font's colour.
void para_draw_text(GtkWidget* w, cairo_t* cr, const Cell* face, uint32_t type, const std::string& text, int width,
                    int height);

// The platform routines: update-font font flags, update-para face flags.
void routine_update_font(bool check, const int32_t* refinements);
void routine_update_para(bool check, const int32_t* refinements);

} // namespace kel
