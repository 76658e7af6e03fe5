// The Draw dialect's entries (see draw.h): a drawing's begin and end around the parser.
//
// Into an image: the target is an ARGB32 surface over the image's premultiplied pixels (the
// store itself when every pixel is opaque, so an opaque image is drawn in place), drawn at the
// current DPI scale with grey text; at the end the surface is flushed and the image marked
// drawn, so its straight pixels are rebuilt on the next access. An image with a side above
// 32767, which Cairo cannot wrap, prints the message of a target that could not be made; its
// commands are still checked and draw nothing.
#include "gui/gtk/draw/draw.h"

#include "core/errors.h"
#include "core/output.h"
#include "core/roots.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "core/throw.h"
#include "datatypes/block.h"
#include "datatypes/image-store.h"
#include "datatypes/image.h"
#include "datatypes/object.h"
#include "gui/gtk/draw/canvas.h"
#include "gui/gtk/draw/parser.h"
#include "gui/gtk/loop.h"
#include "gui/gtk/text.h"
#include "services/lazy-libraries.h"

#include <cairo.h>

#include <cstdio>

namespace kel {

namespace {

// The canvas of the face being painted (draw-face draws on it), with that face's context node.
Canvas* g_paint_canvas = nullptr;
Node g_paint_face = 0;

void print_report(const char* report) {
    print_cstring(report);
    print_cstring("\n");
}

// Parses the commands on the canvas; a Draw error is printed and goes no further.
void draw_reported(Canvas& canvas, Cell* commands) {
    const CallFrame* at = g_calls.top;
    Cell* top = g_stack.top;
    Cell* args = g_stack.arguments;
    const Cell word{T_WORD, 0, 0, 0};
    bool finished = true;
    try {
        finished = stack_try(&word, false, [&] { parse_draw(canvas, commands, 0); });
    } catch (DrawSilenced&) {
        while (g_calls.top != at) stack_unwind();   // the try frame the silent fault left
    }
    if (!finished) {
        char report[1024];
        error_form_report(stack_top(), report, sizeof report);
        print_report(report);
    }
    g_stack.top = top;
    g_stack.arguments = args;
}

bool non_empty_block(const Cell* c) {
    return c->is(T_BLOCK) && node_series(series_node(c))->length() > series_index(c);
}

} // namespace

void draw_into_image(const Cell* image_arg, const Cell* commands_arg) {
    if (!non_empty_block(commands_arg)) return;
    Rooted image(*image_arg);
    Rooted commands(*commands_arg);
    if (!lazy_library_open(LazyLibrary::PangoCairo)) return;
    uint32_t w = image_width(image.get()), h = image_height(image.get());
    if (w > 32767 || h > 32767 || !image->data2) {
        if (image->data2) {
            print_cstring("CreateWicBitmapRenderTarget failed in draw-begin\n");
        }
        Canvas none(nullptr, 1, true);
        try {
            parse_draw(none, commands.get(), 0);
        } catch (DrawSilenced&) {
        }
        return;
    }
    uint32_t* pixels = platform_image_premultiplied_bitmap(image.get());
    if (!pixels) return;
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(pixels), CAIRO_FORMAT_ARGB32, int(w), int(h), int(w * 4));
    cairo_t* cr = cairo_create(surface);
    // the end of the drawing, on every way out
    struct End {
        cairo_t* cr;
        cairo_surface_t* surface;
        Cell* image;
        ~End() {
            cairo_destroy(cr);
            cairo_surface_flush(surface);
            cairo_surface_destroy(surface);
            platform_image_mark_drawn(image);
        }
    } end{cr, surface, image.get()};
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_clip(cr);
    Canvas canvas(cr, g_dpi_scale > 0 ? g_dpi_scale : 1.0, true);
    try {
        parse_draw(canvas, commands.get(), series_node(image.get()));
    } catch (DrawSilenced&) {
    }
}

void draw_face_paint(cairo_t* cr, const Cell* face_arg, double scale, const std::function<void()>& after) {
    Rooted face(*face_arg);
    if (!lazy_library_open(LazyLibrary::PangoCairo)) return after();
    Canvas canvas(cr, scale, false);
    // the canvas is the face's for this paint only
    struct Scope {
        Canvas* outer;
        Node outer_face;
        ~Scope() {
            g_paint_canvas = outer;
            g_paint_face = outer_face;
        }
    } scope{g_paint_canvas, g_paint_face};
    g_paint_canvas = &canvas;
    g_paint_face = object_context(face.get());
    const Cell* draw = object_get_field_sym(face.get(), symbol_make("draw"));
    if (non_empty_block(draw)) {
        Rooted commands(*draw);
        draw_reported(canvas, commands.get());
    }
    after();
}

void draw_on_face(const Cell* face, const Cell* commands) {
    // a face's context lives for the paint of that face only
    if (!g_paint_canvas || !face->is(T_OBJECT) || object_context(face) != g_paint_face || !commands->is(T_BLOCK)) return;
    Rooted held(*commands);
    draw_reported(*g_paint_canvas, held.get());
}

} // namespace kel
