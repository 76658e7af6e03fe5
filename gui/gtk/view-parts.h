// What the native view files share among themselves; not a public header (the rest of the
// system goes through views.h). views.cpp makes, links and destroys the views; view-input.cpp
// turns the toolkit's input into event records and replays sent input; view-signals.cpp turns
// the widgets' signals into face values and events and paints drawn faces; view-facets.cpp
// applies changed facets to the widgets.
#pragma once

#include "core/roots.h"
#include "gui/gtk/view-table.h"

namespace kel {

// The window view last shown or given the keyboard focus: a new modal window's owner when no
// window is active.
extern uint32_t g_last_window;

// ---- input (view-input.cpp) ----
// Puts the input handler in front of the toolkit's dispatch and gives the loop its turn, the
// replay of sent input, context menus and the modifier state.
void view_input_start();

// ---- signals and painting (view-signals.cpp) ----
gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer);
gboolean on_configure(GtkWidget* w, GdkEvent*, gpointer);
void on_content_allocate(GtkWidget* w, GdkRectangle*, gpointer);
gboolean on_window_state(GtkWidget* w, GdkEventWindowState* e, gpointer);
void on_clicked(GtkWidget* w, gpointer);
void on_toggled(GtkWidget* w, gpointer);
// A check box's (or toggle's) state from the face's `data`, its toggled signal held back; three
// states when flags hold tri-state and `data` is none.
void set_check_state(GtkWidget* w, const Cell* face, uint32_t flags);
void on_entry_changed(GtkWidget* w, gpointer);
void on_buffer_changed(GtkTextBuffer*, gpointer view);
void on_tree_selection(GtkTreeSelection* sel, gpointer view);
// Holds back (or lets through again) a list's selection signals.
void hold_selection(GtkTreeSelection* sel, bool hold);
void on_list_focus(GtkWidget* w, gpointer);
void on_list_focused(GtkWidget* w, gpointer);
void on_combo_changed(GtkComboBox* combo, gpointer);
void on_value_changed(GtkRange* range, gpointer);
gboolean on_focus_in(GtkWidget* w, GdkEvent*, gpointer);
gboolean on_focus_out(GtkWidget* w, GdkEvent*, gpointer);
gboolean on_timer(gpointer view);
void on_content_sized(GtkWidget* w, GdkRectangle* a, gpointer);
gboolean on_group_box_draw(GtkWidget* w, cairo_t* cr, gpointer);
gboolean on_draw(GtkWidget* w, cairo_t* cr, gpointer);

// ---- facet updates (view-facets.cpp) ----
void apply_position(View& v, const Cell* face);
void apply_data(View& v, const Cell* face);
void apply_selected(View& v, const Cell* face);
void apply_visible(View& v, const Cell* face);
void apply_menu(uint32_t view, View& v, const Cell* face);
// A realized widget takes the cursor its face's options name.
void on_realize_cursor(GtkWidget* w, gpointer);
// Children restacked in pane order: each is taken out of the owner's content and put back.
void restack(View& owner, const Cell* face);
// Applies the facets whose change bits are set, except those of keep_mask, which stay in state/2.
void update_view_facets(uint32_t view, Rooted& face, uint32_t keep_mask);
// Every facet, on a view just made.
void apply_all(uint32_t view, Rooted& face);

} // namespace kel
