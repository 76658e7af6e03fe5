// Typed action dispatch: the implementation of an action for a value's type, looked up in the
// datatype registry's action table (datatypes/datatype.h), and the typed entries that C++ code
// calls with explicit arguments; the generic comparison protocol.
//
// Every datatype that molds, compares, appends or copies an element of another type goes through
// here, so it lies beside the registry. The frame entries that take their arguments from a native
// frame, and the interpreter's inline fast paths, are the evaluator's (evaluator/actions.h).
#pragma once

#include "core/cell.h"
#include "core/runtime.h"
#include "datatypes/datatype.h"
#include "datatypes/scalars.h"

#include <cstdint>

namespace kel {

// ---- Look-up -------------------------------------------------------------------------------------

// Raises script expect-arg naming the running function, the value's datatype and argument
// `position` (0-based) of the running function.
[[noreturn]] void fire_expect_arg(const Cell* value, uint32_t position);

// The implementation of action A for the value's type; an unsupported slot raises script
// expect-arg (the running function, the value's datatype, its first argument). A port!'s
// actions from append on come from its actor (raising access no-port-action when missing).
template <Action A>
inline ActionSig<A> action_fn(const Cell* value) {
    ActionSig<A> fn = action_impl<A>(value->type());
    if (!fn) [[unlikely]] fire_expect_arg(value, 0);
    return fn;
}
// The path-access implementation of the value's type; when unsupported raises script
// bad-path-type2 (element, datatype) without a path, else bad-path-type (path, datatype, the path
// cut after position).
EvalPathFn eval_path_fn(const Cell* value, const Cell* element, const Cell* path, int32_t position);

// The index argument of pick and poke as an integer: integer or char its value, true 1, false 2,
// anything else 0.
int32_t pick_index_arg(const Cell* index);

// ---- Typed entries ---------------------------------------------------------------------------------
//
// Each dispatches on its first argument's type (make/to on a datatype! prototype: on the type it
// names) and raises expect-arg when that type does not support the action. Results go into the
// first cell as the action's convention says.

void make_typed(Cell* proto, Cell* spec);
void to_typed(Cell* proto, Cell* spec);
void random_typed(Cell* value, bool seed, bool secure, bool only);
void reflect_typed(Cell* value, uint32_t field_symbol);
// form/mold append to the string buffer and return the budget left; part false means no limit
// (pass INT32_MAX as budget).
int32_t form_typed(const Cell* value, Cell* buffer, bool part, int32_t budget);
int32_t mold_typed(const Cell* value, Cell* buffer, bool only, bool all, bool flat, bool part,
                   int32_t budget, int32_t indent);
void eval_path_typed(Cell* parent, const PathStep& step);
void math_typed(Action a, Cell* left, Cell* right);   // add ... xor~, power
void round_typed(Cell* value, const RoundOpts& opts);
bool even_typed(const Cell* value);
bool odd_typed(const Cell* value);
void insert_typed(Cell* series, const Cell* value, int32_t part, bool only, int32_t dup,
                  bool append);
inline void append_typed(Cell* series, const Cell* value, int32_t part = -1, bool only = false,
                         int32_t dup = 1) {
    insert_typed(series, value, part, only, dup, true);
}
void change_typed(Cell* series, const Cell* value, int32_t part, bool only, int32_t dup);
void copy_typed(Cell* series, Cell* result, const Cell* part, bool deep, const Cell* types);
void find_typed(Cell* series, const Cell* value, const FindOpts& opts);
void select_typed(Cell* series, const Cell* value, const FindOpts& opts);
// -1 from the implementation: none.
int32_t length_typed(const Cell* value);
void pick_typed(Cell* series, const Cell* index);
void poke_typed(Cell* series, const Cell* index, const Cell* value);
void put_typed(Cell* series, const Cell* key, const Cell* value, bool case_);
void remove_typed(Cell* series, const Cell* part, const Cell* key);
void sort_typed(Cell* series, const SortOpts& opts);
void take_typed(Cell* series, const Cell* part, bool deep, bool last);
void trim_typed(Cell* series, const TrimOpts& opts);
void open_typed(Cell* port, const PortOpts& opts);

// ---- Comparison ------------------------------------------------------------------------------------

// The generic comparison: the truth of `a op b` (ops 0-6, 9-12); -2 from the implementation under
// an ordering op raises script invalid-compare. A type without a compare is not comparable.
bool compare_truth(const Cell* a, const Cell* b, int32_t op);
// The raw element order (-1, 0, 1; or -2 when not comparable) used by block, object and map code:
// logic! by truth, native!/action!/op! by word 1, function!/routine! by word 3, others through
// their compare.
int32_t compare_values(const Cell* a, const Cell* b, int32_t op);

} // namespace kel
