// Series basics over value cells: growing a block by one cell, reserving bytes at a series tail,
// copying part of a series, and the root block with its boot values.
//
// Every function here may allocate (and so move buffers) unless it says otherwise; each returns
// fresh addresses valid until the next allocation.
#pragma once

#include "core/cell.h"
#include "core/memory.h"

#include <vector>

namespace kel {

// The root block: a fixed block that the collector treats as a root. Boot value i is cell i.
// root_blocks_init makes it (9748 cells) and, inside it, the data-stack block (20000 cells), the
// call-stack block (240000 bytes, 12000 frames of 20 bytes), both fixed, and the symbol table's
// growable block (room for 4000 cells).
extern Node g_root_block;
extern Node g_data_stack_node;
extern Node g_call_stack_node;
extern Node g_symbol_block;
constexpr uint32_t ROOT_BLOCK_CELLS = 9748;
constexpr uint32_t DATA_STACK_CELLS = 20000;
constexpr uint32_t CALL_STACK_BYTES = 240000;
constexpr uint32_t SYMBOL_BLOCK_CELLS = 4000;
void root_blocks_init();
Cell* boot_cell(uint32_t index);

// Appends one cell (header unset!, payload as it was) at the tail of the block's buffer, doubling
// the buffer when it is full; returns the new cell.
Cell* append_cell(const Cell* block);
Cell* reserve_cell(Node node);
// Appends a copy of value to the block; returns the new cell.
Cell* block_append(Node node, const Cell& value);
// Reserves n bytes at the tail; returns the old tail. The caller writes the n bytes.
uint8_t* reserve_tail_bytes(Node node, uint64_t n);
// A new buffer holding units [offset, offset + length) of the series, with its unit; the owned
// mark and the memory manager's own bits are not copied.
Node copy_series_part(Node node, uint64_t offset, uint64_t length);
// The parts of a series between cuts, each made as copy_series_part makes it and appended to the
// block `into` as a cell with the given header (payload: the copy's node, index 0): the first
// part from unit `from` to cuts[0], each next one from `skip` units after the cut before it to the
// next cut, the last one to the tail (a start past the tail is the tail). The cuts rise, lie
// within the series' units and are at least `skip` units apart; `into` has room for all
// cuts.size() + 1 cells. Both series may move while the parts are made (a collection).
void copy_series_parts(Node node, uint32_t from, const std::vector<uint32_t>& cuts, uint32_t skip, uint32_t header,
                       Node into);

// The parts of a text series (one-, two- or four-byte units) between the units equal to c, made
// as copy_series_parts makes them with those units for cuts and a skip of 1, in a new block! that
// the cell `slot` (a root: a data stack cell) is made to hold. The cuts are counted first; then one
// pass finds each and copies the part before it, the block's and the parts' buffers laid one
// after another when the current frames have room for them all.
void split_series_at(Node node, uint32_t from, uint32_t c, uint32_t header, Cell* slot);

// A piece of text: `length` bytes from `offset`.
struct TextPiece {
    uint32_t offset;
    uint32_t length;
};
// Appends to the block one string! for each piece of the text at base, holding its bytes as
// one-byte characters (the caller checked that they are ASCII), in the pieces' order; answers the
// bytes the strings' buffers take, headers included. The block grows first, by doubling, to hold
// them all; the buffers are then laid in runs (buffer_run_open) of as many as the current frames
// take, one the general way when they take none. No owner of the block is told (for a block its
// caller made). base must lie outside the series frames: a collection may run.
uint64_t block_append_ascii(Node block, const uint8_t* base, const TextPiece* pieces, uint32_t count);

// A series value's buffer and its first cell at the value's index.
inline Series* value_series(const Cell* v) { return node_series(series_node(v)); }

} // namespace kel
