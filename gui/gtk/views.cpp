// Native views on GTK (see views.h): making, updating and destroying them.
//
// Widgets by face type: window a GtkWindow over a vertical GtkBox holding the menu bar (when the
// `menu` facet is one) and the content GtkLayout; panel a GtkLayout; group-box a GtkFrame under
// one; base and rich-text a GtkLayout (its own GdkWindow) that paints the face's colour, image
// and text, then dispatches `drawing`; text a GtkLabel in a GtkEventBox; field a GtkEntry; area a
// GtkTextView and text-list a GtkTreeView, each scrolled; radio a GtkRadioButton alone in its
// group (with a hidden partner that takes the group's choice when it is unchecked); the others
// their plain widget. Children sit in their parent's GtkLayout at offset × scale.
//
// Facet updates follow the change flags in state/2: update-reze applies the facets whose bits are
// set and clears them; when an update raises an error the flags are put back first, so a later
// update applies them again. A pane change links new children (shown) and unlinks removed ones
// (hidden, out of their parent, the widget kept referenced), then restacks the children in pane
// order. destroy-reze hides a window at once and posts the widget's destruction to the loop, so no
// widget dies inside its own signal and no `close` comes of it.
#include "gui/gtk/views.h"

#include "core/array.h"
#include "core/errors.h"
#include "core/output.h"
#include "core/roots.h"
#include "core/runtime.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "core/unicode.h"
#include "datatypes/block.h"
#include "datatypes/compound.h"
#include "datatypes/datatype.h"
#include "datatypes/date.h"
#include "datatypes/handle.h"
#include "datatypes/image.h"
#include "datatypes/object.h"
#include "datatypes/string.h"
#include "evaluator/interpreter.h"
#include "gui/gtk/camera.h"
#include "gui/gtk/draw/draw.h"
#include "gui/gtk/fonts.h"
#include "gui/gtk/loop.h"
#include "gui/gtk/text.h"
#include "gui/gtk/view-table.h"
#include "services/gtk.h"
#include "datatypes/image-store.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kel {

std::unordered_map<uint32_t, View> g_views;
std::optional<KelThrow> g_pending_throw;

namespace {

bool g_running = false;
GdkEvent* g_current_event = nullptr;   // the GDK event being translated
uint32_t g_last_window = 0;   // the window view last shown or given the keyboard focus

} // namespace

// ---- helpers ----------------------------------------------------------------------------------------

View* view_find(uint32_t view) {
    auto it = g_views.find(view);
    return it == g_views.end() ? nullptr : &it->second;
}

uint32_t view_of_widget(GtkWidget* w) {
    for (; w; w = gtk_widget_get_parent(w))
        if (void* v = g_object_get_data(G_OBJECT(w), "kel-view")) return uint32_t(uintptr_t(v));
    return 0;
}

uint32_t view_window_of(uint32_t view) {
    while (View* v = view_find(view)) {
        if (v->window) {
            GtkWindow* w = GTK_WINDOW(v->widget);
            while (GtkWindow* t = gtk_window_get_transient_for(w)) w = t;
            uint32_t root = view_of_widget(GTK_WIDGET(w));
            return root ? root : view;
        }
        view = v->parent;
    }
    return 0;
}

void view_tag(GtkWidget* w, uint32_t view) {
    g_object_set_data(G_OBJECT(w), "kel-view", reinterpret_cast<gpointer>(uintptr_t(view)));
}

uint32_t sym(const char* name) { return symbol_make(name); }
bool same_sym(uint32_t a, uint32_t b) { return symbol_resolve(a) == symbol_resolve(b); }
bool face_type_is(const View& v, const char* name) { return same_sym(v.type, sym(name)); }

const Cell* facet(const Cell* face, const char* name) {
    if (!face->is(T_OBJECT)) return &g_none_cell;
    return object_get_field_sym(face, sym(name));
}

void facet_set(const Cell* face, const char* name, const Cell& value) {
    if (!face->is(T_OBJECT)) return;
    int32_t i = object_symbol_index(face, sym(name));
    if (i >= 0) *object_value_at(object_context(face), uint32_t(i)) = value;
}

uint32_t face_flags(const Cell* face) {
    struct FlagBit {
        const char* name;
        uint32_t bit;
    };
    static const FlagBit bits[] = {
        {"all-over", FF_ALL_OVER}, {"focusable", FF_FOCUSABLE}, {"tri-state", FF_TRI_STATE},
        {"scrollable", FF_SCROLLABLE}, {"password", FF_PASSWORD}, {"no-sync", FF_NO_SYNC},
        {"fullscreen", FF_FULLSCREEN}, {"popup", FF_POPUP}, {"modal", FF_MODAL},
        {"resize", FF_RESIZE}, {"no-buttons", FF_NO_BUTTONS}, {"no-max", FF_NO_MAX},
        {"no-min", FF_NO_MIN}, {"no-title", FF_NO_TITLE}, {"no-border", FF_NO_BORDER},
    };
    auto bit_of = [&](const Cell* w) -> uint32_t {
        for (const FlagBit& b : bits)
            if (same_sym(w->data2, sym(b.name))) return b.bit;
        Cell word = *w;
        fire_error(Err::InvalidArg, &word);
    };
    const Cell* flags = facet(face, "flags");
    if (flags->is(T_WORD)) return bit_of(flags);
    if (!flags->is(T_BLOCK)) return 0;
    uint32_t result = 0;
    Series* s = value_series(flags);
    for (uint32_t i = series_index(flags); i < s->length(); ++i)
        if (s->cell_at(i)->is(T_WORD)) result |= bit_of(s->cell_at(i));
    return result;
}

std::string utf8_of(const Cell* value) {
    if (!is_any_string(value->type())) return {};
    Rooted r(*value);
    int32_t n = -1;
    const char* p = string_to_utf8(r.get(), &n);
    return std::string(p, size_t(n));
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
    *x = *y = 0;
    return false;
}

Cell* state_cell(const Cell* face, uint32_t n) {
    const Cell* state = facet(face, "state");
    if (!state->is(T_BLOCK)) return nullptr;
    Series* s = value_series(state);
    uint32_t i = series_index(state) + n - 1;
    return i < s->length() ? s->cell_at(i) : nullptr;
}

uint32_t view_of_face(const Cell* face) {
    const Cell* state = facet(face, "state");
    if (!state->is(T_BLOCK)) return 0;
    Series* s = value_series(state);
    if (s->length() <= series_index(state)) return 0;
    const Cell* h = s->cell_at(series_index(state));
    if (!h->is(T_HANDLE) || h->data1 != HANDLE_WINDOW) return 0;
    return view_find(h->data2) ? h->data2 : 0;
}

namespace {

Cell point_of_pixels(double x, double y) { return make_point2d(float(x / g_dpi_scale), float(y / g_dpi_scale)); }

// ---- input ------------------------------------------------------------------------------------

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

// The inverse for the toolkit's events we make: the modifier and button masks of flag bits.
guint gdk_state_of(uint32_t flags) {
    guint s = 0;
    if (flags & EVT_SHIFT) s |= GDK_SHIFT_MASK;
    if (flags & EVT_CONTROL) s |= GDK_CONTROL_MASK;
    if (flags & EVT_ALT) s |= GDK_MOD1_MASK;
    if (flags & EVT_DOWN) s |= GDK_BUTTON1_MASK;
    if (flags & EVT_MID_DOWN) s |= GDK_BUTTON2_MASK;
    if (flags & EVT_ALT_DOWN) s |= GDK_BUTTON3_MASK;
    return s;
}

// The screen point of a view's pointer origin (pixels): its content's top-left for a window, else
// its widget's. False while the view is not realized.
bool view_origin(const View& v, int* x, int* y) {
    GtkWidget* w = v.window ? v.content : v.widget;
    GdkWindow* gw = gtk_widget_get_window(w);
    if (!gw) return false;
    gdk_window_get_origin(gw, x, y);
    if (!gtk_widget_get_has_window(w)) {
        GtkAllocation a;
        gtk_widget_get_allocation(w, &a);
        *x += a.x;
        *y += a.y;
    }
    return true;
}

// The pointer's position in a view's widget, pixels: where the event happened, or for keys where
// the pointer is.
void pointer_in(uint32_t view, GdkEvent* ev, float* x, float* y) {
    *x = *y = 0;
    View* v = view_find(view);
    if (!v) return;
    double rx, ry;
    if (!ev || !gdk_event_get_root_coords(ev, &rx, &ry)) {
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
        int ix = 0, iy = 0;
        gdk_device_get_position(pointer, nullptr, &ix, &iy);
        rx = ix;
        ry = iy;
    }
    int ox = 0, oy = 0;
    if (!view_origin(*v, &ox, &oy)) return;
    *x = float(rx - ox);
    *y = float(ry - oy);
}

guint32 g_last_press_time = 0;
double g_last_press_x = -1e9, g_last_press_y = -1e9;
bool g_last_press_pending = false;

// The GDK handler in front of gtk_main_do_event: input for our views is translated first, and
// withheld from GTK when a handler answered `stop`.
void on_gdk_event(GdkEvent* ev, gpointer) {
    EventRecord r;
    GtkWidget* target = gtk_get_event_widget(ev);
    r.view = view_of_widget(target);
    if (target && g_object_get_data(G_OBJECT(target), "kel-bar")) r.view = 0;   // a face's scroll bar
    GdkEventType t = gdk_event_get_event_type(ev);
    switch (t) {
    case GDK_KEY_PRESS: case GDK_KEY_RELEASE: {
        // an open menu takes the keys that choose in it: none reaches a face
        if (GtkWidget* grab = gtk_grab_get_current(); grab && GTK_IS_MENU_SHELL(grab)) {
            r.view = 0;
            break;
        }
        GtkWidget* top = target ? gtk_widget_get_toplevel(target) : nullptr;
        if (top && GTK_IS_WINDOW(top)) {
            GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(top));
            if (uint32_t v = view_of_widget(focus ? focus : top)) r.view = v;
        }
        GdkEventKey* k = &ev->key;
        r.kind = t == GDK_KEY_PRESS ? InputKind::KeyPress : InputKind::KeyRelease;
        guint level0 = 0;
        GdkKeymap* map = gdk_keymap_get_for_display(gdk_display_get_default());
        if (!gdk_keymap_translate_keyboard_state(map, k->hardware_keycode, GdkModifierType(0), k->group,
                                                 &level0, nullptr, nullptr, nullptr))
            level0 = k->keyval;
        // a keypad key is the key its number lock makes it: a digit or a movement key
        if (k->keyval >= GDK_KEY_KP_Space && k->keyval <= GDK_KEY_KP_Equal) level0 = k->keyval;
        r.keysym = level0;
        r.character = gdk_keyval_to_unicode(k->keyval);
        r.state = event_flags_of(k->state);
        uint32_t own = level0 == GDK_KEY_Shift_L || level0 == GDK_KEY_Shift_R       ? EVT_SHIFT
                       : level0 == GDK_KEY_Control_L || level0 == GDK_KEY_Control_R ? EVT_CONTROL
                       : level0 == GDK_KEY_Alt_L || level0 == GDK_KEY_Alt_R         ? EVT_ALT
                                                                                    : 0;
        if (t == GDK_KEY_PRESS) r.state |= own;
        else r.state &= ~own;
        pointer_in(r.view, nullptr, &r.x, &r.y);
        if (View* v = view_find(r.view); v && v->im) {
            r.window = view_window_of(r.view);
            bool taken = false;
            guarded([&] { taken = ime_takes_key(r, *v, k); });
            if (taken) return;   // composed: no key rows, nothing for the toolkit
        }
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
            if (g_last_press_pending && b->time - g_last_press_time <= guint32(time) &&
                std::fabs(b->x_root - g_last_press_x) <= distance &&
                std::fabs(b->y_root - g_last_press_y) <= distance) {
                r.kind = InputKind::DoubleClick;
                g_last_press_pending = false;
            } else {
                g_last_press_pending = true;
                g_last_press_time = b->time;
                g_last_press_x = b->x_root;
                g_last_press_y = b->y_root;
            }
        } else if (t == GDK_BUTTON_PRESS) {
            g_last_press_pending = false;
        }
        if (t == GDK_BUTTON_PRESS && r.view) {
            // a view under a text list: the item under the pointer
            if (View* v = view_find(r.view); v && v->inner && GTK_IS_TREE_VIEW(v->inner)) {
                GtkTreePath* path = nullptr;
                if (ev->button.window == gtk_tree_view_get_bin_window(GTK_TREE_VIEW(v->inner)) &&
                    gtk_tree_view_get_path_at_pos(GTK_TREE_VIEW(v->inner), int(b->x), int(b->y), &path,
                                                  nullptr, nullptr, nullptr)) {
                    r.item = gtk_tree_path_get_indices(path)[0];
                    gtk_tree_path_free(path);
                }
            }
        }
        break;
    }
    case GDK_2BUTTON_PRESS: case GDK_3BUTTON_PRESS:
        if (r.view) return;   // made from the press before it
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
        r.state = event_flags_of(s->state);
        if (s->direction == GDK_SCROLL_UP) r.wheel = 120;
        else if (s->direction == GDK_SCROLL_DOWN) r.wheel = -120;
        else if (s->direction == GDK_SCROLL_SMOOTH) r.wheel = int32_t(std::lround(-s->delta_y * 120));
        else break;
        r.kind = InputKind::Wheel;
        pointer_in(r.view, ev, &r.x, &r.y);
        break;
    }
    default:
        break;
    }
    int answer = 1;
    if (r.view && r.kind != InputKind::None) {
        r.window = view_window_of(r.view);
        GdkEvent* outer = g_current_event;
        g_current_event = ev;
        guarded([&] { gui_input_arrived(r, &answer); });
        g_current_event = outer;
    }
    if (answer) gtk_main_do_event(ev);
}

// The deepest window under a screen point that belongs to a view's own widgets or to one holding
// them: where the toolkit would deliver pointer input for the view there. The views of child faces
// are passed over, as input sent to a view is its own.
GdkWindow* window_at(uint32_t view, GtkWidget* widget, GdkWindow* from, double rx, double ry) {
    for (GList* c = gdk_window_peek_children(from); c; c = c->next) {   // topmost first
        GdkWindow* child = GDK_WINDOW(c->data);
        if (!gdk_window_is_viewable(child)) continue;
        int x, y;
        gdk_window_get_origin(child, &x, &y);
        if (rx < x || ry < y || rx >= x + gdk_window_get_width(child) || ry >= y + gdk_window_get_height(child))
            continue;
        gpointer owner = nullptr;
        gdk_window_get_user_data(child, &owner);
        GtkWidget* o = owner && GTK_IS_WIDGET(owner) ? GTK_WIDGET(owner) : nullptr;
        if (!o || (view_of_widget(o) != view && !gtk_widget_is_ancestor(widget, o))) continue;
        return window_at(view, widget, child, rx, ry);
    }
    return from;
}

// Pointer input replayed by send-event-os reaches the window under its point as the toolkit's own
// would, through the toolkit's dispatch (grabs, capture and bubbling included): a press, a
// release, a double click as its second press, a move, a leave, a wheel turn as a smooth scroll.
void replay_pointer(const EventRecord& rec, const View& v) {
    int ox, oy;
    if (!view_origin(v, &ox, &oy)) return;
    GtkWidget* top = gtk_widget_get_toplevel(v.widget);
    GdkWindow* top_window = top ? gtk_widget_get_window(top) : nullptr;
    if (!top_window) return;
    double rx = ox + rec.x, ry = oy + rec.y;
    GdkWindow* gw = window_at(rec.view, v.widget, top_window, rx, ry);
    int wx, wy;
    gdk_window_get_origin(gw, &wx, &wy);
    double x = rx - wx, y = ry - wy;
    guint state = gdk_state_of(rec.state);
    GdkEvent* ev;
    switch (rec.kind) {
    case InputKind::ButtonPress: case InputKind::ButtonRelease: case InputKind::DoubleClick:
        ev = gdk_event_new(rec.kind == InputKind::ButtonRelease ? GDK_BUTTON_RELEASE : GDK_BUTTON_PRESS);
        ev->button.x = x, ev->button.y = y, ev->button.x_root = rx, ev->button.y_root = ry;
        ev->button.state = state;
        ev->button.button = rec.button;
        break;
    case InputKind::Motion:
        ev = gdk_event_new(GDK_MOTION_NOTIFY);
        ev->motion.x = x, ev->motion.y = y, ev->motion.x_root = rx, ev->motion.y_root = ry;
        ev->motion.state = state;
        break;
    case InputKind::Leave:
        ev = gdk_event_new(GDK_LEAVE_NOTIFY);
        ev->crossing.x = x, ev->crossing.y = y, ev->crossing.x_root = rx, ev->crossing.y_root = ry;
        ev->crossing.state = state;
        ev->crossing.mode = GDK_CROSSING_NORMAL;
        ev->crossing.detail = GDK_NOTIFY_ANCESTOR;
        break;
    case InputKind::Wheel:
        if (!rec.wheel) return;
        ev = gdk_event_new(GDK_SCROLL);
        ev->scroll.x = x, ev->scroll.y = y, ev->scroll.x_root = rx, ev->scroll.y_root = ry;
        ev->scroll.state = state;
        ev->scroll.direction = GDK_SCROLL_SMOOTH;
        ev->scroll.delta_y = -rec.wheel / 120.0;   // a notch up is 120
        break;
    default: return;
    }
    ev->any.window = GDK_WINDOW(g_object_ref(gw));
    ev->any.send_event = TRUE;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    gdk_event_set_device(ev, pointer);
    gdk_event_set_source_device(ev, pointer);
    gtk_main_do_event(ev);
    gdk_event_free(ev);
}

// Input replayed by send-event-os reaches its widget as the toolkit's own would. A character
// (`key`) is pressed into it, a release released; the key-down of a character key yields nothing
// (the character comes with `key`). Pointer input goes to the window under its point.
void replay_default(const EventRecord& rec) {
    View* v = view_find(rec.view);
    if (!v) return;
    if (rec.kind != InputKind::Char && rec.kind != InputKind::KeyPress && rec.kind != InputKind::KeyRelease)
        return replay_pointer(rec, *v);
    GtkWidget* w = v->inner ? v->inner : v->widget;
    GdkWindow* gw = gtk_widget_get_window(w);
    if (!gw) return;
    guint keyval;
    GdkEventType type;
    switch (rec.kind) {
    case InputKind::Char: keyval = gdk_unicode_to_keyval(rec.character), type = GDK_KEY_PRESS; break;
    case InputKind::KeyPress:
        if (gdk_keyval_to_unicode(rec.keysym)) return;
        keyval = rec.keysym, type = GDK_KEY_PRESS;
        break;
    default: keyval = rec.keysym, type = GDK_KEY_RELEASE; break;
    }
    GdkEvent* ev = gdk_event_new(type);
    ev->key.window = GDK_WINDOW(g_object_ref(gw));
    ev->key.send_event = TRUE;
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.keyval = keyval;
    ev->key.state = gdk_state_of(rec.state & (EVT_SHIFT | EVT_CONTROL | EVT_ALT));
    GdkDisplay* d = gdk_display_get_default();
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(d), keyval, &keys, &n) && n > 0) {
        ev->key.hardware_keycode = guint16(keys[0].keycode);
        ev->key.group = guint8(keys[0].group);
    }
    g_free(keys);
    gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(d)));
    gtk_widget_event(w, ev);
    gdk_event_free(ev);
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

bool context_menu(uint32_t view) { return menu_context(view, g_current_event); }

// ---- signals ------------------------------------------------------------------------------------

int dispatch(uint32_t view, uint32_t type, uint32_t code = 0) { return gui_dispatch_plain(view, type, code); }

gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer) {
    guarded([&] {
        // a stop ends the loop waiting for the window, unless closing it already did (the
        // window left its screen with its loop flag: the dispatch has posted that quit)
        int32_t level = g_loop.level;
        if (!dispatch(view_of_widget(w), ET_CLOSE) && g_loop.level >= level) gui_post_quit();
    });
    return TRUE;   // the window stays: it goes by destroy-reze only
}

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

// The root window's `selected` facet: the face a control event is about.
void select_in_window(uint32_t view) {
    uint32_t window = view_window_of(view);
    if (!window || window == view) return;
    Cell root = gui_view_face(window);
    facet_set(&root, "selected", gui_view_face(view));
}

void on_clicked(GtkWidget* w, gpointer) {
    guarded([&] {
        uint32_t view = view_of_widget(w);
        select_in_window(view);
        dispatch(view, ET_CLICK);
    });
}

// Check state from the widget into `data`: none for the indeterminate state.
Cell check_state(GtkToggleButton* b) {
    if (gtk_toggle_button_get_inconsistent(b)) return make_none();
    return make_logic(gtk_toggle_button_get_active(b));
}

void on_toggled(GtkWidget* w, gpointer);

void set_check_state(GtkWidget* w, const Cell* face, uint32_t flags) {
    if (!GTK_IS_TOGGLE_BUTTON(w)) return;
    const Cell* data = facet(face, "data");
    g_signal_handlers_block_by_func(w, reinterpret_cast<gpointer>(on_toggled), nullptr);
    bool tri = (flags & FF_TRI_STATE) && data->is(T_NONE);
    gtk_toggle_button_set_inconsistent(GTK_TOGGLE_BUTTON(w), tri);
    bool on = data->is(T_LOGIC) ? data->data1 != 0 : !data->is(T_NONE);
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
            Cell next = data->is(T_LOGIC) && data->data1 ? make_none()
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

void text_changed(uint32_t view) {
    View* v = view_find(view);
    if (!v) return;
    Rooted face(gui_view_face(view));
    if (!(v->flags & FF_NO_SYNC)) gui_read_text_back(face.get());
    dispatch(view, ET_CHANGE);
}

void on_entry_changed(GtkWidget* w, gpointer) {
    guarded([&] { text_changed(view_of_widget(w)); });
}

void on_buffer_changed(GtkTextBuffer*, gpointer view) {
    guarded([&] { text_changed(uint32_t(uintptr_t(view))); });
}

// A list's selection: `select` with the index, then, when the face's `selected` still differs,
// `selected` and `change`.
void selection_changed(uint32_t view, int index) {
    if (index < 0) return;
    Rooted face(gui_view_face(view));
    const Cell* selected = facet(face.get(), "selected");
    if (selected->is(T_INTEGER) && int32_t(selected->data2) == index + 1) return;
    int answer = dispatch(view, ET_SELECT, uint32_t(index + 1) & 0xFFFF);
    if (!view_find(view)) return;
    selected = facet(face.get(), "selected");
    if (selected->is(T_INTEGER) && int32_t(selected->data2) == index + 1) return;
    facet_set(face.get(), "selected", make_integer(index + 1));
    if (answer == 1) dispatch(view, ET_CHANGE);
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
        if (!selected->is(T_INTEGER) || int32_t(selected->data2) < 1) gtk_tree_selection_unselect_all(sel);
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

// Fills the clip with a colour tuple (its fourth byte the transparency); anything else paints
// nothing.
void paint_color(cairo_t* cr, const Cell& color) {
    if (!color.is(T_TUPLE) || tuple_length(&color) < 3) return;
    const uint8_t* b = tuple_bytes(&color);
    double alpha = tuple_length(&color) >= 4 ? (255 - b[3]) / 255.0 : 1.0;
    cairo_set_source_rgba(cr, b[0] / 255.0, b[1] / 255.0, b[2] / 255.0, alpha);
    cairo_paint(cr);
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

// A base face, a panel or a window's content: the face's colour under its children (none shows
// what lies below); a base face also its image, stretched, and its text; then `drawing`.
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
        draw_face_paint(cr, face.get(), g_dpi_scale, [&] { dispatch(view, ET_DRAWING); }, kept.frame ? &kept : nullptr);
    });
    return FALSE;
}

// ---- applying facets ----------------------------------------------------------------------------

void apply_css_color(GtkWidget* w, const Cell* color) {
    GtkStyleContext* ctx = gtk_widget_get_style_context(w);
    if (auto* old = static_cast<GtkStyleProvider*>(g_object_get_data(G_OBJECT(w), "kel-css"))) {
        gtk_style_context_remove_provider(ctx, old);
        g_object_set_data(G_OBJECT(w), "kel-css", nullptr);
    }
    if (!color->is(T_TUPLE) || tuple_length(color) < 3) return;
    const uint8_t* b = tuple_bytes(color);
    char css[160];
    double alpha = tuple_length(color) >= 4 ? (255 - b[3]) / 255.0 : 1.0;
    std::snprintf(css, sizeof css, "* { background-color: rgba(%u,%u,%u,%.3f); background-image: none; }",
                  b[0], b[1], b[2], alpha);
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p, css, -1, nullptr);
    gtk_style_context_add_provider(ctx, GTK_STYLE_PROVIDER(p), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_set_data_full(G_OBJECT(w), "kel-css", p, g_object_unref);
}

void apply_position(View& v, const Cell* face) {
    double x, y;
    pair_of(facet(face, "offset"), &x, &y);
    if (v.window) {
        gtk_window_move(GTK_WINDOW(v.widget), px(x), px(y));
        return;
    }
    View* parent = view_find(v.parent);
    if (parent && v.linked && tab_page_place(v, face, *parent)) return;
    if (!parent || !parent->content || !v.linked) return;
    GtkLayout* layout = GTK_LAYOUT(parent->content);
    if (gtk_widget_get_parent(v.widget) == GTK_WIDGET(layout)) gtk_layout_move(layout, v.widget, px(x), px(y));
    else gtk_layout_put(layout, v.widget, px(x), px(y));
}

void apply_size(View& v, const Cell* face) {
    double w, h;
    const Cell* size = facet(face, "size");
    bool sized = pair_of(size, &w, &h);
    v.size_is_pair = size->is(T_PAIR);
    if (!sized) return;
    if (v.window) {
        if (w < 0) w = 200;   // a negative width or height is taken as 200
        if (h < 0) h = 200;
        gtk_widget_set_size_request(v.content, px(w), px(h));
        // the face's size is the content's: a menu bar comes on top of it
        int bar = 0;
        if (v.menu_bar) gtk_widget_get_preferred_height(v.menu_bar, &bar, nullptr);
        gtk_window_resize(GTK_WINDOW(v.widget), std::max(1, px(w)), std::max(1, px(h)) + bar);
        return;
    }
    gtk_widget_set_size_request(v.widget, std::max(0, px(w)), std::max(0, px(h)));
    if (face_type_is(v, "slider") || face_type_is(v, "progress")) {
        if (face_type_is(v, "slider")) {
            double length = std::max(w, h);
            gtk_range_set_range(GTK_RANGE(v.widget), 0, std::max(1.0, length));
        }
    }
}

void apply_text(View& v, const Cell* face) {
    std::string text = utf8_of(facet(face, "text"));
    const char* s = text.c_str();
    GtkWidget* w = v.inner ? v.inner : v.widget;
    if (GTK_IS_ENTRY(w)) {
        if (std::strcmp(gtk_entry_get_text(GTK_ENTRY(w)), s) != 0) {
            g_signal_handlers_block_by_func(w, reinterpret_cast<gpointer>(on_entry_changed), nullptr);
            gtk_entry_set_text(GTK_ENTRY(w), s);
            g_signal_handlers_unblock_by_func(w, reinterpret_cast<gpointer>(on_entry_changed), nullptr);
        }
    } else if (GTK_IS_LABEL(w)) {
        gtk_label_set_text(GTK_LABEL(w), s);
    } else if (GTK_IS_BUTTON(w)) {
        gtk_button_set_label(GTK_BUTTON(w), mnemonic_label(text).c_str());
        gtk_button_set_use_underline(GTK_BUTTON(w), TRUE);
    } else if (GTK_IS_TEXT_VIEW(w)) {
        GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
        GtkTextIter from, to;
        gtk_text_buffer_get_bounds(b, &from, &to);
        gchar* now = gtk_text_buffer_get_text(b, &from, &to, FALSE);
        if (std::strcmp(now, s) != 0) {
            g_signal_handlers_block_matched(b, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                            reinterpret_cast<gpointer>(on_buffer_changed), nullptr);
            gtk_text_buffer_set_text(b, s, -1);
            g_signal_handlers_unblock_matched(b, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                              reinterpret_cast<gpointer>(on_buffer_changed), nullptr);
        }
        g_free(now);
    } else if (GTK_IS_WINDOW(w)) {
        gtk_window_set_title(GTK_WINDOW(w), s);
    } else if (GTK_IS_FRAME(w)) {
        gtk_frame_set_label(GTK_FRAME(w), text.empty() ? nullptr : s);
    } else if (GTK_IS_COMBO_BOX(w) && gtk_combo_box_get_has_entry(GTK_COMBO_BOX(w))) {
        GtkEntry* e = GTK_ENTRY(gtk_bin_get_child(GTK_BIN(w)));
        if (std::strcmp(gtk_entry_get_text(e), s) != 0) gtk_entry_set_text(e, s);
    } else {
        gtk_widget_queue_draw(w);   // a base face paints its text
    }
}

// The text cells of a `data` block, as items; a list also takes them from a hash! or a map! (its
// keys and values in order, removed entries passed over).
std::vector<std::string> items_of(const Cell* face, bool list = false) {
    std::vector<std::string> items;
    const Cell* data = facet(face, "data");
    bool map = list && data->is(T_MAP);
    if (!data->is(T_BLOCK) && !(list && data->is(T_HASH)) && !map) return items;
    Rooted d(*data);
    auto cells = [&] { return map ? node_series(d->data2) : value_series(d.get()); };
    for (uint32_t i = map ? 0 : series_index(d.get()); i < cells()->length(); ++i) {
        if (map && i % 2 == 0 && i + 1 < cells()->length() && cells()->cell_at(i + 1)->header == 0) {
            ++i;   // a removed entry
            continue;
        }
        Cell c = *cells()->cell_at(i);
        if (is_any_string(c.type())) items.push_back(utf8_of(&c));
    }
    return items;
}

void apply_selected(View& v, const Cell* face);

void apply_data(View& v, const Cell* face) {
    GtkWidget* w = v.inner ? v.inner : v.widget;
    const Cell* data = facet(face, "data");
    if (face_type_is(v, "radio")) {
        bool on = data->is(T_LOGIC) ? data->data1 != 0 : !data->is(T_NONE);   // as a check's state
        g_signal_handlers_block_by_func(v.widget, reinterpret_cast<gpointer>(on_toggled), nullptr);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(on ? v.widget : v.other), TRUE);
        g_signal_handlers_unblock_by_func(v.widget, reinterpret_cast<gpointer>(on_toggled), nullptr);
    } else if (face_type_is(v, "check") || face_type_is(v, "toggle")) {
        set_check_state(w, face, face_type_is(v, "check") ? v.flags : 0);   // three states: checks only
    } else if (face_type_is(v, "slider") || face_type_is(v, "progress")) {
        double d = data->is(T_FLOAT) || data->is(T_PERCENT) ? std::clamp(data->get_float(), 0.0, 1.0) : 0.0;
        if (face_type_is(v, "progress")) {
            gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w), d);
        } else {
            GtkAdjustment* a = gtk_range_get_adjustment(GTK_RANGE(w));
            g_signal_handlers_block_by_func(w, reinterpret_cast<gpointer>(on_value_changed), nullptr);
            gtk_range_set_value(GTK_RANGE(w), d * gtk_adjustment_get_upper(a));
            g_signal_handlers_unblock_by_func(w, reinterpret_cast<gpointer>(on_value_changed), nullptr);
        }
    } else if (face_type_is(v, "text-list")) {
        std::vector<std::string> items = items_of(face, true);
        GtkListStore* store = GTK_LIST_STORE(gtk_tree_view_get_model(GTK_TREE_VIEW(w)));
        GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(w));
        hold_selection(sel, true);
        gtk_list_store_clear(store);
        for (const std::string& s : items) {
            GtkTreeIter it;
            gtk_list_store_append(store, &it);
            gtk_list_store_set(store, &it, 0, s.c_str(), -1);
        }
        hold_selection(sel, false);
        if (!facet(face, "selected")->is(T_INTEGER)) facet_set(face, "selected", make_integer(-1));
        apply_selected(v, face);
    } else if (face_type_is(v, "drop-down") || face_type_is(v, "drop-list")) {
        std::vector<std::string> items = items_of(face);
        g_signal_handlers_block_by_func(w, reinterpret_cast<gpointer>(on_combo_changed), nullptr);
        gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(w));
        for (const std::string& s : items) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(w), s.c_str());
        g_signal_handlers_unblock_by_func(w, reinterpret_cast<gpointer>(on_combo_changed), nullptr);
        // the item of `selected`; a drop-down with a string text shows that text instead
        apply_selected(v, face);
        if (face_type_is(v, "drop-down") && facet(face, "text")->is(T_STRING)) apply_text(v, face);
    } else if (face_type_is(v, "calendar")) {
        calendar_apply(v, face);
    } else if (face_type_is(v, "scroller")) {
        scroller_apply_data(v, face);
    } else if (face_type_is(v, "tab-panel")) {
        tabs_fill(view_of_widget(v.widget), face);
    } else if (face_type_is(v, "rich-text")) {
        gtk_widget_queue_draw(w);
    }
}

void apply_selected(View& v, const Cell* face) {
    GtkWidget* w = v.inner ? v.inner : v.widget;
    const Cell* selected = facet(face, "selected");
    int32_t i = selected->is(T_INTEGER) ? int32_t(selected->data2) : 0;
    if (face_type_is(v, "text-list")) {
        GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(w));
        hold_selection(sel, true);
        if (i > 0) {
            GtkTreePath* path = gtk_tree_path_new_from_indices(i - 1, -1);
            gtk_tree_selection_select_path(sel, path);
            gtk_tree_path_free(path);
        } else {
            gtk_tree_selection_unselect_all(sel);
        }
        hold_selection(sel, false);
    } else if (face_type_is(v, "drop-down") || face_type_is(v, "drop-list")) {
        g_signal_handlers_block_by_func(w, reinterpret_cast<gpointer>(on_combo_changed), nullptr);
        gtk_combo_box_set_active(GTK_COMBO_BOX(w), i - 1);
        g_signal_handlers_unblock_by_func(w, reinterpret_cast<gpointer>(on_combo_changed), nullptr);
    } else if (face_type_is(v, "field")) {
        double a, b;
        if (selected->is(T_PAIR) && pair_of(selected, &a, &b)) {
            // either order selects the same characters
            int from = int(std::min(a, b)), to = int(std::max(a, b));
            gtk_editable_select_region(GTK_EDITABLE(w), from - 1, to);
        } else {
            gtk_editable_select_region(GTK_EDITABLE(w), 0, 0);
        }
    } else if (face_type_is(v, "area")) {
        GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
        double a, b;
        GtkTextIter s, e;
        if (selected->is(T_PAIR) && pair_of(selected, &a, &b)) {
            gtk_text_buffer_get_iter_at_offset(buf, &s, int(std::min(a, b)) - 1);
            gtk_text_buffer_get_iter_at_offset(buf, &e, int(std::max(a, b)));
        } else {
            gtk_text_buffer_get_start_iter(buf, &s);
            e = s;
        }
        gtk_text_buffer_select_range(buf, &s, &e);
    } else if (face_type_is(v, "tab-panel")) {
        tabs_select(view_of_widget(v.widget), face);
    } else if (face_type_is(v, "scroller")) {
        scroller_apply_selected(v, face);
    } else if (v.window) {
        if (uint32_t target = view_of_face(selected)) gtk_widget_grab_focus(view_find(target)->inner ? view_find(target)->inner : view_find(target)->widget);
    }
}

// A window made insensitive loses its focus widget (as under a modal window): it is kept, and
// given back when the window is enabled again, so keys go where they went before.
void apply_enabled(View& v, const Cell* face) {
    const Cell* enabled = facet(face, "enabled?");
    bool on = !enabled->is(T_LOGIC) || enabled->data1;
    if (v.window && !on && gtk_widget_is_sensitive(v.widget)) {
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(v.widget));
        v.focus_view = focus ? view_of_widget(focus) : 0;
    }
    gtk_widget_set_sensitive(v.widget, on);
    if (v.window && on && v.focus_view) {
        View* f = view_find(v.focus_view);
        v.focus_view = 0;
        if (f && !gtk_window_get_focus(GTK_WINDOW(v.widget))) gtk_widget_grab_focus(f->inner ? f->inner : f->widget);
    }
}

void apply_visible(View& v, const Cell* face) {
    const Cell* visible = facet(face, "visible?");
    bool show = !visible->is(T_LOGIC) || visible->data1;
    if (v.window && !show) gtk_widget_hide(v.widget);
    else if (v.window) gtk_widget_show(v.widget);
    else gtk_widget_set_visible(v.widget, show && v.linked);
}

void apply_flags(View& v, const Cell* face) {
    v.flags = face_flags(face);
    if (face_type_is(v, "field")) {
        gtk_entry_set_visibility(GTK_ENTRY(v.widget), !(v.flags & FF_PASSWORD));
        if (v.flags & FF_PASSWORD) gtk_entry_set_invisible_char(GTK_ENTRY(v.widget), 9679);
    }
}

void apply_rate(uint32_t view, View& v, const Cell* face) {
    Cell rate = *facet(face, "rate");
    int32_t ms = gui_rate_period(&rate);   // raises before the timer there changes
    if (v.timer) g_source_remove(v.timer);
    v.timer = 0;
    if (ms > 0) v.timer = g_timeout_add(guint(ms), on_timer, reinterpret_cast<gpointer>(uintptr_t(view)));
}

void apply_menu(uint32_t view, View& v, const Cell* face) {
    if (!v.window) return;
    if (v.menu_bar) gtk_widget_destroy(v.menu_bar);
    v.menu_bar = nullptr;
    if (!menu_is_bar(face)) return;
    Cell menu = *facet(face, "menu");
    GtkWidget* bar = menu_build(&menu, view, true);
    View* now = view_find(view);
    if (!now) return;
    now->menu_bar = bar;
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(now->widget));
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
    // the content keeps its size: the window grows by the bar
    GtkAllocation a;
    gtk_widget_get_allocation(now->content, &a);
    if (a.width > 1 && a.height > 1) gtk_widget_set_size_request(now->content, a.width, a.height);
}

void apply_cursor(View& v, const Cell* face) {
    // the previous cursor goes first: a face whose options no longer name one shows the default
    g_object_set_data(G_OBJECT(v.widget), "kel-cursor", nullptr);
    if (GdkWindow* w = gtk_widget_get_window(v.widget)) gdk_window_set_cursor(w, nullptr);
    const Cell* options = facet(face, "options");
    if (!options->is(T_BLOCK)) return;
    Series* s = value_series(options);
    uint32_t n = s->length() - std::min(s->length(), series_index(options));
    if (n % 2) return;
    for (uint32_t i = series_index(options); i + 1 < s->length(); i += 2) {
        const Cell* key = s->cell_at(i);
        const Cell* value = s->cell_at(i + 1);
        if (!is_any_word(key->type()) || !same_sym(key->data2, sym("cursor"))) continue;
        GdkDisplay* d = gdk_display_get_default();
        GdkCursor* cursor = nullptr;
        if (value->is(T_WORD)) {
            struct Name {
                const char* word;
                const char* name;
            };
            static const Name names[] = {{"I-beam", "text"}, {"hand", "pointer"}, {"cross", "crosshair"},
                                         {"resize-ns", "ns-resize"}, {"resize-ew", "ew-resize"},
                                         {"resize-we", "ew-resize"}};
            const char* name = "default";
            for (const Name& nm : names)
                if (same_sym(value->data2, sym(nm.word))) name = nm.name;
            cursor = gdk_cursor_new_from_name(d, name);
        } else if (value->is(T_IMAGE) && image_width(value) && image_height(value)) {
            // a surface over the image's premultiplied form: no copy
            const uint32_t* px = platform_image_source(value, true);
            int iw = int(image_width(value)), ih = int(image_height(value));
            cairo_surface_t* surface = cairo_image_surface_create_for_data(
                reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(px)), CAIRO_FORMAT_ARGB32, iw, ih, iw * 4);
            cursor = gdk_cursor_new_from_surface(d, surface, 0, 0);
            cairo_surface_destroy(surface);
        }
        if (!cursor) continue;
        g_object_set_data_full(G_OBJECT(v.widget), "kel-cursor", cursor, g_object_unref);
        if (GdkWindow* w = gtk_widget_get_window(v.widget)) gdk_window_set_cursor(w, cursor);
    }
}

void on_realize_cursor(GtkWidget* w, gpointer) {
    if (auto* c = static_cast<GdkCursor*>(g_object_get_data(G_OBJECT(w), "kel-cursor")))
        gdk_window_set_cursor(gtk_widget_get_window(w), c);
}

void link_child(uint32_t owner, Cell* child_face, bool link);

// Children restacked in pane order: each is taken out of the owner's content and put back.
void restack(View& owner, const Cell* face) {
    if (!owner.content) return;
    Rooted pane(*facet(face, "pane"));
    if (!pane->is(T_BLOCK)) return;
    std::vector<uint32_t> order;
    for (uint32_t i = series_index(pane.get()); i < value_series(pane.get())->length(); ++i) {
        Cell f = *value_series(pane.get())->cell_at(i);
        if (uint32_t c = view_of_face(&f)) order.push_back(c);
    }
    GtkContainer* content = GTK_CONTAINER(owner.content);
    for (uint32_t c : order) {
        View* v = view_find(c);
        if (!v || !v->linked || gtk_widget_get_parent(v->widget) != owner.content) continue;
        int x = 0, y = 0;
        gtk_container_child_get(content, v->widget, "x", &x, "y", &y, nullptr);
        gtk_container_remove(content, v->widget);   // the view keeps its own reference
        gtk_layout_put(GTK_LAYOUT(owner.content), v->widget, x, y);
    }
}

// Applies the facets whose change bits are set, except those of keep_mask, which stay in state/2.
void update_view_facets(uint32_t view, Rooted& face, uint32_t keep_mask) {
    if (View* v = view_find(view); v && face_type_is(*v, "rich-text")) {
        // a rich-text face's handles block: its last cell, when a logic!, marks the layout stale
        const Cell* handles = facet(face.get(), "handles");
        if (handles->is(T_BLOCK)) {
            Series* s = value_series(handles);
            if (s->length() > series_index(handles)) {
                Cell* last = s->cell_at(s->length() - 1);
                if (last->is(T_LOGIC)) last->data1 = 1;
            }
        }
    }
    Cell* flags_cell = state_cell(face.get(), 2);
    if (!flags_cell || !flags_cell->is(T_INTEGER)) return;
    uint32_t flags = flags_cell->data2;
    uint32_t apply = flags & ~keep_mask;
    flags_cell->data2 = flags & keep_mask;
    try {
        auto v = [&]() -> View& { return g_views.at(view); };
        if (apply & CF_OFFSET) apply_position(v(), face.get());
        if (apply & CF_SIZE) apply_size(v(), face.get());
        if (apply & CF_TEXT) apply_text(v(), face.get());
        if (apply & (CF_DATA | CF_SIZE)) apply_data(v(), face.get());
        if (apply & CF_ENABLED) apply_enabled(v(), face.get());
        if (apply & CF_VISIBLE) apply_visible(v(), face.get());
        if (apply & CF_SELECTED) {
            apply_selected(v(), face.get());
            // a window's `selected` set to none: the window itself has the focus, none of its faces
            if (v().window && facet(face.get(), "selected")->is(T_NONE))
                gtk_window_set_focus(GTK_WINDOW(v().widget), nullptr);
        }
        if (apply & CF_FLAGS) {
            apply_flags(v(), face.get());
            if (face_type_is(v(), "field")) gtk_widget_grab_focus(v().widget);   // typing goes on there
        }
        if ((apply & CF_IMAGE) && (face_type_is(v(), "button") || face_type_is(v(), "toggle")))
            button_images(v(), face.get());
        if (apply & (CF_DRAW | CF_COLOR | CF_FONT | CF_PARA | CF_IMAGE)) {
            if (!v().content) apply_css_color(v().widget, facet(face.get(), "color"));
            gtk_widget_queue_draw(v().content ? v().content : v().widget);
        }
        if (apply & CF_PANE) restack(v(), face.get());
        if (apply & CF_RATE) apply_rate(view, v(), face.get());
        if (apply & CF_MENU) apply_menu(view, v(), face.get());
        if (apply & CF_OPTIONS) apply_cursor(v(), face.get());
        if (apply & CF_FONT) font_apply(view, face.get());
        if (apply & CF_PARA) para_apply(view, face.get());
        if (apply & (CF_SELECTED | CF_IMAGE)) camera_update(view, face.get(), apply);
    } catch (KelThrow&) {
        // the change flags come back, so a later update applies them again
        if (Cell* c = state_cell(face.get(), 2); c && c->is(T_INTEGER)) c->data2 = flags;
        throw;
    }
}

void apply_all(uint32_t view, Rooted& face) {
    auto v = [&]() -> View& { return g_views.at(view); };
    apply_flags(v(), face.get());
    apply_size(v(), face.get());
    apply_position(v(), face.get());
    apply_text(v(), face.get());
    apply_data(v(), face.get());
    if (face_type_is(v(), "field") || face_type_is(v(), "area")) apply_selected(v(), face.get());
    if (face_type_is(v(), "button") || face_type_is(v(), "toggle")) button_images(v(), face.get());
    apply_enabled(v(), face.get());
    if (!v().content) apply_css_color(v().widget, facet(face.get(), "color"));
    apply_cursor(v(), face.get());
    if (!v().window) apply_visible(v(), face.get());
    font_apply(view, face.get());
    para_apply(view, face.get());
    camera_setup(view, face.get());
    if (!facet(face.get(), "rate")->is(T_NONE)) apply_rate(view, v(), face.get());
}

// An area's or a list's scrolled window: framed unless the face's flags hold no-border.
GtkWidget* scrolled(GtkWidget* inner, uint32_t flags) {
    GtkWidget* s = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(s), flags & FF_NO_BORDER ? GTK_SHADOW_NONE : GTK_SHADOW_IN);
    gtk_container_add(GTK_CONTAINER(s), inner);
    gtk_widget_show(inner);
    return s;
}

// A text or entry face's view is as wide as its face, even where its widget would want more (a
// button's label, an entry's least width): the layout gave each child its least size, and these
// views take their face's width back here. Their height, and the size of the widgets drawn from
// parts of fixed size (sliders, bars, checks), stay the toolkit's.
void on_children_allocate(GtkWidget* layout, GdkRectangle*, gpointer) {
    static const char* const narrowed[] = {"text", "field", "area", "text-list", "button", "toggle",
                                           "drop-down", "drop-list"};
    GList* children = gtk_container_get_children(GTK_CONTAINER(layout));
    for (GList* l = children; l; l = l->next) {
        GtkWidget* child = GTK_WIDGET(l->data);
        View* v = view_find(view_of_widget(child));
        if (!v || v->widget != child || !gtk_widget_get_visible(child)) continue;
        if (std::none_of(std::begin(narrowed), std::end(narrowed), [&](const char* t) { return face_type_is(*v, t); }))
            continue;
        int w = -1, h = -1;
        gtk_widget_get_size_request(child, &w, &h);
        GtkAllocation a;
        gtk_widget_get_allocation(child, &a);
        if (w < 0 || a.width == w) continue;
        a.width = w;
        gtk_widget_size_allocate(child, &a);
    }
    g_list_free(children);
}

// Where children go: a GtkLayout, whose size is its own and not its children's (children
// beyond it are clipped, as the face model has them), painted by on_draw.
GtkWidget* drawn_fixed() {
    GtkWidget* w = gtk_layout_new(nullptr, nullptr);
    g_signal_connect(w, "draw", G_CALLBACK(on_draw), nullptr);
    g_signal_connect_after(w, "size-allocate", G_CALLBACK(on_children_allocate), nullptr);
    return w;
}

void watch_focus(GtkWidget* w) {
    g_signal_connect(w, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
    g_signal_connect(w, "focus-out-event", G_CALLBACK(on_focus_out), nullptr);
}

// The window that owns a new modal one: the active window; else (no window manager gave one the
// focus) the visible window last shown or focused.
GtkWindow* modal_owner(GtkWidget* modal) {
    GtkWindow* owner = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        GtkWidget* w = GTK_WIDGET(l->data);
        if (w == modal || !gtk_widget_get_visible(w)) continue;
        if (gtk_window_is_active(GTK_WINDOW(w))) {
            owner = GTK_WINDOW(w);
            break;
        }
        if (g_last_window && uintptr_t(g_object_get_data(G_OBJECT(w), "kel-view")) == g_last_window)
            owner = GTK_WINDOW(w);
    }
    g_list_free(tops);
    return owner;
}

// The widget of a face type; null for a type we do not know.
GtkWidget* make_widget(uint32_t view, View& v, const Cell* face) {
    auto is = [&](const char* n) { return face_type_is(v, n); };
    double fw = 0, fh = 0;
    pair_of(facet(face, "size"), &fw, &fh);
    bool vertical = fh > fw;
    if (is("window")) {
        GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (PangoContext* ctx = text_context()) gtk_widget_set_font_map(win, pango_context_get_font_map(ctx));
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        v.content = drawn_fixed();
        gtk_box_pack_end(GTK_BOX(box), v.content, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(win), box);
        gtk_widget_show(box);
        gtk_widget_show(v.content);
        v.window = true;
        gtk_window_set_resizable(GTK_WINDOW(win), (v.flags & FF_RESIZE) != 0);
        if (v.flags & FF_RESIZE) g_signal_connect(v.content, "size-allocate", G_CALLBACK(on_content_sized), nullptr);
        if (v.flags & (FF_NO_TITLE | FF_NO_BORDER)) gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
        if (v.flags & FF_NO_BUTTONS) gtk_window_set_deletable(GTK_WINDOW(win), FALSE);
        if (v.flags & (FF_NO_MIN | FF_NO_MAX)) {
            // what the window manager may not do to it (the toolkit sets only the close); the
            // functions named next to "all" are the ones taken away
            g_signal_connect(win, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer flags_p) {
                uint32_t flags = uint32_t(uintptr_t(flags_p));
                int taken = GDK_FUNC_ALL;
                if (flags & FF_NO_MIN) taken |= GDK_FUNC_MINIMIZE;
                if (flags & FF_NO_MAX) taken |= GDK_FUNC_MAXIMIZE;
                if (flags & FF_NO_BUTTONS) taken |= GDK_FUNC_CLOSE;
                gdk_window_set_functions(gtk_widget_get_window(w), GdkWMFunction(taken));
            }), reinterpret_cast<gpointer>(uintptr_t(v.flags)));
        }
        if (v.flags & FF_POPUP) gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_UTILITY);
        if (v.flags & FF_MODAL) {
            gtk_window_set_modal(GTK_WINDOW(win), TRUE);
            if (GtkWindow* owner = modal_owner(win)) gtk_window_set_transient_for(GTK_WINDOW(win), owner);
        } else if (View* parent = view_find(v.parent); parent && parent->window) {
            gtk_window_set_transient_for(GTK_WINDOW(win), GTK_WINDOW(parent->widget));
        }
        g_signal_connect(win, "show", G_CALLBACK(+[](GtkWidget* w, gpointer) {
            g_last_window = view_of_widget(w);
        }), nullptr);
        // a window going away hands that role back to its owner
        auto* gone = +[](GtkWidget* w, gpointer) {
            if (view_of_widget(w) != g_last_window) return;
            GtkWindow* owner = gtk_window_get_transient_for(GTK_WINDOW(w));
            g_last_window = owner ? view_of_widget(GTK_WIDGET(owner)) : 0;
        };
        g_signal_connect(win, "hide", G_CALLBACK(gone), nullptr);
        g_signal_connect(win, "destroy", G_CALLBACK(gone), nullptr);
        g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), nullptr);
        g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), nullptr);
        g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), nullptr);
        g_signal_connect(v.content, "size-allocate", G_CALLBACK(on_content_allocate), nullptr);
        gtk_widget_add_events(win, GDK_STRUCTURE_MASK);
        watch_focus(win);
        return win;
    }
    if (is("panel")) return v.content = drawn_fixed();
    if (is("group-box")) {
        // the children lie over the whole frame, its label included, as the layout places them
        GtkWidget* overlay = gtk_overlay_new();
        g_signal_connect(overlay, "draw", G_CALLBACK(on_group_box_draw), nullptr);
        v.inner = gtk_frame_new(nullptr);
        gtk_container_add(GTK_CONTAINER(overlay), v.inner);
        gtk_widget_show(v.inner);
        v.content = drawn_fixed();
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), v.content);
        gtk_widget_show(v.content);
        return overlay;
    }
    if (is("base") || is("rich-text") || is("camera")) {
        GtkWidget* w = drawn_fixed();
        gtk_widget_set_app_paintable(w, TRUE);
        gtk_widget_add_events(w, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                     GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_SCROLL_MASK |
                                     GDK_SMOOTH_SCROLL_MASK | GDK_LEAVE_NOTIFY_MASK |
                                     GDK_ENTER_NOTIFY_MASK | GDK_FOCUS_CHANGE_MASK);
        gtk_widget_set_can_focus(w, TRUE);
        // keys are the face's own: Tab and the arrows never move the toolkit's focus away from it
        g_signal_connect(w, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { return TRUE; }), nullptr);
        watch_focus(w);
        if (!is("camera")) ime_attach(view, v, w);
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
        if (v.flags & FF_NO_BORDER) {
            // no edge, its background kept (a flat entry would show what lies below)
            GtkCssProvider* css = gtk_css_provider_new();
            gtk_css_provider_load_from_data(css, "* { border-width: 0; border-radius: 0; box-shadow: none; }", -1, nullptr);
            gtk_style_context_add_provider(gtk_widget_get_style_context(e), GTK_STYLE_PROVIDER(css),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
            g_object_unref(css);
        }
        g_signal_connect(e, "changed", G_CALLBACK(on_entry_changed), nullptr);
        watch_focus(e);
        return e;
    }
    if (is("area")) {
        v.inner = gtk_text_view_new();
        g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(v.inner)), "changed",
                         G_CALLBACK(on_buffer_changed), reinterpret_cast<gpointer>(uintptr_t(view)));
        watch_focus(v.inner);
        return scrolled(v.inner, v.flags);
    }
    if (is("text-list")) {
        GtkListStore* store = gtk_list_store_new(1, G_TYPE_STRING);
        v.inner = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
        g_object_unref(store);
        gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(v.inner), FALSE);
        gtk_tree_view_insert_column_with_attributes(GTK_TREE_VIEW(v.inner), -1, nullptr,
                                                    gtk_cell_renderer_text_new(), "text", 0, nullptr);
        g_signal_connect(gtk_tree_view_get_selection(GTK_TREE_VIEW(v.inner)), "changed",
                         G_CALLBACK(on_tree_selection), reinterpret_cast<gpointer>(uintptr_t(view)));
        // taking the focus selects nothing: only a click or a key does
        g_signal_connect(v.inner, "grab-focus", G_CALLBACK(on_list_focus), nullptr);
        g_signal_connect_after(v.inner, "grab-focus", G_CALLBACK(on_list_focused), nullptr);
        return scrolled(v.inner, v.flags);
    }
    if (is("button")) {
        GtkWidget* b = gtk_button_new();
        g_signal_connect(b, "clicked", G_CALLBACK(on_clicked), nullptr);
        return b;
    }
    if (is("toggle") || is("check")) {
        GtkWidget* b = is("toggle") ? gtk_toggle_button_new() : gtk_check_button_new();
        g_signal_connect(b, "toggled", G_CALLBACK(on_toggled), nullptr);
        return b;
    }
    if (is("radio")) {
        GtkWidget* b = gtk_radio_button_new(nullptr);
        v.other = gtk_radio_button_new_from_widget(GTK_RADIO_BUTTON(b));
        g_object_ref_sink(v.other);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(v.other), TRUE);
        g_signal_connect(b, "toggled", G_CALLBACK(on_toggled), nullptr);
        return b;
    }
    if (is("progress")) {
        GtkWidget* p = gtk_progress_bar_new();
        if (vertical) {
            gtk_orientable_set_orientation(GTK_ORIENTABLE(p), GTK_ORIENTATION_VERTICAL);
            gtk_progress_bar_set_inverted(GTK_PROGRESS_BAR(p), TRUE);
        }
        return p;
    }
    if (is("slider")) {
        GtkWidget* s = gtk_scale_new_with_range(vertical ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL,
                                                0.0, std::max(1.0, std::max(fw, fh)), 1.0);
        gtk_scale_set_draw_value(GTK_SCALE(s), FALSE);
        if (vertical) gtk_range_set_inverted(GTK_RANGE(s), TRUE);   // counted from the bottom
        g_signal_connect(s, "value-changed", G_CALLBACK(on_value_changed), nullptr);
        return s;
    }
    if (is("drop-down") || is("drop-list")) {
        GtkWidget* c = is("drop-down") ? gtk_combo_box_text_new_with_entry() : gtk_combo_box_text_new();
        // an entry wants 150 pixels at the least: a drop-down's is as wide as its face allows
        if (is("drop-down")) g_object_set(gtk_bin_get_child(GTK_BIN(c)), "width-chars", 1, nullptr);
        g_signal_connect(c, "changed", G_CALLBACK(on_combo_changed), nullptr);
        return c;
    }
    if (is("calendar")) return calendar_make();
    if (is("tab-panel")) return tabs_make();
    if (is("scroller")) return scroller_make(face, vertical);
    return nullptr;
}

bool known_type(uint32_t type) {
    static const char* const known[] = {
        "window", "panel", "group-box", "base", "rich-text", "camera", "text", "field", "area",
        "text-list", "button", "toggle", "check", "radio", "progress", "slider", "drop-down",
        "drop-list", "calendar", "tab-panel", "scroller",
    };
    for (const char* k : known)
        if (same_sym(type, sym(k))) return true;
    return false;
}

// Forgets a view and its children; their widgets go, a window's last.
void forget_view(uint32_t view) {
    View* v = view_find(view);
    if (!v) return;
    std::vector<uint32_t> children;
    for (auto& [k, c] : g_views)
        if (c.parent == view) children.push_back(k);
    for (uint32_t c : children) forget_view(c);
    v = view_find(view);
    View gone = *v;
    g_views.erase(view);
    if (gone.timer) g_source_remove(gone.timer);
    Rooted face(gui_view_face(view));
    if (face->is(T_OBJECT)) {
        if (gone.window) facet_set(face.get(), "selected", make_none());
        if (Cell* h = state_cell(face.get(), 1)) *h = make_none();
    }
    camera_destroy(view);
    slot_list_free(view);
    if (gone.other) g_object_unref(gone.other);
    ime_detach(gone);
    gtk_widget_destroy(gone.widget);
    g_object_unref(gone.widget);
}

void run_posted_command(PostedCommand kind, uint32_t view, uint32_t type) {
    View* v = view_find(view);
    if (!v) return;
    if (kind == PostedCommand::Destroy) {
        forget_view(view);
        return;
    }
    if (kind == PostedCommand::Redraw) {
        gtk_widget_queue_draw(v->content ? v->content : v->widget);
        return;
    }
    if (!v->window) return;
    GtkWindow* w = GTK_WINDOW(v->widget);
    if (type == ET_MINIMIZE) gtk_window_iconify(w);
    else if (type == ET_MAXIMIZE) gtk_window_maximize(w);
    else if (type == ET_RESTORE) {
        gtk_window_deiconify(w);
        gtk_window_unmaximize(w);
        gtk_window_present(w);
    }
}

bool view_enabled(uint32_t view) {
    View* v = view_find(view);
    return !v || gtk_widget_is_sensitive(v->widget);
}

bool view_wants_all_moves(uint32_t view) {
    View* v = view_find(view);
    return v && (v->flags & FF_ALL_OVER);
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

// A change of the monitors: the platform's refresh-screens, from the loop's own turn.
gboolean refresh_screens_later(gpointer) {
    guarded([&] {
        Cell w = *context_global_word(sym("system"));
        const Cell* system = word_value_in(&w, g_global_context);
        Rooted reze(*object_get_field_sym(system, sym("reze")));
        Rooted platform(*object_get_field_sym(reze.get(), sym("platform")));
        Rooted refresh(*object_get_field_sym(platform.get(), sym("refresh-screens")));
        Cell* base = g_stack.top;
        if (refresh->is(T_FUNCTION)) call_with_args(refresh.get(), nullptr, 0);
        g_stack.top = base;
    });
    return G_SOURCE_REMOVE;
}

void on_monitors_changed(GdkDisplay*, GdkMonitor*, gpointer) { g_idle_add(refresh_screens_later, nullptr); }

// A fatal report in a message dialog, after it went to stderr.
void show_error_box(const char* caption, const char* text) {
    if (!gtk_started()) return;
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text);
    gtk_window_set_title(GTK_WINDOW(d), caption);
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
}

} // namespace

bool gui_text_console_asked() {
    for (int i = 1; i < g_process->arg_count; ++i) {
        const char* a = g_process->arg_vector[i];
        if (std::strcmp(a, "--") == 0 || std::strncmp(a, "--", 2) != 0) break;
        if (std::strcmp(a, "--cli") == 0) return true;
    }
    return false;
}

// ---- entries ------------------------------------------------------------------------------------

bool gui_toolkit_running() { return g_running; }

void gui_backend_start() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return;
    if (!gtk_display_open()) return;
    g_running = true;
    gdk_event_handler_set(on_gdk_event, nullptr, nullptr);
    g_toolkit_turn = toolkit_turn;
    g_replay_default = replay_default;
    g_posted_command_runner = run_posted_command;
    g_view_enabled = view_enabled;
    g_view_wants_all_moves = view_wants_all_moves;
    g_context_menu = context_menu;
    g_modifier_flags = [] {
        GdkModifierType state;
        if (!gtk_get_current_event_state(&state))
            state = GdkModifierType(gdk_keymap_get_modifier_state(gdk_keymap_get_for_display(gdk_display_get_default())));
        return event_flags_of(state);
    };
    if (!gui_text_console_asked()) g_show_error_box = show_error_box;
    // one resolution for every monitor: GTK's font resolution, 96 when unset
    double dpi = 96;
    if (GdkScreen* screen = gdk_screen_get_default()) {
        double r = gdk_screen_get_resolution(screen);
        if (r > 0) dpi = r;
    }
    g_dpi_scale = dpi / 96.0;
    // the default GUI font whatever the desktop says, measured without hinted metrics as text
    // is measured without a display
    char font_name[64];
    std::snprintf(font_name, sizeof font_name, "%s %d", text_default_family(), text_default_size());
    g_object_set(gtk_settings_get_default(), "gtk-font-name", font_name, nullptr);
    if (GdkScreen* screen = gdk_screen_get_default()) {
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        gdk_screen_set_font_options(screen, options);
        cairo_font_options_destroy(options);
    }
    GdkDisplay* d = gdk_display_get_default();
    g_signal_connect(d, "monitor-added", G_CALLBACK(on_monitors_changed), nullptr);
    g_signal_connect(d, "monitor-removed", G_CALLBACK(on_monitors_changed), nullptr);
}

uint32_t gui_make_view(Cell* face_in, uint32_t parent) {
    Rooted face(*face_in);
    const Cell* type = facet(face.get(), "type");
    if (!type->is(T_WORD) || !known_type(type->data2)) {
        Cell t = *type;
        fire_error(Err::FaceType, &t);
    }
    View v;
    v.type = type->data2;
    v.parent = view_find(parent) ? parent : 0;
    v.flags = face_flags(face.get());
    if (!g_running) {
        print_cstring("*** Reze Error: CreateWindowEx failed!\n");
        return 0;
    }
    uint32_t view = slot_list_alloc(face.value);
    GtkWidget* w = make_widget(view, v, face.get());
    v.widget = w;
    g_object_ref_sink(w);
    view_tag(w, view);
    if (v.inner) view_tag(v.inner, view);
    if (v.content) view_tag(v.content, view);
    gtk_widget_add_events(w, GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK);
    if (face_type_is(v, "field") || face_type_is(v, "area")) edit_setup(v, face.get());
    g_signal_connect(w, "realize", G_CALLBACK(on_realize_cursor), nullptr);
    g_views[view] = v;
    apply_all(view, face);
    if (View* made = view_find(view); made && made->window) apply_menu(view, *made, face.get());
    if (View* made = view_find(view); made && !made->window) apply_visible(*made, face.get());
    return view;
}

void gui_destroy_face_view(Cell* face_in) {
    Rooted face(*face_in);
    uint32_t view = view_of_face(face.get());
    View* v = view_find(view);
    if (!v) return;
    if (v->window) gtk_widget_hide(v->widget);   // a window goes out of sight at once
    // the face and its pane lose their views now; the widgets go in the loop's next turn
    std::vector<uint32_t> stack{view};
    while (!stack.empty()) {
        uint32_t k = stack.back();
        stack.pop_back();
        for (auto& [c, cv] : g_views)
            if (cv.parent == k) stack.push_back(c);
        Rooted f(gui_view_face(k));
        camera_destroy(k);
        font_forget_face(f.get());
        if (View* kv = view_find(k); kv && kv->timer) {
            g_source_remove(kv->timer);
            kv->timer = 0;
        }
        // a face without a view has no state: the language side tells a closed face by it
        if (View* kv = view_find(k); kv && kv->window) facet_set(f.get(), "selected", make_none());
        facet_set(f.get(), "state", make_none());
    }
    gui_post_command(PostedCommand::Destroy, view, 0);
}

void gui_update_view(Cell* face_in) {
    Rooted face(*face_in);
    uint32_t view = view_of_face(face.get());
    if (!view) return;
    update_view_facets(view, face, 0);
}

void gui_update_views(Cell* block) {
    Rooted b(*block);
    for (uint32_t i = series_index(b.get()); i < value_series(b.get())->length(); ++i) {
        Rooted f(*value_series(b.get())->cell_at(i));
        if (f->is(T_OBJECT)) gui_update_view(f.get());
    }
}

namespace {

// A child face linked to (shown in) or unlinked from (hidden, out of) its owner's view.
void link_child(uint32_t owner, Cell* child_face, bool link) {
    uint32_t child = view_of_face(child_face);
    View* c = view_find(child);
    View* o = view_find(owner);
    if (!c || !o || c->window) return;
    facet_set(child_face, "visible?", make_logic(link));
    if (!link) {
        gtk_widget_hide(c->widget);
        if (GtkWidget* p = gtk_widget_get_parent(c->widget)) gtk_container_remove(GTK_CONTAINER(p), c->widget);
        c->linked = false;
        return;
    }
    c->parent = owner;
    c->linked = true;
    Rooted f(*child_face);
    apply_position(*c, f.get());
    gtk_widget_show(c->widget);
}

} // namespace

void gui_facet_changed(Cell* owner_in, Cell* word, Cell* target, Cell* action) {
    Rooted owner(*owner_in);
    uint32_t view = view_of_face(owner.get());
    if (!view) return;
    bool pane = is_any_word(word->type()) && same_sym(word->data2, sym("pane"));
    if (!pane) {
        update_view_facets(view, owner, 0);
        if (View* v = view_find(view)) apply_data(*v, owner.get());
        return;
    }
    uint32_t a = is_any_word(action->type()) ? action->data2 : 0;
    bool unlink = same_sym(a, sym("remove")) || same_sym(a, sym("take")) || same_sym(a, sym("clear"));
    bool linking = same_sym(a, sym("inserted")) || same_sym(a, sym("appended")) || same_sym(a, sym("poke")) ||
                   same_sym(a, sym("poked")) || same_sym(a, sym("put")) || same_sym(a, sym("moved")) ||
                   same_sym(a, sym("changed"));
    if (!unlink && !linking) return;
    // the faces concerned: those from the change's position
    Rooted at(*target);
    if (at->is(T_BLOCK)) {
        for (uint32_t i = series_index(at.get()); i < value_series(at.get())->length(); ++i) {
            Rooted f(*value_series(at.get())->cell_at(i));
            if (f->is(T_OBJECT)) link_child(view, f.get(), linking);
            if (unlink && !same_sym(a, sym("clear"))) break;   // remove and take: the faces at the position
        }
    }
    if (linking)
        if (View* v = view_find(view)) restack(*v, owner.get());
}

void gui_show_window(uint32_t view) {
    View* v = view_find(view);
    if (!v) return;
    if (v->window && gtk_widget_get_visible(v->widget)) {
        gui_apply_scrollers();
        gdk_window_process_updates(gtk_widget_get_window(v->widget), TRUE);
        return;   // shown already: not activated again
    }
    gtk_widget_show(v->widget);
    if (v->window) gtk_window_present(GTK_WINDOW(v->widget));
    // the face the window's `selected` names takes the focus now that its view exists
    if (View* w = view_find(view); w && w->window) {
        Rooted face(gui_view_face(view));
        apply_selected(*w, face.get());
    }
}

void gui_redraw_view(uint32_t view) {
    View* v = view_find(view);
    if (!v) return;
    GtkWidget* w = v->content ? v->content : v->widget;
    gui_apply_scrollers();
    gtk_widget_queue_draw(w);
    // painted before returning, without dispatching input
    if (GdkWindow* gw = gtk_widget_get_window(w)) gdk_window_process_updates(gw, TRUE);
}

void gui_redraw_face(Cell* face) { gui_redraw_view(view_of_face(face)); }

void gui_read_text_back(Cell* face_in) {
    Rooted face(*face_in);
    View* v = view_find(view_of_face(face.get()));
    if (!v) return;
    GtkWidget* w = v->inner ? v->inner : v->widget;
    std::string text;
    if (GTK_IS_ENTRY(w)) {
        text = gtk_entry_get_text(GTK_ENTRY(w));
    } else if (GTK_IS_TEXT_VIEW(w)) {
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
    facet_set(face.get(), "text", s.value);
    Cell word = *context_global_word(sym("text"));
    object_notify_owner(face.get(), &word);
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
        Rooted r(*block_push_only(4));
        g_stack.top -= 1;
        // the toolkit's monitor geometry is in pixels already
        Cell values[4] = {make_pair(g.x, g.y), make_pair(g.width, g.height), make_float(g_dpi_scale)};
        handle_set(&values[3], HANDLE_MONITOR, monitor_number(m));
        for (Cell& c : values) block_append_value(r.get(), &c);
        block_append_value(block.get(), r.get());
    }
}

Cell gui_current_screen() {
    Cell h;
    handle_set(&h, HANDLE_NONE, 0);
    if (!g_running) return h;
    GdkDisplay* d = gdk_display_get_default();
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(gdk_display_get_default_seat(d)), nullptr, &x, &y);
    if (GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y)) handle_set(&h, HANDLE_MONITOR, monitor_number(m));
    return h;
}

Cell gui_screen_size(int32_t) {
    if (!g_running) return make_pair(0, 0);
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m) m = gdk_display_get_monitor(d, 0);
    if (!m) return make_pair(0, 0);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    // in face units: pixels × 96 / the DPI, in whole units
    int32_t dpi = int32_t(g_dpi_scale * 96 + 0.5);
    return make_pair(g.width * 96 / dpi, g.height * 96 / dpi);
}

void gui_set_dark_mode(bool dark) {
    if (!g_running) return;
    // setting the preference reloads the whole theme, even to the value it has
    if (gui_dark_mode() == dark) return;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

bool gui_dark_mode() {
    if (!g_running) return false;
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark;
}

void gui_theme_colors(uint8_t text[3], uint8_t window[3], uint8_t panel[3]) {
    // the theme's colours, from style contexts of a window and of an entry in it (no widget is
    // made: a widget would make the font map before any text needs it)
    auto color_of = [](bool entry, bool background, uint8_t out[3]) {
        GtkWidgetPath* path = gtk_widget_path_new();
        gtk_widget_path_append_type(path, GTK_TYPE_WINDOW);
        gtk_widget_path_iter_set_object_name(path, -1, "window");
        gtk_widget_path_iter_add_class(path, -1, "background");
        if (entry) {
            gtk_widget_path_append_type(path, GTK_TYPE_ENTRY);
            gtk_widget_path_iter_set_object_name(path, -1, "entry");
        }
        GtkStyleContext* ctx = gtk_style_context_new();
        gtk_style_context_set_path(ctx, path);
        GdkRGBA c{};
        if (background) {
            GValue v = G_VALUE_INIT;
            gtk_style_context_get_property(ctx, "background-color", GTK_STATE_FLAG_NORMAL, &v);
            if (auto* b = static_cast<GdkRGBA*>(g_value_get_boxed(&v))) c = *b;
            g_value_unset(&v);
        } else {
            gtk_style_context_get_color(ctx, GTK_STATE_FLAG_NORMAL, &c);
        }
        g_object_unref(ctx);
        gtk_widget_path_unref(path);
        out[0] = uint8_t(c.red * 255 + 0.5), out[1] = uint8_t(c.green * 255 + 0.5), out[2] = uint8_t(c.blue * 255 + 0.5);
    };
    color_of(true, false, text);
    color_of(true, true, window);
    color_of(false, true, panel);
}

int32_t gui_rate_period(const Cell* rate) {
    double ms;
    if (rate->is(T_NONE)) return 0;
    if (rate->is(T_INTEGER) && int32_t(rate->data2) >= 1) ms = 1000 / int32_t(rate->data2);
    else if (rate->is(T_TIME) && rate->get_float() > 0) ms = rate->get_float() * 1000;
    else {
        Cell r = *rate;
        fire_error(Err::BadRate, &r);
    }
    return std::max(1, int32_t(std::min(ms, 2147483647.0)));   // shorter than 1 ms is 1 ms
}

uint32_t gui_view_of_face(const Cell* face) { return view_of_face(face); }
bool gui_view_is_window(uint32_t view) {
    View* v = view_find(view);
    return v && v->window;
}
uint32_t gui_view_window(uint32_t view) { return view_window_of(view); }
uint32_t gui_face_flags(const Cell* face) { return face_flags(face); }

void gui_release_object(void* object) {
    if (object && g_running) g_object_unref(object);
}

} // namespace kel
