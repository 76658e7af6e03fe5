// Memory manager: nodes, series buffers and the frames they live in.
//
// Every series (block, string, binary, context values...) lives in a series buffer and is reached
// through exactly one node. A node is a 32-bit handle: the index of a slot in one process-wide
// node table whose slot holds the buffer's address. The table is a single reserved address range;
// node frames are chunks of 10000 consecutive slots of it, each with its own free list, so that a
// handle is turned into an address with one load. Buffers move (the collector compacts the series
// frames, expand-series moves data to a bigger buffer): never keep a buffer or cell address across
// a call that may allocate, fetch it again through the node.
//
// Buffers are bump-allocated from series frames (1 MB first, doubling to 2 MB); a buffer of 2 MB
// or more gets a big frame of its own. Frames come from the operating system (mmap) and are
// returned to it when the collector empties them (a collection an allocation ran keeps as many
// as are allocated again before the next is due, for reuse). Sizes are computed in 64 bits; a size that does
// not fit raises the internal error no-memory.
#pragma once

#include "core/cell.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kel {

using Node = uint32_t;  // 0 is "no node"

// Series buffer flags (word 0 of the buffer header).
enum : uint32_t {
    SER_UNIT_MASK   = 0x1F,        // unit size in bytes: 1, 2, 4, 8 or 16
    SER_UTF16_INPUT = 0x40000,     // text loaded from UTF-16 input
    SER_OWNED       = 0x20000,     // the series has an owner (ownership tracking)
    SER_FIXED       = 0x00100000,  // from the malloc heap, outside every frame
    SER_CODE        = 0x00200000,  // a compiled form was made of it: a change counts (g_code_changes)
    SER_BIG         = 0x01000000,  // lives in a big frame of its own
    SER_MARK        = 0x08000000,  // never set on a buffer in use (marks live in g_node_marks)
    SER_MIDDLE_HEAD = 0x10000000,  // made with its head in the middle
    SER_BASE        = 0x20000000,  // made by the memory manager
    SER_IN_USE      = 0x80000000,  // in use; cleared on a buffer abandoned by expand-series
    // the memory manager's own bits; a copy takes only the others from its source
    SER_MANAGER_BITS = SER_IN_USE | SER_BASE | SER_MIDDLE_HEAD | SER_MARK | SER_BIG | SER_FIXED,
};

// Changes of code a compiled form was made of: every edit of a series that carries SER_CODE adds
// one (the editing actions through series_notify, and those that tell no owner call
// series_code_edited themselves: bind, new-line, random, move's origin, a quiet store). A form
// whose stamp equals the count has code as it was when its copies last equalled it, and need not
// compare them again. A copy of a series does not take the mark, and a buffer made anew has none
// (its flags are set afresh); a mark left on a series no form holds any more only costs a count.
extern uint32_t g_code_changes;

// Series buffer header. head and tail are byte offsets from the start of the data area; the data
// area (size bytes, a multiple of 16) follows the header. In a series frame a buffer occupies
// size + 24 bytes.
struct Series {
    uint32_t flags;
    Node node;      // the node that leads here, 0 on an abandoned buffer
    uint32_t size;  // bytes in the data area
    uint32_t head;
    uint32_t tail;
    uint32_t code_stamp;   // of a SER_CODE series: the g_code_changes its last edit made

    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
    uint32_t unit() const { return flags & SER_UNIT_MASK; }
    uint8_t* head_ptr() { return data() + head; }
    uint8_t* tail_ptr() { return data() + tail; }
    uint8_t* end_ptr() { return data() + size; }
    uint32_t used() const { return tail - head; }            // bytes between head and tail
    uint32_t length() const { return (tail - head) / unit(); } // units between head and tail
    Cell* cells() { return reinterpret_cast<Cell*>(head_ptr()); }
    [[gnu::always_inline]] Cell* cell_at(uint32_t i) { return reinterpret_cast<Cell*>(head_ptr()) + i; }
    Cell* cell_tail() { return reinterpret_cast<Cell*>(tail_ptr()); }
};
static_assert(sizeof(Series) == 24);
// A marked series also keeps the count its last edit made (Series::code_stamp): while it holds the same
// count and lies in the same buffer, nothing changed it since (bind_block's memo).
inline void series_code_edited(const Series* s) {
    if (s->flags & SER_CODE) [[unlikely]] const_cast<Series*>(s)->code_stamp = ++g_code_changes;
}
constexpr uint32_t SERIES_OVERHEAD = 24;
// A frame buffer's data size is a multiple of this: with the header's 24 bytes every buffer then
// starts on an 8-byte boundary, as cells and 8-byte units need.
constexpr uint64_t SERIES_ROUNDING = 8;

constexpr uint32_t NODES_PER_FRAME = 10000;
constexpr uint64_t SERIES_FRAME_FIRST = 0x100000;   // 1 MB
constexpr uint64_t SERIES_FRAME_MAX = 0x200000;     // 2 MB, also the big-buffer threshold
constexpr uint64_t SERIES_FRAME_MIN_ROOM = 0xCCCC;  // prefer a new frame over less room than this
constexpr uint64_t PAGE_SIZE_BYTES = 4096;

// The node table. Slot 0 is never used; a used slot holds the buffer address, a free slot holds
// (next free handle << 1) | 1.
extern uintptr_t* g_node_table;
inline Series* node_series(Node n) { return reinterpret_cast<Series*>(g_node_table[n]); }
inline bool node_slot_used(Node n) { return (g_node_table[n] & 1) == 0 && g_node_table[n] != 0; }
inline void node_set_series(Node n, Series* s) { g_node_table[n] = reinterpret_cast<uintptr_t>(s); }

struct NodeFrame {
    NodeFrame* next;
    NodeFrame* prev;
    uint32_t count;        // nodes in the frame (10000)
    Node first;            // handle of slot 0 of this frame
    Node free_head;        // first free handle, 0 when full
    uint32_t used;         // used nodes
    uint32_t stamp;        // collector cycle count at creation
    uint32_t prev_used;    // used count at the previous compaction pass
    uint32_t history;      // shift register: bit 0 set when used did not change over a pass
    uint32_t evacuated;    // 1 once the collector moved every node out
    bool contains(Node n) const { return n >= first && n < first + count; }
};

struct SeriesFrame {
    SeriesFrame* next;
    SeriesFrame* prev;
    uint64_t bytes;   // data size + header
    uint8_t* alloc;   // first free byte
    uint8_t* end;     // one past the data area
    uint32_t buffers; // buffer headers laid in [data start, alloc), dead and abandoned ones included
    uint32_t live;    // during a collection: marked nodes that lead into the frame
    uint8_t* data_start() { return reinterpret_cast<uint8_t*>(this + 1); }
};

struct BigFrame {
    BigFrame* next;
    BigFrame* prev;
    uint64_t bytes;   // bytes of the buffer it holds (header + data)
    Series* buffer() { return reinterpret_cast<Series*>(this + 1); }
};

struct MemoryRecord {
    int64_t total;                    // bytes taken from the operating system
    NodeFrame* node_first;
    NodeFrame* node_last;
    NodeFrame* node_current;
    SeriesFrame* series_first;
    SeriesFrame* series_current;
    SeriesFrame* series_last;
    uint64_t first_size;
    uint64_t next_size;
    uint64_t max_size;
    BigFrame* big_first;
    BigFrame* big_last;
    int64_t heap_total;               // bytes of unmanaged (malloc heap) series, headers included
};
extern MemoryRecord g_memory;

// Set-up and tear-down.
void memory_init();
void memory_frames_init();  // the first node frame and the first series frame
void memory_release_all();

// Virtual memory (mmap). alloc_virtual raises no-memory on failure, free_virtual wrong-mem.
void* alloc_virtual(uint64_t bytes, bool exec = false);
// As alloc_virtual, for a series or big frame: 2 MB or more start on a 2 MB boundary and are
// given huge pages where the system has them.
void* alloc_frame_memory(uint64_t bytes);
void free_virtual(void* p);

// Nodes.
NodeFrame* node_frame_new(uint32_t n = NODES_PER_FRAME);
// The first frame with a free node that the collector is not emptying (a new one when none has),
// made the current one.
NodeFrame* node_frame_with_room();
// A free node from the current frame (reads as 0: leading nowhere). Allocates no series memory,
// so it never collects.
[[gnu::always_inline]] inline Node alloc_node() {
    NodeFrame* f = g_memory.node_current;
    if (!f || f->free_head == 0) [[unlikely]] f = node_frame_with_room();
    Node n = f->free_head;
    f->free_head = Node(g_node_table[n] >> 1);
    g_node_table[n] = 0;
    f->used++;
    return n;
}
// Gives the slot back to its frame's free list (the slot then reads as free).
inline void free_node(NodeFrame* f, Node n) {
    g_node_table[n] = (uintptr_t(f->free_head) << 1) | 1;
    f->free_head = n;
    f->used--;
}
// The frame a handle belongs to (frame k owns the slots from 1 + NODES_PER_FRAME k), or null for
// a handle past every frame or in a released one.
extern std::vector<NodeFrame*> g_node_frames_by_id;   // frame number -> frame, null when released
inline NodeFrame* node_frame_of(Node n) {
    uint32_t id = (n - 1) / NODES_PER_FRAME;
    return id < g_node_frames_by_id.size() ? g_node_frames_by_id[id] : nullptr;
}
void node_frame_free(NodeFrame* f);

// The collector's marks: one bit a node slot, for every slot of every frame number in use (grown
// with the frames). Marking a series then reads neither its buffer header nor, when it was marked
// already, its node slot; the collector clears every bit at the end of its cycle.
extern std::vector<uint64_t> g_node_marks;
inline bool node_marked(Node n) {
    uint32_t w = n >> 6;
    return w < g_node_marks.size() && (g_node_marks[w] >> (n & 63) & 1);
}
// Sets the mark of a node within the bitmap (the caller checked that it leads to a buffer).
inline void node_set_mark(Node n) { g_node_marks[n >> 6] |= uint64_t(1) << (n & 63); }
inline void node_clear_mark(Node n) {
    if ((n >> 6) < g_node_marks.size()) g_node_marks[n >> 6] &= ~(uint64_t(1) << (n & 63));
}
// A buffer of a frame that its node leads to and that the collector marked.
inline bool buffer_marked(const Series* s) {
    return s->node && node_marked(s->node) && g_node_table[s->node] == reinterpret_cast<uintptr_t>(s);
}

// Series frames and buffers. offset is the byte offset of the head from the data start, or -1 to
// place it in the middle. The frame list is in the order the frames were linked (a frame made or
// taken again goes last), not by address: the collector moves live buffers toward the frames
// linked first, so data that stays in use settles there and is not moved again.
SeriesFrame* series_frame_new();
SeriesFrame* series_frame_find(uint64_t bytes);
void series_frame_free(SeriesFrame* f);
// A frame a collection emptied leaves the frame list but stays mapped, kept for series_frame_new;
// series_frames_keep_spare then gives back every kept frame (keep false) or those beyond the room
// the next collection is due after (keep true).
void series_frame_retire(SeriesFrame* f);
void series_frames_keep_spare(bool keep);
Series* alloc_series_buffer(uint64_t units, uint32_t unit, int64_t offset);
Node alloc_series(uint64_t units, uint32_t unit, int64_t offset);
Node alloc_cells(uint64_t n);
Node alloc_cells_unset(uint64_t n);

// Small buffers laid one after another in the current series frame, each led to by a node of the
// current node frame, for a maker that knows the most bytes (headers included) and the number of
// buffers it will make, and allocates nothing else, runs no code and raises no error until it is
// done: the room and the nodes are checked once, when the run opens, and each buffer then costs a
// bump of a pointer and a node taken off the free list, with no collection between them. The
// frames learn of what was taken when the run closes. buffer_run_open gives a run whose `at` is
// null when the current frames lack that room or those nodes, when that much is no small
// allocation, while big buffers wait to be given back or while every allocation collects
// (KEL_GC_STRESS=1): the maker then allocates each buffer the general way. buffer_run_close
// counts the bytes toward the next collection (and aborts when the maker took more than it
// opened the run with).
constexpr uint64_t BUFFER_RUN_MOST = 0x10000;   // the most bytes a run opens with
struct BufferRun {
    uint8_t* at;        // where the next buffer goes
    uint8_t* limit;     // the end of the room checked at the opening
    Node free_head;     // the next free node
    uint32_t buffers;   // laid so far (as many nodes taken)
};
BufferRun buffer_run_open(uint64_t bytes, uint32_t buffers);
void buffer_run_close(BufferRun run);
// A buffer of size data bytes (a multiple of SERIES_ROUNDING) with the given flags (the memory
// manager's own among them), its head at 0 and its tail at tail, led to by a new node; its data
// is the caller's to write.
[[gnu::always_inline]] inline Node buffer_run_take(BufferRun& run, uint32_t size, uint32_t flags, uint32_t tail) {
    Node n = run.free_head;
    run.free_head = Node(g_node_table[n] >> 1);
    // the header as three words: flags and node, size and head (0), tail and code stamp (0),
    // each stored from its register (not gathered in memory first: a wider load of words just
    // stored apart waits until they are written)
    static_assert(sizeof(Series) == 24);
    const uint64_t flags_node = flags | uint64_t(n) << 32, size_head = size, tail_stamp = tail;
    std::memcpy(run.at, &flags_node, 8);
    std::memcpy(run.at + 8, &size_head, 8);
    std::memcpy(run.at + 16, &tail_stamp, 8);
    node_set_series(n, reinterpret_cast<Series*>(run.at));
    run.at += uint64_t(size) + SERIES_OVERHEAD;
    run.buffers++;
    return n;
}
Node alloc_bytes(uint64_t n);
Node alloc_bytes_filled(uint64_t n, uint8_t byte);
Node alloc_units(uint64_t n, uint32_t unit);
Node alloc_unmanaged_series(uint64_t units, uint32_t unit, int64_t offset);
void free_unmanaged_series(Node n);
void series_set_flag(Node n, uint32_t bits);

// Early release of big buffers. The old buffer of a big series that expand-series replaced, and
// the buffer and node of a big series whose only holder dropped it (release_big_series: the
// arrays of a hash table it has just replaced), are given back at the next allocation made with
// the collector enabled instead of at the next collection, and stop counting toward that
// collection at once: growing a large series then neither keeps each old copy mapped nor runs
// the collector for bytes that are no longer held. Until then they stay readable, as they would
// until a collection (KEL_GC_STRESS=1 collects at that same point). A collection frees them
// itself (memory_released_forget, at the start of each cycle). A series that is not big is left
// to the collector.
void release_big_series(Node n);
void memory_released_forget();
// Gives back now what the next allocation would: the big buffers released so far, unless
// collection is held. For a caller that has just grown or replaced buffers of its own and reads
// no old address of them any more, and that might allocate at this point anyway: a structure
// grown by puts that allocate nothing else (integer keys) then keeps no old copy mapped.
void memory_release_pending();

// A buffer just made that its maker knows stays in use (placed in a block that is held, say)
// counts toward the data in use rather than toward the allocation that makes a collection due:
// a program that builds a large structure then runs no cycles that would find nothing to free.
void memory_count_in_use(const Series* s);
// Set when a collection fell due while collection was held. memory_collect_soon, called where
// the hold ends, has the next buffer that does not fit the frame that was current then run it:
// not a whole frame later. It neither collects nor moves anything itself.
extern bool g_collection_put_off;
void memory_collect_soon();

// As memory_count_in_use, for buffers that take `bytes` in all, headers included.
void memory_count_bytes_in_use(uint64_t bytes);

// Gives back the room of a big series past its tail, whole pages of it, to the operating system:
// its buffer then ends at the page that holds its tail, and its size says so. For a series that
// has stopped growing (a block of lines just read): growing it again takes a new buffer, as for
// any full series. Any other series is left as it is.
void series_trim(Node n);

// Growth and copies. expand_series may collect; the returned buffer replaces s (fetch it again
// through its node if needed).
Series* expand_series(Series* s, uint64_t new_size);
Series* expand_series_copy(Series* s, uint64_t new_size);
Series* expand_series_filled(Series* s, uint64_t new_size, uint8_t byte);
// As expand_series_copy, for a series its maker knows stays in use at its new size (see
// memory_count_in_use): the new buffer counts toward the data in use, and a big one makes no
// collection due.
Series* expand_series_in_use(Series* s, uint64_t new_size);
Node copy_series(Series* s);
// Makes the first `bytes` of a big buffer (fresh mapped memory) present in one call, ahead of
// code that is about to write them all, rather than one page fault each; nothing for a small
// buffer or fewer bytes than a megabyte.
void series_prefault(Series* s, uint64_t bytes);

// Big frames.
Series* big_frame_new(uint64_t bytes);
void big_frame_free(Series* buffer);
void sweep_big_frames();

// Node-frame compaction after a collection: releases evacuated frames and empty ones, except
// that empty frames are kept while all frames together have fewer than keep_free free nodes (a
// collection keeps room for as many nodes as it freed: that many are taken again before the next
// one, and a released frame would have its slots faulted in and linked anew).
void compact_node_frames(uint64_t keep_free = 0);

// ---- A ready-made heap ---------------------------------------------------------------------------
//
// A heap image is a run of buffers laid back to back as in a series frame: each buffer header,
// with its node in the header's node field, followed by its data area (size bytes). A buffer
// flagged SER_FIXED in the run stands for a heap buffer its node already has (it is copied in
// place); every other buffer becomes a buffer of the heap as it lies in the run.
//
// memory_image_check says whether a run can be installed over the heap as it is now, touching
// nothing: the buffers tile the run exactly, each has a sound unit, size, head and tail, its
// node lies within `node_limit`, appears once and is none of the `keep` nodes; a fixed one's node
// leads to a fixed buffer of at least its size; every kept node is in use.
//
// memory_image_install makes that heap (the run must have passed the check): the run's buffers
// become the contents of a new series frame and their nodes lead there, fixed ones are copied
// into their heap buffers, the kept nodes stay as they are, and every other node in use is freed
// (its buffer is left to the collector). It allocates nothing from the series frames. As every
// buffer moves, it counts as a collector cycle (g_collector_cycles moves on).
bool memory_image_check(const uint8_t* run, uint64_t bytes, Node node_limit, const Node* keep,
                        uint32_t keep_count);
void memory_image_install(const uint8_t* run, uint64_t bytes, const Node* keep, uint32_t keep_count);

// Statistics: mode 1 returns the bytes in use; mode 2 appends the detailed figures to the block
// value and returns 0.
double memory_stats(Cell* block, int mode);

void fill_range(uint8_t* start, uint8_t* end, uint8_t byte);
void zero_range(uint8_t* start, uint8_t* end);

// Checked size arithmetic: raises no-memory when the result leaves 32 bits.
uint32_t checked_size(uint64_t bytes);

// The most units a series may hold: its length and every index into it are 32-bit integer!
// values. A narrow string or a binary could otherwise grow past that within the 32-bit byte size.
constexpr uint64_t SERIES_MAX_UNITS = 0x7FFFFFFF;
// Raises no-memory when a series would hold more units than that.
void checked_length(uint64_t units);
// count units repeated dup times (a dup below 1 counts once) added to a series: the total number
// of units, or no-memory when the series' buffer would leave the 32-bit byte size.
uint64_t checked_total_units(const Series* s, uint64_t count, int32_t dup);

// The largest buffer size a series can be given: its data, rounded up to 16 bytes, and its
// header stay within the 32-bit byte size.
constexpr uint64_t SERIES_MAX_BYTES = 0xFFFFFFE0ull;
static_assert(SERIES_MAX_BYTES % 16 == 0 && SERIES_MAX_BYTES + SERIES_OVERHEAD <= 0xFFFFFFFFull);
// The size a buffer grows to: the roomier `wanted` when a buffer of that size can be made,
// otherwise just what is `needed`.
inline uint64_t growth_size(uint64_t needed, uint64_t wanted) {
    return wanted <= SERIES_MAX_BYTES ? wanted : needed;
}

} // namespace kel
