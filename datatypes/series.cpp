// series!: the navigation and editing actions shared by every series type.
//
// series! is a pseudo-type: no value carries its id, but its row of the action table holds the
// actions that block!, string!, image! and their children inherit. Each action reads the series
// only through its cell (head index in units, node) and the buffer header (unit size, head and
// tail offsets), and moves units as bytes, so one code path serves cells of 16 bytes and text
// units of 1, 2 or 4 alike; only the item a position yields (a cell, a byte, a character) and the
// check of a value poked into a text depend on the type.
//
// Every editing action reports to the series' owner (core/ownership.h) through series_notify: the
// before word while the units concerned are still in place, the after word once the change
// stands. Notification may run user code, which may allocate: buffers are fetched again through
// their nodes after every notification and every allocation.
#include "datatypes/series.h"

#include "core/cycles.h"
#include "core/errors.h"
#include "core/hashing.h"
#include "core/ownership.h"
#include "core/roots.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "core/unicode.h"
#include "core/words.h"
#include "datatypes/block.h"
#include "datatypes/compound.h"
#include "datatypes/datatype.h"
#include "datatypes/hash.h"
#include "datatypes/vector.h"
#include "core/random.h"

#include <algorithm>
#include <cstring>

namespace kel {

namespace {

// Raises script invalid-refine-arg naming the refinement and the value given with it; it never
// returns, so callers may leave the variable it guards unset on that path.
[[noreturn]] void bad_refine_arg(R refinement, const Cell* value) {
    fire_error(Err::InvalidRefineArg, runtime_refinement(refinement), value);
}

// A value that names a position in the same series: same type, same buffer.
bool same_series(const Cell* a, const Cell* b) {
    // Two positions of one buffer match whatever their indexes are. This is how a /part value that
    // is a position in the same series is told apart from a foreign one before its index is used
    // as an end.
    return a->type() == b->type() && series_node(a) == series_node(b);
}

// pos counts units from the buffer's head offset, not from the cell's index, so callers pass
// absolute positions. The size_t cast keeps pos times the unit size from wrapping in 32 bits.
inline uint8_t* unit_ptr(Series* s, uint32_t pos) { return s->head_ptr() + size_t(pos) * s->unit(); }

inline int32_t clamp_i32(int64_t v) {
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : int32_t(v);
}

// Widens a text buffer so that it holds the code point; returns it (possibly moved).
Series* widen_for(Series* s, uint32_t cp) {
    // The new width is picked from both the current unit and the code point. For example, a 1-byte
    // text given 0x20AC becomes 2 bytes wide, while one given 0x1F600 goes straight to 4. Widening
    // may move the buffer, so callers must use the returned pointer.
    uint32_t unit = s->unit();
    if (unit == 1 && cp >= 0x10000) return string_widen_1_to_4(s);
    if (unit == 1 && cp >= 0x100) return string_widen_1_to_2(s);
    if (unit == 2 && cp >= 0x10000) return string_widen_2_to_4(s);
    return s;
}

// Whether a text type's item may be written: a char! (poke), checked before anything changes.
void check_poke_value(const Cell* series, const Cell* value) {
    // The tests run in this order: any block accepts every value; a vector decides for itself; an
    // image raises not-done; a binary takes an integer! or char! from 0 to 255 (256 raises
    // out-of-range with the value). Every other type, which is text, needs a char!. The check runs
    // before the owner is notified, so a bad value changes nothing.
    TypeId t = series->type();
    if (is_any_block(t)) return;
    if (t == T_VECTOR) {
        vector_check_poke(series, value);
        return;
    }
    if (t == T_IMAGE) fire_error(Err::NotDone);
    if (t == T_BINARY) {
        if (value->is(T_INTEGER) || value->is(T_CHAR)) {
            if (cell_integer(value) < 0 || cell_integer(value) > 255) fire_error(Err::OutOfRange, value);
            return;
        }
        fire_error(Err::InvalidArg, value);
    }
    if (!value->is(T_CHAR)) fire_error(Err::InvalidArg, value);
}

// Writes the (checked) value at unit position pos, widening a text when needed.
void write_item(const Cell* series, uint32_t pos, const Cell* value) {
    // The value must already have passed check_poke_value. A binary stores the byte as given, and
    // text is widened first; s is reassigned because widening may move the buffer.
    Series* s = value_series(series);
    TypeId t = series->type();
    if (is_any_block(t)) {
        copy_cell(value, s->cell_at(pos));
    } else if (t == T_BINARY) {
        *unit_ptr(s, pos) = uint8_t(cell_integer(value));
    } else if (t == T_VECTOR) {
        vector_poke_element(series, pos, value);
    } else {
        uint32_t cp = char_get(value);
        s = widen_for(s, cp);
        unit_put(unit_ptr(s, pos), s->unit(), cp);
    }
}

} // namespace

// ---- Helpers -----------------------------------------------------------------------------------------

int32_t series_length_in_units(Cell* s, bool from_start) {
    // A negative index counts as 0. An index past the tail is pulled back to the tail in the cell
    // itself, which is why the cell is not const. For example, with length 5 and index 7, the
    // index becomes 5 and the result is 0.
    uint32_t len = series_length_from_start(s);
    int32_t head = int32_t(series_index(s));
    if (from_start || head < 0) head = 0;
    if (uint32_t(head) > len) {
        series_set_index(s, len);
        return 0;
    }
    return int32_t(len - uint32_t(head));
}

// The index moves only when the new position lies within 0..length; otherwise it stays where it
// was. The result tells whether the attempted position is at or past the tail. For example, with
// length 3 and index 2, n 1 gives index 3 and true, while n 5 keeps index 2 and still returns
// true.
bool series_skip_clip(Cell* s, int32_t n) {
    int64_t len = series_length_from_start(s);
    int64_t pos = int64_t(int32_t(series_index(s))) + n;
    if (pos >= 0 && pos <= len) series_set_index(s, uint32_t(pos));
    return pos >= len;
}

// With at, a positive offset is 1-based, so at 1 is the current position; zero and negative
// offsets, and every skip offset, are plain relative moves. The result is clamped to 0..length.
// For example, from index 2, at 3 gives 4, skip 3 gives 5, and at -5 gives 0.
uint32_t series_offset_index(const Cell* s, const Cell* offset, bool at) {
    if (!offset->is(T_INTEGER)) fire_error(Err::InvalidArg, offset);
    int64_t n = cell_integer(offset);
    int64_t head = int32_t(series_index(s));
    int64_t pos = (at && n >= 1) ? head + n - 1 : head + n;
    int64_t len = series_length_from_start(s);
    return uint32_t(std::clamp<int64_t>(pos, 0, len));
}

// 1 is the current position and -1 the one before it; 0 names nothing. For example, from index 2,
// i 1 gives 2, i -1 gives 1, and i 3 gives 4. Positions outside 0..length-1 fail, and pos is left
// untouched.
bool series_position(const Cell* s, int32_t i, uint32_t* pos) {
    if (i == 0) return false;
    int64_t head = int32_t(series_index(s));
    int64_t p = i >= 1 ? head + i - 1 : head + i;
    if (p < 0 || p >= int64_t(series_length_from_start(s))) return false;
    *pos = uint32_t(p);
    return true;
}

// This is the one place where the item at a position depends on the type: blocks copy the cell,
// binary gives its byte as integer!, vectors give an element, and text gives a char! of the code
// point at its unit width.
void series_item_at(const Cell* s, uint32_t pos, Cell* out) {
    Series* buf = value_series(s);
    TypeId t = s->type();
    if (is_any_block(t)) {
        copy_cell(buf->cell_at(pos), out);
    } else if (t == T_BINARY) {
        *out = make_integer(*unit_ptr(buf, pos));
    } else if (t == T_VECTOR) {
        *out = vector_element_at(s, pos);
    } else if (t == T_IMAGE) {
        fire_error(Err::NotDone);
    } else {
        *out = make_cell(T_CHAR, 0, unit_get(unit_ptr(buf, pos), buf->unit()), 0);
    }
}

// The size limit is checked against the used bytes plus extra units. The buffer grows only when
// the tail plus the extra would pass its size. With doubled, the growth is chosen between the
// needed size and twice it, which makes repeated appends cheaper. The returned Series may differ
// from the one the node held before.
Series* series_reserve(Node node, uint64_t extra, bool doubled) {
    Series* s = node_series(node);
    uint32_t unit = s->unit();
    uint64_t needed = uint64_t(s->used()) + extra * unit;
    // checked even when the buffer has room: rounded up, it can hold units past the largest length
    if (needed > SERIES_MAX_UNITS * unit) fire_error(Err::NoMemory);
    // There is already room, so the buffer is neither copied nor moved.
    if (uint64_t(s->tail) + extra * unit <= s->size) return s;
    checked_size(needed + SERIES_OVERHEAD);
    return expand_series_copy(s, doubled ? growth_size(needed, needed * 2) : needed);
}

// The units from pos to the tail shift up by count, and the tail grows by the same amount. A text
// gap keeps stale bytes that the caller must fill. pos is absolute and must not exceed the length.
Series* series_open_gap(Node node, uint32_t pos, uint32_t count, bool doubled) {
    Series* s = series_reserve(node, count, doubled);
    uint32_t unit = s->unit();
    uint32_t len = s->length();
    uint8_t* at = unit_ptr(s, pos);
    std::memmove(at + size_t(count) * unit, at, size_t(len - pos) * unit);
    s->tail += count * unit;
    // a block's gap must hold valid cells until it is filled: the collector may look at it
    if (unit == 16) {
        Cell* c = reinterpret_cast<Cell*>(at);
        for (uint32_t i = 0; i < count; ++i) c[i].header = T_UNSET;
    }
    return s;
}

// A pos at or past the tail does nothing, and count is cut to the units left. For example,
// removing 10 at pos 3 of length 5 removes 2. The buffer is never shrunk.
void series_close_gap(Series* s, uint32_t pos, uint32_t count) {
    uint32_t unit = s->unit();
    uint32_t len = s->length();
    if (pos >= len) return;
    count = std::min(count, len - pos);
    uint8_t* at = unit_ptr(s, pos);
    std::memmove(at, at + size_t(count) * unit, size_t(len - pos - count) * unit);
    s->tail -= count * unit;
}

// The code-edit count runs on both calls, the hash index is updated only after the change, and the
// owner is told only for an owned series. index and count are absolute unit positions.
void series_notify(const Cell* s, SeriesEvent event, bool after, int32_t index, int32_t count,
                   const Cell* new_value) {
    // code a form was made of: counted before the change (a handler told of it may enter the
    // form) and after it
    if (Node n = series_node(s)) series_code_edited(node_series(n));
    if (after && s->is(T_HASH)) [[unlikely]] hash_block_edited(s, event, index, count);
    if (!series_owned(s)) return;
    // Rows are indexed by the SeriesEvent value, with the before word in column 0 and the after
    // word in column 1. The row order must follow the enum, and a new event needs a row here.
    static const W k_words[][2] = {
        {W::Clear, W::Cleared}, {W::Poke, W::Poked},         {W::Remove, W::Removed},
        {W::Reverse, W::Reversed}, {W::Take, W::Taken},      {W::Random, W::Randomized},
        {W::Move, W::Moved},    {W::Put, W::PutEd},          {W::Sort, W::Sorted},
        {W::Append, W::Appended}, {W::Insert, W::Inserted},  {W::Change, W::Changed},
        {W::Swap, W::Swaped},   {W::Trim, W::Trimmed},
    };
    // ownership_check receives the chosen word together with the value, index and count describing
    // the change.
    ownership_check(s, runtime_word(k_words[size_t(event)][after ? 1 : 0]), new_value, index, count);
}

// ---- Navigation ----------------------------------------------------------------------------------------

namespace {

void series_head(Cell* s) { series_set_index(s, 0); }
void series_tail(Cell* s) { series_set_index(s, series_length_from_start(s)); }
// back stops at the head instead of going negative.
void series_back(Cell* s) {
    if (series_index(s) > 0) series_set_index(s, series_index(s) - 1);
}
void series_next(Cell* s) { series_skip_clip(s, 1); }
void series_at(Cell* s, const Cell* offset) { series_set_index(s, series_offset_index(s, offset, true)); }
void series_skip(Cell* s, const Cell* offset) { series_set_index(s, series_offset_index(s, offset, false)); }
void series_head_q(Cell* s) { *s = make_logic(series_index(s) == 0); }
void series_tail_q(Cell* s) { *s = make_logic(series_rs_tail_q(s)); }
// index? is 1-based: a series at its head answers 1.
void series_index_q(Cell* s) { *s = make_integer(int32_t(series_index(s)) + 1); }
// length? counts from the current position; the const_cast is needed because an index past the
// tail is clamped in the cell.
int32_t series_length_q(const Cell* s) { return series_length_in_units(const_cast<Cell*>(s), false); }

// Only the owned field is supported; any other field raises not-done. The answer is the owner
// object, or none when the series has no node or is not marked owned.
void series_reflect(Cell* s, uint32_t field) {
    if (symbol_resolve(field) != symbol_resolve(sym(Sym::Owned))) fire_error(Err::NotDone);
    Cell* owner = (series_node(s) && (value_series(s)->flags & SER_OWNED)) ? owner_find(series_node(s)) : nullptr;
    *s = owner ? *owner : make_none();
}

// Only the owned field is handled, and other fields are ignored without an error. none removes
// ownership. A block holding at least two values from its position, an object then a word, makes
// that object the owner. Any other value is ignored. Both are rooted because set_owner_deep may
// allocate.
void series_modify(Cell* s, const Cell* field, const Cell* value, bool) {
    if (!field || !is_any_word(field->type())) return;
    if (symbol_resolve(word_symbol(field)) != symbol_resolve(sym(Sym::Owned))) return;
    if (value->is(T_NONE)) {
        ownership_unbind(s);
    } else if (value->is(T_BLOCK) && block_rs_length(value) >= 2) {
        Series* b = value_series(value);
        Rooted owner(*b->cell_at(series_index(value)));
        Rooted word(*b->cell_at(series_index(value) + 1));
        if (owner->is(T_OBJECT) && is_any_word(word->type())) set_owner_deep(s, owner.get(), word.get());
    }
}

} // namespace

// ---- Items ------------------------------------------------------------------------------------------

void series_pick(Cell* series, int32_t index, const Cell*) {
    uint32_t pos;
    // A position out of range makes pick return none; poke raises an error in the same case.
    if (!series_position(series, index, &pos)) {
        *series = make_none();
        return;
    }
    Cell item;
    series_item_at(series, pos, &item);
    *series = item;
}

void series_poke(Cell* series, int32_t index, const Cell* value) {
    uint32_t pos;
    // The error names the index as given, not the unit position it was turned into.
    if (!series_position(series, index, &pos)) {
        Cell i = make_integer(index);
        fire_error(Err::OutOfRange, &i);
    }
    check_poke_value(series, value);
    series_notify(series, SeriesEvent::Poke, false, int32_t(pos), 1, value);
    // the owner's handler may have shortened the series
    if (pos < series_length_from_start(series)) write_item(series, pos, value);
    series_notify(series, SeriesEvent::Poke, true, int32_t(pos), 1, value);
    *series = *value;
}

// ---- Removing --------------------------------------------------------------------------------------

void series_clear(Cell* series) {
    // Clearing cuts the tail back to the current position. When nothing lies past the position,
    // the owner is not told at all.
    int32_t n = series_length_in_units(series, false);
    if (n <= 0) return;
    uint32_t head = series_index(series);
    series_notify(series, SeriesEvent::Clear, false, int32_t(head), n);
    Series* s = value_series(series);
    // This is checked again after the before notice, because the handler may have shortened the
    // series to less than head.
    if (head < s->length()) s->tail = s->head + head * s->unit();
    series_notify(series, SeriesEvent::Clear, true, int32_t(head), n);
}

// /part is either a count or a position in the same series, and anything below 1 does nothing.
// With a key, the search starts at the current position; no match gives none. A match moves the
// start to it, and the count grows by one, so without /part two units go.
void series_remove(Cell* series, const Cell* part, const Cell* key) {
    int64_t n = 1;
    if (part) {
        if (part->is(T_INTEGER)) n = cell_integer(part);
        else if (same_series(part, series)) n = int64_t(series_index(part)) - int64_t(series_index(series));
        else bad_refine_arg(R::Part, part);
        if (n < 1) return;
    }
    int64_t start = series_index(series);
    if (key) {
        auto find = action_impl<A_FIND>(series->type());
        if (!find) fire_error(Err::NotDone);
        Cell* probe = stack_push(series);
        find(probe, key, FindOpts{});
        if (probe->is(T_NONE)) {
            stack_pop();
            *series = make_none();
            return;
        }
        start = series_index(probe);
        stack_pop();
        n += 1;
    }
    int64_t len = series_length_from_start(series);
    // Removal is clipped to the tail. For example, start 3 with n 10 in a series of length 5
    // removes 2 units.
    if (start >= len) return;
    int32_t count = int32_t(std::min<int64_t>(n, len - start));
    series_notify(series, SeriesEvent::Remove, false, int32_t(start), count);
    series_close_gap(value_series(series), uint32_t(start), uint32_t(count));
    series_notify(series, SeriesEvent::Remove, true, int32_t(start), count);
}

// A negative count without last takes units before the head. For example, with length 6, head 4
// and part -3, the count is 3 and the start is 1. With last, the run ends at the tail. A position
// as /part measures to it (with last: from it, or the head, to the tail). The result is a new
// series, empty when nothing is taken.
void series_take(Cell* series, const Cell* part, bool, bool last) {
    int32_t avail = series_length_in_units(series, false);
    if (avail <= 0) {
        *series = make_none();
        return;
    }
    uint32_t head = series_index(series);
    uint32_t len = series_length_from_start(series);
    int64_t count = 1;
    int64_t start;          // first unit taken
    bool before_head = false;
    if (part) {
        int64_t n;
        if (part->is(T_INTEGER)) {
            n = cell_integer(part);
        } else if (same_series(part, series)) {
            int64_t p = series_index(part);
            n = last ? int64_t(len) - std::max<int64_t>(p, head) : std::max<int64_t>(p - head, 0);
        } else {
            bad_refine_arg(R::Part, part);
        }
        if (n < 0 && !last) {
            before_head = true;
            count = std::min<int64_t>(-n, head);
        } else {
            count = std::max<int64_t>(n, 0);
        }
    }
    // The count never passes the units available on the chosen side of the head.
    count = std::min<int64_t>(count, before_head ? head : avail);
    start = before_head ? int64_t(head) - count : last ? int64_t(len) - count : int64_t(head);

    // the result: a new series of the source's type and unit holding the taken units
    TypeId type = series->type();
    uint32_t word3 = type == T_VECTOR ? vector_type(series) : 0;
    if (count > 0) series_notify(series, SeriesEvent::Take, false, int32_t(start), int32_t(count));
    uint32_t unit = value_series(series)->unit();
    Rooted result(make_unset());
    // At least one unit is allocated, so an empty result still has a buffer.
    Node node = alloc_units(uint64_t(std::max<int64_t>(count, 1)), unit);
    Series* out = node_series(node);
    // The result keeps the source's flags except ownership and the code mark; its own manager
    // bits, from the fresh allocation, are kept.
    out->flags = (value_series(series)->flags & ~(SER_MANAGER_BITS | SER_OWNED | SER_CODE)) | (out->flags & SER_MANAGER_BITS);
    result.value = make_cell(type, 0, node, word3);
    if (count > 0) {
        // the owner's handler may have changed the series: take what is still there
        Series* s = value_series(series);
        uint32_t now = s->length();
        // The handler may have shortened the series, so the copy takes only the units still
        // between start and the tail, or none.
        if (uint64_t(start) + uint64_t(count) > now) count = start < now ? now - start : 0;
        std::memcpy(out->data(), unit_ptr(s, uint32_t(start)), size_t(count) * unit);
        out->tail = uint32_t(count) * unit;
        series_close_gap(s, uint32_t(start), uint32_t(count));
        if (before_head) series_set_index(series, uint32_t(start));
        series_notify(series, SeriesEvent::Take, true, int32_t(start), int32_t(count));
    }
    *series = result.value;
}

// ---- Shuffling ---------------------------------------------------------------------------------------

void series_random(Cell* series, bool seed, bool secure, bool only) {
    // With seed, the bytes from the position to the tail are hashed with murmur3 to seed the
    // generator, and the result is unset. only picks one item: random_int gives 1..r, so k maps to
    // the unit k-1 past the head.
    if (seed) {
        Series* s = value_series(series);
        int32_t n = series_length_in_units(series, false);
        random_seed(murmur3_bytes(unit_ptr(s, series_index(series)), size_t(n) * s->unit()));
        *series = make_unset();
        return;
    }
    int32_t r = series_length_in_units(series, false);
    if (only) {
        if (r < 1) {
            *series = make_none();
            return;
        }
        uint32_t pos = series_index(series) + uint32_t(random_int(r, secure)) - 1;
        Cell item;
        series_item_at(series, pos, &item);
        *series = item;
        return;
    }
    uint32_t head = series_index(series);
    bool owned = series_owned(series);
    // series_notify would skip an unowned series anyway; the ownership test is kept here so that
    // after the notice the code-edit count below is made only once.
    if (owned) series_notify(series, SeriesEvent::Random, false, int32_t(head), r);
    if (Node n = series_node(series)) series_code_edited(node_series(n));   // told no owner
    // The handler may have changed the length, so it is read again before shuffling.
    r = series_length_in_units(series, false);
    uint32_t unit = value_series(series)->unit();
    uint8_t tmp[16];
    // This is a forward Fisher-Yates shuffle: each position swaps with a random unit at or after
    // it, and k of 1 leaves it in place. tmp holds one unit of at most 16 bytes, the size of a
    // cell.
    for (uint32_t pos = head; r > 0; ++pos, --r) {
        int32_t k = random_int(r, secure);
        if (k == 1) continue;
        Series* s = value_series(series);
        uint8_t* a = unit_ptr(s, pos);
        uint8_t* b = unit_ptr(s, pos + uint32_t(k) - 1);
        std::memcpy(tmp, a, unit);
        std::memcpy(a, b, unit);
        std::memcpy(b, tmp, unit);
    }
    // A hash block is told after the shuffle even when it has no owner, so its index matches the
    // new order.
    if (owned || series->is(T_HASH)) series_notify(series, SeriesEvent::Random, true, int32_t(head),
                             series_length_in_units(series, false));
}

// ---- Reordering --------------------------------------------------------------------------------------

void series_reverse(Cell* series, const Cell* part, const Cell* skip) {
    // The /part count, or the distance to a position, is clamped to the units left. /skip reverses
    // whole records of rec units, and the count must be a multiple of rec. For example, 6 units
    // with skip 2 turn [ab][cd][ef] into [ef][cd][ab]. Fewer than two records do nothing.
    int64_t n = series_length_in_units(series, false);
    if (part) {
        int64_t p;
        if (part->is(T_INTEGER)) p = cell_integer(part);
        else if (same_series(part, series)) p = int64_t(series_index(part)) - int64_t(series_index(series));
        else bad_refine_arg(R::Part, part);
        n = std::clamp<int64_t>(p, 0, n);
    }
    int64_t rec = 1;
    if (skip) {
        if (!skip->is(T_INTEGER)) bad_refine_arg(R::Skip, skip);
        rec = cell_integer(skip);
        if (rec < 1) fire_error(Err::OutOfRange, skip);
        if (n % rec != 0) bad_refine_arg(R::Skip, skip);
    }
    if (n < 2 * rec) return;
    uint32_t head = series_index(series);
    series_notify(series, SeriesEvent::Reverse, false, int32_t(head), int32_t(n));
    Series* s = value_series(series);
    // This clips again in case the before handler shortened the series.
    n = std::min<int64_t>(n, int64_t(s->length()) - head);
    if (n > 0) {
        uint32_t unit = s->unit();
        size_t bytes = size_t(rec) * unit;
        uint8_t* lo = unit_ptr(s, head);
        uint8_t* hi = lo + size_t(n - rec) * unit;
        // Records of any size are swapped through this buffer in 256-byte chunks.
        uint8_t tmp[256];
        while (lo < hi) {
            for (size_t done = 0; done < bytes; done += sizeof tmp) {
                size_t k = std::min(sizeof tmp, bytes - done);
                std::memcpy(tmp, lo + done, k);
                std::memcpy(lo + done, hi + done, k);
                std::memcpy(hi + done, tmp, k);
            }
            lo += bytes;
            hi -= bytes;
        }
    }
    series_notify(series, SeriesEvent::Reverse, true, int32_t(head), int32_t(n));
}

// ---- Copying -------------------------------------------------------------------------------------------

void series_copy(Cell* series, Cell* result, const Cell* part, bool, const Cell*) {
    // /part may be a count, a pair or a same-series position. For a pair x by y with x at least 0,
    // the start is head + x - 1 and the count is y - x; for example, head 0 with 2x5 copies 3
    // units from unit 1. A negative count copies units before the start, and one that reaches past
    // unit 0 copies from 0 to the head.
    int64_t len = series_length_from_start(series);
    int64_t head = int32_t(series_index(series));
    int64_t start = head;
    int64_t count = head >= len ? 0 : len - head;
    if (part) {
        if (part->is(T_INTEGER)) {
            count = cell_integer(part);
        } else if (part->is(T_PAIR)) {
            int64_t x = pair_x(part), y = pair_y(part);
            start = x < 0 ? head + x : head + x - 1;
            if (start < 0) start = 0;
            count = y < x ? 0 : y - x;
        } else if (same_series(part, series)) {
            count = int64_t(int32_t(series_index(part))) - head;
        } else {
            bad_refine_arg(R::Part, part);
        }
        if (count < 0) {
            count = -count;
            if (start - count < 0) {
                count = head;
                start = 0;
            } else {
                start -= count;
            }
        }
    }
    start = std::clamp<int64_t>(start, 0, len);
    count = std::clamp<int64_t>(count, 0, len - start);
    TypeId type = series->type();
    // The copy keeps the source's newline mark, and a vector keeps its element type in the fourth
    // word.
    uint32_t header = type | (series->header & CELL_NEWLINE);
    uint32_t word3 = type == T_VECTOR ? vector_type(series) : 0;
    Node source = series_node(series);
    if (result != series) init_cell(result, T_UNSET);
    Node copy = copy_series_part(source, uint64_t(start), uint64_t(count));
    *result = Cell{header, 0, copy, word3};
}

// ---- Moving ---------------------------------------------------------------------------------------------

namespace {

// These are the types a move may name as its target. Other types raise expect-arg in series_move
// before anything changes.
bool movable_target(TypeId t) {
    return is_any_block(t) || is_any_string(t) || t == T_BINARY || t == T_VECTOR || t == T_IMAGE;
}

// Moves count units from origin's head into the target's head when they use different buffers.
void move_between(Cell* origin, Cell* target, uint32_t count) {
    // Blocks move only into blocks, and nothing moves into an image. Binary and vector refuse a
    // partner of a different unit width, while texts of different widths are converted code point
    // by code point. The origin is told before the change and the target after; the units are
    // inserted at the target's position and removed from the origin.
    TypeId from = origin->type(), to = target->type();
    auto bad = [&] {
        Cell a = make_datatype(from), b = make_datatype(to);
        fire_error(Err::MoveBad, &a, &b);
    };
    // an image's pixels are not units in a series buffer (its node is the image record, none
    // for an empty image): nothing from another type moves into one
    if (is_any_block(from) != is_any_block(to) || to == T_IMAGE) bad();
    Series* src = value_series(origin);
    Series* dst = value_series(target);
    uint32_t su = src->unit(), du = dst->unit();
    if (su != du && (from == T_BINARY || to == T_BINARY || from == T_VECTOR || to == T_VECTOR)) bad();
    uint32_t pos = series_index(origin);
    series_notify(origin, SeriesEvent::Move, false, int32_t(pos), int32_t(count));
    // the handler may have changed either side
    src = value_series(origin);
    if (pos >= src->length()) return;
    count = std::min(count, src->length() - pos);
    // A target index past its tail is pulled back to the tail before it is used as the insertion
    // point.
    if (series_index(target) > value_series(target)->length()) series_set_index(target, value_series(target)->length());
    uint32_t at = series_index(target);
    if (su != du) {
        // text of different widths: the target takes the widest code point moved
        uint32_t widest = 0;
        for (uint32_t i = 0; i < count; ++i) widest = std::max(widest, unit_get(unit_ptr(src, pos + i), su));
        dst = widen_for(value_series(target), widest);
        du = dst->unit();
    }
    // Opening the gap may allocate, so the origin buffer is fetched again through its node on the
    // next line.
    dst = series_open_gap(series_node(target), at, count, true);
    src = value_series(origin);
    if (su == du) {
        std::memcpy(unit_ptr(dst, at), unit_ptr(src, pos), size_t(count) * su);
    } else {
        for (uint32_t i = 0; i < count; ++i)
            unit_put(unit_ptr(dst, at + i), du, unit_get(unit_ptr(src, pos + i), su));
    }
    series_close_gap(src, pos, count);
    series_code_edited(src);   // the origin is told before the change only
    // The origin's hash index hears of the removal at pos directly, because the origin gets no
    // after notice.
    if (origin->is(T_HASH)) hash_block_changed(origin, int32_t(pos), -1, -1);
    series_notify(target, SeriesEvent::Move, true, int32_t(at), int32_t(count));
}

// Moves count units from position p to destination d within one buffer.
void move_within(Cell* origin, Cell* target, uint32_t count) {
    // Nothing happens when the destination is the run itself or lies inside it. It also does
    // nothing when the destination is after p with fewer than count units from it to the tail,
    // unless it is the tail. For example, [a b c d e f] with p 1, count 2 and d 4 gives [a d e b c
    // f]. With p 4, count 2 and d 1 it gives [a e f b c d].
    uint32_t p = series_index(origin);
    uint32_t len = series_length_from_start(origin);
    uint32_t d = std::min(series_index(target), len);
    if (d == p) return;
    if (d > p && (d < p + count || (d != len && len - d < count))) return;
    series_notify(origin, SeriesEvent::Move, false, int32_t(p), int32_t(count));
    Series* s = value_series(origin);
    // The move is abandoned if the handler changed the length, since p and d no longer describe
    // the same units.
    if (s->length() != len) return;   // the handler changed the series: leave it as it is now
    uint32_t unit = s->unit();
    size_t bytes = size_t(count) * unit;
    uint8_t small[256];
    // Runs longer than 256 bytes are saved in a heap buffer, which is freed once it has been
    // copied back.
    uint8_t* saved = bytes <= sizeof small ? small : new uint8_t[bytes];
    std::memcpy(saved, unit_ptr(s, p), bytes);
    uint32_t placed;
    if (d > p) {
        // the units after the moved run, up to the tail or up to and including the one at d,
        // move down; the saved run follows them
        uint32_t end = d == len ? len : d + 1;
        std::memmove(unit_ptr(s, p), unit_ptr(s, p + count), size_t(end - p - count) * unit);
        placed = end - count;
    } else {
        std::memmove(unit_ptr(s, d + count), unit_ptr(s, d), size_t(p - d) * unit);
        placed = d;
    }
    std::memcpy(unit_ptr(s, placed), saved, bytes);
    if (saved != small) delete[] saved;
    series_notify(target, SeriesEvent::Move, true, int32_t(placed), int32_t(count));
}

} // namespace

// The target type is checked first. /part must be an integer!. Nothing moves when the origin is at
// its tail or the count is below 1, and the count is cut to the units available. The result is
// always the target.
void series_move(Cell* origin, Cell* target, const Cell* part) {
    if (!movable_target(target->type())) {
        Cell type = make_datatype(target->type());
        Cell arg = make_cell(T_WORD, 0, symbol_make("target"), uint32_t(-1));
        fire_error(Err::ExpectArg, runtime_word(W::Move), &type, &arg);
    }
    int64_t avail = series_length_in_units(origin, false);
    int64_t count = 1;
    if (part) {
        if (!part->is(T_INTEGER)) bad_refine_arg(R::Part, part);
        count = cell_integer(part);
    }
    if (avail > 0 && count >= 1) {
        count = std::min(count, avail);
        // A shared node means one buffer, so the run is moved in place instead of being inserted
        // and then removed.
        if (series_node(origin) == series_node(target)) move_within(origin, target, uint32_t(count));
        else move_between(origin, target, uint32_t(count));
    }
    *origin = *target;
}

// ---- Registration ------------------------------------------------------------------------------------

void series_init() {
    // Every entry starts unsupported. block!, string! and the other series types inherit from this
    // row, and register_datatype copies an inherited entry at registration. So series_init must
    // run before their init functions, as datatypes_init does.
    ActionEntries e = action_entries(UNSUPPORTED);
    set_entry<A_RANDOM>(e, series_random);
    set_entry<A_REFLECT>(e, series_reflect);
    set_entry<A_AT>(e, series_at);
    set_entry<A_BACK>(e, series_back);
    set_entry<A_CLEAR>(e, series_clear);
    set_entry<A_COPY>(e, series_copy);
    set_entry<A_HEAD>(e, series_head);
    set_entry<A_HEAD_Q>(e, series_head_q);
    set_entry<A_INDEX_Q>(e, series_index_q);
    set_entry<A_LENGTH_Q>(e, series_length_q);
    set_entry<A_MOVE>(e, series_move);
    set_entry<A_NEXT>(e, series_next);
    set_entry<A_PICK>(e, series_pick);
    set_entry<A_POKE>(e, series_poke);
    set_entry<A_REMOVE>(e, series_remove);
    set_entry<A_REVERSE>(e, series_reverse);
    set_entry<A_SKIP>(e, series_skip);
    set_entry<A_TAIL>(e, series_tail);
    set_entry<A_TAIL_Q>(e, series_tail_q);
    set_entry<A_TAKE>(e, series_take);
    set_entry<A_MODIFY>(e, series_modify);
    register_datatype(T_SERIES, T_NONE_ID, "series!", e);
}

} // namespace kel
