// Series basics over value cells and the root block.
#include "core/series-memory.h"

#include "core/roots.h"

#include <algorithm>
#include <cstring>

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

// memcpy of n bytes; up to 16 (a word of text, most pieces a split makes) without a call, as two
// loads and stores that overlap, none of them outside either run
inline void copy_bytes(uint8_t* to, const uint8_t* from, uint64_t n) {
    if (n > 16) {
        std::memcpy(to, from, n);
    } else if (n >= 8) {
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

} // namespace kel
