// The widgets' signals turned into face values and events (see views.h): a window's close,
// moves, resizes and state changes; clicks, check states, edited text, list and combo
// selections, slider positions, focus and timers; and the painting of drawn faces (a base face,
// a panel, a window's content): the face's colour, a base face's image and text, its Draw
// content, then `drawing`. A handler sets the facets without running the face's change
// handlers, then dispatches; an error raised meanwhile waits in g_pending_throw until the
// loop's turn has returned (guarded).
#include "gui/gtk/view-parts.h"

#include "core/series-memory.h"

#include "datatypes/compound.h"
#include "datatypes/datatype.h"
#include "datatypes/image-store.h"
#include "datatypes/image.h"
#include "gui/gtk/camera.h"
#include "gui/gtk/draw/draw.h"
#include "gui/gtk/fonts.h"
#include "gui/gtk/loop.h"
#include "gui/gtk/views.h"

#include <cstdlib>

namespace kel {

namespace {

Cell point_of_pixels(double x, double y) { return make_point2d(float(x / g_dpi_scale), float(y / g_dpi_scale)); }

int dispatch(uint32_t view, uint32_t type, uint32_t code = 0) { return gui_dispatch_plain(view, type, code); }

// The window's frame position and content size into offset and size, as the face keeps them.
void refresh_geometry(uint32_t view, View& v, bool* moved, bool* resized) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(v.widget), &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(v.content, &a);
    *moved = x != v.last_x || y != v.last_y;
    *resized = a.width != v.last_w || a.height != v.last_h;
    v.last_x = x, v.last_y = y, v.last_w = a.width, v.last_h = a.height;
    Cell face = gui_view_face(view);
    if (*moved) facet_set(&face, "offset", point_of_pixels(x, y));
    if (*resized) {
        double w = a.width / g_dpi_scale, h = a.height / g_dpi_scale;
        facet_set(&face, "size", v.size_is_pair ? make_pair(int32_t(w), int32_t(h)) : make_point2d(float(w), float(h)));
    }
}

void dispatch_geometry(uint32_t view, uint32_t type, const View& v) {
    EventRecord r;
    r.kind = InputKind::Plain;
    r.type = type;
    r.view = view;
    r.window = view;
    if (type == ET_MOVE) r.x = float(v.last_x), r.y = float(v.last_y);
    else r.x = float(v.last_w), r.y = float(v.last_h), r.as_pair = v.size_is_pair;
    gui_dispatch(r, 0, type);
}

bool iconified(const View& v) {
    GdkWindow* w = gtk_widget_get_window(v.widget);
    return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED);
}

// Moves and resizes of a window: `move` when its frame moved, `resize` (twice: nothing tells a
// drag of the frame on X11) when its content changed size. Nothing while it is minimized.
void window_geometry_changed(GtkWidget* w) {
    guarded([&] {
        uint32_t view = view_of_widget(w);
        View* v = view_find(view);
        if (!v || !gtk_widget_get_realized(v->widget) || iconified(*v)) return;
        bool moved, resized;
        refresh_geometry(view, *v, &moved, &resized);
        if (moved) dispatch_geometry(view, ET_MOVE, *v);
        if (resized && (v = view_find(view))) {
            dispatch_geometry(view, ET_RESIZE, *v);
            if ((v = view_find(view))) dispatch_geometry(view, ET_RESIZE, *v);
        }
    });
}

// The root window's `selected` facet: the face a control event is about.
void select_in_window(uint32_t view) {
    uint32_t window = view_window_of(view);
    if (!window || window == view) return;
    Cell root = gui_view_face(window);
    facet_set(&root, "selected", gui_view_face(view));
}

// Check state from the widget into `data`: none for the indeterminate state.
Cell check_state(GtkToggleButton* b) {
    if (gtk_toggle_button_get_inconsistent(b)) return make_none();
    return make_logic(gtk_toggle_button_get_active(b));
}

void text_changed(uint32_t view) {
    View* v = view_find(view);
    if (!v) return;
    Rooted face(gui_view_face(view));
    if (!(v->flags & FF_NO_SYNC)) gui_read_text_back(face.get());
    dispatch(view, ET_CHANGE);
}

// A list's selection: `select` with the index, then, when the face's `selected` still differs,
// `selected` and `change`.
void selection_changed(uint32_t view, int index) {
    if (index < 0) return;
    Rooted face(gui_view_face(view));
    const Cell* selected = facet(face.get(), "selected");
    if (selected->is(T_INTEGER) && cell_integer(selected) == index + 1) return;
    int answer = dispatch(view, ET_SELECT, uint32_t(index + 1) & 0xFFFF);
    if (!view_find(view)) return;
    selected = facet(face.get(), "selected");
    if (selected->is(T_INTEGER) && cell_integer(selected) == index + 1) return;
    facet_set(face.get(), "selected", make_integer(index + 1));
    if (answer == 1) dispatch(view, ET_CHANGE);
}

// Fills the clip with a colour tuple (its fourth byte the transparency); anything else paints
// nothing.
void paint_color(cairo_t* cr, const Cell& color) {
    if (!color.is(T_TUPLE) || tuple_length(&color) < 3) return;
    const uint8_t* b = tuple_bytes(&color);
    double alpha = tuple_length(&color) >= 4 ? (255 - b[3]) / 255.0 : 1.0;
    cairo_set_source_rgba(cr, b[0] / 255.0, b[1] / 255.0, b[2] / 255.0, alpha);
    cairo_paint(cr);
}

} // namespace

gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer) {
    guarded([&] {
        // a stop ends the loop waiting for the window, unless closing it already did (the
        // window left its screen with its loop flag: the dispatch has posted that quit)
        int32_t level = g_loop.level;
        if (!dispatch(view_of_widget(w), ET_CLOSE) && g_loop.level >= level) gui_post_quit();
    });
    return TRUE;   // the window stays: it goes by destroy-reze only
}

gboolean on_configure(GtkWidget* w, GdkEvent*, gpointer) {
    window_geometry_changed(w);
    return FALSE;
}

void on_content_allocate(GtkWidget* w, GdkRectangle*, gpointer) { window_geometry_changed(w); }

gboolean on_window_state(GtkWidget* w, GdkEventWindowState* e, gpointer) {
    guarded([&] {
        uint32_t view = view_of_widget(w);
        View* v = view_find(view);
        if (!v) return;
        uint32_t changed = e->changed_mask & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED);
        if (!changed) return;
        if (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) {
            dispatch(view, ET_MINIMIZE);
            return;
        }
        // the face holds the geometry the window had before; a maximized one takes its new one
        if (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) {
            bool moved, resized;
            refresh_geometry(view, *v, &moved, &resized);
        } else {
            Cell face = gui_view_face(view);
            double w = v->last_w / g_dpi_scale, h = v->last_h / g_dpi_scale;
            if (v->last_w >= 0)
                facet_set(&face, "size", v->size_is_pair ? make_pair(int32_t(w), int32_t(h))
                                                         : make_point2d(float(w), float(h)));
            if (v->last_x != INT32_MIN) facet_set(&face, "offset", point_of_pixels(v->last_x, v->last_y));
        }
        dispatch(view, e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED ? ET_MAXIMIZE : ET_RESTORE);
    });
    return FALSE;
}

void on_clicked(GtkWidget* w, gpointer) {
    guarded([&] {
        uint32_t view = view_of_widget(w);
        select_in_window(view);
        dispatch(view, ET_CLICK);
    });
}

void set_check_state(GtkWidget* w, const Cell* face, uint32_t flags) {
    if (!GTK_IS_TOGGLE_BUTTON(w)) return;
    const Cell* data = facet(face, "data");
    g_signal_handlers_block_by_func(w, reinterpret_cast<gpointer>(on_toggled), nullptr);
    bool tri = (flags & FF_TRI_STATE) && data->is(T_NONE);
    gtk_toggle_button_set_inconsistent(GTK_TOGGLE_BUTTON(w), tri);
    bool on = data->is(T_LOGIC) ? logic_get(data) : !data->is(T_NONE);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), on && !tri);
    g_signal_handlers_unblock_by_func(w, reinterpret_cast<gpointer>(on_toggled), nullptr);
}

void on_toggled(GtkWidget* w, gpointer) {
    guarded([&] {
        uint32_t view = view_of_widget(w);
        View* v = view_find(view);
        if (!v) return;
        Rooted face(gui_view_face(view));
        if (face_type_is(*v, "radio")) {
            // only the radio's own check reaches the face: its partner's toggles are the other side
            if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w))) return;
            facet_set(face.get(), "data", make_logic(true));
            select_in_window(view);
            dispatch(view, ET_CLICK);
            return;
        }
        if ((v->flags & FF_TRI_STATE) && face_type_is(*v, "check")) {
            // unchecked, checked, indeterminate, unchecked ...
            const Cell* data = facet(face.get(), "data");
            Cell next = data->is(T_LOGIC) && logic_get(data) ? make_none()
                        : data->is(T_NONE)              ? make_logic(false)
                                                        : make_logic(true);
            facet_set(face.get(), "data", next);
            set_check_state(w, face.get(), v->flags);
        } else {
            facet_set(face.get(), "data", check_state(GTK_TOGGLE_BUTTON(w)));
        }
        select_in_window(view);
        dispatch(view, ET_CHANGE);
    });
}

void on_entry_changed(GtkWidget* w, gpointer) {
    guarded([&] { text_changed(view_of_widget(w)); });
}

void on_buffer_changed(GtkTextBuffer*, gpointer view) {
    guarded([&] { text_changed(uint32_t(uintptr_t(view))); });
}

void on_tree_selection(GtkTreeSelection* sel, gpointer view) {
    guarded([&] {
        GtkTreeModel* model;
        GtkTreeIter it;
        if (!gtk_tree_selection_get_selected(sel, &model, &it)) return;
        GtkTreePath* path = gtk_tree_model_get_path(model, &it);
        int index = gtk_tree_path_get_indices(path)[0];
        gtk_tree_path_free(path);
        selection_changed(uint32_t(uintptr_t(view)), index);
    });
}

// Holds back (or lets through again) a list's selection signals.
void hold_selection(GtkTreeSelection* sel, bool hold) {
    auto fn = reinterpret_cast<gpointer>(on_tree_selection);
    if (hold) g_signal_handlers_block_matched(sel, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, fn, nullptr);
    else g_signal_handlers_unblock_matched(sel, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, fn, nullptr);
}

void on_list_focus(GtkWidget* w, gpointer) {
    hold_selection(gtk_tree_view_get_selection(GTK_TREE_VIEW(w)), true);
}

// After the focus came: the selection is the face's again.
void on_list_focused(GtkWidget* w, gpointer) {
    GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(w));
    guarded([&] {
        Cell face = gui_view_face(view_of_widget(w));
        const Cell* selected = facet(&face, "selected");
        if (!selected->is(T_INTEGER) || cell_integer(selected) < 1) gtk_tree_selection_unselect_all(sel);
    });
    hold_selection(sel, false);
}

void on_combo_changed(GtkComboBox* combo, gpointer) {
    guarded([&] {
        uint32_t view = view_of_widget(GTK_WIDGET(combo));
        int index = gtk_combo_box_get_active(combo);
        if (index >= 0) {
            Rooted face(gui_view_face(view));
            gui_read_text_back(face.get());
            selection_changed(view, index);
        } else {
            text_changed(view);
        }
    });
}

// A slider's position over its length into `data`.
void on_value_changed(GtkRange* range, gpointer) {
    guarded([&] {
        uint32_t view = view_of_widget(GTK_WIDGET(range));
        GtkAdjustment* a = gtk_range_get_adjustment(range);
        double length = gtk_adjustment_get_upper(a);
        Rooted face(gui_view_face(view));
        double value = length > 0 ? gtk_range_get_value(range) / length : 0.0;
        const Cell* data = facet(face.get(), "data");
        facet_set(face.get(), "data", data->is(T_FLOAT) ? make_float(value) : make_percent(value));
        dispatch(view, ET_CHANGE);
    });
}

gboolean on_focus_in(GtkWidget* w, GdkEvent*, gpointer) {
    guarded([&] {
        uint32_t view = view_of_widget(w);
        if (View* v = view_find(view)) {
            ime_focus(*v, true);
            if (v->window) g_last_window = view;
        }
        select_in_window(view);
        dispatch(view, ET_FOCUS);
    });
    return FALSE;
}

gboolean on_focus_out(GtkWidget* w, GdkEvent*, gpointer) {
    guarded([&] {
        uint32_t view = view_of_widget(w);
        if (View* v = view_find(view)) ime_focus(*v, false);
        dispatch(view, ET_UNFOCUS);
    });
    return FALSE;
}

gboolean on_timer(gpointer view) {
    guarded([&] { dispatch(uint32_t(uintptr_t(view)), ET_TIME); });
    return G_SOURCE_CONTINUE;
}

// A resizable window's content asks for its face's size until it has it, then for nothing, so
// that the window can be made smaller again.
void on_content_sized(GtkWidget* w, GdkRectangle* a, gpointer) {
    // a hidden window may still gain a menu bar: its content keeps asking until it is shown
    if (!gtk_widget_get_mapped(gtk_widget_get_toplevel(w))) return;
    int rw = -1, rh = -1;
    gtk_widget_get_size_request(w, &rw, &rh);
    if (rw >= 0 && rh >= 0 && a->width >= rw && a->height >= rh) gtk_widget_set_size_request(w, -1, -1);
}

// A group-box's colour, painted before the overlay draws the frame and the children over it.
gboolean on_group_box_draw(GtkWidget* w, cairo_t* cr, gpointer) {
    guarded([&] {
        uint32_t view = view_of_widget(w);
        if (!view_find(view)) return;
        Rooted face(gui_view_face(view));
        cairo_save(cr);
        cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w));
        cairo_clip(cr);
        paint_color(cr, *facet(face.get(), "color"));
        cairo_restore(cr);
    });
    return FALSE;
}

// Whether a face is the caret of another: its options name that face after the key `caret`.
bool is_caret_face(const Cell* face) {
    const Cell* options = facet(face, "options");
    if (!options->is(T_BLOCK)) return false;
    Series* s = value_series(options);
    for (uint32_t i = series_index(options); i + 1 < s->length(); i += 2) {
        const Cell* key = s->cell_at(i);
        if (is_any_word(key->type()) && same_sym(word_symbol(key), sym("caret"))) return true;
    }
    return false;
}

// A caret lies over the face it belongs to, so the toolkit paints it again at every paint of that
// face. Its `drawing` event comes only with a paint of its own: its first, and each after its own
// window was invalidated (its colour, its size, a show), which the window's invalidate handler
// notes on the widget.
void note_own_invalidation(GdkWindow* window, cairo_region_t*) {
    gpointer widget = nullptr;
    gdk_window_get_user_data(window, &widget);
    if (widget) g_object_set_data(G_OBJECT(widget), "kel-own-paint", GINT_TO_POINTER(1));
}

bool caret_paint_is_own(GtkWidget* w) {
    GdkWindow* window = gtk_widget_get_window(w);
    if (!window) return true;
    if (!g_object_get_data(G_OBJECT(w), "kel-invalidate-handler")) {
        gdk_window_set_invalidate_handler(window, note_own_invalidation);
        g_object_set_data(G_OBJECT(w), "kel-invalidate-handler", GINT_TO_POINTER(1));
        return true;
    }
    bool own = g_object_get_data(G_OBJECT(w), "kel-own-paint") != nullptr;
    g_object_set_data(G_OBJECT(w), "kel-own-paint", nullptr);
    return own;
}

// A base face, a panel or a window's content: the face's colour under its children (none shows
// what lies below); a base face also its image, stretched, and its text; then `drawing` (for a
// caret, only at a paint of its own).
gboolean on_draw(GtkWidget* w, cairo_t* cr, gpointer) {
    guarded([&] {
        uint32_t view = view_of_widget(w);
        View* v = view_find(view);
        if (!v) return;
        Rooted face(gui_view_face(view));
        // the context may reach past the widget (a container's clip grows with its no-window
        // children's, taken from the container's origin): paint only the widget's own rectangle
        int width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
        cairo_rectangle(cr, 0, 0, width, height);
        cairo_clip(cr);
        Cell color = *facet(face.get(), "color");
        // a group-box's colour lies under its frame (on_group_box_draw), not over it
        if (!face_type_is(*v, "group-box")) paint_color(cr, color);
        if (face_type_is(*v, "camera"))
            return camera_paint(view, cr, width, height);
        bool base = face_type_is(*v, "base") || face_type_is(*v, "rich-text");
        if (!base) return;
        Cell image = *facet(face.get(), "image");
        if (image.is(T_IMAGE) && image_width(&image) && image_height(&image)) {
            // the premultiplied form, drawn as it lies
            const uint32_t* px = platform_image_source(&image, true);
            if (px) {
                int iw = int(image_width(&image)), ih = int(image_height(&image));
                cairo_surface_t* s = cairo_image_surface_create_for_data(
                    reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(px)), CAIRO_FORMAT_ARGB32, iw, ih, iw * 4);
                cairo_save(cr);
                cairo_scale(cr, double(width) / iw, double(height) / ih);
                cairo_set_source_surface(cr, s, 0, 0);
                cairo_paint(cr);
                cairo_restore(cr);
                cairo_surface_destroy(s);
            }
        }
        std::string text = utf8_of(facet(face.get(), "text"));
        // a rich-text face's text comes with its style runs, from draw_face_paint
        bool own_text = !text.empty() && !face_type_is(*v, "rich-text");
        if (own_text) para_draw_text(w, cr, face.get(), v->type, text, width, height);
        // a face on an opaque colour whose every drawing is a laid-out text (a console's lines)
        // keeps its picture, and draws again only what changed (see draw/kept-frame.cpp); with
        // KEL_FULL_PAINT set, every paint draws everything (tests compare the two pictures)
        KeptPaint kept{nullptr, 0, double(width), double(height)};
        const char* full = std::getenv("KEL_FULL_PAINT");
        if ((!full || !*full) && color.is(T_TUPLE) && tuple_length(&color) >= 3 && (tuple_length(&color) < 4 || tuple_bytes(&color)[3] == 0) &&
            !image.is(T_IMAGE) && !own_text) {
            const uint8_t* b = tuple_bytes(&color);
            kept.background = b[0] | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16;
            kept.frame = static_cast<KeptFrame*>(g_object_get_data(G_OBJECT(w), "kel-kept-frame"));
            if (!kept.frame) {
                kept.frame = kept_frame_new();
                g_object_set_data_full(G_OBJECT(w), "kel-kept-frame", kept.frame, kept_frame_free);
            }
        }
        // the `draw` facet, then `drawing`, whose actors may draw on the same canvas (draw-face)
        bool drawing = !is_caret_face(face.get()) || caret_paint_is_own(w);
        draw_face_paint(cr, face.get(), g_dpi_scale, [&] { if (drawing) dispatch(view, ET_DRAWING); },
                        kept.frame ? &kept : nullptr);
    });
    return FALSE;
}

} // namespace kel
