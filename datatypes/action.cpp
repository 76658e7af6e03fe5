// action!: one of the 62 polymorphic actions, dispatched by the type of its first argument.
//
// The cell is native!'s (datatypes/native.cpp), with word 1 the 1-based action number; all but
// make is native!'s, inherited (reflect, form, mold "make action! [spec]", compare).
#include "datatypes/datatype.h"
#include "datatypes/function.h"

namespace kel {

namespace {

void action_make_action(Cell* proto, Cell* spec, TypeId) {
    make_table_function_value(proto, spec, T_ACTION);
}

} // namespace

void action_init() {
    ActionEntries e = action_entries(INHERIT);
    set_entry<A_MAKE>(e, action_make_action);
    register_datatype(T_ACTION, T_NATIVE, "action!", e);
}

} // namespace kel
