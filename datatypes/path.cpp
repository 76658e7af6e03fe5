// The path types: path!, lit-path!, set-path! and get-path!.
//
// A path is a block whose elements print with slashes between them (a/b/1); the interpreter gives
// it its meaning. Everything but making, converting, printing and copying is the block's. The
// three decorated kinds print the path with a quote before it (lit-path!), a colon after it
// (set-path!) or a colon before it (get-path!).
#include "core/cycles.h"
#include "core/errors.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "datatypes/block.h"
#include "datatypes/datatype.h"
#include "datatypes/string.h"
#include "datatypes/dispatch.h"

namespace kel {

namespace {

// Any block kind is converted as block to converts it, and a number goes to block make. Anything
// else fails with bad-make-arg, naming the target datatype and the spec.
void path_make(Cell* proto, Cell* spec, TypeId type) {
    TypeId t = spec->type();
    if (is_any_block(t)) {
        block_to(proto, spec, type);
        return;
    }
    if (t == T_INTEGER || t == T_FLOAT || t == T_PERCENT) {
        block_make(proto, spec, type);
        return;
    }
    Cell dt = make_datatype(type);
    fire_error(Err::BadMakeArg, &dt, spec);
}

// An object, typeset or map becomes a path holding that one value. Every other spec is converted
// as block to converts it.
void path_to(Cell* proto, Cell* spec, TypeId type) {
    TypeId t = spec->type();
    if (t == T_OBJECT || t == T_TYPESET || t == T_MAP) {
        // The spec stays on the stack while the one-element block is built. This push and the cell
        // from block_push_only are the two that stack_pop(2) removes after the result is copied
        // out.
        Cell* v = stack_push(spec);
        Cell* out = block_push_only(1);
        block_append_value(out, v);
        *proto = *out;
        stack_pop(2);
        // Setting the header to the requested type turns the block cell into the path kind that
        // was asked for.
        proto->header = type;
        return;
    }
    block_to(proto, spec, type);
}

// The elements with slashes between them, formed or molded.
int32_t path_text(const Cell* value, Cell* buffer, bool mold, bool only, bool all, bool flat, bool part,
                  int32_t budget, int32_t indent) {
    // A path already being printed further up prints as three dots, and those three characters are
    // taken from the budget.
    if (cycles_find(series_node(value))) {
        string_concatenate_literal(buffer, "...");
        return budget - 3;
    }
    // The depth is kept so that, on an error, only the cycle entries pushed from this point on are
    // dropped.
    uint32_t depth = cycles_depth();
    Cell* p = stack_push(value);
    cycles_push(series_node(p));
    try {
        // Printing starts at the path's index, so elements before it are left out. For a/b/1 at
        // its head the text is a, /, b, /, 1, and each slash costs one from the budget.
        for (uint32_t i = series_index(p); i < value_series(p)->length(); ++i) {
            if (i > series_index(p)) {
                string_concatenate_literal(buffer, "/");
                budget--;
            }
            Cell* item = stack_push(value_series(p)->cell_at(i));
            // a string element in quotes: a braced one would end the path
            if (mold && item->is(T_STRING)) budget = string_mold_in(item, buffer, all, part, budget, false);
            else budget = mold ? mold_typed(item, buffer, only, all, flat, part, budget, indent)
                               : form_typed(item, buffer, part, budget);
            stack_pop();
            // With part, printing stops as soon as the budget is spent, even in the middle of the
            // elements.
            if (part && budget < 1) break;
        }
    } catch (...) {
        // Entries left by this call or by nested prints are removed before the error goes on, so a
        // later print does not find a stale cycle entry.
        if (cycles_depth() > depth) cycles_drop(cycles_depth() - depth);
        throw;
    }
    cycles_pop();
    stack_pop();
    return budget;
}

// Form uses the shared printer with mold off, which also turns off only, all, flat and the indent.
int32_t path_form(const Cell* value, Cell* buffer, bool part, int32_t budget) {
    return path_text(value, buffer, false, false, false, false, part, budget, 0);
}

int32_t path_mold(const Cell* value, Cell* buffer, bool only, bool all, bool flat, bool part,
                  int32_t budget, int32_t indent) {
    return path_text(value, buffer, true, only, all, flat, part, budget, indent);
}

// Each decoration costs one from the budget when it is not empty, and the path is molded between
// the two. So x/y as a set-path! gives x/y: and as a get-path! gives :x/y.
int32_t decorated_mold(const Cell* value, Cell* buffer, bool only, bool all, bool flat, bool part,
                       int32_t budget, int32_t indent, const char* before, const char* after) {
    // a path inside itself is the bare marker, without its decoration
    if (cycles_find(series_node(value))) return path_mold(value, buffer, only, all, flat, part, budget, indent);
    Cell* v = stack_push(value);
    if (*before) {
        string_concatenate_literal(buffer, before);
        budget--;
    }
    budget = path_mold(v, buffer, only, all, flat, part, budget, indent);
    if (*after) {
        string_concatenate_literal(buffer, after);
        budget--;
    }
    stack_pop();
    return budget;
}

int32_t lit_path_mold(const Cell* value, Cell* buffer, bool only, bool all, bool flat, bool part,
                      int32_t budget, int32_t indent) {
    return decorated_mold(value, buffer, only, all, flat, part, budget, indent, "'", "");
}
int32_t set_path_mold(const Cell* value, Cell* buffer, bool only, bool all, bool flat, bool part,
                      int32_t budget, int32_t indent) {
    return decorated_mold(value, buffer, only, all, flat, part, budget, indent, "", ":");
}
int32_t get_path_mold(const Cell* value, Cell* buffer, bool only, bool all, bool flat, bool part,
                      int32_t budget, int32_t indent) {
    return decorated_mold(value, buffer, only, all, flat, part, budget, indent, ":", "");
}

} // namespace

void path_init() {
    ActionEntries e = action_entries(INHERIT);
    set_entry<A_MAKE>(e, path_make);
    set_entry<A_TO>(e, path_to);
    set_entry<A_FORM>(e, path_form);
    set_entry<A_MOLD>(e, path_mold);
    set_entry<A_COPY>(e, block_copy);
    // Entries are indexed by action number minus one. Random, every action from absolute through
    // xor, sort and trim are refused for paths, although the block datatype has them.
    e[A_RANDOM - 1] = UNSUPPORTED;
    for (uint32_t a = A_ABSOLUTE; a <= A_XOR; ++a) e[a - 1] = UNSUPPORTED;
    e[A_SORT - 1] = UNSUPPORTED;
    e[A_TRIM - 1] = UNSUPPORTED;
    // The actions from create through write are refused too, except modify, which stays inherited
    // from block.
    for (uint32_t a = A_CREATE; a <= A_WRITE; ++a)
        if (a != A_MODIFY) e[a - 1] = UNSUPPORTED;
    // Registering with block as the parent gives every entry left at INHERIT the block's function.
    register_datatype(T_PATH, T_BLOCK, "path!", e);
}

void lit_path_init() {
    // The decorated kinds inherit everything from path! and differ from it only in mold.
    ActionEntries e = action_entries(INHERIT);
    set_entry<A_MOLD>(e, lit_path_mold);
    register_datatype(T_LIT_PATH, T_PATH, "lit-path!", e);
}
void set_path_init() {
    ActionEntries e = action_entries(INHERIT);
    set_entry<A_MOLD>(e, set_path_mold);
    register_datatype(T_SET_PATH, T_PATH, "set-path!", e);
}
void get_path_init() {
    ActionEntries e = action_entries(INHERIT);
    set_entry<A_MOLD>(e, get_path_mold);
    register_datatype(T_GET_PATH, T_PATH, "get-path!", e);
}

} // namespace kel
