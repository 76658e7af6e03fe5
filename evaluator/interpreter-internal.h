// What the interpreter's two files share: evaluator/interpreter.cpp (evaluation, calls and paths)
// and evaluator/trace.cpp (the trace events and the evaluators that run while tracing is on). No
// other file of the runtime includes it (the model check includes it for form_audit): the
// interpreter's entries for the rest of the runtime are in evaluator/interpreter.h.
//
// The untraced evaluation stays whole in interpreter.cpp, where its hot paths inline into one
// another; where tracing changes a whole evaluation (a block's expressions, a function's body) the
// interpreter tests g_interp.tracing and hands the traced case to trace.cpp. What both sides read
// of code blocks and function values is inline here, so that neither pays a call for it.
#pragma once

#include "core/cell.h"
#include "core/memory.h"
#include "core/stack.h"
#include "datatypes/datatype.h"

#include <cstdint>

namespace kel {

// ---- Code access ------------------------------------------------------------------------------

// Code is always a series of cells: its length is a shift, not the unit division of length().
inline Series* code_series(const Cell* code) { return node_series(series_node(code)); }
inline uint32_t cell_count(const Series* s) { return (s->tail - s->head) / sizeof(Cell); }
[[gnu::always_inline]] inline Cell* code_at(const Cell* code, int32_t i) {
    return code_series(code)->cell_at(uint32_t(i));
}
inline int32_t code_limit(const Cell* code, int32_t end) {
    int32_t n = int32_t(cell_count(code_series(code)));
    return uint32_t(end) > uint32_t(n) ? n : end;   // end -1: the tail
}

// ---- Function values ----------------------------------------------------------------------------

// The more block of a function value (interpreter.h lists its cells).
inline Node fn_more(const Cell* fn) { return fn->data3; }
// The body of a function! value (more-block cell 0), none when it has none.
inline Cell function_body(const Cell* fn) {
    Node more = fn_more(fn);
    return more ? *node_series(more)->cell_at(0) : make_none();
}

// ---- The current-code cell ----------------------------------------------------------------------

// That of the innermost block evaluation (a rooted cell of eval or do_next, the block with the
// position of the expression under way in word 1), else an unset cell of the interpreter's own.
// interp_current_code (evaluator/callbacks.h) answers it.
extern Cell* g_current_code;

// Makes a block evaluation's own current-code cell the current one, and gives the previous one
// back on the way out.
struct CodeGuard {
    Cell* saved;
    explicit CodeGuard(Cell* current) : saved(g_current_code) { g_current_code = current; }
    ~CodeGuard() { g_current_code = saved; }
};

// ---- Entries between the two files --------------------------------------------------------------

// trace.cpp. Start-up (from interpreter_init): no trace callback, the error raiser's trace event
// hooked, the callback cell made a collector root.
void trace_init();
// The expressions of a block in the frame on top while tracing is on (eval_in_frame traced).
void eval_in_frame_traced(const Cell* block);
// A function's body during a trace run (run_function_body's traced case); marked_top: the call
// top just after the function's frame.
void run_traced_function_body(Cell* fn, const Cell* name, uint32_t trace_flags, bool library,
                              const CallFrame* marked_top);

// interpreter.cpp. The body block of a function in an eval frame of its own, a return or exit
// aimed at the function's frame ending there (eval_function_body traced).
void eval_function_body_traced(const Cell* body, bool library, const CallFrame* marked_top);

// ---- Audit of compiled function bodies (for checks from tests) -------------------------------------

// Whether the compiled form that function value fn holds in more-block cell 2, if any, is
// consistent, as the model check asks after each of its steps. True for a value that is not a
// function! and for a cell 2 that holds no form (unset: never called; integer! 0 or 1: a call
// count; none: given up or not compilable). For a form: the form block and its head binary are
// alive and shaped as the compiler makes them; every series it compiled is alive, of the kind
// expected and placed where its parent's copies hold it; every node index, position and frame
// slot is in range, and every node is reached exactly once from the root, where its parent's
// kind expects it. settled: the caller knows that nothing changed code since the code epoch last
// moved, as holds right after a compiled body entered from outside returned normally with its
// form in place, when nothing run since changed code; then a form checked at the current epoch
// must also equal its code cell for cell (the guard skips the comparison for it). Otherwise
// false, with *reason a short static text of the first thing found wrong (nullptr on success).
// Reads only: it allocates nothing and changes nothing, not even the form's epoch.
bool form_audit(const Cell* fn, bool settled, const char** reason);

} // namespace kel
