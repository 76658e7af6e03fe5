// tuple!: 3 to 12 bytes written with dots (1.2.3, 255.0.0.128), for versions, addresses and
// colours. The bytes live in the cell itself, from cell byte 4 on, and the length in header bits
// 19-22 (datatypes/compound.h).
//
// Arithmetic works byte by byte and every result byte saturates to 0-255: integer operands go
// through the integer core (a result that leaves 32 bits counts as 255 when positive, else 0;
// division truncates), float and percent operands through the float operation, truncated toward
// zero (a NaN byte is 0). A tuple operand gives the longer length, missing bytes reading as 0.
// Sets through a path saturate the stored integer; setting none cuts the tuple (never below 3).
#include "datatypes/compound.h"

#include "core/errors.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "core/words.h"
#include "datatypes/scalars.h"
#include "datatypes/dispatch.h"
#include "core/random.h"

#include <cmath>
#include <cstdio>

namespace kel {

// ---- Constructors --------------------------------------------------------------------------------

Cell make_tuple(const uint8_t* bytes, uint32_t n) {
    // Only the first TUPLE_MAX bytes are kept.
    if (n > TUPLE_MAX) n = TUPLE_MAX;
    // The cell starts zeroed, so bytes that are not copied read as 0.
    Cell c{T_TUPLE, 0, 0, 0};
    std::memcpy(tuple_bytes(&c), bytes, n);
    // Fewer bytes than TUPLE_MIN still give a tuple of the minimum length, padded with the zero
    // bytes above. For example, bytes 1 and 2 with a minimum of 3 give 1.2.0.
    tuple_set_length(&c, n < TUPLE_MIN ? TUPLE_MIN : n);
    return c;
}


Cell* tuple_rgba(Cell* c, uint8_t r, uint8_t g, uint8_t b, int32_t alpha) {
    // A negative alpha means no alpha: only r, g and b are kept. Otherwise alpha keeps only its
    // low byte, so 300 stores 44.
    uint8_t bytes[4] = {r, g, b, uint8_t(alpha)};
    *c = make_tuple(bytes, alpha < 0 ? 3 : 4);
    return c;
}

Cell* tuple_from_values(uint32_t count, const int32_t* values) {
    uint8_t bytes[TUPLE_MAX] = {};
    if (count > TUPLE_MAX) count = TUPLE_MAX;
    // Each value keeps only its low byte, with no saturation: 256 becomes 0 and -1 becomes 255.
    for (uint32_t i = 0; i < count; ++i) bytes[i] = uint8_t(values[i]);
    // The tuple is pushed on the data stack, and the returned pointer is that stack slot.
    return stack_push(make_tuple(bytes, count));
}

// True when every byte within the tuple's length is 0. Bytes past the length are not looked at.
bool tuple_zero(const Cell* c) {
    const uint8_t* b = tuple_bytes(c);
    for (uint32_t i = 0; i < tuple_length(c); ++i)
        if (b[i]) return false;
    return true;
}

// ---- Arithmetic ------------------------------------------------------------------------------------

static uint8_t saturate(int64_t v) { return v < 0 ? 0 : v > 255 ? 255 : uint8_t(v); }

// One byte through the integer core: divide truncates, a result past 32 bits counts by its sign.
static uint8_t byte_int_op(int32_t b, int32_t n, int32_t op) {
    // Divide is the only op given no scratch cell, so its result is clamped straight to 0-255. For
    // example, 7 / 2 gives 3.
    if (op == OP_DIVIDE) return saturate(integer_math_int32(b, n, op, nullptr));
    Cell scratch = make_integer(0);
    // For the other ops, the integer core leaves an out-of-range result as a float in scratch, and
    // only its sign is used.
    int32_t r = integer_math_int32(b, n, op, &scratch);
    if (scratch.is(T_FLOAT)) return scratch.get_float() > 0.0 ? 255 : 0;
    return saturate(r);
}

static uint8_t byte_float_op(int32_t b, double x, int32_t op) {
    // Truncation comes before the clamp, so 2.9 stores 2 and -0.5 stores 0. Infinities fall into
    // the 0 or 255 branch.
    double r = std::trunc(float_do_math(double(b), x, op));
    if (std::isnan(r) || r <= 0.0) return 0;
    return r >= 255.0 ? 255 : uint8_t(r);
}

void tuple_do_math(Cell* left, const Cell* right, int32_t op) {
    // Both arrays are zero-filled, so when the right tuple is longer, the left tuple's extra
    // places read as 0.
    uint8_t a[TUPLE_MAX] = {}, out[TUPLE_MAX] = {};
    uint32_t n = tuple_length(left);
    std::memcpy(a, tuple_bytes(left), n);
    switch (right->type()) {
    case T_INTEGER: {
        int32_t v = integer_get_cell(right);
        for (uint32_t i = 0; i < n; ++i) out[i] = byte_int_op(a[i], v, op);
        break;
    }
    case T_FLOAT: case T_PERCENT: {
        double x = right->get_float();
        for (uint32_t i = 0; i < n; ++i) out[i] = byte_float_op(a[i], x, op);
        break;
    }
    case T_TUPLE: {
        uint8_t b[TUPLE_MAX] = {};
        uint32_t m = tuple_length(right);
        std::memcpy(b, tuple_bytes(right), m);
        if (m > n) n = m;
        for (uint32_t i = 0; i < n; ++i) out[i] = byte_int_op(a[i], b[i], op);
        break;
    }
    default:
        fire_invalid_type(right);
    }
    *left = make_tuple(out, n);
}

// Handles number op tuple by making the tuple the left operand and the number the right. Subtract
// and divide are refused because swapping their operands would change the result.
void tuple_math_swapped(Cell* left, const Cell* right, int32_t op) {
    if (op == OP_SUBTRACT) fire_not_related("subtract", left->type());
    if (op == OP_DIVIDE) fire_not_related("divide", left->type());
    // The number is copied before left is overwritten by the tuple.
    Cell number = *left;
    // A char is retyped as integer so that tuple_do_math takes its integer branch.
    if (number.is(T_CHAR)) set_cell_type(&number, T_INTEGER);
    *left = *right;
    // Clears every header bit of the copied tuple except its type and length.
    left->header &= CELL_TYPE_MASK | TUPLE_LENGTH_MASK;
    tuple_do_math(left, &number, op);
}

// One instantiation per action binds the op code into the two-argument entry shape that set_entry
// takes.
template <int Op>
static void tuple_math(Cell* left, Cell* right) { tuple_do_math(left, right, Op); }

static void tuple_complement(Cell* v) {
    uint8_t* b = tuple_bytes(v);
    // Flips each byte in place, so 0.255.16 becomes 255.0.239.
    for (uint32_t i = 0; i < tuple_length(v); ++i) b[i] = uint8_t(~b[i]);
}

static int32_t tuple_length_q(const Cell* v) { return int32_t(tuple_length(v)); }

// ---- Make, to, text -------------------------------------------------------------------------------

// Hex text of an issue: 3 digits (each doubled), 6 or 8 digits (two a byte).
static Cell tuple_from_hex(const Cell* issue) {
    uint32_t length = 0;
    const uint8_t* name = symbol_name(word_symbol(issue), &length);
    if (length != 3 && length != 6 && length != 8) fire_error(Err::InvalidData, issue);
    uint8_t digits[8];
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t c = name[i];
        if (c >= '0' && c <= '9') digits[i] = uint8_t(c - '0');
        else if (c >= 'a' && c <= 'f') digits[i] = uint8_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digits[i] = uint8_t(c - 'A' + 10);
        else fire_error(Err::InvalidData, issue);
    }
    uint8_t bytes[4];
    if (length == 3) {
        // A lone hex digit d stands for the pair dd, which is d * 17: F gives 255 and 8 gives 136.
        for (int i = 0; i < 3; ++i) bytes[i] = uint8_t(digits[i] * 17);
        return make_tuple(bytes, 3);
    }
    // Each pair of digits makes one byte, high digit first, so 8 digits give a four-byte tuple.
    for (uint32_t i = 0; i < length / 2; ++i) bytes[i] = uint8_t(digits[2 * i] << 4 | digits[2 * i + 1]);
    return make_tuple(bytes, length / 2);
}

static void tuple_to(Cell* proto, Cell* spec, TypeId) {
    switch (spec->type()) {
    case T_BLOCK: case T_PAREN: case T_HASH: {
        Series* s = value_series(spec);
        uint32_t index = series_index(spec);
        uint32_t count = s->length() > index ? s->length() - index : 0;
        // Items from the block's index are counted, and more than TUPLE_MAX items is an error
        // rather than a cut.
        if (count > TUPLE_MAX) fire_bad_to_arg(T_TUPLE, spec);
        uint8_t bytes[TUPLE_MAX] = {};
        for (uint32_t i = 0; i < count; ++i) {
            const Cell* item = s->cell_at(index + i);
            double v;
            if (item->is(T_INTEGER) || item->is(T_CHAR)) v = double(integer_get_cell(item));
            else if (item->is(T_FLOAT)) v = std::trunc(item->get_float());
            else fire_bad_to_arg(T_TUPLE, spec);
            // The negated test also refuses NaN. Values of 256 and -1 fail, while 255.9 truncates
            // to 255 and passes.
            if (!(v >= 0.0 && v <= 255.0)) fire_bad_to_arg(T_TUPLE, spec);
            bytes[i] = uint8_t(v);
        }
        *proto = make_tuple(bytes, count);
        return;
    }
    case T_STRING: case T_FILE: case T_URL: case T_TAG: case T_EMAIL: case T_REF: {
        // The text is loaded as one value, which must be a tuple.
        Cell v = scalar_load_one_value(spec);
        if (!v.is(T_TUPLE)) fire_bad_to_arg(T_TUPLE, spec);
        *proto = make_tuple(tuple_bytes(&v), tuple_length(&v));
        return;
    }
    case T_ISSUE:
        *proto = tuple_from_hex(spec);
        return;
    case T_BINARY: {
        Series* s = value_series(spec);
        uint32_t index = series_index(spec);
        uint32_t used = s->used();
        uint32_t n = used > index ? used - index : 0;
        *proto = make_tuple(s->head_ptr() + index, n > TUPLE_MAX ? TUPLE_MAX : n);
        return;
    }
    case T_TUPLE:
        *proto = make_tuple(tuple_bytes(spec), tuple_length(spec));
        return;
    default:
        fire_bad_to_arg(T_TUPLE, spec);
    }
}

static int32_t tuple_form(const Cell* value, Cell* buffer, bool, int32_t budget) {
    // Each byte needs at most four characters, a dot and three digits, plus room for the
    // terminator.
    char text[TUPLE_MAX * 4 + 1];
    char* p = text;
    const uint8_t* b = tuple_bytes(value);
    for (uint32_t i = 0; i < tuple_length(value); ++i)
        p += std::snprintf(p, size_t(text + sizeof text - p), i ? ".%u" : "%u", unsigned(b[i]));
    return scalar_emit(buffer, text, budget);
}

static int32_t tuple_mold(const Cell* value, Cell* buffer, bool, bool, bool, bool part,
                          int32_t budget, int32_t) {
    // Mold gives the same dotted text as form, which loads back as a tuple.
    return tuple_form(value, buffer, part, budget);
}

// ---- Compare, random ---------------------------------------------------------------------------------

static int32_t tuple_compare(const Cell* a, const Cell* b, int32_t) {
    // The op argument is ignored, so every comparison kind uses this one order.
    if (!b->is(T_TUPLE)) return CMP_NOT_COMPARABLE;
    uint32_t na = tuple_length(a), nb = tuple_length(b);
    uint32_t n = na > nb ? na : nb;
    for (uint32_t i = 0; i < n; ++i) {
        // The shorter tuple reads zeros past its end, so 1.2.3 equals 1.2.3.0. The first differing
        // byte decides the order, so 1.2.3 sorts before 1.3.0.
        int x = i < na ? tuple_bytes(a)[i] : 0;
        int y = i < nb ? tuple_bytes(b)[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

static void tuple_random(Cell* value, bool seed, bool secure, bool) {
    if (seed) {
        // With seed, the tuple's payload bits, folded by cell_payload_xor, seed the generator and
        // the result is unset.
        random_seed(cell_payload_xor(value));
        *value = g_unset_cell;
        return;
    }
    uint8_t* b = tuple_bytes(value);
    // Each nonzero byte b becomes random_int(b + 1) - 1, while zero bytes stay 0.
    for (uint32_t i = 0; i < tuple_length(value); ++i)
        if (b[i]) b[i] = uint8_t(random_int(int32_t(b[i]) + 1, secure) - 1);
}

// ---- Fields ----------------------------------------------------------------------------------------

static void tuple_eval_path(Cell* parent, const PathStep& step) {
    if (!step.element->is(T_INTEGER)) fire_invalid_type(step.element);
    int32_t index = integer_get_cell(step.element);
    uint32_t n = tuple_length(parent);
    // The path index is 1-based and must lie within the tuple's current length.
    if (index < 1 || uint32_t(index) > n) fire_error(Err::OutOfRange, step.element);
    if (!step.value) {
        *parent = make_integer(tuple_bytes(parent)[index - 1]);
        return;
    }
    // A write changes a copy, which is then handed to scalar_path_write_back.
    Cell changed = make_tuple(tuple_bytes(parent), n);
    uint8_t* b = tuple_bytes(&changed);
    if (step.value->is(T_INTEGER)) {
        b[index - 1] = saturate(integer_get_cell(step.value));
    } else if (step.value->is(T_NONE)) {
        // Setting none clears from the chosen byte onward and cuts the length to index - 1. Byte 4
        // of 1.2.3.4.5 gives 1.2.3, and byte 2 gives 1.0.0 because the minimum length holds.
        for (uint32_t i = uint32_t(index - 1); i < TUPLE_MAX; ++i) b[i] = 0;
        uint32_t cut = uint32_t(index - 1);
        tuple_set_length(&changed, cut < TUPLE_MIN ? TUPLE_MIN : cut);
    } else {
        fire_invalid_type(step.value);
    }
    scalar_path_write_back(parent, step, changed);
}

static void tuple_pick(Cell* value, int32_t index, const Cell* index_value) {
    // A non-integer index value is reported as out of range, not as a type error.
    if (index_value && !index_value->is(T_INTEGER)) fire_error(Err::OutOfRange, index_value);
    if (index < 1 || uint32_t(index) > tuple_length(value)) {
        Cell i = make_integer(index);
        // When there is no index cell, a temporary integer cell carries the index into the error.
        fire_error(Err::OutOfRange, index_value ? index_value : &i);
    }
    *value = make_integer(tuple_bytes(value)[index - 1]);
}

static void tuple_reverse(Cell* value, const Cell* part, const Cell* skip) {
    uint32_t length = tuple_length(value);
    // n is the byte count reversed from the start, and size is the record width. The defaults
    // reverse the whole tuple byte by byte.
    int32_t n = int32_t(length), size = 1;
    if (part) {
        if (!part->is(T_INTEGER)) fire_error(Err::InvalidRefineArg, runtime_refinement(R::Part), part);
        n = integer_get_cell(part);
        if (n < 0) fire_error(Err::OutOfRange, part);
    }
    if (skip) {
        if (!skip->is(T_INTEGER)) fire_error(Err::InvalidRefineArg, runtime_refinement(R::Skip), skip);
        size = integer_get_cell(skip);
        if (size < 1) fire_error(Err::OutOfRange, skip);
    }
    // A part count larger than the tuple is cut to its length.
    if (n > int32_t(length)) n = int32_t(length);
    // The skip size must divide the reversed count exactly.
    if (skip && (size > n || n % size != 0))
        fire_error(Err::InvalidRefineArg, runtime_refinement(R::Skip), skip);
    uint8_t* b = tuple_bytes(value);
    uint8_t copy[TUPLE_MAX];
    // The copy lets each record be read in its original order while b is overwritten.
    std::memcpy(copy, b, length);
    int32_t records = n / size;
    // Records swap end for end: 1.2.3.4.5.6 with /skip 2 gives 5.6.3.4.1.2. Bytes past n stay in
    // place, so /part 2 on 1.2.3 gives 2.1.3.
    for (int32_t r = 0; r < records; ++r)
        std::memcpy(b + r * size, copy + (records - 1 - r) * size, size_t(size));
}

void tuple_init() {
    ActionEntries e = action_entries(UNSUPPORTED);
    // make and to share tuple_to. Actions not set here keep the UNSUPPORTED default given to
    // action_entries.
    set_entry<A_MAKE>(e, tuple_to);
    set_entry<A_TO>(e, tuple_to);
    set_entry<A_RANDOM>(e, tuple_random);
    set_entry<A_FORM>(e, tuple_form);
    set_entry<A_MOLD>(e, tuple_mold);
    set_entry<A_EVAL_PATH>(e, tuple_eval_path);
    set_entry<A_COMPARE>(e, tuple_compare);
    set_entry<A_ADD>(e, tuple_math<OP_ADD>);
    set_entry<A_SUBTRACT>(e, tuple_math<OP_SUBTRACT>);
    set_entry<A_MULTIPLY>(e, tuple_math<OP_MULTIPLY>);
    set_entry<A_DIVIDE>(e, tuple_math<OP_DIVIDE>);
    set_entry<A_REMAINDER>(e, tuple_math<OP_REMAINDER>);
    set_entry<A_OR>(e, tuple_math<OP_OR>);
    set_entry<A_AND>(e, tuple_math<OP_AND>);
    set_entry<A_XOR>(e, tuple_math<OP_XOR>);
    set_entry<A_COMPLEMENT>(e, tuple_complement);
    set_entry<A_LENGTH_Q>(e, tuple_length_q);
    set_entry<A_PICK>(e, tuple_pick);
    set_entry<A_REVERSE>(e, tuple_reverse);
    register_datatype(T_TUPLE, T_NONE_ID, "tuple!", e);
}

} // namespace kel
