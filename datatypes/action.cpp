// action!: one of the 62 polymorphic actions, dispatched by the type of its first argument.
//
// The cell is native!'s (datatypes/native.cpp), with word 1 the 1-based action number; reflect is
// native!'s, inherited.
#include "core/errors.h"
#include "core/hashing.h"
#include "datatypes/datatype.h"
#include "datatypes/function.h"
#include "datatypes/scalars.h"
#include "datatypes/dispatch.h"

namespace kel {

namespace {

void action_make_action(Cell* proto, Cell* spec, TypeId) {
    make_table_function_value(proto, spec, T_ACTION);
}

int32_t action_form(const Cell*, Cell* buffer, bool, int32_t budget) {
    return scalar_emit(buffer, "?action?", budget);
}

int32_t action_mold(const Cell* value, Cell* buffer, bool, bool all, bool flat, bool part,
                    int32_t budget, int32_t indent) {
    CollectorHold hold;   // the spec cell stays valid while text is appended
    Cell spec = function_spec_block(value);
    budget = scalar_emit(buffer, "make action! [", budget);
    budget = mold_typed(&spec, buffer, false, all, flat, part, budget, indent);
    return scalar_emit(buffer, "]", budget);
}

} // namespace

void action_init() {
    ActionEntries e = action_entries(UNSUPPORTED);
    set_entry<A_MAKE>(e, action_make_action);
    e[A_REFLECT - 1] = INHERIT;
    set_entry<A_FORM>(e, action_form);
    set_entry<A_MOLD>(e, action_mold);
    set_entry<A_COMPARE>(e, function_compare_index);
    register_datatype(T_ACTION, T_NATIVE, "action!", e);
}

} // namespace kel
