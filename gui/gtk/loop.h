// The GUI's event loop, input translation and event dispatch.
//
// Input reaches the language side in three steps, all on the runtime thread:
//  1. The toolkit layer (views.cpp) turns each toolkit input event into an EventRecord: which view
//     it went to, the key (level-0 keysym and the character it yields) or pointer data, and the
//     modifier and button state as event flag bits. Nothing below this header needs a display, so
//     the C++ tests feed records directly.
//  2. gui_translate runs the rows of one record: a key press gives `key-down`, then `key` for a key
//     that yields no character, or the character's `key` when it yields one; a double click gives
//     `down` and `dbl-click`; a pointer move gives `over` on entering a view (or on every move
//     for a view that asked for all of them) ... Its answer 0 withholds the record from the
//     toolkit (a handler answered `stop`).
//  3. gui_dispatch fills the live event (type id in word 1, the dispatch record's number in word
//     2, the code and flags in word 3) and calls `system/reze/awake` inside a frame that stops
//     every error and throw but a halt or a quit. The record stays readable while the dispatch
//     runs, nested loops included; a copy of the live event read afterwards gives none for the
//     fields read from the record.
//
// The loop (gui_do_events) takes items from our FIFO of posted quits, input, window commands and
// destroys first, then turns the GLib main context once when the toolkit runs. A blocking loop
// raises the loop level on entry; destroy-reze with its quit flag lowers the level and raises the
// pending quits; a dispatch after which the level is lower posts a quit; each blocking loop that
// ends on a quit lowers the pending quits and, while some remain, posts another, so one inner
// handler can end several nested loops. A no-wait turn handles at most one item and never takes a
// quit: that stays for its blocking loop. Ctrl-C wakes a blocking loop (the toolkit's poll sees
// EINTR) and halts. While no loop runs, input waits in the toolkit's queue; gui_take_halt_input
// looks at it there for the window console's halt key.
#pragma once

#include "core/cell.h"
#include "datatypes/event.h"

#include <cstdint>
#include <string>

namespace kel {

enum class InputKind : uint8_t {
    None, KeyPress, KeyRelease, ButtonPress, ButtonRelease, DoubleClick, Motion, Leave, Wheel,
    Char,    // a character alone: `key`
    Plain,   // a window-procedure event: dispatched as `type` with `code` in word 3
};

// One input or window event, in the toolkit's terms turned into ours.
struct EventRecord {
    InputKind kind = InputKind::None;
    uint32_t type = 0;        // Plain: the event type id
    uint32_t view = 0;        // the view (its slot) the event belongs to, 0 none
    uint32_t window = 0;      // the view of its window, 0 none
    uint32_t keysym = 0;      // keys: the level-0 keysym
    uint32_t character = 0;   // keys: the character the key yields with its modifiers, 0 none
    uint32_t state = 0;       // event flag bits of the modifiers and buttons held (EVT_...)
    uint32_t button = 0;      // 1 left, 2 middle, 3 right, 8 and 9 the extra ones
    uint32_t code = 0;        // Plain: bits 0-21 of word 3 (an index, a symbol id ...)
    int32_t wheel = 0;        // wheel delta, 120 a notch
    float x = 0, y = 0;       // pointer (in the view) or geometry, pixels
    bool as_pair = false;     // offset read as a pair! (a resize of a face whose size is a pair)
    bool vertical = false;    // scroll: the vertical bar
    int32_t item = -1;        // pointer presses on a list: the 0-based item under the pointer
    int32_t scroll_position = 0;
    uint32_t scroll_word = 0; // scroll: the symbol of the scroll key word
    bool no_char = false;     // KeyPress: the key-down row only (a replayed key, no character)
    std::string text;         // ime: the text being composed (UTF-8)
    bool replay = false;      // made by send-event-os: the widget's own handling follows the rows
};

// The loop's counters (read by the tests and by destroy-reze).
struct LoopState {
    int32_t level = 0;           // blocking loops entered, less the quit-flag destroys
    int32_t pending_quits = 0;   // quit-flag destroys not yet answered by a loop's end
    int32_t waiting = 0;         // blocking loops running now (destroys do not change it)
    uint32_t hover = 0;          // the view that last received `over`
    uint32_t last_move_view = 0;
    float last_move_x = -1, last_move_y = -1;
    bool last_move_valid = false;
    float menu_x = 0, menu_y = 0;   // the point of the last right-button press
};
extern LoopState g_loop;

// Key codes of the keys that yield no character (the `key` words), from a level-0 keysym; 0 for
// a keysym we do not know. Character keys give their code too (letters, digits, punctuation).
uint32_t gui_key_code(uint32_t keysym);

// Runs the rows of one record; 0 means a handler consumed it. A replayed record that no handler
// consumed then reaches its widget as the toolkit's input would (g_replay_default).
int gui_translate(const EventRecord& rec);
extern void (*g_replay_default)(const EventRecord& rec);
// Fills the live event from the record and calls the language side; 0 when it answered `stop`.
int gui_dispatch(const EventRecord& rec, uint32_t flags, uint32_t type);
// The dispatch of a plain event: gui_dispatch of a Plain record.
int gui_dispatch_plain(uint32_t view, uint32_t type, uint32_t code, uint32_t flags = 0);

// The loop. Blocking, it runs until a quit; with no_wait it handles at most one item. Answers
// whether one was handled.
bool gui_do_events(bool no_wait);
// exit-event-loop: posts a quit, counters untouched.
void gui_post_quit();
// destroy-reze's quit flag: the level falls by one and the pending quits rise by one.
void gui_quit_flag_destroy();
// Queues a record to be translated by a loop turn.
void gui_post_input(const EventRecord& rec);
// Queues a window command (minimize, maximize, restore), a destroy of a view or a repaint of one,
// run by the toolkit layer's hook when a loop takes it.
enum class PostedCommand : uint8_t { Window, Destroy, Redraw };
void gui_post_command(PostedCommand kind, uint32_t view, uint32_t type);
using PostedCommandRunner = void (*)(PostedCommand kind, uint32_t view, uint32_t type);
extern PostedCommandRunner g_posted_command_runner;
// One turn of the toolkit's main context; null without a display (a blocking loop then ends when
// the FIFO is empty, as no input can come).
extern bool (*g_toolkit_turn)(bool may_block);

// The toolkit's input, when it arrives in a turn of ours, is translated at once; arriving inside
// another loop (a clipboard read waiting for its answer) it is queued and dispatched in order by
// our next turn.
void gui_input_arrived(const EventRecord& rec, int* answer);
// A wait in the toolkit's own nested loop (a clipboard read) is held: the loop's turns still
// deliver timers, menu picks, scroller moves, focus changes and the like, and those are queued
// behind the input that arrived meanwhile, so no handler runs inside the one that waits; a paint
// asked for meanwhile draws the face without its `drawing` handlers and is asked for again after.
// Holds nest.
void gui_hold(bool on);
// Pushes and pops the marker of a turn of ours (the toolkit layer brackets its own turns).
void gui_turn_enter();
void gui_turn_leave();

// The face cell of a view (from the GUI slot list), none when the view has none.
Cell gui_view_face(uint32_t view);
// Whether the face of a view asked for every pointer move (`all-over` in its flags).
extern bool (*g_view_wants_all_moves)(uint32_t view);
// Whether a view is enabled (moves over a disabled view give no `over`).
extern bool (*g_view_enabled)(uint32_t view);
// Shows the context menu of a view's face at the pointer; false when it has none.
extern bool (*g_context_menu)(uint32_t view);
// The view of the root window a view sits in (0 none): the `window` of an event whose record
// names none.
extern uint32_t (*g_view_window)(uint32_t view);

// The Shift, Ctrl and Alt flag bits of the input being handled, or of the keyboard now (a click
// of a control carries them); null without a toolkit.
extern uint32_t (*g_modifier_flags)();

// Face-model units per pixel inverse: face coordinates × scale = pixels.
extern double g_dpi_scale;

// Looks at the toolkit's pending input without dispatching any of it (no handler runs): true when
// it holds Ctrl+C pressed in the window (the view of a window) or a request to close that window.
// That Ctrl+C is taken out, so that it copies nothing afterwards; everything else stays queued, in
// its order, for the next turn. False without a display.
bool gui_take_halt_input(uint32_t window);

// Resets the loop state, the FIFO and the dispatch records (tests).
void gui_loop_reset();
// The live-event reader and the GUI's mark callback; the loop turn for `wait`.
void gui_loop_init();

} // namespace kel
