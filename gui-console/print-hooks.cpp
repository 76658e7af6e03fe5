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
#include "datatypes/function.h"
#include "datatypes/object.h"
#include "datatypes/string.h"
#include "datatypes/words.h"
#include "evaluator/callbacks.h"
#include "evaluator/interpreter.h"
#include "evaluator/lexer.h"
#include "gui/gtk/text.h"
#include "services/gtk.h"

#include <gtk/gtk.h>

#include <cstring>

namespace kel {

namespace {

constexpr uint32_t PRINT_MIN_FRAMES = 60;
constexpr uint32_t PRINT_MIN_CELLS = 80;

uint32_t g_buffer_slot = 0;   // the slot (core/array.h) whose cell carries low-level text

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

// The value hook: the string and the new-line flag go to gui-console-ctx/terminal/vprint; while
// the console face has no native window (not made yet, or closed) to standard output.
void print_gui(const Cell* value, bool newline) {
    if (g_calls.limit - g_calls.top < ptrdiff_t(PRINT_MIN_FRAMES) ||
        g_stack.limit - g_stack.top < ptrdiff_t(PRINT_MIN_CELLS))
        fire_error(Err::StackOverflow);
    Rooted str(*value);
    Cell* vprint = window_vprint();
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
