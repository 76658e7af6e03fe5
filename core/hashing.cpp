// Hash functions, the hash of a value cell, the key comparison the tables use until the datatypes
// provide the language's own, and the collector's intmap.
#include "core/hashing.h"

#include "core/case-fold.h"
#include "core/series-memory.h"
#include "core/symbol.h"
#include "core/unicode.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kel {

static DateInstantFn s_date_instant;
void hash_set_date_instant(DateInstantFn fn) { s_date_instant = fn; }

uint32_t g_hash_seed = HASH_SEED_DEFAULT;

void hash_seed_set(uint32_t seed) { g_hash_seed = seed; }

// ---- MurmurHash3 x86 32-bit ----------------------------------------------------------------------

namespace {

// The block-at-a-time state, for hashes fed one 32-bit block at a time.
struct Murmur {
    uint32_t h = g_hash_seed;
    uint32_t length = 0;
    void add(uint32_t k) {
        h = murmur3_round(h, k);
        length += 4;
    }
    uint32_t finish() const { return murmur3_fmix(h ^ length); }
};

inline uint32_t load_le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

} // namespace

uint32_t murmur3_bytes(const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t h = g_hash_seed;
    size_t blocks = length / 4;
    for (size_t i = 0; i < blocks; ++i) h = murmur3_round(h, load_le32(p + 4 * i));
    const uint8_t* tail = p + 4 * blocks;
    uint32_t k = 0;
    switch (length & 3) {
    case 3: k ^= uint32_t(tail[2]) << 16; [[fallthrough]];
    case 2: k ^= uint32_t(tail[1]) << 8; [[fallthrough]];
    case 1: k ^= tail[0]; h ^= murmur3_scramble(k);
    }
    return murmur3_fmix(h ^ uint32_t(length));
}

uint32_t g_folded_byte_scramble[256];

bool g_text_hash_packed = false;

void hash_fold_init() {
    bool packed = true;
    for (uint32_t c = 0; c < 256; ++c) {
        uint32_t f = fold_upper(c);
        g_folded_byte_scramble[c] = murmur3_scramble(f);
        if (c < 0x80 ? f != (c - 'a' < 26 ? c - 0x20 : c) : f < 0x80) packed = false;
    }
    g_text_hash_packed = packed;
}

namespace {

// The running hash over the units from p to end, each a code point (folded unless case-sensitive).
template <uint32_t Unit, bool Fold>
uint32_t murmur3_units(const uint8_t* p, const uint8_t* end, uint32_t h) {
    for (; p < end; p += Unit) {
        uint32_t c = unit_get(p, Unit);
        h = murmur3_round(h, Fold ? fold_upper(c) : c);
    }
    return h;
}

// The hash of the text from p to end in units of Unit bytes: each width and mode a function of its
// own, called last by murmur3_string, so that the short loops of the common widths keep no
// registers for the others.
template <uint32_t Unit, bool Fold>
[[gnu::noinline]] uint32_t murmur3_text(const uint8_t* p, const uint8_t* end) {
    if constexpr (Unit == 1 && Fold) return murmur3_folded_bytes(p, uint32_t(end - p));
    uint32_t h = g_hash_seed;
    if constexpr (Fold) {
        // the same for wide text, the table serving its characters below U+0100
        for (const uint8_t* u = p; u < end; u += Unit) {
            uint32_t c = unit_get(u, Unit);
            h ^= c < 256 ? g_folded_byte_scramble[c] : murmur3_scramble(fold_upper(c));
            h = (h << 13) | (h >> 19);
            h = h * 5 + 0xE6546B64u;
        }
    } else {
        h = murmur3_units<Unit, Fold>(p, end, h);
    }
    // the length mixed in is 4 bytes a character, whatever the unit width (1, 2 or 4: a shift)
    return murmur3_fmix(h ^ uint32_t((uint64_t(end - p) >> (Unit >> 1)) * 4));
}

// The units of a text from its index to its tail, from p to end; the unit width.
uint32_t text_span(const Cell* str, const uint8_t*& p, const uint8_t*& end) {
    Series* s = value_series(str);
    uint32_t unit = s->unit();
    if (unit != 1 && unit != 2 && unit != 4) bad_unit_width();
    p = s->head_ptr() + uint64_t(series_index(str)) * unit;
    end = s->tail_ptr();
    if (p > end) p = end;
    return unit;
}

} // namespace

uint32_t murmur3_string(const Cell* str, bool case_sensitive) {
    const uint8_t *p, *end;
    uint32_t unit = text_span(str, p, end);
    switch (unit * 2 + (case_sensitive ? 0 : 1)) {
    case 2: return murmur3_text<1, false>(p, end);
    case 3: return murmur3_text<1, true>(p, end);
    case 4: return murmur3_text<2, false>(p, end);
    case 5: return murmur3_text<2, true>(p, end);
    case 8: return murmur3_text<4, false>(p, end);
    default: return murmur3_text<4, true>(p, end);
    }
}

uint32_t text_hash(const Cell* str) {
    const uint8_t *p, *end;
    uint32_t unit = text_span(str, p, end);
    uint64_t chars = uint64_t(end - p) / unit;
    if (unit == 1 && chars <= MAP_INLINE_BYTES) {
        // byte-wide: the bytes packed and folded a word at a time
        uint32_t n = uint32_t(chars), hash;
        MapTextImage image = map_text_image(p, n, T_STRING);
        if (text_hash_bytes(image.lo, image.hi & ~(uint64_t(0xFF) << 56), n, &hash)) return hash;
    }
    if (chars <= TEXT_HASH_SHORT && g_text_hash_packed) {
        uint8_t packed[16] = {};
        uint32_t n = 0;
        for (; n < chars; ++n) {
            uint32_t f = fold_upper(unit_get(p + uint64_t(n) * unit, unit));
            if (f >= 0x80) break;
            packed[n] = uint8_t(f);
        }
        if (n == chars) {
            uint64_t lo, hi;
            std::memcpy(&lo, packed, 8);
            std::memcpy(&hi, packed + 8, 8);
            return text_hash_packed(lo, hi, n);
        }
    }
    return murmur3_string(str, false);
}

uint32_t round_up_pow2(uint32_t v) {
    if (v <= 1) return 1;
    if (v > 0x80000000u) return 0x80000000u;
    return uint32_t(1) << (32 - __builtin_clz(v - 1));
}

// ---- Hash of a value ---------------------------------------------------------------------------

namespace {

inline bool is_any_string(TypeId t) {
    return t == T_STRING || t == T_FILE || t == T_URL || t == T_TAG || t == T_EMAIL || t == T_REF;
}
// is_any_string as one test of a bit: the text types' bits
constexpr uint64_t TEXT_TYPES = uint64_t(1) << T_STRING | uint64_t(1) << T_FILE | uint64_t(1) << T_URL |
                                uint64_t(1) << T_TAG | uint64_t(1) << T_EMAIL | uint64_t(1) << T_REF;
inline bool is_any_block(TypeId t) {
    return t == T_BLOCK || t == T_PAREN || t == T_HASH || (t >= T_PATH && t <= T_GET_PATH);
}
inline bool is_any_word(TypeId t) { return t >= T_WORD && t <= T_ISSUE; }
inline bool is_number(TypeId t) { return t == T_INTEGER || t == T_FLOAT || t == T_PERCENT; }

// ---- Numbers ----
//
// integer!, float!, percent!, time! and char! compare with one another by numeric value, and
// equal? compares doubles with a tolerance (an absolute bound of 2.22e-16 and 10 units in the
// last place). They hash by the value's class: an interval of the real line much wider than any
// tolerance, so that 1 and 1.0 share a class and so do two doubles a few units apart, unless they
// lie on either side of a class boundary. Look-ups with a number key therefore also probe the
// neighbouring class when the key's tolerance interval reaches into it (hash_key_probes).
//   |x| < 1   class round(x * 2^32)                  (width 2.3e-10)
//   |x| >= 1  class = (the double's bits + 128) >> 8  (width 256 units in the last place)
// Integers are exact doubles, so every integer has a class of its own, and each one lies in the
// middle of its class (the low byte of its bits is 0): the tolerance interval of an integer other
// than -1 and 1 stays inside the class, and a look-up of it probes one class only. The classes of
// 32-bit integers hash so that consecutive integers take consecutive buckets (integer_run_hash).
constexpr double NUMBER_ABSOLUTE_TOLERANCE = 2.220446049250313e-16;
constexpr int64_t NUMBER_ULP_TOLERANCE = 11;

inline bool hashes_as_number(TypeId t) {
    return t == T_INTEGER || t == T_FLOAT || t == T_PERCENT || t == T_TIME || t == T_CHAR;
}

double number_value(const Cell* v) {
    switch (v->type()) {
    case T_INTEGER: return double(cell_integer(v));
    case T_CHAR: return double(char_get(v));
    default: return v->get_float();
    }
}

// murmur3_bytes of three 32-bit words, without the byte loop.
inline uint32_t murmur3_words3(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t h = murmur3_round(murmur3_round(murmur3_round(g_hash_seed, a), b), c);
    return murmur3_fmix(h ^ 12u);
}

// The hash of the class of an integer k (32-bit): runs of 16 consecutive integers take
// consecutive buckets, each run starting where the finaliser of its run number puts it. Keys that
// come in order (counters, indexes) then meet neighbouring buckets and neighbouring cache lines,
// while keys of a common stride (multiples of 16, 1024 ...) still spread over the whole table.
// Runs placed at random overlap one another, so a half-full table of keys in order takes about
// twice the probes a look-up that a hash mixing every bit of k would take; such a hash (the high
// half of k times a 64-bit constant) ran 10^6 puts and look-ups of keys in order in 3-5% fewer
// instructions but 1.7 times the processor time: keys in order then meet buckets far apart (2.7
// times the first-level data cache misses), in a table larger than the cache. Locality wins.
// (integer_run_hash, core/hashing.h)

// The class of a double at or above 1 in magnitude: its bits rounded to a multiple of 256 (the
// sign bit stays in the class; finite magnitudes are far from carrying into it). A class whose
// centre is a 32-bit integer hashes as that integer.
inline uint32_t large_class_hash(uint64_t bits) {
    uint64_t c = (bits + 128) >> 8;
    uint64_t centre_bits = c << 8;
    double centre;
    std::memcpy(&centre, &centre_bits, 8);
    if (centre >= -2147483648.0 && centre <= 2147483647.0 && centre == double(int32_t(centre)))
        return integer_run_hash(int32_t(centre));
    return murmur3_words3(2, uint32_t(c), uint32_t(c >> 32));
}

uint32_t number_class_hash(double x) {
    uint64_t bits;
    if (x == 0) x = 0;  // -0.0 is 0.0
    std::memcpy(&bits, &x, 8);
    if (std::isnan(x)) return murmur3_words3(3, uint32_t(bits), uint32_t(bits >> 32));
    if (std::fabs(x) < 1.0) {
        int64_t c = int64_t(std::floor(std::ldexp(x, 32) + 0.5));
        return murmur3_words3(1, uint32_t(uint64_t(c)), uint32_t(uint64_t(c) >> 32));
    }
    return large_class_hash(bits);
}

// The class hash of an integer value (of an integer! or char! cell), as number_class_hash of it:
// an integer is the centre of its class.
inline uint32_t integer_class_hash(int64_t v) {
    if (v == 0) return number_class_hash(0.0);
    if (v >= INT32_MIN && v <= INT32_MAX) return integer_run_hash(int32_t(v));
    double x = double(v);
    uint64_t bits;
    std::memcpy(&bits, &x, 8);
    return large_class_hash(bits);
}

// The double `steps` units in the last place away from x along the ordered line (x finite).
double ulp_step(double x, int64_t steps) {
    int64_t bits;
    std::memcpy(&bits, &x, 8);
    // ordered: negative doubles below positive ones, -0.0 and 0.0 adjacent
    int64_t o = bits < 0 ? -(bits & INT64_MAX) : bits;
    o += steps;
    int64_t limit = 0x7FF0000000000000;  // infinity
    if (o > limit) o = limit;
    if (o < -limit) o = -limit;
    int64_t back = o < 0 ? (-o) | INT64_MIN : o;
    double r;
    std::memcpy(&r, &back, 8);
    return r;
}


// Blocks compare by content, so they hash by content: the length, then the first elements each
// reduced to what equality inside a block keeps (numbers of the three numeric types compare with
// each other and with a tolerance, so they count as one class; words count by canonical symbol).
// Nesting and the number of elements looked at are bounded, which also stops at cycles.
constexpr uint32_t BLOCK_HASH_ELEMENTS = 32;
constexpr uint32_t BLOCK_HASH_NESTED_ELEMENTS = 8;
constexpr int BLOCK_HASH_DEPTH = 2;

uint32_t hash_block_content(const Cell* v, int depth);

uint32_t hash_element(const Cell* e, int depth) {
    TypeId t = e->type();
    if (is_any_word(t)) return murmur3_fmix(symbol_resolve(word_symbol(e)));
    if (is_number(t)) return 0x6E756D00u;
    if (is_any_string(t)) return text_hash(e);
    if (is_any_block(t)) return depth < BLOCK_HASH_DEPTH ? hash_block_content(e, depth + 1) : uint32_t(t);
    switch (t) {
    case T_CHAR: return murmur3_fmix(char_get(e)) ^ t;
    case T_LOGIC: return murmur3_fmix(uint32_t(logic_get(e))) ^ t;
    case T_DATATYPE: return murmur3_fmix(datatype_get(e)) ^ t;
    default: return t;
    }
}

uint32_t hash_block_content(const Cell* v, int depth) {
    Murmur m;
    m.add(v->type() == T_PAREN ? T_PAREN : is_any_block(v->type()) ? v->type() : T_BLOCK);
    Node node = series_node(v);
    if (!node) return m.finish();
    Series* s = node_series(node);
    uint32_t index = series_index(v);
    uint32_t length = s->length();
    uint32_t n = index < length ? length - index : 0;
    m.add(n);
    uint32_t limit = depth == 0 ? BLOCK_HASH_ELEMENTS : BLOCK_HASH_NESTED_ELEMENTS;
    for (uint32_t i = 0; i < n && i < limit; ++i) {
        // hashing never allocates, so the buffer stays where it is
        m.add(hash_element(s->cell_at(index + i), depth));
    }
    return m.finish();
}

} // namespace

uint32_t hash_value(const Cell* v, bool case_sensitive) {
    TypeId t = v->type();
    switch (t) {
    case T_UNSET: return uint32_t(-2);
    case T_NONE: return uint32_t(-1);
    case T_DATATYPE: return murmur3_fmix(datatype_get(v));
    case T_LOGIC: return murmur3_fmix(uint32_t(logic_get(v)));
    case T_INTEGER: return integer_class_hash(cell_integer(v));
    case T_CHAR: return integer_class_hash(char_get(v));
    case T_FLOAT: case T_PERCENT: case T_TIME:
        return number_class_hash(number_value(v));
    // the handle's value word, and a native's or action's more-block node (one per entry): the
    // layouts of datatypes/handle.h and function.h, which this layer does not include
    case T_HANDLE: return murmur3_fmix(v->data2);
    case T_EVENT: return murmur3_fmix(T_EVENT);   // every event equals every other
    case T_NATIVE: case T_ACTION: return murmur3_fmix(v->data3);
    case T_WORD: case T_SET_WORD: case T_LIT_WORD: case T_GET_WORD: case T_REFINEMENT:
    case T_ISSUE:
        return murmur3_fmix(symbol_resolve(word_symbol(v)));
    case T_SYMBOL: {
        uint32_t length = 0;
        Node name_node = symbol_cell_name_node(v);
        const uint8_t* name = name_node ? node_series(name_node)->head_ptr() : nullptr;
        if (name) length = node_series(name_node)->used();
        return symbol_name_hash(name, length);
    }
    case T_BLOCK: case T_PAREN: case T_PATH: case T_LIT_PATH: case T_SET_PATH: case T_GET_PATH:
    case T_HASH:
        return hash_block_content(v, 0);
    // the values below hash their payload words as bytes: the words they use, all of them
    case T_POINT2D: return murmur3_bytes(&v->data1, 8);
    case T_PAIR: return murmur3_bytes(&v->data2, 8);
    case T_DATE: {   // equal dates name one instant: its universal day (times are compared tolerantly)
        double time;
        int64_t days = s_date_instant(v, &time);
        return murmur3_bytes(&days, sizeof days);
    }
    case T_OP: case T_FUNCTION: case T_TRIPLE: case T_TYPESET: case T_POINT3D:
        return murmur3_bytes(&v->data1, 12);
    case T_TUPLE: {
        uint32_t n = (v->header >> 19) & 0xF;
        return murmur3_bytes(&v->data1, n > 12 ? 12 : n);
    }
    case T_STRING: case T_FILE: case T_URL: case T_TAG: case T_EMAIL: case T_REF:
        return case_sensitive ? murmur3_string(v, true) : text_hash(v);
    case T_BINARY: {
        Series* s = value_series(v);
        uint32_t index = series_index(v);
        uint32_t used = s->used();
        return murmur3_bytes(s->head_ptr() + (index < used ? index : used), index < used ? used - index : 0);
    }
    case T_MONEY: {   // the digits and the sign of a non-zero amount; not the currency
        // the whole cell as bytes, with the currency (the low byte of word 1) cleared; the words
        // read raw, as datatypes/money.h lies above this layer
        Cell c = *v;
        bool zero = (c.data1 >> 8) == 0 && c.data2 == 0 && c.data3 == 0;
        c.header &= zero ? CELL_TYPE_MASK : CELL_TYPE_MASK | CELL_MONEY_SIGN;
        c.data1 &= ~0xFFu;
        return murmur3_bytes(&c, 16);
    }
    // Equal by content that lies out of reach here (object fields, map entries, pixels): one
    // hash per type, so that equal values always meet.
    case T_OBJECT: case T_ERROR: case T_PORT: case T_MAP: case T_IMAGE:
        return murmur3_fmix(t);
    default: return 0;
    }
}

uint32_t hash_key_probes(const Cell* key, uint32_t out[2]) {
    out[0] = hash_value(key, false);
    if (!hashes_as_number(key->type())) return 1;
    // an integer other than -1, 0 and 1 lies in the middle of its class, and its tolerance
    // interval (a few units in the last place, or 2.2e-16 below one such unit) stays there
    if (key->is(T_INTEGER) || key->is(T_CHAR)) {
        int64_t v = key->is(T_INTEGER) ? int64_t(cell_integer(key)) : int64_t(char_get(key));
        if (v > 1 || v < -1) return 1;
    }
    double x = number_value(key);
    if (!std::isfinite(x)) {
        if (std::isnan(x)) return 1;
        // the largest finite double is within tolerance of infinity
        x = ulp_step(x, x > 0 ? -NUMBER_ULP_TOLERANCE : NUMBER_ULP_TOLERANCE);
    }
    double lo = std::min(ulp_step(x, -NUMBER_ULP_TOLERANCE), x - NUMBER_ABSOLUTE_TOLERANCE);
    double hi = std::max(ulp_step(x, NUMBER_ULP_TOLERANCE), x + NUMBER_ABSOLUTE_TOLERANCE);
    // the interval is narrower than any class, so it touches at most two of them
    uint32_t a = number_class_hash(lo), b = number_class_hash(hi);
    uint32_t other = a != out[0] ? a : b;
    if (other == out[0]) return 1;
    out[1] = other;
    return 2;
}

// ---- Key comparison ------------------------------------------------------------------------------

// float! equality with its tolerance (datatypes/float.cpp; its header's type helpers clash with
// the ones this file uses)
bool float_almost_equal(double a, double b);

namespace {

bool builtin_equal(const Cell* a, const Cell* b, int op, int depth);

// Equality of two byte runs of length n; short runs (most keys) without a call.
inline bool bytes_equal(const uint8_t* a, const uint8_t* b, size_t n) {
    return n <= 16 ? short_bytes_equal(a, b, n) : std::memcmp(a, b, n) == 0;
}

// strings_equal from pa and pb, na and nb bytes of units ua and ub (units: ua | ub << 8, so that
// the arguments all go in registers and the call can be strings_equal's last).
[[gnu::noinline]] bool strings_equal_from(const uint8_t* pa, size_t na, const uint8_t* pb, size_t nb, uint32_t units,
                                          bool strict) {
    uint32_t ua = units & 0xFF, ub = units >> 8;
    if (ua == ub) {
        if (na != nb) return false;
        // texts of one width whose units are all alike are equal in every mode; in one width a
        // unit that differs is a character that differs
        if (bytes_equal(pa, pb, na)) return true;
        if (strict) return false;
    } else if ((na >> (ua >> 1)) != (nb >> (ub >> 1))) {   // widths 1, 2, 4: lengths by a shift
        return false;
    }
    for (const uint8_t* ea = pa + na; pa < ea; pa += ua, pb += ub) {
        uint32_t ca = unit_get(pa, ua), cb = unit_get(pb, ub);
        if (ca != cb && (strict || fold_upper(ca) != fold_upper(cb))) return false;
    }
    return true;
}

// Text equality from each value's index, case-folded unless strict. Short texts of one width
// with equal or differing lengths are answered here; the rest by strings_equal_from, which
// needs more registers than these (called last, it costs this one none).
bool strings_equal(const Cell* a, const Cell* b, bool strict) {
    Series* sa = value_series(a);
    Series* sb = value_series(b);
    uint32_t ua = sa->unit(), ub = sb->unit();
    const uint8_t* pa = sa->head_ptr() + uint64_t(series_index(a)) * ua;
    const uint8_t* pb = sb->head_ptr() + uint64_t(series_index(b)) * ub;
    const uint8_t* ea = sa->tail_ptr();
    const uint8_t* eb = sb->tail_ptr();
    if (pa > ea) pa = ea;
    if (pb > eb) pb = eb;
    size_t na = size_t(ea - pa), nb = size_t(eb - pb);
    if (ua == ub && na <= 16) {
        if (na != nb) return false;
        // in one width a unit that differs is a character that differs
        if (short_bytes_equal(pa, pb, na)) return true;
        if (strict) return false;
    }
    return strings_equal_from(pa, na, pb, nb, ua | ub << 8, strict);
}

// A block at one position of one series is equal to itself, as the value compare has it: what
// it holds may not be (a NaN), and a block that holds itself would otherwise reach the depth
// bound and compare unequal to itself.
bool blocks_equal(const Cell* a, const Cell* b, int op, int depth) {
    uint32_t ia = series_index(a), ib = series_index(b);
    if (series_node(a) == series_node(b) && ia == ib) return true;
    if (depth > 64) return false;
    Series* sa = value_series(a);
    Series* sb = value_series(b);
    uint32_t la = sa->length(), lb = sb->length();
    uint32_t na = ia < la ? la - ia : 0, nb = ib < lb ? lb - ib : 0;
    if (na != nb) return false;
    for (uint32_t i = 0; i < na; ++i) {
        const Cell* x = sa->cell_at(ia + i);
        const Cell* y = sb->cell_at(ib + i);
        bool comparable = x->type() == y->type() ||
                          (x->type() >= T_WORD && x->type() <= T_GET_WORD && y->type() >= T_WORD &&
                           y->type() <= T_GET_WORD) ||
                          (is_number(x->type()) && is_number(y->type()));
        if (!comparable || !builtin_equal(x, y, op, depth + 1)) return false;
    }
    return true;
}

double number_of(const Cell* c) {
    return c->is(T_INTEGER) ? double(cell_integer(c)) : c->get_float();
}

bool builtin_equal(const Cell* a, const Cell* b, int op, int depth) {
    TypeId ta = a->type(), tb = b->type();
    if (op == 9) {
        if (ta != tb) return false;
        if (ta == T_NONE || ta == T_UNSET || ta == T_EVENT) return true;
        return cell_same_payload(a, b);
    }
    bool strict = op == 2;
    // strict-equal? and search equality (op 12) tell texts and numbers of two types apart
    bool typed = strict || op == 12;
    if (is_any_string(ta) && is_any_string(tb)) return (!typed || ta == tb) && strings_equal(a, b, strict);
    if (is_any_word(ta) && is_any_word(tb)) {
        if (strict) return ta == tb && word_symbol(a) == word_symbol(b);
        // the word kinds, refinements included, equal one another by canonical symbol; an issue
        // equals only an issue
        return (ta == tb || (ta <= T_REFINEMENT && tb <= T_REFINEMENT)) &&
               symbol_resolve(word_symbol(a)) == symbol_resolve(word_symbol(b));
    }
    if (is_number(ta) && is_number(tb)) {
        if (ta == T_INTEGER && tb == T_INTEGER) return cell_integer(a) == cell_integer(b);
        if (typed && ta != tb) return false;
        // equal? and search equality allow the float tolerance, strict-equal? does not
        return strict ? number_of(a) == number_of(b) : float_almost_equal(number_of(a), number_of(b));
    }
    if (!typed && ((ta == T_CHAR && tb == T_INTEGER) || (ta == T_INTEGER && tb == T_CHAR)))
        return char_get(a) == char_get(b);   // a char!'s code point lies where an integer!'s value does
    if (ta != tb) return false;
    switch (ta) {
    case T_NONE: case T_UNSET: case T_EVENT: return true;   // every event equals every other
    case T_LOGIC: return logic_get(a) == logic_get(b);
    case T_DATATYPE: return datatype_get(a) == datatype_get(b);
    case T_CHAR: return char_get(a) == char_get(b);
    case T_DATE: {   // one instant, as the date compare has it (the hash is its universal day)
        double time_a, time_b;
        return s_date_instant(a, &time_a) == s_date_instant(b, &time_b) && float_almost_equal(time_a, time_b);
    }
    default:
        if (is_any_block(ta)) return blocks_equal(a, b, op, depth);
        return cell_same_payload(a, b);
    }
}

} // namespace

HashCompareFn g_hash_compare = nullptr;

void hash_set_compare(HashCompareFn fn) { g_hash_compare = fn; }

bool hash_text_equal(const Cell* a, const Cell* b, bool strict) { return strings_equal(a, b, strict); }

bool hash_compare(const Cell* a, const Cell* b, int op) {
    // two integers are equal by value under every comparison, identity (op 9) by the whole cell
    if (a->is(T_INTEGER) && b->is(T_INTEGER) && op != 9) return cell_integer(a) == cell_integer(b);
    if (g_hash_compare) return g_hash_compare(a, b, op);
    // texts of one type (the keys of text tables) straight to the text comparison
    TypeId t = a->type();
    if (t == b->type() && op != 9 && (TEXT_TYPES >> t & 1)) return strings_equal(a, b, op == 2);
    // words of one kind (map! keys, hash! words) by symbol: the same one, or strictly the same
    if (t == b->type() && op != 9 && is_any_word(t)) {
        uint32_t sa = word_symbol(a), sb = word_symbol(b);
        return sa == sb || (op != 2 && symbol_resolve(sa) == symbol_resolve(sb));
    }
    return builtin_equal(a, b, op, 0);
}

// ---- Intmap ------------------------------------------------------------------------------------

namespace {

constexpr double INTMAP_LOAD = 0.77;

inline uint32_t flag_word_count(uint32_t buckets) { return buckets < 16 ? 1 : buckets / 16; }

// Bucket where key is, or (when absent) the empty bucket where it would go; -1 when neither.
int32_t intmap_slot(const uint32_t* flags, const uint32_t* pairs, uint32_t buckets, uint32_t key,
                    bool* found) {
    for (ProbeSequence p(murmur3_fmix(key), buckets); p.more(); p.next()) {
        uint32_t b = p.bucket;
        uint32_t f = hash_flag(flags, b);
        if (f == HASH_FLAG_EMPTY) { *found = false; return int32_t(b); }
        if (f == HASH_FLAG_LIVE && pairs[2 * b] == key) { *found = true; return int32_t(b); }
    }
    *found = false;
    return -1;
}

} // namespace

IntMap* intmap_make(uint32_t expected) {
    auto* map = static_cast<IntMap*>(std::malloc(sizeof(IntMap)));
    if (!map) return nullptr;
    uint32_t size = expected < 4 ? 4 : expected;
    uint32_t buckets = round_up_pow2(uint32_t(double(size) / INTMAP_LOAD));
    map->flags = static_cast<uint32_t*>(std::malloc(flag_word_count(buckets) * 4));
    map->pairs = static_cast<uint32_t*>(std::malloc(uint64_t(buckets) * 8));
    if (!map->flags || !map->pairs) {
        std::free(map->flags);
        std::free(map->pairs);
        std::free(map);
        return nullptr;
    }
    std::memset(map->flags, 0xAA, flag_word_count(buckets) * 4);
    map->size = 0;
    map->occupied = 0;
    map->buckets = buckets;
    map->bound = uint32_t(buckets * INTMAP_LOAD);
    return map;
}

int32_t intmap_find(const IntMap* map, uint32_t key) {
    bool found;
    int32_t b = intmap_slot(map->flags, map->pairs, map->buckets, key, &found);
    return found ? b : -1;
}

uint32_t* intmap_get(IntMap* map, uint32_t key) {
    int32_t b = intmap_find(map, key);
    return b < 0 ? nullptr : &map->pairs[2 * b + 1];
}

int intmap_resize(IntMap* map, uint32_t wanted) {
    uint32_t buckets = round_up_pow2(wanted);
    if (buckets < 4) buckets = 4;
    uint32_t bound = uint32_t(buckets * INTMAP_LOAD + 0.5);
    if (map->size >= buckets) return -1;
    auto* flags = static_cast<uint32_t*>(std::malloc(flag_word_count(buckets) * 4));
    auto* pairs = static_cast<uint32_t*>(std::malloc(uint64_t(buckets) * 8));
    if (!flags || !pairs) {
        std::free(flags);
        std::free(pairs);
        return -1;
    }
    std::memset(flags, 0xAA, flag_word_count(buckets) * 4);
    uint32_t live = 0;
    for (uint32_t b = 0; b < map->buckets; ++b) {
        if (hash_flag(map->flags, b) != HASH_FLAG_LIVE) continue;
        bool found;
        int32_t nb = intmap_slot(flags, pairs, buckets, map->pairs[2 * b], &found);
        hash_flag_set(flags, uint32_t(nb), HASH_FLAG_LIVE);
        pairs[2 * nb] = map->pairs[2 * b];
        pairs[2 * nb + 1] = map->pairs[2 * b + 1];
        ++live;
    }
    std::free(map->flags);
    std::free(map->pairs);
    map->flags = flags;
    map->pairs = pairs;
    map->buckets = buckets;
    map->bound = bound;
    map->size = live;
    map->occupied = live;
    return 0;
}

bool intmap_put(IntMap* map, uint32_t key, uint32_t value) {
    bool found;
    int32_t b = intmap_slot(map->flags, map->pairs, map->buckets, key, &found);
    if (found) {
        map->pairs[2 * b + 1] = value;
        return true;
    }
    if (map->occupied >= map->bound && intmap_resize(map, map->buckets + 1) == 0)
        b = intmap_slot(map->flags, map->pairs, map->buckets, key, &found);
    if (b < 0) return false;
    hash_flag_set(map->flags, uint32_t(b), HASH_FLAG_LIVE);
    map->pairs[2 * b] = key;
    map->pairs[2 * b + 1] = value;
    map->size++;
    map->occupied++;
    return true;
}

void intmap_free(IntMap* map) {
    if (!map) return;
    std::free(map->flags);
    std::free(map->pairs);
    std::free(map);
}

} // namespace kel
