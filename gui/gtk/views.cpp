// Native views on GTK (see views.h).
//
// Widgets by face type: window a GtkWindow over a vertical GtkBox holding the content GtkFixed;
// panel a GtkFixed; group-box a GtkFrame around one; base and rich-text a GtkFixed with its own
// GdkWindow that paints the face's colour; text a GtkLabel in a GtkEventBox; field a GtkEntry;
// area a GtkTextView and text-list a GtkTreeView, each scrolled; button, toggle, check, radio (alone
// in its group), progress, slider, drop-down, drop-list, calendar and tab-panel their plain
// widget. Children are placed in their parent's GtkFixed at offset × scale.
//
// Input: a GDK event handler in front of gtk_main_do_event turns key, button, motion, leave and
// scroll events into event records for the nearest view up the widget chain; the loop's answer 0
// withholds the event from GTK (a `stop` keeps a character out of a field). No exception crosses
// GTK: a throw out of a handler is kept and raised again when the loop's turn has returned.
#include "gui/gtk/views.h"

#include "core/array.h"
#include "core/errors.h"
#include "core/output.h"
#include "core/roots.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "core/throw.h"
#include "core/unicode.h"
#include "datatypes/block.h"
#include "datatypes/compound.h"
#include "datatypes/datatype.h"
#include "datatypes/handle.h"
#include "datatypes/object.h"
#include "datatypes/string.h"
#include "gui/gtk/loop.h"
#include "services/gtk.h"

#include <gtk/gtk.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kel {

namespace {

bool g_running = false;
std::optional<KelThrow> g_pending_throw;   // a throw out of a GTK callback, raised after the turn

struct View {
    GtkWidget* widget = nullptr;    // the outermost widget (placed in the parent)
    GtkWidget* content = nullptr;   // where children go (a GtkFixed), or null
    GtkWidget* inner = nullptr;     // the widget that holds the value (entry, text view ...)
    uint32_t parent = 0;
    uint32_t type = 0;              // symbol of the face type
    bool window = false;
};
std::unordered_map<uint32_t, View> g_views;

uint32_t sym(const char* name) { return symbol_make(name); }
bool same(uint32_t a, uint32_t b) { return symbol_resolve(a) == symbol_resolve(b); }

const Cell* facet(const Cell* face, const char* name) { return object_get_field_sym(face, sym(name)); }

Cell* facet_slot(Cell* face, const char* name) {
    int32_t i = object_symbol_index(face, sym(name));
    return i >= 0 ? object_value_at(object_context(face), uint32_t(i)) : nullptr;
}

// Runs a GTK callback's body; a throw is kept for the loop.
template <class F>
void guarded(F&& f) {
    try {
        f();
    } catch (KelThrow& t) {
        if (!g_pending_throw) g_pending_throw = t;
    }
}

uint32_t view_of_widget(GtkWidget* w) {
    for (; w; w = gtk_widget_get_parent(w))
        if (void* v = g_object_get_data(G_OBJECT(w), "kel-view")) return uint32_t(uintptr_t(v));
    return 0;
}

// The view of a view's window: the top-level view it lies in (its transient-for root for a window).
uint32_t window_of(uint32_t view) {
    while (view) {
        auto it = g_views.find(view);
        if (it == g_views.end()) return 0;
        if (it->second.window) {
            GtkWindow* w = GTK_WINDOW(it->second.widget);
            while (GtkWindow* t = gtk_window_get_transient_for(w)) w = t;
            uint32_t root = view_of_widget(GTK_WIDGET(w));
            return root ? root : view;
        }
        view = it->second.parent;
    }
    return 0;
}

int px(double units) { return int(units * g_dpi_scale + 0.5); }

bool pair_of(const Cell* c, double* x, double* y) {
    if (c->is(T_PAIR)) {
        *x = int32_t(c->data2);
        *y = int32_t(c->data3);
        return true;
    }
    if (c->is(T_POINT2D)) {
        float fx, fy;
        std::memcpy(&fx, &c->data1, 4);
        std::memcpy(&fy, &c->data2, 4);
        *x = fx;
        *y = fy;
        return true;
    }
    *x = *y = 0;   // neither pair nor point: 0x0
    return false;
}

std::string text_of(Cell* face) {
    Cell t = *facet(face, "text");
    if (!t.is(T_STRING)) return {};
    Rooted r(t);
    int32_t n = -1;
    const char* p = string_to_utf8(r.get(), &n);
    return std::string(p, size_t(n));
}

// A label with "&&" shown as "&" and "&x" a mnemonic.
std::string mnemonic_label(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_') out += "__";
        else if (s[i] == '&' && i + 1 < s.size() && s[i + 1] == '&') out += '&', ++i;
        else if (s[i] == '&' && i + 1 < s.size()) out += '_';
        else out += s[i];
    }
    return out;
}

uint32_t event_flags_of(guint state) {
    uint32_t f = 0;
    if (state & GDK_SHIFT_MASK) f |= EVT_SHIFT;
    if (state & GDK_CONTROL_MASK) f |= EVT_CONTROL;
    if (state & GDK_MOD1_MASK) f |= EVT_ALT;
    if (state & GDK_BUTTON1_MASK) f |= EVT_DOWN;
    if (state & GDK_BUTTON2_MASK) f |= EVT_MID_DOWN;
    if (state & GDK_BUTTON3_MASK) f |= EVT_ALT_DOWN;
    if (state & (GDK_BUTTON4_MASK | GDK_BUTTON5_MASK)) f |= EVT_AUX_DOWN;
    return f;
}

// The pointer's position in a view's widget, pixels: where the event happened, or for keys where
// the pointer is.
void pointer_in(uint32_t view, GdkEvent* ev, float* x, float* y) {
    *x = *y = 0;
    auto it = g_views.find(view);
    if (it == g_views.end()) return;
    double rx, ry;
    if (!gdk_event_get_root_coords(ev, &rx, &ry)) {
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
        int ix = 0, iy = 0;
        gdk_device_get_position(pointer, nullptr, &ix, &iy);
        rx = ix;
        ry = iy;
    }
    GdkWindow* w = gtk_widget_get_window(it->second.widget);
    if (!w) return;
    int ox = 0, oy = 0;
    gdk_window_get_origin(w, &ox, &oy);
    GtkAllocation a;
    gtk_widget_get_allocation(it->second.widget, &a);
    if (!gtk_widget_get_has_window(it->second.widget)) ox += a.x, oy += a.y;
    *x = float(rx - ox);
    *y = float(ry - oy);
}

guint32 g_last_press_time = 0;
double g_last_press_x = -1e9, g_last_press_y = -1e9;
guint g_last_press_button = 0;

// The GDK handler in front of gtk_main_do_event.
void on_gdk_event(GdkEvent* ev, gpointer) {
    EventRecord r;
    GtkWidget* target = gtk_get_event_widget(ev);
    r.view = view_of_widget(target);
    GdkEventType t = gdk_event_get_event_type(ev);
    bool ours = r.view != 0;
    switch (t) {
    case GDK_KEY_PRESS: case GDK_KEY_RELEASE: {
        GtkWidget* top = target ? gtk_widget_get_toplevel(target) : nullptr;
        if (top && GTK_IS_WINDOW(top)) {
            GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(top));
            uint32_t v = view_of_widget(focus ? focus : top);
            if (v) r.view = v, ours = true;
        }
        GdkEventKey* k = &ev->key;
        r.kind = t == GDK_KEY_PRESS ? InputKind::KeyPress : InputKind::KeyRelease;
        guint level0 = 0;
        GdkKeymap* map = gdk_keymap_get_for_display(gdk_display_get_default());
        if (!gdk_keymap_translate_keyboard_state(map, k->hardware_keycode, GdkModifierType(0), 0,
                                                 &level0, nullptr, nullptr, nullptr))
            level0 = k->keyval;
        r.keysym = level0;
        r.character = gdk_keyval_to_unicode(k->keyval);
        r.state = event_flags_of(k->state);
        // a modifier's own press already counts as held
        uint32_t own = level0 == GDK_KEY_Shift_L || level0 == GDK_KEY_Shift_R       ? EVT_SHIFT
                       : level0 == GDK_KEY_Control_L || level0 == GDK_KEY_Control_R ? EVT_CONTROL
                       : level0 == GDK_KEY_Alt_L || level0 == GDK_KEY_Alt_R         ? EVT_ALT
                                                                                    : 0;
        if (t == GDK_KEY_PRESS) r.state |= own;
        else r.state &= ~own;
        pointer_in(r.view, ev, &r.x, &r.y);
        break;
    }
    case GDK_BUTTON_PRESS: case GDK_BUTTON_RELEASE: {
        GdkEventButton* b = &ev->button;
        r.kind = t == GDK_BUTTON_PRESS ? InputKind::ButtonPress : InputKind::ButtonRelease;
        r.button = b->button;
        r.state = event_flags_of(b->state);
        if (t == GDK_BUTTON_RELEASE) {   // the released button no longer counts as held
            static const uint32_t held[] = {0, EVT_DOWN, EVT_MID_DOWN, EVT_ALT_DOWN};
            if (b->button >= 1 && b->button <= 3) r.state &= ~held[b->button];
        }
        pointer_in(r.view, ev, &r.x, &r.y);
        if (t == GDK_BUTTON_PRESS && b->button == 1) {
            // the second press of a double click is the double click only
            int time = 400, distance = 5;
            g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &time,
                         "gtk-double-click-distance", &distance, nullptr);
            if (g_last_press_button == 1 && b->time - g_last_press_time <= guint32(time) &&
                std::fabs(b->x_root - g_last_press_x) <= distance &&
                std::fabs(b->y_root - g_last_press_y) <= distance) {
                r.kind = InputKind::DoubleClick;
                g_last_press_button = 0;
            } else {
                g_last_press_button = 1;
                g_last_press_time = b->time;
                g_last_press_x = b->x_root;
                g_last_press_y = b->y_root;
            }
        }
        break;
    }
    case GDK_2BUTTON_PRESS: case GDK_3BUTTON_PRESS:
        if (ours) return;   // made from the press before it
        break;
    case GDK_MOTION_NOTIFY:
        r.kind = InputKind::Motion;
        r.state = event_flags_of(ev->motion.state);
        pointer_in(r.view, ev, &r.x, &r.y);
        break;
    case GDK_LEAVE_NOTIFY:
        if (ev->crossing.detail == GDK_NOTIFY_INFERIOR) break;
        r.kind = InputKind::Leave;
        r.state = event_flags_of(ev->crossing.state);
        pointer_in(r.view, ev, &r.x, &r.y);
        break;
    case GDK_SCROLL: {
        GdkEventScroll* s = &ev->scroll;
        r.kind = InputKind::Wheel;
        r.state = event_flags_of(s->state);
        if (s->direction == GDK_SCROLL_UP) r.wheel = 120;
        else if (s->direction == GDK_SCROLL_DOWN) r.wheel = -120;
        else if (s->direction == GDK_SCROLL_SMOOTH) r.wheel = int32_t(-s->delta_y * 120);
        else break;
        pointer_in(r.view, ev, &r.x, &r.y);
        break;
    }
    default:
        break;
    }
    int answer = 1;
    if (ours && r.kind != InputKind::None) {
        r.window = window_of(r.view);
        guarded([&] { gui_input_arrived(r, &answer); });
    }
    if (answer) gtk_main_do_event(ev);
}

bool toolkit_turn(bool may_block) {
    bool did = g_main_context_iteration(nullptr, may_block);
    if (g_pending_throw) {
        KelThrow t = *g_pending_throw;
        g_pending_throw.reset();
        throw t;
    }
    return did;
}

// ---- signals ------------------------------------------------------------------------------------

gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer) {
    guarded([&] {
        uint32_t view = view_of_widget(w);
        if (!gui_dispatch_plain(view, ET_CLOSE, 0)) gui_post_quit();
    });
    return TRUE;   // the window stays: it goes by destroy-reze only
}

void on_clicked(GtkWidget* w, gpointer) {
    guarded([&] { gui_dispatch_plain(view_of_widget(w), ET_CLICK, 0); });
}

void on_toggled(GtkWidget* w, gpointer) {
    guarded([&] {
        uint32_t view = view_of_widget(w);
        Rooted face(gui_view_face(view));
        if (face->is(T_OBJECT)) {
            if (Cell* data = facet_slot(face.get(), "data")) {
                bool on = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w));
                if (gtk_toggle_button_get_inconsistent(GTK_TOGGLE_BUTTON(w))) *data = make_none();
                else *data = make_logic(on);
            }
        }
        gui_dispatch_plain(view, ET_CHANGE, 0);
    });
}

void on_entry_changed(GtkWidget* w, gpointer) {
    guarded([&] {
        uint32_t view = view_of_widget(w);
        Rooted face(gui_view_face(view));
        if (face->is(T_OBJECT)) gui_read_text_back(face.get());
        gui_dispatch_plain(view, ET_CHANGE, 0);
    });
}

gboolean on_window_state(GtkWidget* w, GdkEventWindowState* e, gpointer) {
    guarded([&] {
        uint32_t view = view_of_widget(w);
        if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
            gui_dispatch_plain(view, e->new_window_state & GDK_WINDOW_STATE_ICONIFIED ? ET_MINIMIZE : ET_RESTORE, 0);
        } else if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
            gui_dispatch_plain(view, e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED ? ET_MAXIMIZE : ET_RESTORE, 0);
        }
    });
    return FALSE;
}

// A base face, a panel or a window's content: the face's colour, under its children; a face
// without one shows what lies below.
gboolean on_base_draw(GtkWidget* w, cairo_t* cr, gpointer) {
    guarded([&] {
        Cell face = gui_view_face(view_of_widget(w));
        if (!face.is(T_OBJECT)) return;
        Cell color = *facet(&face, "color");
        if (color.is(T_TUPLE) && tuple_length(&color) >= 3) {
            const uint8_t* b = tuple_bytes(&color);
            double alpha = tuple_length(&color) >= 4 ? (255 - b[3]) / 255.0 : 1.0;
            cairo_set_source_rgba(cr, b[0] / 255.0, b[1] / 255.0, b[2] / 255.0, alpha);
            cairo_paint(cr);
        }
    });
    return FALSE;
}

// ---- colours ------------------------------------------------------------------------------------

void apply_color(GtkWidget* w, const Cell* color) {
    if (!color->is(T_TUPLE) || tuple_length(color) < 3) return;
    const uint8_t* b = tuple_bytes(color);
    char css[160];
    double alpha = tuple_length(color) >= 4 ? (255 - b[3]) / 255.0 : 1.0;
    std::snprintf(css, sizeof css, "* { background-color: rgba(%u,%u,%u,%.3f); background-image: none; }",
                  b[0], b[1], b[2], alpha);
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(p),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(p);
}

void tag_view(GtkWidget* w, uint32_t view) { g_object_set_data(G_OBJECT(w), "kel-view", reinterpret_cast<gpointer>(uintptr_t(view))); }

GtkWidget* scrolled(GtkWidget* inner) {
    GtkWidget* s = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(s), inner);
    return s;
}

// Places (or moves) a child view in its parent's content and sizes it.
void place(View& v, Cell* face) {
    double x, y, w, h;
    pair_of(facet(face, "offset"), &x, &y);
    bool sized = pair_of(facet(face, "size"), &w, &h);
    if (v.window) {
        GtkWindow* win = GTK_WINDOW(v.widget);
        if (sized) gtk_window_resize(win, std::max(1, px(w)), std::max(1, px(h)));
        gtk_window_move(win, px(x), px(y));
        return;
    }
    if (sized) gtk_widget_set_size_request(v.widget, std::max(0, px(w)), std::max(0, px(h)));
    auto pit = g_views.find(v.parent);
    if (pit == g_views.end() || !pit->second.content) return;
    GtkFixed* fixed = GTK_FIXED(pit->second.content);
    if (gtk_widget_get_parent(v.widget) == GTK_WIDGET(fixed)) gtk_fixed_move(fixed, v.widget, px(x), px(y));
    else gtk_fixed_put(fixed, v.widget, px(x), px(y));
}

void apply_text(View& v, Cell* face) {
    std::string text = text_of(face);
    const char* s = text.c_str();
    GtkWidget* w = v.inner ? v.inner : v.widget;
    if (GTK_IS_ENTRY(w)) {
        if (std::strcmp(gtk_entry_get_text(GTK_ENTRY(w)), s) != 0) gtk_entry_set_text(GTK_ENTRY(w), s);
    } else if (GTK_IS_LABEL(w)) {
        gtk_label_set_text(GTK_LABEL(w), s);
    } else if (GTK_IS_BUTTON(w)) {
        gtk_button_set_label(GTK_BUTTON(w), mnemonic_label(text).c_str());
        gtk_button_set_use_underline(GTK_BUTTON(w), TRUE);
    } else if (GTK_IS_TEXT_VIEW(w)) {
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w)), s, -1);
    } else if (GTK_IS_WINDOW(w)) {
        gtk_window_set_title(GTK_WINDOW(w), s);
    } else if (GTK_IS_FRAME(w)) {
        gtk_frame_set_label(GTK_FRAME(w), s);
    }
}

void apply_data(View& v, Cell* face) {
    GtkWidget* w = v.inner ? v.inner : v.widget;
    if (GTK_IS_TOGGLE_BUTTON(w)) {
        const Cell* data = facet(face, "data");
        g_signal_handlers_block_by_func(w, reinterpret_cast<gpointer>(on_toggled), nullptr);
        bool tri = GTK_IS_CHECK_BUTTON(w) && !GTK_IS_RADIO_BUTTON(w) && data->is(T_NONE);
        gtk_toggle_button_set_inconsistent(GTK_TOGGLE_BUTTON(w), tri && false);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), data->is(T_LOGIC) && data->data1);
        g_signal_handlers_unblock_by_func(w, reinterpret_cast<gpointer>(on_toggled), nullptr);
    }
}

void apply_all(View& v, Cell* face) {
    place(v, face);
    apply_text(v, face);
    apply_data(v, face);
    const Cell* color = facet(face, "color");
    if (!v.content) apply_color(v.widget, color);
    const Cell* enabled = facet(face, "enabled?");
    gtk_widget_set_sensitive(v.widget, !enabled->is(T_LOGIC) || enabled->data1);
    const Cell* visible = facet(face, "visible?");
    bool show = !visible->is(T_LOGIC) || visible->data1;
    if (!v.window) gtk_widget_set_visible(v.widget, show);
}

GtkWidget* make_widget(uint32_t type, View& v) {
    auto is = [&](const char* n) { return same(type, sym(n)); };
    if (is("window")) {
        GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        GtkWidget* fixed = gtk_fixed_new();
        gtk_box_pack_end(GTK_BOX(box), fixed, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(win), box);
        gtk_widget_show(box);
        gtk_widget_show(fixed);
        g_signal_connect(fixed, "draw", G_CALLBACK(on_base_draw), nullptr);
        v.content = fixed;
        v.window = true;
        g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), nullptr);
        g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), nullptr);
        return win;
    }
    if (is("panel")) {
        v.content = gtk_fixed_new();
        g_signal_connect(v.content, "draw", G_CALLBACK(on_base_draw), nullptr);
        return v.content;
    }
    if (is("group-box")) {
        GtkWidget* frame = gtk_frame_new(nullptr);
        v.content = gtk_fixed_new();
        gtk_container_add(GTK_CONTAINER(frame), v.content);
        gtk_widget_show(v.content);
        return frame;
    }
    if (is("base") || is("rich-text") || is("camera")) {
        GtkWidget* w = gtk_fixed_new();
        gtk_widget_set_has_window(w, TRUE);
        gtk_widget_set_app_paintable(w, TRUE);
        gtk_widget_add_events(w, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                     GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_SCROLL_MASK |
                                     GDK_LEAVE_NOTIFY_MASK | GDK_ENTER_NOTIFY_MASK);
        gtk_widget_set_can_focus(w, TRUE);
        g_signal_connect(w, "draw", G_CALLBACK(on_base_draw), nullptr);
        v.content = w;
        return w;
    }
    if (is("text")) {
        GtkWidget* box = gtk_event_box_new();
        v.inner = gtk_label_new(nullptr);
        gtk_widget_set_halign(v.inner, GTK_ALIGN_START);
        gtk_container_add(GTK_CONTAINER(box), v.inner);
        gtk_widget_show(v.inner);
        return box;
    }
    if (is("field")) {
        GtkWidget* e = gtk_entry_new();
        g_signal_connect(e, "changed", G_CALLBACK(on_entry_changed), nullptr);
        return e;
    }
    if (is("area")) {
        v.inner = gtk_text_view_new();
        gtk_widget_show(v.inner);
        return scrolled(v.inner);
    }
    if (is("text-list")) {
        v.inner = gtk_tree_view_new();
        gtk_widget_show(v.inner);
        return scrolled(v.inner);
    }
    if (is("button")) {
        GtkWidget* b = gtk_button_new();
        g_signal_connect(b, "clicked", G_CALLBACK(on_clicked), nullptr);
        return b;
    }
    if (is("toggle")) {
        GtkWidget* b = gtk_toggle_button_new();
        g_signal_connect(b, "toggled", G_CALLBACK(on_toggled), nullptr);
        return b;
    }
    if (is("check")) {
        GtkWidget* b = gtk_check_button_new();
        g_signal_connect(b, "toggled", G_CALLBACK(on_toggled), nullptr);
        return b;
    }
    if (is("radio")) {
        GtkWidget* b = gtk_radio_button_new(nullptr);
        g_signal_connect(b, "toggled", G_CALLBACK(on_toggled), nullptr);
        return b;
    }
    if (is("progress")) return gtk_progress_bar_new();
    if (is("slider")) return gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0.0, 1.0, 0.01);
    if (is("drop-down")) return gtk_combo_box_text_new_with_entry();
    if (is("drop-list")) return gtk_combo_box_text_new();
    if (is("calendar")) return gtk_calendar_new();
    if (is("tab-panel")) return gtk_notebook_new();
    return nullptr;
}

void destroy_view(uint32_t view) {
    auto it = g_views.find(view);
    if (it == g_views.end()) return;
    View v = it->second;
    // the children first
    std::vector<uint32_t> children;
    for (auto& [k, c] : g_views)
        if (c.parent == view) children.push_back(k);
    for (uint32_t c : children) destroy_view(c);
    g_views.erase(view);
    Cell face = gui_view_face(view);
    if (face.is(T_OBJECT)) {
        if (Cell* state = facet_slot(&face, "state"); state && state->is(T_BLOCK)) {
            Series* s = value_series(state);
            if (s->length() > series_index(state)) *s->cell_at(series_index(state)) = make_none();
        }
    }
    slot_list_free(view);
    gtk_widget_destroy(v.widget);
    g_object_unref(v.widget);
}

void run_posted_command(PostedCommand kind, uint32_t view, uint32_t type) {
    auto it = g_views.find(view);
    if (it == g_views.end()) return;
    if (kind == PostedCommand::Destroy) {
        destroy_view(view);
        return;
    }
    if (!it->second.window) return;
    GtkWindow* w = GTK_WINDOW(it->second.widget);
    if (type == ET_MINIMIZE) gtk_window_iconify(w);
    else if (type == ET_MAXIMIZE) gtk_window_maximize(w);
    else if (type == ET_RESTORE) {
        gtk_window_deiconify(w);
        gtk_window_unmaximize(w);
        gtk_window_present(w);
    }
}

bool view_enabled(uint32_t view) {
    auto it = g_views.find(view);
    return it == g_views.end() || gtk_widget_is_sensitive(it->second.widget);
}

bool view_wants_all_moves(uint32_t view) {
    Cell face = gui_view_face(view);
    if (!face.is(T_OBJECT)) return false;
    const Cell* flags = facet(&face, "flags");
    uint32_t all = sym("all-over");
    if (flags->is(T_WORD)) return same(flags->data2, all);
    if (!flags->is(T_BLOCK)) return false;
    Series* s = value_series(flags);
    for (uint32_t i = series_index(flags); i < s->length(); ++i)
        if (s->cell_at(i)->is(T_WORD) && same(s->cell_at(i)->data2, all)) return true;
    return false;
}

// The view a face's state/1 names, 0 when none.
uint32_t view_of_face(const Cell* face) {
    const Cell* state = facet(face, "state");
    if (!state->is(T_BLOCK)) return 0;
    Series* s = value_series(state);
    if (s->length() <= series_index(state)) return 0;
    const Cell* h = s->cell_at(series_index(state));
    if (!h->is(T_HANDLE) || h->data1 != HANDLE_WINDOW) return 0;
    return g_views.count(h->data2) ? h->data2 : 0;
}

// Monitor handles: one number per GdkMonitor for its life.
std::vector<GdkMonitor*> g_monitors;
int32_t monitor_number(GdkMonitor* m) {
    for (size_t i = 0; i < g_monitors.size(); ++i)
        if (g_monitors[i] == m) return int32_t(i + 1);
    g_object_ref(m);
    g_monitors.push_back(m);
    return int32_t(g_monitors.size());
}

void on_monitors_changed(GdkDisplay*, GdkMonitor*, gpointer) {
    // the screens follow the monitors: the platform's refresh-screens runs from the loop
}

} // namespace

bool gui_toolkit_running() { return g_running; }

void gui_backend_start() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return;
    if (!gtk_display_open()) return;
    g_running = true;
    gdk_event_handler_set(on_gdk_event, nullptr, nullptr);
    g_toolkit_turn = toolkit_turn;
    g_posted_command_runner = run_posted_command;
    g_view_enabled = view_enabled;
    g_view_wants_all_moves = view_wants_all_moves;
    // one resolution for every monitor: GTK's font resolution, 96 when unset
    double dpi = 96;
    GdkScreen* screen = gdk_screen_get_default();
    if (screen) {
        double r = gdk_screen_get_resolution(screen);
        if (r > 0) dpi = r;
    }
    g_dpi_scale = dpi / 96.0;
    GdkDisplay* d = gdk_display_get_default();
    g_signal_connect(d, "monitor-added", G_CALLBACK(on_monitors_changed), nullptr);
    g_signal_connect(d, "monitor-removed", G_CALLBACK(on_monitors_changed), nullptr);
}

uint32_t gui_make_view(Cell* face_in, uint32_t parent) {
    Rooted face(*face_in);
    const Cell* type = facet(face.get(), "type");
    if (!type->is(T_WORD)) {
        Cell t = *type;
        fire_error(Err::FaceType, &t);
    }
    uint32_t type_sym = type->data2;
    static const char* const known[] = {
        "window", "panel", "group-box", "base", "rich-text", "camera", "text", "field", "area",
        "text-list", "button", "toggle", "check", "radio", "progress", "slider", "drop-down",
        "drop-list", "calendar", "tab-panel",
    };
    bool is_known = false;
    for (const char* k : known) is_known = is_known || same(type_sym, sym(k));
    if (!is_known) {
        Cell t = *type;
        fire_error(Err::FaceType, &t);
    }
    if (!g_running) {
        print_cstring("*** Reze Error: CreateWindowEx failed!\n");
        return 0;
    }
    View v;
    v.type = type_sym;
    v.parent = parent;
    GtkWidget* w = make_widget(type_sym, v);
    if (!w) {
        Cell t = *type;
        fire_error(Err::FaceType, &t);
    }
    v.widget = w;
    g_object_ref_sink(w);
    uint32_t view = slot_list_alloc(face.value);
    tag_view(w, view);
    if (v.inner) tag_view(v.inner, view);
    gtk_widget_add_events(w, GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK);
    g_views[view] = v;
    apply_all(g_views[view], face.get());
    if (!v.window) gtk_widget_show(w);
    return view;
}

void gui_destroy_face_view(Cell* face) {
    if (uint32_t view = view_of_face(face)) destroy_view(view);
}

void gui_update_view(Cell* face) {
    uint32_t view = view_of_face(face);
    if (!view) return;
    apply_all(g_views[view], face);
    // the pane: children that have no view yet are made
    Cell* state = facet_slot(face, "state");
    if (state && state->is(T_BLOCK) && value_series(state)->length() > series_index(state) + 1)
        *value_series(state)->cell_at(series_index(state) + 1) = make_integer(0);
}

void gui_update_views(Cell* block) {
    Rooted b(*block);
    uint32_t n = value_series(b.get())->length();
    for (uint32_t i = series_index(b.get()); i < n; ++i) {
        Rooted f(*value_series(b.get())->cell_at(i));
        if (f->is(T_OBJECT)) gui_update_view(f.get());
    }
}

void gui_show_window(uint32_t view) {
    auto it = g_views.find(view);
    if (it == g_views.end()) return;
    gtk_widget_show(it->second.widget);
    if (it->second.window) gtk_window_present(GTK_WINDOW(it->second.widget));
}

void gui_redraw_view(uint32_t view) {
    auto it = g_views.find(view);
    if (it == g_views.end()) return;
    gtk_widget_queue_draw(it->second.widget);
    if (GdkWindow* w = gtk_widget_get_window(it->second.widget)) gdk_window_process_updates(w, TRUE);
}

void gui_redraw_face(Cell* face) { gui_redraw_view(view_of_face(face)); }

void gui_facet_changed(Cell* face, Cell*) { gui_update_view(face); }

void gui_read_text_back(Cell* face_in) {
    Rooted face(*face_in);
    uint32_t view = view_of_face(face.get());
    auto it = g_views.find(view);
    if (it == g_views.end()) return;
    GtkWidget* w = it->second.inner ? it->second.inner : it->second.widget;
    std::string text;
    if (GTK_IS_ENTRY(w)) text = gtk_entry_get_text(GTK_ENTRY(w));
    else if (GTK_IS_TEXT_VIEW(w)) {
        GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
        GtkTextIter s, e;
        gtk_text_buffer_get_bounds(b, &s, &e);
        gchar* t = gtk_text_buffer_get_text(b, &s, &e, FALSE);
        text = t;
        g_free(t);
    } else if (GTK_IS_COMBO_BOX_TEXT(w)) {
        gchar* t = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(w));
        if (t) text = t;
        g_free(t);
    } else {
        return;
    }
    Rooted s(*string_load_push(text.data(), int32_t(text.size()), TextEncoding::Utf8));
    g_stack.top -= 1;
    if (Cell* slot = facet_slot(face.get(), "text")) *slot = s.value;
}

void gui_fetch_screens(Cell* block_in) {
    if (!g_running) return;
    Rooted block(*block_in);
    GdkDisplay* d = gdk_display_get_default();
    int n = gdk_display_get_n_monitors(d);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(d, i);
        GdkRectangle g;
        gdk_monitor_get_geometry(m, &g);
        Cell* rec = block_push_only(4);
        Rooted r(*rec);
        Cell pos = make_pair(g.x, g.y), size = make_pair(px(g.width), px(g.height));
        block_append_value(r.get(), &pos);
        block_append_value(r.get(), &size);
        Cell scale = make_float(g_dpi_scale);
        block_append_value(r.get(), &scale);
        Cell h;
        handle_set(&h, HANDLE_MONITOR, monitor_number(m));
        block_append_value(r.get(), &h);
        block_append_value(block.get(), r.get());
        g_stack.top -= 1;
    }
}

int32_t gui_current_screen() { return 0; }

Cell gui_screen_size(int32_t) {
    if (!g_running) return make_pair(0, 0);
    GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default());
    if (!m) m = gdk_display_get_monitor(gdk_display_get_default(), 0);
    if (!m) return make_pair(0, 0);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    return make_pair(g.width, g.height);
}

void gui_set_dark_mode(bool dark) {
    if (!g_running) return;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

int32_t gui_font_size() {
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &name, nullptr);
    int32_t size = 10;
    if (name) {
        PangoFontDescription* d = pango_font_description_from_string(name);
        if (int s = pango_font_description_get_size(d); s > 0) size = s / PANGO_SCALE;
        pango_font_description_free(d);
        g_free(name);
    }
    return size;
}

void gui_release_object(void* object) {
    if (object && g_running) g_object_unref(object);
}


} // namespace kel
