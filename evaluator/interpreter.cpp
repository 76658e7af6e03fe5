// The interpreter's walk: block evaluation, argument fetching, calls and paths (the other engines
// are listed in evaluator/interpreter-internal.h; the trace events and the evaluators that run
// while tracing is on are in evaluator/trace.cpp).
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
// A function! body called again and again runs by a compiled form of it (evaluator/form-layout.h),
// which gives what the walk gives and hands over to the walk for anything else.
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

uintptr_t g_guard_floor = UINTPTR_MAX;

namespace {

// The current code outside any block evaluation.
Cell s_no_code{T_UNSET, 0, 0, 0};

} // namespace

Cell* g_current_code = &s_no_code;

uint32_t g_code_epoch = 1;

namespace {


// ---- Code access ------------------------------------------------------------------------------

// code_series, cell_count, code_at and code_limit: evaluator/interpreter-internal.h.


// ---- Typesets ---------------------------------------------------------------------------------

// typeset_has and typeset_add come from datatypes/scalars.h.
inline void typeset_union(Cell* ts, const Cell* other) {
    uint32_t* w = typeset_words(ts);
    const uint32_t* o = typeset_words(other);
    w[0] |= o[0];
    w[1] |= o[1];
    w[2] |= o[2];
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


// The typeset of one spec type block: each word's value (a datatype! or typeset!) adds its types;
// a word with no such value lets every type through (its definition may not be loaded yet).
Cell typeset_from_spec_block(const Cell* block) {
    Cell ts{T_TYPESET, 0, 0, 0};
    Series* s = node_series(series_node(block));
    uint32_t n = s->length();
    for (uint32_t i = series_index(block); i < n; ++i) {
        const Cell* c = s->cell_at(i);
        if (c->is(T_DATATYPE)) { typeset_add(&ts, datatype_get(c)); continue; }
        if (c->is(T_TYPESET)) { typeset_union(&ts, c); continue; }
        if (!c->is(T_WORD)) continue;
        const Cell* v = peek_word_value(c);
        if (v && v->is(T_DATATYPE)) typeset_add(&ts, datatype_get(v));
        else if (v && v->is(T_TYPESET)) typeset_union(&ts, v);
        else return any_typeset();
    }
    return ts;
}

// ---- Function values ----------------------------------------------------------------------------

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
            if (!cell_same_payload(e, &any))
                any_value = false;
        }
    }
    int32_t locals = func_like && n < n_entries ? cell_integer(cs->cell_at(n)) : 0;
    if (refines > MAX_REFINEMENTS || n_args > SUMMARY_ARGS_MASK || locals < 0 ||
        uint32_t(locals) > SUMMARY_LOCALS_MASK)
        plain = false;
    if (!plain) return SUMMARY_VALID;
    bool conditional = false;
    if (native && is_conditional(function_table_index(fn)) && all_eval && refines == 0 &&
        n_args == (function_table_index(fn) == NATIVE_EITHER ? 3u : 2u)) {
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
            if (symbol_resolve(word_symbol(&c)) != symbol_resolve(s_return)) fire_error(Err::BadFuncDef, &c);
            kind = KIND_RETURN;
            break;
        }
        case T_REFINEMENT: {
            static uint32_t s_local = 0;
            if (!s_local) s_local = symbol_make("local");
            if (symbol_resolve(word_symbol(&c)) == symbol_resolve(s_local)) {
                // the function context holds `local` itself too: its frame slot comes first
                in_locals = true;
                if (!native_like) ++locals;
                continue;
            }
            Cell r = c;
            word_set_index(&r, native_like ? ++refinements : 0);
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
    args_cache_set_summary(cache.get(), cache_summary(cache.get(), !native_like, &fn, call_type(&fn) == T_NATIVE));
    // The more block may have moved; store through its node.
    Node more = fn_more(&fn);
    if (more && cell_count(node_series(more)) > 1) *node_series(more)->cell_at(1) = cache.value;
    // the summary forms take a call of the function's word by is there now (g_word_changes)
    ++g_word_changes;
    return cache.value;
}

} // namespace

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

namespace {


// ---- Native-stack guard ----------------------------------------------------------------------

constexpr uintptr_t NATIVE_STACK_RESERVE = uintptr_t(8) << 20;   // 8 MiB kept for error handling

} // namespace

Cell* interp_current_code() { return g_current_code; }

void interpreter_init() {
    g_interp = InterpState{};
    g_current_code = &s_no_code;
    g_guard_floor = g_runtime_stack.low ? g_runtime_stack.low + NATIVE_STACK_RESERVE : UINTPTR_MAX;
    form_runs_init();
    library_inline_init();
    trace_init();
}

// The lowest address the guard lets evaluation reach. On the runtime thread it lies the reserve
// above its stack's usable end; on any other thread (unit tests evaluate on their own main
// thread) the system's figures for that thread are used, keeping a quarter of its stack.
uintptr_t native_stack_floor() {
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
// position below g_guard_floor is looked at closer.
[[gnu::always_inline]] inline void native_stack_guard() {
    char probe;
    if (reinterpret_cast<uintptr_t>(&probe) < g_guard_floor) [[unlikely]] interp_check_native_stack();
}


template <bool infix, bool function>
int32_t eval_code_plain(const Cell* fn_in, const Cell* code, int32_t pos, int32_t end, bool arg,
                        const Cell* name_in, TypeId ct, uint32_t summary);
int32_t eval_conditional(const Cell* fn_in, const Cell* code, int32_t pos, int32_t end, bool arg,
                         const Cell* name_in, uint32_t summary);
// eval_code_plain with the function! case apart from the native! and action! one. name: the call's
// name, a word! (name_or_anon).
template <bool infix>
inline int32_t eval_code_plain_any(const Cell* fn, const Cell* code, int32_t pos, int32_t end,
                                   bool arg, const Cell* name, TypeId ct,
                                   uint32_t summary) {
    if (ct == T_FUNCTION)
        return eval_code_plain<infix, true>(fn, code, pos, end, arg, name, ct, summary);
    if (!infix && (summary & SUMMARY_CONDITIONAL))
        return eval_conditional(fn, code, pos, end, arg, name, summary);
    return eval_code_plain<infix, false>(fn, code, pos, end, arg, name, ct, summary);
}


// eval_infix once the operator v was found at pos. While tracing is off, an operator of
// op_fast_selector whose right operand is a literal or a readable word is computed inline
// (infix_compute), else with a numeric left operand through infix_operands; every other case is
// the general call.
} // namespace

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
            // `//` on integers, its right operand a literal or a readable word: nothing runs
            if (sel < 0 && left->is(T_INTEGER)) {
                const Cell* right = w + 1;
                if (right->is(T_WORD)) right = peek_word_value(right);
                if (right && modulo_integer_inline(v, left, right, left)) {
                    pos += 2;
                    if (!(v = op_at(code, pos, lim))) break;
                    continue;
                }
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

namespace {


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
    uint32_t s = symbol_resolve(word_symbol(issue));
    if ((s == symbol_resolve(sym(Sym::System)) || s == symbol_resolve(sym(Sym::SystemGlobal))) &&
        pos < lim && code_at(code, pos)->is(T_BLOCK))
        fire_error(Err::KelSystem);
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
            pos = eval_code_plain_any<false>(v, code, pos, end, true, &value, t, summary);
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

int32_t walk_expression_rest(const Cell* code, Cell* base, int32_t from, uint32_t sets, const Cell* set_path,
                             bool last_infix) {
    int32_t pos = eval_infix(code, from, -1);
    if (set_path) {
        // as expression's set-path case ends
        uint32_t vi = stack_index(stack_top());
        Rooted v(*stack_at_index(vi));
        eval_path(set_path, code, pos, -1, true, false, v.get());
        Cell* at = stack_at_index(vi);
        at[0] = *v.get();
        g_stack.top = at + 1;
        return eval_infix(code, pos, -1);
    }
    // the set-words' stores, as expression's set-word case ends
    uint32_t wi = stack_index(base);
    for (uint32_t k = sets; k-- > 0;) {
        Cell* slot = stack_at_index(wi + k);
        if (slot[1].is(T_UNSET)) [[unlikely]] fire_error(Err::NeedValue, slot);
        set_word_value(slot, slot + 1);
        slot = stack_at_index(wi + k);
        slot[0] = slot[1];
        g_stack.top = slot + 1;
        if (k > 0 || last_infix) pos = eval_infix(code, pos, -1);
    }
    return pos;
}

int32_t walk_first(const Cell* block, int32_t start, Cell* base, int32_t from, uint32_t sets, const Cell* set_path) {
    Rooted current(*block);
    CodeGuard guard(current.get());
    series_set_index(current.get(), uint32_t(start));
    if (from >= 0) return walk_expression_rest(current.get(), base, from, sets, set_path);
    g_stack.top = base;
    return expression(current.get(), start, -1, code_limit(current.get(), -1), false, true, false);
}

void walk_rest(const Cell* block, int32_t start, Cell* base, int32_t from, uint32_t sets) {
    Rooted current(*block);
    CodeGuard guard(current.get());
    const Cell* code = current.get();
    int32_t pos = walk_first(code, start, base, from, sets);
    for (;;) {
        int32_t lim = code_limit(code, -1);
        if (pos >= lim) break;
        g_stack.top = base;
        series_set_index(current.get(), uint32_t(pos));
        pos = expression(code, pos, -1, lim, false, true, false);
    }
}

int32_t walk_reduce_first(const Cell* block, int32_t start, Cell* base, int32_t from, uint32_t sets, ValueSink* sink,
                          const Cell* set_path) {
    Rooted code(*block);
    int32_t pos;
    if (from < 0) {
        if (start >= code_limit(code.get(), -1)) return start;
        g_stack.top = base;
        pos = expression(code.get(), start, -1, code_limit(code.get(), -1), false, true, false);
    } else {
        pos = walk_expression_rest(code.get(), base, from, sets, set_path);
    }
    sink->put(g_stack.top - 1);
    return pos;
}

void walk_reduce_rest(const Cell* block, int32_t start, Cell* base, int32_t from, uint32_t sets, ValueSink* sink) {
    Rooted code(*block);
    if (from < 0 && start >= code_limit(code.get(), -1)) return;
    int32_t pos = walk_reduce_first(code.get(), start, base, from, sets, sink);
    for (;;) {
        int32_t lim = code_limit(code.get(), -1);
        if (pos >= lim) break;
        g_stack.top = base;
        pos = expression(code.get(), pos, -1, lim, false, true, false);
        sink->put(g_stack.top - 1);
    }
}

int32_t walk_step(const Cell* block, int32_t start, Cell* base, int32_t from, uint32_t sets, const Cell* set_path) {
    Rooted code(*block);
    if (from < 0) {
        g_stack.top = base;
        return expression(code.get(), start, -1, code_limit(code.get(), -1), false, false, false);
    }
    int32_t pos = walk_expression_rest(code.get(), base, from, sets, set_path);
    // as expression ends when its value is the frame's
    stack_set_result(stack_top());
    if (g_interp.tracing) fire_event(EV_EXPR, code.get(), pos, nullptr, g_stack.arguments);
    return pos;
}

void walk_any_rest(const Cell* block_in, int32_t pos, bool all) {
    Rooted block(*block_in);
    for (;;) {
        if (truthy(stack_top()) != all) {
            stack_set_result(all ? &g_none_cell : stack_top());
            return;
        }
        Cell v = *stack_top();
        stack_pop(1);
        if (all) *g_stack.arguments = v;
        if (pos >= int32_t(value_series(block.get())->length())) {
            if (!all) stack_set_result(&g_none_cell);
            return;
        }
        pos = eval_step(block.get(), pos, -1, true);
    }
}

int32_t eval_plain_step(const Cell* code, int32_t pos, Cell* out) {
    int32_t lim = code_limit(code, -1);
    if (g_interp.tracing || pos >= lim) return -1;
    const Cell* v = plain_operand(code_at(code, pos));
    if (!v || op_at(code, pos + 1, lim)) return -1;
    *out = *v;
    return pos + 1;
}

namespace {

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
// The block loop.
template <bool to_result>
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
        series_set_index(current.get(), uint32_t(pos));
        pos = expression(code, pos, -1, lim, false, true, false);
        lim = code_limit(code, -1);
        if (pos >= lim) break;
        g_stack.top = base;
    }
    if constexpr (to_result) stack_set_result(g_stack.top - 1);
}
} // namespace
template <bool to_result>
void eval_pushed(const Cell* block) { eval_pushed_inline<to_result>(block); }
template void eval_pushed<true>(const Cell*);
template void eval_pushed<false>(const Cell*);
namespace {
// eval_pushed with its one-value case inline (the conditional's chosen block).
template <bool to_result>
[[gnu::always_inline]] inline void eval_pushed_short(const Cell* block) {
    if (!eval_one_plain<to_result>(block, int32_t(series_index(block)), code_limit(block, -1)))
        eval_pushed<to_result>(block);
}
} // namespace
void eval_body_in_frame(const Cell* block) { eval_pushed<true>(block); }

void eval_repeated(const Cell* block) {
    Cell body = body_word();
    stack_mark_eval(&body);
    if (g_interp.tracing) [[unlikely]] eval_in_frame_traced(block);
    else eval_pushed<true>(block);
    unwind_frame(false, false);
}

// ---- Calls ------------------------------------------------------------------------------------------

namespace {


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

// eval_function_body for a traced call (run_traced_function_body, evaluator/trace.cpp).
void eval_function_body_traced(const Cell* body, bool library, const CallFrame* marked_top) {
    eval_function_body<true>(body, library, marked_top);
}

namespace {


// What opens every function body: the context's frame reference, the return mark on the
// function's frame (not for a library function, *library); returns the call top just after that
// frame.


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

} // namespace

void check_arg_type(const ArgContext& ac, const Cell* entry, const Cell* value, uint32_t arg_no) {
    if (typeset_has(entry, value->type())) return;
    Cell n = name_or_anon(ac.name);
    Cell dt = make_datatype(value->type());
    Cell w = arg_word(ac.fn, arg_no);
    fire_error(Err::ExpectArg, &n, &dt, &w);
}

void call_native_code(const Cell* fn, TypeId ct, const int32_t* refs) {
    uint32_t idx = function_table_index(fn);
    NativeFn f = nullptr;
    if (ct == T_NATIVE) f = idx >= 1 && idx <= NATIVES_TABLE_SLOTS ? g_natives[idx - 1] : nullptr;
    else if (ct == T_ACTION) f = idx >= 1 && idx <= ACTION_COUNT ? g_action_entries[idx - 1] : nullptr;
    else if (ct == T_ROUTINE) f = routine_entry(routine_table_index(fn));
    else return;
    if (!f) fire_error(Err::NotDone);
    f(false, refs);
}

namespace {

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
    uint32_t summary = args_cache_summary(cache);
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
        if (ct == T_ACTION && block_action_fast(function_table_index(ac.fn), g_stack.arguments)) return pos;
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

// (inlined into both callers: eval_arguments is the walk's every general call)
[[gnu::always_inline]] inline void ArgFrame::read_layout() {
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

[[gnu::always_inline]] inline void ArgFrame::number_entries() {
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
            active = logic_get(&v);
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
    uint32_t sym = symbol_resolve(word_symbol(el));
    uint32_t rnum = 0;
    for (uint32_t k = 0; k < n; ++k) {
        const Cell* e = entry_at(k);
        if (!e->is(T_REFINEMENT)) continue;
        ++rnum;
        if (symbol_resolve(word_symbol(e)) != sym) continue;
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
[[gnu::always_inline]] inline int32_t ArgFrame::finish() {
    if (func_like) {
        for (int32_t k = 0; k < locals; ++k) *stack_push_slot() = make_none();
    }
    if (g_interp.tracing) fire_event(EV_CALL, ac.code, pos, ac.name, ac.fn);
    if (!func_like) {
        g_stack.arguments = stack_at_index(base_i);
        call_native_code(ac.fn, ct, refs);
    }
    return pos;
}

} // namespace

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


namespace {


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
        int32_t branch = conditional_branch(function_table_index(f), base);
        if (branch == 0) stack_set_result(&g_none_cell);
        else if (g_interp.tracing) [[unlikely]] eval_in_frame_traced(blocks + (branch - 1));
        else eval_pushed_short<true>(blocks + (branch - 1));   // copied before anything runs
    } else {
        for (uint32_t i = 1; i < n_args; ++i)
            pos = take_plain_arg<false>(f, code, pos, end, name.get(), i, summary, false, entries,
                                        cycles);
        g_stack.arguments = base;
        conditional_in_frame(function_table_index(f), base);   // true: f is if, unless or either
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
                        const Cell* name_in, TypeId ct, uint32_t summary) {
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
        open_function_frame(name.get(), function_context(fn));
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
        run_function_body(fn, name.get(), 0);
        unwind_frame(false, true);
    } else {
        g_stack.arguments = base;
        if (ct == T_NATIVE ? !conditional_in_frame(function_table_index(fn), g_stack.arguments)
                           : !(ct == T_ACTION && block_action_fast(function_table_index(fn), g_stack.arguments)))
            call_native_code(fn, ct, NO_REFINEMENTS.data());
        unwind_frame(false, false);
    }
    return finish_plain_call<infix>(f, pos, arg);
}


} // namespace

int32_t walk_call_rest(Cell* f, const Cell* code, int32_t pos, const Cell* name, uint32_t i, bool partial) {
    TypeId ct = f->type();
    bool routine = ct == T_ROUTINE;
    uint32_t summary = routine ? routine_call_summary(f) : plain_call_summary(f, ct);
    const Cell* entries = nullptr;
    uint32_t cycles = 0;
    if (partial) {
        // as take_plain_arg ends once its eval_arg has the call's value
        pos = eval_infix(code, pos, -1);
        const Cell* top = g_stack.top - 1;
        if ((summary & SUMMARY_ANY_VALUE) ? top->is(T_UNSET) : !typeset_has(cache_entry(f, i), top->type()))
            [[unlikely]] plain_arg_type_error(f, code, -1, name, false, i, top);
        ++i;
    }
    for (uint32_t n = summary & SUMMARY_ARGS_MASK; i < n; ++i)
        pos = take_plain_arg<false>(f, code, pos, -1, name, i, summary, false, entries, cycles);
    if (ct == T_FUNCTION) {
        uint32_t locals = (summary >> SUMMARY_LOCALS_SHIFT) & SUMMARY_LOCALS_MASK;
        for (uint32_t k = 0; k < locals; ++k) *stack_push_slot() = make_none();
        run_function_body(f, name, 0);
        unwind_frame(false, true);
    } else {
        g_stack.arguments = f + 1;
        if (ct == T_NATIVE ? !conditional_in_frame(function_table_index(f), g_stack.arguments)
                           : !(ct == T_ACTION && block_action_fast(function_table_index(f), g_stack.arguments)))
            call_native_code(f, ct, NO_REFINEMENTS.data());
        unwind_frame(false, false);
        // (a routine's call is eval_code's general one, which ends with the return event)
        if (routine && g_interp.tracing) [[unlikely]] fire_event(EV_RETURN, code, pos, name, g_stack.top - 1);
    }
    return finish_plain_call<false>(f, pos, true);
}

int32_t walk_refine_rest(Cell* f, const Cell* code_in, int32_t pos, const Cell* name_in, const Cell* path_in,
                         const uint32_t* taken, uint32_t m, int32_t plen, uint32_t i, bool partial) {
    Rooted code(*code_in), name(*name_in), path(path_in ? *path_in : g_none_cell);
    TypeId ct = call_type(f);
    bool func_like = is_func_like(ct);
    Rooted cache(interp_args_cache(f));
    ArgContext ac{f, code.get(), -1, name.get(), false, CALL_NORMAL};
    ArgFrame frame(ac, cache.get(), ct, func_like, pos);
    frame.read_layout();
    frame.number_entries();
    Cell* base = stack_at_index(frame.base_i);
    uint32_t slots = 0;
    for (uint32_t e = 0; e < frame.n; ++e)
        if (!(frame.entry_at(e)->is(T_TYPESET) && (frame.entry_at(e)->header & KIND_MASK) == KIND_RETURN)) ++slots;
    if (!partial) g_stack.top = base + (func_like ? slots : i);
    // the refinements the path names from the m-th on are switched on by the walk as it reaches
    // them: off until then
    if (func_like)
        for (uint32_t e = 0; e < frame.n; ++e)
            if (frame.entry_at(e)->is(T_REFINEMENT)) base[frame.func_slot(e)] = make_logic(false);
    uint32_t c = 0;   // arguments passed
    auto argument = [&](uint32_t e) {
        if (c < i) {
            ++c;
            return;
        }
        if (c == i && partial) {
            // as take ends once its expression has the value so far
            frame.pos = eval_infix(code.get(), frame.pos, -1);
            Cell entry = *frame.entry_at(e);
            check_arg_type(ac, &entry, stack_top(), frame.arg_number(e));
            if (func_like) {
                Cell v = *stack_top();
                stack_pop(1);
                base[frame.func_slot(e)] = v;
            }
            ++c;
            return;
        }
        frame.take(e, true);
        ++c;
    };
    // the arguments of the refinement at entry k, or the leading ones (k = -1)
    auto arguments_after = [&](int32_t k) {
        for (uint32_t e = uint32_t(k + 1); e < frame.n; ++e) {
            const Cell* a = frame.entry_at(e);
            if (a->is(T_REFINEMENT)) break;
            if ((a->header & KIND_MASK) == KIND_RETURN) continue;
            argument(e);
        }
    };
    arguments_after(-1);
    // (no path: a call by the word alone, no refinement given)
    int32_t head = path_in ? int32_t(series_index(path.get())) : 0;
    int32_t lim = !path_in ? 0 : m ? plen : code_limit(path.get(), -1);
    for (uint32_t j = 0; head + 1 + int32_t(j) < lim; ++j) {
        if (j >= m) {
            Cell el = *code_at(path.get(), head + 1 + int32_t(j));
            if (el.is(T_WORD)) frame.activate(&el, true);
            else if (el.is(T_GET_WORD)) frame.activate(&el, truthy(word_get(&el)));
            else fire_error(Err::BadRefine, &el);
            continue;
        }
        uint32_t rnum = 0, k = 0;
        for (; k < frame.n; ++k) {
            const Cell* e = frame.entry_at(k);
            if (!e->is(T_REFINEMENT)) continue;
            ++rnum;
            if (symbol_resolve(word_symbol(e)) == taken[j]) break;
        }
        if (k >= frame.n) runtime_quit(RT_NO_SWITCH, 0);   // the form found it there
        frame.used[rnum - 1] = true;
        if (func_like) base[frame.func_slot(k)] = make_logic(true);
        else frame.refs[rnum - 1] = int32_t(c);
        arguments_after(int32_t(k));
    }
    pos = frame.finish();
    if (ct == T_FUNCTION) {
        call_function(f, 0, name.get(), 0);
        stack_unwind_restore();
    } else {
        if (ct == T_ROUTINE) call_native_code(f, T_ROUTINE, NO_REFINEMENTS.data());
        stack_unwind();
    }
    if (g_interp.tracing) fire_event(EV_RETURN, code.get(), pos, name.get(), stack_top());
    f[0] = *stack_top();
    g_stack.top = f + 1;
    return pos;
}

int32_t eval_code(const Cell* fn_in, const Cell* code_in, int32_t pos, int32_t end, bool arg,
                  const Cell* name_in, const Cell* path, int32_t path_pos, const Cell* object,
                  int32_t mode, bool infix) {
    if (!path && mode == CALL_NORMAL && !g_interp.tracing) {
        if (uint32_t summary = plain_call_summary(fn_in)) {
            Cell name = name_or_anon(name_in);
            if (infix)
                return eval_code_plain_any<true>(fn_in, code_in, pos, end, arg, &name,
                                                 call_type(fn_in), summary);
            return eval_code_plain_any<false>(fn_in, code_in, pos, end, arg, &name,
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
        call_native_code(fn.get(), T_ROUTINE, NO_REFINEMENTS.data());
        stack_unwind();
        break;
    }
    case T_FUNCTION: {
        open_function_frame(name.get(), function_context(fn.get()));
        if (infix) g_stack.top = g_stack.arguments + 1;
        pos = eval_arguments(ac, pos, path, path_pos);
        Node obj = object && object->is(T_OBJECT) && object_context(object) != g_global_context ? object_context(object) : 0;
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

void call_function(const Cell* fn_in, Node, const Cell* name, uint32_t trace_flags, bool from_native) {
    Rooted fn(*fn_in);
    run_function_body(fn.get(), name, trace_flags, from_native);
}

namespace {

// The error call_with_args raises for argument i of the call of fn, value v, of a type its spec
// does not take.
[[gnu::noinline, gnu::cold]] void call_again_bad_arg(Cell* fn, Cell* v, uint32_t i) {
    Cell name = anon_word();
    ArgContext ac{fn, nullptr, 0, &name, false, CALL_REFINES | CALL_SAFER | CALL_VALUES};
    Cell e = *cache_entry(fn, i);
    check_arg_type(ac, &e, v, i);
}

// The call again of the function the last call kept by `again` ran by its form, nothing but the
// native's own C++ having run since: the frame, the arguments and the body's run as the first
// road of call_with_args makes them, from what that call left in `again` (the function's spec,
// context and form cannot have changed without moving the code epoch or the collector's cycle).
// False, nothing done, when the stacks lack room for the whole frame: that road then raises
// where it runs out.
// N: the count of arguments when known here, 0 for any.
template <uint32_t N>
[[gnu::always_inline]] inline bool call_again(const Cell* args, CallAgain& again) {
    Cell* fn = g_stack.top;
    const uint32_t n = N ? N : again.count;
    CallFrame* frame = g_calls.top;
    if (fn + 2 + n + again.locals >= g_stack.limit || frame >= g_calls.limit) [[unlikely]] return false;
    *fn = again.fn;
    Cell* base = fn + 1;
    Node ctx = function_context(fn);
    frame->header = again.header;
    frame->saved_args = stack_index(g_stack.arguments);
    frame->word_ctx = again.word_ctx;
    frame->func_ctx = ctx;
    frame->saved_fp = ctx ? stack_context_frame_word(ctx) : 0;
    g_calls.top = frame + 1;
    g_stack.arguments = base;
    Cell* t = base;
    for (uint32_t i = 0; i < n; ++i, ++t) {
        *t = args[i];
        if (!t->is(T_UNSET) && !typeset_has(&again.types[i], t->type())) [[unlikely]] {
            g_stack.top = t + 1;
            call_again_bad_arg(fn, t, i);
        }
    }
    for (uint32_t k = again.locals; k > 0; --k) *t++ = make_none();
    g_stack.top = t;
    // function_body_prologue's work
    if (ctx) stack_context_frame_word(ctx) = stack_frame_ref(base);
    frame->header |= again.mark;
    const CallFrame* marked_top = frame + 1;
    const Cell* st = node_series(fn_more(fn))->cell_at(MORE_CODE);
    if (!st->is(T_BLOCK)) [[unlikely]] {
        // no form at hand: the body's run as the first road makes it (the form made again, or
        // the walk), again still known
        Cell name = anon_word();
        run_function_body(fn, &name, 0, true, &again);
    } else {
        again.known = false;
        if (run_body_form<false>(fn, marked_top, true)) [[likely]] {
            again.known = true;
            again.epoch = g_code_epoch;
            again.cycles = g_collector_cycles;
        } else {
            Cell body = function_body(fn);
            eval_function_body<false>(&body, fn->header & FUNC_FLAG_LIBRARY, marked_top);
            // (entered with the epoch unmoved: the walk may have changed any code)
            ++g_code_epoch;
        }
    }
    unwind_frame(false, true);
    fn[0] = g_stack.top[-1];
    g_stack.top = fn + 1;
    return true;
}

// call_with_args for any call but the call again of the function `again` keeps
[[gnu::noinline]] void call_with_args_first(const Cell* fn_in, const Cell* args, uint32_t count, const Cell* name_in,
                                            CallAgain* again);

} // namespace

void call_with_args(const Cell* fn_in, const Cell* args, uint32_t count, const Cell* name_in, CallAgain* again) {
    if (again && again->known && again->epoch == g_code_epoch && again->cycles == g_collector_cycles &&
        !g_interp.tracing && !g_interp.trace_run && count == again->count &&
        !std::memcmp(fn_in, &again->fn, sizeof(Cell))) [[likely]] {
        // (a comparison's two arguments, the loop unrolled)
        if (count == 2 ? call_again<2>(args, *again) : call_again<0>(args, *again)) return;
    }
    call_with_args_first(fn_in, args, count, name_in, again);
}

namespace {

void call_with_args_first(const Cell* fn_in, const Cell* args, uint32_t count, const Cell* name_in, CallAgain* again) {
    // A function! with a plain spec of exactly `count` arguments, tracing off: the frame is built
    // here as the general path below would build it (arguments as they stand, type checked unless
    // unset, locals none), without its code block. A native calling one function again and again
    // (sort) comes here for its first call and after anything but its own C++ ran between two.
    if (!g_interp.tracing && fn_in->is(T_FUNCTION)) {
        uint32_t summary = plain_call_summary(fn_in);
        if (summary && (summary & SUMMARY_ARGS_MASK) == count) {
            // the data stack never moves: the pushed copy is the function value of the call, and
            // the arguments are copied before anything allocates
            Cell* fn = stack_push(fn_in);
            Cell name = name_in && is_any_word(name_in->type()) ? name_or_anon(name_in) : anon_word();
            open_function_frame(&name, function_context(fn));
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
            if (again) {
                // what the next call needs should this one leave it known (an unnamed call of
                // few arguments only)
                again->count = name_in || count > CallAgain::MAX_ARGS ? UINT32_MAX : count;
                again->locals = locals;
                const CallFrame* frame = g_calls.top - 1;
                again->header = frame->header;
                again->mark = fn->header & FUNC_FLAG_LIBRARY ? 0 : uint32_t(FRAME_RETURN_MARK);
                again->word_ctx = frame->word_ctx;
                again->fn = *fn;
                for (uint32_t i = 0; i < count && i < CallAgain::MAX_ARGS; ++i) again->types[i] = entries[i];
            }
            Rooted held_name(name);
            run_function_body(fn, held_name.get(), 0, true, again);
            unwind_frame(false, true);
            // (the frame's result cell lies just below the data top)
            fn[0] = g_stack.top[-1];
            g_stack.top = fn + 1;
            return;
        }
    }
    if (again) again->known = false;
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

} // namespace

// What apply's last call through a compiled body left for the next (CallAgain): its epoch is
// set anew at each such call, which the caller's form vouches for.
namespace {
CallAgain s_apply_again;
}

bool apply_values(const Cell* fn, const Cell* args) {
    if (g_interp.tracing || g_interp.trace_run || !fn->is(T_FUNCTION) || !args->is(T_BLOCK)) return false;
    uint32_t summary = plain_call_summary(fn);
    if (!(summary & SUMMARY_ALL_EVAL)) return false;
    constexpr uint32_t MAX_VALUES = 8;
    uint32_t n = summary & SUMMARY_ARGS_MASK;
    Series* s = value_series(args);
    uint32_t at = series_index(args);
    if (n > MAX_VALUES || cell_count(s) != at + n) return false;
    // read before anything allocates
    Cell values[MAX_VALUES];
    const Cell* entries = cache_entry(fn, 0);
    for (uint32_t i = 0; i < n; ++i) {
        const Cell* c = s->cell_at(at + i);
        if (!c->is(T_GET_WORD)) return false;
        const Cell* v = peek_word_value(c);
        if (!v || v->is(T_UNSET) || !typeset_has(entries + i, v->type())) return false;
        values[i] = *v;
    }
    // Called by a compiled body with nothing run since (apply reads its arguments first), the
    // entry is that body's own call of a function, and the code epoch stands as it does for a
    // call of one compiled body by another; from anywhere else it moves, as for any entry
    if (native_called_by_form()) {
        s_apply_again.epoch = g_code_epoch;
        s_apply_again.vouched = true;
        call_with_args(fn, values, n, nullptr, &s_apply_again);
        s_apply_again.vouched = false;
        // a body run by its form to its end moved the epoch after anything else it ran; the walk
        // of the body did not
        if (!s_apply_again.known || s_apply_again.epoch != g_code_epoch) ++g_code_epoch;
    } else {
        call_with_args(fn, values, n);
        ++g_code_epoch;
    }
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
