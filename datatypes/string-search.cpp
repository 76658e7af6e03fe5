// string! search and ordering: find, select, sort and the set operations on text.
//
// find compares a needle at each position of a range, forward or backward, stepping by the /skip
// size. The needle is a code point (char!, or a byte for a binary! series), a bitset! membership
// or a run of code points (any string, a word's spelling, or any other value formed into a
// temporary string). Text is compared after folding to upper case unless /case or /same is given.
//
// sort works in place on the buffer's units with a comparator chosen once per call; records of
// /skip characters move as wholes. Without /case a byte-wide text folds only A-Z (to lower case),
// a wider one every letter through the case tables. Without a /compare function nothing allocates while sorting, so
// the buffer address is used directly; with one, the series sort of core/sort.h refetches the
// buffer after each call of the function, which may allocate and run any code.
#include "datatypes/string.h"

#include "core/case-fold.h"
#include "core/errors.h"
#include "core/roots.h"
#include "core/sort.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "core/unicode.h"
#include "datatypes/datatype.h"
#include "datatypes/series.h"
#include "evaluator/callbacks.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <vector>

namespace kel {

namespace {

uint32_t units_of(const Cell* str) {
    Series* s = value_series(str);
    return (s->tail - s->head) / s->unit();
}

enum class Needle { Char, Bitset, Text };

// The code points of a text needle: a short one (the usual case) in place, a longer one on the
// heap.
class NeedleText {
public:
    void push_back(uint32_t c) {
        if (n_ < INLINE && heap_.empty()) {
            inline_[n_++] = c;
            return;
        }
        if (heap_.empty()) heap_.assign(inline_, inline_ + n_);
        heap_.push_back(c);
        ++n_;
    }
    const uint32_t* data() const { return heap_.empty() ? inline_ : heap_.data(); }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    uint32_t operator[](size_t i) const { return data()[i]; }

private:
    static constexpr uint32_t INLINE = 16;
    uint32_t inline_[INLINE];
    uint32_t n_ = 0;
    std::vector<uint32_t> heap_;
};

// What find looks for, read once before the search.
struct Search {
    Needle kind = Needle::Char;
    uint32_t cp = 0;
    Cell bitset{};
    NeedleText text;   // the needle's code points, folded when the search folds
    bool fold = false;
};

bool in_bitset(const Cell* bitset, uint32_t c) {
    constexpr uint32_t BITSET_COMPLEMENT = 0x80000;
    Series* b = value_series(bitset);
    uint32_t bytes = b->tail - b->head;
    if (uint64_t(c) >= uint64_t(bytes) * 8) return (b->flags & BITSET_COMPLEMENT) != 0;
    return (b->head_ptr()[c >> 3] & (0x80 >> (c & 7))) != 0;
}

void read_text(const Cell* str, NeedleText& out, bool fold) {
    Series* s = value_series(str);
    uint32_t unit = s->unit();
    uint32_t total = (s->tail - s->head) / unit;
    for (uint32_t i = series_index(str); i < total; ++i) {
        uint32_t c = unit_get(s->head_ptr() + uint64_t(i) * unit, unit);
        out.push_back(fold ? fold_upper(c) : c);
    }
}

// Builds the needle; may allocate (a word's spelling, a formed value).
Search make_search(const Cell* series, const Cell* value, bool fold) {
    Search n;
    n.fold = fold;
    TypeId st = series->type();
    TypeId t = value->type();
    if (t == T_CHAR) {
        n.cp = fold ? fold_upper(char_get(value)) : char_get(value);
    } else if (t == T_BITSET) {
        n.kind = Needle::Bitset;
        n.bitset = *value;
        n.fold = false;
    } else if (is_any_string(t) && t != T_TAG) {
        n.kind = Needle::Text;
        read_text(value, n.text, fold);
    } else if (t == T_BINARY) {
        if (st != T_BINARY) fire_error(Err::InvalidArg, value);
        n.kind = Needle::Text;
        read_text(value, n.text, false);
    } else if (st == T_BINARY && t == T_INTEGER) {
        n.cp = uint32_t(cell_integer(value));
    } else if (t == T_WORD || t == T_SET_WORD || t == T_GET_WORD || t == T_LIT_WORD) {
        n.kind = Needle::Text;
        Cell* sym = symbol_get(word_symbol(value));
        Cell spelling = make_series(T_STRING, symbol_cell_spelling(sym));
        read_text(&spelling, n.text, fold);
    } else {
        n.kind = Needle::Text;
        Rooted v(*value);
        Cell* tmp = string_push_new(16);
        string_form_value(v.get(), tmp, false, INT32_MAX);
        read_text(tmp, n.text, fold);
        stack_pop();
    }
    return n;
}

// Whether the needle matches at unit index p (for text: its first character at p).
bool match_at(const Search& n, const uint8_t* base, uint32_t unit, uint32_t p) {
    auto ch = [&](uint32_t i) {
        uint32_t c = unit_get(base + uint64_t(i) * unit, unit);
        return n.fold ? fold_upper(c) : c;
    };
    switch (n.kind) {
    case Needle::Char: return ch(p) == n.cp;
    case Needle::Bitset: return in_bitset(&n.bitset, unit_get(base + uint64_t(p) * unit, unit));
    case Needle::Text:
        for (size_t i = 0; i < n.text.size(); ++i)
            if (ch(p + uint32_t(i)) != n.text[i]) return false;
        return true;
    }
    return false;
}

// The upper-case fold of each byte, the bytes whose fold differs from themselves, and for each
// fold below 256 the bytes that fold to it (up to four; more count as five).
struct ByteFolds {
    uint32_t upper[256];
    uint8_t changed[256];
    uint32_t n_changed = 0;
    uint8_t folding_to[256][4];
    uint8_t n_folding_to[256] = {};
    ByteFolds() {
        for (uint32_t b = 0; b < 256; ++b) {
            upper[b] = fold_upper(b);
            if (upper[b] != b) changed[n_changed++] = uint8_t(b);
            if (upper[b] >= 256) continue;
            uint8_t& n = n_folding_to[upper[b]];
            if (n < 4) folding_to[upper[b]][n] = uint8_t(b);
            if (n < 5) ++n;
        }
    }
};
const ByteFolds& byte_folds() {
    static const ByteFolds folds;
    return folds;
}

// A forward search of a byte-wide buffer, stepping by one, for a code point or a run of them:
// the positions where the first character can match are found by memchr (its byte and, when the
// search folds, the bytes that fold to it), then the rest of the run is compared. Positions p
// from `from` while p + nl <= end: the same answer as match_at at each position in turn;
// NOT_TAKEN when more bytes fold to the first character than it follows.
constexpr int64_t NOT_TAKEN = -2;
// The bytes the first character of a text or character needle matches (itself, and when the
// search folds the bytes that fold to it) into cand: their count, or NOT_TAKEN for more than 4.
int64_t first_byte_candidates(const Search& n, uint8_t (&cand)[4]) {
    const ByteFolds& f = byte_folds();
    uint32_t first = n.kind == Needle::Text ? n.text[0] : n.cp;
    uint32_t nc = 0;
    if (!n.fold) {
        if (first < 256) cand[nc++] = uint8_t(first);
    } else if (first < 256) {
        nc = f.n_folding_to[first];
        if (nc > 4) return NOT_TAKEN;
        std::memcpy(cand, f.folding_to[first], nc);
    } else {
        for (uint32_t i = 0; i < f.n_changed; ++i)
            if (f.upper[f.changed[i]] == first) {
                if (nc == 4) return NOT_TAKEN;
                cand[nc++] = f.changed[i];
            }
    }
    return nc;
}
int64_t find_forward_bytes(const Search& n, const uint8_t* base, int64_t from, int64_t end) {
    const ByteFolds& f = byte_folds();
    const uint32_t* text = n.kind == Needle::Text ? n.text.data() : &n.cp;
    uint32_t nl = n.kind == Needle::Text ? uint32_t(n.text.size()) : 1;
    uint8_t cand[4];
    int64_t found = first_byte_candidates(n, cand);
    if (found == NOT_TAKEN) return NOT_TAKEN;
    uint32_t nc = uint32_t(found);
    int64_t last = end - int64_t(nl);   // the last position a match can start at
    if (nc == 0 || last < from) return -1;
    // Windows of the buffer, doubling while nothing is found and back to the first size after a
    // hit: a candidate byte that is absent costs about as much as the distance to the match.
    constexpr int64_t FIRST_WINDOW = 64;
    int64_t window = FIRST_WINDOW;
    for (int64_t p = from; p <= last;) {
        int64_t hi = std::min(last, p + window - 1);
        int64_t hit = hi + 1;
        for (uint32_t i = 0; i < nc && hit > p; ++i)
            if (const void* q = std::memchr(base + p, cand[i], size_t(hit - p)))
                hit = static_cast<const uint8_t*>(q) - base;
        if (hit > hi) {
            p = hi + 1;
            window *= 2;
            continue;
        }
        uint32_t i = 1;
        if (n.fold) {
            while (i < nl && f.upper[base[hit + i]] == text[i]) ++i;
        } else {
            while (i < nl && base[hit + i] == text[i]) ++i;
        }
        if (i == nl) return hit;
        p = hit + 1;
        window = FIRST_WINDOW;
    }
    return -1;
}

// Every place of the byte c from p to end, appended to at in order. Sixty-four bytes are compared
// at a time, sixteen by sixteen, and every match among them taken from the one mask (the words of
// a line lie closer together than a search after each match pays for); after two such blocks
// without one, memchr finds the next. The last part shorter than sixteen bytes is read as the
// buffer's last sixteen, those already read masked off, when the buffer has that many.
void byte_places(const uint8_t* base, int64_t p, int64_t end, uint8_t c, std::vector<uint32_t>& at) {
    auto take = [&](int64_t from, uint64_t m) {
        for (; m; m &= m - 1) at.push_back(uint32_t(from + __builtin_ctzll(m)));
    };
#if defined(__SSE2__)
    const __m128i needle = _mm_set1_epi8(char(c));
    auto mask16 = [&](int64_t at16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at16));
        return uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, needle))));
    };
    int empty = 0;
    while (p + 64 <= end) {
        uint64_t m = mask16(p) | mask16(p + 16) << 16 | mask16(p + 32) << 32 | mask16(p + 48) << 48;
        if (m) {
            take(p, m);
            empty = 0;
        } else if (++empty == 2) {
            empty = 0;
            const void* q = std::memchr(base + p + 64, c, size_t(end - p - 64));
            if (!q) return;
            p = static_cast<const uint8_t*>(q) - base;
            continue;
        }
        p += 64;
    }
    if (p < end && end >= 16) {
        // under sixty-four bytes left: one mask of them all
        uint64_t m = 0;
        int64_t q = p;
        for (; q + 16 <= end; q += 16) m |= mask16(q) << (q - p);
        if (q < end) m |= mask16(end - 16) >> (q - (end - 16)) << (q - p);
        take(p, m);
        return;
    }
#endif
    for (; p < end; ++p)
        if (base[p] == c) at.push_back(uint32_t(p));
}

// The code point of a needle that is a char! or text of one character (not a tag!, which is
// searched for with its brackets); -1 for any other needle.
int64_t needle_char(const Cell* value) {
    TypeId t = value->type();
    if (t == T_CHAR) return char_get(value);
    if (!is_any_string(t) || t == T_TAG) return -1;
    Series* v = value_series(value);
    uint32_t unit = v->unit();
    if (uint64_t(series_index(value)) + 1 != (v->tail - v->head) / unit) return -1;
    return unit_get(v->head_ptr() + uint64_t(series_index(value)) * unit, unit);
}

// The one byte a byte-wide series matches for the needle value when that is one character
// (needle_char) matching no other byte (itself, or when the search folds the only byte folding
// as it does); -1 for any other series or needle, which the search takes.
int64_t one_byte_needle(const Cell* series, const Cell* value, bool fold) {
    if (value_series(series)->unit() != 1) return -1;
    int64_t c = needle_char(value);
    if (c < 0) return -1;
    if (!fold) return c < 256 ? c : -1;
    uint32_t up = fold_upper(uint32_t(c));
    const ByteFolds& f = byte_folds();
    return up < 256 && f.n_folding_to[up] == 1 ? int64_t(f.folding_to[up][0]) : -1;
}

// The one code point a wide (two- or four-byte) series matches for the needle value when that is
// one character (needle_char) matching no other: any, when the search does not fold; when it
// does, an ASCII character that no other code point folds to (a space, a digit, most
// punctuation). -1 for any other series or needle, which the search takes.
int64_t one_unit_needle(const Cell* series, const Cell* value, bool fold) {
    uint32_t unit = value_series(series)->unit();
    if (unit != 2 && unit != 4) return -1;
    int64_t c = needle_char(value);
    if (c < 0 || (fold && !fold_upper_alone(uint32_t(c)))) return -1;
    return c;
}

// Every place of the unit value c from p to end in a buffer of Unit-byte units, appended to at
// in order (two-byte units compared eight at a time).
template <uint32_t Unit>
void unit_places(const uint8_t* base, int64_t p, int64_t end, uint32_t c, std::vector<uint32_t>& at) {
#if defined(__SSE2__)
    if constexpr (Unit == 2) {
        if (c > 0xFFFF) return;
        const __m128i needle = _mm_set1_epi16(short(c));
        for (; p + 8 <= end; p += 8) {
            __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + 2 * p));
            // two mask bits a unit: the low one of each
            uint32_t m = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi16(chunk, needle))) & 0x5555;
            for (; m; m &= m - 1) at.push_back(uint32_t(p + (__builtin_ctz(m) >> 1)));
        }
    }
#endif
    for (; p < end; ++p)
        if (unit_get(base + uint64_t(p) * Unit, Unit) == c) at.push_back(uint32_t(p));
}

// The index where the value matches, -1 for none; *len receives the matched length in units.
int64_t find_position(Cell* series, const Cell* value, const FindOpts& o, uint32_t* len) {
    uint32_t total = units_of(series);
    if (total == 0) return -1;
    uint32_t head = string_head_index(series);
    if (head >= total && !o.reverse) return -1;
    if (o.any || o.with) fire_error(Err::NotDone);
    int32_t step = find_skip_step(o);
    int64_t count = -1;
    if (o.part) {
        count = string_part_count(series, o.part);
        if (count < 1) return -1;
    }
    if (o.match && o.reverse) return -1;
    bool fold = is_any_string(series->type()) && !o.case_ && !o.same;
    Rooted keep(*series);
    Search n = make_search(series, value, fold);
    *len = n.kind == Needle::Text ? uint32_t(n.text.size()) : 1;
    if (n.kind == Needle::Text && n.text.empty()) return -1;
    uint32_t nl = *len;

    Series* s = value_series(keep.get());
    uint32_t unit = s->unit();
    const uint8_t* base = s->head_ptr();
    total = (s->tail - s->head) / unit;

    if (o.reverse) {
        // backward from the character before the head, down to the start (or head - count)
        int64_t lower = count >= 0 ? std::max<int64_t>(0, int64_t(head) - count) : 0;
        for (int64_t p = int64_t(std::min(head, total)) - int64_t(nl); p >= lower; p -= step)
            if (match_at(n, base, unit, uint32_t(p))) return p;
        return -1;
    }
    int64_t end = count >= 0 ? std::min<int64_t>(total, int64_t(head) + count) : total;
    if (o.last) {
        for (int64_t p = end - int64_t(nl); p >= int64_t(head); p -= step)
            if (match_at(n, base, unit, uint32_t(p))) return p;
        return -1;
    }
    if (unit == 1 && step == 1 && !o.match && n.kind != Needle::Bitset)
        if (int64_t p = find_forward_bytes(n, base, head, end); p != NOT_TAKEN) return p;
    for (int64_t p = head; p + nl <= end; p += step) {
        if (match_at(n, base, unit, uint32_t(p))) return p;
        if (o.match) break;
    }
    return -1;
}

} // namespace

int32_t find_skip_step(const FindOpts& o) {
    if (!o.skip) return 1;
    int32_t step = o.skip->is(T_INTEGER) ? cell_integer(o.skip) : 0;
    if (step < 1) fire_error(Err::OutOfRange, o.skip);
    return step;
}

uint32_t sort_record_size(const SortOpts& o, uint32_t len) {
    if (o.all && !o.skip) fire_error(Err::BadRefines);
    if (!o.skip) return 1;
    int32_t k = o.skip->is(T_INTEGER) ? cell_integer(o.skip) : 0;
    if (k < 1 || uint32_t(k) > len || len % uint32_t(k) != 0) {
        Cell w = word_cell("skip");
        fire_error(Err::InvalidRefineArg, &w, o.skip);
    }
    return uint32_t(k);
}

uint32_t sort_key_offset(const SortOpts& o, uint32_t size) {
    if (!o.skip || o.all) fire_error(Err::BadRefines);
    int32_t k = cell_integer(o.compare);
    if (k < 1 || uint32_t(k) > size) fire_error(Err::OutOfRange, o.compare);
    return uint32_t(k - 1);
}

void string_find(Cell* series, const Cell* value, const FindOpts& opts) {
    uint32_t len = 1;
    int64_t p = find_position(series, value, opts, &len);
    if (p < 0) {
        *series = g_none_cell;
        return;
    }
    series_set_index(series, uint32_t(p) + (opts.tail ? len : 0));
}

int64_t string_find_unit(const Cell* series, const Cell* value) {
    bool fold = is_any_string(series->type());
    int64_t c = one_byte_needle(series, value, fold);
    return c >= 0 ? c : one_unit_needle(series, value, fold);
}

void string_find_all(Cell* series, const Cell* value, std::vector<uint32_t>& at, uint32_t* len, bool case_) {
    at.clear();
    *len = 1;
    uint32_t total = units_of(series);
    if (total == 0 || string_head_index(series) >= total) return;
    bool fold = is_any_string(series->type()) && !case_;
    if (int64_t c = one_byte_needle(series, value, fold); c >= 0) {
        // a needle one character long that matches one byte of a byte-wide buffer: each place
        // of that byte, without the search being made (nothing here allocates)
        Series* s = value_series(series);
        byte_places(s->head_ptr(), series_index(series), s->tail - s->head, uint8_t(c), at);
        return;
    }
    if (int64_t c = one_unit_needle(series, value, fold); c >= 0) {
        // the same in wide text for a character that matches only itself
        Series* s = value_series(series);
        if (s->unit() == 2) unit_places<2>(s->head_ptr(), series_index(series), total, uint32_t(c), at);
        else unit_places<4>(s->head_ptr(), series_index(series), total, uint32_t(c), at);
        return;
    }
    Rooted keep(*series);
    Search n = make_search(series, value, fold);
    *len = n.kind == Needle::Text ? uint32_t(n.text.size()) : 1;
    if (n.kind == Needle::Text && n.text.empty()) return;
    uint32_t nl = *len;
    // no allocation from here on: the buffer stays where it is
    Series* s = value_series(keep.get());
    uint32_t unit = s->unit();
    const uint8_t* base = s->head_ptr();
    int64_t end = (s->tail - s->head) / unit;
    bool bytes = unit == 1 && n.kind != Needle::Bitset;
    // a byte-wide buffer whose first needle character matches at most four bytes: the next place
    // of each of those bytes is found by memchr and kept until the search passes it, so the
    // buffer is read once for each of them however many matches there are
    uint8_t cand[4];
    int64_t nc = bytes ? first_byte_candidates(n, cand) : NOT_TAKEN;
    if (nc != NOT_TAKEN) {
        const ByteFolds& f = byte_folds();
        const uint32_t* text = n.kind == Needle::Text ? n.text.data() : &n.cp;
        int64_t last = end - int64_t(nl);   // the last place a match can start at
        // whether the needle's characters after the first match at hit
        auto rest_matches = [&](int64_t hit) {
            uint32_t i = 1;
            if (n.fold) {
                while (i < nl && f.upper[base[hit + i]] == text[i]) ++i;
            } else {
                while (i < nl && base[hit + i] == text[i]) ++i;
            }
            return i == nl;
        };
        if (nc == 1) {
            uint8_t c = cand[0];
            for (int64_t p = series_index(keep.get()); p <= last;) {
                int64_t hit = next_byte(base, p, last + 1, c);
                if (hit > last) break;
                if (nl > 1 && !rest_matches(hit)) {
                    p = hit + 1;
                    continue;
                }
                at.push_back(uint32_t(hit));
                p = hit + nl;
            }
            return;
        }
        int64_t next[4] = {-1, -1, -1, -1};
        for (int64_t p = series_index(keep.get()); p <= last;) {
            int64_t hit = last + 1;
            for (int64_t i = 0; i < nc; ++i) {
                if (next[i] < p) {
                    const void* q = std::memchr(base + p, cand[i], size_t(last + 1 - p));
                    next[i] = q ? static_cast<const uint8_t*>(q) - base : last + 1;
                }
                hit = std::min(hit, next[i]);
            }
            if (hit > last) break;
            if (!rest_matches(hit)) {
                p = hit + 1;
                continue;
            }
            at.push_back(uint32_t(hit));
            p = hit + nl;
        }
        return;
    }
    for (int64_t from = series_index(keep.get()); from < end;) {
        int64_t hit = -1;
        for (int64_t p = from; p + nl <= end; ++p)
            if (match_at(n, base, unit, uint32_t(p))) {
                hit = p;
                break;
            }
        if (hit < 0) break;
        at.push_back(uint32_t(hit));
        from = std::min<int64_t>(hit + nl, end);
    }
}

void string_select(Cell* series, const Cell* value, const FindOpts& opts) {
    FindOpts o = opts;
    o.tail = o.match = false;
    uint32_t len = 1;
    TypeId vt = value->type();
    int64_t p = find_position(series, value, o, &len);
    if (p < 0) {
        *series = g_none_cell;
        return;
    }
    bool text = vt == T_BINARY || vt == T_WORD || (is_any_string(vt) && vt != T_TAG);
    uint64_t at = uint64_t(p) + (text ? len : 1);
    if (at >= units_of(series)) {
        *series = g_none_cell;
        return;
    }
    uint32_t c = string_rs_abs_char(series, uint32_t(at));
    *series = series->is(T_BINARY) ? make_integer(int32_t(c)) : make_cell(T_CHAR, 0, c, 0);
}

// ---- sort ------------------------------------------------------------------------------------------

namespace {

struct SortSpec {
    uint32_t unit;
    uint32_t offset;  // character compared within a record
    uint32_t size;    // characters per record
    bool all;
    bool fold;
    bool reverse;
};

// A byte-wide text sorts with only A-Z folded, to lower case: every other Latin-1 letter keeps
// its code-point order (É before é) and the punctuation between the two alphabets sorts before
// the letters. Wider texts fold through the case tables.
inline uint32_t ascii_lower(uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

int compare_records(const void* x, const void* y, intptr_t ctx, intptr_t) {
    const SortSpec& k = *reinterpret_cast<const SortSpec*>(ctx);
    const uint8_t* a = static_cast<const uint8_t*>(x);
    const uint8_t* b = static_cast<const uint8_t*>(y);
    uint32_t first = k.all ? 0 : k.offset;
    uint32_t last = k.all ? k.size : k.offset + 1;
    int r = 0;
    for (uint32_t i = first; i < last && r == 0; ++i) {
        uint32_t ca = unit_get(a + i * k.unit, k.unit), cb = unit_get(b + i * k.unit, k.unit);
        if (k.fold) {
            if (k.unit == 1) { ca = ascii_lower(ca); cb = ascii_lower(cb); }
            else { ca = fold_upper(ca); cb = fold_upper(cb); }
        }
        r = ca < cb ? -1 : ca > cb ? 1 : 0;
    }
    return k.reverse ? -r : r;
}

} // namespace

void string_sort_with_function(Cell* series, uint32_t head, uint32_t count, uint32_t size,
                               const SortOpts& opts);

void string_sort(Cell* series, const SortOpts& o) {
    uint32_t head = string_head_index(series);
    uint32_t total = units_of(series);
    uint32_t len = total - head;
    if (o.part) {
        int32_t n = string_part_count(series, o.part);
        if (n >= 0) {
            if (uint32_t(n) < len) len = uint32_t(n);
        } else {
            uint32_t back = uint32_t(-int64_t(n));
            if (back > head) {
                series_set_index(series, 0);
                return;
            }
            head -= back;
            series_set_index(series, head);
            len = back;
        }
    }
    uint32_t size = sort_record_size(o, len);
    uint32_t offset = 0;
    bool function = false;
    if (o.compare) {
        if (o.compare->is(T_INTEGER)) {
            offset = sort_key_offset(o, size);
        } else if (is_any_function(o.compare->type())) {
            function = true;
        } else {
            Cell w = word_cell("compare");
            fire_error(Err::InvalidRefineArg, &w, o.compare);
        }
    }
    uint32_t count = size ? len / size : 0;
    if (count < 2) return;
    series_notify(series, SeriesEvent::Sort, false, int32_t(head), int32_t(len));
    // the owner's handler may have shortened the string: sort what is still there
    total = units_of(series);
    if (head >= total) return;
    count = std::min(count, (total - head) / size);
    if (function) {
        string_sort_with_function(series, head, count, size, o);
    } else {
        Series* s = value_series(series);
        SortSpec spec{s->unit(), offset, size, o.all, !o.case_ && is_any_string(series->type()), o.reverse};
        uint8_t* base = s->head_ptr() + uint64_t(head) * spec.unit;
        // no allocation happens while sorting: the comparator only reads units. /stable takes
        // the stable sort with /case as well, so records with equal keys keep their order.
        if (o.stable) sort_merge(base, count, size * spec.unit, intptr_t(&spec), 0, compare_records);
        else sort_unstable(base, count, size * spec.unit, intptr_t(&spec), 0, compare_records);
    }
    series_notify(series, SeriesEvent::Sort, true, int32_t(head), int32_t(len));
}

// ---- set operations --------------------------------------------------------------------------------

void string_set_operation(Cell* first, const Cell* second, int32_t op, bool case_, const Cell* skip) {
    int32_t size = 1;
    if (skip) {
        size = skip->is(T_INTEGER) ? cell_integer(skip) : 0;
        if (size < 1) {
            Cell w = word_cell("skip");
            fire_error(Err::InvalidRefineArg, &w, skip);
        }
    }
    Rooted a(*first);
    Rooted b(second ? *second : *first);
    Cell* result = string_push_new(uint32_t(std::max(string_rs_length(a.get()), 1)));
    set_cell_type(result, a->type());
    auto walk = [&](Cell* from, Cell* other, bool want_in_other, bool check_other) {
        uint32_t i = string_head_index(from);
        for (;; i += uint32_t(size)) {
            uint32_t total = units_of(from);
            if (i >= total) break;
            uint32_t c = string_rs_abs_char(from, i);
            if (string_has_char(result, c, size, case_)) continue;
            if (check_other && string_has_char(other, c, size, case_) != want_in_other) continue;
            Cell rec = *from;
            series_set_index(&rec, i);
            string_concatenate(result, &rec, std::min<int32_t>(size, int32_t(total - i)), 0, true, 0);
        }
    };
    switch (op) {
    case 8: walk(a.get(), b.get(), false, false); break;                           // unique
    case 9: walk(a.get(), b.get(), false, false); walk(b.get(), a.get(), false, false); break;
    case 10: walk(a.get(), b.get(), true, true); break;                            // intersect
    case 11: walk(a.get(), b.get(), false, true); break;                           // exclude
    case 12: walk(a.get(), b.get(), false, true); walk(b.get(), a.get(), false, true); break;
    default: fire_error(Err::InvalidArg, first);
    }
    *first = *result;
    stack_pop();
}

// ---- sort with a /compare function ------------------------------------------------------------------

namespace {

struct FunctionSort {
    Rooted* fn;
    TypeId type;     // the series' type, for /all records
    uint32_t unit;
    uint32_t size;   // characters per record
    bool all;
    bool reverse;
};

// Orders two records by calling the function with their first characters (or, with /all, with
// two strings holding the whole records). The records are copies held by the sort, read before
// anything allocates; the argument values wait on the data stack.
//
// The function is asked whether the second record belongs first (y, then x; the other way round
// with /reverse), as for blocks: its true is then the one strict answer, "x belongs after y".
// Asked the other way, its false would have to mean "after" too, and a function answering false
// for both orders of two equal characters would call each of them after the other, which no
// order satisfies. Numbers keep their sense: below 0 puts the first argument first.
int compare_with_function(const void* x, const void* y, intptr_t ctx, intptr_t) {
    const FunctionSort& k = *reinterpret_cast<const FunctionSort*>(ctx);
    const uint8_t* a = static_cast<const uint8_t*>(k.reverse ? x : y);
    const uint8_t* b = static_cast<const uint8_t*>(k.reverse ? y : x);
    Cell* saved_top = g_stack.top;
    Cell* args = g_stack.top;
    if (k.all) {
        std::vector<uint32_t> ra(k.size), rb(k.size);
        for (uint32_t i = 0; i < k.size; ++i) {
            ra[i] = unit_get(a + i * k.unit, k.unit);
            rb[i] = unit_get(b + i * k.unit, k.unit);
        }
        for (const std::vector<uint32_t>* rec : {&ra, &rb}) {
            Cell* c = string_push_new(k.size * k.unit);
            Series* s = string_widen_to(value_series(c), k.unit);
            for (uint32_t ch : *rec) s = string_append_char(s, ch);
            set_cell_type(c, k.type);
        }
    } else {
        stack_push(make_cell(T_CHAR, 0, unit_get(a, k.unit), 0));
        stack_push(make_cell(T_CHAR, 0, unit_get(b, k.unit), 0));
    }
    call_with_args(k.fn->get(), args, 2);
    Cell answer = *stack_top();
    g_stack.top = saved_top;
    switch (answer.type()) {
    case T_LOGIC: return logic_get(&answer) ? 1 : -1;
    case T_NONE: return -1;
    case T_INTEGER: return cell_integer(&answer) < 0 ? 1 : cell_integer(&answer) > 0 ? -1 : 0;
    case T_FLOAT: {
        double d = answer.get_float();
        return d < 0 ? 1 : d > 0 ? -1 : 0;
    }
    default: return 1;
    }
}

} // namespace

void string_sort_with_function(Cell* series, uint32_t head, uint32_t count, uint32_t size,
                               const SortOpts& opts) {
    Rooted fn(*opts.compare);
    Series* s = value_series(series);
    FunctionSort k{&fn, series->type(), s->unit(), size, opts.all && opts.skip, opts.reverse};
    // the function may allocate and run any code: the series sort fetches the buffer again
    // after each call and hands the comparator copies of the records
    uint32_t offset = head * k.unit;
    // (the merge sort with or without /stable, as a block's function sort: it asks for fewer
    // comparisons)
    sort_merge_series(series, offset, count, size * k.unit, intptr_t(&k), 0, compare_with_function);
}

} // namespace kel
