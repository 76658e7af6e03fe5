// The Draw dialect's parser and the rich-text layouts it draws (see parser.cpp, rich-text.cpp).
#pragma once

#include "core/cell.h"
#include "core/memory.h"
#include "gui/gtk/draw/canvas.h"

#include <cstdint>
#include <vector>

typedef struct _PangoLayout PangoLayout;

namespace kel {

// Thrown instead of a Draw error while system/reze/silent? is on: the drawing ends unreported.
struct DrawSilenced {};

// Makes the keyword table of the dialect (at start-up, once the symbols exist).
void draw_init();

// Parses the commands onto the canvas. target_image: the record node of the image drawn on, or
// 0. Raises draw-invalid, draw-infinite and internal draw-image (or throws DrawSilenced); the
// canvas is left balanced.
void parse_draw(Canvas& canvas, const Cell* commands, Node target_image);

// Applies a rich-text style list to the layout of a text whose characters start at the given
// UTF-8 byte offsets (one more entry: the text's length). Raises draw-invalid.
void parse_text_styles(PangoLayout* layout, const Cell* styles, const std::vector<uint32_t>& offsets);

// A face's text laid out as rich text (its font, para, size and style list); the caller unrefs
// it. Null when Pango is unavailable. offsets (optional) receives the characters' byte offsets.
PangoLayout* rich_text_layout(const Cell* face, std::vector<uint32_t>* offsets = nullptr);

// Draws a rich-text face's text at the point.
void rich_text_draw(Canvas& canvas, Point at, const Cell* face);
// Whether plain lines are drawn from their glyphs (on: 1 yes, 0 no, -1 as it is), for tests and
// measurements that compare them with their layouts; answers how many were drawn so.
uint64_t rich_text_glyph_lines(int on);

// The answer of a text-box metric query on a face (the platform routine text-box-metrics),
// written into result.
void rich_text_metrics(const Cell* face, const Cell* argument, int32_t query, Cell* result);

} // namespace kel
