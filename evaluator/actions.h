// The action entry layer: one entry per action that takes its arguments from the current native
// frame, finds the implementation for the first argument's type and calls it; typed entries that
// C++ code calls with explicit arguments; the comparison protocol; and the fast paths the
// interpreter takes for integer and float math (and adding days to a date, or money to money),
// integer compare, block pick and navigation while tracing is off.
//
// Invoking an action! value: its word 1 holds the action number n (1-62, never 8); the
// interpreter calls g_action_entries[n - 1](check, refinements) exactly as it calls a native: the
// arguments are the cells of the current frame (g_stack.arguments[0] is the first argument and
// receives the result) and `refinements` holds one index per refinement of the action's spec, in
// spec order: the frame index of the refinement's first argument when the refinement is used (for
// a plain flag the index where its arguments would stand), -1 when it is not.
//
// Refinements read by the entries, in spec order (the action specs in environment/ must list
// them so; a refinement's argument follows its flag):
//   random      /seed /secure /only
//   reflect     (field: second argument, a word)
//   form        /part limit
//   mold        /only /all /flat /part limit
//   round       /to scale /even /down /half-down /floor /ceiling /half-ceiling
//   append      /part length /only /dup count          insert: the same
//   change      /part range /only /dup count
//   copy        /part length /deep /types kind
//   find        /part length /only /case /same /any /with wild /skip size /last /reverse /tail
//               /match
//   select      /part length /only /case /same /any /with wild /skip size /last /reverse
//   move        /part length
//   put         /case
//   remove      /part length /key key-arg
//   reverse     /part length /skip size
//   sort        /case /skip size /compare comparator /part length /all /reverse /stable
//   take        /part length /deep /last
//   trim        /head /tail /auto /lines /all /with str
//   modify      /case
//   open        /new /read /write /seek index /allow access
//   read        /part length /seek index /binary /lines /info /as encoding
//   write       /binary /lines /info /append /part length /seek index /allow access /as encoding
//   query, create, close, delete, update, open?, rename: none
// The other actions take no refinement.
#pragma once

#include "core/cell.h"
#include "core/runtime.h"
#include "datatypes/datatype.h"
#include "datatypes/dispatch.h"
#include "datatypes/scalars.h"
#include "evaluator/natives.h"

#include <cstdint>

namespace kel {

// Fills the action entry table g_action_entries (datatypes/function.h; start-up, after every datatype registered).
void init_actions();

// ---- Frame helpers ------------------------------------------------------------------------------

// Compares the frame's first two cells and leaves a logic! in the result cell.
void compare_args(int32_t op);

// ---- Shared by the natives -----------------------------------------------------------------------

// reduce: a block is evaluated expression by expression into a new block (or into the `into`
// series); a function value is kept; any other value is evaluated as one expression. The result
// goes into the current frame's result cell. by_form: a compiled body called the reduce with
// nothing run since (native_called_by_form): the code epoch moves at its end only when code other
// than the block's compiled form ran, as the loops move it (the reduce native asks so, and is
// calm to its caller); else it moves at the end whatever ran.
void reduce_into(const Cell* value, const Cell* into, bool by_form = false);

// ---- Fast paths --------------------------------------------------------------------------------------
//
// Each answers false, touching nothing, when its inline case does not apply; the caller then goes
// through the action entry. They never open a frame.

// Add (selector 0) or subtract (1) of a date! and an integer! (days) or of two money! values, as
// the add and subtract actions compute them; false, touching nothing, for any other pair and for
// a result the action would raise on (beyond the date range, beyond the money limit, different
// currencies). Out of line: fast_math's last case.
bool fast_add_exact(Cell* left, const Cell* right, int32_t selector);

// Selectors 0 add, 1 subtract, 2 multiply, 5 or, 6 and, 7 xor. Two integer!: 32-bit arithmetic
// (an overflowing add/subtract/multiply gives the float! result); under 0-2, two float!, or a
// float! and an integer!: double arithmetic, a float! result. The result goes into `left`. Inline: the interpreter's infix step is built on it.
[[gnu::always_inline]] inline bool fast_math(Cell* left, const Cell* right, int32_t selector) {
    if (left->is(T_INTEGER) && right->is(T_INTEGER)) {
        int32_t x = integer_get_cell(left), y = integer_get_cell(right), r;
        // cell_store_data2 (core/cell.h): the integer's new value and the header as one store
        switch (selector) {
        case OP_ADD:
            if (__builtin_add_overflow(x, y, &r)) [[unlikely]] float_make_at(left, double(x) + double(y));
            else cell_store_data2(left, left, uint32_t(r));
            return true;
        case OP_SUBTRACT:
            if (__builtin_sub_overflow(x, y, &r)) [[unlikely]] float_make_at(left, double(x) - double(y));
            else cell_store_data2(left, left, uint32_t(r));
            return true;
        case OP_MULTIPLY:
            if (__builtin_mul_overflow(x, y, &r)) [[unlikely]] float_make_at(left, double(int64_t(x) * y));
            else cell_store_data2(left, left, uint32_t(r));
            return true;
        case OP_OR: cell_store_data2(left, left, uint32_t(x | y)); return true;
        case OP_AND: cell_store_data2(left, left, uint32_t(x & y)); return true;
        case OP_XOR: cell_store_data2(left, left, uint32_t(x ^ y)); return true;
        case OP_DIVIDE: case OP_REMAINDER: return false;
        default: runtime_quit(RT_NO_SWITCH, 0);
        }
    }
    if (selector < OP_ADD || selector > OP_MULTIPLY) return false;
    if (left->is(T_FLOAT) && right->is(T_FLOAT)) {
        double x = left->get_float(), y = right->get_float();
        double d = selector == OP_ADD ? x + y : selector == OP_SUBTRACT ? x - y : x * y;
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        cell_store_payload(left, left, bits);
        return true;
    }
    // a float! and an integer!: the integer as a double, the result a float!, as the actions give
    bool lf = left->is(T_FLOAT), rf = right->is(T_FLOAT);
    if ((lf && right->is(T_INTEGER)) || (rf && left->is(T_INTEGER))) {
        double x = lf ? left->get_float() : double(integer_get_cell(left));
        double y = rf ? right->get_float() : double(integer_get_cell(right));
        double d = selector == OP_ADD ? x + y : selector == OP_SUBTRACT ? x - y : x * y;
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        cell_store_halves(left, T_FLOAT, bits);   // float_make_at, written whole
        return true;
    }
    return selector != OP_MULTIPLY && (left->is(T_DATE) || left->is(T_MONEY)) && fast_add_exact(left, right, selector);
}
// Selectors 0-6 as compare ops; two integer! only. *result receives the truth.
[[gnu::always_inline]] inline bool fast_compare(const Cell* a, const Cell* b, int32_t op, bool* result) {
    if (!a->is(T_INTEGER) || !b->is(T_INTEGER)) return false;
    int32_t x = integer_get_cell(a), y = integer_get_cell(b);
    switch (op) {
    case CMP_EQUAL: case CMP_STRICT_EQUAL: *result = x == y; return true;
    case CMP_NOT_EQUAL: *result = x != y; return true;
    case CMP_LESSER: *result = x < y; return true;
    case CMP_LESSER_EQUAL: *result = x <= y; return true;
    case CMP_GREATER: *result = x > y; return true;
    case CMP_GREATER_EQUAL: *result = x >= y; return true;
    default: runtime_quit(RT_NO_SWITCH, 0);
    }
}
// block! with an integer index: the cell at 1-based index from the head, or none when out of
// range, copied into *out.
bool pick_fast(const Cell* block, const Cell* index, Cell* out);
// block! navigation, result in `value`: 1 length?, 2 index?, 3 head?, 4 tail?, 5 next, 6 back,
// 7 head, 8 tail.
bool series_navigate(Cell* value, int32_t selector);

} // namespace kel
