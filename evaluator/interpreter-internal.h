// What the interpreter's files share. Each file is one engine:
//   evaluator/interpreter.cpp        the walk: block evaluation, argument fetching, calls, paths
//   evaluator/interpreter-loop.cpp   loop bodies and while loops by the form
//                                    (LoopBody)
//   evaluator/form-layout.h          the layout of a compiled function body (its form)
//   evaluator/form-compile.cpp       the form's compiler
//   evaluator/form-run.cpp           the form's runner
//   evaluator/form-audit.cpp         the form's audit (for checks from tests)
//   evaluator/trace.cpp              the trace events and the evaluators that run while tracing is on
// No other file of the runtime includes it (the model check includes it for form_audit): the
// interpreter's entries for the rest of the runtime are in evaluator/interpreter.h.
//
// The untraced walk stays whole in interpreter.cpp, where its hot paths inline into one another;
// where tracing changes a whole evaluation (a block's expressions, a function's body) the
// interpreter tests g_interp.tracing and hands the traced case to trace.cpp. The helpers that
// several engines read in their hot paths are inline here (in an unnamed namespace, so that each
// file inlines its own copy), so that none pays a call for them.
#pragma once

#include "core/cell.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/words.h"
#include "core/memory.h"
#include "core/gc.h"
#include "core/stack.h"
#include "datatypes/datatype.h"
#include "datatypes/function.h"
#include "datatypes/scalars.h"
#include "evaluator/actions.h"
#include "evaluator/interpreter.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>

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
inline Node fn_more(const Cell* fn) { return function_more_node(fn); }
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

// ---- Entries between the walk, the loop form and the form's engines ----------------------------

// The code epoch of compiled function bodies: it moves whenever code that is not a compiled body
// may have run (see evaluator/form-layout.h).
extern uint32_t g_code_epoch;
// The native-stack position below which the guard looks closer (interp_check_native_stack): on
// the runtime thread, whose stack bounds are known, its floor; elsewhere every position.
extern uintptr_t g_guard_floor;
// The lowest address the native-stack guard lets evaluation reach.
uintptr_t native_stack_floor();
// Start-up of the runs of compiled function bodies (form-run.cpp).
void form_runs_init();
// library-inline.cpp: start-up (nothing taken yet), then the library's functions taken once the
// environment is in place.
void library_inline_init();
void library_inline_attach();
// The result of `//` (op, an op! made of a function!) on a and b, into out, when op is the
// library's modulo as start-up left it and both operands are integers it takes with its routine
// (the divisor neither 0 nor the lowest integer); false, touching nothing, for anything else.
bool modulo_integer_inline(const Cell* op, const Cell* a, const Cell* b, Cell* out);
// The result of the call of fn (a function!) on arg, an argument its spec takes, into out, when fn
// is the library's first, second or third as start-up left it (pick's value too), arg a series
// whose pick raises nothing, and the stacks have the call's room; false, touching nothing, for
// anything else (the call's, made as before).
bool library_pick_inline(const Cell* fn, const Cell* arg, Cell* out);
// The native a compiled body is calling at present (form-run.cpp): the call top just after its
// frame and the code epoch when it was called; top is null while none is (it is cleared when the
// native returns or throws). A native that finds the call top and the epoch so at its start knows
// that nothing but compiled code and calm natives ran since the code epoch last moved.
struct FormNativeCall {
    const CallFrame* top;
    uint32_t epoch;
};
extern FormNativeCall g_form_native_call;

// The spec word of the n-th argument entry (for error reports).
Cell arg_word(const Cell* fn, uint32_t nth);
// The expressions of a block while tracing is off, evaluated in the frame on top (interpreter.cpp).
template <bool to_result>
void eval_pushed(const Cell* block);
// A function's body in its function's frame (eval_pushed to the result cell).
void eval_body_in_frame(const Cell* block);
// sel: the op_fast_selector of v when infix_inline was tried and did not take it, else SEL_UNKNOWN
int32_t eval_infix_ops(const Cell* code, int32_t pos, int32_t end, const Cell* v, int32_t lim,
                       int32_t sel);
// The walk taking over a block from a compiled body: from the expression at start (from -1: none
// of it ran; the data top goes back to base first) or, the value so far pushed, from the operator
// at position from, the sets set-words the expression starts with lying from base up below the
// value and stored by the walk after it (innermost first, as it stores them); then the rest of
// the block, each expression from base. The current-code cell is the block's meanwhile.
void walk_rest(const Cell* block, int32_t start, Cell* base, int32_t from, uint32_t sets);
// The first expression of what walk_rest takes (its value left at base), with the current-code
// cell the block's at start meanwhile; the position after it. set_path: see walk_expression_rest.
int32_t walk_first(const Cell* block, int32_t start, Cell* base, int32_t from, uint32_t sets,
                   const Cell* set_path = nullptr);
// The rest of an expression from position from of code, its value so far pushed and sets
// set-words lying from base up below it still to store: its operators applied, the stores made
// (the value left at base); the position after it. Or, set_path given (rooted; no set-words),
// the store of an expression that starts with that set-path, which the walk holds as it was
// before the value ran: its value's operators applied, the store made through the path as the
// walk's set-path case makes it, then the operators after it. last_infix false: no operator
// applied after the outermost store (the set-words are an operator's right operand, which the
// walk evaluates with no operators after it).
int32_t walk_expression_rest(const Cell* code, Cell* base, int32_t from, uint32_t sets,
                             const Cell* set_path = nullptr, bool last_infix = true);
// The walk taking over a reduce by a compiled form: from the expression at start (from -1: none
// of it ran; the data top goes back to base first) or, the value so far pushed, from the operator
// at position from (sets set-words below it still to store, as walk_rest); each value put into
// sink, then the rest of the block the same way, each expression from base. The current-code
// cell stays the caller's, as reduce's own steps leave it. A start at the tail puts nothing.
void walk_reduce_rest(const Cell* block, int32_t start, Cell* base, int32_t from, uint32_t sets, ValueSink* sink);
// The first expression of what walk_reduce_rest takes, its value put into sink; the position
// after it (start itself for a start at the tail, which puts nothing).
int32_t walk_reduce_first(const Cell* block, int32_t start, Cell* base, int32_t from, uint32_t sets, ValueSink* sink,
                          const Cell* set_path = nullptr);
// One expression of a block as any and all evaluate it (eval_step), in the eval frame on top that
// the caller opened and with the current-code cell as the caller left it: from start (from < 0),
// or from position from with the value so far pushed and sets set-words lying from base up below
// it still to store (as walk_rest). Its value goes into the frame's result cell; the position
// after it is answered.
int32_t walk_step(const Cell* block, int32_t start, Cell* base, int32_t from, uint32_t sets,
                  const Cell* set_path = nullptr);
// The rest of any (all false) or all over block as the native takes it, in the native's frame
// on top, from the value of the expression just evaluated (pushed) and pos after it: the
// native's result in the frame's result cell.
void walk_any_rest(const Cell* block, int32_t pos, bool all);
// The rest of a plain prefix call (a function!, a native! or action!, or a routine! of evaluated
// arguments only (routine_call_summary) whose frame the walk does not fill first
// (routine_fills_frame); a conditional's blocks
// taken as arguments, as the walk's general path takes them) whose frame is on top, the function cell f below it and its arguments before i on it, as the
// walk makes it: from argument i at pos of code, or (partial) with argument i's value so far on
// top and pos after it, its operators then applied first; the result in f. The position after
// the call.
int32_t walk_call_rest(Cell* f, const Cell* code, int32_t pos, const Cell* name, uint32_t i, bool partial);
// The rest of a call through a path of refinements (path: the path cell, its first element the
// word; null for a call of a function! or routine! by its word alone, no refinement given) whose
// frame is open, the function cell f below it, as the walk makes it: the arguments before i in
// place (a native's on the frame one after the other, a function's or routine's in their slots,
// its whole frame filled), the first m refinements of the path (their symbols in taken, the path then ending at
// plen) already switched on, the rest read from the path as it now stands; from argument i at
// pos of code, or (partial) with argument i's value so far on top and pos after it. The result
// in f; the position after the call.
int32_t walk_refine_rest(Cell* f, const Cell* code, int32_t pos, const Cell* name, const Cell* path,
                         const uint32_t* taken, uint32_t m, int32_t plen, uint32_t i, bool partial);
// The body of a function! by its compiled form (form-run.cpp): false, having run nothing, when
// the function has no form that is up to date.
template <bool from_form> bool run_body_form(Cell* fn, const CallFrame* marked_top, bool from_native = false);
// Makes the compiled form of fn's body into its more-block cell 2 (form-compile.cpp): false when
// the body is not one the form takes.
bool form_compile(const Cell* fn);
// The form of a loop's body block (rooted; no frame slots of its own) into *out (rooted): false
// when the block is not one the form takes.
bool form_compile_block(const Cell* block, Cell* out);
// The form of a while loop (form-compile.cpp): its condition block's sequence, its value tested,
// then its body block's, round after round in one run (both blocks rooted; the form's cell 1 the
// condition block); into *out (rooted), false when either block is not one the form takes.
bool form_compile_while(const Cell* cond, const Cell* body, Cell* out);
// Rounds of a while loop by its form *form (a cell the loop roots), in an eval frame of its own,
// from the condition (or, at_body, from the body: the condition's value was true): until the
// condition's value is not true (the value pushed, phase WHILE_COND), a throw out of either block
// (phase the block's), or a round's boundary where a halt is requested or code other than a form
// ran (phase WHILE_TO_BODY or WHILE_TO_COND, the loop then polls, or runs the rest its own way).
// False, having run nothing and phase untouched, when there is no room or the form is out of
// date (dropped: *form is no block any more). The run is kept between calls as run_block_form
// keeps a body's. plain_off: as run_block_form's.
bool run_while_form(Cell* cond, Cell* form, uint32_t& kept, bool at_body, uint8_t& phase, uint8_t& plain_off);
// What compiling a while loop's blocks gave in a loop's run before: its form, still up to date, or
// none when the form did not take them, into *out; false when not known. while_form_keep keeps it
// for that (until the next collection).
bool while_form_find(const Cell* cond, const Cell* body, Cell* out);
void while_form_keep(const Cell* cond, const Cell* body, const Cell* form);
// A loop's body block (rooted) by the form *form (a cell the loop roots) in an eval frame of its
// own, as eval_repeated runs it (form-run.cpp): false, having run nothing, when there is no room
// for the run or the form is out of date (it is then dropped: *form is no block any more). A form
// whose rounds mostly call out to code other than a form is dropped after its round (*form none).
// The run stays pushed after a round that ended as the body ends, for the loop's next round:
// kept holds 1 + its index in the runs (0: none), and is 0 again once the run is dropped (here, or
// by a throw out of the round: the caller sets it to 0). A kept run is taken up by the next round
// when that round starts with the stacks where this one started (the loop's own frame), its push
// and the checks of the room it needs not made again; else it is dropped and a new one pushed.
// With a step given (the loop's LoopStep), the rounds the step allows run in the same run
// (I_LOOP_STEP): the loop's state has then moved on by those rounds.
// plain_off: the loop's flag that its rounds are no longer its form's plain rounds (I_PLAIN_ROUNDS,
// evaluator/form-layout.h), which a step given allows (set from the start for a step over a
// block of values).
bool run_block_form(Cell* block, Cell* form, uint32_t& kept, const LoopStep* step, uint8_t& plain_off);
// Drops a run run_block_form kept (the loop's end, or a throw between its rounds); kept becomes 0.
void form_block_run_drop(uint32_t& kept);
// What compiling a loop body block gave in a loop's run before (form-run.cpp): its form, still up
// to date, or none when the form did not take the block, into *out; false when not known.
// loop_form_keep keeps it for that (until the next collection).
bool loop_form_find(const Cell* block, Cell* out);
void loop_form_keep(const Cell* block, const Cell* form);
// The form of a block that reduce evaluates again and again (rooted), made like a loop body's,
// whose every top-level expression puts its value into the reduce's target: false when the block
// is not one the form takes.
bool form_compile_reduce(const Cell* block, Cell* out);

// One call's argument fetch.
struct ArgContext {
    const Cell* fn;       // rooted function value (its call type decides the layout)
    const Cell* code;     // rooted code block
    int32_t end;
    const Cell* name;
    bool infix;
    int32_t mode;
};

// Builds the frame of arguments (the current frame, just opened) from the code; for natives and
// actions calls their code. Returns the position after the last argument.
int32_t eval_arguments(const ArgContext& ac, int32_t pos, const Cell* path, int32_t path_pos);
// Calls the native or action fn (call type ct) of the frame on top, its arguments in place; refs:
// the frame offsets of its refinements, -1 for one unused. The one way the interpreter's engines
// call a native's or action's code.
void call_native_code(const Cell* fn, TypeId ct, const int32_t* refs);
// The code of a native! or action! (ct) as call_native_code finds it in its table (the same
// lookup, kept inline here for the compiled bodies' word entries), null for none
// (and for any other type).
[[gnu::always_inline]] inline NativeFn native_table_code(const Cell* fn, TypeId ct) {
    uint32_t idx = function_table_index(fn);
    if (ct == T_NATIVE) return idx >= 1 && idx <= NATIVES_TABLE_SLOTS ? g_natives[idx - 1] : nullptr;
    if (ct == T_ACTION) return idx >= 1 && idx <= ACTION_COUNT ? g_action_entries[idx - 1] : nullptr;
    return nullptr;
}
// Raises the type error of argument arg_no unless its entry's typeset holds the value's type.
void check_arg_type(const ArgContext& ac, const Cell* entry, const Cell* value, uint32_t arg_no);

// ---- Inline helpers ------------------------------------------------------------------------------

namespace {

// Frame names.
inline Cell body_word() { return Cell{T_WORD, 0, g_sym_body, 0}; }
inline Cell anon_word() { return Cell{T_WORD, 0, g_sym_anon, 0}; }

// Inline forms of the stack's unwinds for the evaluator's own frames (same effect as
// stack_unwind, stack_unwind_last and stack_unwind_restore in core/stack.cpp): the top frame is
// dropped, its result cell stays as the last value, arguments go back to the caller's base; with
// last the result also goes into the caller's result cell; with restore a frame with a function
// context gives the context back its frame reference.
[[gnu::always_inline]] inline void unwind_frame(bool last, bool restore) {
    CallFrame* f = --g_calls.top;
    if (restore && f->func_ctx) stack_context_frame_word(f->func_ctx) = f->saved_fp;
    Cell* result = g_stack.arguments;
    g_stack.top = result + 1;
    g_stack.arguments = stack_at_index(f->saved_args);
    if (last) *g_stack.arguments = *result;
}

// The value a word has, or null when it has none that can be read without raising (`self` of a
// context with no slot of its own: the context's owner, as word_value_in gives it).
[[gnu::noinline]] inline const Cell* peek_self_value(const Cell* w, Node ctx) {
    return word_symbol(w) == context_self_symbol() ? context_owner(ctx) : nullptr;
}
[[gnu::always_inline]] inline const Cell* peek_word_value(const Cell* w) {
    Node ctx = word_context(w);
    int32_t i = int32_t(word_index(w));
    if (!ctx) return nullptr;
    if (i < 0) [[unlikely]] return i == -1 ? peek_self_value(w, ctx) : nullptr;
    if (!context_values_node(ctx)) return nullptr;
    return word_value_in(w, ctx);
}

inline TypeId call_type(const Cell* fn) {
    return fn->is(T_OP) ? TypeId((fn->header & CELL_OP_TYPE_MASK) >> CELL_OP_TYPE_SHIFT) : fn->type();
}
inline Node fn_spec(const Cell* fn) { return function_spec_node(fn); }
inline bool is_func_like(TypeId t) { return t == T_FUNCTION || t == T_ROUTINE; }

// The cache block cell (as kept in the more block) carries in word 3 a summary of its entries
// that ordinary calls read instead of walking them. Plain: no return entry and, for function!/
// routine!, no refinement; the arguments before the first refinement are then fetched in order and
// the refinements of a native or action stay unused. A cell whose word 3 lacks SUMMARY_VALID has
// no summary (the slow path handles every call).
inline uint32_t args_cache_summary(const Cell* cache) { return cache->data3; }
inline void args_cache_set_summary(Cell* cache, uint32_t summary) { cache->data3 = summary; }
constexpr uint32_t SUMMARY_VALID = 0x80000000;
constexpr uint32_t SUMMARY_PLAIN = 0x40000000;
constexpr uint32_t SUMMARY_ALL_EVAL = 0x20000000;   // plain, and every argument evaluated
constexpr uint32_t SUMMARY_ANY_VALUE = 0x10000000;  // every argument takes any value but unset
// if, unless or either with the frame of start-up: plain, every argument evaluated, the blocks
// taking block!
constexpr uint32_t SUMMARY_CONDITIONAL = 0x08000000;
// with SUMMARY_CONDITIONAL: the condition takes exactly the types of any-type! (NOT_ANY_TYPE)
constexpr uint32_t SUMMARY_FIRST_ANY_TYPE = 0x04000000;
// plain, exactly two evaluated arguments, no refinement, each argument taking integer! and
// float!: an operator of it may be computed inline on two such values (infix_compute)
constexpr uint32_t SUMMARY_NUMERIC = 0x00080000;
constexpr uint32_t SUMMARY_ARGS_MASK = 0xFF;         // arguments before the first refinement
constexpr uint32_t SUMMARY_LOCALS_SHIFT = 8;         // locals of a function!/routine! (11 bits)
constexpr uint32_t SUMMARY_LOCALS_MASK = 0x7FF;
constexpr uint32_t SUMMARY_REFINES_SHIFT = 20;       // refinements of a native/action (6 bits)
constexpr uint32_t SUMMARY_REFINES_MASK = 0x3F;
constexpr uint32_t MAX_REFINEMENTS = 32;
// The refinement indices of a native or action call that uses none of its refinements.
constexpr std::array<int32_t, MAX_REFINEMENTS> NO_REFINEMENTS = [] {
    std::array<int32_t, MAX_REFINEMENTS> r{};
    for (int32_t& x : r) x = -1;
    return r;
}();

constexpr uint32_t NATIVE_IF = native_index("if");
constexpr uint32_t NATIVE_UNLESS = native_index("unless");
constexpr uint32_t NATIVE_EITHER = native_index("either");
inline bool is_conditional(uint32_t native) {
    return native == NATIVE_IF || native == NATIVE_UNLESS || native == NATIVE_EITHER;
}

// The types that any-type! leaves out.
constexpr uint64_t NOT_ANY_TYPE =
    (uint64_t(1) << T_SYMBOL) | (uint64_t(1) << T_CONTEXT) | (uint64_t(1) << T_SERIES);


// The name word of a call, as error arguments want it.
inline Cell name_or_anon(const Cell* name) {
    if (name && name->is(T_WORD)) return *name;
    if (name && is_any_word(name->type())) {
        Cell w = *name;
        set_cell_type(&w, T_WORD);
        return w;
    }
    return anon_word();
}


// Fast selectors of the operators the infix step computes inline: add, subtract and multiply
// (math selectors 0-2) and the comparisons (FAST_COMPARE + compare op) whose arguments cache is
// built and takes two evaluated integer! or float! values (SUMMARY_NUMERIC; an action or native
// made with narrower types is called, so that it checks them); -1 for the others.
constexpr int32_t FAST_COMPARE = 16;
[[gnu::always_inline]] inline int32_t op_fast_selector(const Cell* op) {
    uint32_t wrapped = (op->header & CELL_OP_TYPE_MASK) >> CELL_OP_TYPE_SHIFT;
    uint32_t idx = function_table_index(op);
    int32_t sel;
    if (wrapped == T_ACTION) {
        switch (idx) {
        case A_ADD: sel = OP_ADD; break;
        case A_SUBTRACT: sel = OP_SUBTRACT; break;
        case A_MULTIPLY: sel = OP_MULTIPLY; break;
        default: return -1;
        }
    } else if (wrapped == T_NATIVE) {
        switch (idx) {
        case native_index("equal?"): sel = FAST_COMPARE + CMP_EQUAL; break;
        case native_index("not-equal?"): sel = FAST_COMPARE + CMP_NOT_EQUAL; break;
        case native_index("strict-equal?"): sel = FAST_COMPARE + CMP_STRICT_EQUAL; break;
        case native_index("lesser?"): sel = FAST_COMPARE + CMP_LESSER; break;
        case native_index("lesser-or-equal?"): sel = FAST_COMPARE + CMP_LESSER_EQUAL; break;
        case native_index("greater?"): sel = FAST_COMPARE + CMP_GREATER; break;
        case native_index("greater-or-equal?"): sel = FAST_COMPARE + CMP_GREATER_EQUAL; break;
        default: return -1;
        }
    } else {
        return -1;
    }
    // plain_call_summary, with the call type known: native! or action!
    Node more = fn_more(op);
    if (!more) return -1;
    Series* ms = node_series(more);
    if (cell_count(ms) <= MORE_ARGS_CACHE) return -1;
    const Cell* cache = ms->cell_at(MORE_ARGS_CACHE);
    return cache->is(T_BLOCK) && (args_cache_summary(cache) & SUMMARY_NUMERIC) ? sel : -1;
}

// What a compiled body keeps for an operator that op_fast_selector leaves out (`/`, `or`, `and`):
// an op! of a native! or action! whose arguments cache is built and plain, two evaluated
// arguments and no refinement, is called (form_op_call) as the walk's general call calls it;
// SEL_CALLED for such a value, else op_fast_selector's answer. No inline computation is tried for
// SEL_CALLED (infix_apply calls the native at once).
constexpr int32_t SEL_CALLED = -3;
inline int32_t form_op_selector(const Cell* op) {
    int32_t sel = op_fast_selector(op);
    if (sel >= 0) return sel;
    TypeId t = call_type(op);
    if (t != T_NATIVE && t != T_ACTION) return -1;
    Node more = fn_more(op);
    if (!more || cell_count(node_series(more)) <= MORE_ARGS_CACHE) return -1;
    const Cell* cache = node_series(more)->cell_at(MORE_ARGS_CACHE);
    if (!cache->is(T_BLOCK)) return -1;
    uint32_t summary = args_cache_summary(cache);
    return (summary & SUMMARY_PLAIN) && (summary & SUMMARY_ALL_EVAL) && (summary & SUMMARY_ARGS_MASK) == 2 &&
                   !((summary >> SUMMARY_REFINES_SHIFT) & SUMMARY_REFINES_MASK)
               ? SEL_CALLED : -1;
}

// One infix step computed without a call (tracing off): the operator is one of the above and the
// two operands are two integer! or two float! values; the result replaces the left one. When the
// right operand is taken straight from the code (a literal, or a word whose value can be read
// without raising), it is exactly what fetching it would give (no further infix applies to it).
// The results are those of the actions and natives, overflow to float! included. Answers false,
// touching nothing, otherwise.
[[gnu::always_inline]] inline bool infix_compute(int32_t sel, Cell* left, const Cell* r) {
    if (sel >= FAST_COMPARE) {
        bool truth;
        if (!fast_compare(left, r, sel - FAST_COMPARE, &truth)) return false;
        *left = Cell{T_LOGIC, truth ? 1u : 0u, 0, 0};   // make_logic, kept inline here
        return true;
    }
    return fast_math(left, r, sel);
}

// What an operator of selector sel computes on two integer! values without infix_compute's
// dispatch: INT_ADD, INT_SUBTRACT, or INT_COMPARE with its truth for lesser, equal and greater in
// bits 0-2; 0 for any other operator.
constexpr uint8_t INT_ADD = 0x08, INT_SUBTRACT = 0x10, INT_COMPARE = 0x20;
inline uint8_t int_op_of(int32_t sel) {
    switch (sel) {
    case OP_ADD: return INT_ADD;
    case OP_SUBTRACT: return INT_SUBTRACT;
    case FAST_COMPARE + CMP_LESSER: return INT_COMPARE | 1;
    case FAST_COMPARE + CMP_LESSER_EQUAL: return INT_COMPARE | 3;
    case FAST_COMPARE + CMP_EQUAL:
    case FAST_COMPARE + CMP_STRICT_EQUAL: return INT_COMPARE | 2;
    case FAST_COMPARE + CMP_NOT_EQUAL: return INT_COMPARE | 5;
    case FAST_COMPARE + CMP_GREATER: return INT_COMPARE | 4;
    case FAST_COMPARE + CMP_GREATER_EQUAL: return INT_COMPARE | 6;
    default: return 0;
    }
}
// The int_op_of operator op (non-zero) on x and y into *out, as infix_compute gives it; false,
// *out untouched, on an overflow (infix_compute's to make a float!).
[[gnu::always_inline]] inline bool int_op_compute(uint8_t op, int32_t x, int32_t y, Cell* out) {
    if (op & INT_COMPARE) {
        uint32_t order = uint32_t((x > y) - (x < y) + 1);   // bit 0 lesser, 1 equal, 2 greater
        *out = Cell{T_LOGIC, (uint32_t(op) >> order) & 1u, 0, 0};
        return true;
    }
    int32_t z;
    if (op & INT_ADD ? __builtin_add_overflow(x, y, &z) : __builtin_sub_overflow(x, y, &z)) return false;
    cell_store_data2(out, out, uint32_t(z));
    return true;
}

// Types that evaluate to themselves with no event but push (eval_expression's default case),
// and the word values that a word expression pushes as they are.
constexpr uint64_t type_bits(std::initializer_list<TypeId> ts) {
    uint64_t m = 0;
    for (TypeId t : ts) m |= uint64_t(1) << t;
    return m;
}
constexpr uint64_t NOT_LITERAL = type_bits({T_PAREN, T_WORD, T_SET_WORD, T_LIT_WORD, T_GET_WORD,
                                            T_ISSUE, T_NATIVE, T_ACTION, T_OP, T_FUNCTION, T_PATH,
                                            T_LIT_PATH, T_SET_PATH, T_GET_PATH, T_ROUTINE});
constexpr uint64_t NOT_PLAIN_VALUE = type_bits({T_UNSET, T_NATIVE, T_ACTION, T_OP, T_FUNCTION,
                                                T_ROUTINE});
static_assert(T_TABLE_SIZE <= 64);

// The value cell a set-word stores into without running anything: a word of a global or function
// context that has its values (set_word_value's direct cases); null for any other.
[[gnu::always_inline]] inline Cell* plain_set_target(const Cell* word) {
    Node ctx = word_context(word);
    int32_t i = int32_t(word_index(word));
    if (!ctx || i < 0) return nullptr;
    const Cell* cc = context_cell(ctx);
    uint32_t values = context_values_node(ctx);
    if (!values) return nullptr;
    if (cc->header & CELL_CTX_ON_STACK) return stack_frame_cell(values) + i;
    if (context_kind(ctx) == CONTEXT_OBJECT) return nullptr;
    return reinterpret_cast<Cell*>(node_series(values)->head_ptr()) + i;
}

// The value cell of the word at w that a form's value entry (form-layout.h) and a loop's CalmSlot
// keep: the cell of a context that keeps its values, neither on the data stack nor an object's;
// else null.
inline Cell* form_value_cell(const Cell* w) {
    Node ctx = word_context(w);
    int32_t i = int32_t(word_index(w));
    if (!ctx || i < 0) return nullptr;
    const Cell* cc = context_cell(ctx);
    uint32_t values = context_values_node(ctx);
    if (!values || (cc->header & CELL_CTX_ON_STACK) || context_kind(ctx) == CONTEXT_OBJECT) return nullptr;
    return reinterpret_cast<Cell*>(node_series(values)->head_ptr()) + i;
}
// word_set_calm's store, inline for the loops that make it at each step (parse's set and copy):
// a plain value into a plain_set_target slot holding one, true; any other store is left to
// word_set_watched, false and nothing stored.
[[gnu::always_inline]] inline bool store_calm(Cell* word, const Cell* value) {
    Cell* slot = plain_set_target(word);
    if (!slot || (((NOT_PLAIN_VALUE >> slot->type()) | (NOT_PLAIN_VALUE >> value->type())) & 1)) [[unlikely]]
        return false;
    *slot = *value;
    return true;
}

// word_set_calm with a CalmSlot and loop_block_step (interpreter.h), inline for the runner of
// loop bodies' forms, which takes the step between rounds itself.
[[gnu::always_inline]] inline bool word_set_kept(Cell* word, const Cell* value, CalmSlot& kept) {
    Cell* slot = kept.cell;
    if (!slot || kept.changes != g_word_changes || kept.cycles != g_collector_cycles) [[unlikely]] {
        slot = form_value_cell(word);
        if (!slot) return store_calm(word, value);
        kept = {slot, g_word_changes, g_collector_cycles};
    }
    if (((NOT_PLAIN_VALUE >> slot->type()) | (NOT_PLAIN_VALUE >> value->type())) & 1) [[unlikely]]
        return false;
    *slot = *value;
    return true;
}
[[gnu::always_inline]] inline bool loop_block_step_inline(LoopBlockStep& step) {
    Series* s = value_series(step.series);
    uint32_t at = series_index(step.series);
    if (at >= s->used() / sizeof(Cell) || !word_set_kept(step.word, s->cell_at(at), step.slot)) return false;
    series_set_index(step.series, at + 1);
    return true;
}

// word_set, with the store into a function's frame or a global or function context's values
// done here (plain_set_target's cases; a frame's slot, which forms read at each use, uncounted by
// g_word_changes); object contexts (change marks and handlers) and unresolved words go to
// word_set.
[[gnu::always_inline]] inline void set_word_value(Cell* word, const Cell* value) {
    Node ctx = word_context(word);
    int32_t i = int32_t(word_index(word));
    if (ctx && i >= 0) [[likely]] {
        const Cell* cc = context_cell(ctx);
        uint32_t values = context_values_node(ctx);
        if (values && (cc->header & CELL_CTX_ON_STACK)) {
            stack_frame_cell(values)[i] = *value;
            return;
        }
        if (values && context_kind(ctx) != CONTEXT_OBJECT) {
            context_store(reinterpret_cast<Cell*>(node_series(values)->head_ptr()) + i, *value);
            return;
        }
    }
    word_set(word, value);
}

// The operator at pos (the value of a word there that is an op!), or null when none is there;
// lim is the code limit.
[[gnu::always_inline]] inline const Cell* op_at(const Cell* code, int32_t pos, int32_t lim) {
    if (pos >= lim) return nullptr;
    const Cell* w = code_at(code, pos);
    if (!w->is(T_WORD)) return nullptr;
    const Cell* v = peek_word_value(w);
    return v && v->is(T_OP) ? v : nullptr;
}
// sel: the op_fast_selector of v when infix_inline was tried and did not take it, else SEL_UNKNOWN
constexpr int32_t SEL_UNKNOWN = -2;

// One operator step computed inline (tracing off): the operator of op_fast_selector `sel`, found
// in the code at w, applied to the value so far (the last pushed cell) when the cell after w is a
// literal or a readable word and infix_compute takes the pair. Nothing runs. False, touching
// nothing, otherwise.
[[gnu::always_inline]] inline bool infix_inline(const Cell* w, int32_t sel) {
    const Cell* r = w + 1;
    if (r->is(T_WORD)) r = peek_word_value(r);
    return r && infix_compute(sel, g_stack.top - 1, r);
}
// Infix look-ahead (eval-infix): while an operator is at pos, it is applied to the value so far
// (the last pushed cell) and the operand after it; so operators apply left to right, each to the
// value so far. Returns the position after the last operand taken. lim: the code limit, when the
// caller knows it (nothing ran since it was read). A first step that infix_inline takes is done
// here, the rest in eval_infix_ops.
[[gnu::always_inline]] inline int32_t eval_infix(const Cell* code, int32_t pos, int32_t end,
                                                 int32_t lim) {
    const Cell* v = op_at(code, pos, lim);
    if (!v) return pos;
    if (!g_interp.tracing && pos + 1 < lim) {
        int32_t sel = op_fast_selector(v);
        if (sel >= 0) {
            if (!infix_inline(code_at(code, pos), sel))
                return eval_infix_ops(code, pos, end, v, lim, sel);
            pos += 2;   // nothing ran: the limit stands
            v = op_at(code, pos, lim);
            if (!v) return pos;
        }
    }
    return eval_infix_ops(code, pos, end, v, lim, SEL_UNKNOWN);
}
[[gnu::always_inline]] inline int32_t eval_infix(const Cell* code, int32_t pos, int32_t end) {
    return eval_infix(code, pos, end, code_limit(code, end));
}

// The value of the code cell c when evaluating it runs nothing and cannot fail: c itself when it
// is a literal, the value of a word whose value is readable and neither unset nor a function;
// else null.
[[gnu::always_inline]] inline const Cell* plain_operand(const Cell* c) {
    TypeId t = c->type();
    if (!((NOT_LITERAL >> t) & 1)) return c;
    if (t != T_WORD) return nullptr;
    const Cell* v = peek_word_value(c);
    return v && !((NOT_PLAIN_VALUE >> v->type()) & 1) ? v : nullptr;
}

// Entry i of the arguments cache of a function value whose cache is built (no allocation).
inline const Cell* cache_entry(const Cell* fn, uint32_t i) {
    const Cell* cache = node_series(fn_more(fn))->cell_at(MORE_ARGS_CACHE);
    return node_series(series_node(cache))->cell_at(i);
}

// The cache summary of a native!, action! or function! value whose cache is built and plain, else
// 0; t: the value's call type.
[[gnu::always_inline]] inline uint32_t plain_call_summary(const Cell* fn, TypeId t) {
    Node more = fn_more(fn);
    if (!(t == T_FUNCTION || t == T_NATIVE || t == T_ACTION) || !more) return 0;
    Series* ms = node_series(more);
    if (cell_count(ms) <= MORE_ARGS_CACHE) return 0;
    const Cell* cache = ms->cell_at(MORE_ARGS_CACHE);
    return cache->is(T_BLOCK) && (args_cache_summary(cache) & SUMMARY_PLAIN) ? args_cache_summary(cache) : 0;
}
[[gnu::always_inline]] inline uint32_t plain_call_summary(const Cell* fn) {
    return plain_call_summary(fn, call_type(fn));
}

// The routine-table index of a routine! value (more-block cell MORE_CODE), 0 for none.
inline uint32_t routine_table_index(const Cell* fn) {
    Node more = fn_more(fn);
    const Cell* entry = more ? node_series(more)->cell_at(MORE_CODE) : nullptr;
    return entry && entry->is(T_INTEGER) && cell_integer(entry) > 0 ? uint32_t(cell_integer(entry)) : 0;
}

// A routine! whose cache is built and whose spec is evaluated arguments only, with at most a
// return entry after them: a summary as plain_call_summary gives a native of those arguments
// (SUMMARY_VALID, SUMMARY_PLAIN, SUMMARY_ALL_EVAL and the count), else 0. Its frame holds the
// arguments alone, as a native's does (the walk pushes no slot for the return entry).
inline uint32_t routine_call_summary(const Cell* fn) {
    Node more = fn_more(fn);
    if (!fn->is(T_ROUTINE) || !more || !routine_table_index(fn)) return 0;
    Series* ms = node_series(more);
    if (cell_count(ms) <= MORE_ARGS_CACHE || !ms->cell_at(MORE_ARGS_CACHE)->is(T_BLOCK)) return 0;
    Series* cs = node_series(series_node(ms->cell_at(MORE_ARGS_CACHE)));
    uint32_t n = cell_count(cs), args = 0;
    // the trailing integers: the locals, none for a routine
    while (n > 0 && cs->cell_at(n - 1)->is(T_INTEGER)) {
        if (cell_integer(cs->cell_at(n - 1)) != 0) return 0;
        --n;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const Cell* e = cs->cell_at(i);
        if (!e->is(T_TYPESET)) return 0;
        uint32_t kind = e->header & KIND_MASK;
        if (kind == KIND_RETURN && i + 1 == n) break;
        if (kind != KIND_EVAL) return 0;
        ++args;
    }
    if (args > SUMMARY_ARGS_MASK) return 0;
    return SUMMARY_VALID | SUMMARY_PLAIN | SUMMARY_ALL_EVAL | args;
}

// Whether the walk fills the frame of a call of routine! fn (its arguments cache built) before
// it takes the arguments, as a function's: none pushed for each argument, each argument's value
// pushed above them and moved into its slot (its cache not plain: a return entry in its spec); a
// routine of a plain cache has its arguments pushed in place, as a native's.
inline bool routine_fills_frame(const Cell* fn) {
    Node more = fn_more(fn);
    if (!more || cell_count(node_series(more)) <= MORE_ARGS_CACHE) return true;
    const Cell* cache = node_series(more)->cell_at(MORE_ARGS_CACHE);
    return !cache->is(T_BLOCK) || !(args_cache_summary(cache) & SUMMARY_PLAIN);
}

// The operator's computation once both operands are on its frame (left the frame's first cell):
// inline when infix_compute takes them (sel not SEL_CALLED), else by the wrapped native or action after the type check
// of the right operand (the left one's type is one its first argument takes: SUMMARY_NUMERIC).
// op and name are held where the collector sees them.
inline void infix_apply(const Cell* op, int32_t sel, const Cell* name, Cell* left) {
    if (sel >= 0 && infix_compute(sel, left, left + 1)) return;
    if (!typeset_has(cache_entry(op, 1), left[1].type())) {
        Cell n = name_or_anon(name);
        Cell dt = make_datatype(left[1].type());
        Cell w = arg_word(op, 1);
        fire_error(Err::ExpectArg, &n, &dt, &w);
    }
    g_stack.arguments = left;
    int32_t refs[1] = {-1};
    call_native_code(op, call_type(op), refs);
}

// The expressions of a block, evaluated in the frame on top (opened by the caller): the last
// one's value is the frame's result cell, unset for an empty block. Untraced, eval_pushed does it;
// traced, eval_in_frame_traced (evaluator/trace.cpp).
[[gnu::always_inline]] inline void eval_in_frame(const Cell* block) {
    if (g_interp.tracing) [[unlikely]] eval_in_frame_traced(block);
    else eval_pushed<true>(block);
}

// eval, inline for the evaluator's own hot paths.
[[gnu::always_inline]] inline void eval_block(const Cell* block, bool chain) {
    Cell body = body_word();
    stack_mark_eval(&body);
    eval_in_frame(block);
    unwind_frame(chain, false);
}

// Opens the call frame of a function! call that the walk makes, named by the word `name` (the
// interpreted flag in its header): a function context ctx (0 for none) is saved with its frame
// reference, which function_body_prologue then sets. The one way the walk opens a function's
// frame (a compiled body's call opens the same frame with the prologue's work done at once).
[[gnu::always_inline]] inline Cell* open_function_frame(const Cell* name, Node ctx) {
    Cell* base = stack_mark_interp_func(name);
    if (ctx) {
        CallFrame* frame = g_calls.top - 1;
        frame->func_ctx = ctx;
        frame->saved_fp = stack_context_frame_word(ctx);
    }
    return base;
}

// Evaluates a function's body block: traced, in an eval frame of its own; untraced, in the
// function's frame itself (eval_body_in_frame), whose call frame is the one this recursion
// opened. A return or exit aimed at the function's frame (marked_top, the call top just after
// it) ends here. The result is the function frame's result cell, the last value.
template <bool traced>
inline void eval_function_body(const Cell* body, bool library, const CallFrame* marked_top) {
    auto run = [&] {
        if constexpr (traced) eval_block(body, true);
        else eval_body_in_frame(body);
    };
    if (library) run();
    else stack_catch_return(marked_top, run);
    g_stack.top = g_stack.arguments + 1;   // after a return the result cell lies at the top
}

[[gnu::always_inline]] inline const CallFrame* function_body_prologue(Cell* fn, bool* library_out) {
    if (Node ctx = function_context(fn)) stack_context_frame_word(ctx) = stack_frame_ref(g_stack.arguments);
    bool library = *library_out = fn->header & FUNC_FLAG_LIBRARY;
    if (!library) {
        if (CallFrame* f = stack_top_frame()) f->header |= FRAME_RETURN_MARK;
    }
    return stack_call_top();
}

// call_function on a function value that is already rooted (fn stays in place). from_form: the
// call comes from a compiled body, which counts on the code epoch (form-layout.h): a body evaluated
// by the walk may have changed any code, so the epoch moves after it; a call from anywhere else
// moves it before the body runs, as the caller may have changed any code.
// from_native: the call comes from a native's C++ (call_with_args), which keeps the form of a
// function it calls again and again. again: that native's CallAgain (null for any other call):
// the epoch is left as it is when nothing but the native ran since its last call of the
// function, or when the native vouches that nothing but compiled bodies ran since the epoch last
// moved (CallAgain::vouched), and recorded after a body run by its form; a body entered so and
// then walked moves it after the walk.
template <bool from_form = false>
[[gnu::always_inline]] inline void run_function_body(Cell* fn, const Cell* name,
                                                     uint32_t trace_flags, bool from_native = false,
                                                     CallAgain* again = nullptr) {
    bool library;
    const CallFrame* marked_top = function_body_prologue(fn, &library);
    bool quiet = false;
    if (again) {
        quiet = (again->known || again->vouched) && again->epoch == g_code_epoch && again->cycles == g_collector_cycles;
        again->known = again->vouched = false;
    }
    if (g_interp.trace_run) [[unlikely]]
        return run_traced_function_body(fn, name, trace_flags, library, marked_top);
    Cell body = function_body(fn);
    if (!body.is(T_BLOCK)) {
        stack_set_result(&g_unset_cell);
        return;
    }
    if constexpr (!from_form) {
        if (!quiet) ++g_code_epoch;
    }
    // a function with no form to make or run (none in more-block cell 2) goes to the walk at once,
    // as from the walk one whose form is left to the walk's calls (false there); an op! made of a
    // function shares the function's more block, and so its form
    if (fn->is(T_FUNCTION) || call_type(fn) == T_FUNCTION) {
        const Cell* st = node_series(fn_more(fn))->cell_at(MORE_CODE);
        if (!st->is(T_NONE) && (from_form || from_native || !st->is(T_LOGIC)) &&
            run_body_form<from_form>(fn, marked_top, from_native)) {
            if (again) {
                again->known = true;
                again->epoch = g_code_epoch;
                again->cycles = g_collector_cycles;
            }
            return;
        }
    }
    eval_function_body<false>(&body, library, marked_top);
    // the walk may have changed any code: an entry that left the epoch unmoved moves it now
    if (from_form || quiet) ++g_code_epoch;
}


// The branch that if, unless and either take for the condition `cond`: 1 the first block, 2 the
// second, 0 none (the result is none); -1 for any other native.
[[gnu::always_inline]] inline int32_t conditional_branch(uint32_t native, const Cell* cond) {
    switch (native) {
    case native_index("if"): return truthy(cond) ? 1 : 0;
    case native_index("unless"): return truthy(cond) ? 0 : 1;
    case native_index("either"): return true_value(cond) ? 1 : 2;
    default: return -1;
    }
}

} // namespace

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
// Whether the compiler takes the body of the function! fn, read as in a call of it (its own words
// frame slots; a path or call through one of them is refused, as their values are the call's):
// else the block and position where it refused it (the innermost expression that failed) into
// *code and *pos (-1: no position, as for a body that is no block), *pure when that expression
// had to be an operand chain (a conditional's condition). For tests; reads only.
bool form_refusal(const Cell* fn, Cell* code, int32_t* pos, bool* pure);

} // namespace kel
