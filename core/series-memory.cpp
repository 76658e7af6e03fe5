// Series basics over value cells and the root block.
#include "core/series-memory.h"

#include "core/roots.h"
#include "core/unicode.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kel {

Node g_root_block = 0;
Node g_data_stack_node = 0;
Node g_call_stack_node = 0;
Node g_symbol_block = 0;

void root_blocks_init() {
    g_root_block = alloc_unmanaged_series(ROOT_BLOCK_CELLS, 16, 0);
    g_data_stack_node = alloc_unmanaged_series(DATA_STACK_CELLS, 16, 0);
    block_append(g_root_block, make_series(T_BLOCK, g_data_stack_node));
    g_call_stack_node = alloc_unmanaged_series(CALL_STACK_BYTES, 1, 0);
    block_append(g_root_block, make_series(T_BINARY, g_call_stack_node));
    g_symbol_block = alloc_cells(SYMBOL_BLOCK_CELLS);
    block_append(g_root_block, make_series(T_BLOCK, g_symbol_block));
}

Cell* boot_cell(uint32_t index) {
    return reinterpret_cast<Cell*>(node_series(g_root_block)->data()) + index;
}

Cell* reserve_cell(Node node) {
    Series* s = node_series(node);
    if (uint64_t(s->tail) + 16 > s->size) s = expand_series_copy(s, s->size ? uint64_t(s->size) * 2 : 16);
    Cell* c = s->cell_tail();
    c->header = T_UNSET;
    s->tail += 16;
    return c;
}

Cell* append_cell(const Cell* block) { return reserve_cell(series_node(block)); }

Cell* block_append(Node node, const Cell& value) {
    // value may live in the buffer that is about to move, or be the only reference to what it
    // holds while the block grows
    Rooted v(value);
    Cell* c = reserve_cell(node);
    *c = v.value;
    return c;
}

uint8_t* reserve_tail_bytes(Node node, uint64_t n) {
    Series* s = node_series(node);
    // checked even when the buffer has room: rounded up, it can hold units past the largest length
    checked_length((uint64_t(s->used()) + n) / s->unit());
    if (uint64_t(s->tail) + n > s->size) {
        uint64_t grown = s->size < n ? n * 2 : uint64_t(s->size) * 2;
        s = expand_series_copy(s, growth_size(uint64_t(s->used()) + n, grown));
    }
    uint8_t* old_tail = s->tail_ptr();
    s->tail += checked_size(n);
    return old_tail;
}

namespace {

// the first and the last sizeof(T) bytes of n (sizeof(T) <= n <= 2 * sizeof(T)), both read first
template <class T>
inline void copy_ends(uint8_t* to, const uint8_t* from, uint64_t n) {
    T a, b;
    std::memcpy(&a, from, sizeof a);
    std::memcpy(&b, from + n - sizeof b, sizeof b);
    std::memcpy(to, &a, sizeof a);
    std::memcpy(to + n - sizeof b, &b, sizeof b);
}

// memcpy of n bytes, n at most 16, without a call: two loads and stores that overlap, none of
// them outside either run
inline void copy_short(uint8_t* to, const uint8_t* from, uint64_t n) {
    if (n >= 8) {
        copy_ends<uint64_t>(to, from, n);
    } else if (n >= 4) {
        copy_ends<uint32_t>(to, from, n);
    } else if (n > 0) {
        uint8_t a = from[0], b = from[n >> 1], c = from[n - 1];
        to[0] = a;
        to[n >> 1] = b;
        to[n - 1] = c;
    }
}

// memcpy of n bytes; up to 16 (a word of text, most pieces a split makes) as copy_short does
inline void copy_bytes(uint8_t* to, const uint8_t* from, uint64_t n) {
    if (n > 16) std::memcpy(to, from, n);
    else copy_short(to, from, n);
}

} // namespace

namespace {

// A new buffer with `bytes` bytes of node's data from byte `at` past its head, which lie within
// its units, with its unit and flags (see copy_series_part).
[[gnu::always_inline]] inline Node copy_bytes_of(Node node, uint64_t at, uint64_t bytes) {
    Node copy = alloc_bytes(bytes);
    Series* src = node_series(node);   // after the allocation, which may have moved it
    Series* dst = node_series(copy);
    copy_bytes(dst->data(), src->data() + src->head + at, bytes);
    dst->flags = (src->flags & ~(SER_MANAGER_BITS | SER_OWNED | SER_CODE)) | (dst->flags & SER_MANAGER_BITS);
    dst->tail = uint32_t(bytes);   // the head is 0
    return copy;
}

} // namespace

Node copy_series_part(Node node, uint64_t offset, uint64_t length) {
    const Series* src = node_series(node);
    // units are powers of two (1 to 16 bytes): shifts, not divisions
    uint32_t shift = uint32_t(__builtin_ctz(src->unit()));
    uint64_t avail = src->used() >> shift;
    if (offset > avail) offset = avail;
    if (length > avail - offset) length = avail - offset;
    return copy_bytes_of(node, offset << shift, length << shift);
}

void copy_series_parts(Node node, uint32_t from, const std::vector<uint32_t>& cuts, uint32_t skip, uint32_t header,
                       Node into) {
    const Series* src = node_series(node);
    uint32_t shift = uint32_t(__builtin_ctz(src->unit()));
    uint64_t total = src->used() >> shift;
    uint64_t start = std::min<uint64_t>(from, total);
    size_t count = cuts.size() + 1;
    for (size_t k = 0; k < count; ++k) {
        uint64_t end = k + 1 < count ? std::max<uint64_t>(cuts[k], start) : total;
        Node copy = copy_bytes_of(node, start << shift, (end - start) << shift);
        Series* cells = node_series(into);
        *cells->cell_tail() = Cell{header, 0, copy, 0};
        cells->tail += 16;
        if (k + 1 < count) start = std::min<uint64_t>(end + skip, total);
    }
}

namespace {

// The buffer a string of n one-byte characters is made with: its bytes rounded up, 8 at least.
inline uint32_t ascii_buffer_size(uint32_t n) {
    return uint32_t((uint64_t(n ? n : 1) + SERIES_ROUNDING - 1) & ~(SERIES_ROUNDING - 1));
}

} // namespace

uint64_t block_append_ascii(Node block, const uint8_t* base, const TextPiece* pieces, uint32_t count) {
    if (count == 0) return 0;
    Series* b = node_series(block);
    uint64_t need = uint64_t(b->tail) + uint64_t(count) * 16;
    if (need > b->size) expand_series_copy(b, growth_size(need, std::max<uint64_t>(need, uint64_t(b->size) * 2)));
    constexpr uint32_t string_flags = 1 | SER_IN_USE | SER_BASE;
    uint64_t made = 0;
    for (uint32_t i = 0; i < count;) {
        // the pieces from i whose buffers fit in one run, fewer after each refusal
        uint32_t take = 0;
        uint64_t bytes = 0;
        while (i + take < count) {
            uint64_t more = ascii_buffer_size(pieces[i + take].length) + uint64_t(SERIES_OVERHEAD);
            if (take > 0 && bytes + more > BUFFER_RUN_MOST) break;
            bytes += more;
            ++take;
        }
        BufferRun run = buffer_run_open(bytes, take);
        while (!run.at && take > 1) {
            take = (take + 1) / 2;
            bytes = 0;
            for (uint32_t j = i; j < i + take; ++j) bytes += ascii_buffer_size(pieces[j].length) + uint64_t(SERIES_OVERHEAD);
            run = buffer_run_open(bytes, take);
        }
        if (!run.at) {
            // the general way (it may collect: the block is held by its caller, the text is not moved)
            const TextPiece& p = pieces[i];
            Node n = alloc_series(ascii_buffer_size(p.length), 1, 0);
            Series* s = node_series(n);
            std::memcpy(s->data(), base + p.offset, p.length);
            s->tail = p.length;
            Series* cells = node_series(block);
            *cells->cell_tail() = make_series(T_STRING, n);
            cells->tail += 16;
            made += uint64_t(s->size) + SERIES_OVERHEAD;
            ++i;
            continue;
        }
        // nothing moves and nothing can fail until the run is closed
        Series* cells = node_series(block);
        Cell* out = cells->cell_tail();
        for (uint32_t j = i; j < i + take; ++j) {
            const TextPiece& p = pieces[j];
            uint8_t* data = run.at + SERIES_OVERHEAD;
            Node n = buffer_run_take(run, ascii_buffer_size(p.length), string_flags, p.length);
            copy_bytes(data, base + p.offset, p.length);
            cell_store_halves(out++, T_STRING, n);
        }
        cells->tail += take * 16;
        buffer_run_close(run);
        made += bytes;
        i += take;
    }
    return made;
}

namespace {

// Bit i set when unit at + i of the buffer at base (Unit-byte units) is c, for the up to sixteen
// units from at (< end) that lie before end.
template <uint32_t Unit>
[[gnu::always_inline]] inline uint32_t unit_mask16(const uint8_t* base, int64_t at, int64_t end, uint32_t c) {
#if defined(__SSE2__)
    if constexpr (Unit == 1) {
        const __m128i needle = _mm_set1_epi8(char(c));
        auto mask_at = [&](int64_t p) {
            __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + p));
            return uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, needle)));
        };
        if (at + 16 <= end) return mask_at(at);
        // fewer than sixteen left: the buffer's last sixteen, those before at shifted out
        if (end >= 16) return mask_at(end - 16) >> (at - (end - 16));
        // a buffer of fewer than sixteen units (a short word, a path): its units copied into
        // sixteen bytes, the bits of those past them dropped
        if (at < end) {
            alignas(16) uint8_t units[16] = {};
            copy_short(units, base + at, uint64_t(end - at));
            uint32_t m = uint32_t(_mm_movemask_epi8(
                _mm_cmpeq_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(units)), needle)));
            return m & ((1u << (end - at)) - 1);
        }
    }
#endif
    uint32_t m = 0;
    int64_t n = std::min<int64_t>(16, end - at);
    for (int64_t i = 0; i < n; ++i) m |= uint32_t(unit_get(base + uint64_t(at + i) * Unit, Unit) == c) << i;
    return m;
}

// The places of the unit value c from p to end, in rising order, sixteen units looked at a time.
// base is the buffer's head; a maker that allocates between places sets it again.
template <uint32_t Unit>
struct UnitPlaces {
    const uint8_t* base;
    int64_t end;
    uint32_t c;
    int64_t chunk;    // the first of the units mask covers
    uint32_t mask;    // their places not yet given

    UnitPlaces(const uint8_t* b, int64_t p, int64_t e, uint32_t unit_value)
        : base(b), end(e), c(unit_value), chunk(p), mask(p < e ? unit_mask16<Unit>(b, p, e, unit_value) : 0) {}

    // the next place, end when there is none
    [[gnu::always_inline]] int64_t next() {
        while (mask == 0) {
            chunk += 16;
            if (chunk >= end) return end;
            mask = unit_mask16<Unit>(base, chunk, end, c);
        }
        int64_t at = chunk + __builtin_ctz(mask);
        mask &= mask - 1;
        return at;
    }
};

template <uint32_t Unit>
uint32_t count_places(const uint8_t* base, int64_t p, int64_t end, uint32_t c) {
    // (a bit at a time: the places are few, and the build targets no population-count instruction)
    uint32_t n = 0;
    for (; p < end; p += 16)
        for (uint32_t m = unit_mask16<Unit>(base, p, end, c); m; m &= m - 1) ++n;
    return n;
}

// The set bits of x, counted without a loop (the build targets no population-count instruction).
inline uint32_t bit_count(uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return uint32_t((x * 0x0101010101010101ull) >> 56);
}

// UnitPlaces for a run of at most MOST units (a line): every place found in one pass, kept as the
// bits of 64-unit words and counted as they are found; next then reads the words, not the units.
template <uint32_t Unit>
struct ShortPlaces {
    static constexpr int64_t MOST = 512;
    const uint8_t* base;
    int64_t from, end;
    uint32_t count = 0;   // the places
    uint32_t w = 0, words;
    uint64_t bits[MOST / 64];   // bit i of word k: unit from + 64 k + i is c

    ShortPlaces(const uint8_t* b, int64_t p, int64_t e, uint32_t c)
        : base(b), from(p), end(e), words(uint32_t((e - p + 63) / 64)) {
        for (uint32_t k = 0; k < words; ++k) {
            uint64_t m = 0;
            for (int64_t j = 0, at = p + int64_t(k) * 64; j < 64 && at < e; j += 16, at += 16)
                m |= uint64_t(unit_mask16<Unit>(b, at, e, c)) << j;
            bits[k] = m;
            count += bit_count(m);
        }
    }

    // the next place, end when there is none
    [[gnu::always_inline]] int64_t next() {
        for (; w < words; ++w) {
            if (uint64_t m = bits[w]) {
                bits[w] = m & (m - 1);
                return from + int64_t(w) * 64 + __builtin_ctzll(m);
            }
        }
        return end;
    }
};

// The pieces between the count places of c from start to total that places gives, in a block
// stored in slot.
template <uint32_t Unit, class Places>
[[gnu::always_inline]] inline void split_pieces(Node node, int64_t start, int64_t total, uint32_t count,
                                                Places& places, uint32_t header, Cell* slot) {
    Series* src = node_series(node);
    uint64_t block_size = (uint64_t(count) + 1) * 16;
    // the block's buffer, then the parts', each holding its bytes rounded up and 16 at least: at
    // most its bytes and 16
    uint64_t most = block_size + SERIES_OVERHEAD + uint64_t(total - start) * Unit +
                    (uint64_t(count) + 1) * (SERIES_OVERHEAD + 16);
    BufferRun run = buffer_run_open(most, count + 2);
    if (run.at) [[likely]] {
        // nothing moves and nothing can fail until the run is closed
        auto* out = reinterpret_cast<Cell*>(run.at + SERIES_OVERHEAD);
        init_cell(slot, T_BLOCK, 0, buffer_run_take(run, uint32_t(block_size), 16 | SER_IN_USE | SER_BASE,
                                                   uint32_t(block_size)), 0);
        uint32_t flags = (src->flags & ~(SER_MANAGER_BITS | SER_OWNED | SER_CODE)) | SER_IN_USE | SER_BASE;
        const uint8_t* readable = src->data() + src->size;   // the end of the text's buffer
        for (;;) {
            int64_t end = places.next();
            uint64_t bytes = uint64_t(end - start) * Unit;
            uint32_t size = uint32_t(((bytes ? bytes : 16) + SERIES_ROUNDING - 1) & ~(SERIES_ROUNDING - 1));
            uint8_t* data = run.at + SERIES_OVERHEAD;
            Node copy = buffer_run_take(run, size, flags, uint32_t(bytes));
            const uint8_t* part = places.base + uint64_t(start) * Unit;
            if (bytes <= 16 && part + 16 <= readable) [[likely]] {
                // a word: sixteen bytes copied whatever its length (no branch on it to mispredict),
                // read within the text's buffer; what is written past its bytes lies in the run's
                // room (most counts sixteen bytes for each piece), where the next piece's header
                // goes after it or no buffer goes at all
                std::memcpy(data, part, 16);
            } else {
                copy_bytes(data, part, bytes);
            }
            cell_store_halves(out++, header, copy);
            if (end >= total) break;
            start = end + 1;
        }
        buffer_run_close(run);
        return;
    }
    // each buffer allocated the general way: a collection may move both series (the block is
    // held by the slot)
    init_cell(slot, T_BLOCK, 0, alloc_cells(count + 1), 0);
    for (;;) {
        int64_t end = places.next();
        Node copy = copy_bytes_of(node, uint64_t(start) * Unit, uint64_t(end - start) * Unit);
        places.base = node_series(node)->head_ptr();
        Series* cells = value_series(slot);
        *cells->cell_tail() = Cell{header, 0, copy, 0};
        cells->tail += 16;
        if (end >= total) break;
        start = end + 1;
    }
}

template <uint32_t Unit>
void split_at(Node node, uint32_t from, uint32_t c, uint32_t header, Cell* slot) {
    Series* src = node_series(node);
    int64_t total = src->used() / Unit;
    int64_t start = std::min<int64_t>(from, total);
    if (total - start <= ShortPlaces<Unit>::MOST) {
        // a line: the places found once, the units read once
        ShortPlaces<Unit> places(src->head_ptr(), start, total, c);
        split_pieces<Unit>(node, start, total, places.count, places, header, slot);
        return;
    }
    uint32_t count = count_places<Unit>(src->head_ptr(), start, total, c);
    UnitPlaces<Unit> places(src->head_ptr(), start, total, c);
    split_pieces<Unit>(node, start, total, count, places, header, slot);
}

} // namespace

void split_series_at(Node node, uint32_t from, uint32_t c, uint32_t header, Cell* slot) {
    switch (node_series(node)->unit()) {
    case 1: split_at<1>(node, from, c, header, slot); break;
    case 2: split_at<2>(node, from, c, header, slot); break;
    default: split_at<4>(node, from, c, header, slot); break;
    }
}

} // namespace kel
