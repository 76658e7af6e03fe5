// The GTK backend's own shared parts: the table of live views, the face helpers every file of the
// backend uses, the guard of GTK callbacks and the menu builder. Not a public header: the rest of
// the system goes through views.h, loop.h and platform.h.
#pragma once

#include "core/cell.h"
#include "core/throw.h"

#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace kel {

struct View {
    GtkWidget* widget = nullptr;    // the outermost widget (placed in the parent, or the window)
    GtkWidget* content = nullptr;   // the GtkLayout that children go into, or null
    GtkWidget* inner = nullptr;     // the widget that holds the value (entry, text view ...)
    GtkWidget* menu_bar = nullptr;  // a window's menu bar
    GtkWidget* other = nullptr;     // a radio's hidden partner, which takes the group's choice
    GtkWidget* bars[2] = {};        // the horizontal and vertical bars a scroller! drives
    GtkIMContext* im = nullptr;     // a base face's input method
    uint32_t parent = 0;
    uint32_t type = 0;              // symbol of the face type
    uint32_t flags = 0;             // the face's flag bits
    guint timer = 0;                // the rate timer's source
    uint32_t focus_view = 0;        // a disabled window's focused view, given the focus back
    bool window = false;
    bool size_is_pair = false;      // the face's size was given as a pair!
    bool linked = true;             // placed in its parent's content
    int last_x = INT32_MIN, last_y = INT32_MIN, last_w = -1, last_h = -1;   // window geometry
};
extern std::unordered_map<uint32_t, View> g_views;

// Face flag bits.
enum : uint32_t {
    FF_ALL_OVER = 0x1, FF_FOCUSABLE = 0x2, FF_TRI_STATE = 0x20000, FF_SCROLLABLE = 0x40000,
    FF_PASSWORD = 0x80000, FF_NO_SYNC = 0x100000, FF_FULLSCREEN = 0x200000, FF_POPUP = 0x1000000,
    FF_MODAL = 0x2000000, FF_RESIZE = 0x4000000, FF_NO_BUTTONS = 0x8000000, FF_NO_MAX = 0x10000000,
    FF_NO_MIN = 0x20000000, FF_NO_TITLE = 0x40000000, FF_NO_BORDER = 0x80000000,
};

// Change-flag bits of state/2: bit n - 1 for field n of a face.
enum : uint32_t {
    CF_OFFSET = 1u << 1, CF_SIZE = 1u << 2, CF_TEXT = 1u << 3, CF_IMAGE = 1u << 4,
    CF_COLOR = 1u << 5, CF_MENU = 1u << 6, CF_DATA = 1u << 7, CF_ENABLED = 1u << 8,
    CF_VISIBLE = 1u << 9, CF_SELECTED = 1u << 10, CF_FLAGS = 1u << 11, CF_OPTIONS = 1u << 12,
    CF_PANE = 1u << 14, CF_RATE = 1u << 16, CF_PARA = 1u << 18, CF_FONT = 1u << 19,
    CF_DRAW = 1u << 22,
};

View* view_find(uint32_t view);
// The nearest view up the widget chain, 0 when none.
uint32_t view_of_widget(GtkWidget* w);
// The view of a view's window: its top-level view, through transient-for to the root.
uint32_t view_window_of(uint32_t view);
// The view a face's state/1 names, 0 when none (a null handle or a destroyed view).
uint32_t view_of_face(const Cell* face);
void view_tag(GtkWidget* w, uint32_t view);

uint32_t sym(const char* name);
bool same_sym(uint32_t a, uint32_t b);
bool face_type_is(const View& v, const char* name);
// A facet's value cell (the shared none cell when the face has no such field); valid until the
// next allocation.
const Cell* facet(const Cell* face, const char* name);
// The cell of state/n (1-based) of a face or font whose state is a block long enough, else null;
// valid until the next allocation.
Cell* state_cell(const Cell* face, uint32_t n);
// Sets a facet without running the face's change handlers.
void facet_set(const Cell* face, const char* name, const Cell& value);
// The flags facet as bits; a word outside the table raises script invalid-arg.
uint32_t face_flags(const Cell* face);
// The text of a string! as UTF-8 (empty for anything else).
std::string utf8_of(const Cell* value);

// Face units to pixels and back.
int px(double units);
// x and y of a pair! or point2D!; 0x0 (and false) for anything else.
bool pair_of(const Cell* c, double* x, double* y);

// A throw out of a GTK callback, raised again once the loop's turn has returned.
extern std::optional<KelThrow> g_pending_throw;
template <class F>
void guarded(F&& f) {
    try {
        f();
    } catch (KelThrow& t) {
        if (!g_pending_throw) g_pending_throw = t;
    }
}

// Widget content (widgets.cpp).
GtkWidget* scroller_make(const Cell* face, bool vertical);
void scroller_apply_data(View& v, const Cell* face);
void scroller_apply_selected(View& v, const Cell* face);
GtkWidget* tabs_make();
// The tabs from `data` (selected kept within them), the page faces put back in their pages.
void tabs_fill(uint32_t view, const Cell* face);
// The tab of `selected`, unless `select` refuses it.
void tabs_select(uint32_t view, const Cell* face);
// Puts a page face in the page of its index in the owner's pane; false when the owner is no tab
// panel.
bool tab_page_place(View& page, const Cell* face, const View& owner);
void button_images(View& v, const Cell* face);
GtkWidget* calendar_make();
void calendar_apply(View& v, const Cell* face);
// A field's or an area's options, bars and the selection read back on releases.
void edit_setup(View& v, const Cell* face);

// The input method of base faces (ime.cpp).
struct EventRecord;
void ime_attach(uint32_t view, View& v, GtkWidget* w);
void ime_detach(View& v);
void ime_focus(View& v, bool in);
// Whether the input method took the key; what it committed went out as `key` events.
bool ime_takes_key(const EventRecord& r, View& v, GdkEventKey* key);

// Menus (menus.cpp). A menu block is a bar when it is not empty, its face is a window and it
// does not start with `popup`.
bool menu_is_bar(const Cell* face);
// A menu (bar or popup) built from the block; choosing an item dispatches `menu` to the view.
GtkWidget* menu_build(const Cell* block, uint32_t view, bool bar);
// Shows the face's context menu at the pointer; false when the face has none.
bool menu_context(uint32_t view, GdkEvent* trigger);
// The text of a label: "&&" shows as "&", "&x" marks a mnemonic.
std::string mnemonic_label(const std::string& s);

} // namespace kel
