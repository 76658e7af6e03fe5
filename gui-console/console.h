// The console's C++ side: the routines the console engine (gui-console/*.kel) calls and the text
// front end that runs the engine in a terminal or on pipes.
//
// The engine is Kel code: system/console reads lines with `ask`, gathers them until every
// delimiter is closed, evaluates them and prints the results with `print`. The text front end
// gives it the line reader under `ask` and `input`, a print hook writing to standard output, the
// console's size before each prompt, and the handling of Ctrl-C and of the end of input.
#pragma once

#include "core/cell.h"

namespace kel {

struct CallFrame;

// Binds the console's global routines (start-up, with the environment's routines).
void console_routines_init();

// Stores the routines that live in objects the console sources made (system/console/init,
// system/console/read-line and gui-console-ctx's), once those sources have run.
void console_routines_attach();

// Evaluates Kel text at the top level.
void console_eval_text(const char* text);

// The text front end's print hook: the formed text of print and prin goes to standard output.
void console_write_stdout(const Cell* value, bool newline);

// With a display and without --cli among the leading switches, runs the window console
// (gui-console-ctx/launch); otherwise system/console/launch: a script named on the command line, then (or at once) the
// read-eval-print cycle. Ends the process: 0 at the end of input or when a script returns.
[[noreturn]] void console_main();

// True while an evaluation of the engine runs above the call frame: its try/all frame is on the
// call stack. An `ask` then is a user's, not the cycle's own prompt, and a halt came from it.
bool evaluation_under_way(const CallFrame* from);

// The window console's Ctrl+C (gui-console/halt-poll.cpp): from now on, every few milliseconds of
// computation, pending input is looked at for Ctrl+C pressed in the console window or a request
// to close it, which halt the evaluation under way.
void window_halt_poll_start();

// The window console's print hooks (gui-console/print-hooks.cpp): binds get-caret-blink-time
// (start-up, with the other routines), and stores gui-console-ctx/add-gui-print, which sends
// every printed text to gui-console-ctx/terminal/vprint once it has run.
void print_hooks_routines_init();
void print_hooks_routines_attach();

// The terminal's paint loop for plain lines (gui-console/paint-lines.cpp): binds _paint-lines.
void paint_lines_routines_init();

// The terminal's bookkeeping of rows (gui-console/terminal-rows.cpp): binds _calc-last-line,
// _calc-top, _reset-top, _scroll-lines, _drop-oldest and _add-line.
void terminal_rows_routines_init();
// add-line's work for a copied line while the last line has not grown since it was counted and
// at most one line leaves a full buffer: 1 all done; 2 or 3 the line added (and the oldest
// dropped), calc-top with /new (2) or without (3) still to run; 0 nothing done, the Kel code's.
int32_t terminal_add_line(const Cell* term, const Cell* scroller, const Cell* str);

} // namespace kel
