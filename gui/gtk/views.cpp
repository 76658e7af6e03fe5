// Native views on GTK (see views.h): making, linking and destroying them, and the backend's
// entries. The toolkit's input is translated in view-input.cpp, the widgets' signals and the
// painting of drawn faces are in view-signals.cpp, and facet updates in view-facets.cpp.
//
// Widgets by face type: window a GtkWindow over a vertical GtkBox holding the menu bar (when the
// `menu` facet is one) and the content GtkLayout; panel a GtkLayout; group-box a GtkFrame under
// one; base and rich-text a GtkLayout (its own GdkWindow) that paints the face's colour, image
// and text, then dispatches `drawing`; text a GtkLabel in a GtkEventBox; field a GtkEntry; area a
// GtkTextView and text-list a GtkTreeView, each scrolled; radio a GtkRadioButton alone in its
// group (with a hidden partner that takes the group's choice when it is unchecked); the others
// their plain widget. Children sit in their parent's GtkLayout at offset × scale.
//
// A pane change links new children (shown) and unlinks removed ones (hidden, out of their
// parent, the widget kept referenced), then restacks the children in pane order. destroy-reze
// hides a window at once and posts the widget's destruction to the loop, so no widget dies
// inside its own signal and no `close` comes of it.
#include "gui/gtk/views.h"

#include "gui/gtk/view-parts.h"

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
#include "datatypes/object.h"
#include "datatypes/string.h"
#include "evaluator/interpreter.h"
#include "gui/gtk/camera.h"
#include "gui/gtk/fonts.h"
#include "gui/gtk/loop.h"
#include "gui/gtk/text.h"
#include "gui/gtk/view-table.h"
#include "services/gtk.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kel {

std::unordered_map<uint32_t, View> g_views;
std::optional<KelThrow> g_pending_throw;
uint32_t g_last_window = 0;

namespace {

bool g_running = false;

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

uint32_t sym(const char* name) { return gui_sym(name); }
bool same_sym(uint32_t a, uint32_t b) { return symbol_resolve(a) == symbol_resolve(b); }
bool face_type_is(const View& v, const char* name) { return same_sym(v.type, sym(name)); }

const Cell* facet(const Cell* face, const char* name) {
    if (!face->is(T_OBJECT)) return &g_none_cell;
    return object_get_field_sym(face, sym(name));
}

void facet_set(const Cell* face, const char* name, const Cell& value) {
    if (!face->is(T_OBJECT)) return;
    int32_t i = object_symbol_index(face, sym(name));
    if (i >= 0) context_store(object_value_at(object_context(face), uint32_t(i)), value);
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
            if (same_sym(word_symbol(w), sym(b.name))) return b.bit;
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
        *x = pair_x(c);
        *y = pair_y(c);
        return true;
    }
    if (c->is(T_POINT2D)) {
        *x = point_coord(c, 0);
        *y = point_coord(c, 1);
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
    if (!h->is(T_HANDLE) || handle_kind(h) != HANDLE_WINDOW) return 0;
    uint32_t view = uint32_t(handle_value(h));
    return view_find(view) ? view : 0;
}

namespace {

// ---- making views -------------------------------------------------------------------------------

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
        const Cell* found = system_field({"reze", "platform", "refresh-screens"});
        Rooted refresh(found ? *found : make_none());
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
    view_input_start();
    g_posted_command_runner = run_posted_command;
    g_view_enabled = view_enabled;
    g_view_wants_all_moves = view_wants_all_moves;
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
    if (!type->is(T_WORD) || !known_type(word_symbol(type))) {
        Cell t = *type;
        fire_error(Err::FaceType, &t);
    }
    View v;
    v.type = word_symbol(type);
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
    bool pane = is_any_word(word->type()) && same_sym(word_symbol(word), sym("pane"));
    if (!pane) {
        update_view_facets(view, owner, 0);
        if (View* v = view_find(view)) apply_data(*v, owner.get());
        return;
    }
    uint32_t a = is_any_word(action->type()) ? word_symbol(action) : 0;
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
    if (rate->is(T_INTEGER) && cell_integer(rate) >= 1) ms = 1000 / cell_integer(rate);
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
