// The Draw dialect: public entries.
//
// A drawing is a block of commands (`pen red line 10x10 50x50`) parsed by parser.cpp into calls
// on a Canvas (canvas.h), which paints with Cairo on one of its targets: an image (its pixels,
// without a copy), a window's Cairo context, or a tile of a pattern brush. Draw never calls the
// toolkit: only Cairo and Pango, through the lazy libraries.
#pragma once

#include "core/cell.h"

#include <functional>
#include <vector>

typedef struct _cairo cairo_t;

namespace kel {

struct TextItem;

// A face's last painted picture (kept-frame.cpp), owned by its view.
struct KeptFrame;
KeptFrame* kept_frame_new();
void kept_frame_free(void* frame);
// Forgets the picture: the next paint draws everything.
void kept_frame_drop(KeptFrame* frame);

// A face painted through its kept picture: its opaque colour (R | G << 8 | B << 16) and its
// size in face units.
struct KeptPaint {
    KeptFrame* frame;
    uint32_t background;
    double width, height;
};

// Paints the recorded texts (their references taken) on the context through the kept picture,
// drawing only the rows that differ from it; the context's transformation is the face's origin.
void kept_frame_paint(const KeptPaint& kept, cairo_t* cr, std::vector<TextItem>& items);

// Draws the commands into the image (the platform routine draw-image). The image is the target
// as it is: every pixel the commands leave alone stays. A Draw error is raised after the drawing
// has ended, with the block at the faulting cell.
void draw_into_image(const Cell* image, const Cell* commands);

// Paints a face's `draw` block (a rich-text face's styled text first) on a window's Cairo
// context in face units (scale: the DPI scale), then runs `after` (the face's `drawing` event)
// while draw_on_face may draw on the same canvas. Draw errors are printed (unless system/reze/silent? is on), never raised.
// With `kept` (a face on its opaque colour, painted already), a paint of laid-out texts only is
// drawn through the face's kept picture; any other drawing forgets it.
void draw_face_paint(cairo_t* cr, const Cell* face, double scale, const std::function<void()>& after,
                     const KeptPaint* kept = nullptr);

// The platform routine draw-face: draws the commands on the face's paint in progress, or nothing
// outside it.
void draw_on_face(const Cell* face, const Cell* commands);

// `to image!` of a face (installed as the image datatype's face hook at the GUI's start).
void face_to_image(const Cell* face, Cell* result);

} // namespace kel
