// char!: one Unicode code point (word 2, 0 to 0x10FFFF), a child of integer!.
//
// Its form is the character itself; its mold the source notation #"c" with the caret escapes of
// strings. Arithmetic runs as 32-bit integer math (integer_math_int32) and must stay a valid code
// point: anything that would leave 0..0x10FFFF, or would need a float!, raises math overflow.
// Comparison is exact (no case folding) against chars and integers.
#include "core/errors.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/unicode.h"
#include "datatypes/scalars.h"
#include "datatypes/string.h"
#include "datatypes/dispatch.h"

#include <cmath>

namespace kel {

// The highest Unicode code point; every char! value and every arithmetic result must lie in
// 0..MAX_CODE_POINT.
constexpr uint32_t MAX_CODE_POINT = 0x10FFFF;


// Builds a char! from a spec for both make and to. Text types yield the unit at their index,
// integers and chars are range-checked, floats and percents are truncated toward zero (65.9 gives
// #"A"), and binaries are decoded as one UTF-8 sequence. Any other type raises bad-to-arg.
static void char_to(Cell* proto, Cell* spec, TypeId) {
    int64_t cp = 0;
    switch (spec->type()) {
    case T_STRING: case T_FILE: case T_URL: case T_TAG: case T_EMAIL: case T_REF: {
        Series* s = value_series(spec);
        // The byte offset of the current unit: index 2 in a two-byte-unit string is byte 4.
        uint64_t offset = uint64_t(series_index(spec)) * s->unit();
        // At or past the tail there is no character to take, which also covers an empty string.
        if (offset >= s->tail - s->head) fire_bad_to_arg(T_CHAR, spec);
        cp = unit_get(s->head_ptr() + offset, s->unit());
        break;
    }
    case T_CHAR: case T_INTEGER:
        cp = integer_get_cell(spec);
        if (cp < 0 || cp > MAX_CODE_POINT) fire_error(Err::OutOfRange, spec);
        break;
    case T_FLOAT: case T_PERCENT: {
        double t = std::trunc(spec->get_float());
        // Written as a negated range test so that a NaN, which fails every comparison, is refused
        // as out of range too.
        if (!(t >= 0.0 && t <= double(MAX_CODE_POINT))) fire_error(Err::OutOfRange, spec);
        cp = int64_t(t);
        break;
    }
    case T_BINARY: {
        Series* s = value_series(spec);
        uint64_t offset = series_index(spec);
        if (offset >= s->tail - s->head) fire_bad_to_arg(T_CHAR, spec);
        const uint8_t* p = s->head_ptr() + offset;
        int32_t avail = int32_t(s->tail - s->head - offset);
        int lead = utf8_lead_length(*p);
        // A known lead byte caps the decode at that sequence's length, so the decoder sees no
        // bytes of the following character. An unknown lead (0) leaves the whole remainder for the
        // decoder to reject.
        if (lead && lead < avail) avail = lead;
        int32_t decoded = utf8_decode_strict(p, &avail);
        // A negative answer means the bytes are not valid UTF-8.
        if (decoded < 0) fire_bad_to_arg(T_CHAR, spec);
        cp = decoded;
        break;
    }
    default:
        fire_bad_to_arg(T_CHAR, spec);
    }
    *proto = make_char(uint32_t(cp));
}

// Appends the character itself; it counts as one character against the budget.
static int32_t char_form(const Cell* value, Cell* buffer, bool, int32_t budget) {
    Series* s = value_series(buffer);
    string_append_char(s, char_get(value));
    return budget - 1;
}

// Writes #"c" with the string escapes; the budget loses the escaped length plus the three
// delimiter characters.
static int32_t char_mold(const Cell* value, Cell* buffer, bool, bool all, bool, bool,
                         int32_t budget, int32_t) {
    uint32_t cp = char_get(value);
    string_concatenate_literal(buffer, "#\"");
    int32_t n = string_append_escaped_char(buffer, cp, all);
    string_concatenate_literal(buffer, "\"");
    return budget - n - 3;
}

static int32_t char_compare(const Cell* a, const Cell* b, int32_t op) {
    // Strict, same and search equality hold only between chars, so #"A" against 65 answers 1
    // (different) here. The lenient ops let integers through: #"A" = 65.
    if ((op == CMP_STRICT_EQUAL || op == CMP_SAME || op == CMP_SEARCH) && !b->is(T_CHAR)) return 1;
    if (!b->is(T_CHAR) && !b->is(T_INTEGER)) return CMP_NOT_COMPARABLE;
    int32_t x = integer_get_cell(a), y = integer_get_cell(b);
    // Gives -1, 0 or 1 without subtracting, so no difference can overflow.
    return (x > y) - (x < y);
}

// Runs char OP operand as 32-bit integer math, leaving a char! in left. A float operand is
// truncated with a range check; other types raise invalid-type. A non-integral result, a negative
// one or one above MAX_CODE_POINT raises math overflow: #"a" - 98 gives -1 and fails.
static void char_do_math(Cell* left, const Cell* right, int32_t op) {
    int32_t r;
    switch (right->type()) {
    case T_CHAR: case T_INTEGER: r = integer_get_cell(right); break;
    case T_FLOAT: r = float_trunc_checked(right->get_float()); break;
    default: fire_invalid_type(right);
    }
    Cell scratch = g_unset_cell;
    int32_t v = integer_math_int32(integer_get_cell(left), r, op,
                                   op == OP_DIVIDE ? nullptr : &scratch);
    if (!scratch.is(T_UNSET) || v < 0 || uint32_t(v) > MAX_CODE_POINT) fire_error(Err::Overflow);
    integer_set_cell(left, v);
}

// Binds the operation code at compile time so that each action slot gets a function of the
// BinaryFn signature.
template <int Op>
static void char_math(Cell* left, Cell* right) { char_do_math(left, right, Op); }

// Registers char! under integer!. Random, absolute, even? and odd? take integer!'s entries as they
// stand at this call; the slots not set here stay unsupported.
void char_init() {
    ActionEntries e = action_entries(UNSUPPORTED);
    e[A_RANDOM - 1] = INHERIT;
    e[A_ABSOLUTE - 1] = INHERIT;
    e[A_EVEN_Q - 1] = INHERIT;
    e[A_ODD_Q - 1] = INHERIT;
    set_entry<A_MAKE>(e, char_to);
    set_entry<A_TO>(e, char_to);
    set_entry<A_FORM>(e, char_form);
    set_entry<A_MOLD>(e, char_mold);
    set_entry<A_COMPARE>(e, char_compare);
    set_entry<A_ADD>(e, char_math<OP_ADD>);
    set_entry<A_DIVIDE>(e, char_math<OP_DIVIDE>);
    set_entry<A_MULTIPLY>(e, char_math<OP_MULTIPLY>);
    set_entry<A_REMAINDER>(e, char_math<OP_REMAINDER>);
    set_entry<A_SUBTRACT>(e, char_math<OP_SUBTRACT>);
    set_entry<A_AND>(e, char_math<OP_AND>);
    set_entry<A_OR>(e, char_math<OP_OR>);
    set_entry<A_XOR>(e, char_math<OP_XOR>);
    register_datatype(T_CHAR, T_INTEGER, "char!", e);
}

} // namespace kel
