// `//` on two integers without a call of its function. The operator is made of the library's
// modulo, whose body is `either r: _modulo-integer a b [r] [...]`: for two integers (the divisor
// neither 0 nor the lowest integer) the routine gives the result, either takes its first block and
// that block gives r back. While that body, its [r] block and the values of its words `either` and
// `_modulo-integer` are the very cells start-up left, the result is computed here as the routine
// computes it; anything else (other operands, a changed body or word, another function) is the
// call's, made as before.
//
// `first`, `second` and `third` on a series the same way: each is `func [... s [...]] [pick s N]`;
// while its body and the value of `pick` are the cells start-up left, and s is a series whose pick
// at N can raise nothing, the item (or none past the tail) is taken here as pick takes it.

#include "evaluator/interpreter-internal.h"

#include "core/gc.h"
#include "core/runtime.h"
#include "core/symbol.h"
#include "datatypes/series.h"

#include <cstring>

namespace kel {

namespace {

// What start-up left: the function, its body cell, the body's first six cells, the one cell of
// its [r] block, and the values of `either` and `_modulo-integer` (marked, so that they stay
// alive and follow their nodes when the collector moves them).
enum ModuloCell : uint32_t {
    MOD_FN,
    MOD_BODY,
    MOD_CODE,   // body cells 0-5: either r: _modulo-integer a b [r]
    MOD_THEN = MOD_CODE + 6,
    MOD_EITHER,
    MOD_ROUTINE,
    MOD_CELLS
};
constexpr uint32_t MOD_BODY_LENGTH = 7;
// The room its call takes, with a margin: the function's frame (arguments, local, result), either's
// and the routine's.
constexpr uint32_t MOD_ROOM_FRAMES = 8;
constexpr uint32_t MOD_ROOM_CELLS = 32;
constexpr uintptr_t MOD_ROOM_NATIVE = 64 * 1024;
Cell s_modulo[MOD_CELLS];
bool s_modulo_on = false;
// The buffers of the body and of its [r] block when their cells were last found as start-up left
// them, with their code stamps: while both are the same, nothing edited them since (they carry
// the code mark from the capture on, core/memory.h) and their cells need no compare.
struct ModuloSeen {
    const Series* body = nullptr;
    const Series* then = nullptr;
    uint32_t body_stamp = 0, then_stamp = 0;
    // g_word_changes and the collector's cycle when the values of `either` and `_modulo-integer`
    // were last found to be the captured ones: while both are the same, no store replaced either
    // value (a store of or over a value of a function kind moves the count, core/context.h)
    uint32_t word_changes = 0, cycles = 0;
    bool words_seen = false;
};
ModuloSeen s_modulo_seen;
// The op a call of modulo_integer_inline last found to be the library's modulo with every check
// passed (its function's more node and context), with the counts of word changes and code edits
// and the collector's cycle of then: while the four are the same, nothing any of those checks
// looks at has changed (an arguments cache, once built, stays; a more node is reused only after a
// collection; an edit of the body or its [r] block moves the count of code edits, a store
// replacing the value of `either` or `_modulo-integer` the count of word changes), so only the
// operands and the room are looked at.
struct ModuloPassed {
    Node more = 0, ctx = 0;
    uint32_t word_changes = 0, code_changes = 0, cycles = 0;
};
ModuloPassed s_modulo_passed;

bool modulo_seen_holds(const Series* body, const Series* then) {
    const ModuloSeen& m = s_modulo_seen;
    return body == m.body && then == m.then && (body->flags & then->flags & SER_CODE) &&
           body->code_stamp == m.body_stamp && then->code_stamp == m.then_stamp;
}

// Whether two cells are the same bits (the same value, binding and flags).
[[gnu::always_inline]] inline bool same_cell(const Cell* a, const Cell* b) {
    static_assert(sizeof(Cell) == 16);
    uint64_t x[2], y[2];
    std::memcpy(x, a, sizeof x);
    std::memcpy(y, b, sizeof y);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

// What start-up left of first, second and third: per function its value, its body cell and the
// body's three cells (pick s N); after them the value of `pick` (all marked, as above).
enum PickCell : uint32_t { PICK_FN, PICK_BODY, PICK_CODE, PICK_ENTRY = PICK_CODE + 3 };
constexpr uint32_t PICK_BODY_LENGTH = 3;
constexpr uint32_t PICK_FUNCTIONS = 3;
constexpr uint32_t PICK_ACTION = PICK_FUNCTIONS * PICK_ENTRY;
constexpr uint32_t PICK_CELLS = PICK_ACTION + 1;
constexpr const char* PICK_NAMES[PICK_FUNCTIONS] = {"first", "second", "third"};
Cell s_pick[PICK_CELLS];
bool s_pick_on[PICK_FUNCTIONS] = {};

// a modulo d (d neither 0 nor the lowest integer) into out, as _modulo-integer computes it
[[gnu::always_inline]] inline bool modulo_result(const Cell* a, int32_t d, Cell* out) {
    int32_t m = d < 0 ? -d : d;
    int32_t r = cell_integer(a) % m;
    *out = make_integer(r < 0 ? r + m : r);
    return true;
}

void mark_modulo() {
    collector_mark_cells(s_modulo, s_modulo + MOD_CELLS);
    collector_mark_cells(s_pick, s_pick + PICK_CELLS);
}

const Cell* global_value(const char* name) {
    int32_t i = context_find_word(g_global_context, symbol_make(name), true);
    return i < 0 ? nullptr : context_value_at(g_global_context, uint32_t(i));
}

// Whether c is a word of the function context ctx at index i (an argument or local).
bool frame_word(const Cell* c, TypeId type, Node ctx, uint32_t i) {
    return c->is(type) && word_context(c) == ctx && word_index(c) == i;
}

// The cells of a library function's body when it holds exactly length of them from its index
// (its context and body cell into *ctx and *body); null for anything else.
const Cell* body_of_length(const Cell* fn, uint32_t length, Node* ctx, Cell* body) {
    *ctx = function_context(fn);
    *body = function_body(fn);
    if (!*ctx || !body->is(T_BLOCK)) return nullptr;
    Series* s = value_series(body);
    uint32_t at = series_index(body);
    return cell_count(s) == at + length ? s->cell_at(at) : nullptr;
}

// The library's modulo as start-up left it, checked to have the body this file counts on.
bool modulo_capture() {
    // (the symbols first: making one may allocate, which would move the cells read after)
    symbol_make("modulo");
    symbol_make("either");
    const Cell* fn = global_value("modulo");
    const Cell* either = global_value("either");
    if (!fn || !fn->is(T_FUNCTION) || !either || !either->is(T_NATIVE)) return false;
    Node ctx;
    Cell body;
    const Cell* c = body_of_length(fn, MOD_BODY_LENGTH, &ctx, &body);
    if (!c) return false;
    Series* s = value_series(&body);
    if (!c[0].is(T_WORD) || std::memcmp(word_get(c), either, sizeof(Cell))) return false;
    if (!c[1].is(T_SET_WORD) || word_context(c + 1) != ctx) return false;
    // (both words read through contexts that keep their values, whose stores are counted)
    if (!word_context(c) || context_kind(word_context(c)) == CONTEXT_FUNCTION) return false;
    if (!c[2].is(T_WORD) || !word_context(c + 2) || context_kind(word_context(c + 2)) == CONTEXT_FUNCTION) return false;
    const Cell* routine = word_get(c + 2);
    if (!routine->is(T_ROUTINE) || routine_table_index(routine) != routine_index("_modulo-integer")) return false;
    if (!frame_word(c + 3, T_WORD, ctx, 0) || !frame_word(c + 4, T_WORD, ctx, 1)) return false;
    if (!c[5].is(T_BLOCK) || !c[6].is(T_BLOCK)) return false;
    Series* then = value_series(c + 5);
    uint32_t then_at = series_index(c + 5);
    if (cell_count(then) != then_at + 1) return false;
    const Cell* r = then->cell_at(then_at);
    if (!frame_word(r, T_WORD, ctx, word_index(c + 1))) return false;
    s_modulo[MOD_FN] = *fn;
    s_modulo[MOD_BODY] = body;
    std::memcpy(s_modulo + MOD_CODE, c, 6 * sizeof(Cell));
    s_modulo[MOD_THEN] = *r;
    s_modulo[MOD_EITHER] = *either;
    s_modulo[MOD_ROUTINE] = *routine;
    // from now on an edit of either block moves its code stamp
    s->flags |= SER_CODE;
    then->flags |= SER_CODE;
    return true;
}

// The function named name as start-up left it, checked to have the body [pick s n] (s its
// argument, pick the value *pick), into entry.
bool pick_capture(const char* name, int32_t n, const Cell* pick, Cell* entry) {
    const Cell* fn = global_value(name);
    if (!fn || !fn->is(T_FUNCTION)) return false;
    Node ctx;
    Cell body;
    const Cell* c = body_of_length(fn, PICK_BODY_LENGTH, &ctx, &body);
    if (!c) return false;
    if (!c[0].is(T_WORD) || !same_cell(word_get(c), pick)) return false;
    if (!frame_word(c + 1, T_WORD, ctx, 0)) return false;
    if (!c[2].is(T_INTEGER) || cell_integer(c + 2) != n) return false;
    entry[PICK_FN] = *fn;
    entry[PICK_BODY] = body;
    std::memcpy(entry + PICK_CODE, c, PICK_BODY_LENGTH * sizeof(Cell));
    return true;
}

void pick_attach() {
    for (const char* name : PICK_NAMES) symbol_make(name);
    symbol_make("pick");
    const Cell* pick = global_value("pick");
    bool any = false;
    for (uint32_t k = 0; k < PICK_FUNCTIONS; ++k) {
        s_pick_on[k] = pick && pick->is(T_ACTION) &&
                       pick_capture(PICK_NAMES[k], int32_t(k + 1), pick, s_pick + k * PICK_ENTRY);
        any |= s_pick_on[k];
    }
    if (any) s_pick[PICK_ACTION] = *pick;
}

} // namespace

void library_inline_init() {
    s_modulo_on = false;
    for (Cell& c : s_modulo) c = g_none_cell;
    for (bool& on : s_pick_on) on = false;
    for (Cell& c : s_pick) c = g_none_cell;
    collector_unregister(mark_modulo);
    collector_register(mark_modulo);
}

void library_inline_attach() {
    s_modulo_seen = ModuloSeen{};
    s_modulo_passed = ModuloPassed{};
    s_modulo_on = modulo_capture();
    if (!s_modulo_on)
        for (Cell& c : s_modulo) c = g_none_cell;
    pick_attach();
}

namespace {

// modulo_integer_inline past its memo: every check of the op (its function the captured modulo,
// room made sure of already), its body and the values of its words, the memo set when they hold.
// (Out of line, so that the memo's way keeps no registers to save.)
[[gnu::noinline]] bool modulo_checked(const Cell* op, const Cell* a, int32_t d, Cell* out) {
    Node op_more = function_more_node(op);
    // its arguments cache built by an earlier call, and taking two integers
    uint32_t summary = plain_call_summary(op, T_FUNCTION);
    if (!(summary & SUMMARY_ALL_EVAL) || (summary & SUMMARY_ARGS_MASK) != 2) return false;
    if (!(summary & SUMMARY_ANY_VALUE) &&
        (!typeset_has(cache_entry(op, 0), T_INTEGER) || !typeset_has(cache_entry(op, 1), T_INTEGER)))
        return false;
    Series* more = node_series(op_more);
    const Cell* body = more->cell_at(MORE_BODY);
    if (!same_cell(body, s_modulo + MOD_BODY)) return false;
    Series* s = value_series(body);
    const Cell* c = s->cell_at(series_index(body));
    if (!modulo_seen_holds(s, value_series(s_modulo + MOD_CODE + 5))) {
        uint32_t at = series_index(body);
        if (cell_count(s) != at + MOD_BODY_LENGTH) return false;
        for (uint32_t k = 0; k < 6; ++k)
            if (!same_cell(c + k, s_modulo + MOD_CODE + k)) return false;
        Series* then = value_series(c + 5);
        if (cell_count(then) != series_index(c + 5) + 1 || !same_cell(then->cell_at(series_index(c + 5)), s_modulo + MOD_THEN))
            return false;
        s_modulo_seen.words_seen = false;
        if (s->flags & then->flags & SER_CODE) {
            s_modulo_seen.body = s;
            s_modulo_seen.then = then;
            s_modulo_seen.body_stamp = s->code_stamp;
            s_modulo_seen.then_stamp = then->code_stamp;
        }
    }
    ModuloSeen& seen = s_modulo_seen;
    if (!seen.words_seen || seen.word_changes != g_word_changes || seen.cycles != g_collector_cycles) {
        if (!same_cell(word_get(c), s_modulo + MOD_EITHER) || !same_cell(word_get(c + 2), s_modulo + MOD_ROUTINE))
            return false;
        seen.words_seen = true;
        seen.word_changes = g_word_changes;
        seen.cycles = g_collector_cycles;
    }
    s_modulo_passed = ModuloPassed{op_more, function_context(op), g_word_changes, g_code_changes, g_collector_cycles};
    return modulo_result(a, d, out);
}

} // namespace

bool modulo_integer_inline(const Cell* op, const Cell* a, const Cell* b, Cell* out) {
    if (!s_modulo_on || !a->is(T_INTEGER) || !b->is(T_INTEGER)) return false;
    int32_t d = cell_integer(b);
    if (d == 0 || d == INT32_MIN) return false;
    // the call would find room for its frame and those of its body on every stack (the call's
    // own, made as before, raises stack-overflow where it would)
    if (g_calls.top + MOD_ROOM_FRAMES >= g_calls.limit || g_stack.top + MOD_ROOM_CELLS >= g_stack.limit) return false;
    char probe;
    uintptr_t here = reinterpret_cast<uintptr_t>(&probe);
    if (here < g_guard_floor && here < native_stack_floor() + MOD_ROOM_NATIVE && here >= g_runtime_stack.guard_low)
        return false;
    const Cell* fn = s_modulo + MOD_FN;
    Node op_more = function_more_node(op);
    if (op_more != function_more_node(fn) || function_context(op) != function_context(fn)) return false;
    const ModuloPassed& passed = s_modulo_passed;
    if (op_more == passed.more && function_context(op) == passed.ctx && g_word_changes == passed.word_changes &&
        g_code_changes == passed.code_changes && g_collector_cycles == passed.cycles) [[likely]]
        return modulo_result(a, d, out);
    return modulo_checked(op, a, d, out);
}

bool library_pick_inline(const Cell* fn, const Cell* arg, Cell* out) {
    TypeId t = arg->type();
    if (!is_any_block(t) && !is_any_string(t) && t != T_BINARY) return false;
    if (g_interp.trace_run || g_interp.tracing) return false;
    Node more = function_more_node(fn);
    const Cell* e = nullptr;
    for (uint32_t k = 0; k < PICK_FUNCTIONS; ++k)
        if (s_pick_on[k] && function_more_node(s_pick + k * PICK_ENTRY + PICK_FN) == more) e = s_pick + k * PICK_ENTRY;
    if (!e || function_context(fn) != function_context(e + PICK_FN)) return false;
    // room for the call's frames (the function's and pick's), as for `//` above
    if (g_calls.top + MOD_ROOM_FRAMES >= g_calls.limit || g_stack.top + MOD_ROOM_CELLS >= g_stack.limit) return false;
    char probe;
    uintptr_t here = reinterpret_cast<uintptr_t>(&probe);
    if (here < g_guard_floor && here < native_stack_floor() + MOD_ROOM_NATIVE && here >= g_runtime_stack.guard_low)
        return false;
    const Cell* body = node_series(more)->cell_at(MORE_BODY);
    if (!same_cell(body, e + PICK_BODY)) return false;
    Series* s = value_series(body);
    uint32_t at = series_index(body);
    if (cell_count(s) != at + PICK_BODY_LENGTH) return false;
    const Cell* c = s->cell_at(at);
    for (uint32_t k = 0; k < PICK_BODY_LENGTH; ++k)
        if (!same_cell(c + k, e + PICK_CODE + k)) return false;
    if (!same_cell(word_get(c), s_pick + PICK_ACTION)) return false;
    // as pick takes a series' item
    uint32_t pos;
    if (!series_position(arg, cell_integer(c + 2), &pos)) *out = g_none_cell;
    else series_item_at(arg, pos, out);
    return true;
}

} // namespace kel
