// string!: storage, the text builders every part of the runtime uses, loading external text, the
// hexadecimal helpers and the comparison core shared by all text types.
//
// A string buffer holds units of 1, 2 or 4 bytes; Series::head is the byte offset of unit 0 from
// the data start and Series::tail the byte offset just past the last unit. Writers keep the
// narrowest unit the content allows and widen once, in place, when a wider code point arrives
// (core/unicode.h does the widening). Growth doubles the buffer so repeated appends are amortised;
// appending an ASCII character to a 1-byte buffer with room is a store and a tail bump.
//
// Allocation moves buffers and may renumber nodes: every routine that allocates re-reads its
// buffers through the value cells it was given (which callers keep on the data stack or in
// Rooted slots) or through Rooted copies of its own.
#include "datatypes/string.h"

#include "core/case-fold.h"
#include "core/errors.h"
#include "core/roots.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "core/unicode.h"
#include "datatypes/datatype.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kel {

namespace {

inline uint32_t unit_shift(uint32_t unit) { return unit == 1 ? 0 : unit == 2 ? 1 : unit == 4 ? 2 : (bad_unit_width(), 0); }

// The narrowest unit that holds a code point when stored at a position (put/insert rule).
inline uint32_t unit_for_put(uint32_t cp) { return cp <= 0xFF ? 1 : cp <= 0xFFFF ? 2 : 4; }

// Units from the buffer's unit 0 to its tail.
inline uint32_t total_units(const Series* s) { return (s->tail - s->head) / s->unit(); }

} // namespace

// ---- Reading -------------------------------------------------------------------------------------

uint8_t* string_rs_head(Cell* str) {
    // Clamps the cell's index to the unit count and writes the clamped value back into the cell.
    // Example: an index of 10 on a 6-unit buffer becomes 6, so reading starts at the tail.
    Series* s = value_series(str);
    uint32_t total = total_units(s);
    if (series_index(str) > total) series_set_index(str, total);
    // The index becomes a byte offset by shifting it by the unit width. Example: index 3 in a
    // 4-byte buffer is shift 2, which gives byte 12.
    return s->head_ptr() + (uint64_t(series_index(str)) << unit_shift(s->unit()));
}

uint8_t* string_rs_tail(const Cell* str) { return value_series(str)->tail_ptr(); }

// Unlike string_rs_head, this test leaves an index past the tail as it is and reports it as at the
// tail.
bool string_rs_tail_q(const Cell* str) { return series_index(str) >= total_units(value_series(str)); }

int32_t string_rs_length(const Cell* str) {
    uint32_t total = total_units(value_series(str));
    uint32_t i = series_index(str);
    // The length is counted from the cell's index. An index at or past the tail gives 0, not a
    // negative count.
    return i >= total ? 0 : int32_t(total - i);
}

uint32_t string_get_char(const uint8_t* p, uint32_t unit) { return unit_get(p, unit); }

// The index counts from unit 0, not from the cell's index. The caller must pass an index below the
// unit count.
uint32_t string_rs_abs_char(const Cell* str, uint32_t index) {
    Series* s = value_series(str);
    return unit_get(s->head_ptr() + (uint64_t(index) << unit_shift(s->unit())), s->unit());
}

// Compares raw code points with no case folding. The result is an offset from the cell's index, or
// -1 if the code point is absent.
int32_t string_find_char(const Cell* str, uint32_t cp) {
    Series* s = value_series(str);
    uint32_t unit = s->unit();
    int32_t n = string_rs_length(str);
    const uint8_t* p = s->head_ptr() + (uint64_t(series_index(str)) << unit_shift(unit));
    for (int32_t i = 0; i < n; ++i, p += unit)
        if (unit_get(p, unit) == cp) return i;
    return -1;
}

bool string_has_char(const Cell* str, uint32_t cp, int32_t step, bool case_sensitive) {
    Series* s = value_series(str);
    uint32_t unit = s->unit();
    int32_t n = string_rs_length(str);
    // A step below 1 is raised to 1 so the loop always advances. With step 3 it tests the offsets
    // 0, 3, 6 and so on.
    if (step < 1) step = 1;
    // The sought code point is folded once here. Each character is folded inside the loop only
    // when the search ignores case.
    if (!case_sensitive) cp = fold_upper(cp);
    const uint8_t* p = s->head_ptr() + (uint64_t(series_index(str)) << unit_shift(unit));
    for (int32_t i = 0; i < n; i += step, p += uint64_t(step) * unit) {
        uint32_t c = unit_get(p, unit);
        if ((case_sensitive ? c : fold_upper(c)) == cp) return true;
    }
    return false;
}

bool string_starts_with(const Cell* str, const char* text) {
    Series* s = value_series(str);
    uint32_t unit = s->unit();
    size_t len = std::strlen(text);
    // Checking the length first keeps the loop from reading past the tail.
    if (size_t(string_rs_length(str)) < len) return false;
    const uint8_t* p = s->head_ptr() + (uint64_t(series_index(str)) << unit_shift(unit));
    for (size_t i = 0; i < len; ++i, p += unit) {
        uint32_t c = unit_get(p, unit);
        // The text bytes are compared as unsigned values. A code point above 255 can never equal a
        // byte.
        if (c > 255 || c != uint8_t(text[i])) return false;
    }
    return true;
}

bool string_char_in_bitset(const Cell* str, const Cell* bitset) {
    if (string_rs_tail_q(str)) return false;
    uint32_t c = string_rs_abs_char(str, series_index(str));
    Series* b = value_series(bitset);
    constexpr uint32_t BITSET_COMPLEMENT = 0x80000;
    uint32_t bytes = b->tail - b->head;
    // A code point beyond the stored bits answers with the complement flag, so a complemented set
    // holds every character it does not store.
    if (uint64_t(c) >= uint64_t(bytes) * 8) return (b->flags & BITSET_COMPLEMENT) != 0;
    // Bits run from the most significant bit first. Example: code point 10 is in byte 1, tested
    // with the mask 0x20.
    return (b->head_ptr()[c >> 3] & (0x80 >> (c & 7))) != 0;
}

bool string_tag_at_head(const Cell* str, const Cell* tag) {
    int32_t len = string_rs_length(str);
    int32_t tlen = string_rs_length(tag);
    // The string needs '<', the tag's characters and '>'. Example: the tag "b" needs 3 characters,
    // and the brackets are checked at h and h+2.
    if (len < tlen + 2) return false;
    uint32_t h = series_index(str);
    return string_rs_abs_char(str, h) == '<' && string_rs_abs_char(str, h + uint32_t(tlen) + 1) == '>';
}

bool string_match(const Cell* str, const Cell* value, int32_t op) {
    if (string_rs_tail_q(str)) return false;
    TypeId t = value->type();
    if (t == T_CHAR) {
        uint32_t c = string_rs_abs_char(str, series_index(str));
        uint32_t v = char_get(value);
        // Only CMP_STRICT_EQUAL compares a char exactly. Every other op compares the folded forms.
        return op == CMP_STRICT_EQUAL ? c == v : fold_upper(c) == fold_upper(v);
    }
    if (t == T_TAG) {
        if (!string_tag_at_head(str, value)) return false;
        // A copy of the cell steps past '<'. The prefix compare then checks that the tag's text
        // follows it, and the position of '>' was already checked.
        Cell after = *str;
        series_set_index(&after, series_index(&after) + 1);
        return string_compare_core(&after, value, op, true) == 0;
    }
    if (is_any_string(t)) return string_compare_core(str, value, op, true) == 0;
    return false;
}

// ---- Making ----------------------------------------------------------------------------------------

Cell* string_make_at(Cell* cell, uint32_t room, uint32_t unit) {
    // The cell is made unset before the allocation, so it holds no earlier value while the buffer
    // is being made.
    init_cell(cell, T_UNSET);
    // A request for no room still allocates one unit.
    Node n = alloc_series(room ? room : 1, unit, 0);
    return init_cell(cell, T_STRING, 0, n, 0);
}


Cell* string_push_new(uint32_t room) {
    // The new string is kept in a data-stack slot, which holds it until the caller pops it.
    Cell* c = stack_push_slot();
    return string_make_at(c, room, 1);
}

// ---- Writing ---------------------------------------------------------------------------------------

Series* string_widen_to(Series* s, uint32_t unit) {
    uint32_t u = s->unit();
    // This only widens: asking for a width no wider than the current one returns the buffer
    // unchanged.
    if (unit <= u) return s;
    if (u == 1) return unit == 2 ? string_widen_1_to_2(s) : string_widen_1_to_4(s);
    if (u == 2) return string_widen_2_to_4(s);
    bad_unit_width();
}

Series* string_reserve(Series* s, uint64_t count) {
    uint32_t unit = s->unit();
    uint64_t used = s->tail - s->head;
    // checked even when the buffer has room: rounded up, it can hold units past the largest length
    if (used + count * unit > SERIES_MAX_UNITS * unit) fire_error(Err::NoMemory);
    // Nothing is copied when the requested units fit between the tail and the allocated size.
    if (uint64_t(s->tail) + count * unit <= s->size) return s;
    // The new size is at least double the need and double the old size. Example: size 16, 10 bytes
    // used, 20 more 1-byte units: the need is 30 and the wish is max(60, 32) = 60.
    uint64_t want = std::max<uint64_t>((used + count * unit) * 2, uint64_t(s->size) * 2);
    return expand_series_copy(s, growth_size(used + count * unit, want));
}

Series* string_append_char(Series* s, uint32_t cp) {
    uint32_t unit = s->unit();
    if (unit == 1) {
        if (cp < 0x80) [[likely]] {
            // The fast path needs ASCII, a 1-byte buffer, free room and a length under the
            // maximum. Any other case goes through string_reserve, which raises NoMemory past the
            // limit.
            if (s->tail < s->size && s->tail - s->head < SERIES_MAX_UNITS) [[likely]] {
                s->data()[s->tail++] = uint8_t(cp);
                return s;
            }
        } else {
            // Appending widens a 1-byte buffer for any code point from 0x80 up, while put and
            // insert keep code points up to 0xFF in 1 byte. Example: 0xE9 widens to 2 bytes here.
            s = cp <= 0xFFFF ? string_widen_1_to_2(s) : string_widen_1_to_4(s);
            unit = s->unit();
        }
    } else if (unit == 2 && cp > 0xFFFF) {
        s = string_widen_2_to_4(s);
        unit = 4;
    }
    // The buffer may move here, so callers must keep using the returned pointer.
    s = string_reserve(s, 1);
    unit_put(s->tail_ptr(), unit, cp);
    s->tail += unit;
    return s;
}

Series* string_put_char_at(Series* s, uint32_t index, uint32_t cp) {
    s = string_widen_to(s, unit_for_put(cp));
    uint32_t unit = s->unit();
    uint64_t pos = uint64_t(s->head) + uint64_t(index) * unit;
    // The index counts units from unit 0. When the store lands beyond the allocation, the buffer
    // grows to at least double and the position is recomputed in the new buffer.
    if (pos + unit > s->size) {
        uint64_t want = std::max<uint64_t>(uint64_t(s->size) * 2, (pos + unit) * 2);
        s = expand_series_copy(s, want);
        pos = uint64_t(s->head) + uint64_t(index) * unit;
    }
    if (pos >= s->tail) {
        // storing past the tail: the units between become part of the string
        if (pos > s->tail) std::memset(s->data() + s->tail, 0, pos - s->tail);
        // The tail only moves forward, so a store inside the string keeps its length.
        s->tail = uint32_t(pos + unit);
    }
    unit_put(s->data() + pos, unit, cp);
    return s;
}

Series* string_insert_char_at(Series* s, uint32_t index, uint32_t cp) {
    s = string_widen_to(s, unit_for_put(cp));
    s = string_reserve(s, 1);
    uint32_t unit = s->unit();
    // An index past the tail is clamped to it, so the insert then appends.
    uint32_t pos = std::min(s->head + index * unit, s->tail);
    // The bytes from the position to the tail shift one unit right, into the unit string_reserve
    // made room for.
    std::memmove(s->data() + pos + unit, s->data() + pos, s->tail - pos);
    unit_put(s->data() + pos, unit, cp);
    s->tail += unit;
    return s;
}

void string_remove_units(Cell* str, uint32_t index, uint32_t count) {
    Series* s = value_series(str);
    uint32_t unit = s->unit();
    uint64_t pos = uint64_t(s->head) + uint64_t(index) * unit;
    // An index at or past the tail, or a count of 0, changes nothing.
    if (pos >= s->tail || count == 0) return;
    // The count is clamped to the tail. Example: on 5 units, index 3 with count 10 removes units 3
    // and 4.
    uint64_t end = std::min<uint64_t>(pos + uint64_t(count) * unit, s->tail);
    std::memmove(s->data() + pos, s->data() + end, s->tail - end);
    s->tail -= uint32_t(end - pos);
}

void string_concatenate_literal(Cell* str, const char* text) {
    // Each byte of the literal becomes one character, with no UTF-8 decoding.
    string_append_bytes(str, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

void string_append_bytes(Cell* str, const uint8_t* bytes, size_t n) {
    if (n == 0) return;
    // Each byte becomes a code point from 0 to 255 with no widening. In wider buffers each byte is
    // stored as a whole unit.
    Series* s = string_reserve(value_series(str), n);
    uint32_t unit = s->unit();
    uint8_t* out = s->tail_ptr();
    if (unit == 1) {
        std::memcpy(out, bytes, n);
    } else {
        for (size_t i = 0; i < n; ++i, out += unit) unit_put(out, unit, bytes[i]);
    }
    s->tail += uint32_t(n * unit);
}

void string_append_utf8(Cell* str, const uint8_t* text, size_t length) {
    if (length == 0) return;
    // UTF-8 never decodes to more code points than it has bytes, so reserving one unit per byte
    // lets the ASCII loop write without checks.
    Series* s = string_reserve(value_series(str), length);
    const uint8_t* p = text;
    const uint8_t* end = text + length;
    while (p < end) {
        // Once a wider code point has widened the buffer, this test fails and the rest of the text
        // goes one character at a time.
        if (s->unit() == 1) {
            // ASCII run straight into a 1-byte buffer (room for length units was reserved)
            uint8_t* out = s->tail_ptr();
            const uint8_t* q = p;
            while (q < end && *q < 0x80) *out++ = *q++;
            s->tail += uint32_t(q - p);
            p = q;
            if (p == end) break;
        }
        int32_t cp;
        p = decode_utf8_char(p, end, &cp);
        // A sequence that fails to decode (cp < 0) is stored as U+FFFD. string_append_char may
        // widen the buffer or move it again.
        s = string_append_char(s, cp < 0 ? 0xFFFD : uint32_t(cp));
    }
}

void string_concatenate(Cell* target, const Cell* source, int32_t part, int32_t offset,
                        bool /*keep_source*/, int mode) {
    // The Rooted copy keeps the source reachable across the allocations below. A symbol is
    // replaced by a string cell over its spelling.
    Rooted src(*source);
    if (src->is(T_SYMBOL)) init_cell(src.get(), T_STRING, 0, symbol_cell_spelling(src.get()), 0);  // cached spelling
    Series* ss = value_series(src.get());
    uint32_t su = ss->unit();
    int32_t count = string_rs_length(src.get());
    // A negative part, or one at or beyond the length, takes every remaining character.
    if (part >= 0 && part < count) count = part;
    if (count <= 0) return;

    Series* ts = value_series(target);
    // Both cells name the same buffer. This decides whether the source must be copied aside before
    // an insert.
    bool shared = series_node(target) == series_node(src.get());
    // The target takes the source's width before room is reserved, so every source unit fits a
    // target unit.
    ts = string_widen_to(ts, su);
    ts = string_reserve(ts, uint64_t(count));
    // buffers may have moved: fetch both again
    ss = value_series(src.get());
    ts = value_series(target);
    uint32_t tu = ts->unit();
    su = ss->unit();
    const uint8_t* from = ss->head_ptr() + (uint64_t(std::min<uint32_t>(series_index(src.get()), total_units(ss))) << unit_shift(su));

    // the characters taken, kept aside when the insertion would move them
    std::vector<uint8_t> saved;
    // An insert into the same buffer shifts bytes at 311 that may be the source's own, so those
    // characters are copied out first.
    if (shared && mode == 1) {
        saved.assign(from, from + uint64_t(count) * su);
        from = saved.data();
    }

    uint32_t bytes = uint32_t(count) * tu;
    uint8_t* dst;
    // Mode 0 writes at the tail, mode 1 inserts at the target position, and any other mode
    // overwrites from there.
    if (mode == 0) {
        dst = ts->tail_ptr();
    } else {
        uint32_t tail_units = total_units(ts);
        // The position is the clamped index plus the offset, clamped to the tail. Example: tail
        // 10, index 4, offset 3 gives 7; offset 20 gives 10.
        uint32_t at = std::min<uint32_t>(std::min(series_index(target), tail_units) + uint32_t(offset), tail_units);
        dst = ts->head_ptr() + uint64_t(at) * tu;
        if (mode == 1) std::memmove(dst + bytes, dst, ts->tail_ptr() - dst);
    }
    // With equal widths a byte copy is enough. Otherwise each unit is read at the source width and
    // written at the wider target width.
    if (su == tu) {
        std::memmove(dst, from, bytes);
    } else {
        for (int32_t i = 0; i < count; ++i) unit_put(dst + uint64_t(i) * tu, tu, unit_get(from + uint64_t(i) * su, su));
    }
    // An insert always grows by the copied bytes. Append and overwrite extend the tail only when
    // the write runs past it.
    if (mode == 1) {
        ts->tail += bytes;
    } else {
        uint32_t end = uint32_t((dst + bytes) - ts->data());
        if (end > ts->tail) ts->tail = end;
    }
}

void string_rs_reset(Cell* str) {
    Series* s = value_series(str);
    s->tail = s->head;
    // Emptying the buffer also returns it to 1-byte units and sets the index to 0.
    s->flags = (s->flags & ~SER_UNIT_MASK) | 1;
    series_set_index(str, 0);
}

void string_truncate_buffer(Series* s, uint32_t n) {
    uint64_t end = uint64_t(s->head) + uint64_t(n) * s->unit();
    // Only shortens: an n that reaches past the size or the tail leaves the buffer unchanged.
    if (end <= s->size && end < s->tail) s->tail = uint32_t(end);
}

// ---- Loading external text -------------------------------------------------------------------------

namespace {

Node load_node(const void* text, int32_t length, TextEncoding encoding) {
    // A negative length is read as empty. Only Utf16le is decoded as UTF-16; every other encoding
    // is read as UTF-8.
    if (length < 0) length = 0;
    if (encoding == TextEncoding::Utf16le)
        return utf16_input_to_string(static_cast<const uint16_t*>(text), uint32_t(length), nullptr, false);
    return string_from_utf8(static_cast<const uint8_t*>(text), uint32_t(length));
}

} // namespace

Cell* string_load(const void* text, int32_t length, Cell* target, TextEncoding encoding) {
    // With no target the string goes into a new data-stack slot.
    if (!target) return string_load_push(text, length, encoding);
    init_cell(target, T_UNSET);
    Node n = load_node(text, length, encoding);
    return init_cell(target, T_STRING, 0, n, 0);
}

Cell* string_load_push(const void* text, int32_t length, TextEncoding encoding) {
    Cell* c = stack_push_slot();
    init_cell(c, T_UNSET);
    Node n = load_node(text, length, encoding);
    return init_cell(c, T_STRING, 0, n, 0);
}

Cell* string_load_in(const void* text, int32_t length, Cell* block, TextEncoding encoding) {
    // the string is made first (kept on the data stack), then its cell is appended to the block
    Cell* c = string_load_push(text, length, encoding);
    // The cell is copied before block_append. The stack slot is popped only after the block holds
    // the value.
    Cell v = *c;
    Cell* slot = block_append(series_node(block), v);
    stack_pop();
    return slot;
}

Cell* string_from_utf8_checked(const Cell* binary) {
    Rooted bin(*binary);
    Cell* c = stack_push_slot();
    init_cell(c, T_UNSET);
    Series* b = value_series(bin.get());
    // The start is the binary's index clamped to its byte count, and the length runs from there to
    // the tail.
    uint32_t start = std::min(series_index(bin.get()), b->tail - b->head);
    uint32_t length = (b->tail - b->head) - start;
    Node n = string_load_utf8_series(series_node(bin.get()), start, length, 0, nullptr, false);
    init_cell(c, T_STRING, 0, n, 0);
    return c;
}

// ---- Hexadecimal helpers ---------------------------------------------------------------------------

const char* string_byte_to_hex(uint8_t byte) {
    // The result lives in one static buffer, which the next call overwrites. Example: 0xA7 gives
    // "A7".
    static char buf[3];
    static const char digits[] = "0123456789ABCDEF";
    buf[0] = digits[byte >> 4];
    buf[1] = digits[byte & 15];
    buf[2] = 0;
    return buf;
}

const char* string_int_to_hex(int32_t value, bool trim) {
    static char buf[9];
    static const char digits[] = "0123456789ABCDEF";
    // Digits are written from the right until only sign bits remain. Example: 0x1F gives "1F", or
    // "0000001F" untrimmed; -1 gives "F", or "FFFFFFFF" untrimmed.
    int32_t fill = value < 0 ? -1 : 0;
    int i = 8;
    buf[8] = 0;
    int32_t v = value;
    do {
        buf[--i] = digits[v & 15];
        v >>= 4;  // arithmetic shift: the sign fills in
    } while (v != fill && i > 0);
    // Zero trims to the literal "00". As with string_byte_to_hex, the static buffer is shared
    // between calls.
    if (trim) return value == 0 ? "00" : buf + i;
    while (i > 0) buf[--i] = value < 0 ? 'F' : '0';
    return buf;
}

// ---- Comparison ------------------------------------------------------------------------------------

int32_t string_compare_core(const Cell* a_in, const Cell* b_in, int32_t op, bool prefix) {
    // The same buffer at the same index is the same text, so the equality ops answer 0 at once.
    // Symbol cells take the general path, which reads them through their spelling.
    if (series_node(a_in) == series_node(b_in) && series_index(a_in) == series_index(b_in) &&
        !a_in->is(T_SYMBOL) && !b_in->is(T_SYMBOL)) {
        if (op == CMP_SAME || op == CMP_EQUAL || op == CMP_NOT_EQUAL || op == CMP_STRICT_EQUAL ||
            op == CMP_SEARCH)
            return 0;
    }
    // CMP_SAME matches only in the identical case above. Any other pair gives -1.
    if (op == CMP_SAME) return -1;
    Cell a = *a_in, b = *b_in;
    // a symbol reads through its cached spelling (symbol_get made it)
    auto spelling = [](Cell& c) {
        if (c.is(T_SYMBOL)) init_cell(&c, T_STRING, 0, symbol_cell_spelling(&c), 0);
    };
    spelling(a);
    spelling(b);
    Series* sa = value_series(&a);
    Series* sb = value_series(&b);
    int32_t la = string_rs_length(&a);
    int32_t lb = string_rs_length(&b);
    if (prefix) {
        // In prefix mode 0 means a match. An empty b matches except under CMP_SEARCH, and a
        // shorter than b cannot start with b.
        if (lb == 0) return op == CMP_SEARCH ? 1 : 0;
        if (la < lb) return 1;
    } else {
        // The equality ops answer 1, not equal, as soon as the lengths differ. For ordering, an
        // empty string sorts before a non-empty one.
        if (la != lb && (op == CMP_EQUAL || op == CMP_NOT_EQUAL || op == CMP_STRICT_EQUAL || op == CMP_SEARCH))
            return 1;
        if (la == 0 && lb == 0) return 0;
        if (la == 0) return -1;
        if (lb == 0) return 1;
    }
    uint32_t ua = sa->unit(), ub = sb->unit();
    const uint8_t* pa = sa->head_ptr() + (uint64_t(series_index(&a)) << unit_shift(ua));
    const uint8_t* pb = sb->head_ptr() + (uint64_t(series_index(&b)) << unit_shift(ub));
    int32_t n = std::min(la, lb);
    // Case is folded for every op except CMP_STRICT_EQUAL and CMP_CASE_SORT.
    bool fold = op != CMP_STRICT_EQUAL && op != CMP_CASE_SORT;
    // memcmp on 1-byte units orders the strings by unsigned byte value.
    if (!fold && ua == ub && ua == 1) {
        int r = std::memcmp(pa, pb, size_t(n));
        if (r) return r < 0 ? -1 : 1;
    } else {
        if (ua == 1 && ub == 1) {
            // the leading run of identical bytes needs no folding: stepped over a word at a time
            int32_t same = 0;
            // Words are loaded with memcpy, so no alignment is needed. Example: with n = 20, the
            // words at bytes 0 and 8 are compared, then bytes from 16 one at a time.
            for (uint64_t x, y; same + 8 <= n; same += 8) {
                std::memcpy(&x, pa + same, 8);
                std::memcpy(&y, pb + same, 8);
                if (x != y) break;
            }
            while (same < n && pa[same] == pb[same]) ++same;
            pa += same;
            pb += same;
            n -= same;
        }
        for (int32_t i = 0; i < n; ++i, pa += ua, pb += ub) {
            uint32_t ca = unit_get(pa, ua), cb = unit_get(pb, ub);
            if (ca == cb) continue;
            if (fold) {
                ca = fold_upper(ca);
                cb = fold_upper(cb);
                if (ca == cb) continue;
            }
            // The first differing pair decides the order, by folded code point when folding is on.
            return ca > cb ? 1 : -1;
        }
    }
    // A prefix compare that gets here has matched every character of b.
    if (prefix) return 0;
    // When the shared part is equal, the shorter string sorts first.
    return la > lb ? 1 : la < lb ? -1 : 0;
}

} // namespace kel
