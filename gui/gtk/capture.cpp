// What a face shows, captured into a new image! (`to image!` of a face).
//
// By the face's type:
//  - camera: the next frame of its running device, which also becomes the face's `image`; none
//    without a view;
//  - screen: the X server's root window from its top-left corner, the face's size in pixels;
//  - base: drawn into the image by the drawing layer as the face paints itself (colour, image,
//    text, draw block), with or without its window being shown;
//  - any other face with a view: its widget rendered offscreen into the image, children and all,
//    whatever covers its window on the screen; none while the widget has never been laid out.
// Faces without a view, and anything without a display, give none.
#include "gui/gtk/capture.h"

#include "core/roots.h"
#include "datatypes/datatype.h"
#include "datatypes/image-store.h"
#include "gui/gtk/camera.h"
#include "gui/gtk/draw/draw.h"
#include "gui/gtk/loop.h"
#include "gui/gtk/view-table.h"
#include "gui/gtk/views.h"

#include <algorithm>
#include <vector>

namespace kel {

namespace {

// A new image of premultiplied ARGB32 rows, made straight.
Cell image_from_premultiplied(const uint8_t* data, int width, int height, int stride) {
    std::vector<uint32_t> px(size_t(width) * height);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * stride);
        for (int x = 0; x < width; ++x) px[size_t(y) * width + x] = image_unpremultiply(row[x]);
    }
    Node node = platform_image_from_pixels(uint32_t(width), uint32_t(height), 0, px.data());
    return Cell{T_IMAGE, 0, node, image_size_word(uint32_t(width), uint32_t(height))};
}

// The root window's top-left width × height pixels.
void capture_screen(const Cell* face, Cell* result) {
    double fw, fh;
    if (!pair_of(facet(face, "size"), &fw, &fh)) return;
    int w = px(fw), h = px(fh);
    GdkWindow* root = gdk_get_default_root_window();
    w = std::min(w, gdk_window_get_width(root));
    h = std::min(h, gdk_window_get_height(root));
    if (w <= 0 || h <= 0) return;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
    if (!shot) return;
    int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    const guint8* p = gdk_pixbuf_read_pixels(shot);
    std::vector<uint32_t> px(size_t(w) * h);
    for (int y = 0; y < h; ++y) {
        const guint8* row = p + size_t(y) * stride;
        for (int x = 0; x < w; ++x, row += channels)
            px[size_t(y) * w + x] = 0xFF000000u | uint32_t(row[0]) << 16 | uint32_t(row[1]) << 8 | row[2];
    }
    g_object_unref(shot);
    Node node = platform_image_from_pixels(uint32_t(w), uint32_t(h), 0, px.data());
    *result = Cell{T_IMAGE, 0, node, image_size_word(uint32_t(w), uint32_t(h))};
}

// A widget drawn offscreen into an image of its allocation.
void capture_widget(GtkWidget* w, Cell* result) {
    if (!gtk_widget_get_realized(w)) return;
    // a change of size or content queued since the last frame is laid out first: the widget is
    // drawn as the next paint would show it (GTK refuses to draw a widget that awaits its size)
    GtkWidget* top = gtk_widget_get_toplevel(w);
    if (GTK_IS_CONTAINER(top)) gtk_container_check_resize(GTK_CONTAINER(top));
    int width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
    if (width <= 1 || height <= 1 || width > 32767 || height > 32767) return;
    // drawn first on a surface like the window's, so that text is rendered as on the screen (an
    // image surface would round each glyph to whole pixels), then copied into the image
    cairo_surface_t* similar = gdk_window_create_similar_surface(gtk_widget_get_window(w),
                                                                 CAIRO_CONTENT_COLOR_ALPHA, width, height);
    cairo_t* cr = cairo_create(similar);
    gtk_widget_draw(w, cr);
    cairo_destroy(cr);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cr = cairo_create(s);
    cairo_set_source_surface(cr, similar, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(similar);
    cairo_surface_flush(s);
    *result = image_from_premultiplied(cairo_image_surface_get_data(s), width, height,
                                       cairo_image_surface_get_stride(s));
    cairo_surface_destroy(s);
}

} // namespace

void face_capture(const Cell* face_in, Cell* result) {
    *result = make_none();
    Rooted face(*face_in);
    const Cell* type = facet(face.get(), "type");
    if (!type->is(T_WORD)) return;
    auto is = [&](const char* n) { return same_sym(word_symbol(type), sym(n)); };
    if (is("base")) return face_to_image(face.get(), result);
    if (!gui_toolkit_running()) return;
    if (is("screen")) return capture_screen(face.get(), result);
    uint32_t view = view_of_face(face.get());
    View* v = view_find(view);
    if (!v) return;
    if (is("camera")) {
        Rooted frame(make_none());
        camera_grab(view, frame.get());
        facet_set(face.get(), "image", frame.value);
        *result = frame.value;
        return;
    }
    capture_widget(v->widget, result);
}

} // namespace kel
