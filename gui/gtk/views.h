// Native views on GTK: one widget per face, the toolkit's input turned into event records, window
// signals turned into events, monitors, DPI.
//
// A view is numbered by the cell of the GUI slot list that holds its face (1-based, never 0), and
// its handle! carries that number as its value. The slot keeps the face reachable while the view
// lives; the widget keeps the number (object data "kel-view") so input finds the nearest view up
// the widget chain. Widgets die only through destroy-reze; a close posted from a window's own
// signal is a destroy run by the loop, so no widget dies inside its own signal.
//
// Without a display every entry here takes its failure path: no screens, and a view is not made
// ("*** Reze Error: CreateWindowEx failed!" is printed and the handle is the null one).
#pragma once

#include "core/cell.h"

#include <cstdint>

namespace kel {

// Opens the display when DISPLAY is set and not empty, installs the input handler and the loop
// turn, reads the DPI; then builds the screens.
void gui_backend_start();
bool gui_toolkit_running();
// The text console was asked for: --cli among the switches before the script.
bool gui_text_console_asked();

// make-reze: the view of a face under a parent view (0: a top-level window); 0 when none was made.
// A face type outside the known ones raises script face-type.
uint32_t gui_make_view(Cell* face, uint32_t parent);
// destroy-reze: the face's view and those of its pane; the face's state/1 becomes none.
void gui_destroy_face_view(Cell* face);
// update-reze on one face or a block of faces: the changed facets (state/2) reach the widget.
void gui_update_view(Cell* face);
void gui_update_views(Cell* block);
void gui_show_window(uint32_t view);
// Paints the view now, dispatching no input.
void gui_redraw_face(Cell* face);
void gui_redraw_view(uint32_t view);
// on-change-facet: a series facet changed in place (the series at the change, the action word).
// A pane change links or unlinks the faces concerned and restacks; others update the face.
void gui_facet_changed(Cell* face, Cell* word, Cell* target, Cell* action);
// update-text: the text of an entry, a text buffer or a combo back into the face's text.
void gui_read_text_back(Cell* face);

// update-scroller: the bar of the scroller's parent face follows the field (0 position, 1
// page-size, 3 max-size, 4 visible?).
void gui_update_scroller(const Cell* scroller, int32_t field);
// Gives the bars the ranges and positions asked of them since the last call (they are applied
// together, before anything paints).
void gui_apply_scrollers();
// The platform routine: (scroller [object!] flags [integer!]).
void gui_routine_update_scroller(bool, const int32_t*);

// Monitor records [offset size scale handle] appended to the block.
void gui_fetch_screens(Cell* block);
// The handle of the monitor under the pointer.
Cell gui_current_screen();
Cell gui_screen_size(int32_t id);
void gui_set_dark_mode(bool dark);
bool gui_dark_mode();
// The theme's text, window and panel colours.
void gui_theme_colors(uint8_t text[3], uint8_t window[3], uint8_t panel[3]);

void gui_release_object(void* object);
// The view of a face (its state/1), 0 when none; whether a view is a window; a view's window.
uint32_t gui_view_of_face(const Cell* face);
bool gui_view_is_window(uint32_t view);
uint32_t gui_view_window(uint32_t view);
// The period in ms of a `rate` facet: 1000 / n for an integer n >= 1, a time's length, none 0;
// at least 1 ms. Anything else raises script bad-rate ("REZE - invalid rate value:").
int32_t gui_rate_period(const Cell* rate);
// The face's flag bits (script invalid-arg for a word outside the flag table).
uint32_t gui_face_flags(const Cell* face);

} // namespace kel
