// routine!: a C++ entry of the environment, described by a spec, and the table of those entries.
//
// The environment registers its C++ entries by name in the routine table (routine_register) and
// makes routine! values for them at start-up (routine_make). Every routine works like a native:
// its arguments are the current frame's cells and its result goes into the frame's first cell,
// so the header's pointer-call bit (15) is always set. More-block cell 2 holds the integer! index
// of the entry in the table, cell 4 the declared return type. make routine! is not supported: only
// the start-up code makes routines. reflect, form, mold ("routine spec body") and compare are
// function!'s, inherited.
#include "core/context.h"
#include "core/roots.h"
#include "core/symbol.h"
#include "core/hashing.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "datatypes/block.h"
#include "datatypes/datatype.h"
#include "datatypes/function.h"
#include "datatypes/words.h"
#include "evaluator/callbacks.h"
#include "evaluator/lexer.h"

#include <cstring>

namespace kel {

namespace {

struct RoutineSlot {
    const char* name;
    RoutineFn fn;
    bool calm;   // runs no code and changes no block or word (reads its arguments, or changes text only)
    RoutineCalmFn calm_for;   // the same for the arguments it is given (null: calm says it)
};
RoutineSlot g_routines[ROUTINE_TABLE_SLOTS];
uint32_t g_routine_count = 0;

} // namespace

uint32_t routine_register(const char* name, RoutineFn fn) {
    uint32_t i = routine_index(name);
    if (i) {
        g_routines[i - 1].fn = fn;
        return i;
    }
    if (g_routine_count >= ROUTINE_TABLE_SLOTS) fire_error(Err::NoMemory);
    g_routines[g_routine_count] = RoutineSlot{name, fn, false, nullptr};
    return ++g_routine_count;
}

uint32_t routine_index(const char* name) {
    for (uint32_t i = 0; i < g_routine_count; ++i)
        if (std::strcmp(g_routines[i].name, name) == 0) return i + 1;
    return 0;
}

RoutineFn routine_entry(uint32_t index) {
    return index >= 1 && index <= g_routine_count ? g_routines[index - 1].fn : nullptr;
}

void routine_mark_calm(uint32_t index) {
    if (index >= 1 && index <= g_routine_count) g_routines[index - 1].calm = true;
}

bool routine_calm(uint32_t index) { return index >= 1 && index <= g_routine_count && g_routines[index - 1].calm; }

void routine_mark_calm_for(uint32_t index, RoutineCalmFn calm_for) {
    if (index >= 1 && index <= g_routine_count) g_routines[index - 1].calm_for = calm_for;
}

RoutineCalmFn routine_calm_for(uint32_t index) {
    return index >= 1 && index <= g_routine_count ? g_routines[index - 1].calm_for : nullptr;
}

const char* routine_name(uint32_t index) {
    return index >= 1 && index <= g_routine_count ? g_routines[index - 1].name : nullptr;
}

Cell* routine_make(const Cell* spec_in, const Cell* body_in, uint32_t index, int32_t return_type) {
    Cell spec = *spec_in;
    Cell body = body_in ? *body_in : make_none();
    CollectorHold hold;
    Node spec_node = function_spec_from_head(&spec);
    spec = make_series(T_BLOCK, spec_node, 0);
    uint32_t arity = 0;
    for (uint32_t i = 0; i < node_series(spec_node)->length(); ++i)
        if (node_series(spec_node)->cell_at(i)->is(T_WORD)) ++arity;
    Node ctx = context_make_from_spec(&spec, true, false, CONTEXT_FUNCTION);
    Node more = alloc_cells_unset(FUNCTION_MORE_CELLS);
    Series* m = node_series(more);
    Cell* cells = reinterpret_cast<Cell*>(m->data());
    cells[MORE_BODY] = body.is(T_BLOCK) ? body : make_none();
    cells[MORE_CODE] = make_integer(int32_t(index));
    cells[MORE_OWNER] = make_integer(return_type);
    m->tail = m->head + FUNCTION_MORE_CELLS * uint32_t(sizeof(Cell));
    uint32_t header = uint32_t(T_ROUTINE) | ROUTINE_FLAG_CELLS |
                      ((arity << ROUTINE_ARITY_SHIFT) & ROUTINE_ARITY_MASK);
    Cell r{header, ctx, spec_node, more};
    *context_owner(ctx) = r;
    return stack_push(r);
}

void routine_init() {
    ActionEntries e = action_entries(INHERIT);
    e[A_MAKE - 1] = UNSUPPORTED;
    register_datatype(T_ROUTINE, T_FUNCTION, "routine!", e);
}

// A routine! of the spec text pushed on the data stack.
Cell* routine_push(const char* name, RoutineFn fn, const char* spec_text, int32_t return_type) {
    uint32_t index = routine_register(name, fn);
    Cell* spec = stack_push(make_none());
    lexer_scan(spec, reinterpret_cast<const uint8_t*>(spec_text), uint32_t(std::strlen(spec_text)),
               LexerCall{});
    return routine_make(spec, nullptr, index, return_type);
}

void define_routine(const char* name, RoutineFn fn, const char* spec_text, int32_t return_type) {
    Cell* base = g_stack.top;
    Rooted routine(*routine_push(name, fn, spec_text, return_type));
    Cell* word = word_push_symbol(symbol_make(name));
    int32_t i = context_find_word(g_global_context, word_symbol(word), false);
    if (i >= 0) context_store(context_value_at(g_global_context, uint32_t(i)), routine.value);
    g_stack.top = base;
}

void store_routine(const char* set_path_text, const char* name, RoutineFn fn, const char* spec_text,
                   int32_t return_type) {
    Cell* base = g_stack.top;
    Rooted code(make_none());
    lexer_scan(code.get(), reinterpret_cast<const uint8_t*>(set_path_text),
               uint32_t(std::strlen(set_path_text)), LexerCall{});
    Rooted routine(*routine_push(name, fn, spec_text, return_type));
    // the routine is the value itself, not called: `quote` takes it as it stands
    Rooted quote(*word_push_symbol(symbol_make("quote")));
    block_append_value(code.get(), quote.get());
    block_append_value(code.get(), routine.get());
    eval(code.get(), false);
    g_stack.top = base;
}

} // namespace kel
