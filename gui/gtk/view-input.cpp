// The toolkit's input for the native views (see views.h). Every GDK event passes through
// on_gdk_event before the toolkit dispatches it: a key, button, move, leave or wheel turn over a
// view becomes an event record for the loop (gui_input_arrived), and the toolkit never sees one
// that a handler answered `stop` for. Keys go to the view with the keyboard focus (an input
// method may take them first); the second press of a double click is the double click alone.
// Input replayed by send-event-os goes the other way: it is made into toolkit events and reaches
// its widget, or the window under its point, as the toolkit's own would.
#include "gui/gtk/view-parts.h"

#include "gui/gtk/loop.h"

#include <cmath>

namespace kel {

namespace {

GdkEvent* g_current_event = nullptr;   // the GDK event being translated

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

} // namespace

void view_input_start() {
    gdk_event_handler_set(on_gdk_event, nullptr, nullptr);
    g_toolkit_turn = toolkit_turn;
    g_replay_default = replay_default;
    g_context_menu = context_menu;
    g_modifier_flags = [] {
        GdkModifierType state;
        if (!gtk_get_current_event_state(&state))
            state = GdkModifierType(gdk_keymap_get_modifier_state(gdk_keymap_get_for_display(gdk_display_get_default())));
        return event_flags_of(state);
    };
}

} // namespace kel
