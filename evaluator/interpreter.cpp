// The interpreter: block evaluation, argument fetching, calls and paths (the trace events and
// the evaluators that run while tracing is on are in evaluator/trace.cpp).
//
// Everything computed goes through the data stack. eval_expression always leaves its value as
// one new cell at the top; when the caller asked for the current result cell instead (arg clear),
// the frame is trimmed to that cell at the end. A call pushes a copy of the function value (the
// cell the result will replace), opens a call frame whose base is the next cell (the first
// argument, which is also the callee's result cell), pushes the arguments and runs the callee;
// unwinding leaves the result above the function copy, which it then replaces. An infix call
// uses the left operand's cell as its frame base, so the left operand is the first argument.
//
// Code blocks are held in Rooted cells while they are evaluated (the collector may renumber the
// nodes of values it can see, never those in bare C++ locals), and positions are cell indices.
// Each recursion of the evaluator opens a call frame, so runaway recursion meets the call-stack
// limit; the native-stack guard covers any path that recurses without one.
//
// A function! body called again and again runs by a compiled form of it (see "Compiled function
// bodies"), which gives what the walk gives and hands over to the walk for anything else.
//
// Non-local exits pass through here as C++ exceptions (core/stack.h): nothing here restores the
// stacks on the way out; only interpreter state (the current-code cell, the trace flags) is put
// back by scope guards.
#include "evaluator/interpreter.h"

#include "core/context.h"
#include "core/errors.h"
#include "core/gc.h"
#include "core/roots.h"
#include "core/runtime.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "core/words.h"
#include "datatypes/block.h"
#include "datatypes/datatype.h"
#include "datatypes/function.h"
#include "datatypes/object.h"
#include "datatypes/scalars.h"
#include "evaluator/actions.h"
#include "evaluator/interpreter-internal.h"

#include <array>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <pthread.h>
#include <vector>

namespace kel {


InterpState g_interp{};

namespace {

// The native-stack position below which the guard looks closer (interp_check_native_stack): on
// the runtime thread, whose stack bounds are known, its floor; elsewhere every position.
uintptr_t s_guard_floor = UINTPTR_MAX;
// The current code outside any block evaluation.
Cell s_no_code{T_UNSET, 0, 0, 0};

} // namespace

Cell* g_current_code = &s_no_code;

namespace {
// The code epoch of compiled function bodies: it moves whenever code that is not a compiled body
// may have run (see "Compiled function bodies").
uint32_t g_code_epoch = 1;
} // namespace

namespace {

// Frame names.
inline Cell body_word() { return Cell{T_WORD, 0, g_sym_body, 0}; }
inline Cell anon_word() { return Cell{T_WORD, 0, g_sym_anon, 0}; }

// ---- Code access ------------------------------------------------------------------------------

// code_series, cell_count, code_at and code_limit: evaluator/interpreter-internal.h.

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

// ---- Typesets ---------------------------------------------------------------------------------

// typeset_has and typeset_add come from datatypes/scalars.h.
inline void typeset_union(Cell* ts, const Cell* other) {
    ts->data1 |= other->data1;
    ts->data2 |= other->data2;
    ts->data3 |= other->data3;
}
Cell default_typeset() {
    Cell ts{T_TYPESET, 0, 0, 0};
    for (uint32_t t = 1; t <= T_MAX_REGISTERED; ++t)
        if (t != T_UNSET) typeset_add(&ts, t);
    return ts;
}
Cell any_typeset() {
    Cell ts{T_TYPESET, 0, 0, 0};
    for (uint32_t t = 1; t <= T_MAX_REGISTERED; ++t) typeset_add(&ts, t);
    return ts;
}

// The value a word has, or null when it has none that can be read without raising.
[[gnu::always_inline]] inline const Cell* peek_word_value(const Cell* w) {
    Node ctx = w->data1;
    int32_t i = int32_t(w->data3);
    if (!ctx || i < 0) return nullptr;
    const Cell* cc = context_cell(ctx);
    if (!cc->data2) return nullptr;
    return word_value_in(w, ctx);
}

// The typeset of one spec type block: each word's value (a datatype! or typeset!) adds its types;
// a word with no such value lets every type through (its definition may not be loaded yet).
Cell typeset_from_spec_block(const Cell* block) {
    Cell ts{T_TYPESET, 0, 0, 0};
    Series* s = node_series(series_node(block));
    uint32_t n = s->length();
    for (uint32_t i = series_index(block); i < n; ++i) {
        const Cell* c = s->cell_at(i);
        if (c->is(T_DATATYPE)) { typeset_add(&ts, c->data1); continue; }
        if (c->is(T_TYPESET)) { typeset_union(&ts, c); continue; }
        if (!c->is(T_WORD)) continue;
        const Cell* v = peek_word_value(c);
        if (v && v->is(T_DATATYPE)) typeset_add(&ts, v->data1);
        else if (v && v->is(T_TYPESET)) typeset_union(&ts, v);
        else return any_typeset();
    }
    return ts;
}

// ---- Function values ----------------------------------------------------------------------------

inline TypeId call_type(const Cell* fn) {
    return fn->is(T_OP) ? TypeId((fn->header & CELL_OP_TYPE_MASK) >> CELL_OP_TYPE_SHIFT) : fn->type();
}
inline Node fn_spec(const Cell* fn) { return fn->data2; }
inline bool is_func_like(TypeId t) { return t == T_FUNCTION || t == T_ROUTINE; }

// The cache block cell (as kept in the more block) carries in word 3 a summary of its entries
// that ordinary calls read instead of walking them. Plain: no return entry and, for function!/
// routine!, no refinement; the arguments before the first refinement are then fetched in order and
// the refinements of a native or action stay unused. A cell whose word 3 lacks SUMMARY_VALID has
// no summary (the slow path handles every call).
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

// The summary of a built cache; fn: the function value, native: its call type is native!.
uint32_t cache_summary(const Cell* cache, bool func_like, const Cell* fn, bool native) {
    Series* cs = node_series(series_node(cache));
    uint32_t n_entries = cell_count(cs);
    uint32_t n = n_entries;
    while (n > 0 && cs->cell_at(n - 1)->is(T_INTEGER)) --n;
    uint32_t n_args = n, refines = 0;
    bool plain = true, all_eval = true, any_value = true;
    const Cell any = default_typeset();
    for (uint32_t i = 0; i < n; ++i) {
        const Cell* e = cs->cell_at(i);
        if (e->is(T_REFINEMENT)) {
            if (func_like) plain = false;
            if (refines++ == 0) n_args = i;
            continue;
        }
        if (!e->is(T_TYPESET) || (e->header & KIND_MASK) == KIND_RETURN) {
            plain = false;
        } else if (refines == 0) {
            if ((e->header & KIND_MASK) != KIND_EVAL) all_eval = false;
            if (e->data1 != any.data1 || e->data2 != any.data2 || e->data3 != any.data3)
                any_value = false;
        }
    }
    int32_t locals = func_like && n < n_entries ? cell_integer(cs->cell_at(n)) : 0;
    if (refines > MAX_REFINEMENTS || n_args > SUMMARY_ARGS_MASK || locals < 0 ||
        uint32_t(locals) > SUMMARY_LOCALS_MASK)
        plain = false;
    if (!plain) return SUMMARY_VALID;
    bool conditional = false;
    if (native && is_conditional(fn->data1) && all_eval && refines == 0 &&
        n_args == (fn->data1 == NATIVE_EITHER ? 3u : 2u)) {
        conditional = true;
        for (uint32_t i = 1; i < n_args; ++i)
            conditional = conditional && typeset_has(cs->cell_at(i), T_BLOCK);
    }
    bool first_any_type = conditional;   // looked at only for if, unless and either
    for (uint32_t t = 1; first_any_type && t <= T_MAX_REGISTERED; ++t)
        first_any_type = typeset_has(cs->cell_at(0), t) == !((NOT_ANY_TYPE >> t) & 1);
    bool numeric = all_eval && n_args == 2 && refines == 0;
    for (uint32_t i = 0; numeric && i < 2; ++i)
        numeric = typeset_has(cs->cell_at(i), T_INTEGER) && typeset_has(cs->cell_at(i), T_FLOAT);
    return SUMMARY_VALID | SUMMARY_PLAIN | (all_eval ? SUMMARY_ALL_EVAL : 0) |
           (numeric ? SUMMARY_NUMERIC : 0) |
           (conditional ? SUMMARY_CONDITIONAL : 0) |
           (first_any_type ? SUMMARY_FIRST_ANY_TYPE : 0) |
           (any_value ? SUMMARY_ANY_VALUE : 0) | n_args |
           (uint32_t(locals) << SUMMARY_LOCALS_SHIFT) | (refines << SUMMARY_REFINES_SHIFT);
}

// Builds the arguments cache from the spec (see interpreter.h for its entries).
Cell build_args_cache(const Cell* fn_in) {
    Cell fn = *fn_in;
    bool native_like = !is_func_like(call_type(&fn));
    Series* spec = node_series(fn_spec(&fn));
    uint32_t n = spec->length();
    Rooted cache(make_series(T_BLOCK, alloc_cells(n + 2)));
    uint32_t refinements = 0;
    int32_t locals = 0;
    bool in_locals = false;
    for (uint32_t i = 0; i < n; ++i) {
        Cell c = *node_series(fn_spec(&fn))->cell_at(i);
        TypeId t = c.type();
        if (in_locals) {
            if (t == T_WORD) ++locals;
            else if (t == T_SET_WORD || t == T_REFINEMENT) in_locals = false;
            if (in_locals) continue;
        }
        uint32_t kind = 0;
        switch (t) {
        case T_WORD: kind = KIND_EVAL; break;
        case T_LIT_WORD: kind = KIND_LIT; break;
        case T_GET_WORD: kind = KIND_GET; break;
        case T_SET_WORD: {
            static uint32_t s_return = 0;
            if (!s_return) s_return = symbol_make("return");
            if (symbol_resolve(c.data2) != symbol_resolve(s_return)) fire_error(Err::BadFuncDef, &c);
            kind = KIND_RETURN;
            break;
        }
        case T_REFINEMENT: {
            static uint32_t s_local = 0;
            if (!s_local) s_local = symbol_make("local");
            if (symbol_resolve(c.data2) == symbol_resolve(s_local)) {
                // the function context holds `local` itself too: its frame slot comes first
                in_locals = true;
                if (!native_like) ++locals;
                continue;
            }
            Cell r = c;
            r.data3 = native_like ? ++refinements : 0;
            block_append(series_node(cache.get()), r);
            continue;
        }
        default: continue;
        }
        Cell ts = default_typeset();
        if (i + 1 < n) {
            const Cell* next = node_series(fn_spec(&fn))->cell_at(i + 1);
            if (next->is(T_BLOCK) && node_series(series_node(next))->length() > series_index(next)) ts = typeset_from_spec_block(next);
        }
        ts.header = T_TYPESET | kind;
        block_append(series_node(cache.get()), ts);
    }
    if (locals > 0) {
        Cell l = make_integer(locals);
        block_append(series_node(cache.get()), l);
    }
    if (native_like && refinements > 0) {
        Cell r = make_integer(int32_t(refinements));
        block_append(series_node(cache.get()), r);
    }
    cache->data3 = cache_summary(cache.get(), !native_like, &fn, call_type(&fn) == T_NATIVE);
    // The more block may have moved; store through its node.
    Node more = fn_more(&fn);
    if (more && cell_count(node_series(more)) > 1) *node_series(more)->cell_at(1) = cache.value;
    return cache.value;
}

// The spec word of the n-th argument entry (for error reports).
Cell arg_word(const Cell* fn, uint32_t nth) {
    Series* spec = node_series(fn_spec(fn));
    uint32_t k = 0;
    for (uint32_t i = 0; i < spec->length(); ++i) {
        const Cell* c = spec->cell_at(i);
        if (c->is(T_WORD) || c->is(T_LIT_WORD) || c->is(T_GET_WORD) || c->is(T_SET_WORD)) {
            if (k == nth) {
                Cell w = *c;
                set_cell_type(&w, T_WORD);
                return w;
            }
            ++k;
        }
    }
    return make_none();
}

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


// ---- Native-stack guard ----------------------------------------------------------------------

constexpr uintptr_t NATIVE_STACK_RESERVE = uintptr_t(8) << 20;   // 8 MiB kept for error handling

} // namespace

Cell* interp_current_code() { return g_current_code; }
static uintptr_t native_stack_floor();
// Start-up of the runs of compiled function bodies (see "Running forms").
void form_runs_init();

void interpreter_init() {
    g_interp = InterpState{};
    g_current_code = &s_no_code;
    s_guard_floor = g_runtime_stack.low ? g_runtime_stack.low + NATIVE_STACK_RESERVE : UINTPTR_MAX;
    form_runs_init();
    trace_init();
}

// The lowest address the guard lets evaluation reach. On the runtime thread it lies the reserve
// above its stack's usable end; on any other thread (unit tests evaluate on their own main
// thread) the system's figures for that thread are used, keeping a quarter of its stack.
static uintptr_t native_stack_floor() {
    if (g_runtime_stack.low) return g_runtime_stack.low + NATIVE_STACK_RESERVE;
    thread_local const uintptr_t floor = [] {
        pthread_attr_t attr;
        void* base = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t(0);
        pthread_attr_getstack(&attr, &base, &size);
        pthread_attr_destroy(&attr);
        return reinterpret_cast<uintptr_t>(base) + size / 4;
    }();
    return floor;
}

void interp_check_native_stack() {
    char probe;
    uintptr_t here = reinterpret_cast<uintptr_t>(&probe);
    if (here < native_stack_floor() && here >= g_runtime_stack.guard_low) stack_overflow();
}

void interp_halt() {
    g_halt_requested = 0;
    low_throw(THROW_HALT);
}

void interp_halt_if_requested() {
    if (halt_requested()) interp_halt();
}

void true_value_unset() { fire_error(Err::NoReturn); }

Cell interp_args_cache(const Cell* fn) {
    Node more = fn_more(fn);
    if (more && cell_count(node_series(more)) > 1) [[likely]] {
        const Cell* c = node_series(more)->cell_at(1);
        if (c->is(T_BLOCK)) return *c;
    }
    return build_args_cache(fn);
}

// ---- Block evaluation ------------------------------------------------------------------------------

namespace {
// The expressions of a block, evaluated in the frame on top (defined with eval_expression).
[[gnu::always_inline]] inline void eval_in_frame(const Cell* block);
void eval_body_in_frame(const Cell* block);
// Which expressions eval_pushed first tries by plain_expression.
enum PlainTry : int32_t { PLAIN_NONE, PLAIN_SETS, PLAIN_ALL };
template <bool to_result, PlainTry plain = PLAIN_NONE>
void eval_pushed(const Cell* block);

// eval, inline for the evaluator's own hot paths.
[[gnu::always_inline]] inline void eval_block(const Cell* block, bool chain) {
    Cell body = body_word();
    stack_mark_eval(&body);
    eval_in_frame(block);
    unwind_frame(chain, false);
}
} // namespace

void eval(const Cell* block, bool chain) { eval_block(block, chain); }

int32_t eval_step(const Cell* code_in, int32_t pos, int32_t end, bool arg) {
    Rooted code(*code_in);
    Cell body = body_word();
    stack_mark_eval(&body);
    pos = eval_expression(code.get(), pos, end, false, false, false);
    if (arg) stack_unwind();
    else stack_unwind_last();
    return pos;
}

int32_t do_next(const Cell* block) {
    Rooted code(*block);
    int32_t pos = int32_t(series_index(code.get()));
    if (pos >= code_limit(code.get(), -1)) {
        stack_set_result(&g_unset_cell);
        return pos;
    }
    CodeGuard guard(code.get());
    return eval_step(code.get(), pos, -1, false);
}

// ---- One expression -------------------------------------------------------------------------------

namespace {

inline void push_value(const Cell* v) { stack_push(v); }

inline int32_t infix_operands(const Cell* op, int32_t sel, const Cell* name, const Cell* code,
                              int32_t pos, int32_t end);

// interp_check_native_stack with one comparison while the stack is far from its end: only a
// position below s_guard_floor is looked at closer.
[[gnu::always_inline]] inline void native_stack_guard() {
    char probe;
    if (reinterpret_cast<uintptr_t>(&probe) < s_guard_floor) [[unlikely]] interp_check_native_stack();
}

uint32_t plain_call_summary(const Cell* fn);
uint32_t plain_call_summary(const Cell* fn, TypeId t);

// Fast selectors of the operators the infix step computes inline: add, subtract and multiply
// (math selectors 0-2) and the comparisons (FAST_COMPARE + compare op) whose arguments cache is
// built and takes two evaluated integer! or float! values (SUMMARY_NUMERIC; an action or native
// made with narrower types is called, so that it checks them); -1 for the others.
constexpr int32_t FAST_COMPARE = 16;
[[gnu::always_inline]] inline int32_t op_fast_selector(const Cell* op) {
    uint32_t wrapped = (op->header & CELL_OP_TYPE_MASK) >> CELL_OP_TYPE_SHIFT;
    uint32_t idx = op->data1;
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
    return cache->is(T_BLOCK) && (cache->data3 & SUMMARY_NUMERIC) ? sel : -1;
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

const Cell* cache_entry(const Cell* fn, uint32_t i);
template <bool infix, bool function>
int32_t eval_code_plain(const Cell* fn_in, const Cell* code, int32_t pos, int32_t end, bool arg,
                        const Cell* name_in, const Cell* object, TypeId ct, uint32_t summary);
int32_t eval_conditional(const Cell* fn_in, const Cell* code, int32_t pos, int32_t end, bool arg,
                         const Cell* name_in, uint32_t summary);
// eval_code_plain with the function! case apart from the native! and action! one. name: the call's
// name, a word! (name_or_anon).
template <bool infix>
inline int32_t eval_code_plain_any(const Cell* fn, const Cell* code, int32_t pos, int32_t end,
                                   bool arg, const Cell* name, const Cell* object, TypeId ct,
                                   uint32_t summary) {
    if (ct == T_FUNCTION)
        return eval_code_plain<infix, true>(fn, code, pos, end, arg, name, object, ct, summary);
    if (!infix && (summary & SUMMARY_CONDITIONAL))
        return eval_conditional(fn, code, pos, end, arg, name, summary);
    return eval_code_plain<infix, false>(fn, code, pos, end, arg, name, object, ct, summary);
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
    Node ctx = word->data1;
    int32_t i = int32_t(word->data3);
    if (!ctx || i < 0) return nullptr;
    const Cell* cc = context_cell(ctx);
    uint32_t values = cc->data2;
    if (!values) return nullptr;
    if (cc->header & CELL_CTX_ON_STACK) return stack_frame_cell(values) + i;
    if (context_kind(ctx) == CONTEXT_OBJECT) return nullptr;
    return reinterpret_cast<Cell*>(node_series(values)->head_ptr()) + i;
}

// word_set, with the store into a function's frame or a global or function context's values
// done here (plain_set_target); object contexts (change marks and handlers) and unresolved words
// go to word_set.
[[gnu::always_inline]] inline void set_word_value(Cell* word, const Cell* value) {
    if (Cell* slot = plain_set_target(word)) *slot = *value;
    else word_set(word, value);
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
int32_t eval_infix_ops(const Cell* code, int32_t pos, int32_t end, const Cell* v, int32_t lim,
                       int32_t sel);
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
// eval_infix once the operator v was found at pos. While tracing is off, an operator of
// op_fast_selector whose right operand is a literal or a readable word is computed inline
// (infix_compute), else with a numeric left operand through infix_operands; every other case is
// the general call.
[[gnu::noinline]] int32_t eval_infix_ops(const Cell* code, int32_t pos, int32_t end, const Cell* v,
                                         int32_t lim, int32_t sel) {
    for (;; sel = SEL_UNKNOWN) {
        const Cell* w = code_at(code, pos);
        if (!g_interp.tracing && pos + 1 < lim) {
            if (sel == SEL_UNKNOWN) {
                sel = op_fast_selector(v);
                if (sel >= 0 && infix_inline(w, sel)) {
                    // nothing ran: the limit stands
                    pos += 2;
                    if (!(v = op_at(code, pos, lim))) break;
                    continue;
                }
            }
            Cell* left = g_stack.top - 1;
            if (sel >= 0 && (left->is(T_INTEGER) || left->is(T_FLOAT))) {
                pos = infix_operands(v, sel, w, code, pos + 1, end);
                lim = code_limit(code, end);
                if (!(v = op_at(code, pos, lim))) break;
                continue;
            }
        }
        if (g_interp.tracing) [[unlikely]] {
            // rooted: the fetch event's callback may renumber the nodes of the operator and of
            // its word's context
            Rooted op(*v);
            Rooted name(*w);
            fire_event(EV_FETCH, code, pos, nullptr, name.get());
            pos = eval_code(op.get(), code, pos + 1, end, true, name.get(), nullptr, 0, nullptr,
                            CALL_NORMAL, true);
        } else {
            Cell op = *v;
            Cell name = *w;
            pos = eval_code(&op, code, pos + 1, end, true, &name, nullptr, 0, nullptr, CALL_NORMAL, true);
        }
        lim = code_limit(code, end);
        if (!(v = op_at(code, pos, lim))) break;
    }
    return pos;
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

// One evaluated argument while tracing is off, pushed as a new cell: a literal, or a word whose
// value is pushed as it is, is pushed here at once, a paren evaluated in its own frame, then any
// operators after it apply (unless no_infix); anything else (and the end of the code) goes
// through eval_expression, which gives the same value.
[[gnu::always_inline]] inline int32_t eval_arg(const Cell* code, int32_t pos, int32_t end,
                                               int32_t lim, bool no_infix) {
    if (pos < lim) {
        const Cell* c = code_at(code, pos);
        if (const Cell* v = plain_operand(c)) {
            stack_push(v);
            return no_infix ? pos + 1 : eval_infix(code, pos + 1, end, lim);
        }
        if (c->is(T_PAREN)) {
            // its own eval frame leaves its value as the new top cell
            Cell paren = *c;
            eval_block(&paren, false);
            return no_infix ? pos + 1 : eval_infix(code, pos + 1, end);
        }
    }
    return eval_expression(code, pos, end, no_infix, true, false);
}
[[gnu::always_inline]] inline int32_t eval_arg(const Cell* code, int32_t pos, int32_t end,
                                               bool no_infix) {
    return eval_arg(code, pos, end, code_limit(code, end), no_infix);
}

// #system and #system-global before a block mark code that only a compiler runs: refused. Out of
// line, so that the expression step stays as short as without it.
[[gnu::noinline, gnu::cold]] void refuse_system_block(const Cell* issue, const Cell* code, int32_t pos,
                                                      int32_t lim) {
    uint32_t s = symbol_resolve(issue->data2);
    if ((s == symbol_resolve(sym(Sym::System)) || s == symbol_resolve(sym(Sym::SystemGlobal))) &&
        pos < lim && code_at(code, pos)->is(T_BLOCK))
        fire_error(Err::KelSystem);
}

// The value of the expression at pos (tracing off) as far as evaluating it runs nothing and
// cannot fail: a plain operand followed by operators that infix_compute takes, each with a literal
// or a word's value as its right operand, up to a cell that is not a word holding an op!. The
// value goes into *out and the position after the chain is returned; when the chain stops at an
// operator it cannot compute, *stop_op is that op! value and *stop_sel its op_fast_selector, as
// eval_infix would hand them to eval_infix_ops. -1, with nothing touched, when the expression does
// not start with a plain operand.
[[gnu::always_inline]] inline int32_t plain_chain(const Cell* code, int32_t pos, int32_t lim,
                                                  Cell* out, const Cell** stop_op,
                                                  int32_t* stop_sel) {
    const Cell* v = plain_operand(code_at(code, pos));
    if (!v) return -1;
    *out = *v;
    for (++pos; pos < lim; pos += 2) {
        const Cell* w = code_at(code, pos);
        if (!w->is(T_WORD)) break;
        const Cell* op = peek_word_value(w);
        if (!op || !op->is(T_OP)) break;
        int32_t sel = op_fast_selector(op);
        const Cell* r = w + 1;
        if (sel < 0 || pos + 1 >= lim || (r->is(T_WORD) && !(r = peek_word_value(r))) ||
            !infix_compute(sel, out, r)) {
            *stop_op = op;
            *stop_sel = sel;
            break;
        }
    }
    return pos;
}

// The expression at pos when it starts with a plain_chain (not with sets_only), or with a
// set-word before one whose word stores without running anything (plain_set_target), tracing
// off, evaluated as the walk evaluates it: halt poll, the chain, then, when it stopped at an
// operator, the walk's eval_infix_ops from that operator with the value so far (and the set-word
// below it) on the stack; the store; the value pushed. *ran tells whether anything ran (the code
// may then have changed). After a whole chain no operator can follow: it stopped at a cell that
// is none, and the store put no op! anywhere. Answers the position after the expression, or -1,
// having touched nothing, for any other expression.
[[gnu::always_inline]] inline int32_t plain_expression(const Cell* code, int32_t pos, int32_t lim,
                                                       bool sets_only, bool* ran) {
    const Cell* w = code_at(code, pos);
    if ((sets_only && !w->is(T_SET_WORD)) || g_interp.tracing) return -1;
    Cell* target = nullptr;
    if (w->is(T_SET_WORD)) {
        if (pos + 1 >= lim || !(target = plain_set_target(w))) return -1;
        ++pos;
    }
    Cell v;
    const Cell* op = nullptr;
    int32_t sel = -1;
    int32_t next = plain_chain(code, pos, lim, &v, &op, &sel);
    if (next < 0) return -1;
    interp_poll_halt();
    if (!op) [[likely]] {
        if (target) {
            if (v.is(T_UNSET)) [[unlikely]] return -1;   // the walk raises need-value
            *target = v;
        }
        stack_push(&v);
        return next;
    }
    *ran = true;
    native_stack_guard();
    uint32_t wi = target ? stack_index(stack_push(w)) : 0;
    stack_push(&v);
    next = eval_infix_ops(code, next, -1, op, lim, sel);
    if (target) {
        Cell* slot = stack_at_index(wi);
        set_word_value(slot, slot + 1);
        slot = stack_at_index(wi);
        slot[0] = slot[1];
        g_stack.top = slot + 1;
        next = eval_infix(code, next, -1);
    }
    return next;
}

// eval_expression, inline into the block loop; lim is the code limit (code_limit of end).
[[gnu::always_inline]] inline int32_t expression(const Cell* code, int32_t pos, int32_t end,
                                                 int32_t lim, bool no_infix, bool arg, bool no_call) {
    interp_poll_halt();
    native_stack_guard();
    if (pos >= lim) {
        // Nothing left: the value is unset.
        *stack_push_slot() = make_unset();
        if (!arg) stack_set_result(stack_top());
        return pos;
    }
    if (g_interp.tracing) fire_event(EV_FETCH, code, pos, nullptr, code_at(code, pos));
    Cell value = *code_at(code, pos);
    int32_t start = pos;
    ++pos;
    switch (value.type()) {
    case T_PAREN:
        // the paren's own eval frame leaves its value as the new top cell
        eval_block(&value, false);
        lim = -1;
        break;
    case T_SET_WORD: {
        if (pos >= lim) fire_error(Err::NeedValue, &value);
        Cell* w = stack_push(&value);
        uint32_t wi = stack_index(w);
        if (g_interp.tracing) {
            fire_event(EV_PUSH, code, start, nullptr, &value);
            pos = eval_expression(code, pos, end, false, true, false);
        } else {
            pos = eval_arg(code, pos, end, lim, false);
        }
        Cell* slot = stack_at_index(wi);
        if (slot[1].is(T_UNSET)) [[unlikely]] fire_error(Err::NeedValue, slot);
        if (g_interp.tracing) fire_event(EV_SET, code, start, slot, slot + 1);
        set_word_value(slot, slot + 1);
        slot = stack_at_index(wi);
        slot[0] = slot[1];
        g_stack.top = slot + 1;
        lim = -1;
        break;
    }
    case T_SET_PATH: {
        if (pos >= lim) fire_error(Err::NeedValue, &value);
        // rooted while the value is evaluated: a recycle there may renumber the path's node
        Rooted path(value);
        pos = eval_expression(code, pos, end, false, true, false);
        uint32_t vi = stack_index(stack_top());
        if (g_interp.tracing) fire_event(EV_SET, code, start, path.get(), stack_top());
        // rooted too: a recycle in the path's parens may renumber the value's node
        Rooted v(*stack_at_index(vi));
        eval_path(path.get(), code, pos, end, true, false, v.get());
        // the set-path's value is the assigned value
        Cell* at = stack_at_index(vi);
        at[0] = *v.get();
        g_stack.top = at + 1;
        lim = -1;
        break;
    }
    case T_GET_WORD: {
        const Cell* v = word_get(&value);
        push_value(v);
        if (g_interp.tracing) fire_event(EV_PUSH, code, start, nullptr, stack_top());
        break;
    }
    case T_LIT_WORD: {
        set_cell_type(&value, T_WORD);
        push_value(&value);
        if (g_interp.tracing) fire_event(EV_PUSH, code, start, nullptr, &value);
        break;
    }
    case T_WORD: {
        const Cell* v = word_get(&value);
        TypeId t = v->type();
        // tests in place of a jump table: a word's value is mostly a function or a plain value
        if (!((NOT_PLAIN_VALUE >> t) & 1)) {
            push_value(v);
            if (g_interp.tracing) fire_event(EV_PUSH, code, start, nullptr, stack_top());
            break;
        }
        if (t == T_UNSET) fire_error(Err::NoValue, &value);
        if (t == T_OP) fire_error(Err::NoOpArg, &value);
        // native!, action!, function!, routine!: both calls copy the value before anything
        // allocates
        uint32_t summary = g_interp.tracing ? 0 : plain_call_summary(v, t);
        if (summary)
            pos = eval_code_plain_any<false>(v, code, pos, end, true, &value, nullptr, t, summary);
        else
            pos = eval_code(v, code, pos, end, true, &value, nullptr, 0, nullptr, CALL_NORMAL, false);
        lim = -1;
        break;
    }
    case T_PATH: case T_GET_PATH:
        pos = eval_path(&value, code, pos, end, true, value.is(T_GET_PATH), nullptr);
        lim = -1;
        break;
    case T_LIT_PATH:
        set_cell_type(&value, T_PATH);
        push_value(&value);
        break;
    case T_OP:
        fire_error(Err::NotDone);
    case T_NATIVE: case T_ACTION: case T_FUNCTION: case T_ROUTINE:
        if (no_call) push_value(&value);
        else pos = eval_code(&value, code, pos, end, true, nullptr, nullptr, 0, nullptr, CALL_NORMAL, false);
        lim = -1;
        break;
    case T_ISSUE:
        refuse_system_block(&value, code, pos, lim);
        [[fallthrough]];
    default:
        push_value(&value);
        if (g_interp.tracing) fire_event(EV_PUSH, code, start, nullptr, &value);
        break;
    }

    // lim: -1 once anything ran that may have changed the code (a trace callback too)
    if (!no_infix)
        pos = lim >= 0 && !g_interp.tracing ? eval_infix(code, pos, end, lim) : eval_infix(code, pos, end);
    if (!arg) {
        stack_set_result(stack_top());
        if (g_interp.tracing) fire_event(EV_EXPR, code, pos, nullptr, g_stack.arguments);
    }
    return pos;
}

} // namespace

int32_t eval_expression(const Cell* code, int32_t pos, int32_t end, bool no_infix, bool arg,
                        bool no_call) {
    return expression(code, pos, end, code_limit(code, end), no_infix, arg, no_call);
}

int32_t eval_plain_step(const Cell* code, int32_t pos, Cell* out) {
    int32_t lim = code_limit(code, -1);
    if (g_interp.tracing || pos >= lim) return -1;
    const Cell* op = nullptr;
    int32_t sel = -1;
    int32_t next = plain_chain(code, pos, lim, out, &op, &sel);
    return next < 0 || op ? -1 : next;
}

namespace {
// The expressions of a block, evaluated in the frame on top (opened by the caller): the last
// one's value is the frame's result cell, unset for an empty block. Untraced, eval_pushed does it;
// traced, eval_in_frame_traced (evaluator/trace.cpp).
inline void eval_in_frame(const Cell* block) {
    if (g_interp.tracing) [[unlikely]] eval_in_frame_traced(block);
    else eval_pushed<true>(block);
}

// The expressions of a block while tracing is off, evaluated in the frame on top: in a frame of
// their own, or in the frame of the call they belong to (a function body in its function's
// frame, a paren operand in its operator's frame). Each value is pushed above the frame's cells
// and dropped before the next expression. With to_result the last one goes into the frame's
// result cell (unset for an empty block); without, it is left as the one cell pushed above where
// the data top was, and the result cell is not touched.
//
// The current-code cell is also the code the expressions read: untraced evaluation reads only the
// series of its code cell, never its index (trace events report the block at its own index, so
// the traced evaluation keeps a copy).
//
// A block of one value that is a literal or a word with a plain value (plain_operand) gives that
// value at once: nothing runs and nothing can fail, so no current-code cell is needed. Answers
// whether the block was such a one.
template <bool to_result>
[[gnu::always_inline]] inline bool eval_one_plain(const Cell* block, int32_t pos, int32_t lim) {
    if (pos + 1 != lim) return false;
    const Cell* v = plain_operand(code_at(block, pos));
    if (!v) return false;
    interp_poll_halt();
    if constexpr (to_result) stack_set_result(v);
    else stack_push(v);
    return true;
}
// The block loop. The blocks that loops run again and again try each expression by
// plain_expression first: a body's set-word expressions (PLAIN_SETS: a body's call, the common
// case, pays one type test), a condition's every expression (PLAIN_ALL). Other blocks go to the
// general step at once.
template <bool to_result, PlainTry plain>
[[gnu::always_inline]] inline void eval_pushed_inline(const Cell* block) {
    int32_t pos = int32_t(series_index(block));
    int32_t lim = code_limit(block, -1);
    if (pos >= lim) {
        if constexpr (to_result) stack_set_result(&g_unset_cell);
        else stack_push(&g_unset_cell);
        return;
    }
    if (eval_one_plain<to_result>(block, pos, lim)) return;
    Rooted current(*block);
    CodeGuard guard(current.get());
    const Cell* code = current.get();
    Cell* base = g_stack.top;
    for (;;) {
        current->data1 = uint32_t(pos);
        bool ran = false;
        if (int32_t next = plain != PLAIN_NONE ? plain_expression(code, pos, lim, plain == PLAIN_SETS, &ran) : -1;
            next >= 0) {
            pos = next;
            if (ran) lim = code_limit(code, -1);
        } else {
            pos = expression(code, pos, -1, lim, false, true, false);
            lim = code_limit(code, -1);
        }
        if (pos >= lim) break;
        g_stack.top = base;
    }
    if constexpr (to_result) stack_set_result(g_stack.top - 1);
}
template <bool to_result, PlainTry plain>
void eval_pushed(const Cell* block) { eval_pushed_inline<to_result, plain>(block); }
// eval_pushed with its one-value case inline (the conditional's chosen block).
template <bool to_result>
[[gnu::always_inline]] inline void eval_pushed_short(const Cell* block) {
    if (!eval_one_plain<to_result>(block, int32_t(series_index(block)), code_limit(block, -1)))
        eval_pushed<to_result>(block);
}
void eval_body_in_frame(const Cell* block) { eval_pushed<true>(block); }
} // namespace

void eval_repeated(const Cell* block, bool condition) {
    Cell body = body_word();
    stack_mark_eval(&body);
    if (g_interp.tracing) [[unlikely]] eval_in_frame_traced(block);
    else if (condition) eval_pushed<true, PLAIN_ALL>(block);
    else eval_pushed<true, PLAIN_SETS>(block);
    unwind_frame(false, false);
}

// ---- Loops over plain blocks --------------------------------------------------------------------------

// Resolves block i into exprs_/ops_ as the walk would take it while nothing runs: each expression
// is what plain_expression (or, for a body's expression without a set-word, the general step)
// computes without running anything. A literal of a type that is no plain value (an unset cell)
// is left to the walk, so that every value the form stores is a plain one, and an operand word
// that had a plain value keeps one.
bool PlainLoop::resolve_block(uint32_t i) {
    const Cell* block = blocks_[i];
    int32_t pos = int32_t(series_index(block));
    int32_t lim = code_limit(block, -1);
    uint32_t n = expr_begin_[i];
    while (pos < lim) {
        if (n == MAX_EXPRS) return false;
        Expr& e = exprs_[n++];
        e.pos = pos;
        e.target = nullptr;
        const Cell* c = code_at(block, pos);
        if (c->is(T_SET_WORD)) {
            if (pos + 1 >= lim || !(e.target = plain_set_target(c))) return false;
            c = code_at(block, ++pos);
        }
        e.first = plain_operand(c);
        if (!e.first || ((NOT_PLAIN_VALUE >> e.first->type()) & 1)) return false;
        e.ops_begin = uint16_t(n_ops_);
        for (++pos; pos < lim; pos += 2) {
            const Cell* w = code_at(block, pos);
            if (!w->is(T_WORD)) break;
            const Cell* op = peek_word_value(w);
            if (!op || !op->is(T_OP)) break;
            int32_t sel = op_fast_selector(op);
            const Cell* r = pos + 1 < lim ? plain_operand(w + 1) : nullptr;
            if (sel < 0 || !r || ((NOT_PLAIN_VALUE >> r->type()) & 1) || n_ops_ == MAX_OPS) return false;
            ops_[n_ops_++] = Op{op, *op, r, sel};
        }
        e.ops_end = uint16_t(n_ops_);
    }
    expr_begin_[i + 1] = n;
    return true;
}

bool PlainLoop::resolve() {
    if (g_interp.tracing) return false;
    if (counter_word_ && !(counter_slot_ = plain_set_target(counter_word_))) return false;
    expr_begin_[0] = 0;
    n_ops_ = 0;
    for (uint32_t i = 0; i < n_blocks_; ++i)
        if (!resolve_block(i)) return false;
    return true;
}

// One round of block i by its form: per expression a halt poll, the chain computed, the store;
// the last value is an empty block's unset.
[[gnu::always_inline]] inline bool PlainLoop::form_value(uint32_t i, Cell* value) {
    // locals: the stores below could alias this object's arrays for all the compiler knows
    const Expr* e = exprs_ + expr_begin_[i];
    const Expr* end = exprs_ + expr_begin_[i + 1];
    const Op* ops = ops_;
    Cell v = g_unset_cell;
    for (; e < end; ++e) {
        interp_poll_halt();
        v = *e->first;
        for (const Op *o = ops + e->ops_begin, *oe = ops + e->ops_end; o < oe; ++o) {
            // the op! still there: a store of this form, or of code that changed before it was
            // resolved, may have replaced it
            if (std::memcmp(o->slot, &o->op, sizeof(Cell)) != 0 || !infix_compute(o->sel, &v, o->right))
                [[unlikely]] {
                // the walk takes this block from this expression on, and every round after
                state_ = OFF;
                Cell from = *blocks_[i];
                from.data1 = uint32_t(e->pos);
                eval_repeated(&from, (conditions_ >> i) & 1);
                return false;
            }
        }
        if (e->target) *e->target = v;
    }
    *value = v;
    return true;
}

// The value pushed as eval_repeated leaves it.
void PlainLoop::run_form(uint32_t i) {
    Cell v;
    if (form_value(i, &v)) stack_push(&v);
}

void PlainLoop::while_rounds() {
    Cell v;
    for (;;) {
        in_condition_ = true;
        if (!form_value(0, &v)) return;
        if (v.is(T_UNSET) || !truthy(&v)) break;
        in_condition_ = false;
        interp_poll_halt();
        stack_reset();
        if (!form_value(1, &v)) return;
        interp_poll_halt();
        stack_reset();
    }
    stack_push(&v);
}

void PlainLoop::run_form_or_walk(uint32_t i) {
    if (state_ == READY) [[likely]] return run_form(i);
    if (i == 0 && walked_ == (1u << n_blocks_) - 1) {
        if (resolve()) {
            state_ = READY;
            return run_form(i);
        }
        state_ = OFF;
    }
    walked_ |= 1u << i;
    eval_repeated(blocks_[i], (conditions_ >> i) & 1);
}

// ---- Calls ------------------------------------------------------------------------------------------

namespace {

// The operator's computation once both operands are on its frame (left the frame's first cell):
// inline when infix_compute takes them, else by the wrapped native or action after the type check
// of the right operand (the left one's type is one its first argument takes: SUMMARY_NUMERIC).
// op and name are held where the collector sees them.
inline void infix_apply(const Cell* op, int32_t sel, const Cell* name, Cell* left) {
    if (infix_compute(sel, left, left + 1)) return;
    if (!typeset_has(cache_entry(op, 1), left[1].type())) {
        Cell n = name_or_anon(name);
        Cell dt = make_datatype(left[1].type());
        Cell w = arg_word(op, 1);
        fire_error(Err::ExpectArg, &n, &dt, &w);
    }
    g_stack.arguments = left;
    uint32_t idx = op->data1;
    NativeFn f = call_type(op) == T_NATIVE ? g_natives[idx - 1] : g_action_entries[idx - 1];
    if (!f) fire_error(Err::NotDone);
    int32_t refs[1] = {-1};
    f(false, refs);
}

// An operator of op_fast_selector whose left operand (the stack top) is an integer! or float!,
// called without tracing: the same frame as a call opens, the right operand evaluated into it,
// then computed inline when both operands allow it, else by the wrapped native or action after
// the same type checks (the left operand's type is one its first argument takes:
// SUMMARY_NUMERIC). op_in and name_in (the operator word) are copied before anything runs.
// Returns the position after the right operand.
[[gnu::always_inline]] inline int32_t infix_operands(const Cell* op_in, int32_t sel,
                                                     const Cell* name_in, const Cell* code,
                                                     int32_t pos, int32_t end) {
    Rooted op(*op_in);
    Rooted name(*name_in);
    // the left operand (the last pushed cell) becomes the frame's first cell; the data stack
    // never moves, so `left` stays valid
    Cell* left = g_stack.top - 1;
    g_stack.top = left;
    stack_mark_interp_native(name.get());
    g_stack.top = left + 1;
    // a paren operand is evaluated in this frame, its values above the left operand
    if (pos < code_limit(code, end) && code_at(code, pos)->is(T_PAREN)) {
        eval_pushed<false>(code_at(code, pos));   // copied before anything runs
        ++pos;
    } else {
        pos = eval_arg(code, pos, end, true);
    }
    infix_apply(op.get(), sel, name.get(), left);
    unwind_frame(false, false);
    return pos;
}

} // namespace

namespace {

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

} // namespace

// eval_function_body for a traced call (run_traced_function_body, evaluator/trace.cpp).
void eval_function_body_traced(const Cell* body, bool library, const CallFrame* marked_top) {
    eval_function_body<true>(body, library, marked_top);
}

namespace {

// The body of a function! by its compiled form (see "Compiled function bodies" below): false,
// having run nothing, when the function has no form that is up to date.
template <bool from_form> bool run_body_form(Cell* fn, const CallFrame* marked_top);

// What opens every function body: the context's frame reference, the return mark on the
// function's frame (not for a library function, *library); returns the call top just after that
// frame.
[[gnu::always_inline]] inline const CallFrame* function_body_prologue(Cell* fn, bool* library_out) {
    if (Node ctx = fn->data1) stack_context_frame_word(ctx) = stack_frame_ref(g_stack.arguments);
    bool library = *library_out = fn->header & FUNC_FLAG_LIBRARY;
    if (!library) {
        if (CallFrame* f = stack_top_frame()) f->header |= FRAME_RETURN_MARK;
    }
    return stack_call_top();
}

// call_function on a function value that is already rooted (fn stays in place). from_form: the
// call comes from a compiled body, which counts on the code epoch (see there): a body evaluated
// by the walk may have changed any code, so the epoch moves after it; a call from anywhere else
// moves it before the body runs, as the caller may have changed any code.
template <bool from_form = false>
[[gnu::always_inline]] inline void run_function_body(Cell* fn, Node object_ctx, const Cell* name,
                                                     uint32_t trace_flags) {
    (void)object_ctx;
    bool library;
    const CallFrame* marked_top = function_body_prologue(fn, &library);
    if (g_interp.trace_run) [[unlikely]]
        return run_traced_function_body(fn, name, trace_flags, library, marked_top);
    Cell body = function_body(fn);
    if (!body.is(T_BLOCK)) {
        stack_set_result(&g_unset_cell);
        return;
    }
    if constexpr (!from_form) ++g_code_epoch;
    // a function with no form to make or run (none in more-block cell 2) goes to the walk at once
    if (fn->is(T_FUNCTION) && !node_series(fn_more(fn))->cell_at(MORE_CODE)->is(T_NONE) &&
        run_body_form<from_form>(fn, marked_top))
        return;
    eval_function_body<false>(&body, library, marked_top);
    if constexpr (from_form) ++g_code_epoch;
}

struct ArgContext {
    const Cell* fn;       // rooted function value (its call type decides the layout)
    const Cell* code;     // rooted code block
    int32_t end;
    const Cell* name;
    bool infix;
    int32_t mode;
};

// Fetches one argument by its kind and pushes it; returns the new position. A literal argument
// missing at the end of the code is unset when its types (entry) hold unset!.
int32_t fetch_arg(const ArgContext& ac, uint32_t kind, int32_t pos, uint32_t arg_no,
                  const Cell* entry) {
    int32_t lim = code_limit(ac.code, ac.end);
    if (pos >= lim) {
        if (kind == KIND_LIT && typeset_has(entry, T_UNSET)) {
            stack_push(&g_unset_cell);
            return pos;
        }
        Cell n = name_or_anon(ac.name);
        Cell w = arg_word(ac.fn, arg_no);
        fire_error(Err::NoArg, &n, &w);
    }
    if (ac.mode & CALL_VALUES) {
        stack_push(code_at(ac.code, pos));
        return pos + 1;
    }
    int32_t one_end = (ac.mode & CALL_SAFER) ? pos + 1 : ac.end;
    switch (kind) {
    case KIND_GET: {
        if (g_interp.tracing) fire_event(EV_FETCH, ac.code, pos, nullptr, code_at(ac.code, pos));
        stack_push(code_at(ac.code, pos));
        if (g_interp.tracing) fire_event(EV_PUSH, ac.code, pos, nullptr, stack_top());
        return pos + 1;
    }
    case KIND_LIT: {
        // read after the event: its callback may renumber the node of the value in the code
        if (g_interp.tracing) fire_event(EV_FETCH, ac.code, pos, nullptr, code_at(ac.code, pos));
        Cell v = *code_at(ac.code, pos);
        if (v.is(T_PAREN)) {
            eval(&v, false);
        } else if (v.is(T_GET_WORD)) {
            stack_push(word_get(&v));
        } else if (v.is(T_GET_PATH)) {
            return eval_path(&v, ac.code, pos + 1, ac.end, true, true, nullptr);
        } else {
            stack_push(&v);
        }
        return pos + 1;
    }
    default:
        return eval_expression(ac.code, pos, one_end, ac.infix, true, false);
    }
}

void check_arg_type(const ArgContext& ac, const Cell* entry, const Cell* value, uint32_t arg_no) {
    if (typeset_has(entry, value->type())) return;
    Cell n = name_or_anon(ac.name);
    Cell dt = make_datatype(value->type());
    Cell w = arg_word(ac.fn, arg_no);
    fire_error(Err::ExpectArg, &n, &dt, &w);
}

// Builds the frame of arguments (the current frame, just opened) from the code; for natives and
// actions calls their code. Returns the position after the last argument.
// Calls the native or action of the current frame (its arguments in place).
void call_native_code(const Cell* fn, TypeId ct, const int32_t* refs) {
    uint32_t idx = fn->data1;
    NativeFn f = nullptr;
    if (ct == T_NATIVE) f = idx >= 1 && idx <= NATIVES_TABLE_SLOTS ? g_natives[idx - 1] : nullptr;
    else if (ct == T_ACTION) f = idx >= 1 && idx <= ACTION_COUNT ? g_action_entries[idx - 1] : nullptr;
    else return;
    if (!f) fire_error(Err::NotDone);
    f(false, refs);
}

// Block pick and navigation computed inline (the result into the frame's first cell) for a
// block! whose index is not past its tail; pick only for an integer index from 1 (beyond the
// tail: none). Answers false, touching nothing, for anything the action must decide.
bool block_action_fast(uint32_t action, Cell* args) {
    if (!args->is(T_BLOCK) || series_index(args) > value_series(args)->length()) return false;
    int32_t selector;
    switch (action) {
    case A_PICK: {
        if (!args[1].is(T_INTEGER) || cell_integer(&args[1]) < 1) return false;
        Cell out;
        if (!pick_fast(args, &args[1], &out)) return false;
        args[0] = out;
        return true;
    }
    case A_LENGTH_Q: selector = 1; break;
    case A_INDEX_Q: selector = 2; break;
    case A_HEAD_Q: selector = 3; break;
    case A_TAIL_Q: selector = 4; break;
    case A_NEXT: selector = 5; break;
    case A_BACK: selector = 6; break;
    case A_HEAD: selector = 7; break;
    case A_TAIL: selector = 8; break;
    default: return false;
    }
    return series_navigate(args, selector);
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

// if, unless and either with their arguments in the native frame on top: the chosen block is
// evaluated in that frame (as the native would, but without a frame of its own), else the result
// is none. Answers false, touching nothing, for any other native.
[[gnu::always_inline]] inline bool conditional_in_frame(uint32_t native, Cell* args) {
    int32_t branch = conditional_branch(native, args);
    if (branch < 0) return false;
    if (branch == 0) stack_set_result(&g_none_cell);
    else eval_in_frame(args + branch);
    return true;
}

// The common call while tracing is off: an ordinary call without refinements in the path whose
// cache summary is plain. Each argument is pushed where its frame slot is, then the locals (none);
// natives and actions are called with every refinement unused. Returns -1, having done nothing,
// for any other spec.
int32_t eval_plain_arguments(const ArgContext& ac, const Cell* cache, int32_t pos, TypeId ct,
                             bool func_like) {
    uint32_t summary = cache->data3;
    if (!(summary & SUMMARY_PLAIN)) return -1;
    uint32_t n_args = summary & SUMMARY_ARGS_MASK;
    uint32_t base_i = stack_index(g_stack.arguments);
    uint32_t i = 0;
    if (ac.infix && n_args > 0) {
        // the left operand is already the frame's first cell
        Cell entry = *node_series(series_node(cache))->cell_at(0);
        check_arg_type(ac, &entry, g_stack.arguments, 0);
        i = 1;
    }
    bool all_eval = summary & SUMMARY_ALL_EVAL;
    for (; i < n_args; ++i) {
        // an evaluated argument within the code: the expression itself (fetch_arg reports the
        // missing one)
        if (all_eval && pos < code_limit(ac.code, ac.end)) {
            pos = eval_arg(ac.code, pos, ac.end, ac.infix);
        } else {
            uint32_t kind = node_series(series_node(cache))->cell_at(i)->header & KIND_MASK;
            if (kind == KIND_EVAL && pos < code_limit(ac.code, ac.end))
                pos = eval_expression(ac.code, pos, ac.end, ac.infix, true, false);
            else
                pos = fetch_arg(ac, kind, pos, i, node_series(series_node(cache))->cell_at(i));
        }
        const Cell* entry = node_series(series_node(cache))->cell_at(i);
        if (!typeset_has(entry, stack_top()->type())) [[unlikely]] {
            Cell e = *entry;
            check_arg_type(ac, &e, stack_top(), i);
        }
    }
    if (func_like) {
        uint32_t locals = (summary >> SUMMARY_LOCALS_SHIFT) & SUMMARY_LOCALS_MASK;
        for (uint32_t k = 0; k < locals; ++k) *stack_push_slot() = make_none();
    } else {
        g_stack.arguments = stack_at_index(base_i);
        if (ct == T_ACTION && block_action_fast(ac.fn->data1, g_stack.arguments)) return pos;
        call_native_code(ac.fn, ct, NO_REFINEMENTS.data());
    }
    return pos;
}

// The general argument fetch (eval_arguments past its plain case): any spec and call mode,
// refinements from a path or from the code, tracing on or off. An ArgFrame holds one call's state
// while its arguments are taken, in the steps eval_arguments runs in order:
//   1. the cache's layout (read_layout): the entries before its trailing integers, the locals,
//      the refinement slots of a native or action (refs: each used refinement's offset on the
//      frame, -1 while unused);
//   2. a function's whole frame filled in spec order with none for arguments and false for
//      refinements (push_function_defaults);
//   3. each entry's frame slot and argument number (number_entries), counted once per call;
//   4. the arguments: every argument and refinement in spec order from the code (mode all:
//      take_all_in_spec_order), or the arguments before the first refinement
//      (take_leading_arguments), then the refinements named in the path (path_refinements) and,
//      in mode 2, refinement! values in the code (code_refinements);
//   5. the locals, the call event, and a native's or action's code (finish).
struct ArgFrame {
    const ArgContext& ac;
    const Cell* cache;   // the rooted arguments cache
    TypeId ct;
    bool func_like;
    int32_t pos;
    uint32_t base_i;   // stack index of the frame's first cell
    uint32_t n = 0;    // entries before the trailing integers: typesets and refinements
    int32_t locals = 0;
    int32_t refs[MAX_REFINEMENTS];
    bool used[MAX_REFINEMENTS] = {};
    // frame slot of entry i for functions, and its argument number for error reports
    uint16_t small_slots[64], small_argnos[64];
    std::vector<uint16_t> big_slots, big_argnos;
    uint16_t* slots = small_slots;
    uint16_t* argnos = small_argnos;

    ArgFrame(const ArgContext& ac_in, const Cell* cache_in, TypeId ct_in, bool func_like_in,
             int32_t pos_in)
        : ac(ac_in), cache(cache_in), ct(ct_in), func_like(func_like_in), pos(pos_in),
          base_i(stack_index(g_stack.arguments)) {}

    // Entry i of the cache, its frame slot, and its argument number for error reports (the
    // n-th argument word of the spec).
    const Cell* entry_at(uint32_t i) { return node_series(series_node(cache))->cell_at(i); }
    uint32_t func_slot(uint32_t idx) { return uint32_t(slots[idx]); }
    uint32_t arg_number(uint32_t idx) { return uint32_t(argnos[idx]); }

    void read_layout();
    void push_function_defaults();
    void number_entries();
    void take(uint32_t i, bool keep);
    void take_all_in_spec_order();
    void take_leading_arguments();
    void activate(const Cell* el, bool on);
    void path_refinements(const Cell* path, int32_t path_pos);
    void code_refinements();
    int32_t finish();
};

void ArgFrame::read_layout() {
    Series* cs = node_series(series_node(cache));
    uint32_t n_entries = cs->length();
    // entries: typesets and refinements, then trailing integers
    n = n_entries;
    while (n > 0 && cs->cell_at(n - 1)->is(T_INTEGER)) --n;
    if (func_like && n < n_entries) locals = cell_integer(cs->cell_at(n));
    uint32_t refine_count = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (cs->cell_at(i)->is(T_REFINEMENT)) ++refine_count;
    if (refine_count > MAX_REFINEMENTS) fire_error(Err::NotDone);
    for (uint32_t i = 0; i < refine_count; ++i) refs[i] = -1;
}

void ArgFrame::push_function_defaults() {
    // An infix call's left operand is already the frame's first cell.
    bool first_given = ac.infix;
    // the whole frame in spec order: none for arguments, false for refinements, then locals
    for (uint32_t i = first_given ? 1 : 0; i < n; ++i) {
        const Cell* e = entry_at(i);
        if (e->is(T_TYPESET) && (e->header & KIND_MASK) == KIND_RETURN) continue;
        *stack_push_slot() = e->is(T_REFINEMENT) ? make_logic(false) : make_none();
    }
}

void ArgFrame::number_entries() {
    if (n > 64) {
        big_slots.resize(n);
        big_argnos.resize(n);
        slots = big_slots.data();
        argnos = big_argnos.data();
    }
    {
        uint16_t sl = 0, an = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const Cell* e = entry_at(i);
            slots[i] = sl;
            argnos[i] = an;
            if (e->is(T_TYPESET)) ++an;
            if (!(e->is(T_TYPESET) && (e->header & KIND_MASK) == KIND_RETURN)) ++sl;
        }
    }
}

// Fetches the argument of entry i into its place.
void ArgFrame::take(uint32_t i, bool keep) {
    Cell entry = *entry_at(i);
    uint32_t kind = entry.header & KIND_MASK;
    uint32_t argn = arg_number(i);
    pos = fetch_arg(ac, kind, pos, argn, &entry);
    if (!keep) { stack_pop(1); return; }
    // values handed over as they stand may be unset (a trace event's value); a function
    // takes them into its frame as it is
    if (!((ac.mode & CALL_VALUES) && ct == T_FUNCTION && stack_top()->is(T_UNSET)))
        check_arg_type(ac, &entry, stack_top(), argn);
    if (func_like) {
        Cell v = *stack_top();
        stack_pop(1);
        stack_at_index(base_i + func_slot(i))[0] = v;
    }
}

// every argument and refinement in spec order from the code
void ArgFrame::take_all_in_spec_order() {
    bool active = true;
    uint32_t rnum = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const Cell* e = entry_at(i);
        int32_t lim = code_limit(ac.code, ac.end);
        if (e->is(T_REFINEMENT)) {
            ++rnum;
            if (pos >= lim) { active = false; continue; }
            pos = eval_expression(ac.code, pos, (ac.mode & CALL_SAFER) ? pos + 1 : ac.end, true, true);
            Cell v = *stack_top();
            stack_pop(1);
            if (!v.is(T_LOGIC)) {
                Cell nm = name_or_anon(ac.name);
                Cell dt = make_datatype(v.type());
                Cell w = *entry_at(i);   // read again: the collector may have moved the cache
                fire_error(Err::ExpectArg, &nm, &dt, &w);
            }
            active = v.data1 != 0;
            if (active) {
                if (func_like) stack_at_index(base_i + func_slot(i))[0] = make_logic(true);
                else refs[rnum - 1] = int32_t(g_stack.top - stack_at_index(base_i));
            }
            continue;
        }
        if ((e->header & KIND_MASK) == KIND_RETURN) continue;
        if (pos >= lim) {
            if (!func_like && active) *stack_push_slot() = make_none();
            continue;
        }
        if (!active && (ac.mode & CALL_SAFER)) { ++pos; continue; }
        take(i, active);
    }
}

// the arguments before the first refinement
void ArgFrame::take_leading_arguments() {
    bool first_given = ac.infix;
    uint32_t i = 0;
    for (; i < n; ++i) {
        const Cell* e = entry_at(i);
        if (e->is(T_REFINEMENT)) break;
        if ((e->header & KIND_MASK) == KIND_RETURN) continue;
        if (first_given) {
            Cell entry = *e;
            check_arg_type(ac, &entry, stack_at_index(base_i), arg_number(i));
            first_given = false;
            continue;
        }
        take(i, true);
    }
}

// One refinement named in the path (or, in mode 2, a refinement! value in the code), switched on
// or off: its arguments are taken.
void ArgFrame::activate(const Cell* el, bool on) {
    uint32_t sym = symbol_resolve(el->data2);
    uint32_t rnum = 0;
    for (uint32_t k = 0; k < n; ++k) {
        const Cell* e = entry_at(k);
        if (!e->is(T_REFINEMENT)) continue;
        ++rnum;
        if (symbol_resolve(e->data2) != sym) continue;
        if (used[rnum - 1]) {
            Cell r = *el;
            fire_error(Err::DupRefine, &r);
        }
        used[rnum - 1] = true;
        if (!func_like) refs[rnum - 1] = int32_t(g_stack.top - stack_at_index(base_i));
        if (func_like && on) stack_at_index(base_i + func_slot(k))[0] = make_logic(true);
        for (uint32_t j = k + 1; j < n; ++j) {
            const Cell* a = entry_at(j);
            if (a->is(T_REFINEMENT)) break;
            if ((a->header & KIND_MASK) == KIND_RETURN) continue;
            // safer: the one value of each argument of a refinement that is off is
            // passed over, not evaluated
            if (!on && (ac.mode & CALL_SAFER)) {
                if (pos < code_limit(ac.code, ac.end)) ++pos;
                continue;
            }
            take(j, true);
        }
        if (!on) {
            // the refinement is off: its arguments were taken but it stays unused
            if (!func_like) {
                g_stack.top = stack_at_index(base_i) + refs[rnum - 1];
                refs[rnum - 1] = -1;
            } else {
                for (uint32_t j = k + 1; j < n; ++j) {
                    const Cell* a = entry_at(j);
                    if (a->is(T_REFINEMENT)) break;
                    stack_at_index(base_i + func_slot(j))[0] = make_none();
                }
            }
        }
        return;
    }
    Cell nm = name_or_anon(ac.name);
    Cell r = *el;
    set_cell_type(&r, T_WORD);
    fire_error(Err::NoRefine, &nm, &r);
}

// refinements named in the path
void ArgFrame::path_refinements(const Cell* path, int32_t path_pos) {
    Rooted p(*path);
    int32_t plen = code_limit(p.get(), -1);
    for (int32_t k = path_pos; k < plen; ++k) {
        Cell el = *code_at(p.get(), k);
        if (el.is(T_WORD)) activate(&el, true);
        else if (el.is(T_GET_WORD)) activate(&el, truthy(word_get(&el)));
        else fire_error(Err::BadRefine, &el);
    }
}

// in mode 2, refinement! values in the code, each with its expression
void ArgFrame::code_refinements() {
    while (pos < code_limit(ac.code, ac.end) && code_at(ac.code, pos)->is(T_REFINEMENT)) {
        // rooted: its value's expression may renumber the node of its binding
        Rooted el(*code_at(ac.code, pos));
        pos = eval_expression(ac.code, pos + 1, (ac.mode & CALL_SAFER) ? pos + 2 : ac.end, true, true);
        bool on = truthy(stack_top());
        stack_pop(1);
        activate(el.get(), on);
    }
}

// Returns the position after the last argument.
int32_t ArgFrame::finish() {
    if (func_like) {
        for (int32_t k = 0; k < locals; ++k) *stack_push_slot() = make_none();
    }
    if (g_interp.tracing) fire_event(EV_CALL, ac.code, pos, ac.name, ac.fn);
    if (!func_like) {
        g_stack.arguments = stack_at_index(base_i);
        if (ct == T_NATIVE) {
            uint32_t idx = ac.fn->data1;
            NativeFn f = idx >= 1 && idx <= NATIVES_TABLE_SLOTS ? g_natives[idx - 1] : nullptr;
            if (!f) fire_error(Err::NotDone);
            f(false, refs);
        } else if (ct == T_ACTION) {
            uint32_t a = ac.fn->data1;
            NativeFn f = a >= 1 && a <= ACTION_COUNT ? g_action_entries[a - 1] : nullptr;
            if (!f) fire_error(Err::NotDone);
            f(false, refs);
        }
    }
    return pos;
}

int32_t eval_arguments(const ArgContext& ac, int32_t pos, const Cell* path, int32_t path_pos) {
    TypeId ct = call_type(ac.fn);
    bool func_like = is_func_like(ct);
    Rooted cache(interp_args_cache(ac.fn));
    if (!path && ac.mode == CALL_NORMAL && !g_interp.tracing) {
        int32_t next = eval_plain_arguments(ac, cache.get(), pos, ct, func_like);
        if (next >= 0) return next;
    }
    ArgFrame frame(ac, cache.get(), ct, func_like, pos);
    frame.read_layout();
    if (func_like) frame.push_function_defaults();
    frame.number_entries();
    int32_t mode = ac.mode & 3;
    if (mode == CALL_ALL) {
        frame.take_all_in_spec_order();
    } else {
        frame.take_leading_arguments();
        if (path) frame.path_refinements(path, path_pos);
        if (mode == CALL_REFINES) frame.code_refinements();
    }
    return frame.finish();
}

} // namespace

namespace {

// Entry i of the arguments cache of a function value whose cache is built (no allocation).
inline const Cell* cache_entry(const Cell* fn, uint32_t i) {
    const Cell* cache = node_series(fn_more(fn))->cell_at(MORE_ARGS_CACHE);
    return node_series(series_node(cache))->cell_at(i);
}

// The cache summary of a native!, action! or function! value whose cache is built and plain, else
// 0; t: the value's call type.
[[gnu::always_inline]] inline uint32_t plain_call_summary(const Cell* fn, TypeId t) {
    Node more = fn->data3;
    if (!(t == T_FUNCTION || t == T_NATIVE || t == T_ACTION) || !more) return 0;
    Series* ms = node_series(more);
    if (cell_count(ms) <= MORE_ARGS_CACHE) return 0;
    const Cell* cache = ms->cell_at(MORE_ARGS_CACHE);
    return cache->is(T_BLOCK) && (cache->data3 & SUMMARY_PLAIN) ? cache->data3 : 0;
}
[[gnu::always_inline]] inline uint32_t plain_call_summary(const Cell* fn) {
    return plain_call_summary(fn, call_type(fn));
}

// The end of a call of eval_code_plain, its frame unwound: a prefix call's result replaces the
// function cell `f`; with arg clear it also goes into the current result cell.
template <bool infix>
[[gnu::always_inline]] inline int32_t finish_plain_call(Cell* f, int32_t pos, bool arg) {
    // the result lies above f (a prefix call) or is f itself (infix): the stack is not empty
    if constexpr (!infix) {
        f[0] = g_stack.top[-1];
        g_stack.top = f + 1;
    }
    if (!arg) stack_set_result(g_stack.top - 1);
    return pos;
}

// The type error of argument i of a plain call (its value `top`), raised as check_arg_type does.
[[gnu::noinline, noreturn]] void plain_arg_type_error(const Cell* fn, const Cell* code, int32_t end,
                                                      const Cell* name, bool infix, uint32_t i,
                                                      const Cell* top) {
    Cell e = *cache_entry(fn, i);
    check_arg_type(ArgContext{fn, code, end, name, infix, CALL_NORMAL}, &e, top, i);
    runtime_quit(RT_NO_SWITCH, 0);   // not reached: the type is not in the typeset
}

// Fetches argument i of a plain call (cache summary `summary`) onto the frame and checks its type;
// returns the position after it. fn: the function value of the call, held where the collector
// sees it (its cache built); name: the call's rooted name. first_any_type: the argument takes
// any-type!. entries and cycles: the cache entries as last read (null: not yet) and the collector
// cycle then; they are read again after a cycle (nothing else moves or renumbers the cache block:
// it never grows once built).
template <bool infix>
[[gnu::always_inline]] inline int32_t take_plain_arg(const Cell* fn, const Cell* code, int32_t pos,
                                                     int32_t end, const Cell* name, uint32_t i,
                                                     uint32_t summary, bool first_any_type,
                                                     const Cell*& entries, uint32_t& cycles) {
    auto entry = [&](uint32_t k) {
        if (!entries || g_collector_cycles != cycles) {
            entries = cache_entry(fn, 0);
            cycles = g_collector_cycles;
        }
        return entries + k;
    };
    int32_t lim = code_limit(code, end);
    if ((summary & SUMMARY_ALL_EVAL) && pos < lim)
        pos = eval_arg(code, pos, end, lim, infix);
    else
        pos = fetch_arg(ArgContext{fn, code, end, name, infix, CALL_NORMAL},
                        entry(i)->header & KIND_MASK, pos, i, entry(i));
    const Cell* top = g_stack.top - 1;
    // with SUMMARY_ANY_VALUE every argument takes any value but unset
    bool bad = first_any_type                       ? (NOT_ANY_TYPE >> top->type()) & 1
               : (summary & SUMMARY_ANY_VALUE) != 0 ? top->is(T_UNSET)
                                                    : !typeset_has(entry(i), top->type());
    if (bad) [[unlikely]] plain_arg_type_error(fn, code, end, name, infix, i, top);
    return pos;
}

// if, unless and either in an ordinary prefix call while tracing is off, with the frame of
// start-up (SUMMARY_CONDITIONAL): the frame and checks of eval_code_plain. When the blocks are
// block! literals in the code, only the condition goes onto the frame and the chosen block is
// evaluated straight from the code in the native's frame, as conditional_in_frame does with the
// blocks on the frame; with any other argument the blocks are fetched as usual.
[[gnu::noinline]] int32_t eval_conditional(const Cell* fn_in, const Cell* code, int32_t pos,
                                           int32_t end, bool arg, const Cell* name_in,
                                           uint32_t summary) {
    // the data stack never moves, and the collector sees the function cell pushed here
    Cell* f = stack_push(fn_in);
    Rooted name(*name_in);
    stack_mark_interp_native(name.get());
    Cell* base = g_stack.arguments;
    const Cell* entries = nullptr;
    uint32_t cycles = 0;
    pos = take_plain_arg<false>(f, code, pos, end, name.get(), 0, summary,
                                summary & SUMMARY_FIRST_ANY_TYPE, entries, cycles);
    uint32_t n_args = summary & SUMMARY_ARGS_MASK;
    int32_t blocks_end = pos + int32_t(n_args) - 1;
    const Cell* blocks = code_at(code, pos);
    // an operator after the last block takes that block as its left operand (as fetching it
    // would): the general path below raises it
    int32_t lim = code_limit(code, end);
    if (blocks_end <= lim && blocks[0].is(T_BLOCK) && (n_args == 2 || blocks[1].is(T_BLOCK)) &&
        !op_at(code, blocks_end, lim)) {
        pos = blocks_end;
        int32_t branch = conditional_branch(f->data1, base);
        if (branch == 0) stack_set_result(&g_none_cell);
        else if (g_interp.tracing) [[unlikely]] eval_in_frame_traced(blocks + (branch - 1));
        else eval_pushed_short<true>(blocks + (branch - 1));   // copied before anything runs
    } else {
        for (uint32_t i = 1; i < n_args; ++i)
            pos = take_plain_arg<false>(f, code, pos, end, name.get(), i, summary, false, entries,
                                        cycles);
        g_stack.arguments = base;
        conditional_in_frame(f->data1, base);   // true: f is if, unless or either
    }
    unwind_frame(false, false);
    return finish_plain_call<false>(f, pos, arg);
}

// eval_code for an ordinary call, while tracing is off and without refinements in a path, of a
// native!, action! or function! whose cache summary is plain: the same frame, arguments, checks
// and call as the general path, without its per-call tables. `code` stays in place and in the
// collector's sight (every caller holds it rooted).
template <bool infix, bool function>
int32_t eval_code_plain(const Cell* fn_in, const Cell* code, int32_t pos, int32_t end, bool arg,
                        const Cell* name_in, const Cell* object, TypeId ct, uint32_t summary) {
    // A prefix call: the function cell pushed here (the data stack never moves, and the
    // collector sees it) is the function value for the whole call; the result replaces it at the
    // end. An infix call: the left operand (the last pushed cell) is the frame's first cell and
    // receives the result; the operator is held rooted.
    Cell* fn;
    Cell* f;
    std::optional<Rooted> op;
    if constexpr (infix) {
        op.emplace(*fn_in);
        fn = op->get();
        f = stack_top();
        g_stack.top = f;
    } else {
        fn = stack_push(fn_in);
        f = fn;
    }
    Rooted name(*name_in);
    if constexpr (function) {
        // stack_mark with the interpreted flag in the header it writes
        stack_mark_interp_func(name.get());
        if (Node ctx = fn->data1) {
            CallFrame* frame = g_calls.top - 1;
            frame->func_ctx = ctx;
            frame->saved_fp = stack_context_frame_word(ctx);
        }
    } else {
        stack_mark_interp_native(name.get());
    }
    Cell* base = g_stack.arguments;
    uint32_t n_args = summary & SUMMARY_ARGS_MASK;
    const Cell* entries = nullptr;
    uint32_t cycles = 0;
    uint32_t first = 0;
    if (infix && n_args > 0) {
        // the left operand is already the frame's first cell
        g_stack.top = g_stack.arguments + 1;
        const Cell* left = g_stack.arguments;
        if ((summary & SUMMARY_ANY_VALUE) ? left->is(T_UNSET)
                                          : !typeset_has(cache_entry(fn, 0), left->type()))
            [[unlikely]] plain_arg_type_error(fn, code, end, name.get(), infix, 0, left);
        first = 1;
    }
    for (uint32_t i = first; i < n_args; ++i)
        pos = take_plain_arg<infix>(fn, code, pos, end, name.get(), i, summary, false, entries,
                                    cycles);
    if constexpr (function) {
        uint32_t locals = (summary >> SUMMARY_LOCALS_SHIFT) & SUMMARY_LOCALS_MASK;
        for (uint32_t k = 0; k < locals; ++k) *stack_push_slot() = make_none();
        Node obj = object && object->is(T_OBJECT) && object->data1 != g_global_context ? object->data1 : 0;
        run_function_body(fn, obj, name.get(), 0);
        unwind_frame(false, true);
    } else {
        g_stack.arguments = base;
        if (ct == T_NATIVE ? !conditional_in_frame(fn->data1, g_stack.arguments)
                           : !(ct == T_ACTION && block_action_fast(fn->data1, g_stack.arguments)))
            call_native_code(fn, ct, NO_REFINEMENTS.data());
        unwind_frame(false, false);
    }
    return finish_plain_call<infix>(f, pos, arg);
}


// ---- Compiled function bodies ------------------------------------------------------------------
//
// A function! body that is made only of shapes the walk takes without looking back gets, on its
// second untraced call, a compiled form: the expressions of the body and of the blocks and parens
// it evaluates (either/if/unless over literal blocks, parens, calls of function! values whose
// arguments are operand chains), each resolved once into a node with its positions, operand kinds
// (literal, argument or local as a frame slot, other word) and its chain of operators computed
// inline. The form is run by run_seq and its helpers, which open the very frames, push the very
// cells and poll for a halt where the walk does; word values are read at each use, as the walk
// reads them, and checked to be what the node was resolved for (an op! of the inline operators, a
// function! of the same arity, the same conditional native). Anything else hands the rest over to
// the walk: from the start of the expression when nothing of it has run (its operands and inline
// operators change nothing), else from the position reached, with the value so far on the stack,
// as the walk stands there too. Nothing a form runs itself can raise an error: a run looks first
// for room on both stacks for every frame it may open (else the walk takes the body, and raises
// stack-overflow where it does), and an expression whose values would make the walk raise is the
// walk's. So the current-code cell (an error's near) is set only where the walk takes over and
// where an operator's native is called.
//
// The form lives in more-block cell 2 of the function: a block! whose cell 0 is a binary! (a
// FormHead, the series table, the nodes: positions and indices only, no node), cell 1 a copy of
// the function value (its context), then, for each block or paren compiled, its cell followed by
// copies of its cells from its index to its tail. The form is up to date when those copies equal
// the code cell for cell (a change of a cell, of a binding, of a nested block's content or length
// shows) and the function has the context it was made for.
//
// Comparing on every step would cost more than it saves; the code epoch says when it is needed.
// Only code other than a compiled body can change code: such code runs when a compiled body calls
// out (the walk taking over, a function with no form, a native computing an operator), and
// before a compiled body is entered from anywhere but a compiled body. The epoch moves at each of
// those (after a call out returns or a return is caught, before an entry from outside), and a
// form compares its copies again only when the epoch moved since it last did. A form found out of
// date at its entry is dropped (the function is walked and may be compiled again later); found
// out of date within a run, the walk finishes what the run had under way. As an entry from
// outside costs a comparison, a function called mostly from outside (a sort's comparison
// function, a loop's callee that calls nothing) loses its form for good after a few calls.
//
// Traced calls never use a form (run_function_body takes the traced path first), and tracing
// switched on by code a form called out to hands the rest to the walk as a code change does.

enum FormKind : uint8_t { K_SEQ, K_EXPR, K_OP, K_LIT, K_LOCAL, K_WORD, K_PAREN, K_CALL, K_COND };

// One node. K_SEQ: a = first expression node, b = expressions, c = series entry, flag = one plain
// operand (eval_one_plain's case). K_EXPR: pos its start, a = operand node, b = first K_OP node,
// c = operators, d = the position after it, flag = a word follows it at e (an op! there would go
// on; a conditional's condition: the word after the conditional's last block, whose op! would
// take that block).
// K_OP: pos the operator word, a = right operand node. K_LIT, K_WORD: pos. K_LOCAL: pos, a =
// frame slot. K_PAREN: pos, a = K_SEQ node. K_CALL: pos the word, a = first argument (K_EXPR
// nodes), b = arguments, d = the position after the last. K_COND: pos the word, a = condition
// (K_EXPR), b = native index, c and d = K_SEQ of the blocks (d -1 for if/unless), e = the position
// after the blocks.
struct FormNode {
    uint8_t kind, flag;
    uint16_t spare;
    int32_t pos, a, b, c, d, e;
};
// The nodes are also laid out as a flat list of instructions, run by one loop (form_loop) with a
// program counter; a call of a function! that has a form switches to the callee's instructions
// and back without C++ recursion. Fields by instruction (x: the expression it belongs to, an
// index in the table of FormExpr, which says where the walk takes over; copy: the form-block
// index of the copy of cell 0 of its sequence, so cc[pos] is the code cell at pos; operand kind
// and value: K_LIT or K_WORD with a = position, K_LOCAL with a = frame slot). The instructions
// that start an expression (I_PUSH, I_PAREN, I_CALL, I_COND, I_SEQ1) poll for a halt; those that
// end something that ran (the *_END ones) then look whether the form still holds, the walk going
// on from position a when it does not.
//   I_PUSH       kind, a: an operand pushed
//   I_PAREN      the eval frame of a paren operand; I_PAREN_END a
//   I_CALL       b = K_CALL node, kind = its arguments, s = the steps of its first argument's
//                chain (the others follow): a call, the callee's run pushed when it has a form;
//                I_CALL_END a. I_CALL1: the same with one argument
//   I_COND       b = K_COND node, s = the steps of its condition, c = the second block's
//                instructions (-1: none), a = the I_COND_END; the first block's follow; kind
//                and flag the branch taken (conditional_branch) for a condition that is true and
//                one that is not, spare 1 for either (an unset condition is the walk's);
//                I_COND_END a: the last value of the block (on top) becomes the conditional's;
//                flag: the body's end (I_RETURN with flag) follows, and the value becomes the
//                body's result at once
//   I_JUMP       a = target
//   I_OP         kind, a = right operand, b = operator position, c = its K_OP node, flag =
//                something of the expression ran
//   I_OP_PAREN   an operator with a paren right operand: b, c and flag as I_OP; I_OP_PAREN_END
//                a, b, flag: the I_COND_END that follows ends the body (its flag), and the value
//                becomes the body's result at once
//   I_EXPR_END   a = the position after the expression, where a word follows it; flag as I_OP
//   I_RESET      kind = the sequence's base: the data top back to it before the next expression
//   I_SEQ1       kind, a: eval_one_plain's case; b = series entry, flag = to the result cell,
//                c = the next instruction
//   I_SEQ1_END   an I_SEQ1 (flag set) that is a block of the conditional whose I_COND_END (c)
//                ends the body: the conditional's end and the body's end done at once
//   I_SEQ0       flag = to the result cell: an empty sequence
//   I_RETURN     the end of the body; flag: its last value (on top) into the result cell first
enum FormOp : uint8_t {
    I_PUSH, I_PAREN, I_PAREN_END, I_CALL, I_CALL_END, I_COND, I_COND_END, I_JUMP, I_OP,
    I_OP_PAREN, I_OP_PAREN_END, I_EXPR_END, I_RESET, I_SEQ1, I_SEQ0, I_CALL1, I_SEQ1_END, I_RETURN
};
// Where the data top of a sequence starts: the body's after the locals, a paren operand's at its
// frame base, an operator's paren and a conditional's blocks one cell above their frame base.
enum FormBase : uint8_t { BASE_BODY, BASE_FRAME, BASE_ABOVE };
struct FormIns {
    uint8_t op, kind, flag, spare;
    int32_t a, b, c, x, copy, s, spare2;   // 32 bytes: an index scales by a shift
};
static_assert(sizeof(FormIns) == 32);
// The operand chains of calls and conditionals (which run nothing) resolved to steps, so that a
// run reads neither nodes nor positions: a chain's first step is its first operand (kind K_LIT,
// K_LOCAL or K_WORD; value the frame slot of a K_LOCAL, else the form-block index of the
// operand's copy), with ops the operator steps that follow it and word the form-block index of
// the word after the chain when an op! there would make the walk go on (else 0), and spare 1
// when the chain is an argument or local and one operator with an integer! literal (form_chain's
// inline case); an operator step is its right operand (kind, value) with word its K_OP node (its
// FormWord), and spare 1 when that operand is an integer! literal, whose value spare2 then holds.
struct FormStep {
    uint8_t kind, spare;
    uint16_t ops;
    int32_t value, word, spare2;
};
static_assert(sizeof(FormStep) == 16);
// An expression where the walk may take over: its position, its series entry, the instruction
// after its sequence and the base of that sequence (FormBase).
struct FormExpr {
    int32_t pos, sid, end;
    uint32_t base;
};
// What the word of a K_OP, K_CALL or K_COND node holds (one entry per node; cell: the form-block
// index of the word's copy, 0 for other nodes): the address of its value cell (null: read at
// each use, for a word with no value or one of a context on the data stack, whose value cell is
// the running call's) and what is derived from the value (an operator's op_fast_selector, a
// call's plain_call_summary when the call takes as many arguments as compiled, all evaluated,
// else 0, a conditional's plain_call_summary). Word values change only where code other than a
// form runs, and the code epoch moves after each of those; value cells move only when the
// collector compacts. So the entries hold while the epoch and the collector's cycle count are
// those of the form's words stamp (FormHead). A run looks at the stamp where it starts and after
// anything that may have run other code or collected (form_loop's FORM_GO_ON), before it uses a
// word again. (The address is kept as bytes: the binary's buffer keeps 4-byte alignment only.)
// The frame a call, a conditional or an operator opens names the word: frame holds its symbol as
// a frame header's bits and ctx its context node (renumbered by a compaction too), read with the
// rest. A call of a function! that has a form keeps that form too, so that the call reaches the
// callee's instructions without going through the function's more block: more, the address of
// the more block's code cell, form the form's node and head its FormHead (null when the callee had
// no form when the words were read). A call uses them only while the code cell still holds that
// form; the form's own epoch is checked at each call as before.
struct FormHead;
struct FormWord {
    uint32_t cell, info;
    unsigned char value[sizeof(const Cell*)];
    uint32_t frame, ctx;
    unsigned char more[sizeof(Cell*)];
    unsigned char head[sizeof(FormHead*)];
    uint32_t form;
};
static_assert(alignof(FormWord) == 4);

// A block or paren compiled: parent entry (-1 for the body) and its position there; ref: the
// form-block index of its cell (the copies follow it); count: cells from its index to its tail.
struct FormSeries {
    int32_t parent, pos;
    uint32_t ref, count;
    int32_t copy;   // the form-block index of the copy of the cell at index 0 (ref + 1 - its index)
};
struct FormHead {
    uint32_t epoch;     // the code epoch when the copies last equalled the code
    uint32_t n_series, n_nodes, root;
    // the instructions (after the nodes), the expressions, the steps (after them); then a
    // FormWord per node
    uint32_t n_ins, n_exprs, n_steps;
    uint32_t words_epoch, words_cycles;   // when the FormWord entries were read
    // what one run opens on both stacks at most, its callees' own frames apart (form_push_run),
    // in bytes of each stack
    uint32_t room_frame_bytes, room_cell_bytes;
    // runs entered from a compiled body and from elsewhere (run_body_form)
    uint32_t inside, outside;
    // the byte offsets from the head of the nodes, instructions, steps and words (what the counts
    // above give), for a run's entry
    uint32_t at_nodes, at_ins, at_steps, at_words;
    // the addresses a run of the form starts with (FormAct from its cycles on), read with the
    // words (form_read_words): valid while words_cycles is the collector's cycle count
    unsigned char addresses[48];
};
constexpr uint32_t FORM_FN_CELL = 1, FORM_FIRST_REF = 2;
constexpr uint32_t FORM_MAX_ARGS = 8, FORM_MAX_NODES = 2048, FORM_MAX_COPIES = 8192,
                   FORM_MAX_DEPTH = 24;

inline FormHead* form_head(Node form) {
    const Cell* bin = node_series(form)->cells();
    return reinterpret_cast<FormHead*>(node_series(series_node(bin))->head_ptr());
}
inline FormSeries* form_series(FormHead* h) { return reinterpret_cast<FormSeries*>(h + 1); }
inline FormNode* form_nodes(FormHead* h) {
    return reinterpret_cast<FormNode*>(form_series(h) + h->n_series);
}
inline FormIns* form_ins(FormHead* h) { return reinterpret_cast<FormIns*>(form_nodes(h) + h->n_nodes); }
inline FormExpr* form_exprs(FormHead* h) { return reinterpret_cast<FormExpr*>(form_ins(h) + h->n_ins); }
inline FormStep* form_steps(FormHead* h) { return reinterpret_cast<FormStep*>(form_exprs(h) + h->n_exprs); }
inline FormWord* form_words(FormHead* h) {
    return reinterpret_cast<FormWord*>(form_steps(h) + h->n_steps);
}

// Whether the form's copies equal the code of fn (a function value of its context).
bool form_matches(Node form, const Cell* fn) {
    FormHead* h = form_head(form);
    Series* fs = node_series(form);
    const Cell* fc = fs->cells();
    if (fc[FORM_FN_CELL].data1 != fn->data1) return false;
    Node more = fn_more(fn);
    if (!more || std::memcmp(node_series(more)->cell_at(0), fc + form_series(h)[0].ref, sizeof(Cell)))
        return false;
    const FormSeries* ss = form_series(h);
    for (uint32_t k = 0; k < h->n_series; ++k) {
        const Cell* ref = fc + ss[k].ref;
        Series* s = node_series(series_node(ref));
        uint32_t idx = series_index(ref);
        if (cell_count(s) != idx + ss[k].count) return false;
        if (ss[k].count && std::memcmp(s->cell_at(idx), ref + 1, ss[k].count * sizeof(Cell))) return false;
    }
    return true;
}

// The arguments of a function! never called yet (its arguments cache, which the call summary
// comes from, is built by its first call), from its spec as that cache takes them: words only,
// with their type blocks and texts; false for any other spec (a refinement, a lit-word, a
// return). A call compiled so is run by the form once the summary, read at run time, agrees.
bool form_spec_arity(const Cell* fn, uint32_t* n) {
    Node more = fn_more(fn);
    if (!more || (cell_count(node_series(more)) > MORE_ARGS_CACHE &&
                  node_series(more)->cell_at(MORE_ARGS_CACHE)->is(T_BLOCK)))
        return false;   // built: the summary said what the call takes
    Series* spec = node_series(fn_spec(fn));
    uint32_t count = 0;
    for (uint32_t i = 0, len = spec->length(); i < len; ++i) {
        TypeId t = spec->cell_at(i)->type();
        if (t == T_WORD) ++count;
        else if (t != T_BLOCK && t != T_STRING) return false;
    }
    *n = count;
    return true;
}

// Builds the nodes of a body while nothing allocates, reading the code as it stands (the call is
// under way: the frame slots hold its arguments).
struct FormCompiler {
    std::vector<FormNode> nodes;
    std::vector<FormSeries> series;
    Node ctx;
    bool slots;
    uint32_t copies = 0, depth = 0;

    int32_t add(const FormNode& n) {
        nodes.push_back(n);
        return int32_t(nodes.size() - 1);
    }
    int32_t seq(const Cell* block, int32_t parent, int32_t ppos);
    bool expr(const Cell* code, int32_t sid, int32_t& pos, int32_t lim, bool pure, FormNode& out);
    int32_t operand_word(const Cell* c, int32_t pos);
    bool too_big() const { return nodes.size() > FORM_MAX_NODES || copies > FORM_MAX_COPIES; }
};

int32_t FormCompiler::seq(const Cell* block, int32_t parent, int32_t ppos) {
    if (depth >= FORM_MAX_DEPTH) return -1;
    int32_t pos = int32_t(series_index(block));
    int32_t lim = code_limit(block, -1);
    if (pos > lim) return -1;
    int32_t sid = int32_t(series.size());
    series.push_back(FormSeries{parent, ppos, 0, uint32_t(lim - pos), pos});
    copies += 1 + uint32_t(lim - pos);
    if (too_big()) return -1;
    ++depth;
    std::vector<FormNode> exprs;
    while (pos < lim) {
        FormNode e{};
        if (!expr(block, sid, pos, lim, false, e) || too_big()) return -1;
        exprs.push_back(e);
    }
    --depth;
    FormNode s{};
    s.kind = K_SEQ;
    s.a = int32_t(nodes.size());
    s.b = int32_t(exprs.size());
    s.c = sid;
    for (const FormNode& e : exprs) add(e);
    // eval_one_plain's case: one cell that is a plain operand
    if (exprs.size() == 1 && exprs[0].d == exprs[0].pos + 1 && exprs[0].c == 0 &&
        nodes[size_t(exprs[0].a)].kind >= K_LIT && nodes[size_t(exprs[0].a)].kind <= K_WORD)
        s.flag = 1;
    return add(s);
}

// K_LIT, K_LOCAL or K_WORD for a cell whose evaluation runs nothing, else -1.
int32_t FormCompiler::operand_word(const Cell* c, int32_t pos) {
    TypeId t = c->type();
    if (!((NOT_LITERAL >> t) & 1)) return add(FormNode{K_LIT, 0, 0, pos, 0, 0, 0, 0, 0});
    if (t != T_WORD) return -1;
    if (slots && c->data1 == ctx && int32_t(c->data3) >= 0)
        return add(FormNode{K_LOCAL, 0, 0, pos, int32_t(c->data3), 0, 0, 0, 0});
    const Cell* v = peek_word_value(c);
    if (!v || ((NOT_PLAIN_VALUE >> v->type()) & 1)) return -1;
    return add(FormNode{K_WORD, 0, 0, pos, 0, 0, 0, 0, 0});
}

// One expression from pos (moved past it). pure: an argument or condition, whose evaluation must
// run nothing: an operand chain only.
bool FormCompiler::expr(const Cell* code, int32_t sid, int32_t& pos, int32_t lim, bool pure,
                        FormNode& out) {
    out = FormNode{};
    out.kind = K_EXPR;
    out.pos = pos;
    const Cell* c = code_at(code, pos);
    int32_t operand = operand_word(c, pos);
    if (operand >= 0) {
        ++pos;
    } else if (pure) {
        return false;
    } else if (c->is(T_PAREN)) {
        Cell paren = *c;
        int32_t s = seq(&paren, sid, pos);
        if (s < 0) return false;
        operand = add(FormNode{K_PAREN, 0, 0, pos, s, 0, 0, 0, 0});
        ++pos;
    } else if (c->is(T_WORD)) {
        const Cell* v = peek_word_value(c);
        if (!v) return false;
        Cell word = *c;
        if (v->is(T_FUNCTION)) {
            uint32_t summary = plain_call_summary(v, T_FUNCTION);
            uint32_t n = summary & SUMMARY_ARGS_MASK;
            if (!summary && !form_spec_arity(v, &n)) return false;
            if (summary && !(summary & SUMMARY_ALL_EVAL)) return false;
            if (n > FORM_MAX_ARGS) return false;
            int32_t at = pos++;
            std::vector<FormNode> args(n);
            for (uint32_t k = 0; k < n; ++k)
                if (pos >= lim || !expr(code, sid, pos, lim, true, args[k])) return false;
            FormNode call{K_CALL, 0, 0, at, int32_t(nodes.size()), int32_t(n), 0, pos, 0};
            for (const FormNode& a : args) add(a);
            operand = add(call);
        } else if (v->is(T_NATIVE) && is_conditional(v->data1) &&
                   (plain_call_summary(v, T_NATIVE) & SUMMARY_CONDITIONAL)) {
            uint32_t native = v->data1;
            int32_t at = pos++;
            FormNode cond;
            if (pos >= lim || !expr(code, sid, pos, lim, true, cond)) return false;
            int32_t nb = native == NATIVE_EITHER ? 2 : 1;
            if (pos + nb > lim) return false;
            int32_t blocks[2] = {-1, -1};
            for (int32_t k = 0; k < nb; ++k) {
                Cell b = *code_at(code, pos + k);
                if (!b.is(T_BLOCK) || (blocks[k] = seq(&b, sid, pos + k)) < 0) return false;
            }
            pos += nb;
            // a word after the last block: an op! there would take that block as its left
            // operand, so the condition's chain (run before anything else) looks at it
            if (pos < lim && code_at(code, pos)->is(T_WORD)) {
                cond.flag = 1;
                cond.e = pos;
            }
            int32_t ci = add(cond);
            operand = add(FormNode{K_COND, 0, 0, at, ci, int32_t(native), blocks[0], blocks[1], pos});
        } else {
            return false;
        }
        (void)word;
    } else {
        return false;
    }
    out.a = operand;
    std::vector<FormNode> ops;
    while (pos < lim) {
        const Cell* w = code_at(code, pos);
        if (!w->is(T_WORD)) break;
        const Cell* v = peek_word_value(w);
        if (!v || !v->is(T_OP)) {
            out.flag = 1;
            out.e = pos;
            break;
        }
        // an operator after a conditional's last block takes the block (the walk raises it)
        if (nodes[size_t(operand)].kind == K_COND) return false;
        if (op_fast_selector(v) < 0 || pos + 1 >= lim) return false;
        const Cell* r = code_at(code, pos + 1);
        int32_t right = operand_word(r, pos + 1);
        if (right < 0 && !pure && r->is(T_PAREN)) {
            Cell paren = *r;
            int32_t s = seq(&paren, sid, pos + 1);
            if (s < 0) return false;
            right = add(FormNode{K_PAREN, 0, 0, pos + 1, s, 0, 0, 0, 0});
        }
        if (right < 0) return false;
        ops.push_back(FormNode{K_OP, 0, 0, pos, right, op_fast_selector(v), 0, 0, 0});
        pos += 2;
    }
    out.b = int32_t(nodes.size());
    out.c = int32_t(ops.size());
    for (const FormNode& o : ops) add(o);
    out.d = pos;
    return true;
}

// An operator step's integer literal marked (FormStep::spare) when the form block's cells are
// given.
inline void form_mark_integer(FormStep& st, const Cell* cells, uint32_t n_cells) {
    if (!cells || st.kind != K_LIT || st.value < 0 || uint32_t(st.value) >= n_cells) return;
    const Cell* c = cells + st.value;
    if (!c->is(T_INTEGER)) return;
    st.spare = 1;
    st.spare2 = integer_get_cell(c);
}

// A chain's first step marked as form_chain's inline case (an argument or local, one operator
// of selector sel when compiled, its right operand an integer! literal, no op! after) once its
// operator step is marked: an addition of the constant in head.spare2 (a subtraction adds the
// negated literal), or a comparison with it whose truth for lesser, equal and greater is bits
// 0, 1 and 2 of head.spare. The operator step's ops holds sel, the selector the word's entry must
// hold: CHAIN_LIVE is set in head.spare where the word entries are read (form_read_words) when
// it does.
constexpr uint8_t CHAIN_ADD = 0x08, CHAIN_COMPARE = 0x10, CHAIN_LIVE = 0x20;
inline void form_mark_chain(FormStep& head, FormStep& op, int32_t sel) {
    head.spare = 0;
    head.spare2 = 0;
    if (head.ops != 1 || head.kind != K_LOCAL || head.word || !op.spare) return;
    int32_t y = op.spare2;
    uint8_t truth = 0;
    switch (sel) {
    case OP_ADD: head.spare = CHAIN_ADD; break;
    case OP_SUBTRACT:
        if (y == INT32_MIN) return;
        head.spare = CHAIN_ADD;
        y = -y;
        break;
    case FAST_COMPARE + CMP_LESSER: truth = 1; break;
    case FAST_COMPARE + CMP_LESSER_EQUAL: truth = 3; break;
    case FAST_COMPARE + CMP_EQUAL:
    case FAST_COMPARE + CMP_STRICT_EQUAL: truth = 2; break;
    case FAST_COMPARE + CMP_NOT_EQUAL: truth = 5; break;
    case FAST_COMPARE + CMP_GREATER: truth = 4; break;
    case FAST_COMPARE + CMP_GREATER_EQUAL: truth = 6; break;
    default: return;
    }
    if (truth) head.spare = CHAIN_COMPARE | truth;
    head.spare2 = y;
    op.ops = uint16_t(sel);
}

// The steps (FormStep) of the operand chain of K_EXPR node ei, in a series whose cell at pos is
// the form block's copy + pos, each given to put; the integer literals (and the inline case)
// marked when the form block's n_cells cells are given.
template <class Put>
void form_chain_steps(const FormNode* nodes, int32_t ei, int32_t copy, const Cell* cells, uint32_t n_cells,
                      Put&& put) {
    const FormNode& e = nodes[ei];
    auto value = [&](const FormNode& o) { return o.kind == K_LOCAL ? o.a : copy + o.pos; };
    auto step = [&](int32_t k) {
        const FormNode& r = nodes[nodes[e.b + k].a];
        FormStep st{r.kind, 0, 0, value(r), e.b + k, 0};
        form_mark_integer(st, cells, n_cells);
        return st;
    };
    const FormNode& o = nodes[e.a];
    FormStep head{o.kind, 0, uint16_t(e.c), value(o), e.flag ? copy + e.e : 0, 0};
    if (e.c == 1) {
        FormStep op = step(0);
        form_mark_chain(head, op, nodes[e.b].b);
        put(head);
        put(op);
        return;
    }
    put(head);
    for (int32_t k = 0; k < e.c; ++k) put(step(k));
}

// Lays the nodes out as instructions (see FormIns), the series entries' copy indices known.
struct FormEmitter {
    const std::vector<FormNode>& nodes;
    const std::vector<FormSeries>& series;
    std::vector<FormIns> out;
    std::vector<FormExpr> exprs;
    std::vector<FormStep> steps;
    std::vector<uint32_t> word_cells;   // FormWord::cell by node

    int32_t put(FormIns i) {
        out.push_back(i);
        return int32_t(out.size() - 1);
    }
    static int32_t operand_value(const FormNode& o) { return o.kind == K_LOCAL ? o.a : o.pos; }
    // the steps of the operand chain of K_EXPR node ei (FormStep); the first step's index
    int32_t chain(int32_t ei, int32_t copy) {
        int32_t at = int32_t(steps.size());
        form_chain_steps(nodes.data(), ei, copy, nullptr, 0, [&](const FormStep& s) { steps.push_back(s); });
        return at;
    }
    void seq(int32_t si, bool to_result, FormBase base);
    void expr(int32_t ei, int32_t x, int32_t copy);
    // the words of a node and of the operators of an operand chain (K_EXPR node)
    void word(int32_t node, int32_t copy) {
        word_cells[size_t(node)] = uint32_t(copy + nodes[size_t(node)].pos);
    }
    void chain_words(int32_t ei, int32_t copy) {
        const FormNode& e = nodes[size_t(ei)];
        for (int32_t k = 0; k < e.c; ++k) word(e.b + k, copy);
    }
};

void FormEmitter::seq(int32_t si, bool to_result, FormBase base) {
    const FormNode s = nodes[size_t(si)];
    int32_t copy = series[size_t(s.c)].copy;
    if (s.flag) {
        const FormNode& o = nodes[size_t(nodes[size_t(s.a)].a)];
        put(FormIns{I_SEQ1, o.kind, to_result, 0, operand_value(o), s.c, int32_t(out.size() + 1), 0, copy, 0, 0});
        return;
    }
    if (s.b == 0) {
        put(FormIns{I_SEQ0, 0, to_result, 0, 0, 0, 0, 0, 0, 0, 0});
        return;
    }
    size_t first = exprs.size();
    for (int32_t i = 0; i < s.b; ++i) {
        if (i > 0) put(FormIns{I_RESET, base, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        int32_t x = int32_t(exprs.size());
        exprs.push_back(FormExpr{nodes[size_t(s.a + i)].pos, s.c, 0, base});
        expr(s.a + i, x, copy);
    }
    // the walk finishes the sequence and goes on with its end; where the last value goes is the
    // end's business: in a paren's own frame it is the result already, one pushed stays, a
    // conditional's end and the body's take it from the top
    for (size_t k = first; k < exprs.size(); ++k)
        if (exprs[k].sid == s.c) exprs[k].end = int32_t(out.size());
}

void FormEmitter::expr(int32_t ei, int32_t x, int32_t copy) {
    const FormNode e = nodes[size_t(ei)];
    const FormNode o = nodes[size_t(e.a)];
    bool ran = true;
    switch (o.kind) {
    case K_PAREN:
        put(FormIns{I_PAREN, 0, 0, 0, 0, 0, 0, x, copy, 0, 0});
        seq(o.a, true, BASE_FRAME);
        put(FormIns{I_PAREN_END, 0, 0, 0, o.pos + 1, 0, 0, x, copy, 0, 0});
        break;
    case K_CALL: {
        word(e.a, copy);
        for (int32_t k = 0; k < o.b; ++k) chain_words(o.a + k, copy);
        int32_t first = int32_t(steps.size());
        for (int32_t k = 0; k < o.b; ++k) chain(o.a + k, copy);
        put(FormIns{o.b == 1 ? I_CALL1 : I_CALL, uint8_t(o.b), 0, 0, 0, e.a, 0, x, copy, first, 0});
        put(FormIns{I_CALL_END, 0, 0, 0, o.d, 0, 0, x, copy, 0, 0});
        break;
    }
    case K_COND: {
        word(e.a, copy);
        chain_words(o.a, copy);
        bool either = o.b == int32_t(NATIVE_EITHER);
        uint8_t on_true = o.b == int32_t(NATIVE_UNLESS) ? 0 : 1;
        uint8_t on_false = either ? 2 : o.b == int32_t(NATIVE_UNLESS) ? 1 : 0;
        int32_t c = put(FormIns{I_COND, on_true, on_false, either, 0, e.a, -1, x, copy, chain(o.a, copy), 0});
        seq(o.c, true, BASE_ABOVE);
        if (o.d >= 0) {
            // a first block of one operand goes on past the second itself
            int32_t j = out.back().op == I_SEQ1 && int32_t(out.size()) == c + 2
                            ? c + 1 : put(FormIns{I_JUMP, 0, 0, 0, 0, 0, 0, x, copy, 0, 0});
            out[size_t(c)].c = int32_t(out.size());
            seq(o.d, true, BASE_ABOVE);
            if (out[size_t(j)].op == I_SEQ1) out[size_t(j)].c = int32_t(out.size());
            else out[size_t(j)].a = int32_t(out.size());
        }
        out[size_t(c)].a = put(FormIns{I_COND_END, 0, 0, 0, o.e, 0, 0, x, copy, 0, 0});
        break;
    }
    default:
        put(FormIns{I_PUSH, o.kind, 0, 0, operand_value(o), 0, 0, x, copy, 0, 0});
        ran = false;
        break;
    }
    for (int32_t k = 0; k < e.c; ++k) {
        const FormNode op = nodes[size_t(e.b + k)];
        const FormNode right = nodes[size_t(op.a)];
        word(e.b + k, copy);
        if (right.kind != K_PAREN) {
            put(FormIns{I_OP, right.kind, ran, 0, operand_value(right), op.pos, e.b + k, x, copy, 0, 0});
            continue;
        }
        put(FormIns{I_OP_PAREN, 0, ran, 0, 0, op.pos, e.b + k, x, copy, 0, 0});
        seq(right.a, false, BASE_ABOVE);
        put(FormIns{I_OP_PAREN_END, 0, 0, 0, op.pos + 2, op.pos, 0, x, copy, 0, 0});
        ran = true;
    }
    if (e.flag) put(FormIns{I_EXPR_END, 0, ran, 0, e.d, 0, 0, x, copy, 0, 0});
}

// Compiles the body of fn (rooted; its call under way) into its form, stored in more-block cell
// 2. False when the body has a shape the form does not take.
bool form_compile(const Cell* fn) {
    FormCompiler fc;
    fc.ctx = fn->data1;
    fc.slots = fc.ctx && context_on_stack(fc.ctx);
    {
        Cell body = function_body(fn);
        if (!body.is(T_BLOCK)) return false;
        int32_t root = fc.seq(&body, -1, 0);
        if (root < 0) return false;
    }
    uint32_t n_series = uint32_t(fc.series.size());
    uint32_t ref = FORM_FIRST_REF;
    for (FormSeries& s : fc.series) {
        s.ref = ref;
        s.copy = int32_t(ref + 1) - s.copy;   // was the series index
        ref += 1 + s.count;
    }
    FormEmitter em{fc.nodes, fc.series, {}, {}, {}, std::vector<uint32_t>(fc.nodes.size(), 0)};
    em.seq(int32_t(fc.nodes.size() - 1), true, BASE_BODY);
    // a body of one operand or none has set its result already
    bool last = fc.nodes.back().b > 0 && !fc.nodes.back().flag;
    // a body whose last expression ends with a conditional ends with it: its value becomes the
    // result there (flag), when the form still holds
    if (last && em.out.back().op == I_COND_END) {
        em.out.back().flag = 1;
        // a block of that conditional of one operand ends the body too
        int32_t end = int32_t(em.out.size() - 1);
        for (FormIns& in : em.out)
            if (in.op == I_SEQ1 && in.c == end && in.flag) in.op = I_SEQ1_END;
        // as does an operator's end just before it
        if (end > 0 && em.out[size_t(end - 1)].op == I_OP_PAREN_END) em.out[size_t(end - 1)].flag = 1;
    }
    em.put(FormIns{I_RETURN, 0, last, 0, 0, 0, 0, 0, 0, 0, 0});
    Rooted form(make_series(T_BLOCK, alloc_cells_unset(ref)));
    uint32_t bytes = uint32_t(sizeof(FormHead) + n_series * sizeof(FormSeries) +
                              fc.nodes.size() * sizeof(FormNode) + em.out.size() * sizeof(FormIns) +
                              em.exprs.size() * sizeof(FormExpr) + em.steps.size() * sizeof(FormStep) +
                              fc.nodes.size() * sizeof(FormWord));
    Cell bin = make_series(T_BINARY, alloc_bytes(bytes));
    // nothing allocates from here on: the code is read through fn again (a collection may have
    // renumbered its nodes)
    Series* bs = node_series(series_node(&bin));
    bs->tail = bs->head + bytes;
    FormHead* h = reinterpret_cast<FormHead*>(bs->head_ptr());
    h->epoch = g_code_epoch;
    h->n_series = n_series;
    h->n_nodes = uint32_t(fc.nodes.size());
    h->root = h->n_nodes - 1;
    uint32_t frames = 1;
    for (const FormNode& n : fc.nodes) frames += n.kind == K_PAREN || n.kind == K_COND || n.kind == K_CALL;
    h->room_frame_bytes = frames * uint32_t(sizeof(CallFrame));
    h->room_cell_bytes = (frames * (4 + FORM_MAX_ARGS) + h->n_nodes) * uint32_t(sizeof(Cell));
    h->inside = h->outside = 0;
    std::memcpy(form_series(h), fc.series.data(), n_series * sizeof(FormSeries));
    std::memcpy(form_nodes(h), fc.nodes.data(), fc.nodes.size() * sizeof(FormNode));
    h->n_ins = uint32_t(em.out.size());
    std::memcpy(form_ins(h), em.out.data(), em.out.size() * sizeof(FormIns));
    h->n_exprs = uint32_t(em.exprs.size());
    if (!em.exprs.empty())   // a body of one operand has none
        std::memcpy(form_exprs(h), em.exprs.data(), em.exprs.size() * sizeof(FormExpr));
    h->n_steps = uint32_t(em.steps.size());
    if (!em.steps.empty())
        std::memcpy(form_steps(h), em.steps.data(), em.steps.size() * sizeof(FormStep));
    auto offset = [&](const void* p) { return uint32_t(static_cast<const char*>(p) - reinterpret_cast<const char*>(h)); };
    h->at_nodes = offset(form_nodes(h));
    h->at_ins = offset(form_ins(h));
    h->at_steps = offset(form_steps(h));
    h->at_words = offset(form_words(h));
    h->words_epoch = h->words_cycles = 0;
    FormWord* words = form_words(h);
    for (size_t k = 0; k < fc.nodes.size(); ++k) words[k] = FormWord{em.word_cells[k], 0, {}, 0, 0, {}, {}, 0};
    Series* fs = node_series(series_node(form.get()));
    fs->tail = fs->head + ref * uint32_t(sizeof(Cell));
    Cell* cells = fs->cells();
    cells[0] = bin;
    cells[FORM_FN_CELL] = *fn;
    for (const FormSeries& s : fc.series) {
        Cell* r = cells + s.ref;
        *r = s.parent < 0 ? function_body(fn) : *code_at(cells + fc.series[size_t(s.parent)].ref, s.pos);
        if (s.count) std::memcpy(r + 1, code_series(r)->cell_at(series_index(r)), s.count * sizeof(Cell));
    }
    // the integer literals of the chains, from the copies
    FormStep* steps = form_steps(h);
    for (uint32_t k = 0; k < h->n_steps; k += 1 + steps[k].ops) {
        for (uint32_t j = 1; j <= steps[k].ops; ++j) form_mark_integer(steps[k + j], cells, ref);
        if (steps[k].ops == 1) form_mark_chain(steps[k], steps[k + 1], form_nodes(h)[steps[k + 1].word].b);
    }
    *node_series(fn_more(fn))->cell_at(MORE_CODE) = form.value;
    return true;
}

// ---- Running forms ------------------------------------------------------------------------------
//
// A body under way by its form is a run: s_runs holds the runs of every form_run on the C++ stack,
// innermost last, each with what it needs to go on when its callee's run ends. A call from a form
// of a function! that has a form up to date pushes the callee's run and switches to it; the
// callee's end pops it and goes on with the caller: form-to-form calls take no C++ stack. Their
// forms are held in s_run_forms, which the collector marks (a form dropped while it runs stays
// alive, and is renumbered in place); their function values lie on the data stack. A return or
// exit aimed at a run's function frame arrives at form_run as the exception it is: the runs above
// that one are dropped and it ends as its body would.
struct FormAct {
    Cell* fn;                      // the function value (its context, its code, its library flag)
    Cell* slots;                   // the frame base: its argument and local slots
    Cell* body_base;               // the data top where the body's expressions start
    const CallFrame* marked_top;   // the call top just after the function's frame
    const FormIns* resume;         // where it goes on when its callee's run ends (moved with ins)
    uint32_t epoch;                // the code epoch when its form was last found up to date
    uint32_t held;                 // s_held_top at its start
    uint32_t cycles;               // the collector cycle when the addresses below were read
    Cell* cells;
    FormNode* nodes;
    FormIns* ins;
    FormWord* words;
    FormStep* steps;
};
// The fields from cycles on are the form's own (FormHead::addresses, copied at a run's start).
constexpr size_t FORM_ADDRESSES_AT = offsetof(FormAct, cycles);
static_assert(sizeof(FormAct) - FORM_ADDRESSES_AT == sizeof(FormHead::addresses));
// Each run has a function frame of its own on the call stack (the one just below its marked_top,
// pushed before the run and dropped after it; a run dropped by a throw takes the runs above it
// along): there are never more runs than frames, so the call stack's own limit bounds s_runs.
constexpr uint32_t FORM_MAX_RUNS = CALL_STACK_FRAMES;
FormAct s_runs[FORM_MAX_RUNS];
Cell s_run_forms[FORM_MAX_RUNS];
uint32_t s_runs_top = 0;
// The operators whose paren right operand is under way, with their selectors: the walk holds the
// operator value it found before the operand runs. At most one per open frame.
Cell s_held[FORM_MAX_RUNS];
int32_t s_held_sel[FORM_MAX_RUNS];
uint32_t s_held_top = 0;

void mark_form_runs() {
    collector_mark_cells(s_run_forms, s_run_forms + s_runs_top);
    collector_mark_cells(s_held, s_held + s_held_top);
}

} // namespace

void form_runs_init() {
    s_runs_top = s_held_top = 0;
    collector_unregister(mark_form_runs);
    collector_register(mark_form_runs);
}

namespace {

// What the words of a form hold (FormWord), read again unless its stamp is the present one.
[[gnu::always_inline]] inline uint32_t form_word_info(const FormNode& n, const Cell* v) {
    switch (n.kind) {
    case K_OP: return v->is(T_OP) ? uint32_t(op_fast_selector(v)) : uint32_t(-1);
    case K_CALL: {
        // 0 unless the call is one the form makes: every argument evaluated, as many as compiled
        uint32_t summary = v->is(T_FUNCTION) ? plain_call_summary(v, T_FUNCTION) : 0;
        return (summary & SUMMARY_ALL_EVAL) && (summary & SUMMARY_ARGS_MASK) == uint32_t(n.b) ? summary : 0;
    }
    default: return v->is(T_NATIVE) && v->data1 == uint32_t(n.b) ? plain_call_summary(v, T_NATIVE) : 0;
    }
}
[[gnu::noinline]] void form_read_words(Node form) {
    FormHead* h = form_head(form);
    const Cell* cells = node_series(form)->cells();
    const FormNode* nodes = form_nodes(h);
    FormWord* words = form_words(h);
    for (uint32_t k = 0; k < h->n_nodes; ++k) {
        if (!words[k].cell) continue;
        const Cell* w = cells + words[k].cell;
        const Cell* v = peek_word_value(w);
        if (v && context_on_stack(w->data1)) v = nullptr;
        words[k].info = v ? form_word_info(nodes[k], v) : 0;
        std::memcpy(words[k].value, &v, sizeof v);
        words[k].frame = stack_frame_symbol(w);
        words[k].ctx = w->data1;
        // a call's callee form
        Cell* more = nullptr;
        FormHead* callee = nullptr;
        words[k].form = 0;
        if (words[k].info && nodes[k].kind == K_CALL) {
            Cell* st = node_series(fn_more(v))->cell_at(MORE_CODE);
            if (st->is(T_BLOCK)) {
                more = st;
                callee = form_head(series_node(st));
                words[k].form = series_node(st);
            }
        }
        std::memcpy(words[k].more, &more, sizeof more);
        std::memcpy(words[k].head, &callee, sizeof callee);
    }
    // the inline chains whose operator word holds the operator they were made for
    FormStep* steps = form_steps(h);
    for (uint32_t k = 0; k < h->n_steps; k += 1 + steps[k].ops) {
        if (!(steps[k].spare & (CHAIN_ADD | CHAIN_COMPARE))) continue;
        steps[k].spare = uint8_t(steps[k].spare & ~CHAIN_LIVE);
        const FormWord& fw = words[steps[k + 1].word];
        const Cell* v;
        std::memcpy(&v, fw.value, sizeof v);
        if (v && fw.info == steps[k + 1].ops) steps[k].spare |= CHAIN_LIVE;
    }
    h->words_epoch = g_code_epoch;
    h->words_cycles = g_collector_cycles;
    // the addresses a run starts with, as FormRun::read_addresses reads them
    FormAct a{};
    a.cycles = g_collector_cycles;
    a.cells = node_series(form)->cells();
    a.nodes = form_nodes(h);
    a.ins = form_ins(h);
    a.words = form_words(h);
    a.steps = form_steps(h);
    std::memcpy(h->addresses, reinterpret_cast<const char*>(&a) + FORM_ADDRESSES_AT, sizeof h->addresses);
}
inline void form_check_words(Node form) {
    FormHead* h = form_head(form);
    if (h->words_epoch != g_code_epoch || h->words_cycles != g_collector_cycles) form_read_words(form);
}

// The state of a run for the helpers that leave form_loop's own registers (form_loop keeps the
// run under way, its program counter and the addresses of its form in locals, and writes them
// here before it calls one): the addresses move only when a collection compacts.
struct FormRun {
    uint32_t at = 0;
    FormAct* act = nullptr;
    Cell* slots = nullptr;
    int32_t pc = 0;
    uint32_t cycles = 0;
    Cell* cells = nullptr;
    FormNode* nodes = nullptr;
    FormIns* ins = nullptr;
    FormWord* words = nullptr;
    FormStep* steps = nullptr;

    void enter(uint32_t i) {
        at = i;
        act = s_runs + i;
        slots = act->slots;
        if (act->cycles != g_collector_cycles) [[unlikely]] read_addresses();
        cycles = act->cycles;
        cells = act->cells;
        nodes = act->nodes;
        ins = act->ins;
        words = act->words;
        steps = act->steps;
    }
    void read_addresses() {
        act->cycles = cycles = g_collector_cycles;
        Node f = series_node(s_run_forms + at);
        act->cells = cells = node_series(f)->cells();
        FormHead* h = form_head(f);
        act->nodes = nodes = form_nodes(h);
        uintptr_t resume = uintptr_t(act->resume) - uintptr_t(act->ins);
        act->ins = ins = form_ins(h);
        act->resume = reinterpret_cast<const FormIns*>(uintptr_t(ins) + resume);
        act->words = words = form_words(h);
        act->steps = steps = form_steps(h);
    }
    void refresh() {
        if (cycles != g_collector_cycles) [[unlikely]] read_addresses();
    }
    // After something ran: whether the form still holds (tracing off, the code as compiled), its
    // words read again when what they hold may have changed. Tracing is switched on, and a
    // collection runs, only where the code epoch moves too (code other than a form, or the making
    // of a form).
    [[gnu::noinline]] bool still_valid_slow() {
        refresh();
        if (g_interp.tracing) return false;
        Node f = series_node(s_run_forms + at);
        if (act->epoch != g_code_epoch) {
            if (!form_matches(f, act->fn)) return false;
            act->epoch = g_code_epoch;
            form_head(f)->epoch = g_code_epoch;
        }
        form_check_words(f);
        return true;
    }
    FormHead* head() { return form_head(series_node(s_run_forms + at)); }
    const Cell* ref_of(int32_t sid) { return cells + form_series(head())[sid].ref; }
    Cell* base(uint32_t kind) {
        return kind == BASE_BODY ? act->body_base : kind == BASE_FRAME ? g_stack.arguments : g_stack.arguments + 1;
    }
};

// The value of an operand (K_LIT, K_LOCAL or K_WORD with its form-block index or frame slot) as
// plain_operand gives it, null when it is none.
[[gnu::always_inline]] inline const Cell* form_value(const Cell* cells, const Cell* slots,
                                                     uint8_t kind, int32_t value) {
    if (kind == K_LOCAL) {
        const Cell* v = slots + value;
        return (NOT_PLAIN_VALUE >> v->type()) & 1 ? nullptr : v;
    }
    const Cell* c = cells + value;
    return kind == K_LIT ? c : plain_operand(c);
}

// The value of the word of node `node` (its FormWord; the word's copy lies at cells +
// FormWord::cell), null when it has none that can be read without raising; *info what is derived
// from it (form_word_info), read again for a word whose value cell is not kept (one of a context
// on the data stack).
[[gnu::noinline]] const Cell* form_word_read(const Cell* cells, const FormNode* nodes, const FormWord* fw,
                                             int32_t node, uint32_t* info) {
    const Cell* v = peek_word_value(cells + fw->cell);
    if (v) *info = form_word_info(nodes[node], v);
    return v;
}
[[gnu::always_inline]] inline const Cell* form_word(const Cell* cells, const FormNode* nodes,
                                                    const FormWord* words, int32_t node, uint32_t* info) {
    const FormWord* fw = words + node;
    const Cell* v;
    std::memcpy(&v, fw->value, sizeof v);
    if (!v) [[unlikely]] return form_word_read(cells, nodes, fw, node, info);
    *info = fw->info;
    return v;
}

// The op_fast_selector of the op! value of the word of K_OP node `node`, or -1 (also for no
// op!).
[[gnu::always_inline]] inline int32_t form_op_at(const Cell* cells, const FormNode* nodes,
                                                 const FormWord* words, int32_t node, const Cell** op) {
    uint32_t sel;
    const Cell* v = form_word(cells, nodes, words, node, &sel);
    if (!v) return -1;
    *op = v;
    return int32_t(sel);
}
// Whether the word at c holds an op! (a chain the walk would go on with).
[[gnu::always_inline]] inline bool form_op_follows(const Cell* c) {
    const Cell* v = peek_word_value(c);
    return v && v->is(T_OP);
}

// An operand chain that runs nothing (an argument or a condition: its steps from s) into *out;
// false, having changed nothing but *out, when the values are not what the inline path takes.
[[gnu::always_inline]] inline bool form_chain(const Cell* cells, const Cell* slots, const FormNode* nodes,
                                              const FormWord* words, const FormStep* s, Cell* out) {
    // an argument or local and an integer literal, both integer!, one operator computed inline
    // when its word still holds the operator the step was made for (CHAIN_LIVE, read with the
    // word entries; infix_compute's results; an overflow and anything else take the general way
    // below)
    if (s->spare & CHAIN_LIVE) {
        const Cell* l = slots + s->value;
        if (l->is(T_INTEGER)) [[likely]] {
            int32_t x = integer_get_cell(l), y = s->spare2;
            if (s->spare & CHAIN_COMPARE) {
                // bit 0 lesser, 1 equal, 2 greater
                uint32_t order = uint32_t((x > y) - (x < y) + 1);
                *out = Cell{T_LOGIC, (uint32_t(s->spare) >> order) & 1u, 0, 0};
                return true;
            }
            int32_t r;
            if (!__builtin_add_overflow(x, y, &r)) {
                cell_store_data2(out, l, uint32_t(r));
                return true;
            }
        }
    }
    const Cell* v = form_value(cells, slots, s->kind, s->value);
    if (!v) return false;
    *out = *v;
    for (const FormStep *o = s + 1, *oe = o + s->ops; o < oe; ++o) {
        const Cell* op;
        int32_t sel = form_op_at(cells, nodes, words, o->word, &op);
        const Cell* rv = sel >= 0 ? form_value(cells, slots, o->kind, o->value) : nullptr;
        if (!rv || !infix_compute(sel, out, rv)) return false;
    }
    // an op! after the chain (not one computed inline) is the walk's
    return !(s->word && form_op_follows(cells + s->word));
}

// The start of a call or a conditional (its instruction ip, of the run act): the halt polled as
// the walk polls it before an expression, then the value of its word (node ip->b) and its summary
// (form_word_info; 0 when the word has no value).
[[gnu::always_inline]] inline const Cell* form_expr_word(const FormAct* act, const FormIns* ip, uint32_t* summary) {
    interp_poll_halt();
    *summary = 0;
    const Cell* v = form_word(act->cells, act->nodes, act->words, ip->b, summary);
    if (!v) *summary = 0;
    return v;
}

// Room on both stacks for what a form's run opens (each paren, conditional and call a frame with
// the cells around it; a callee's locals and own run are looked at by the call): with less room
// the walk takes the body, or the call, and raises stack-overflow where it does. So nothing in a
// form's run can raise it.
// (ctop and top: the call top and data top)
[[gnu::always_inline]] inline bool form_has_room(const CallFrame* ctop, const Cell* top, uint32_t frames,
                                                 uint32_t cells) {
    return ctop + frames < g_calls.limit && top + cells < g_stack.limit;
}

// Whether the native-stack guard would raise here (the walk then takes the expression and raises).
[[gnu::always_inline]] inline bool form_native_stack_low() {
    char probe;
    uintptr_t here = reinterpret_cast<uintptr_t>(&probe);
    return here < s_guard_floor && here < native_stack_floor() && here >= g_runtime_stack.guard_low;
}

// What the walk takes over: the whole expression (FORM_WALK | 0: it starts at the expression's
// position; nothing of it ran), or the rest of it from a position (FORM_WALK_FROM | pos, the
// value so far pushed), the walk going on with the block after it.
constexpr int64_t FORM_WALK = int64_t(1) << 32, FORM_WALK_FROM = int64_t(2) << 32;

// The walk takes over a sequence at an expression (start: its position; base: the data top of
// the sequence) as the form left it, and finishes the sequence, the current-code cell set.
[[gnu::noinline]] void walk_seq(FormRun& r, int32_t sid, int32_t start, Cell* base, int64_t how) {
    r.refresh();
    Rooted current(*r.ref_of(sid));
    CodeGuard guard(current.get());
    const Cell* code = current.get();
    current->data1 = uint32_t(start);
    int32_t pos;
    if (how == FORM_WALK) {
        g_stack.top = base;
        pos = expression(code, start, -1, code_limit(code, -1), false, true, false);
    } else {
        pos = eval_infix(code, int32_t(how & 0xFFFFFFFF), -1);
    }
    for (;;) {
        int32_t lim = code_limit(code, -1);
        if (pos >= lim) break;
        g_stack.top = base;
        current->data1 = uint32_t(pos);
        pos = expression(code, pos, -1, lim, false, true, false);
    }
    ++g_code_epoch;
    r.refresh();
}

// The walk from expression x; the run goes on after the expression's sequence.
[[gnu::noinline]] void form_walk(FormRun& r, int32_t x, int64_t how) {
    const FormExpr e = form_exprs(r.head())[x];
    walk_seq(r, e.sid, e.pos, r.base(e.base), how);
    r.pc = e.end;
}

// The operator of an I_OP_PAREN_END whose operands the inline computation does not take: the
// native's own computation, with the expression as the current code (its errors' near).
[[gnu::noinline]] void form_op_native(FormRun& r, const FormIns& in, Cell* left) {
    r.refresh();
    const FormExpr e = form_exprs(r.head())[in.x];
    Rooted current(*r.ref_of(e.sid));
    current->data1 = uint32_t(e.pos);
    CodeGuard guard(current.get());
    Rooted name(r.cells[in.copy + in.b]);
    infix_apply(s_held + s_held_top - 1, s_held_sel[s_held_top - 1], name.get(), left);
    ++g_code_epoch;   // the native may have run code (an actor)
}

// The more-block cell of fn that holds no form yet: the first untraced call is walked, the
// second compiles. The cell holding the form made, else null.
[[gnu::noinline]] Cell* form_make(Cell* fn) {
    Cell* st = node_series(fn_more(fn))->cell_at(MORE_CODE);
    if (!st->is(T_INTEGER) && !st->is(T_UNSET)) return nullptr;
    if (!st->is(T_INTEGER) || cell_integer(st) < 1) {
        *st = make_integer(1);
        return nullptr;
    }
    bool made = form_compile(fn);
    // making it allocates: a collection may have moved what the runs under way hold
    ++g_code_epoch;
    if (!made) {
        *node_series(fn_more(fn))->cell_at(MORE_CODE) = make_none();
        return nullptr;
    }
    return node_series(fn_more(fn))->cell_at(MORE_CODE);
}

// Pushes the run of fn's body by its form (st: fn's more-block cell 2) and returns it: null,
// having run nothing, when the function has no form that is up to date (or no room for one), the
// body then being the walk's. The second untraced call compiles the form.
template <bool from_form>
[[gnu::always_inline]] inline FormAct* form_push_run_head(Cell* fn, Cell* st, FormHead* h, const CallFrame* marked_top,
                                                          Cell* top, Cell* args);
template <bool from_form>
[[gnu::always_inline]] inline FormAct* form_push_run(Cell* fn, Cell* st, const CallFrame* marked_top,
                                                     Cell* top, Cell* args) {
    if (!st->is(T_BLOCK)) [[unlikely]] {
        if (!(st = form_make(fn))) return nullptr;
    }
    return form_push_run_head<from_form>(fn, st, form_head(series_node(st)), marked_top, top, args);
}
// form_push_run with the head of the form st holds.
template <bool from_form>
[[gnu::always_inline]] inline FormAct* form_push_run_head(Cell* fn, Cell* st, FormHead* h, const CallFrame* marked_top,
                                                          Cell* top, Cell* args) {
    Node form = series_node(st);
    // An entry from elsewhere compares the copies with the code first, which costs about what a
    // small body's walk does: a function called mostly from elsewhere (a sort's comparison, a
    // loop's body) is left to the walk for good.
    if constexpr (from_form) {
        ++h->inside;
    } else if (++h->outside >= 64 && h->outside > h->inside) [[unlikely]] {
        *st = make_none();
        return nullptr;
    }
    if (h->epoch != g_code_epoch) [[unlikely]] {
        if (!form_matches(form, fn)) {
            // out of date: dropped, the body walked; a later call compiles it again
            *st = make_integer(0);
            return nullptr;
        }
        h->epoch = g_code_epoch;
        // the words read as of this epoch too: with the form's epoch the present one, its words
        // stamp is then the present epoch, and only the collector's cycle is looked at below
        form_check_words(form);
    }
    // a form's run grows no C++ stack, but the calls out it makes do: with the native stack low
    // the walk takes the body and raises stack-overflow where it does. (The room for one frame
    // more also leaves room in s_runs: see FORM_MAX_RUNS.)
    if (reinterpret_cast<const char*>(marked_top) + h->room_frame_bytes >= reinterpret_cast<char*>(g_calls.limit) ||
        reinterpret_cast<char*>(top) + h->room_cell_bytes >= reinterpret_cast<char*>(g_stack.limit) ||
        (!from_form && form_native_stack_low())) [[unlikely]]
        return nullptr;
    if (h->words_cycles != g_collector_cycles) [[unlikely]] form_read_words(form);
    uint32_t at = s_runs_top++;
    s_run_forms[at] = *st;
    FormAct* act = s_runs + at;
    act->fn = fn;
    act->slots = args;
    act->body_base = top;
    act->marked_top = marked_top;
    act->epoch = g_code_epoch;
    act->held = s_held_top;
    std::memcpy(reinterpret_cast<char*>(act) + FORM_ADDRESSES_AT, h->addresses, sizeof h->addresses);
    return act;
}

// The end of the run under way (r), its result in its frame's result cell: the caller's run goes
// on where it was; true when that run was the first of this form_run.
inline bool form_run_ended(FormRun& r, uint32_t first) {
    g_stack.top = g_stack.arguments + 1;   // after a return the result cell lies at the top
    --s_runs_top;
    if (r.at == first) return true;
    r.enter(r.at - 1);
    r.pc = int32_t(r.act->resume - r.ins);
    return false;
}

// The instructions of the runs from s_runs[first] on, until that run's body ends. The run under
// way, its program counter (ip) and its form's addresses live in locals; r receives them before
// anything is called that reads it (FORM_SAVE) and gives them back after (FORM_LOAD), and they
// are read again after anything that may have collected (FORM_REFRESH).
void form_loop(FormRun& r, uint32_t first) {
    // One label per instruction; each ends by going to the next instruction's label. `ip` stays
    // valid until something that may collect runs: its fields are read before.
    static const void* const labels[] = {
        &&i_push, &&i_paren, &&i_paren_end, &&i_call, &&i_call_end, &&i_cond, &&i_cond_end,
        &&i_jump, &&i_op, &&i_op_paren, &&i_op_paren_end, &&i_expr_end, &&i_reset, &&i_seq1,
        &&i_seq0, &&i_call1, &&i_seq1_end, &&i_return};
    static_assert(sizeof(labels) / sizeof(labels[0]) == I_RETURN + 1);
    // the run under way (its form's addresses are read where needed: few values live across the
    // instructions, so that each keeps its own dispatch) and its program counter
    FormAct* act;
    const FormIns* ip;
    // a call whose arguments are on the stack: the function's value, its cell (the arguments
    // follow), their count and its locals
    const Cell* v;
    Cell* f;
    uint32_t n, locals;
    // The data top, the current arguments and the call top, kept here and written through to
    // g_stack and g_calls at each change, so that whatever is called sees them: the loop reads
    // its own copies, never a value it has just stored (a load of a global just stored waits on
    // the store). They are read again after anything that ran other code (FORM_LOAD).
    Cell* top;
    Cell* args;
    CallFrame* ctop;
#define SET_TOP(x) (g_stack.top = top = (x))
#define SET_ARGS(x) (g_stack.arguments = args = (x))
#define SET_CTOP(x) (g_calls.top = ctop = (x))
#define FORM_LOAD() (act = r.act, ip = r.ins + r.pc, top = g_stack.top, args = g_stack.arguments, ctop = g_calls.top)
    // stack_mark_frame_header and unwind_frame on the copies (the caller knows there is room)
#define FORM_MARK(hdr, ctx)                                                                        \
    do {                                                                                           \
        CallFrame* m_ = ctop;                                                                      \
        m_->header = (hdr);                                                                        \
        m_->saved_args = uint32_t(args - g_stack.bottom);                                          \
        m_->word_ctx = (ctx);                                                                      \
        m_->func_ctx = 0;                                                                          \
        m_->saved_fp = 0;                                                                          \
        SET_CTOP(m_ + 1);                                                                          \
        SET_ARGS(top);                                                                             \
    } while (0)
#define FORM_UNWIND(restore)                                                                       \
    do {                                                                                           \
        CallFrame* u_ = ctop - 1;                                                                  \
        SET_CTOP(u_);                                                                              \
        if ((restore) && u_->func_ctx) stack_context_frame_word(u_->func_ctx) = u_->saved_fp;      \
        SET_TOP(args + 1);                                                                         \
        SET_ARGS(g_stack.bottom + u_->saved_args);                                                 \
    } while (0)
    // stack_set_result: the value may lie in the cells dropped
#define FORM_SET_RESULT(value)                                                                     \
    do {                                                                                           \
        Cell r_ = *(value);                                                                        \
        SET_TOP(args + 1);                                                                         \
        *args = r_;                                                                                \
    } while (0)
#define FORM_PUSH(value)                                                                           \
    do {                                                                                           \
        *top = *(value);                                                                           \
        SET_TOP(top + 1);                                                                          \
    } while (0)
#define FORM_SAVE() (r.enter(uint32_t(act - s_runs)), r.pc = int32_t(ip - act->ins))
    // the walk from expression x (FORM_WALK or FORM_WALK_FROM | pos)
#define FORM_WALK_AT(x, how)                                                                       \
    do {                                                                                           \
        FORM_SAVE();                                                                               \
        form_walk(r, (x), (how));                                                                  \
        FORM_LOAD();                                                                               \
    } while (0)
    // after something ran: the next instruction when the form still holds, else the walk from pos
#define FORM_GO_ON(x, pos)                                                                         \
    do {                                                                                           \
        if (act->epoch != g_code_epoch) [[unlikely]] {                                             \
            int32_t x_ = (x), pos_ = (pos);                                                        \
            FORM_SAVE();                                                                           \
            bool ok_ = r.still_valid_slow();                                                       \
            FORM_LOAD();                                                                           \
            if (!ok_) {                                                                            \
                FORM_WALK_AT(x_, FORM_WALK_FROM | pos_);                                           \
                FORM_NEXT();                                                                       \
            }                                                                                      \
        }                                                                                          \
        ++ip;                                                                                      \
        FORM_NEXT();                                                                               \
    } while (0)
#define FORM_NEXT() goto* labels[ip->op]
    FORM_LOAD();
    FORM_NEXT();

i_push: {
    interp_poll_halt();
    const Cell* v = form_value(act->cells, act->slots, ip->kind, ip->kind == K_LOCAL ? ip->a : ip->copy + ip->a);
    if (!v) [[unlikely]] {
        FORM_WALK_AT(ip->x, FORM_WALK);
        FORM_NEXT();
    }
    FORM_PUSH(v);
    ++ip;
    FORM_NEXT();
}
i_paren: {
    interp_poll_halt();
    FORM_MARK(FRAME_HDR_EVAL | (g_sym_body << FRAME_SYMBOL_SHIFT & FRAME_SYMBOL_MASK), 0);
    ++ip;
    FORM_NEXT();
}
i_paren_end:
    FORM_UNWIND(false);
    FORM_GO_ON(ip->x, ip->a);
i_call: {
    // the function's value checked, its arguments computed (in place, above the data top) and
    // checked, then the call as eval_code_plain makes it; else the walk takes it, nothing of it
    // done
    // (the word's entry holds a summary only for a call of as many arguments, all evaluated)
    uint32_t summary;
    v = form_expr_word(act, ip, &summary);
    n = ip->kind;
    locals = (summary >> SUMMARY_LOCALS_SHIFT) & SUMMARY_LOCALS_MASK;
    // the data stack never moves, and the collector sees the function cell pushed here
    f = top;
    bool ok = (summary & SUMMARY_ALL_EVAL) &&
              (!locals || form_has_room(ctop, top, 1, 4 + FORM_MAX_ARGS + locals));
    const FormStep* s = act->steps + ip->s;
    for (uint32_t k = 0; ok && k < n; ++k, s += 1 + s->ops) {
        Cell* arg = f + 1 + k;
        ok = form_chain(act->cells, act->slots, act->nodes, act->words, s, arg) &&
             ((summary & SUMMARY_ANY_VALUE) ? !arg->is(T_UNSET) : typeset_has(cache_entry(v, k), arg->type()));
    }
    if (!ok) [[unlikely]] {
        FORM_WALK_AT(ip->x, FORM_WALK);
        FORM_NEXT();
    }
    goto call_frame;
}
i_call1: {
    // I_CALL of one argument that takes any value but unset, no locals; else as I_CALL
    uint32_t summary;
    v = form_expr_word(act, ip, &summary);
    constexpr uint32_t want = SUMMARY_ALL_EVAL | SUMMARY_ANY_VALUE;
    if ((summary & (want | SUMMARY_LOCALS_MASK << SUMMARY_LOCALS_SHIFT)) != want) [[unlikely]]
        goto i_call;
    n = 1;
    locals = 0;
    f = top;
    if (!form_chain(act->cells, act->slots, act->nodes, act->words, act->steps + ip->s, f + 1) || f[1].is(T_UNSET))
        [[unlikely]] {
        FORM_WALK_AT(ip->x, FORM_WALK);
        FORM_NEXT();
    }
    goto call_frame;
}
call_frame: {
    const FormWord* fw = act->words + ip->b;
    *f = *v;
    // the function's frame, as function_body_prologue leaves it: the return mark unless the
    // function is a library one, the context's frame reference saved and set
    bool library = f->header & FUNC_FLAG_LIBRARY;
    static_assert(FUNC_FLAG_LIBRARY << 20 == FRAME_RETURN_MARK);
    {
        Cell* base = f + 1;
        Cell* bottom = g_stack.bottom;
        CallFrame* frame = ctop;
        frame->header = FRAME_HDR_INTERP_FUNC | fw->frame | ((~f->header & FUNC_FLAG_LIBRARY) << 20);
        frame->saved_args = uint32_t(args - bottom);
        frame->word_ctx = fw->ctx;
        Node ctx = f->data1;
        frame->func_ctx = ctx;
        frame->saved_fp = 0;
        if (ctx) {
            uint32_t& fp = stack_context_frame_word(ctx);
            frame->saved_fp = fp;
            fp = uint32_t(base - bottom) + 1;
        }
        SET_CTOP(frame + 1);
        SET_ARGS(base);
        Cell* t = base + n;
        for (uint32_t k = 0; k < locals; ++k) *t++ = make_none();
        SET_TOP(t);
    }
    act->resume = ip + 1;
    const CallFrame* marked_top = ctop;
    Cell* st;
    std::memcpy(&st, fw->more, sizeof st);
    if (!g_interp.trace_run) [[likely]] {
        // by its form when it has one up to date (the body is then the block it was made of):
        // the one the call's word entry keeps while the function's code cell holds it
        FormAct* callee;
        FormHead* h;
        std::memcpy(&h, fw->head, sizeof h);
        if (st && st->is(T_BLOCK) && series_node(st) == fw->form) [[likely]] {
            callee = form_push_run_head<true>(f, st, h, marked_top, top, args);
        } else {
            st = node_series(fn_more(f))->cell_at(MORE_CODE);
            callee = st->is(T_BLOCK) ? form_push_run<true>(f, st, marked_top, top, args)
                     : !st->is(T_NONE) && function_body(f).is(T_BLOCK)
                         ? form_push_run<true>(f, st, marked_top, top, args)
                         : nullptr;
        }
        if (callee) [[likely]] {
            // its addresses were read just now
            act = callee;
            ip = act->ins;
            FORM_NEXT();
        }
    }
    // the body traced or walked, as run_function_body<true> runs it
    ++ip;
    FORM_SAVE();
    if (g_interp.trace_run) {
        Cell name = act->cells[fw->cell];   // nothing ran since fw was read
        run_traced_function_body(f, &name, 0, library, marked_top);
        ++g_code_epoch;
    } else if (Cell body = function_body(f); !body.is(T_BLOCK)) {
        stack_set_result(&g_unset_cell);
    } else {
        eval_function_body<false>(&body, library, marked_top);
        ++g_code_epoch;
    }
    r.refresh();
    FORM_LOAD();
    FORM_NEXT();
}
i_call_end: {
    Cell* f = args - 1;
    FORM_UNWIND(true);
    f[0] = top[-1];
    SET_TOP(f + 1);
    FORM_GO_ON(ip->x, ip->a);
}
i_cond: {
    // as eval_conditional takes literal blocks; else the walk takes it, nothing done. The
    // condition is computed where the conditional's frame takes it.
    uint32_t summary;
    const Cell* v = form_expr_word(act, ip, &summary);
    Cell* f = top;
    Cell* cond = f + 1;
    bool ok = (summary & SUMMARY_CONDITIONAL) && form_chain(act->cells, act->slots, act->nodes, act->words, act->steps + ip->s, cond);
    if (ok) {
        // (the word's entry holds a summary only for the native compiled: the branches are the
        // instruction's)
        TypeId t = cond->type();
        bool bad = (summary & SUMMARY_FIRST_ANY_TYPE) ? (NOT_ANY_TYPE >> t) & 1
                   : (summary & SUMMARY_ANY_VALUE)    ? t == T_UNSET
                                                      : !typeset_has(cache_entry(v, 0), t);
        ok = !bad && !(t == T_UNSET && ip->spare);
    }
    if (!ok) [[unlikely]] {
        FORM_WALK_AT(ip->x, FORM_WALK);
        FORM_NEXT();
    }
    int32_t branch = truthy(cond) ? ip->kind : ip->flag;
    *f = *v;
    SET_TOP(f + 1);
    FORM_MARK(FRAME_HDR_INTERP_NATIVE | act->words[ip->b].frame, act->words[ip->b].ctx);
    SET_TOP(f + 2);
    if (branch == 0) {
        FORM_SET_RESULT(&g_none_cell);
        ip = act->ins + ip->a;
    } else {
        ip = branch == 1 ? ip + 1 : act->ins + ip->c;
    }
    FORM_NEXT();
}
i_cond_end: {
    // the block's last value is on top
    Cell v = top[-1];
    Cell* f = args - 1;
    FORM_UNWIND(false);
    if (ip->flag && act->epoch == g_code_epoch) [[likely]] {
        // the I_RETURN that follows, the value put in the result cell from here
        *args = v;
        goto form_end;
    }
    f[0] = v;
    SET_TOP(f + 1);
    FORM_GO_ON(ip->x, ip->a);
}
i_jump:
    ip = act->ins + ip->a;
    FORM_NEXT();
i_op: {
    const Cell* op;
    int32_t sel = form_op_at(act->cells, act->nodes, act->words, ip->c, &op);
    const Cell* rv =
        sel >= 0 ? form_value(act->cells, act->slots, ip->kind, ip->kind == K_LOCAL ? ip->a : ip->copy + ip->a) : nullptr;
    if (rv && infix_compute(sel, top - 1, rv)) [[likely]] {
        ++ip;
        FORM_NEXT();
    }
    // the walk from this operator on; from the expression's start when nothing of it ran
    FORM_WALK_AT(ip->x, ip->flag ? FORM_WALK_FROM | ip->b : FORM_WALK);
    FORM_NEXT();
}
i_op_paren: {
    // infix_operands with a paren operand: the left operand becomes the frame's first cell
    const Cell* op;
    int32_t sel = form_op_at(act->cells, act->nodes, act->words, ip->c, &op);
    Cell* left = top - 1;
    if (sel < 0 || !(left->is(T_INTEGER) || left->is(T_FLOAT))) [[unlikely]] {
        FORM_WALK_AT(ip->x, ip->flag ? FORM_WALK_FROM | ip->b : FORM_WALK);
        FORM_NEXT();
    }
    s_held[s_held_top] = *op;
    s_held_sel[s_held_top++] = sel;
    SET_TOP(left);
    FORM_MARK(FRAME_HDR_INTERP_NATIVE | act->words[ip->c].frame, act->words[ip->c].ctx);
    SET_TOP(left + 1);
    ++ip;
    FORM_NEXT();
}
i_op_paren_end: {
    Cell* left = args;
    if (!infix_compute(s_held_sel[s_held_top - 1], left, left + 1)) [[unlikely]] {
        const FormIns copy = *ip;
        FORM_SAVE();
        form_op_native(r, copy, left);
        r.refresh();   // the native may have collected
        FORM_LOAD();
    }
    --s_held_top;
    FORM_UNWIND(false);
    if (ip->flag && act->epoch == g_code_epoch) [[likely]] {
        // the I_COND_END that follows, ending the body: its block's value is this one
        Cell value = *left;
        FORM_UNWIND(false);
        *args = value;
        goto form_end;
    }
    FORM_GO_ON(ip->x, ip->a);
}
i_expr_end:
    if (form_op_follows(act->cells + ip->copy + ip->a))
        FORM_WALK_AT(ip->x, ip->flag ? FORM_WALK_FROM | ip->a : FORM_WALK);
    else
        ++ip;
    FORM_NEXT();
i_reset:
    SET_TOP(ip->kind == BASE_BODY ? act->body_base : ip->kind == BASE_FRAME ? args : args + 1);
    ++ip;
    FORM_NEXT();
i_seq1: {
    // eval_one_plain's case
    const Cell* v = form_value(act->cells, act->slots, ip->kind, ip->kind == K_LOCAL ? ip->a : ip->copy + ip->a);
    int32_t next = ip->c;
    if (v) [[likely]] {
        interp_poll_halt();
        if (ip->flag) FORM_SET_RESULT(v);
        else FORM_PUSH(v);
    } else {
        bool to_result = ip->flag;
        FORM_SAVE();
        Cell block = *r.ref_of(ip->b);
        if (to_result) eval_pushed<true>(&block);
        else eval_pushed<false>(&block);
        ++g_code_epoch;
        r.refresh();
        FORM_LOAD();
    }
    ip = act->ins + next;
    FORM_NEXT();
}
i_seq1_end: {
    // an I_SEQ1 whose value becomes the conditional's and, the conditional ending the body, the
    // body's result (as I_COND_END with its flag does: nothing ran since the conditional started,
    // so the form holds as it did there); the plain I_SEQ1 when the operand is not plain
    const Cell* v = form_value(act->cells, act->slots, ip->kind, ip->kind == K_LOCAL ? ip->a : ip->copy + ip->a);
    if (!v) [[unlikely]]
        goto i_seq1;
    interp_poll_halt();
    Cell value = *v;
    FORM_UNWIND(false);
    *args = value;
    goto form_end;
}
i_seq0:
    if (ip->flag) FORM_SET_RESULT(&g_unset_cell);
    else FORM_PUSH(&g_unset_cell);
    ++ip;
    FORM_NEXT();
i_return:
    if (ip->flag) FORM_SET_RESULT(top - 1);
form_end: {
    // the run ends, its result in its frame's result cell
    Cell* result = args;
    --s_runs_top;
    if (act == s_runs + first) {
        SET_TOP(result + 1);   // after a return the result cell lies at the top
        return;
    }
    // the run under way is the innermost: its caller's lies just below it and goes on at the
    // I_CALL_END of the call, done here: the function's frame dropped, the result in the
    // function's cell
    --act;
    FORM_UNWIND(true);
    result[-1] = *result;
    SET_TOP(result);
    if (act->cycles != g_collector_cycles) [[unlikely]] {
        r.at = s_runs_top - 1;
        r.act = act;
        r.read_addresses();
    }
    ip = act->resume;
    FORM_GO_ON(ip->x, ip->a);
}
#undef FORM_NEXT
#undef FORM_GO_ON
#undef FORM_WALK_AT
#undef FORM_SAVE
#undef FORM_LOAD
#undef FORM_PUSH
#undef FORM_SET_RESULT
#undef FORM_UNWIND
#undef FORM_MARK
#undef SET_CTOP
#undef SET_ARGS
#undef SET_TOP
}

// The run of a function whose body is not caught here by a return or exit aimed at it: the
// innermost run from first on with that function's frame on top, else none (UINT32_MAX).
uint32_t form_return_receiver(const KelThrow& t, uint32_t first) {
    if (t.code < THROW_EXIT || t.code > THROW_RETURN) return UINT32_MAX;
    for (uint32_t j = s_runs_top; j-- > first;)
        if (!(s_runs[j].fn->header & FUNC_FLAG_LIBRARY) && s_runs[j].marked_top == g_calls.top) return j;
    return UINT32_MAX;
}

// Runs the run pushed at s_runs[first] (and every run it calls) to its end. A return or exit
// aimed at one of these runs ends that run as the body's end does; anything else leaves, the runs
// dropped.
void form_run(uint32_t first) {
    FormRun r;
    r.enter(first);
    r.pc = 0;
    for (;;) {
        try {
            form_loop(r, first);
            return;
        } catch (KelThrow& t) {
            uint32_t j = form_return_receiver(t, first);
            if (j == UINT32_MAX) {
                s_held_top = s_runs[first].held;
                s_runs_top = first;
                throw;
            }
            s_held_top = s_runs[j].held;
            s_runs_top = j + 1;
            ++g_code_epoch;
            r.enter(j);
            if (form_run_ended(r, first)) return;
        } catch (...) {
            s_held_top = s_runs[first].held;
            s_runs_top = first;
            throw;
        }
    }
}

template <bool from_form>
bool run_body_form(Cell* fn, const CallFrame* marked_top) {
    if (!form_push_run<from_form>(fn, node_series(fn_more(fn))->cell_at(MORE_CODE), marked_top, g_stack.top,
                                  g_stack.arguments))
        return false;
    form_run(s_runs_top - 1);
    return true;
}

} // namespace

int32_t eval_code(const Cell* fn_in, const Cell* code_in, int32_t pos, int32_t end, bool arg,
                  const Cell* name_in, const Cell* path, int32_t path_pos, const Cell* object,
                  int32_t mode, bool infix) {
    if (!path && mode == CALL_NORMAL && !g_interp.tracing) {
        if (uint32_t summary = plain_call_summary(fn_in)) {
            Cell name = name_or_anon(name_in);
            if (infix)
                return eval_code_plain_any<true>(fn_in, code_in, pos, end, arg, &name, object,
                                                 call_type(fn_in), summary);
            return eval_code_plain_any<false>(fn_in, code_in, pos, end, arg, &name, object,
                                              call_type(fn_in), summary);
        }
    }
    Rooted fn(*fn_in);
    Rooted code(*code_in);
    Rooted name(name_in && is_any_word(name_in->type()) ? name_or_anon(name_in) : anon_word());
    TypeId ct = call_type(fn.get());
    if (g_interp.tracing) fire_event(EV_OPEN, code.get(), pos, nullptr, name.get());
    uint32_t f_i;
    if (infix) {
        // the left operand (the last pushed cell) becomes the first argument
        f_i = stack_index(stack_top());
        g_stack.top = stack_at_index(f_i);
    } else {
        f_i = stack_index(stack_push(fn.get()));
    }
    ArgContext ac{fn.get(), code.get(), end, name.get(), infix, mode};
    switch (ct) {
    case T_NATIVE:
    case T_ACTION: {
        stack_mark_interp_native(name.get());
        if (infix) g_stack.top = g_stack.arguments + 1;
        pos = eval_arguments(ac, pos, path, path_pos);
        stack_unwind();
        break;
    }
    case T_ROUTINE: {
        stack_mark_interp_native(name.get());
        if (infix) g_stack.top = g_stack.arguments + 1;
        pos = eval_arguments(ac, pos, path, path_pos);
        Node more = fn_more(fn.get());
        const Cell* entry = more ? node_series(more)->cell_at(2) : nullptr;
        RoutineFn r = entry && entry->is(T_INTEGER) ? routine_entry(uint32_t(cell_integer(entry))) : nullptr;
        if (!r) fire_error(Err::NotDone);
        r(false, nullptr);
        stack_unwind();
        break;
    }
    case T_FUNCTION: {
        Node ctx = fn->data1;
        stack_mark(name.get(), ctx);
        stack_set_interpreted();
        if (infix) g_stack.top = g_stack.arguments + 1;
        pos = eval_arguments(ac, pos, path, path_pos);
        Node obj = object && object->is(T_OBJECT) && object->data1 != g_global_context ? object->data1 : 0;
        call_function(fn.get(), obj, name.get(), 0);
        stack_unwind_restore();
        break;
    }
    default:
        runtime_quit(RT_NO_SWITCH, 0);
    }
    if (g_interp.tracing) fire_event(EV_RETURN, code.get(), pos, name.get(), stack_top());
    if (!infix) {
        Cell* f = stack_at_index(f_i);
        f[0] = *stack_top();
        g_stack.top = f + 1;
    }
    if (!arg) stack_set_result(stack_top());
    return pos;
}

void call_function(const Cell* fn_in, Node object_ctx, const Cell* name, uint32_t trace_flags) {
    Rooted fn(*fn_in);
    run_function_body(fn.get(), object_ctx, name, trace_flags);
}

void call_with_args(const Cell* fn_in, const Cell* args, uint32_t count, const Cell* name_in) {
    // A function! with a plain spec of exactly `count` arguments, tracing off: the frame is built
    // here as the general path below would build it (arguments as they stand, type checked unless
    // unset, locals none), without its code block. Callers such as sort call this per comparison.
    if (!g_interp.tracing && fn_in->is(T_FUNCTION)) {
        uint32_t summary = plain_call_summary(fn_in);
        if (summary && (summary & SUMMARY_ARGS_MASK) == count) {
            // the data stack never moves: the pushed copy is the function value of the call, and
            // the arguments are copied before anything allocates
            Cell* fn = stack_push(fn_in);
            uint32_t f_i = stack_index(fn);
            Cell name = name_in && is_any_word(name_in->type()) ? name_or_anon(name_in) : anon_word();
            stack_mark(&name, fn->data1);
            (g_calls.top - 1)->header |= FRAME_INTERPRETED;
            const Cell* entries = cache_entry(fn, 0);  // nothing allocates until the body runs
            for (uint32_t i = 0; i < count; ++i) {
                Cell* v = stack_push(&args[i]);
                const Cell* entry = entries + i;
                if (!v->is(T_UNSET) && !typeset_has(entry, v->type())) [[unlikely]] {
                    ArgContext ac{fn, nullptr, 0, &name, false, CALL_REFINES | CALL_SAFER | CALL_VALUES};
                    Cell e = *entry;
                    check_arg_type(ac, &e, v, i);
                }
            }
            uint32_t locals = (summary >> SUMMARY_LOCALS_SHIFT) & SUMMARY_LOCALS_MASK;
            for (uint32_t k = 0; k < locals; ++k) *stack_push_slot() = make_none();
            Rooted held_name(name);
            run_function_body(fn, 0, held_name.get(), 0);
            unwind_frame(false, true);
            Cell* f = stack_at_index(f_i);
            f[0] = *stack_top();
            g_stack.top = f + 1;
            return;
        }
    }
    Rooted fn(*fn_in);
    // the arguments go to the stack first: they may lie in buffers that move
    uint32_t f_i = stack_index(stack_push(fn.get()));
    for (uint32_t i = 0; i < count; ++i) stack_push(&args[i]);
    // a code block of the argument values, evaluated one value each (get kind semantics)
    Rooted code(make_series(T_BLOCK, alloc_cells(count ? count : 1)));
    for (uint32_t i = 0; i < count; ++i) block_append(series_node(code.get()), *stack_at_index(f_i + 1 + i));
    g_stack.top = stack_at_index(f_i);
    Rooted name(name_in ? *name_in : anon_word());
    // Apply the function with every given value taken as it stands (set-words, parens, get-words
    // and functions included, nothing is evaluated); remaining arguments are none.
    eval_code(fn.get(), code.get(), 0, int32_t(count), true, name.get(), nullptr, 0, nullptr,
              CALL_REFINES | CALL_SAFER | CALL_VALUES, false);
}

// ---- Audit of a compiled form ----------------------------------------------------------------------
//
// form_audit (interpreter-internal.h) reads a function's more-block cell 2 and the form it holds
// the way run_body_form and FormRun would, and reports the first thing a run would trip on
// instead of running it. It follows the layout described above (FormHead, FormSeries, FormNode,
// FormIns, FormExpr, FormWord and the form block's cells): a change of that layout changes it
// with it.

namespace {

// A buffer that a form may lead to: a used node of a live frame whose buffer leads back to it.
bool audit_live(Node n, uint32_t unit) {
    NodeFrame* f = node_frame_of(n);
    if (!f || !f->contains(n) || !node_slot_used(n)) return false;
    Series* s = node_series(n);
    return s->node == n && (s->flags & SER_IN_USE) && s->unit() == unit && s->head <= s->tail &&
           s->tail <= s->size;
}

// The nodes of a form from its root: each reached once, each where its parent's kind expects it,
// its positions within the cells copied of the series it belongs to.
struct FormAuditPass {
    const FormHead* h;
    const FormSeries* ss;
    const FormNode* nodes;
    const Cell* cells;     // the form block's cells
    uint32_t locals;       // words of the function's context (frame slots)
    uint64_t seen[(FORM_MAX_NODES + FORM_MAX_COPIES + 64) / 64 + 1] = {};
    const char* why = nullptr;

    bool fail(const char* what) {
        if (!why) why = what;
        return false;
    }
    // Node i, once, of one of the kinds [lo, hi].
    const FormNode* take(int32_t i, FormKind lo, FormKind hi) {
        if (i < 0 || uint32_t(i) >= h->n_nodes) return fail("a node index out of range"), nullptr;
        if (seen[i / 64] & (uint64_t(1) << (i % 64))) return fail("a node reached twice"), nullptr;
        seen[i / 64] |= uint64_t(1) << (i % 64);
        const FormNode* n = nodes + i;
        if (n->kind < lo || n->kind > hi) return fail("a node of a kind not expected there"), nullptr;
        return n;
    }
    // The first and the end position of series sid's cells.
    int32_t first(int32_t sid) { return int32_t(series_index(cells + ss[sid].ref)); }
    int32_t end(int32_t sid) { return first(sid) + int32_t(ss[sid].count); }
    bool in(int32_t sid, int32_t pos) { return pos >= first(sid) && pos < end(sid); }
    // The copy of the cell at pos of series sid.
    const Cell* at(int32_t sid, int32_t pos) { return cells + ss[sid].copy + pos; }

    bool seq(int32_t i, int32_t sid) {
        const FormNode* s = take(i, K_SEQ, K_SEQ);
        if (!s) return false;
        if (s->c != sid) return fail("a sequence node of another series");
        if (s->b < 0) return fail("a sequence of a negative count");
        int32_t pos = first(sid);
        for (int32_t k = 0; k < s->b; ++k) {
            const FormNode* e = nodes + s->a + k;
            if (s->a + k < 0 || uint32_t(s->a + k) >= h->n_nodes) return fail("a node index out of range");
            if (e->kind != K_EXPR || e->pos != pos) return fail("a sequence's expressions out of order");
            if (!expr(s->a + k, sid, false)) return false;
            pos = nodes[s->a + k].d;
        }
        if (pos != end(sid)) return fail("a sequence's expressions end before its series");
        return true;
    }
    // An operand of series sid at pos: a literal, an argument or local, a word, a paren (not in a
    // pure chain), a call or a conditional (only as an expression's first operand).
    bool operand(int32_t i, int32_t sid, int32_t pos, bool pure, bool first_operand) {
        const FormNode* o = take(i, K_LIT, K_COND);
        if (!o) return false;
        if (o->pos != pos || !in(sid, pos)) return fail("an operand out of its place");
        const Cell* c = at(sid, pos);
        switch (o->kind) {
        case K_LIT: return (NOT_LITERAL >> c->type()) & 1 ? fail("a literal operand that evaluates") : true;
        case K_LOCAL:
            if (!c->is(T_WORD)) return fail("a local operand that is no word");
            return o->a < 0 || uint32_t(o->a) >= locals ? fail("a local's frame slot out of range") : true;
        case K_WORD: return c->is(T_WORD) ? true : fail("a word operand that is no word");
        case K_PAREN:
            if (pure || !c->is(T_PAREN)) return fail("a paren operand where none may be");
            return child(o->a, sid, pos);
        case K_CALL: {
            if (pure || !first_operand || !c->is(T_WORD)) return fail("a call where none may be");
            if (o->b < 0 || uint32_t(o->b) > FORM_MAX_ARGS) return fail("a call of too many arguments");
            int32_t p = pos + 1;
            for (int32_t k = 0; k < o->b; ++k) {
                if (o->a + k < 0 || uint32_t(o->a + k) >= h->n_nodes) return fail("a node index out of range");
                if (nodes[o->a + k].pos != p) return fail("a call's arguments out of order");
                if (!expr(o->a + k, sid, true)) return false;
                p = nodes[o->a + k].d;
            }
            return p == o->d ? true : fail("a call ends elsewhere than its arguments");
        }
        case K_COND: {
            if (pure || !first_operand || !c->is(T_WORD)) return fail("a conditional where none may be");
            if (!is_conditional(uint32_t(o->b))) return fail("a conditional of another native");
            int32_t nb = o->b == int32_t(NATIVE_EITHER) ? 2 : 1;
            if ((nb == 1) != (o->d < 0)) return fail("a conditional's blocks do not fit its native");
            if (o->a < 0 || uint32_t(o->a) >= h->n_nodes || nodes[o->a].pos != pos + 1)
                return fail("a conditional's condition out of its place");
            if (!expr(o->a, sid, true)) return false;
            int32_t p = nodes[o->a].d;
            if (p + nb != o->e || o->e > end(sid)) return fail("a conditional ends elsewhere than its blocks");
            for (int32_t k = 0; k < nb; ++k) {
                if (!at(sid, p + k)->is(T_BLOCK)) return fail("a conditional's block is no block");
                if (!child(k == 0 ? o->c : o->d, sid, p + k)) return false;
            }
            return true;
        }
        default: return fail("an operand of a kind not expected there");
        }
    }
    // The sequence of a block or paren at pos of series sid.
    bool child(int32_t i, int32_t sid, int32_t pos) {
        if (i < 0 || uint32_t(i) >= h->n_nodes || nodes[i].kind != K_SEQ) return fail("a nested block without its sequence");
        int32_t k = nodes[i].c;
        if (k <= 0 || uint32_t(k) >= h->n_series) return fail("a series index out of range");
        if (ss[k].parent != sid || ss[k].pos != pos) return fail("a nested series not where its parent has it");
        return seq(i, k);
    }
    bool expr(int32_t i, int32_t sid, bool pure) {
        const FormNode* e = take(i, K_EXPR, K_EXPR);
        if (!e) return false;
        if (e->a < 0 || uint32_t(e->a) >= h->n_nodes) return fail("a node index out of range");
        if (!operand(e->a, sid, e->pos, pure, true)) return false;
        const FormNode* o = nodes + e->a;
        int32_t p = o->kind == K_CALL ? o->d : o->kind == K_COND ? o->e : e->pos + 1;
        for (int32_t k = 0; k < e->c; ++k) {
            const FormNode* op = take(e->b + k, K_OP, K_OP);
            if (!op) return false;
            if (op->pos != p || !in(sid, p) || !at(sid, p)->is(T_WORD)) return fail("an operator out of its place");
            if (!operand(op->a, sid, p + 1, pure, false)) return false;
            p += 2;
        }
        if (e->c < 0 || p != e->d || e->d > end(sid)) return fail("an expression ends elsewhere than its operands");
        if (e->flag && (e->e < e->d || !in(sid, e->e) || !at(sid, e->e)->is(T_WORD)))
            return fail("an expression's following word out of place");
        return true;
    }
};

// The instructions, the expression table and the words of a form whose nodes are sound: every
// index and position in range, every node an instruction names of the kind it expects, the body
// ending with I_RETURN; settled, with the words stamp the present one, each word entry holds what
// the word holds now.
const char* audit_code(FormHead* h, const Cell* cells, uint32_t n_cells, uint32_t locals, bool settled) {
    const FormNode* nodes = form_nodes(h);
    const FormIns* ins = form_ins(h);
    const FormExpr* exprs = form_exprs(h);
    const FormStep* steps = form_steps(h);
    const FormWord* words = form_words(h);
    int32_t n_ins = int32_t(h->n_ins);
    auto pc_ok = [&](int32_t pc) { return pc >= 0 && pc < n_ins; };
    auto cell_ok = [&](int32_t copy, int32_t pos) {
        return copy + pos >= int32_t(FORM_FIRST_REF) && copy + pos < int32_t(n_cells);
    };
    // the steps of K_EXPR node ei, at steps + *at, as the emitter lays them out; *at moved past them
    uint32_t steps_seen = 0;
    auto chain_ok = [&](int32_t ei, int32_t copy, uint32_t* at) {
        bool ok = true, head = true;
        form_chain_steps(nodes, ei, copy, cells, n_cells, [&](const FormStep& want) {
            if (!ok || *at >= h->n_steps) {
                ok = false;
                return;
            }
            const FormStep& got = steps[(*at)++];
            ok = got.kind == want.kind && got.ops == want.ops && got.value == want.value && got.word == want.word &&
                 (!settled || (uint8_t(got.spare & ~CHAIN_LIVE) == want.spare && got.spare2 == want.spare2)) &&
                 (want.kind == K_LOCAL ? uint32_t(want.value) < locals : cell_ok(0, want.value)) &&
                 (!head || !got.word || cell_ok(0, got.word));
            head = false;
            ++steps_seen;
        });
        return ok;
    };
    auto node_is = [&](int32_t i, FormKind k) { return i >= 0 && uint32_t(i) < h->n_nodes && nodes[i].kind == k; };
    if (n_ins == 0 || ins[n_ins - 1].op != I_RETURN) return "the instructions do not end with the body's end";
    for (int32_t pc = 0; pc < n_ins; ++pc) {
        const FormIns& in = ins[pc];
        if (in.op > I_RETURN) return "an instruction of no known kind";
        bool uses_expr = in.op != I_JUMP && in.op != I_RESET && in.op != I_SEQ1 && in.op != I_SEQ1_END &&
                         in.op != I_SEQ0 && in.op != I_RETURN;
        if (uses_expr && (in.x < 0 || uint32_t(in.x) >= h->n_exprs)) return "an instruction of an expression out of range";
        bool operand = in.op == I_PUSH || in.op == I_OP || in.op == I_SEQ1 || in.op == I_SEQ1_END;
        if (operand && (in.kind < K_LIT || in.kind > K_WORD)) return "an operand instruction of another kind";
        if (operand && (in.kind == K_LOCAL ? in.a < 0 || uint32_t(in.a) >= locals : !cell_ok(in.copy, in.a)))
            return "an operand out of the form's cells or the frame";
        switch (in.op) {
        case I_CALL:
        case I_CALL1: {
            if (!node_is(in.b, K_CALL) || in.kind != nodes[in.b].b || (in.op == I_CALL1) != (in.kind == 1))
                return "a call instruction without its call node";
            uint32_t at = uint32_t(in.s);
            for (int32_t k = 0; k < nodes[in.b].b; ++k)
                if (in.s < 0 || !chain_ok(nodes[in.b].a + k, in.copy, &at)) return "a chain's steps differ from its nodes";
            break;
        }
        case I_COND: {
            if (!node_is(in.b, K_COND) || !pc_ok(in.a) || ins[in.a].op != I_COND_END || (in.c != -1 && !pc_ok(in.c)))
                return "a conditional's blocks or end out of place";
            {
                Cell t = make_logic(true), f = make_logic(false);
                uint32_t native = uint32_t(nodes[in.b].b);
                if (int32_t(in.kind) != conditional_branch(native, &t) || int32_t(in.flag) != conditional_branch(native, &f) ||
                    in.spare != (native == NATIVE_EITHER))
                    return "a conditional's branches are not its native's";
            }
            if (ins[in.a].flag && (in.a + 1 >= n_ins || ins[in.a + 1].op != I_RETURN || !ins[in.a + 1].flag))
                return "a conditional's end taken for the body's end is not followed by it";
            uint32_t at = uint32_t(in.s);
            if (in.s < 0 || !chain_ok(nodes[in.b].a, in.copy, &at)) return "a chain's steps differ from its nodes";
            break;
        }
        case I_JUMP: if (!pc_ok(in.a)) return "a jump out of the instructions"; break;
        case I_OP:
        case I_OP_PAREN:
            if (!node_is(in.c, K_OP) || !cell_ok(in.copy, in.b)) return "an operator instruction without its operator";
            break;
        case I_OP_PAREN_END:
            if (!cell_ok(in.copy, in.b) || !cell_ok(in.copy, in.a - 1)) return "an operator's end out of the form's cells";
            if (in.flag && (pc + 1 >= n_ins || ins[pc + 1].op != I_COND_END || !ins[pc + 1].flag))
                return "an operator's end taken for the body's end is not followed by it";
            break;
        case I_EXPR_END: if (!cell_ok(in.copy, in.a)) return "an expression's end out of the form's cells"; break;
        case I_SEQ1: if (!pc_ok(in.c) || in.b < 0 || uint32_t(in.b) >= h->n_series) return "a one-operand sequence out of place"; break;
        case I_SEQ1_END:
            if (!pc_ok(in.c) || in.b < 0 || uint32_t(in.b) >= h->n_series || !in.flag || ins[in.c].op != I_COND_END ||
                !ins[in.c].flag)
                return "a one-operand block ending the body out of place";
            break;
        case I_RESET: if (in.kind > BASE_ABOVE) return "a sequence base of no known kind"; break;
        default: break;
        }
    }
    if (steps_seen != h->n_steps) return "steps no call or conditional has";
    bool words_now = h->words_epoch == g_code_epoch && h->words_cycles == g_collector_cycles;
    for (uint32_t k = 0; k < h->n_steps; k += 1 + steps[k].ops) {
        if (!(steps[k].spare & CHAIN_LIVE)) continue;
        if (steps[k].ops != 1 || !(steps[k].spare & (CHAIN_ADD | CHAIN_COMPARE)))
            return "a chain taken inline that is no inline case";
        if (!settled || !words_now) continue;
        const FormWord& fw = words[steps[k + 1].word];
        const Cell* v;
        std::memcpy(&v, fw.value, sizeof v);
        if (!v || fw.info != steps[k + 1].ops) return "a chain taken inline whose operator word holds another, the stamp unmoved";
    }
    for (uint32_t k = 0; k < h->n_exprs; ++k) {
        const FormExpr& e = exprs[k];
        if (e.sid < 0 || uint32_t(e.sid) >= h->n_series || !pc_ok(e.end) || e.base > BASE_ABOVE)
            return "an expression entry out of place";
    }
    for (uint32_t k = 0; k < h->n_nodes; ++k) {
        const FormWord& fw = words[k];
        if (!fw.cell) continue;
        FormKind kind = FormKind(nodes[k].kind);
        if (kind != K_OP && kind != K_CALL && kind != K_COND) return "a word entry of a node without a word";
        if (fw.cell < FORM_FIRST_REF || fw.cell >= n_cells || !cells[fw.cell].is(T_WORD)) return "a word entry out of the form's cells";
        if (!settled || !words_now) continue;
        if (fw.frame != stack_frame_symbol(cells + fw.cell) || fw.ctx != cells[fw.cell].data1)
            return "a word entry names another frame, the stamp unmoved";
        const Cell* v;
        std::memcpy(&v, fw.value, sizeof v);
        if (!v) continue;
        if (v != peek_word_value(cells + fw.cell) || fw.info != form_word_info(nodes[k], v))
            return "a word entry holds what its word no longer holds, the stamp unmoved";
        // a call's callee form: the code cell of the function the word holds, and while that cell
        // holds the form kept, the form's head
        Cell* more;
        FormHead* callee;
        std::memcpy(&more, fw.more, sizeof more);
        std::memcpy(&callee, fw.head, sizeof callee);
        if (!more) continue;
        if (kind != K_CALL || !fw.info || !fw.form || more != node_series(fn_more(v))->cell_at(MORE_CODE))
            return "a call's callee entry names another code cell, the stamp unmoved";
        if (more->is(T_BLOCK) && series_node(more) == fw.form && callee != form_head(fw.form))
            return "a call's callee entry holds another form's head, the stamp unmoved";
    }
    return nullptr;
}

} // namespace

bool form_audit(const Cell* fn, bool settled, const char** reason) {
    auto bad = [&](const char* what) {
        *reason = what;
        return false;
    };
    *reason = nullptr;
    if (!fn->is(T_FUNCTION)) return true;
    Node more = fn_more(fn);
    if (!audit_live(more, sizeof(Cell)) || cell_count(node_series(more)) < FUNCTION_MORE_CELLS)
        return bad("the more block is gone or short");
    const Cell* st = node_series(more)->cell_at(MORE_CODE);
    if (st->is(T_UNSET) || st->is(T_NONE)) return true;
    if (st->is(T_INTEGER)) return cell_integer(st) == 0 || cell_integer(st) == 1 ? true : bad("a call count other than 0 or 1");
    if (!st->is(T_BLOCK)) return bad("cell 2 holds neither a form nor a call count");
    Node form = series_node(st);
    if (!audit_live(form, sizeof(Cell)) || series_index(st) != 0) return bad("the form block is gone or not at its head");
    Series* fs = node_series(form);
    uint32_t n_cells = cell_count(fs);
    const Cell* cells = fs->cells();
    if (n_cells < FORM_FIRST_REF || !cells[0].is(T_BINARY) || series_index(cells) != 0 || !audit_live(series_node(cells), 1))
        return bad("the form block has no head binary");
    if (!cells[FORM_FN_CELL].is(T_FUNCTION)) return bad("the form block has no function value");
    Series* bs = node_series(series_node(cells));
    if (bs->used() < sizeof(FormHead)) return bad("the head binary is short");
    const FormHead* h = reinterpret_cast<const FormHead*>(bs->head_ptr());
    if (h->n_series == 0 || h->n_nodes == 0 || h->n_nodes > FORM_MAX_NODES + FORM_MAX_COPIES + 64 ||
        h->n_series > FORM_MAX_COPIES)
        return bad("the head counts no series or no node, or more than a form holds");
    if (bs->used() != sizeof(FormHead) + h->n_series * sizeof(FormSeries) + h->n_nodes * sizeof(FormNode) +
                          h->n_ins * sizeof(FormIns) + h->n_exprs * sizeof(FormExpr) +
                          uint64_t(h->n_steps) * sizeof(FormStep) + h->n_nodes * sizeof(FormWord))
        return bad("the head binary's size does not fit its counts");
    auto offset = [&](const void* p) { return uint32_t(static_cast<const char*>(p) - reinterpret_cast<const char*>(h)); };
    {
        FormHead* m = const_cast<FormHead*>(h);
        if (h->at_nodes != offset(form_nodes(m)) || h->at_ins != offset(form_ins(m)) ||
            h->at_steps != offset(form_steps(m)) || h->at_words != offset(form_words(m)))
            return bad("the head's offsets do not fit its counts");
    }
    const FormSeries* ss = reinterpret_cast<const FormSeries*>(h + 1);
    uint32_t ref = FORM_FIRST_REF;
    for (uint32_t k = 0; k < h->n_series; ++k) {
        if (ss[k].ref != ref || ref + 1 + uint64_t(ss[k].count) > n_cells) return bad("a series entry's cells out of place");
        const Cell* r = cells + ref;
        if (!(r->is(T_BLOCK) || (k > 0 && r->is(T_PAREN))) || !audit_live(series_node(r), sizeof(Cell)))
            return bad("a compiled series is gone or of another kind");
        if (ss[k].copy != int32_t(ref + 1) - int32_t(series_index(r))) return bad("a series entry's copies out of place");
        if (k == 0 ? ss[k].parent != -1
                   : ss[k].parent < 0 || uint32_t(ss[k].parent) >= k || ss[k].pos < int32_t(series_index(cells + ss[ss[k].parent].ref)) ||
                         ss[k].pos >= int32_t(series_index(cells + ss[ss[k].parent].ref) + ss[ss[k].parent].count) ||
                         std::memcmp(cells + ss[ss[k].parent].copy + ss[k].pos, r, sizeof(Cell)))
            return bad("a nested series is not the cell its parent holds");
        ref += 1 + ss[k].count;
    }
    if (ref != n_cells) return bad("the form block's length does not fit its series");
    Node ctx = cells[FORM_FN_CELL].data1;
    if (ctx && !audit_live(ctx, sizeof(Cell))) return bad("the function's context is gone");
    FormAuditPass pass{h, ss, reinterpret_cast<const FormNode*>(ss + h->n_series), cells,
                       ctx ? context_word_count(ctx) : 0};
    if (h->root != h->n_nodes - 1 || !pass.seq(int32_t(h->root), 0)) return bad(pass.why ? pass.why : "the root is no sequence");
    for (uint32_t i = 0; i < h->n_nodes; ++i)
        if (!(pass.seen[i / 64] & (uint64_t(1) << (i % 64)))) return bad("a node not reached from the root");
    if (const char* why = audit_code(const_cast<FormHead*>(h), cells, n_cells, pass.locals, settled)) return bad(why);
    if (settled && h->epoch == g_code_epoch && !form_matches(form, fn))
        return bad("the code changed, the code epoch did not move");
    return true;
}

// ---- Paths ---------------------------------------------------------------------------------------

int32_t eval_path(const Cell* path_in, const Cell* code_in, int32_t pos, int32_t end, bool arg,
                  bool get, const Cell* set_value) {
    Rooted path(*path_in);
    Rooted code(code_in ? *code_in : make_none());
    Rooted setv(set_value ? *set_value : make_unset());
    bool set = set_value != nullptr;
    int32_t head = int32_t(series_index(path.get()));
    int32_t plen = code_limit(path.get(), -1);
    if (head >= plen) fire_error(Err::EmptyPath);
    // rooted: the enter event's callback may renumber the node of the word's context
    Rooted first(*code_at(path.get(), head));
    if (!first->is(T_WORD)) fire_error(Err::WordFirst, path.get());
    if (g_interp.tracing) fire_event(EV_ENTER, path.get(), head, nullptr, nullptr);
    const Cell* hv = word_get(first.get());
    if (is_any_function(hv->type()) && !hv->is(T_OP)) {
        if (get) fire_error(Err::InvalidPathGet, path.get());
        if (set) fire_error(Err::InvalidPathSet, path.get());
        Cell fn = *hv;
        pos = eval_code(&fn, code.get(), pos, end, true, first.get(), path.get(), head + 1);
        if (g_interp.tracing) fire_event(EV_EXIT, path.get(), plen, nullptr, stack_top());
        if (!arg) stack_set_result(stack_top());
        return pos;
    }
    if (hv->is(T_UNSET)) fire_error(Err::UnsetPath, path.get(), first.get());
    // the current value and the previous container live on the stack
    uint32_t cur_i = stack_index(stack_push(hv));
    uint32_t prev_i = stack_index(stack_push(&g_none_cell));
    uint32_t prev_el_i = stack_index(stack_push(first.get()));
    for (int32_t k = head + 1; k < plen; ++k) {
        if (g_interp.tracing) fire_event(EV_FETCH, path.get(), k, nullptr, code_at(path.get(), k));
        Cell el = *code_at(path.get(), k);
        if (el.is(T_PAREN)) {
            eval(&el, false);
            el = *stack_top();
            stack_pop(1);
        } else if (el.is(T_GET_WORD)) {
            el = *word_get(&el);
        }
        if (el.is(T_UNSET)) {
            Cell pe = *code_at(path.get(), k);
            fire_error(Err::InvalidPath, path.get(), &pe);
        }
        uint32_t el_i = stack_index(stack_push(&el));
        bool last = k + 1 == plen;
        Cell* cur = stack_at_index(cur_i);
        EvalPathFn f = eval_path_fn(cur, &el, path.get(), k - head);   // raises for a type without path access
        Cell parent_before = *cur;
        PathStep step{stack_at_index(el_i), last && set ? setv.get() : nullptr, path.get(),
                      stack_at_index(prev_i), stack_at_index(prev_el_i), k - head, last, false, true};
        f(stack_at_index(cur_i), step);
        *stack_at_index(prev_i) = parent_before;
        *stack_at_index(prev_el_i) = *stack_at_index(el_i);
        g_stack.top = stack_at_index(el_i);
        if (g_interp.tracing) fire_event(EV_PUSH, path.get(), k, nullptr, stack_at_index(cur_i));
        Cell* now = stack_at_index(cur_i);
        if (!get && !set && is_any_function(now->type()) && !now->is(T_OP)) {
            Cell fn = *now;
            Cell object = *stack_at_index(prev_i);
            Cell name = *stack_at_index(prev_el_i);   // the element that selected the function
            g_stack.top = stack_at_index(cur_i);
            pos = eval_code(&fn, code.get(), pos, end, true, &name, path.get(), k + 1, &object);
            Cell result = *stack_top();
            *stack_at_index(cur_i) = result;
            g_stack.top = stack_at_index(cur_i) + 1;
            if (g_interp.tracing) fire_event(EV_EXIT, path.get(), plen, nullptr, stack_top());
            if (!arg) stack_set_result(stack_top());
            return pos;
        }
    }
    g_stack.top = stack_at_index(cur_i) + 1;
    if (g_interp.tracing) fire_event(EV_EXIT, path.get(), plen, nullptr, stack_top());
    if (!arg) stack_set_result(stack_top());
    return pos;
}

} // namespace kel
