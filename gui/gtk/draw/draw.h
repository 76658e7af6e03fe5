// The Draw dialect: public entries.
//
// A drawing is a block of commands (`pen red line 10x10 50x50`) parsed by parser.cpp into calls
// on a Canvas (canvas.h), which paints with Cairo on one of its targets: an image (its pixels,
// without a copy), a window's Cairo context, or a tile of a pattern brush. Draw never calls the
// toolkit: only Cairo and Pango, through the lazy libraries.
#pragma once

#include "core/cell.h"

#include <functional>

typedef struct _cairo cairo_t;

namespace kel {

// Draws the commands into the image (the platform routine draw-image). The image is the target
// as it is: every pixel the commands leave alone stays. A Draw error is raised after the drawing
// has ended, with the block at the faulting cell.
void draw_into_image(const Cell* image, const Cell* commands);

// Paints a face's `draw` block (a rich-text face's styled text first) on a window's Cairo
// context in face units (scale: the DPI scale), then runs `after` (the face's `drawing` event)
// while draw_on_face may draw on the same canvas. Draw errors are printed (unless system/reze/silent? is on), never raised.
void draw_face_paint(cairo_t* cr, const Cell* face, double scale, const std::function<void()>& after);

// The platform routine draw-face: draws the commands on the face's paint in progress, or nothing
// outside it.
void draw_on_face(const Cell* face, const Cell* commands);

// `to image!` of a face (installed as the image datatype's face hook at the GUI's start).
void face_to_image(const Cell* face, Cell* result);

} // namespace kel
