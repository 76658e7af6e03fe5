// Menus from a face's `menu` block.
//
// The block is read value by value: a string is an item's text, consumed with a block after it
// (the item's sub-menu) or a word after it (the word the `menu` event's `picked` gives; without
// one `picked` is none); the word `---` is a separator; anything else is skipped. Text after a tab
// is a key hint, shown right-aligned. A window's non-empty block that does not start with `popup`
// is its menu bar; every other block is a context menu, shown at the pointer by a right click.
// Choosing an item dispatches `menu` to the view that owns the menu, with the item's symbol.
#include "gui/gtk/view-table.h"

#include "core/roots.h"
#include "core/series-memory.h"
#include "core/symbol.h"
#include "datatypes/datatype.h"
#include "datatypes/event.h"
#include "gui/gtk/loop.h"

namespace kel {

namespace {

uint32_t g_menu_owner = 0;   // the view whose menu is open

void on_item_activate(GtkMenuItem* item, gpointer) {
    guarded([&] {
        uint32_t view = uint32_t(uintptr_t(g_object_get_data(G_OBJECT(item), "kel-menu-view")));
        uint32_t symbol = uint32_t(uintptr_t(g_object_get_data(G_OBJECT(item), "kel-menu-symbol")));
        EventRecord r;
        r.kind = InputKind::Plain;
        r.type = ET_MENU;
        r.view = view;
        r.window = view_window_of(view);
        r.code = symbol ? symbol & EVT_CODE_MASK : EVT_CODE_MASK;
        r.x = g_loop.menu_x;   // where the context menu was asked for
        r.y = g_loop.menu_y;
        gui_dispatch(r, 0, ET_MENU);
        g_menu_owner = 0;
    });
}

GtkWidget* item_widget(const std::string& text) {
    size_t tab = text.find('\t');
    GtkWidget* item = gtk_menu_item_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    GtkWidget* label = gtk_label_new_with_mnemonic(mnemonic_label(text.substr(0, tab)).c_str());
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    if (tab != std::string::npos) {
        GtkWidget* hint = gtk_label_new(text.substr(tab + 1).c_str());
        gtk_widget_set_halign(hint, GTK_ALIGN_END);
        gtk_box_pack_end(GTK_BOX(box), hint, FALSE, FALSE, 0);
    }
    gtk_container_add(GTK_CONTAINER(item), box);
    return item;
}

void fill(GtkWidget* shell, Rooted& block, uint32_t view) {
    uint32_t separator = sym("---");
    for (uint32_t i = series_index(block.get());;) {
        Series* s = value_series(block.get());
        if (i >= s->length()) break;
        Cell v = *s->cell_at(i++);
        if (v.is(T_WORD) && same_sym(word_symbol(&v), separator)) {
            gtk_menu_shell_append(GTK_MENU_SHELL(shell), gtk_separator_menu_item_new());
            continue;
        }
        if (!v.is(T_STRING)) continue;
        GtkWidget* item = item_widget(utf8_of(&v));
        g_object_set_data(G_OBJECT(item), "kel-menu-view", reinterpret_cast<gpointer>(uintptr_t(view)));
        s = value_series(block.get());
        Cell next = i < s->length() ? *s->cell_at(i) : make_none();
        if (next.is(T_BLOCK)) {
            ++i;
            Rooted sub(next);
            GtkWidget* submenu = gtk_menu_new();
            fill(submenu, sub, view);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
        } else {
            if (next.is(T_WORD)) {
                ++i;
                g_object_set_data(G_OBJECT(item), "kel-menu-symbol", reinterpret_cast<gpointer>(uintptr_t(word_symbol(&next))));
            }
            g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), nullptr);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
    }
}

} // namespace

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

bool menu_is_bar(const Cell* face) {
    const Cell* type = facet(face, "type");
    const Cell* menu = facet(face, "menu");
    if (!menu->is(T_BLOCK) || !type->is(T_WORD) || !same_sym(word_symbol(type), sym("window"))) return false;
    Series* s = value_series(menu);
    if (series_index(menu) >= s->length()) return false;
    const Cell* first = s->cell_at(series_index(menu));
    return !(first->is(T_WORD) && same_sym(word_symbol(first), sym("popup")));
}

GtkWidget* menu_build(const Cell* block, uint32_t view, bool bar) {
    Rooted b(*block);
    GtkWidget* shell = bar ? gtk_menu_bar_new() : gtk_menu_new();
    fill(shell, b, view);
    gtk_widget_show_all(shell);
    return shell;
}

bool menu_context(uint32_t view, GdkEvent* trigger) {
    Rooted face(gui_view_face(view));
    if (!face->is(T_OBJECT)) return false;
    Cell menu = *facet(face.get(), "menu");
    if (!menu.is(T_BLOCK) || menu_is_bar(face.get())) return false;
    GtkWidget* popup = menu_build(&menu, view, false);
    g_menu_owner = view;
    View* v = view_find(view);
    if (v) gtk_menu_attach_to_widget(GTK_MENU(popup), v->widget, nullptr);
    // the menu goes when it has been closed
    g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkWidget* m, gpointer) {
        g_idle_add(+[](gpointer m) -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(m));
            return FALSE;
        }, m);
    }), nullptr);
    gtk_menu_popup_at_pointer(GTK_MENU(popup), trigger);
    return true;
}

} // namespace kel
