// Widget content: the scroller face, the scroll bars a scroller! object drives on a face, tab
// panels and their pages, button state images, the calendar's date, the options and selection of
// fields and areas.
//
// Scroll ranges count as the face model counts them: a range min .. max holds max - min + 1
// positions and a page of p ends at max - p + 1, so an adjustment's upper is max + 1.
//
// A scroller face moves by itself (a step is the range × its `steps` ratio, a page the range × its
// `selected` ratio) and reports `change` with `data` the position over the range and `selected`
// the page over it. The bars of a face are placed inside its content along the right and bottom
// edges; they never move by themselves: a request (step, page, track ...) is dispatched as `scroll`
// and the language side sets the position through update-scroller.
//
// A tab panel is a notebook with one empty page per title; the page faces of its pane sit in the
// page of their own index. Before a tab changes, `select` (picked: the tab shown now) may answer
// `stop`, which keeps the current tab whether the change came from a click, a key or code; after
// it, `change` (picked: the new tab) and `selected`.
#include "gui/gtk/views.h"

#include "core/roots.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "datatypes/block.h"
#include "datatypes/compound.h"
#include "datatypes/date.h"
#include "datatypes/image.h"
#include "datatypes/image-store.h"
#include "datatypes/object.h"
#include "datatypes/string.h"
#include "gui/gtk/loop.h"
#include "gui/gtk/view-table.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace kel {

namespace {

// ---- scroller faces ---------------------------------------------------------------------------

// A value as a fraction: integer!, float! or percent! clamped to 0 .. 1, anything else -1.
double fraction_of(const Cell* c) {
    if (c->is(T_INTEGER)) return std::clamp(double(cell_integer(c)), 0.0, 1.0);
    if (c->is(T_FLOAT) || c->is(T_PERCENT)) return std::clamp(c->get_float(), 0.0, 1.0);
    return -1;
}

GtkAdjustment* adjustment_of(const View& v) { return gtk_range_get_adjustment(GTK_RANGE(v.widget)); }

// The range of an adjustment as the face model counts it (max - min).
double range_of(GtkAdjustment* a) { return gtk_adjustment_get_upper(a) - 1 - gtk_adjustment_get_lower(a); }

void on_scroller_value(GtkRange* range, gpointer) {
    guarded([&] {
        uint32_t view = view_of_widget(GTK_WIDGET(range));
        if (!view_find(view)) return;
        GtkAdjustment* a = gtk_range_get_adjustment(range);
        double r = range_of(a);
        Rooted face(gui_view_face(view));
        double pos = gtk_adjustment_get_value(a) - gtk_adjustment_get_lower(a);
        facet_set(face.get(), "data", make_float(r > 0 ? pos / r : 0.0));
        facet_set(face.get(), "selected", make_percent(r > 0 ? gtk_adjustment_get_page_size(a) / r : 0.0));
        gui_dispatch_plain(view, ET_CHANGE, 0);
    });
}

} // namespace

GtkWidget* scroller_make(const Cell* face, bool vertical) {
    // a selected that is no fraction becomes 10%
    double f = fraction_of(facet(face, "selected"));
    if (f < 0) {
        f = 0.1;
        facet_set(face, "selected", make_percent(0.1));
    }
    facet_set(face, "data", make_float(0.0));
    double page = std::trunc(f * 100);
    const Cell* steps = facet(face, "steps");
    double step = fraction_of(steps) >= 0 ? fraction_of(steps) : 0.1;
    GtkAdjustment* a = gtk_adjustment_new(0, 0, 101, std::max(1.0, step * 100), page, page);
    GtkWidget* s = gtk_scrollbar_new(vertical ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL, a);
    g_signal_connect(s, "value-changed", G_CALLBACK(on_scroller_value), nullptr);
    return s;
}

void scroller_apply_data(View& v, const Cell* face) {
    const Cell* data = facet(face, "data");
    if (!data->is(T_FLOAT)) return;
    GtkAdjustment* a = adjustment_of(v);
    double d = std::clamp(data->get_float(), 0.0, 1.0);
    g_signal_handlers_block_by_func(v.widget, reinterpret_cast<gpointer>(on_scroller_value), nullptr);
    gtk_adjustment_set_value(a, gtk_adjustment_get_lower(a) + std::trunc(d * range_of(a)));
    g_signal_handlers_unblock_by_func(v.widget, reinterpret_cast<gpointer>(on_scroller_value), nullptr);
}

void scroller_apply_selected(View& v, const Cell* face) {
    double f = fraction_of(facet(face, "selected"));
    if (f < 0) return;
    GtkAdjustment* a = adjustment_of(v);
    double page = std::trunc(range_of(a) * f);
    g_signal_handlers_block_by_func(v.widget, reinterpret_cast<gpointer>(on_scroller_value), nullptr);
    gtk_adjustment_set_page_size(a, page);
    gtk_adjustment_set_page_increment(a, page);
    g_signal_handlers_unblock_by_func(v.widget, reinterpret_cast<gpointer>(on_scroller_value), nullptr);
}

// ---- the scroll bars of a face ------------------------------------------------------------------

namespace {

// Lays the bars along the right and bottom edges of the content.
void place_bars(View& v) {
    if (!v.content) return;
    GtkAllocation a;
    gtk_widget_get_allocation(v.content, &a);
    // not yet allocated: its first allocation places the bars (on_bars_allocate)
    if (!gtk_widget_get_realized(v.content) && a.width <= 1) return;
    GtkWidget* hbar = v.bars[0] && gtk_widget_get_visible(v.bars[0]) ? v.bars[0] : nullptr;
    GtkWidget* vbar = v.bars[1] && gtk_widget_get_visible(v.bars[1]) ? v.bars[1] : nullptr;
    int bw = 0, bh = 0;
    if (vbar) gtk_widget_get_preferred_width(vbar, nullptr, &bw);
    if (hbar) gtk_widget_get_preferred_height(hbar, nullptr, &bh);
    GtkLayout* layout = GTK_LAYOUT(v.content);
    // the layout has allocated its children already when its size changes: the bars take
    // their new place at once, or they would stay where the previous size put them
    // never below a bar's own minimum length: a tiny face shows only part of its bar
    int min = 0;
    if (vbar) {
        gtk_widget_get_preferred_height(vbar, &min, nullptr);
        GtkAllocation r{std::max(0, a.width - bw), 0, bw, std::max({1, min, a.height - bh})};
        gtk_widget_set_size_request(vbar, r.width, r.height);
        gtk_layout_move(layout, vbar, r.x, r.y);
        if (a.width > 1) gtk_widget_size_allocate(vbar, &r);
    }
    if (hbar) {
        gtk_widget_get_preferred_width(hbar, &min, nullptr);
        GtkAllocation r{0, std::max(0, a.height - bh), std::max({1, min, a.width - bw}), bh};
        gtk_widget_set_size_request(hbar, r.width, r.height);
        gtk_layout_move(layout, hbar, r.x, r.y);
        if (a.width > 1) gtk_widget_size_allocate(hbar, &r);
    }
}

void on_bars_allocate(GtkWidget* w, GdkRectangle*, gpointer) {
    if (View* v = view_find(view_of_widget(w))) place_bars(*v);
}

// A request on a bar: `scroll` with the request's word and, for a track, the position it asks.
gboolean on_bar_change(GtkRange* range, GtkScrollType how, gdouble value, gpointer vertical_p) {
    gui_apply_scrollers();
    guarded([&] {
        bool vertical = vertical_p != nullptr;
        uint32_t view = view_of_widget(gtk_widget_get_parent(GTK_WIDGET(range)));
        if (!view_find(view)) return;
        GtkAdjustment* a = gtk_range_get_adjustment(range);
        // the request's word: a step or a page back or forth, a track, anything else the end
        int word;
        switch (how) {
        case GTK_SCROLL_STEP_BACKWARD: case GTK_SCROLL_STEP_UP: case GTK_SCROLL_STEP_LEFT: word = 0; break;
        case GTK_SCROLL_STEP_FORWARD: case GTK_SCROLL_STEP_DOWN: case GTK_SCROLL_STEP_RIGHT: word = 1; break;
        case GTK_SCROLL_PAGE_BACKWARD: case GTK_SCROLL_PAGE_UP: case GTK_SCROLL_PAGE_LEFT: word = 2; break;
        case GTK_SCROLL_PAGE_FORWARD: case GTK_SCROLL_PAGE_DOWN: case GTK_SCROLL_PAGE_RIGHT: word = 3; break;
        case GTK_SCROLL_JUMP: word = 4; break;
        default: word = 5; break;
        }
        static const char* const words[2][6] = {
            {"left", "right", "page-left", "page-right", "track", "end"},
            {"up", "down", "page-up", "page-down", "track", "end"},
        };
        double lower = gtk_adjustment_get_lower(a);
        double last = std::max(lower, gtk_adjustment_get_upper(a) - gtk_adjustment_get_page_size(a));
        double track = word == 4 ? std::clamp(value, lower, last) : gtk_adjustment_get_value(a);
        EventRecord r;
        r.kind = InputKind::Plain;
        r.type = ET_SCROLL;
        r.view = view;
        r.window = gui_view_window(view);
        r.vertical = vertical;
        r.scroll_word = sym(words[vertical][word]);
        r.scroll_position = int32_t(std::lround(track));
        gui_dispatch(r, 0, ET_SCROLL);
    });
    return TRUE;   // the position is the language side's to set
}

GtkWidget* bar_of(uint32_t view, bool vertical) {
    View* v = view_find(view);
    if (!v || !v->content) return nullptr;
    GtkWidget*& bar = v->bars[vertical];
    if (bar) return bar;
    GtkAdjustment* a = gtk_adjustment_new(1, 1, 2, 1, 1, 1);
    bar = gtk_scrollbar_new(vertical ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL, a);
    g_object_set_data(G_OBJECT(bar), "kel-bar", bar);   // input on it is the bar's, not the face's
    g_signal_connect(bar, "change-value", G_CALLBACK(on_bar_change), vertical ? bar : nullptr);
    gtk_layout_put(GTK_LAYOUT(v->content), bar, 0, 0);
    gtk_widget_show(bar);
    if (!v->bars[!vertical]) g_signal_connect(v->content, "size-allocate", G_CALLBACK(on_bars_allocate), nullptr);
    place_bars(*v);
    return bar;
}

int32_t int_field(const Cell* object, const char* name, int32_t fallback) {
    const Cell* c = facet(object, name);
    if (c->is(T_INTEGER)) return cell_integer(c);
    if (c->is(T_FLOAT)) return int32_t(c->get_float());
    return fallback;
}

} // namespace

namespace {

// A bar's adjustment as the language side last asked for it. A console sets the range and the
// position of its bar on every printed line, and each change of a GTK adjustment runs the
// range's signal handlers: the asked values are kept here and given to the adjustment in one
// go, before anything paints (a redraw, or an idle ahead of GTK's own painting) and before a
// request on the bar is read. Kept values follow GTK's rules, so the bar ends as the same calls
// made one by one would leave it: a position is clamped to the range as it is when it is set.
struct WantedBar {
    GtkWidget* bar;   // held (a reference) until applied
    double value, upper, page;
    bool ranged;      // the range was set: the bar's sensitivity follows it
};
std::vector<WantedBar> g_wanted_bars;
guint g_wanted_idle = 0;

gboolean apply_bars_idle(gpointer) {
    g_wanted_idle = 0;
    gui_apply_scrollers();
    return G_SOURCE_REMOVE;
}

WantedBar& wanted_bar(GtkWidget* bar) {
    for (WantedBar& w : g_wanted_bars)
        if (w.bar == bar) return w;
    GtkAdjustment* a = gtk_range_get_adjustment(GTK_RANGE(bar));
    g_object_ref(bar);
    g_wanted_bars.push_back({bar, gtk_adjustment_get_value(a), gtk_adjustment_get_upper(a), gtk_adjustment_get_page_size(a), false});
    if (!g_wanted_idle) g_wanted_idle = g_idle_add_full(G_PRIORITY_HIGH_IDLE, apply_bars_idle, nullptr, nullptr);
    return g_wanted_bars.back();
}

// A position within the range 1 .. upper - page, as GTK keeps it.
double clamp_value(double value, double upper, double page) { return std::max(1.0, std::min(value, upper - page)); }

} // namespace

void gui_apply_scrollers() {
    if (g_wanted_bars.empty()) return;
    std::vector<WantedBar> wanted;
    wanted.swap(g_wanted_bars);
    for (WantedBar& w : wanted) {
        // a bar destroyed meanwhile has left its parent: nothing to show
        if (gtk_widget_get_parent(w.bar)) {
            GtkAdjustment* a = gtk_range_get_adjustment(GTK_RANGE(w.bar));
            if (gtk_adjustment_get_lower(a) != 1 || gtk_adjustment_get_upper(a) != w.upper ||
                gtk_adjustment_get_page_size(a) != w.page)
                gtk_adjustment_configure(a, w.value, 1, w.upper, 1, w.page, w.page);
            else if (gtk_adjustment_get_value(a) != w.value)
                gtk_adjustment_set_value(a, w.value);
            // a bar with nothing to scroll is shown disabled
            bool sensitive = w.upper - 1 > w.page;
            if (w.ranged && bool(gtk_widget_get_sensitive(w.bar)) != sensitive) gtk_widget_set_sensitive(w.bar, sensitive);
        }
        g_object_unref(w.bar);
    }
}

void gui_update_scroller(const Cell* scroller, int32_t field) {
    Rooted s(*scroller);
    Rooted parent(*facet(s.get(), "parent"));
    uint32_t view = view_of_face(parent.get());
    if (!view) return;
    const Cell* vq = facet(s.get(), "vertical?");
    bool vertical = vq->is(T_LOGIC) && logic_get(vq);   // true only: none or any other value is across
    GtkWidget* bar = bar_of(view, vertical);
    if (!bar) return;
    switch (field) {
    case 0: {   // position
        WantedBar& w = wanted_bar(bar);
        w.value = clamp_value(int_field(s.get(), "position", 1), w.upper, w.page);
        break;
    }
    case 1: case 3: {   // page-size, max-size: the range 1 .. max-size
        double max = int_field(s.get(), "max-size", 1), page = std::max(0, int_field(s.get(), "page-size", 0));
        WantedBar& w = wanted_bar(bar);
        w.upper = std::max(1.0, max) + 1;
        w.page = page;
        w.ranged = true;
        w.value = clamp_value(w.value, w.upper, w.page);
        break;
    }
    case 4: {   // visible?
        const Cell* vis = facet(s.get(), "visible?");
        gtk_widget_set_visible(bar, vis->is(T_LOGIC) && logic_get(vis));
        if (View* v = view_find(view)) place_bars(*v);
        break;
    }
    default: break;
    }
}

void gui_routine_update_scroller(bool, const int32_t*) {
    Rooted s(*stack_arg(0));
    gui_update_scroller(s.get(), cell_integer(stack_arg(1)));
    Cell none = make_none();
    stack_set_result(&none);
}

// ---- tab panels ---------------------------------------------------------------------------------

namespace {

bool g_tabs_quiet = false;   // the tabs are being rebuilt: no events

GtkNotebook* notebook_of(const View& v) { return GTK_NOTEBOOK(v.widget); }

// The faces of a face's pane, as cells (valid until an allocation: copied out).
std::vector<Cell> pane_faces(const Cell* face) {
    std::vector<Cell> out;
    const Cell* pane = facet(face, "pane");
    if (!pane->is(T_BLOCK)) return out;
    Series* s = value_series(pane);
    for (uint32_t i = series_index(pane); i < s->length(); ++i) out.push_back(*s->cell_at(i));
    return out;
}

void set_page_visible(const Cell* face, int index, bool visible) {
    std::vector<Cell> pages = pane_faces(face);
    if (index < 0 || index >= int(pages.size()) || !pages[index].is(T_OBJECT)) return;
    facet_set(&pages[index], "visible?", make_logic(visible));
    if (View* v = view_find(view_of_face(&pages[index]))) gtk_widget_set_visible(v->widget, visible);
}

// After a refused change the notebook still takes the asked tab for the one with the focus, and a
// second click on it would do nothing: a quiet turn to another page and back puts the focus on the
// tab shown. It runs once the emission is over, before the next paint.
gboolean refocus_current_tab(gpointer data) {
    GtkNotebook* nb = GTK_NOTEBOOK(data);
    int current = gtk_notebook_get_current_page(nb), n = gtk_notebook_get_n_pages(nb);
    if (current >= 0 && n > 1) {
        g_tabs_quiet = true;
        gtk_notebook_set_current_page(nb, (current + 1) % n);
        gtk_notebook_set_current_page(nb, current);
        g_tabs_quiet = false;
    }
    return G_SOURCE_REMOVE;
}

// Before a tab changes: `select` with the tab shown now; `stop` keeps it.
void on_switch_page(GtkNotebook* nb, GtkWidget*, guint, gpointer) {
    if (g_tabs_quiet) return;
    int current = gtk_notebook_get_current_page(nb);
    if (current < 0) return;
    guarded([&] {
        uint32_t view = view_of_widget(GTK_WIDGET(nb));
        if (gui_dispatch_plain(view, ET_SELECT, uint32_t(current + 1) & 0xFFFF)) return;
        g_signal_stop_emission_by_name(nb, "switch-page");
        g_idle_add_full(G_PRIORITY_HIGH, refocus_current_tab, g_object_ref(nb), g_object_unref);
    });
}

// After it: the page faces' visibility, `change` with the new tab, then `selected`.
void on_switched_page(GtkNotebook* nb, GtkWidget*, guint k, gpointer) {
    if (g_tabs_quiet) return;
    guarded([&] {
        uint32_t view = view_of_widget(GTK_WIDGET(nb));
        if (!view_find(view)) return;
        Rooted face(gui_view_face(view));
        set_page_visible(face.get(), int(k), true);
        const Cell* sel = facet(face.get(), "selected");
        if (sel->is(T_INTEGER) && cell_integer(sel) != int32_t(k) + 1)
            set_page_visible(face.get(), cell_integer(sel) - 1, false);
        gui_dispatch_plain(view, ET_CHANGE, (k + 1) & 0xFFFF);
        if (view_find(view)) facet_set(face.get(), "selected", make_integer(int32_t(k) + 1));
    });
}

// A page's size and offset follow the page it sits in.
void on_page_allocate(GtkWidget* page, GdkRectangle* a, gpointer) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(page));
    for (GList* l = children; l; l = l->next) {
        GtkWidget* child = GTK_WIDGET(l->data);
        uint32_t view = view_of_widget(child);
        View* v = view_find(view);
        if (!v || v->widget != child) continue;
        // the page was laid out already: its child takes the size now
        gtk_widget_set_size_request(child, a->width, a->height);
        GtkAllocation ca = {0, 0, a->width, a->height};
        gtk_widget_size_allocate(child, &ca);
        Cell face = gui_view_face(view);
        double w = a->width / g_dpi_scale, h = a->height / g_dpi_scale;
        facet_set(&face, "size", v->size_is_pair ? make_pair(int32_t(w), int32_t(h)) : make_point2d(float(w), float(h)));
        int x = 0, y = 0;
        if (GtkWidget* nb = gtk_widget_get_ancestor(page, GTK_TYPE_NOTEBOOK))
            gtk_widget_translate_coordinates(page, nb, 0, 0, &x, &y);
        facet_set(&face, "offset", make_point2d(float(x / g_dpi_scale), float(y / g_dpi_scale)));
    }
    g_list_free(children);
}

} // namespace

GtkWidget* tabs_make() {
    GtkWidget* nb = gtk_notebook_new();
    g_signal_connect(nb, "switch-page", G_CALLBACK(on_switch_page), nullptr);
    g_signal_connect_after(nb, "switch-page", G_CALLBACK(on_switched_page), nullptr);
    return nb;
}

bool tab_page_place(View& page, const Cell* face, const View& owner) {
    if (!GTK_IS_NOTEBOOK(owner.widget)) return false;
    // the index of the face in its owner's pane
    Cell owner_face = gui_view_face(view_of_widget(owner.widget));
    std::vector<Cell> faces = pane_faces(&owner_face);
    int index = -1;
    for (size_t i = 0; i < faces.size(); ++i)
        if (faces[i].is(T_OBJECT) && object_context(&faces[i]) == object_context(face)) index = int(i);
    GtkWidget* holder = index >= 0 ? gtk_notebook_get_nth_page(notebook_of(owner), index) : nullptr;
    GtkWidget* now = gtk_widget_get_parent(page.widget);
    if (now == holder) return true;
    if (now) gtk_container_remove(GTK_CONTAINER(now), page.widget);   // the view keeps its reference
    if (holder) {
        gtk_layout_put(GTK_LAYOUT(holder), page.widget, 0, 0);
        GtkAllocation a;
        gtk_widget_get_allocation(holder, &a);
        if (gtk_widget_get_realized(holder)) gtk_widget_set_size_request(page.widget, a.width, a.height);
    }
    return true;
}

void tabs_fill(uint32_t view, const Cell* face_in) {
    View* v = view_find(view);
    if (!v) return;
    Rooted face(*face_in);
    GtkNotebook* nb = notebook_of(*v);
    g_tabs_quiet = true;
    while (gtk_notebook_get_n_pages(nb) > 0) gtk_notebook_remove_page(nb, -1);
    int n = 0;
    const Cell* data = facet(face.get(), "data");
    if (data->is(T_BLOCK)) {
        Rooted d(*data);
        for (uint32_t i = series_index(d.get()); i < value_series(d.get())->length(); ++i) {
            Cell c = *value_series(d.get())->cell_at(i);
            if (!c.is(T_STRING)) continue;
            GtkWidget* page = gtk_layout_new(nullptr, nullptr);
            g_signal_connect(page, "size-allocate", G_CALLBACK(on_page_allocate), nullptr);
            gtk_widget_show(page);
            gtk_notebook_append_page(nb, page, gtk_label_new(utf8_of(&c).c_str()));
            ++n;
        }
    }
    g_tabs_quiet = false;
    // selected: an integer kept within the tabs, anything else 1
    const Cell* sel = facet(face.get(), "selected");
    int32_t i = sel->is(T_INTEGER) ? std::max(1, std::min(cell_integer(sel), n)) : 1;
    facet_set(face.get(), "selected", make_integer(i));
    // the page faces go back into their pages
    for (Cell& f : pane_faces(face.get())) {
        if (View* page = view_find(view_of_face(&f))) tab_page_place(*page, &f, *view_find(view));
    }
    if (n > 0) gtk_notebook_set_current_page(nb, i - 1);
    for (int k = 0; k < n; ++k) set_page_visible(face.get(), k, k == gtk_notebook_get_current_page(nb));
}

void tabs_select(uint32_t view, const Cell* face_in) {
    View* v = view_find(view);
    if (!v) return;
    Rooted face(*face_in);
    const Cell* sel = facet(face.get(), "selected");
    if (!sel->is(T_INTEGER)) return;
    GtkNotebook* nb = notebook_of(*v);
    int want = cell_integer(sel) - 1;
    if (want < 0 || want >= gtk_notebook_get_n_pages(nb)) return;
    gtk_notebook_set_current_page(nb, want);
    // a change refused by `select` leaves the tab shown now in `selected`
    if (view_find(view) && gtk_notebook_get_current_page(nb) != want)
        facet_set(face.get(), "selected", make_integer(gtk_notebook_get_current_page(nb) + 1));
}

// ---- buttons ------------------------------------------------------------------------------------

namespace {

// A button's images by state: normal, prelight, active, insensitive.
struct StateImages {
    std::array<cairo_surface_t*, 4> surfaces{};
    ~StateImages() {
        for (cairo_surface_t* s : surfaces)
            if (s) cairo_surface_destroy(s);
    }
};

void show_state_image(GtkWidget* button) {
    auto* images = static_cast<StateImages*>(g_object_get_data(G_OBJECT(button), "kel-state-images"));
    GtkWidget* image = gtk_button_get_image(GTK_BUTTON(button));
    if (!images || !image) return;
    GtkStateFlags f = gtk_widget_get_state_flags(button);
    int i = !gtk_widget_is_sensitive(button)                        ? 3
            : f & (GTK_STATE_FLAG_ACTIVE | GTK_STATE_FLAG_CHECKED) ? 2
            : f & GTK_STATE_FLAG_PRELIGHT                           ? 1
                                                                    : 0;
    gtk_image_set_from_surface(GTK_IMAGE(image), images->surfaces[i]);
}

void on_button_state(GtkWidget* button, GtkStateFlags, gpointer) { show_state_image(button); }

// An image! drawn into a new surface of the size.
cairo_surface_t* scaled_surface(const Cell* image, int w, int h) {
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(1, w), std::max(1, h));
    int iw = int(image_width(image)), ih = int(image_height(image));
    const uint32_t* px = iw && ih ? platform_image_source(image, true) : nullptr;
    if (px) {
        cairo_surface_t* src = cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(px)), CAIRO_FORMAT_ARGB32, iw, ih, iw * 4);
        cairo_t* cr = cairo_create(out);
        cairo_scale(cr, double(w) / iw, double(h) / ih);
        cairo_set_source_surface(cr, src, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_destroy(src);
    }
    return out;
}

} // namespace

void button_images(View& v, const Cell* face_in) {
    Rooted face(*face_in);
    std::vector<Cell> images;
    double w = 0, h = 0;
    const Cell* image = facet(face.get(), "image");
    if (image->is(T_IMAGE)) {
        images.push_back(*image);
        w = image_width(image), h = image_height(image);
    } else if (image->is(T_BLOCK)) {
        Series* s = value_series(image);
        uint32_t at = series_index(image), n = s->length() > at ? s->length() - at : 0;
        if (n == 2 && s->cell_at(at + 1)->is(T_PAIR) && s->cell_at(at)->is(T_IMAGE)) {
            images.push_back(*s->cell_at(at));
            pair_of(s->cell_at(at + 1), &w, &h);
        } else {
            for (uint32_t i = at; i < s->length(); ++i)
                if (s->cell_at(i)->is(T_IMAGE)) images.push_back(*s->cell_at(i));
            pair_of(facet(face.get(), "size"), &w, &h);
        }
    }
    GtkButton* button = GTK_BUTTON(v.widget);
    if (images.empty()) {
        g_object_set_data(G_OBJECT(button), "kel-state-images", nullptr);
        gtk_button_set_image(button, nullptr);
        return;
    }
    auto* states = new StateImages;
    for (size_t i = 0; i < states->surfaces.size(); ++i) {
        Rooted img(images[i < images.size() ? i : 0]);
        states->surfaces[i] = scaled_surface(img.get(), px(w), px(h));
    }
    g_object_set_data_full(G_OBJECT(button), "kel-state-images", states,
                           [](gpointer p) { delete static_cast<StateImages*>(p); });
    if (!gtk_button_get_image(button)) {
        gtk_button_set_image(button, gtk_image_new());
        gtk_button_set_always_show_image(button, TRUE);
        g_signal_connect(button, "state-flags-changed", G_CALLBACK(on_button_state), nullptr);
    }
    show_state_image(GTK_WIDGET(button));
}

// ---- calendars ----------------------------------------------------------------------------------

namespace {

void calendar_read(GtkCalendar* c, const Cell* face) {
    guint y = 0, m = 0, d = 0;
    gtk_calendar_get_date(c, &y, &m, &d);
    Cell date;
    date_from_parts(&date, std::clamp(int32_t(y), 1601, 9999), int32_t(m) + 1, int32_t(d), 0, 0, false);
    facet_set(face, "data", date);
}

void on_day_selected(GtkCalendar* c, gpointer) {
    guarded([&] {
        uint32_t view = view_of_widget(GTK_WIDGET(c));
        if (!view_find(view)) return;
        Rooted face(gui_view_face(view));
        calendar_read(c, face.get());
        gui_dispatch_plain(view, ET_CHANGE, 0);
    });
}

} // namespace

GtkWidget* calendar_make() {
    GtkWidget* c = gtk_calendar_new();
    g_signal_connect(c, "day-selected", G_CALLBACK(on_day_selected), nullptr);
    return c;
}

void calendar_apply(View& v, const Cell* face) {
    GtkCalendar* c = GTK_CALENDAR(v.widget);
    const Cell* data = facet(face, "data");
    if (!data->is(T_DATE)) return calendar_read(c, face);   // the control's date into `data`
    uint32_t d = date_word(data);
    g_signal_handlers_block_by_func(c, reinterpret_cast<gpointer>(on_day_selected), nullptr);
    gtk_calendar_select_month(c, guint(date_month(d) - 1), guint(std::clamp(date_year(d), 1601, 9999)));
    gtk_calendar_select_day(c, guint(date_day(d)));
    g_signal_handlers_unblock_by_func(c, reinterpret_cast<gpointer>(on_day_selected), nullptr);
}

// ---- fields and areas ---------------------------------------------------------------------------

namespace {

// The value of an option key (`options` is a block of key/value pairs), or null.
const Cell* option(const Cell* face, const char* key) {
    const Cell* options = facet(face, "options");
    if (!options->is(T_BLOCK)) return nullptr;
    Series* s = value_series(options);
    for (uint32_t i = series_index(options); i + 1 < s->length(); i += 2)
        if (is_any_word(s->cell_at(i)->type()) && same_sym(word_symbol(s->cell_at(i)), sym(key))) return s->cell_at(i + 1);
    return nullptr;
}

// The edit's selection into `selected` (a pair of the first and last character, none when
// empty), then `select`.
gboolean on_edit_release(GtkWidget* w, GdkEvent*, gpointer) {
    guarded([&] {
        uint32_t view = view_of_widget(w);
        if (!view_find(view)) return;
        int from = 0, to = 0;
        if (GTK_IS_ENTRY(w)) {
            gtk_editable_get_selection_bounds(GTK_EDITABLE(w), &from, &to);
        } else {
            GtkTextIter s, e;
            gtk_text_buffer_get_selection_bounds(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w)), &s, &e);
            from = gtk_text_iter_get_offset(&s), to = gtk_text_iter_get_offset(&e);
        }
        Rooted face(gui_view_face(view));
        facet_set(face.get(), "selected", from == to ? make_none() : make_pair(std::min(from, to) + 1, std::max(from, to)));
        gui_dispatch_plain(view, ET_SELECT, 0);
    });
    return FALSE;
}

} // namespace

void edit_setup(View& v, const Cell* face) {
    GtkWidget* w = v.inner ? v.inner : v.widget;
    g_signal_connect_after(w, "key-release-event", G_CALLBACK(on_edit_release), nullptr);
    g_signal_connect_after(w, "button-release-event", G_CALLBACK(on_edit_release), nullptr);
    if (GTK_IS_ENTRY(w)) {
        if (const Cell* hint = option(face, "hint"); hint && hint->is(T_STRING))
            gtk_entry_set_placeholder_text(GTK_ENTRY(w), utf8_of(hint).c_str());
        return;
    }
    // an area: bars when the text needs them; a wrapping para never needs the horizontal one
    const Cell* para = facet(face, "para");
    const Cell* wrap = para->is(T_OBJECT) ? facet(para, "wrap?") : &g_none_cell;
    bool wraps = wrap->is(T_LOGIC) && logic_get(wrap);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(w), wraps ? GTK_WRAP_WORD_CHAR : GTK_WRAP_NONE);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(v.widget), wraps ? GTK_POLICY_NEVER : GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(v.widget), FALSE);
    // tab stops every n average character widths (4 unless the `tabs` option says)
    const Cell* tabs = option(face, "tabs");
    int n = tabs && tabs->is(T_INTEGER) && cell_integer(tabs) > 0 ? cell_integer(tabs) : 4;
    PangoContext* ctx = gtk_widget_get_pango_context(w);
    PangoFontMetrics* m = pango_context_get_metrics(ctx, pango_context_get_font_description(ctx), nullptr);
    int cw = pango_font_metrics_get_approximate_char_width(m);
    pango_font_metrics_unref(m);
    PangoTabArray* stops = pango_tab_array_new_with_positions(1, FALSE, PANGO_TAB_LEFT, n * cw);
    gtk_text_view_set_tabs(GTK_TEXT_VIEW(w), stops);
    pango_tab_array_free(stops);
}

} // namespace kel
