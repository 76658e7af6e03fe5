// Case folding tables and the in-place case change of char! and string values.
//
// The mapping pairs come from core/unicode-tables.inc, generated from the Unicode Character
// Database by tools/gen-unicode-tables (simple uppercase and lowercase fields). At start-up the
// BMP pairs are spread into two dense tables indexed by code point (0 = maps to itself); the
// pairs above U+FFFF stay as sorted arrays and are binary-searched, after a quick range test
// that lets almost every supplementary code point (emoji, CJK extensions) through at once.
//
// change_case walks a string unit by unit in its current width (the ASCII runs of one- and
// two-byte units eight bytes at a time, each unit above 0x7F between them through the tables). A folded code point that does
// not fit the unit (uppercasing U+00FF gives U+0178, U+00B5 gives U+039C) widens the buffer in
// place; the walk then goes on from the same character index in the new width. Widening may
// allocate and so move the buffer: the string stays rooted for the whole walk and its address is
// fetched again after each widening. When the walk is done the string's owner, if any, is told of
// the change (it may run code and allocate; no address is held across that call).
#include "core/case-fold.h"

#include "core/errors.h"
#include "core/hashing.h"
#include "core/ownership.h"
#include "core/roots.h"
#include "core/symbol.h"
#include "core/unicode-tables.inc"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace kel {

uint32_t g_case_upper[0x10000];
uint32_t g_case_lower[0x10000];
uint64_t g_ascii_folded_to[2];

void case_folding_init() {
    // The tables start zeroed and only ever take these same pairs, so a second start needs no
    // clearing; writing the pairs alone leaves the pages without one untouched (half a megabyte).
    for (const auto& p : unicode_data::upper_bmp) {
        g_case_upper[p.from] = p.to;
        if (p.to < 0x80) g_ascii_folded_to[p.to >> 6] |= uint64_t(1) << (p.to & 63);
    }
    for (const auto& p : unicode_data::upper_supplementary)
        if (p.to < 0x80) g_ascii_folded_to[p.to >> 6] |= uint64_t(1) << (p.to & 63);
    for (const auto& p : unicode_data::lower_bmp) g_case_lower[p.from] = p.to;
    hash_fold_init();
}

int32_t fold_case_supplementary(int32_t cp, bool upper) {
    const unicode_data::CasePair* first = upper ? std::begin(unicode_data::upper_supplementary)
                                                : std::begin(unicode_data::lower_supplementary);
    const unicode_data::CasePair* last = upper ? std::end(unicode_data::upper_supplementary)
                                               : std::end(unicode_data::lower_supplementary);
    uint32_t c = uint32_t(cp);
    if (first == last || c < first->from || c > last[-1].from) return cp;
    const unicode_data::CasePair* it = std::lower_bound(
        first, last, c, [](const unicode_data::CasePair& p, uint32_t v) { return p.from < v; });
    return (it != last && it->from == c) ? int32_t(it->to) : cp;
}

namespace {

bool is_any_string(TypeId t) {
    return t == T_STRING || t == T_FILE || t == T_URL || t == T_TAG || t == T_EMAIL || t == T_REF;
}

// Number of characters to change: from the /part argument, clipped to [0, avail].
uint32_t part_count(const Cell* value, const Cell* part, uint32_t avail) {
    if (!part) return avail;
    int64_t n;
    if (part->is(T_INTEGER)) {
        n = cell_integer(part);
    } else if (part->type() == value->type() && series_node(part) == series_node(value)) {
        n = int64_t(series_index(part)) - int64_t(series_index(value));
    } else {
        // Interning the refinement's word may allocate: the offending value is rooted first, as
        // fire_error allocates too before it stores its arguments.
        Rooted arg(*part);
        Cell word = make_cell(T_WORD, 0, symbol_make("part"), uint32_t(-1));
        fire_error(Err::InvalidRefineArg, &word, arg.get());
    }
    return uint32_t(std::clamp<int64_t>(n, 0, avail));
}

// The ASCII letters of a run of Unit-byte units (1 or 2) mapped to the other case (the tables map
// them so, and map no other ASCII character), eight bytes at a time while all their units are
// ASCII. Stops at the first unit above 0x7F, whose mapping is the tables' (it may not fit the
// unit), and answers its index. The units from start on may be changed: the last eight bytes'
// worth of them are taken as one word when fewer are left after the others (those already
// changed are in the target case and stay).
template <uint32_t Unit, bool Upper>
uint32_t change_case_ascii(uint8_t* base, uint32_t start, uint32_t i, uint32_t end) {
    constexpr uint32_t N = 8 / Unit;   // units a word
    constexpr uint64_t ONES = Unit == 1 ? 0x0101010101010101ull : 0x0001000100010001ull;
    constexpr uint64_t ABOVE_ASCII = ONES * (Unit == 1 ? 0x80 : 0xFF80);
    constexpr uint64_t BIT7 = ONES * 0x80;
    // a unit u < 0x80 plus (0x80 - x) has bit 7 set exactly when u >= x, with no carry into the
    // next unit
    constexpr uint64_t from = ONES * (0x80 - (Upper ? 'a' : 'A'));
    constexpr uint64_t past = ONES * (0x80 - (Upper ? 'z' : 'Z') - 1);
    auto word = [&](uint8_t* at) {
        uint64_t x;
        std::memcpy(&x, at, 8);
        if (x & ABOVE_ASCII) return false;
        // stored back whether a letter changed or not: a branch on it would be mispredicted on
        // text of mixed case
        uint64_t letters = (x + from) & ~(x + past) & BIT7;
        x ^= letters >> 2;   // 0x80 >> 2: the case bit
        std::memcpy(at, &x, 8);
        return true;
    };
    if (end - i >= N) {
        uint8_t* at = base + uint64_t(i) * Unit;
        uint8_t* last = base + uint64_t(end - N) * Unit;   // the last whole word's start
        for (; at <= last; at += 8)
            if (!word(at)) break;
        i = uint32_t((at - base) / Unit);
    }
    if (i < end && i + N > end && end - start >= N && word(base + uint64_t(end - N) * Unit)) return end;
    constexpr uint32_t first = Upper ? 'a' : 'A';
    for (; i < end; ++i) {
        uint32_t c = unit_get(base + i * Unit, Unit);
        if (c > 0x7F) break;
        if (c - first < 26u) unit_put(base + i * Unit, Unit, c ^ 0x20);
    }
    return i;
}

} // namespace

Cell* change_case(Cell* value, const Cell* part, bool upper) {
    if (value->is(T_CHAR)) {
        char_set(value, uint32_t(fold_case_char(int32_t(char_get(value)), upper)));
        return value;
    }
    if (!is_any_string(value->type())) return value;

    Series* s = node_series(series_node(value));
    uint32_t unit = s->unit();
    if (unit != 1 && unit != 2 && unit != 4) bad_unit_width();
    uint32_t total = s->length();
    if (series_index(value) > total) series_set_index(value, total);
    const uint32_t head = series_index(value);
    const uint32_t count = part_count(value, part, total - head);

    const uint32_t* table = upper ? g_case_upper : g_case_lower;
    Rooted keep(*value);
    s = node_series(series_node(keep.get()));
    uint32_t i = head;
    const uint32_t end = head + count;
    for (; i < end; ++i) {
        if (unit < 4) {
            // the ASCII run from here, then the one unit above 0x7F through the tables
            uint8_t* base = s->head_ptr();
            if (unit == 1)
                i = upper ? change_case_ascii<1, true>(base, head, i, end) : change_case_ascii<1, false>(base, head, i, end);
            else
                i = upper ? change_case_ascii<2, true>(base, head, i, end) : change_case_ascii<2, false>(base, head, i, end);
            if (i == end) break;
        }
        uint8_t* p = s->head_ptr() + uint64_t(i) * unit;
        uint32_t c = unit_get(p, unit);
        uint32_t f;
        if (c < 0x10000) {
            f = table[c];
            if (!f) continue;
        } else {
            f = uint32_t(fold_case_supplementary(int32_t(c), upper));
            if (f == c) continue;
        }
        if ((unit == 1 && f > 0xFF) || (unit == 2 && f > 0xFFFF)) {
            if (unit == 1) s = f > 0xFFFF ? string_widen_1_to_4(s) : string_widen_1_to_2(s);
            else s = string_widen_2_to_4(s);
            s = node_series(series_node(keep.get()));
            unit = s->unit();
            p = s->head_ptr() + uint64_t(i) * unit;
        }
        unit_put(p, unit, f);
    }

    // The owner learns of the change through a copy of the value (the handler may move buffers).
    // Only an owned buffer has one: the action's word is interned for it alone.
    if (node_series(series_node(keep.get()))->flags & SER_OWNED) {
        Cell action = make_cell(T_WORD, 0, symbol_make(upper ? "uppercase" : "lowercase"), uint32_t(-1));
        ownership_check(keep.get(), &action, nullptr, int32_t(head), int32_t(count));
    }
    return value;
}

} // namespace kel
