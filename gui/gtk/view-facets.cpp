// Facet updates of the native views (see views.h). A face's change flags (state/2) name the
// facets changed since its last update: update_view_facets applies each of them to the widget,
// in a fixed order, and clears its flag; when an update raises an error the flags are put back
// first, so that a later update applies them again. apply_all gives a new view every facet.
// While a value goes into a widget its change signals are held back, so the widget does not
// report the face's own value as the user's.
#include "gui/gtk/view-parts.h"

#include "core/series-memory.h"
#include "datatypes/block.h"
#include "datatypes/compound.h"
#include "datatypes/image-store.h"
#include "datatypes/image.h"
#include "datatypes/scalars.h"
#include "gui/gtk/camera.h"
#include "gui/gtk/fonts.h"
#include "gui/gtk/loop.h"
#include "gui/gtk/views.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kel {

namespace {

// Replaces the widget's background with the face colour through one CSS provider kept on the
// widget under "kel-css". The old provider is removed first, so providers never pile up. Clearing
// the data at "kel-css" also releases the old one through the unref given at 133. When the colour
// is not a tuple of at least three bytes, no provider is left and the theme's background shows.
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

// Reads `size` as a width and height. size_is_pair is recorded even when the pair cannot be read,
// and then nothing else changes.
void apply_size(View& v, const Cell* face) {
    double w, h;
    const Cell* size = facet(face, "size");
    bool sized = pair_of(size, &w, &h);
    v.size_is_pair = size->is(T_PAIR);
    if (!sized) return;
    if (v.window) {
        if (w < 0) w = 200;   // a negative width or height is taken as 200
        if (h < 0) h = 200;
        // The size request goes on the content, so the face's size is the content's. The window is
        // then resized to px(w) by px(h) plus the menu bar's preferred height; a bar of 24 pixels
        // makes a 300x200 face a 300x224 window.
        gtk_widget_set_size_request(v.content, px(w), px(h));
        // the face's size is the content's: a menu bar comes on top of it
        int bar = 0;
        if (v.menu_bar) gtk_widget_get_preferred_height(v.menu_bar, &bar, nullptr);
        gtk_window_resize(GTK_WINDOW(v.widget), std::max(1, px(w)), std::max(1, px(h)) + bar);
        return;
    }
    // Outside windows, a negative width or height is requested as 0.
    gtk_widget_set_size_request(v.widget, std::max(0, px(w)), std::max(0, px(h)));
    if (face_type_is(v, "slider") || face_type_is(v, "progress")) {
        if (face_type_is(v, "slider")) {
            // A slider's range runs from 0 to its longer side, at least 1; a 150x20 slider gets
            // 0..150. apply_data scales its 0..1 value by this upper bound, which is why a size
            // change also re-applies data.
            double length = std::max(w, h);
            gtk_range_set_range(GTK_RANGE(v.widget), 0, std::max(1.0, length));
        }
    }
}

// Sets the face's text on the inner widget when there is one, chosen by widget kind. Entries and
// text buffers are written only when their text differs. Their change handlers are blocked
// meanwhile, so the face's own text is not reported back as an edit.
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
        // A button's label goes through mnemonic_label, and underline use is turned on for it.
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
        // An empty text removes the frame's label rather than showing an empty one.
        gtk_frame_set_label(GTK_FRAME(w), text.empty() ? nullptr : s);
    } else if (GTK_IS_COMBO_BOX(w) && gtk_combo_box_get_has_entry(GTK_COMBO_BOX(w))) {
        GtkEntry* e = GTK_ENTRY(gtk_bin_get_child(GTK_BIN(w)));
        // The entry of a combo box with an entry is set with its signals left connected.
        if (std::strcmp(gtk_entry_get_text(e), s) != 0) gtk_entry_set_text(e, s);
    } else {
        gtk_widget_queue_draw(w);   // a base face paints its text
    }
}

// The text cells of a `data` block, as items; a list also takes them from a hash! or a map! (its
// keys and values in order, removed entries passed over).
std::vector<std::string> items_of(const Cell* face, bool list = false) {
    // The cells of a block are read from its index. A map is read from its node series at 0, as
    // alternating keys and values, so string keys and string values both become items. Cells that
    // are not strings are passed over, so a block of "a" 1 "b" gives "a" and "b".
    std::vector<std::string> items;
    const Cell* data = facet(face, "data");
    bool map = list && data->is(T_MAP);
    if (!data->is(T_BLOCK) && !(list && data->is(T_HASH)) && !map) return items;
    Rooted d(*data);
    auto cells = [&] { return map ? node_series(series_node(d.get())) : value_series(d.get()); };
    for (uint32_t i = map ? 0 : series_index(d.get()); i < cells()->length(); ++i) {
        // In a map, a value cell whose header is 0 marks a removed entry: its key and value are
        // both stepped over.
        if (map && i % 2 == 0 && i + 1 < cells()->length() && cells()->cell_at(i + 1)->header == 0) {
            ++i;   // a removed entry
            continue;
        }
        Cell c = *cells()->cell_at(i);
        if (is_any_string(c.type())) items.push_back(utf8_of(&c));
    }
    return items;
}

// A window made insensitive loses its focus widget (as under a modal window): it is kept, and
// given back when the window is enabled again, so keys go where they went before.
void apply_enabled(View& v, const Cell* face) {
    // A `enabled?` that is not a logic! counts as enabled.
    const Cell* enabled = facet(face, "enabled?");
    bool on = !enabled->is(T_LOGIC) || logic_get(enabled);
    // The focus is saved only when the window goes from sensitive to insensitive, so a second
    // disable does not overwrite the saved view with none.
    if (v.window && !on && gtk_widget_is_sensitive(v.widget)) {
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(v.widget));
        v.focus_view = focus ? view_of_widget(focus) : 0;
    }
    gtk_widget_set_sensitive(v.widget, on);
    // On enabling, the saved view is forgotten either way. It gets the focus back only if it still
    // exists and the window has not found a focus of its own.
    if (v.window && on && v.focus_view) {
        View* f = view_find(v.focus_view);
        v.focus_view = 0;
        if (f && !gtk_window_get_focus(GTK_WINDOW(v.widget))) gtk_widget_grab_focus(f->inner ? f->inner : f->widget);
    }
}

void apply_flags(View& v, const Cell* face) {
    // Flags are stored on the view before anything else reads them; apply_data hands them to a
    // check for its three states.
    v.flags = face_flags(face);
    if (face_type_is(v, "field")) {
        gtk_entry_set_visibility(GTK_ENTRY(v.widget), !(v.flags & FF_PASSWORD));
        if (v.flags & FF_PASSWORD) gtk_entry_set_invisible_char(GTK_ENTRY(v.widget), 9679);
    }
}

void apply_rate(uint32_t view, View& v, const Cell* face) {
    Cell rate = *facet(face, "rate");
    // The period is computed before the old timer is removed. An error there leaves the running
    // timer as it was.
    int32_t ms = gui_rate_period(&rate);   // raises before the timer there changes
    if (v.timer) g_source_remove(v.timer);
    v.timer = 0;
    // A period of 0 or less leaves the view without a timer. The view number travels to on_timer
    // as the callback's pointer data.
    if (ms > 0) v.timer = g_timeout_add(guint(ms), on_timer, reinterpret_cast<gpointer>(uintptr_t(view)));
}

void apply_cursor(View& v, const Cell* face) {
    // the previous cursor goes first: a face whose options no longer name one shows the default
    g_object_set_data(G_OBJECT(v.widget), "kel-cursor", nullptr);
    if (GdkWindow* w = gtk_widget_get_window(v.widget)) gdk_window_set_cursor(w, nullptr);
    const Cell* options = facet(face, "options");
    if (!options->is(T_BLOCK)) return;
    Series* s = value_series(options);
    // The count is taken from the block's index, with min keeping it at 0 when the index lies past
    // the end. An odd count is not read as key and value pairs, so no cursor is set.
    uint32_t n = s->length() - std::min(s->length(), series_index(options));
    if (n % 2) return;
    // Each `cursor` key is applied in turn, so the last one with a usable value is the one shown.
    for (uint32_t i = series_index(options); i + 1 < s->length(); i += 2) {
        const Cell* key = s->cell_at(i);
        const Cell* value = s->cell_at(i + 1);
        if (!is_any_word(key->type()) || !same_sym(word_symbol(key), sym("cursor"))) continue;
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
            // A word not in the table gives the "default" cursor.
            const char* name = "default";
            for (const Name& nm : names)
                if (same_sym(word_symbol(value), sym(nm.word))) name = nm.name;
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
        // An unrealized widget has no window yet. The cursor stays in "kel-cursor" for
        // on_realize_cursor to set when the widget is realized.
        if (GdkWindow* w = gtk_widget_get_window(v.widget)) gdk_window_set_cursor(w, cursor);
    }
}

} // namespace

// Windows are moved on screen. Other views go into their parent's content layout, and only while
// linked. A tab page placement that succeeds takes the place of this.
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
    // The first placement puts the widget in the layout; later ones move it there.
    if (gtk_widget_get_parent(v.widget) == GTK_WIDGET(layout)) gtk_layout_move(layout, v.widget, px(x), px(y));
    else gtk_layout_put(layout, v.widget, px(x), px(y));
}

void apply_data(View& v, const Cell* face) {
    GtkWidget* w = v.inner ? v.inner : v.widget;
    const Cell* data = facet(face, "data");
    if (face_type_is(v, "radio")) {
        // Data that is not a logic! turns the radio on unless it is none. When off, the view's
        // `other` widget is the one made active. Only the main widget's toggle handler is blocked.
        bool on = data->is(T_LOGIC) ? logic_get(data) : !data->is(T_NONE);   // as a check's state
        g_signal_handlers_block_by_func(v.widget, reinterpret_cast<gpointer>(on_toggled), nullptr);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(on ? v.widget : v.other), TRUE);
        g_signal_handlers_unblock_by_func(v.widget, reinterpret_cast<gpointer>(on_toggled), nullptr);
    } else if (face_type_is(v, "check") || face_type_is(v, "toggle")) {
        set_check_state(w, face, face_type_is(v, "check") ? v.flags : 0);   // three states: checks only
    } else if (face_type_is(v, "slider") || face_type_is(v, "progress")) {
        // Only a float or percent counts, clamped to 0..1; anything else is 0. On a slider whose
        // range is 0..150, 0.25 becomes the value 37.5.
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
        // The selection is held while the store is emptied and refilled. A `selected` that is not
        // an integer becomes -1, so the list shows no selection after it.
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
        // The selection is applied first; a string `text` then overrides what the drop-down shows.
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

// `selected` is 1-based for lists and drop-downs, and anything that is not an integer counts as 0.
void apply_selected(View& v, const Cell* face) {
    GtkWidget* w = v.inner ? v.inner : v.widget;
    const Cell* selected = facet(face, "selected");
    int32_t i = selected->is(T_INTEGER) ? cell_integer(selected) : 0;
    if (face_type_is(v, "text-list")) {
        GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(w));
        hold_selection(sel, true);
        // Index 3 selects row 2; 0 or a negative index clears the selection.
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
        // 0 gives -1, which leaves the combo box with no active item.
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
            // A text area uses the same 1-based inclusive pair on buffer character offsets;
            // without a pair, both ends sit at the start.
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
        // For a window, a `selected` that is a face with a view gives that view's inner widget, or
        // else its widget, the focus.
        if (uint32_t target = view_of_face(selected)) gtk_widget_grab_focus(view_find(target)->inner ? view_find(target)->inner : view_find(target)->widget);
    }
}

void apply_visible(View& v, const Cell* face) {
    const Cell* visible = facet(face, "visible?");
    // A `visible?` that is not a logic! counts as shown. A child view is shown only while it is
    // also linked.
    bool show = !visible->is(T_LOGIC) || logic_get(visible);
    if (v.window && !show) gtk_widget_hide(v.widget);
    else if (v.window) gtk_widget_show(v.widget);
    else gtk_widget_set_visible(v.widget, show && v.linked);
}

void apply_menu(uint32_t view, View& v, const Cell* face) {
    // Only windows carry a menu bar. The old bar is destroyed even when the new menu is no bar.
    if (!v.window) return;
    if (v.menu_bar) gtk_widget_destroy(v.menu_bar);
    v.menu_bar = nullptr;
    if (!menu_is_bar(face)) return;
    Cell menu = *facet(face, "menu");
    GtkWidget* bar = menu_build(&menu, view, true);
    // The view is looked up again after the menu is built rather than through `v`. When it is
    // gone, the bar is attached nowhere.
    View* now = view_find(view);
    if (!now) return;
    now->menu_bar = bar;
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(now->widget));
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
    // the content keeps its size: the window grows by the bar
    GtkAllocation a;
    gtk_widget_get_allocation(now->content, &a);
    // The content's current allocation becomes its size request, so the window grows by the bar. A
    // content not yet laid out (1x1 or smaller) is left alone.
    if (a.width > 1 && a.height > 1) gtk_widget_set_size_request(now->content, a.width, a.height);
}

// Sets a cursor stored by apply_cursor before the widget had a window, once the window exists.
void on_realize_cursor(GtkWidget* w, gpointer) {
    if (auto* c = static_cast<GdkCursor*>(g_object_get_data(G_OBJECT(w), "kel-cursor")))
        gdk_window_set_cursor(gtk_widget_get_window(w), c);
}

// Children restacked in pane order: each is taken out of the owner's content and put back.
void restack(View& owner, const Cell* face) {
    // Views are collected in pane order first, then each one still in this content is removed and
    // put back at the x and y it had. Each later face thus lies above the earlier ones. Views
    // elsewhere are passed over.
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
    // A rich-text face's handles are marked stale on every call, even one with no change flags.
    if (View* v = view_find(view); v && face_type_is(*v, "rich-text")) {
        // a rich-text face's handles block: its last cell, when a logic!, marks the layout stale
        const Cell* handles = facet(face.get(), "handles");
        if (handles->is(T_BLOCK)) {
            Series* s = value_series(handles);
            if (s->length() > series_index(handles)) {
                Cell* last = s->cell_at(s->length() - 1);
                if (last->is(T_LOGIC)) logic_set(last, true);
            }
        }
    }
    Cell* flags_cell = state_cell(face.get(), 2);
    if (!flags_cell || !flags_cell->is(T_INTEGER)) return;
    uint32_t flags = uint32_t(cell_integer(flags_cell));
    uint32_t apply = flags & ~keep_mask;
    // state/2 is cleared before applying, keeping only the bits in keep_mask. With flags TEXT|DATA
    // and keep_mask DATA, only the text is applied and DATA stays set.
    integer_set_cell(flags_cell, int32_t(flags & keep_mask));
    try {
        // The view is looked up by number at each step rather than held, since a step such as
        // apply_menu can change the views.
        auto v = [&]() -> View& { return g_views.at(view); };
        // Position comes before size, and size before data. A size change re-applies data because
        // a slider's value is scaled by the range apply_size sets.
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
            // A changed flag on a field (such as password) gives it the focus.
            if (face_type_is(v(), "field")) gtk_widget_grab_focus(v().widget);   // typing goes on there
        }
        if ((apply & CF_IMAGE) && (face_type_is(v(), "button") || face_type_is(v(), "toggle")))
            button_images(v(), face.get());
        if (apply & (CF_DRAW | CF_COLOR | CF_FONT | CF_PARA | CF_IMAGE)) {
            // Only views without a content get the CSS background; a view with a content is
            // redrawn.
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
        if (Cell* c = state_cell(face.get(), 2); c && c->is(T_INTEGER)) integer_set_cell(c, int32_t(flags));
        throw;
    }
}

// Gives a new view every facet. Flags come first because apply_data reads them, and size comes
// before data for a slider's range. A window's visibility is not set here, and a timer starts only
// when `rate` is not none.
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

} // namespace kel
