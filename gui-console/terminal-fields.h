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

// The index of a field in an object's context, remembered by the field's name (the address of its
// literal) and the context: the terminal's routines read the same few fields of the same few
// objects for every printed line. A remembered index holds while the context has a word there of
// the symbol found then; -1 when the object has no such field.
inline int32_t field_index(const Cell* object, const char* name) {
    struct Slot {
        const char* name;
        Node ctx;
        uint32_t symbol;
        int32_t index;
    };
    static Slot slots[256];
    Node ctx = object_context(object);
    Slot& s = slots[((reinterpret_cast<uintptr_t>(name) >> 3) ^ (uintptr_t(ctx) * 2654435761u)) & 255];
    if (s.name == name && s.ctx == ctx && uint32_t(s.index) < context_word_count(ctx) &&
        word_symbol(context_word_at(ctx, uint32_t(s.index))) == s.symbol)
        return s.index;
    int32_t i = object_symbol_index(object, gui_sym(name));
    if (i >= 0) s = {name, ctx, word_symbol(context_word_at(ctx, uint32_t(i))), i};
    return i;
}

inline const Cell* field(const Cell* object, const char* name) {
    int32_t i = field_index(object, name);
    return i < 0 ? &g_none_cell : object_value_at(object_context(object), uint32_t(i));
}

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
    if (i >= 0) *context_value_at(object_context(object), uint32_t(i)) = value;
}

} // namespace kel::terminal_fields
