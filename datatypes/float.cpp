// float!: the 64-bit IEEE double (words 2-3), parent of time! and percent!.
//
// float_format is the one formatter of every float-like value: printf-style digits per kind,
// with the pretty rules (tiny magnitudes print as zero, a 16-17 digit text ending in 01/99 is
// printed again with fewer digits) and the language's exponent notation ("1.0e20", "1.0e-5").
// mold writes the shortest text that reads back to the same double.
//
// Equality is tolerant (float_almost_equal: 2^-52 absolute, or at most 10 doubles apart);
// strict-equal? is exact IEEE equality and same? compares the bits. A NaN makes every ordering
// test false. Arithmetic never raises: division by zero gives infinities and NaNs. Results keep
// the operand kind: time when a time takes part, percent when the first operand is one.
#include "core/errors.h"
#include "core/float-text.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/unicode.h"
#include "datatypes/compound.h"
#include "datatypes/money.h"
#include "datatypes/scalars.h"
#include "datatypes/dispatch.h"
#include "evaluator/lexer.h"
#include "core/random.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace kel {

// Switches on the pretty rules of float_format: magnitudes below 2^-52 print as zero, and a long
// text ending in 01 or 99 is printed again with fewer digits.
bool g_float_pretty = true;
bool g_float_full = false;

constexpr double EPSILON_52 = 2.220446049250313e-16;   // 2^-52

// ---- Helpers ------------------------------------------------------------------------------------------

Cell* float_make_at(Cell* c, double d) {
    // The cell is tagged float! here, so callers such as float_do_math_values and float_to retag
    // it afterwards with set_cell_type.
    init_cell(c, T_FLOAT);
    c->put_float(d);
    return c;
}
// The two 32-bit halves of the double's bits go into the cell's last two words, low half first.
Cell* float_push_bits(uint32_t high, uint32_t low) { return stack_push(Cell{T_FLOAT, 0, low, high}); }

double float_abs(double d) { return std::fabs(d); }
bool float_nan(double d) { return std::isnan(d); }
bool float32_nan(float f) { return f != f; }
bool float_not_finite(double d) { return !std::isfinite(d); }

// Rounds halves away from zero (std::round) and saturates instead of raising, with NaN giving 0:
// 2.5 gives 3, -2.5 gives -3, and 3e9 gives INT32_MAX.
int32_t float_to_int(double d) {
    if (std::isnan(d)) return 0;
    double r = std::round(d);
    if (r >= 2147483647.0) return INT32_MAX;
    if (r <= -2147483648.0) return INT32_MIN;
    return int32_t(r);
}

// The negated range test is also false for NaN, so NaN raises overflow too; 2147483647.9 truncates
// to 2147483647 and passes.
int32_t float_trunc_checked(double d) {
    double t = std::trunc(d);
    if (!(t >= -2147483648.0 && t <= 2147483647.0)) fire_error(Err::Overflow);
    return int32_t(t);
}

// Maps a double's bits to an integer that orders like the doubles.
static int64_t ordered_bits(double d) {
    // Doubles of one sign order like their bit patterns read as magnitudes. Negating the magnitude
    // of negative values makes the mapping monotonic over all doubles, and both zeros map to 0, so
    // 1.0 and the next double above it differ by exactly 1.
    int64_t bits;
    std::memcpy(&bits, &d, 8);
    int64_t magnitude = bits & INT64_MAX;
    return bits < 0 ? -magnitude : magnitude;
}

bool float_almost_equal(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return false;
    if (a == b) return true;
    // The absolute tolerance covers values near zero, where the step count across zero between
    // tiny values of opposite sign is huge.
    if (std::fabs(a - b) < EPSILON_52) return true;
    int64_t x = ordered_bits(a), y = ordered_bits(b);
    // The distance is taken in unsigned arithmetic, so values far apart with opposite signs give a
    // large count instead of a signed overflow.
    uint64_t distance = x > y ? uint64_t(x) - uint64_t(y) : uint64_t(y) - uint64_t(x);
    return distance <= 10;
}

// Unlike the double test, this one has no absolute tolerance; zeros of either sign are equal. At
// or beyond the largest float, same-sign values within 0x100000 bit steps are equal, so an
// infinity equals the largest finite float.
bool float32_almost_equal(float a, float b) {
    if (a != a || b != b) return false;
    if (a == b) return true;
    int32_t ba, bb;
    std::memcpy(&ba, &a, 4);
    std::memcpy(&bb, &b, 4);
    int32_t ma = ba & INT32_MAX, mb = bb & INT32_MAX;
    if (ma == 0 && mb == 0) return true;
    const float largest = std::numeric_limits<float>::max();
    if (std::fabs(a) >= largest || std::fabs(b) >= largest)
        return (ba < 0) == (bb < 0) && std::abs(int64_t(ma) - int64_t(mb)) < 0x100000;
    int64_t x = ba < 0 ? -int64_t(ma) : ma, y = bb < 0 ? -int64_t(mb) : mb;
    return std::abs(x - y) <= 10;
}

// ---- Formatting -------------------------------------------------------------------------------------------

const char* float_format(double d, int32_t kind) {
    // The returned pointer refers to this buffer (or to a literal), so its text is overwritten by
    // the next call.
    static char buffer[64];
    if (std::isnan(d)) return "1.#NaN";
    if (std::isinf(d)) return d > 0 ? "1.#INF" : "-1.#INF";
    bool percent = kind == FK_PERCENT32 || kind == FK_PERCENT;
    if (g_float_pretty && std::fabs(d) < EPSILON_52)
        return percent ? "0%" : kind == FK_POINT ? "0" : "0.0";

    // A time of kind FK_TIME with a digit count of 0 goes through float_to_text with 6 digits
    // instead of printf.
    auto print = [&](int digits) {
        if (kind == FK_TIME && digits == 0) float_to_text(d, 6, false, buffer);
        else std::snprintf(buffer, sizeof buffer, "%.*g", digits, d);
    };
    // The digit count is read from this table by kind, so kind must index one of its six entries.
    static const int k_digits[] = {7, 16, 7, 13, 0, 7};
    print(k_digits[kind]);

    // The mantissa length counts a sign and the decimal point. A plain text starting with "0" is
    // allowed one more character, because its leading zero is no significant digit.
    if (g_float_pretty) {
        char* e = std::strchr(buffer, 'e');
        size_t mantissa = e ? size_t(e - buffer) : std::strlen(buffer);
        bool long_text;
        if (e) {
            long_text = mantissa > 16;
        } else {
            const char* first = buffer[0] == '-' ? buffer + 1 : buffer;
            long_text = mantissa > (first[0] == '0' ? 17u : 16u);
        }
        // For example, the 17-character mantissa "1.234567890123401" ends in "01", so it is
        // printed again with 14 digits as "1.2345678901234".
        if (long_text && mantissa >= 2) {
            const char* last2 = buffer + mantissa - 2;
            // The mantissa is at least two characters long, so last2 stays inside the buffer.
            if (std::strncmp(last2, "01", 2) == 0 || std::strncmp(last2, "99", 2) == 0) {
                bool short_kind = kind == FK_FLOAT32 || kind == FK_TIME || kind == FK_POINT;
                std::snprintf(buffer, sizeof buffer, "%.*g", short_kind ? 5 : 14, d);
            }
        }
    }

    // exponent: "e", "-" when negative, digits without leading zeros
    if (char* e = std::strchr(buffer, 'e')) {
        // Rewrites printf's exponent into the language's notation: "1e+20" becomes "1e20" and
        // "1e-05" becomes "1e-5". The p[1] test keeps a last zero, so "e+00" becomes "e0".
        char* p = e + 1;
        bool negative = *p == '-';
        if (*p == '+' || *p == '-') ++p;
        while (*p == '0' && p[1]) ++p;
        char exponent[16];
        std::snprintf(exponent, sizeof exponent, "%s%s", negative ? "-" : "", p);
        std::strcpy(e + 1, exponent);
    }
    if (percent) {
        std::strcat(buffer, "%");
    } else if (!std::strchr(buffer, '.') && kind != FK_TIME && kind != FK_POINT) {
        if (char* e = std::strchr(buffer, 'e')) {
            size_t tail = std::strlen(e);
            std::memmove(e + 2, e, tail + 1);
            e[0] = '.';
            e[1] = '0';
        } else {
            std::strcat(buffer, ".0");
        }
    }
    return buffer;
}

// ---- Arithmetic ---------------------------------------------------------------------------------------------

double float_do_math(double x, double y, int32_t op) {
    // Plain IEEE operations, so dividing by zero gives an infinity or NaN instead of an error.
    switch (op) {
    case OP_ADD: return x + y;
    case OP_SUBTRACT: return x - y;
    case OP_MULTIPLY: return x * y;
    case OP_DIVIDE: return x / y;
    // A NaN divisor is passed on. An infinite divisor leaves a finite x unchanged, so 5 rem
    // infinity is 5, and gives NaN for an infinite x.
    case OP_REMAINDER:
        if (std::isnan(y)) return y;
        if (std::isinf(y)) return std::isfinite(x) ? x : std::numeric_limits<double>::quiet_NaN();
        return std::fmod(x, y);
    // Any other op raises cannot-use with the calling action's word and float!.
    default: {
        Cell action = stack_caller_word(0);
        Cell type = make_datatype(T_FLOAT);
        fire_error(Err::CannotUse, &action, &type);
    }
    }
}

// Integer and char cells are converted from their integer value, and any other cell is read as its
// stored double. Callers must therefore have checked the type first.
static inline double number_of(const Cell* c) {
    return c->is(T_INTEGER) || c->is(T_CHAR) ? double(integer_get_cell(c)) : c->get_float();
}

// Tuples, pairs, points and money on the right hand the operation to their own code, which handles
// the swapped order. A time cannot meet a pair, a point or a char, and a percent cannot meet a
// char.
void float_do_math_values(Cell* left, const Cell* right, int32_t op) {
    TypeId lt = left->type(), rt = right->type();
    switch (rt) {
    case T_INTEGER: case T_FLOAT: case T_PERCENT: case T_TIME: break;
    case T_TUPLE:
        tuple_math_swapped(left, right, op);
        return;
    case T_PAIR: case T_POINT2D: case T_POINT3D:
        if (lt == T_TIME) fire_invalid_type(right);
        compound_math_swapped(left, right, op);
        return;
    case T_CHAR:
        if (lt == T_TIME || lt == T_PERCENT) fire_invalid_type(right);
        break;
    case T_MONEY:
        money_math(left, right, op);
        return;
    default:
        fire_invalid_type(right);
    }
    double r = float_do_math(number_of(left), number_of(right), op);
    // The result type follows the operands: 10% + 1.5 is a percent, 1.5 + 10% is a float, and any
    // operation with a time gives a time.
    TypeId type = (lt == T_TIME || rt == T_TIME) ? T_TIME : lt == T_PERCENT ? T_PERCENT : T_FLOAT;
    float_make_at(left, r);
    set_cell_type(left, type);
}

// Only the exponent's type is checked here (integer or float, else expect-arg on argument 1). An
// integer base is retagged as float, and any other base keeps its type.
void float_power_cells(Cell* base, const Cell* exponent) {
    if (!exponent->is(T_INTEGER) && !exponent->is(T_FLOAT)) fire_expect_arg(exponent, 1);
    base->put_float(std::pow(number_of(base), number_of(exponent)));
    if (base->is(T_INTEGER)) set_cell_type(base, T_FLOAT);
}

// ---- Round ------------------------------------------------------------------------------------------------------

void float_round(Cell* value, const RoundOpts& o) {
    if (o.to && o.to->is(T_MONEY)) fire_not_related("round", T_MONEY);
    double x = value->get_float();
    bool percent = value->is(T_PERCENT);
    // By default a percent rounds to steps of 0.01, and any /to step is divided by 100 for it. The
    // step's sign is ignored.
    double s = percent ? 0.01 : 1.0;
    if (o.to) {
        if (!o.to->is(T_INTEGER) && !o.to->is(T_FLOAT) && !o.to->is(T_PERCENT) && !o.to->is(T_TIME))
            fire_expect_arg(o.to, 1);
        s = std::fabs(number_of(o.to));
        if (percent) s /= 100.0;
    }
    double result;
    // The value stays as it is when it is not finite, when the step is zero or NaN, or when the
    // step is below 2^-53 of |x|. For example, 1e20 with a step of 1e-5 is left unchanged.
    if (!std::isfinite(x) || s == 0.0 || s < std::fabs(x) * 0x1p-53 || std::isnan(s)) {
        result = x;
    } else {
        // a step below 1 is applied through its reciprocal; a tiny one is first split into
        // mantissa and exponent so that the reciprocal stays finite
        int exponent = 0;
        double step = s, scaled = x;
        // frexp gives s = m * 2^e with m in [0.5, 1). For e below -1021, x is scaled by 2^-e and
        // the step becomes m, and the result is scaled back by 2^e.
        if (s < 1.0) {
            int e;
            double m = std::frexp(s, &e);
            if (e < -1021) {
                step = m;
                exponent = e;
                scaled = std::ldexp(x, -e);
            }
        }
        // Take round/to 1.26 0.1: v = 1.26 * 10 = 12.6, whose fraction 0.6 rounds it up to 13, and
        // the result is 13 / 10 = 1.3.
        double v = step >= 1.0 ? scaled / step : scaled * (1.0 / step);
        double a = std::fabs(v), d;
        if (o.down) d = std::copysign(std::trunc(a), v);
        else if (o.floor) d = std::floor(v);
        else if (o.ceiling) d = std::ceil(v);
        else {
            // Ties go away from zero by default. /even gives 2 for 2.5, /half-down gives 2 for
            // 2.5, and /half-ceiling gives -2 for -2.5.
            double f = a - std::floor(a);
            if (f > 0.5) d = std::copysign(std::ceil(a), v);
            else if (f < 0.5) d = std::copysign(std::floor(a), v);
            else if (o.even)
                d = std::copysign(std::fmod(std::floor(a), 2.0) != 0.0 ? std::ceil(a) : std::floor(a), v);
            else if (o.half_down) d = std::copysign(std::floor(a), v);
            else if (o.half_ceiling) d = std::ceil(v);
            else d = std::copysign(std::ceil(a), v);
        }
        result = step >= 1.0 ? d * step : d / (1.0 / step);
        if (exponent) result = std::ldexp(result, exponent);
        if (!std::isfinite(result)) fire_error(Err::Overflow);
    }
    // With an integer /to, the result becomes an integer and raises overflow outside the 32-bit
    // range.
    if (o.to && o.to->is(T_INTEGER)) {
        *value = make_integer(float_trunc_checked(result));
        return;
    }
    // A /to of any other type sets the result type, so /to with a time gives a time.
    TypeId type = o.to ? o.to->type() : value->type();
    float_make_at(value, result);
    set_cell_type(value, type);
}

// ---- Random -------------------------------------------------------------------------------------------------------

double float_random_scaled(double x, bool secure) {
    // The secure path combines two draws, the first scaled down as the fractional part of the
    // second, before scaling by x.
    if (!secure) return x * double(random_next()) / 2147483647.0;
    double r1 = random_secure();
    double r2 = random_secure();
    return x * (r2 + r1 / 2147483647.0) / 2147483648.0;
}

static void float_random(Cell* value, bool seed, bool secure, bool) {
    if (seed) {
        // The seed folds the double's 64 bits into 32 by XORing the halves, and the value becomes
        // unset.
        random_seed(uint32_t(value->get_u64()) ^ uint32_t(value->get_u64() >> 32));
        *value = g_unset_cell;
        return;
    }
    value->put_float(float_random_scaled(value->get_float(), secure));
}

// ---- Make and to ---------------------------------------------------------------------------------------------------

// A float from text: for float! the lexer's float scanner (a comma is the decimal point); for
// percent! the text is loaded as one value, which must be a number.
static bool scan_float_text(const Cell* str, TypeId type, double* out) {
    Series* s = value_series(str);
    uint32_t unit = s->unit();
    // The byte offset is the index times the character width. An index at or past the tail counts
    // as a failed scan.
    uint64_t offset = uint64_t(series_index(str)) * unit;
    uint64_t bytes = s->tail - s->head;
    if (offset >= bytes) return false;
    if (type == T_PERCENT) {
        // The loaded value lands in a pushed data-stack slot, which keeps it while lexing, and is
        // copied out before the pop.
        Cell* loaded = stack_push(g_unset_cell);
        LexerCall call;
        call.flags = LEX_ONE;
        lexer_load_string(loaded, str, -1, call);
        Cell v = *loaded;
        stack_pop();
        if (!v.is(T_INTEGER) && !v.is(T_FLOAT) && !v.is(T_PERCENT)) return false;
        *out = number_of(&v);
        return true;
    }
    int32_t error = 0;
    *out = scan_float(s->head_ptr() + offset, uint32_t((bytes - offset) / unit), unit, &error);
    return error == 0;
}

static void float_to(Cell* proto, Cell* spec, TypeId type) {
    // make and to share this function, and any target other than percent! becomes float!.
    if (type != T_PERCENT) type = T_FLOAT;
    double d = 0.0;
    switch (spec->type()) {
    case T_INTEGER: case T_CHAR: d = double(integer_get_cell(spec)); break;
    case T_FLOAT: case T_PERCENT: case T_TIME: d = spec->get_float(); break;
    case T_MONEY: d = money_to_float(spec); break;
    case T_BINARY: {
        Series* s = value_series(spec);
        const uint8_t* p = s->data() + series_index(spec);
        const uint8_t* end = s->tail_ptr();
        uint64_t bits = 0;
        // Up to 8 bytes are read big-endian into the bits. With fewer bytes, the ones present fill
        // the low-order bits.
        for (int i = 0; i < 8 && p < end; ++i, ++p) bits = bits << 8 | *p;
        std::memcpy(&d, &bits, 8);
        break;
    }
    case T_BLOCK: case T_PAREN: case T_HASH: {
        Series* s = value_series(spec);
        uint32_t index = series_index(spec);
        // The first test keeps the subtraction from wrapping. [1.5 3] gives 1.5 * 10^3 = 1500.0,
        // with the exponent truncated first.
        if (s->length() < index || s->length() - index != 2) fire_bad_to_arg(type, spec);
        const Cell* m = s->cell_at(index);
        const Cell* e = m + 1;
        for (const Cell* c : {m, e})
            if (!c->is(T_INTEGER) && !c->is(T_FLOAT)) fire_bad_to_arg(type, c);
        double exponent = std::trunc(number_of(e));
        d = number_of(m) * std::pow(10.0, exponent);
        break;
    }
    case T_STRING: case T_FILE: case T_URL: case T_TAG: case T_EMAIL: case T_REF:
        if (!scan_float_text(spec, type, &d)) fire_bad_to_arg(type, spec);
        break;
    default:
        fire_bad_to_arg(type, spec);
    }
    float_make_at(proto, d);
    set_cell_type(proto, type);
}

// ---- Actions ---------------------------------------------------------------------------------------------------------

static int32_t float_form(const Cell* value, Cell* buffer, bool, int32_t budget) {
    return scalar_emit(buffer, float_format(value->get_float(), FK_FLOAT), budget);
}

static int32_t float_mold(const Cell* value, Cell* buffer, bool, bool, bool, bool, int32_t budget,
                          int32_t) {
    char text[float_text_size];
    // A digit count of 0 with true asks float_to_text for the shortest round-trip text, which mold
    // uses while form uses the pretty formatter.
    float_to_text(value->get_float(), 0, true, text);
    return scalar_emit(buffer, text, budget);
}

// Equality ops answer 0 for equal and 1 otherwise. Ordering ops answer -1, 0 or 1 from a > b minus
// a < b.
int32_t float_compare_doubles(double a, double b, int32_t op) {
    switch (op) {
    case CMP_EQUAL: case CMP_NOT_EQUAL: case CMP_FIND: case CMP_STRICT_WORD: case CMP_SEARCH:
        return float_almost_equal(a, b) ? 0 : 1;
    case CMP_STRICT_EQUAL:
        return a == b ? 0 : 1;
    case CMP_SAME: {
        uint64_t x, y;
        std::memcpy(&x, &a, 8);
        std::memcpy(&y, &b, 8);
        return x == y ? 0 : 1;
    }
    default:
        break;
    }
    // Each ordering op gets the answer opposite to what it tests for, so with a NaN the test
    // fails.
    if (std::isnan(a) || std::isnan(b)) {
        if (op == CMP_LESSER || op == CMP_LESSER_EQUAL) return 1;
        if (op == CMP_GREATER || op == CMP_GREATER_EQUAL) return -1;
        return 0;
    }
    return (a > b) - (a < b);
}

static int32_t float_compare(const Cell* a, const Cell* b, int32_t op) {
    // Strict-equal, same and search need equal types, so 1.0 and 1 differ there.
    if ((op == CMP_STRICT_EQUAL || op == CMP_SAME || op == CMP_SEARCH) && a->type() != b->type())
        return 1;
    switch (b->type()) {
    case T_INTEGER: case T_FLOAT: case T_PERCENT: case T_TIME:
        return float_compare_doubles(a->get_float(), number_of(b), op);
    case T_MONEY:
        return money_compare_swapped(a, b, op);
    default:
        return CMP_NOT_COMPARABLE;
    }
}

static void float_absolute(Cell* v) { v->put_float(std::fabs(v->get_float())); }
// Subtracting from 0.0 maps both 0.0 and -0.0 to 0.0.
static void float_negate(Cell* v) { v->put_float(0.0 - v->get_float()); }

template <int Op>
static void float_math(Cell* left, Cell* right) { float_do_math_values(left, right, Op); }

static void float_power(Cell* base, Cell* exponent) { float_power_cells(base, exponent); }

// The value is truncated first, so 3.7 is odd and -3.0 is odd through fmod's -1. Infinities and
// NaN raise overflow.
static bool float_odd(const Cell* v) {
    double x = v->get_float();
    if (!std::isfinite(x)) fire_error(Err::Overflow);
    return std::fmod(std::trunc(x), 2.0) != 0.0;
}
static bool float_even(const Cell* v) { return !float_odd(v); }

void float_init() {
    // Every action not set here stays unsupported, and make and to share float_to.
    ActionEntries e = action_entries(UNSUPPORTED);
    set_entry<A_MAKE>(e, float_to);
    set_entry<A_RANDOM>(e, float_random);
    set_entry<A_TO>(e, float_to);
    set_entry<A_FORM>(e, float_form);
    set_entry<A_MOLD>(e, float_mold);
    set_entry<A_COMPARE>(e, float_compare);
    set_entry<A_ABSOLUTE>(e, float_absolute);
    set_entry<A_ADD>(e, float_math<OP_ADD>);
    set_entry<A_DIVIDE>(e, float_math<OP_DIVIDE>);
    set_entry<A_MULTIPLY>(e, float_math<OP_MULTIPLY>);
    set_entry<A_NEGATE>(e, float_negate);
    set_entry<A_POWER>(e, float_power);
    set_entry<A_REMAINDER>(e, float_math<OP_REMAINDER>);
    set_entry<A_ROUND>(e, float_round);
    set_entry<A_SUBTRACT>(e, float_math<OP_SUBTRACT>);
    set_entry<A_EVEN_Q>(e, float_even);
    set_entry<A_ODD_Q>(e, float_odd);
    register_datatype(T_FLOAT, T_NONE_ID, "float!", e);
}

int32_t float_to_int_checked(const Cell* value) {
    // Non-float values take cell_integer's path. A float is range-checked before truncating, so
    // 2147483647.5 raises out-of-range even though its truncation would fit.
    if (!value->is(T_FLOAT)) return cell_integer(value);
    double d = value->get_float();
    if (std::isnan(d) || d > 2147483647.0 || d < -2147483648.0) fire_error(Err::OutOfRange, value);
    return int32_t(std::trunc(d));
}

} // namespace kel
