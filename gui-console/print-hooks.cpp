// The window console's print hooks: once gui-console-ctx/add-gui-print has run, every printed
// text goes to the terminal object's `vprint` (gui-console-ctx/terminal) instead of standard
// output, as long as the console face has its native window; before it is made and once it is
// closed, printed text goes to standard output. print and prin reach it through the value hook; the runtime's own low-level printers
// (C strings, numbers) through the text hook, which carries their UTF-8 text to the value hook in
// one string kept in a slot of the root block's slot list and reused for every such print.
//
// vprint runs with tracing off, in a frame named `vprint`, and only when the stacks have room for
// it: with fewer than 60 call frames or 80 data cells left the print raises a stack overflow
// instead, in the printing code.
//
// Most prints are of a whole line: a string without a line break, ending its line, after a line
// that ended. While vprint, add-line and refresh are still the terminal's own (as add-gui-print
// found them), such a print does here what they do for it (newline? on, a copy of the line
// added by add-line's routine, prin? off, redraw-cnt counted or the console face redrawn) and
// vprint is not called; anything else goes to vprint.
//
// The caret's blink time for the window console comes from here too.
#include "gui-console/console.h"

#include "core/array.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/output.h"
#include "core/roots.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "core/unicode.h"
#include "datatypes/block.h"
#include "datatypes/compound.h"
#include "datatypes/function.h"
#include "datatypes/object.h"
#include "datatypes/string.h"
#include "datatypes/words.h"
#include "evaluator/callbacks.h"
#include "evaluator/interpreter.h"
#include "evaluator/lexer.h"
#include "gui/gtk/text.h"
#include "gui/gtk/views.h"
#include "gui-console/terminal-fields.h"
#include "datatypes/series.h"
#include "services/gtk.h"

#include <gtk/gtk.h>

#include <cstring>

namespace kel {

namespace {

constexpr uint32_t PRINT_MIN_FRAMES = 60;
constexpr uint32_t PRINT_MIN_CELLS = 80;

uint32_t g_buffer_slot = 0;   // the slot (core/array.h) whose cell carries low-level text
// the slots of the terminal's own vprint, add-line and refresh
const char* const OWN_METHODS[] = {"vprint", "add-line", "refresh"};
uint32_t g_own_slots[3] = {0, 0, 0};

// A field of an object, or null.
Cell* field(const Cell* object, const char* name) {
    if (!object || !object->is(T_OBJECT)) return nullptr;
    int32_t i = context_find_word(object_context(object), gui_sym(name), true);
    return i < 0 ? nullptr : context_value_at(object_context(object), uint32_t(i));
}

Cell* global(const char* name) {
    Cell w = *context_global_word(gui_sym(name));
    if (int32_t(word_index(&w)) < 0) return nullptr;
    return word_value_in(&w, g_global_context);
}

// Tracing is off for the terminal's code and back as it was afterwards, whichever way it ends.
struct TracingOff {
    uint32_t saved = g_interp.tracing;
    TracingOff() { g_interp.tracing = 0; }
    ~TracingOff() { g_interp.tracing = saved; }
};

// The terminal's vprint while the console face has a native window (its state a block whose
// first value is a handle); else null.
Cell* window_vprint() {
    Cell* ctx = global("gui-console-ctx");
    Cell* console = field(ctx, "console");
    Cell* state = field(console, "state");
    if (!state || !state->is(T_BLOCK)) return nullptr;
    Series* s = value_series(state);
    if (series_index(state) >= s->length() || !s->cell_at(series_index(state))->is(T_HANDLE)) return nullptr;
    Cell* vprint = field(field(ctx, "terminal"), "vprint");
    return vprint && is_any_function(vprint->type()) ? vprint : nullptr;
}

// Whether the terminal's method is the one add-gui-print found.
bool own_method(const Cell* term, int i) {
    const Cell* now = field(term, OWN_METHODS[i]);
    const Cell* own = g_own_slots[i] ? slot_list_get(g_own_slots[i]) : nullptr;
    return now && own && is_any_function(now->type()) && now->type() == own->type() && cell_same_payload(now, own);
}

// The print of a whole line (see the top): false, having changed nothing, when it is vprint's.
bool print_line_quickly(const Cell* str_arg, bool newline) {
    if (!newline || !str_arg->is(T_STRING)) return false;
    Rooted ctx(*global("gui-console-ctx"));
    Cell* term = field(ctx.get(), "terminal");
    if (!term || !own_method(term, 0) || !own_method(term, 1) || !own_method(term, 2)) return false;
    Cell* prin = field(term, "prin?");
    Cell* redraw_cnt = field(term, "redraw-cnt");
    if (!prin || !prin->is(T_LOGIC) || logic_get(prin) || !redraw_cnt || !redraw_cnt->is(T_INTEGER)) return false;
    // a window that is not shown yet is shown by vprint
    Cell* win = field(ctx.get(), "win");
    Cell* visible = field(win, "visible?");
    if (win && win->is(T_OBJECT) && !(visible && truthy(visible))) return false;
    int64_t length = string_rs_length(str_arg);
    if (length > 100000 || string_find_char(str_arg, '\n') >= 0) return false;
    // add-lines cuts a line of 30 console widths or more
    const Cell* size = system_field({"console", "size"});
    if (!size || !size->is(T_PAIR)) return false;
    if (pair_x(size) >= 1 && length >= 30 * int64_t(pair_x(size))) return false;
    Rooted str(*str_arg), line(make_none()), scroller(make_none());
    series_copy(str.get(), line.get(), nullptr, false, nullptr);
    if (Cell* s = field(ctx.get(), "scroller")) scroller.value = *s;
    term = field(ctx.get(), "terminal");
    terminal_fields::set_field_quiet(term, "newline?", make_logic(true));
    Rooted t(*term);
    int32_t done = terminal_add_line(t.get(), scroller.get(), line.get());
    if (done == 0) return false;
    if (done > 1) {
        Rooted fn(*field(t.get(), "add-line-top"));
        if (!is_any_function(fn.get()->type())) return false;
        Cell args[1] = {make_integer(done)};
        Cell name = *word_push_symbol(gui_sym("add-line-top"));
        stack_pop();
        Cell* base = g_stack.top;
        call_with_args(fn.get(), args, 1, &name);
        g_stack.top = base;
    }
    terminal_fields::set_field_quiet(t.get(), "prin?", make_logic(false));
    // refresh: every 22nd line redraws the console face (refresh/force), the others count
    redraw_cnt = field(t.get(), "redraw-cnt");
    if (!redraw_cnt->is(T_INTEGER)) return true;
    if (cell_integer(redraw_cnt) > 20) {
        Cell* console = field(ctx.get(), "console");
        Cell* state = field(console, "state");
        if (state && state->is(T_BLOCK) && series_index(state) < value_series(state)->length() &&
            value_series(state)->cell_at(series_index(state))->is(T_HANDLE)) {
            Rooted face(*console);
            gui_redraw_face(face.get());
        }
        terminal_fields::set_field_quiet(t.get(), "redraw-cnt", make_integer(0));
    } else {
        terminal_fields::set_field_quiet(t.get(), "redraw-cnt", make_integer(cell_integer(redraw_cnt) + 1));
    }
    return true;
}

// The value hook: the string and the new-line flag go to gui-console-ctx/terminal/vprint; while
// the console face has no native window (not made yet, or closed) to standard output.
void print_gui(const Cell* value, bool newline) {
    if (g_calls.limit - g_calls.top < ptrdiff_t(PRINT_MIN_FRAMES) ||
        g_stack.limit - g_stack.top < ptrdiff_t(PRINT_MIN_CELLS))
        fire_error(Err::StackOverflow);
    Rooted str(*value);
    Cell* vprint = window_vprint();
    if (!vprint) return console_write_stdout(str.get(), newline);
    {
        TracingOff off;
        if (print_line_quickly(str.get(), newline)) return;
    }
    vprint = window_vprint();
    if (!vprint) return console_write_stdout(str.get(), newline);
    Rooted fn(*vprint);
    TracingOff off;
    Cell args[2] = {str.value, make_logic(newline)};
    Cell name = *word_push_symbol(gui_sym("vprint"));
    stack_pop();
    Cell* base = g_stack.top;
    call_with_args(fn.get(), args, 2, &name);
    g_stack.top = base;
}

// The text hook: low-level text (UTF-8 bytes, or code units of 1, 2 or 4 bytes) into the reused
// string, then to the value hook. Without the console's window the text is on standard output
// already.
void print_gui_text(const void* text, int64_t length, int unit) {
    if (!g_buffer_slot || !window_vprint()) return;
    const uint8_t* p = static_cast<const uint8_t*>(text);
    if (length < 0) length = int64_t(std::strlen(static_cast<const char*>(text)));
    if (!slot_list_get(g_buffer_slot)->is(T_STRING)) {
        Rooted s(make_unset());
        string_make_at(s.get(), uint32_t(length > 0 ? length : 1), 1);
        *slot_list_get(g_buffer_slot) = s.value;
    }
    Rooted str(*slot_list_get(g_buffer_slot));
    series_set_index(str.get(), 0);
    Series* s = value_series(str.get());
    s->tail = 0;
    if (unit == 0) {
        string_append_utf8(str.get(), p, size_t(length));
    } else {
        for (int64_t i = 0; i + unit <= length; i += unit) {
            uint32_t c = string_get_char(p + i, uint32_t(unit));
            s = string_append_char(value_series(str.get()), c);
        }
    }
    print_gui(str.get(), false);
}

// gui-console-ctx/add-gui-print: the carrier's slot, then both hooks.
void routine_add_gui_print(bool, const int32_t*) {
    if (!g_buffer_slot) g_buffer_slot = slot_list_alloc(g_unset_cell);
    // the terminal's own methods, as they are now
    Cell* term = field(global("gui-console-ctx"), "terminal");
    for (int i = 0; i < 3; ++i) {
        Cell* method = field(term, OWN_METHODS[i]);
        Cell value = method ? *method : make_none();
        if (!g_own_slots[i]) g_own_slots[i] = slot_list_alloc(value);
        else *slot_list_get(g_own_slots[i]) = value;
    }
    hooks_remove(console_write_stdout, nullptr);
    hooks_add(print_gui, print_gui_text);
}

// get-caret-blink-time: the milliseconds between two changes of a blinking caret, from GTK's
// settings (gtk-cursor-blink-time is a whole on-and-off cycle); -1 when the caret does not blink;
// 500 without a display.
void routine_caret_blink_time(bool, const int32_t*) {
    int32_t ms = 500;
    if (gtk_started()) {
        gboolean blink = TRUE;
        gint cycle = 1000;
        g_object_get(gtk_settings_get_default(), "gtk-cursor-blink", &blink, "gtk-cursor-blink-time", &cycle,
                     nullptr);
        ms = blink ? cycle / 2 : -1;
    }
    Cell t = make_integer(ms);
    stack_set_result(&t);
}

} // namespace

void print_hooks_routines_init() {
    g_buffer_slot = 0;   // a new runtime has a new slot list
    for (uint32_t& slot : g_own_slots) slot = 0;
    define_routine("get-caret-blink-time", routine_caret_blink_time,
                   "\"Returns the milliseconds between two changes of a blinking caret, -1 when it does not blink\" return: [integer!]", T_INTEGER);
}

void print_hooks_routines_attach() {
    Cell* base = g_stack.top;
    static constexpr char text[] = "gui-console-ctx/add-gui-print:";
    Rooted code(make_none());
    lexer_scan(code.get(), reinterpret_cast<const uint8_t*>(text), sizeof text - 1, LexerCall{});
    Rooted routine(*routine_push("add-gui-print", routine_add_gui_print, "", -1));
    Rooted quote(*word_push_symbol(symbol_make("quote")));
    block_append_value(code.get(), quote.get());
    block_append_value(code.get(), routine.get());
    eval(code.get(), false);
    g_stack.top = base;
}

} // namespace kel
