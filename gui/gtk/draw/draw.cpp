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
#include "datatypes/compound.h"
#include "datatypes/handle.h"
#include "datatypes/object.h"
#include "gui/gtk/draw/canvas.h"
#include "gui/gtk/draw/parser.h"
#include "gui/gtk/fonts.h"
#include "gui/gtk/loop.h"
#include "gui/gtk/text.h"
#include "services/lazy-libraries.h"

#include <cairo.h>
#include <pango/pangocairo.h>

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

// Draws (parses commands on a canvas, or lays out a rich text); a Draw error is printed and
// goes no further.
void draw_reported(const std::function<void()>& work) {
    const CallFrame* at = g_calls.top;
    Cell* top = g_stack.top;
    Cell* args = g_stack.arguments;
    const Cell word{T_WORD, 0, 0, 0};
    bool finished = true;
    try {
        finished = stack_try(&word, false, work);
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

uint32_t tuple_color_word(const Cell* c) {
    const uint8_t* b = tuple_bytes(c);
    uint32_t n = tuple_length(c);
    return b[0] | uint32_t(n > 1 ? b[1] : 0) << 8 | uint32_t(n > 2 ? b[2] : 0) << 16 | uint32_t(n > 3 ? b[3] : 0) << 24;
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
    if (w > 32767 || h > 32767 || !image_record_node(image.get())) {
        if (image_record_node(image.get())) {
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

void draw_face_paint(cairo_t* cr, const Cell* face_arg, double scale, const std::function<void()>& after,
                     const KeptPaint* kept) {
    Rooted face(*face_arg);
    if (!lazy_library_open(LazyLibrary::PangoCairo)) return after();
    // the texts a kept picture paints, released on every way out
    struct Recorded {
        std::vector<TextItem> items;
        ~Recorded() {
            for (TextItem& item : items) text_item_release(item);
        }
    } recorded;
    bool all_recorded = false;
    {
        Canvas canvas(cr, scale, false);
        if (kept) canvas.record(&recorded.items);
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
        // a rich-text face shows its text laid out with its style list, under its drawing
        const Cell* type = object_get_field_sym(face.get(), gui_sym("type"));
        if (type->is(T_WORD) && symbol_resolve(word_symbol(type)) == symbol_resolve(gui_sym("rich-text")))
            draw_reported([&] { rich_text_draw(canvas, Point{0, 0}, face.get()); });
        const Cell* draw = object_get_field_sym(face.get(), gui_sym("draw"));
        if (non_empty_block(draw)) {
            Rooted commands(*draw);
            draw_reported([&] { parse_draw(canvas, commands.get(), 0); });
        }
        after();
        all_recorded = canvas.recording();
    }
    if (!kept) return;
    if (all_recorded) kept_frame_paint(*kept, cr, recorded.items);
    else kept_frame_drop(kept->frame);
}

// A base face captured into a new image: the image cleared to transparent, the face's colour,
// its image stretched over its size, its text placed by its para in its font, then its draw block (errors
// printed). Faces without a native view give none, and so, for now, do faces of other types.
void face_to_image(const Cell* face_arg, Cell* result) {
    *result = make_none();
    Rooted face(*face_arg);
    auto field = [&](const char* name) { return object_get_field_sym(face.get(), gui_sym(name)); };
    const Cell* type = field("type");
    if (!type->is(T_WORD) || symbol_resolve(word_symbol(type)) != symbol_resolve(gui_sym("base"))) return;
    const Cell* state = field("state");
    if (!state->is(T_BLOCK) || node_series(series_node(state))->length() <= series_index(state)) return;
    const Cell* handle = node_series(series_node(state))->cell_at(series_index(state));
    if (!handle->is(T_HANDLE) || (handle_kind(handle) == HANDLE_NONE && handle_value(handle) == 0)) return;
    const Cell* size = field("size");
    double fw, fh;
    if (size->is(T_PAIR)) {
        fw = pair_x(size);
        fh = pair_y(size);
    } else if (size->is(T_POINT2D)) {
        fw = point_coord(size, 0);
        fh = point_coord(size, 1);
    } else {
        return;
    }
    double scale = g_dpi_scale > 0 ? g_dpi_scale : 1.0;
    int64_t w = int64_t(fw * scale + 0.5), h = int64_t(fh * scale + 0.5);
    if (w <= 0 || h <= 0 || w > 32767 || h > 32767 || !lazy_library_open(LazyLibrary::PangoCairo)) return;
    const uint8_t clear[4] = {0, 0, 0, 255};
    Node node = platform_image_make(uint32_t(w), uint32_t(h), nullptr, 0, nullptr, 0, clear, 4);
    Rooted image(Cell{T_IMAGE, 0, node, image_size_word(uint32_t(w), uint32_t(h))});
    uint32_t* pixels = platform_image_premultiplied_bitmap(image.get());
    if (!pixels) return;
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(pixels), CAIRO_FORMAT_ARGB32, int(w), int(h), int(w * 4));
    cairo_t* cr = cairo_create(surface);
    {
        Canvas canvas(cr, scale, true);
        const Cell* color = field("color");
        if (color->is(T_TUPLE)) {
            canvas.fill_color(tuple_color_word(color));
            canvas.pen_off();
            canvas.box(Point{0, 0}, Point{fw, fh}, 0);
        }
        Rooted picture(*field("image"));
        if (picture->is(T_IMAGE)) {
            const uint32_t* px = platform_image_source(picture.get(), true);
            uint32_t iw = image_width(picture.get()), ih = image_height(picture.get());
            if (px && iw && ih) canvas.image(px, iw, ih, {Point{0, 0}, Point{fw, fh}}, false, {}, {});
        }
        const Cell* text = field("text");
        if (text->is(T_STRING)) {
            const Cell* font = field("font");
            PangoLayout* layout = text_layout(text_utf8(text), font->is(T_OBJECT) ? font : nullptr);
            if (layout) {
                // placed by the face's para, as the face paints it on screen
                Para p = para_of(face.get(), word_symbol(type));
                if (p.wrap) {
                    pango_layout_set_width(layout, int(fw * PANGO_SCALE));
                    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
                }
                pango_layout_set_alignment(layout, p.x == 0 ? PANGO_ALIGN_LEFT
                                                   : p.x == 1 ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_CENTER);
                PangoRectangle logical;
                pango_layout_get_extents(layout, nullptr, &logical);
                double tw = double(logical.width) / PANGO_SCALE, th = double(logical.height) / PANGO_SCALE;
                FontExtras x = text_font_extras(font->is(T_OBJECT) ? font : nullptr);
                canvas.pen_color(x.has_color ? x.color : 0);
                canvas.text_layout(Point{p.wrap ? 0 : (fw - tw) * p.x, (fh - th) * p.y}, layout, false, 0,
                                   Point{0, 0});
                g_object_unref(layout);
            }
            canvas.pen_color(0);
        }
        const Cell* draw = field("draw");
        if (non_empty_block(draw)) {
            Rooted commands(*draw);
            draw_reported([&] { parse_draw(canvas, commands.get(), 0); });
        }
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    platform_image_mark_drawn(image.get());
    *result = image.value;
}

void draw_on_face(const Cell* face, const Cell* commands) {
    // a face's context lives for the paint of that face only
    if (!g_paint_canvas || !face->is(T_OBJECT) || object_context(face) != g_paint_face || !commands->is(T_BLOCK)) return;
    Rooted held(*commands);
    draw_reported([&] { parse_draw(*g_paint_canvas, held.get(), 0); });
}

} // namespace kel
