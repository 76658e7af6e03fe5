// Reading and setting the terminal object's fields from the console's C++ routines
// (paint-lines.cpp, terminal-rows.cpp). The cells returned live in the object's context: read
// them again after anything that may allocate.
#pragma once

#include "core/context.h"
#include "core/series-memory.h"
#include "datatypes/datatype.h"
#include "datatypes/object.h"
#include "datatypes/vector.h"
#include "gui/gtk/text.h"

namespace kel::terminal_fields {

// The index of a field in an object's context, and the field (gui_field_index, gui_field).
inline int32_t field_index(const Cell* object, const char* name) { return gui_field_index(object, name); }

inline const Cell* field(const Cell* object, const char* name) { return gui_field(object, name); }

inline bool integer_of(const Cell* c, int64_t* out) {
    if (!c->is(T_INTEGER)) return false;
    *out = cell_integer(c);
    return true;
}

// Whether v is an integer vector of 32-bit elements (as the terminal makes its row vectors).
inline bool row_vector(const Cell* v) {
    return v->is(T_VECTOR) && vector_type(v) == T_INTEGER && vector_width(v) == 4;
}

// Element n (counted from 1 at the vector's index) of an integer vector, when there is one.
inline bool vector_pick(const Cell* v, int64_t n, int64_t* out) {
    if (!v->is(T_VECTOR) || vector_type(v) != T_INTEGER || n < 1 || n > vector_length(v)) return false;
    Cell e = vector_element_at(v, uint32_t(series_index(v) + n - 1));
    return integer_of(&e, out);
}

// Sets an object's field as set-quiet does: no change handler, no owner.
inline void set_field_quiet(const Cell* object, const char* name, const Cell& value) {
    int32_t i = field_index(object, name);
    if (i >= 0) context_store(context_value_at(object_context(object), uint32_t(i)), value);
}

} // namespace kel::terminal_fields
