// Memory manager: the node table, node frames, series frames and big frames.
//
// The node table is one address range reserved at start-up (pages are committed as they are
// touched). Slot 0 is never used; node frame k owns the 10000 slots from 1 + 10000 k. A used slot
// holds its buffer's address; a free slot holds (next free handle << 1) | 1, so the two can always
// be told apart. Frame numbers of released node frames are reused.
//
// Series frames are bump allocators: buffers are laid back to back, each taking its size + 24
// bytes. When the current frame is full, another frame with room is looked for, then the collector
// runs (when enabled and due, see below), and only then a new frame is made; a new frame is also
// preferred over one that has fewer than 0xCCCC bytes left. A buffer that needs 2 MB or more gets a
// big frame.
//
// A collection costs in proportion to the data still in use. Run each time the frames fill, it
// would cost more and more as that data grows (quadratic time for a program that builds a large
// structure). So a collection is due only once the buffers allocated since the last one add up to
// a fifth of what was in use after it, and at least to the first frame's size: the collector's
// work stays in proportion to the allocation, and the frames hold at most about 1.2 times the
// data in use. (With the whole of it, a program that looks up a large table by keys it makes on
// the fly held as much garbage as data: string-keyed maps and hash!es of a million entries peaked
// at 1.2 times the memory of a reference-counted interpreter; half cost those programs 2-9% more
// instructions. A quarter rather than half cut the peak of programs that hold a file's lines or a
// decoded document while they work through it by 8-17%, for 1.5-5% more instructions; a fifth
// rather than a quarter cut them by another 3-4%, for about 1% more.) A big
// series that moves to a bigger buffer adds only its growth, and to the data in use rather than
// to the allocation: its old buffer goes back without a collection, and a structure grown from
// empty then runs no more collections than one made at its final size.
// A buffer its maker knows will stay in use (memory_count_in_use: the lines of a file as
// read/lines makes them) is counted the same way: a collection would find nothing of it to free.
// A program building data it keeps without saying so (decoding a document) runs collections that
// free next to nothing, each due after a fifth more: about six markings of the final data in all.
// So after two such lean collections in a row (under a twentieth of what was allocated since the
// one before freed), the next is due only after half the data in use, until one frees more: two
// markings of the final data instead of six (bench/programs' JSON transform, which decodes 11 MB
// of JSON: 11 % fewer instructions). The first collection that falls due after the building ends
// lets up to half rather than a fifth of the data in use become garbage first, but only once, and
// only after data kept was built: the peaks of those programs moved by under 1 %.
// A collection that falls due while collection is held (a table inserting a key holds it) opens
// a new frame for the buffer asked for, as it must; it then runs at the first buffer after the
// hold that the frame current before it has no room for, rather than once that new frame has
// filled too (2 MB later, in all the frames in use then: a peak one frame higher at random).
#include "core/memory.h"

#include "core/errors.h"
#include "core/gc.h"
#include "core/platform.h"
#include "core/roots.h"
#include "core/series-memory.h"
#include "core/throw.h"

#include <algorithm>
#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// The leak checker does not scan mmap'd memory: a node frame's slots, which hold the only
// pointers to heap-allocated (fixed) buffers, are registered with it as a root region.
#define KEL_LSAN_ROOT(p, n) __lsan_register_root_region(p, n)
#define KEL_LSAN_UNROOT(p, n) __lsan_unregister_root_region(p, n)
#else
#define KEL_LSAN_ROOT(p, n) ((void)0)
#define KEL_LSAN_UNROOT(p, n) ((void)0)
#endif

#include <cstdlib>
#include <cstring>
#include <vector>

namespace kel {

uintptr_t* g_node_table = nullptr;
std::vector<NodeFrame*> g_node_frames_by_id;
std::vector<uint64_t> g_node_marks;
MemoryRecord g_memory;
uint32_t g_code_changes = 1;

namespace {

constexpr uint64_t NODE_TABLE_SLOTS = uint64_t(1) << 28;   // 2 GiB of address space, reserved
constexpr uint64_t VIRTUAL_PREFIX = 16;                     // size word before each virtual block

std::vector<uint32_t> g_free_frame_ids;

// Collections in a row, each run when due, that found next to nothing to free (see
// collect_when_due).
uint32_t g_lean_cycles = 0;

// A collection that fell due while collection was held (a table being changed): the frame that
// was current then, which its hold's end makes current again (see memory_collect_soon).
SeriesFrame* g_put_off_from = nullptr;
uint32_t g_put_off_cycle = 0;     // g_collector_cycles then
bool g_collect_retry = false;     // the next buffer the current frame has no room for tries it again

// Series frames emptied by a collection and kept mapped for reuse (see series_frames_keep_spare).
std::vector<SeriesFrame*>& g_spare_frames = *new std::vector<SeriesFrame*>;

inline uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

inline uintptr_t free_link(Node next) { return (uintptr_t(next) << 1) | 1; }

// Makes the pages of [from, to) present and written in one call rather than one page fault each;
// a kernel without the advice refuses it, and the pages then fault in as they are written.
void populate_range(const void* from, const void* to) {
    uintptr_t start = reinterpret_cast<uintptr_t>(from) & ~uintptr_t(PAGE_SIZE_BYTES - 1);
    uintptr_t end = reinterpret_cast<uintptr_t>(to);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
}

// The free list runs through every slot of the frame: the slots' pages (fresh, or given back when
// a frame with that number was released) are made present first, in one call.
void node_frame_init_free_list(NodeFrame* f) {
    populate_range(g_node_table + f->first, g_node_table + f->first + f->count);
    for (uint32_t i = 0; i + 1 < f->count; ++i) g_node_table[f->first + i] = free_link(f->first + i + 1);
    g_node_table[f->first + f->count - 1] = free_link(0);
    f->free_head = f->first;
}

// Abandons a buffer that expand-series replaced: frame buffers are left for the collector, heap
// buffers are freed at once.
void abandon_buffer(Series* s) {
    s->node = 0;
    s->flags &= ~SER_IN_USE;
    if (s->flags & SER_FIXED) {
        g_memory.heap_total -= int64_t(sizeof(Series) + s->size + 4);
        std::free(s);
    }
}

Series* alloc_heap_buffer(uint64_t units, uint32_t unit, int64_t offset) {
    uint64_t size = round_up(units * unit, 16);
    checked_size(size + SERIES_OVERHEAD);
    uint64_t bytes = sizeof(Series) + size + 4;
    auto* s = static_cast<Series*>(std::malloc(bytes));
    if (!s) fire_error(Err::NoMemory);
    g_memory.heap_total += int64_t(bytes);
    s->flags = unit | SER_IN_USE | SER_BASE | SER_FIXED;
    s->node = 0;
    s->size = uint32_t(size);
    s->head = s->tail = offset < 0 ? uint32_t(size >> 1) : uint32_t(offset);
    s->code_stamp = 0;
    return s;
}

} // namespace

uint32_t checked_size(uint64_t bytes) {
    if (bytes > 0xFFFFFFFFull) fire_error(Err::NoMemory);
    return uint32_t(bytes);
}

void checked_length(uint64_t units) {
    if (units > SERIES_MAX_UNITS) fire_error(Err::NoMemory);
}

uint64_t checked_total_units(const Series* s, uint64_t count, int32_t dup) {
    uint64_t unit = s->unit();
    uint64_t total = count * uint64_t(std::max(dup, 1));
    if (total > 0xFFFFFFFFull / unit || s->used() + total * unit + SERIES_OVERHEAD > 0xFFFFFFFFull)
        fire_error(Err::NoMemory);
    return total;
}

void fill_range(uint8_t* start, uint8_t* end, uint8_t byte) {
    if (end > start) std::memset(start, byte, size_t(end - start));
}

void zero_range(uint8_t* start, uint8_t* end) {
    if (end > start) std::memset(start, 0, size_t(end - start) & ~size_t(3));
}

// ---------------------------------------------------------------------------------------------
// Virtual memory

namespace {

uint8_t* map_virtual(uint64_t bytes, bool exec) {
    try {
        return static_cast<uint8_t*>(os_virtual_alloc(bytes, exec));
    } catch (KelThrow& t) {
        if (t.code != THROW_MEM_ALLOC) throw;
        fire_error(Err::NoMemory);
    }
}

// The block's size word before the address handed out (free_virtual reads it).
void* hand_out_virtual(uint8_t* p, uint64_t rounded) {
    g_memory.total += int64_t(rounded);
    *reinterpret_cast<uint64_t*>(p) = rounded;
    return p + VIRTUAL_PREFIX;
}

} // namespace

void* alloc_virtual(uint64_t bytes, bool exec) {
    uint64_t rounded = round_up(bytes + VIRTUAL_PREFIX, PAGE_SIZE_BYTES);
    return hand_out_virtual(map_virtual(rounded, exec), rounded);
}

// Fresh memory costs mostly its page faults, one per 4 KB page as it is first written (filling a
// new 64 MB buffer page by page takes tens of times longer than with 2 MB pages). So a frame of
// 2 MB or more starts on a 2 MB boundary and asks for huge pages: the system then faults it in
// 2 MB at a time where it can. The excess of the larger mapping made to find the boundary is
// unmapped at once; free_virtual releases the rest as any other block.
void* alloc_frame_memory(uint64_t bytes) {
    constexpr uint64_t HUGE_PAGE = uint64_t(2) << 20;
    uint64_t rounded = round_up(bytes + VIRTUAL_PREFIX, PAGE_SIZE_BYTES);
    if (rounded < HUGE_PAGE) return alloc_virtual(bytes);
    uint8_t* p = map_virtual(rounded + HUGE_PAGE, false);
    uint8_t* start = reinterpret_cast<uint8_t*>(round_up(reinterpret_cast<uintptr_t>(p), HUGE_PAGE));
    if (start > p) os_virtual_free(p, uint64_t(start - p));
    uint8_t* end = p + rounded + HUGE_PAGE;
    if (start + rounded < end) os_virtual_free(start + rounded, uint64_t(end - (start + rounded)));
    madvise(start, rounded, MADV_HUGEPAGE);
    return hand_out_virtual(start, rounded);
}

void free_virtual(void* p) {
    uint8_t* base = static_cast<uint8_t*>(p) - VIRTUAL_PREFIX;
    uint64_t rounded = *reinterpret_cast<uint64_t*>(base);
    g_memory.total -= int64_t(rounded);
    try {
        os_virtual_free(base, rounded);
    } catch (KelThrow& t) {
        if (t.code != THROW_MEM_FREE) throw;
        fire_error(Err::WrongMem);
    }
}

// ---------------------------------------------------------------------------------------------
// Set-up

void memory_init() {
    if (g_node_table) memory_release_all();   // a second start (tests) begins from nothing
    g_memory = MemoryRecord{};
    g_memory.first_size = SERIES_FRAME_FIRST;
    g_memory.next_size = SERIES_FRAME_FIRST;
    g_memory.max_size = SERIES_FRAME_MAX;
    if (!g_node_table) {
        void* t = mmap(nullptr, NODE_TABLE_SLOTS * sizeof(uintptr_t), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (t == MAP_FAILED) fire_error(Err::NoMemory);
        g_node_table = static_cast<uintptr_t*>(t);
    }
    g_node_frames_by_id.clear();
    g_node_marks.clear();
    g_free_frame_ids.clear();
    g_lean_cycles = 0;
    g_collection_put_off = g_collect_retry = false;   // nothing put off outlives the frames
    g_put_off_from = nullptr;
}

void memory_frames_init() {
    node_frame_new(NODES_PER_FRAME);
    series_frame_new();
}

void memory_release_all() {
    memory_released_forget();   // their frames go with all the others below
    // fixed buffers live on the malloc heap and are reached only through their nodes
    for (NodeFrame* f = g_memory.node_first; f; f = f->next)
        for (uint32_t i = 0; i < f->count; ++i) {
            uintptr_t slot = g_node_table[f->first + i];
            if (slot && !(slot & 1) && (reinterpret_cast<Series*>(slot)->flags & SER_FIXED)) {
                std::free(reinterpret_cast<void*>(slot));
                g_node_table[f->first + i] = 0;
            }
        }
    g_memory.heap_total = 0;
    while (g_memory.node_first) node_frame_free(g_memory.node_first);
    while (g_memory.series_first) series_frame_free(g_memory.series_first);
    series_frames_keep_spare(false);
    while (g_memory.big_first) big_frame_free(g_memory.big_first->buffer());
    g_memory.series_current = nullptr;
    g_memory.node_current = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Nodes

namespace {

// A node frame with the given frame number, whose slot in g_node_frames_by_id is free.
NodeFrame* node_frame_at(uint32_t id, uint32_t n) {
    auto* f = new NodeFrame{};
    f->count = n < NODES_PER_FRAME ? n : NODES_PER_FRAME;
    f->first = 1 + id * NODES_PER_FRAME;
    f->stamp = g_collector_cycles;
    g_node_frames_by_id[id] = f;
    uint64_t mark_words = (uint64_t(f->first) + NODES_PER_FRAME + 63) / 64;
    if (g_node_marks.size() < mark_words) g_node_marks.resize(mark_words, 0);
    KEL_LSAN_ROOT(g_node_table + f->first, f->count * sizeof(uintptr_t));
    g_memory.total += int64_t(sizeof(NodeFrame) + uint64_t(f->count) * sizeof(uintptr_t));
    node_frame_init_free_list(f);
    f->prev = g_memory.node_last;
    if (g_memory.node_last) g_memory.node_last->next = f; else g_memory.node_first = f;
    g_memory.node_last = f;
    if (!g_memory.node_current) g_memory.node_current = f;
    return f;
}

} // namespace

NodeFrame* node_frame_new(uint32_t n) {
    uint32_t id;
    if (!g_free_frame_ids.empty()) {
        id = g_free_frame_ids.back();
        g_free_frame_ids.pop_back();
    } else {
        id = uint32_t(g_node_frames_by_id.size());
        if (1 + uint64_t(id + 1) * NODES_PER_FRAME > NODE_TABLE_SLOTS) fire_error(Err::NoMemory);
        g_node_frames_by_id.push_back(nullptr);
    }
    return node_frame_at(id, n);
}

void node_frame_free(NodeFrame* f) {
    if (f->prev) f->prev->next = f->next; else g_memory.node_first = f->next;
    if (f->next) f->next->prev = f->prev; else g_memory.node_last = f->prev;
    if (g_memory.node_current == f) g_memory.node_current = g_memory.node_last;
    uint32_t id = (f->first - 1) / NODES_PER_FRAME;
    KEL_LSAN_UNROOT(g_node_table + f->first, f->count * sizeof(uintptr_t));
    // give the slot pages back; every slot of the frame reads as zero (free, leading nowhere) from
    // here on: the whole pages are dropped, the partial pages at either end (shared with the
    // neighbouring frames' slots) are cleared for this frame's part only
    uintptr_t* slots = g_node_table + f->first;
    uintptr_t first = reinterpret_cast<uintptr_t>(slots);
    uintptr_t last = reinterpret_cast<uintptr_t>(slots + f->count);
    uintptr_t page_start = round_up(first, PAGE_SIZE_BYTES);
    uintptr_t page_end = last & ~(PAGE_SIZE_BYTES - 1);
    if (page_end > page_start) {
        madvise(reinterpret_cast<void*>(page_start), page_end - page_start, MADV_DONTNEED);
        std::memset(slots, 0, page_start - first);
        std::memset(reinterpret_cast<void*>(page_end), 0, last - page_end);
    } else {
        std::memset(slots, 0, last - first);
    }
    g_node_frames_by_id[id] = nullptr;
    g_free_frame_ids.push_back(id);
    g_memory.total -= int64_t(sizeof(NodeFrame) + uint64_t(f->count) * sizeof(uintptr_t));
    delete f;
}

[[gnu::noinline]] NodeFrame* node_frame_with_room() {
    NodeFrame* f = g_memory.node_first;
    while (f && (f->free_head == 0 || f->evacuated)) f = f->next;
    if (!f) f = node_frame_new(NODES_PER_FRAME);
    g_memory.node_current = f;
    return f;
}

// ---------------------------------------------------------------------------------------------
// Series frames

namespace {

// Links a frame at the end of the frame list, with all its data room free.
SeriesFrame* series_frame_insert(SeriesFrame* f) {
    f->alloc = f->data_start();
    f->buffers = 0;
    f->live = 0;
    SeriesFrame* after = g_memory.series_last;
    f->prev = after;
    f->next = after ? after->next : g_memory.series_first;
    if (f->next) f->next->prev = f; else g_memory.series_last = f;
    if (after) after->next = f; else g_memory.series_first = f;
    if (!g_memory.series_current) g_memory.series_current = f;
    return f;
}

// A new series frame of size data bytes, linked into the frame list.
SeriesFrame* series_frame_link(uint64_t size) {
    auto* f = static_cast<SeriesFrame*>(alloc_frame_memory(size + sizeof(SeriesFrame)));
    f->bytes = size + sizeof(SeriesFrame);
    f->end = f->data_start() + size;
    return series_frame_insert(f);
}

void series_frame_unlink(SeriesFrame* f) {
    if (f->prev) f->prev->next = f->next; else g_memory.series_first = f->next;
    if (f->next) f->next->prev = f->prev; else g_memory.series_last = f->prev;
    if (g_memory.series_current == f) g_memory.series_current = g_memory.series_last;
}

} // namespace

SeriesFrame* series_frame_new() {
    uint64_t size = g_memory.next_size;
    // a kept frame with at least that room is taken first: its pages are mapped already
    for (size_t i = g_spare_frames.size(); i-- > 0;) {
        SeriesFrame* f = g_spare_frames[i];
        if (uint64_t(f->end - f->data_start()) < size) continue;
        g_spare_frames.erase(g_spare_frames.begin() + ptrdiff_t(i));
        return series_frame_insert(f);
    }
    if (g_memory.next_size < g_memory.max_size) {
        g_memory.next_size *= 2;
        if (g_memory.next_size > g_memory.max_size) g_memory.next_size = g_memory.max_size;
    }
    return series_frame_link(size);
}

// A frame with less than SERIES_FRAME_MIN_ROOM left is not taken for allocation (see
// alloc_series_buffer): one such frame early in the list must not hide a roomy one after it, or
// the heap would grow by a new frame while a frame in it still has room.
SeriesFrame* series_frame_find(uint64_t bytes) {
    for (SeriesFrame* f = g_memory.series_first; f; f = f->next) {
        uint64_t room = uint64_t(f->end - f->alloc);
        if (room > bytes && room >= SERIES_FRAME_MIN_ROOM) return f;
    }
    return nullptr;
}

void series_frame_free(SeriesFrame* f) {
    series_frame_unlink(f);
    free_virtual(f);
}

void series_frame_retire(SeriesFrame* f) {
    series_frame_unlink(f);
    g_spare_frames.push_back(f);
}

// ---------------------------------------------------------------------------------------------
// Buffers

namespace {

uint64_t g_allocated_since = 0;   // buffer bytes allocated since the last collection
uint64_t g_in_use_after = 0;      // bytes in use in series and big frames after it
uint32_t g_paced_cycle = 0;       // g_collector_cycles when those two were taken
uint64_t g_growing_from = 0;      // while a big series moves to a bigger buffer: its old bytes

uint64_t frame_bytes_in_use() {
    uint64_t used = 0;
    for (SeriesFrame* f = g_memory.series_first; f; f = f->next) used += uint64_t(f->alloc - f->data_start());
    for (BigFrame* f = g_memory.big_first; f; f = f->next) used += f->bytes;
    return used;
}

// The bytes allocated after a collection that leaves in_use bytes in the frames before the next
// is due (see the top of the file).
constexpr uint32_t LEAN_CYCLES_TO_WIDEN = 2;
uint64_t room_before_collection(uint64_t in_use) {
    uint64_t share = g_lean_cycles >= LEAN_CYCLES_TO_WIDEN ? in_use / 2 : in_use / 5;
    return std::max(share, g_memory.first_size);
}

void pace_from_now() {
    g_paced_cycle = g_collector_cycles;
    g_in_use_after = frame_bytes_in_use();
    g_allocated_since = 0;
}

// Big buffers given up before the collector saw them die (see release_big_series): each with the
// node that still leads to it, or 0 for one that expand-series replaced.
struct Released {
    Node node;
    Series* buffer;
};
std::vector<Released>& g_released = *new std::vector<Released>;

void flush_released() {
    for (const Released& r : g_released) {
        if (r.node && node_slot_used(r.node) && node_series(r.node) == r.buffer)
            free_node(node_frame_of(r.node), r.node);
        big_frame_free(r.buffer);
    }
    g_released.clear();
}

// A released buffer no longer counts toward the next collection.
void credit_released(const Series* s) {
    uint64_t bytes = uint64_t(s->size) + SERIES_OVERHEAD;
    g_allocated_since -= std::min(bytes, g_allocated_since);
}

// The collector's run when the frames are full: only when due (see the top of the file). A cycle
// is lean when the bytes it freed are under a twentieth of those allocated since the one before.
void collect_when_due() {
    g_collect_retry = false;
    g_collection_put_off = false;
    g_put_off_from = nullptr;
    if (g_collector_cycles != g_paced_cycle) pace_from_now();   // a cycle ran elsewhere (recycle)
    if (g_allocated_since < room_before_collection(g_in_use_after)) return;
    uint64_t before = frame_bytes_in_use();
    uint64_t allocated = g_allocated_since;
    collector_run();
    if (g_collector_cycles == g_paced_cycle) {
        // collection is held: tried again when the hold ends, not only once a whole new frame fills
        g_collection_put_off = true;
        g_put_off_from = g_memory.series_current;
        g_put_off_cycle = g_collector_cycles;
        return;
    }
    pace_from_now();
    uint64_t freed = before - std::min(before, g_in_use_after);
    g_lean_cycles = freed < allocated / 20 ? g_lean_cycles + 1 : 0;
}

} // namespace

// Kept frames beyond the bytes the next collection is due after (and one frame more, for the part
// of a frame that rounding leaves) go back to the system. That much is allocated before that
// collection again, so keeping it costs no more peak memory than mapping it anew would, and saves
// mapping and faulting in fresh pages every cycle. A frame smaller than the frames made now (the
// first one) would never be taken again by series_frame_new: it goes back too.
void series_frames_keep_spare(bool keep) {
    uint64_t bytes = keep ? room_before_collection(frame_bytes_in_use()) + g_memory.max_size : 0;
    uint64_t kept = 0;
    size_t out = 0;
    for (SeriesFrame* f : g_spare_frames) {
        if (uint64_t(f->end - f->data_start()) >= g_memory.next_size && kept + f->bytes <= bytes) {
            kept += f->bytes;
            g_spare_frames[out++] = f;
        } else {
            free_virtual(f);
        }
    }
    g_spare_frames.resize(out);
}

bool g_collection_put_off = false;

void memory_collect_soon() {
    g_collection_put_off = false;
    SeriesFrame* f = g_put_off_from;
    g_put_off_from = nullptr;
    // a cycle since (which may have let frames go) ran what was put off
    if (!f || g_collector_cycles != g_put_off_cycle) return;
    g_memory.series_current = f;
    g_collect_retry = true;
}

void memory_count_in_use(const Series* s) { memory_count_bytes_in_use(uint64_t(s->size) + SERIES_OVERHEAD); }

void memory_count_bytes_in_use(uint64_t bytes) {
    if (g_collector_cycles != g_paced_cycle) pace_from_now();   // then it was measured with the rest
    bytes = std::min(bytes, g_allocated_since);
    g_allocated_since -= bytes;
    g_in_use_after += bytes;
}

namespace {

// Every buffer's header as it is made: unit, in use, the base of its data, head and tail at
// offset, not yet led to by a node.
[[gnu::always_inline]] inline Series* write_buffer_header(uint8_t* at, uint64_t size, uint32_t flags, uint64_t offset) {
    auto* s = reinterpret_cast<Series*>(at);
    s->flags = flags;
    s->node = 0;
    s->size = uint32_t(size);
    s->head = s->tail = uint32_t(offset);
    s->code_stamp = 0;
    return s;
}

// The common case of a buffer, taken without a call: a small one, its head at a given offset,
// that fits in the current frame, with no released buffer to give back first and no collection
// forced before each allocation. Null for any other; alloc_series_buffer then takes the general
// way (which does the same for these).
constexpr uint64_t SMALL_BUFFER_BYTES = 0x10000;
[[gnu::always_inline]] inline Series* take_small_buffer(uint64_t units, uint32_t unit, int64_t offset) {
    uint64_t bytes = units * unit;   // units is checked first: no overflow
    SeriesFrame* f = g_memory.series_current;
    if (units > SMALL_BUFFER_BYTES || bytes > SMALL_BUFFER_BYTES || offset < 0 || !f
        || !g_released.empty() || g_collector_stress) [[unlikely]]
        return nullptr;
    uint64_t size = round_up(bytes, SERIES_ROUNDING);
    uint64_t needed = size + SERIES_OVERHEAD;
    if (uint64_t(f->end - f->alloc) <= needed || needed >= g_memory.max_size) [[unlikely]] return nullptr;
    uint8_t* at = f->alloc;
    f->alloc = at + needed;
    f->buffers++;
    g_allocated_since += needed;
    return write_buffer_header(at, size, unit | SER_IN_USE | SER_BASE, uint64_t(offset));
}

// Any buffer, the general way.
[[gnu::noinline]] Series* alloc_any_buffer(uint64_t units, uint32_t unit, int64_t offset) {
    if (units > 0xFFFFFFFFull) fire_error(Err::NoMemory);
    uint64_t size = round_up(units * unit, SERIES_ROUNDING);
    uint64_t needed = size + SERIES_OVERHEAD;
    checked_size(needed);
    if (!g_released.empty() && g_collector_enabled) flush_released();
    if (g_collector_stress) collector_run();

    Series* s;
    bool big = needed >= g_memory.max_size;
    if (big && g_growing_from) {
        // a big series moving to a bigger buffer (expand-series): what grows is data in use, and
        // its old buffer is given back early, so nothing became garbage and nothing is due
        g_in_use_after += needed - std::min(needed, g_growing_from);
    } else {
        g_allocated_since += needed;
    }
    if (big) {
        if (!g_collector_stress && !g_growing_from) collect_when_due();
        s = big_frame_new(needed);
    } else {
        SeriesFrame* f = g_memory.series_current;
        if (!f || uint64_t(f->end - f->alloc) <= needed) {
            // before the data grows by a new frame, the collector runs when it is due: also when
            // the only frames with room have less than the least room a frame is taken with
            f = series_frame_find(needed);
            if (!f || uint64_t(f->end - f->alloc) < SERIES_FRAME_MIN_ROOM || g_collect_retry) {
                if (!g_collector_stress) collect_when_due();
                f = series_frame_find(needed);
            }
            if (!f || uint64_t(f->end - f->alloc) < SERIES_FRAME_MIN_ROOM) {
                if (needed >= g_memory.next_size) g_memory.next_size = g_memory.max_size;
                f = series_frame_new();
            }
            g_memory.series_current = f;
        }
        s = reinterpret_cast<Series*>(f->alloc);
        f->alloc += needed;
        f->buffers++;
    }
    uint32_t flags = unit | SER_IN_USE | SER_BASE | (big ? uint32_t(SER_BIG) : 0u);
    if (offset < 0) {
        // the middle, on a whole unit (the size is a multiple of 8 only, so its half need not be
        // one for 8- and 16-byte units)
        flags |= SER_MIDDLE_HEAD;
        offset = int64_t((size >> 1) / unit * unit);
    }
    return write_buffer_header(reinterpret_cast<uint8_t*>(s), size, flags, uint64_t(offset));
}

} // namespace

Series* alloc_series_buffer(uint64_t units, uint32_t unit, int64_t offset) {
    if (Series* s = take_small_buffer(units, unit, offset)) [[likely]] return s;
    return alloc_any_buffer(units, unit, offset);
}

BufferRun buffer_run_open(uint64_t bytes, uint32_t buffers) {
    SeriesFrame* f = g_memory.series_current;
    NodeFrame* nf = g_memory.node_current;
    if (!f || !nf || bytes > BUFFER_RUN_MOST || !g_released.empty() || g_collector_stress ||
        uint64_t(f->end - f->alloc) <= bytes || nf->count - nf->used < buffers)
        return BufferRun{nullptr, nullptr, 0, 0};
    return BufferRun{f->alloc, f->alloc + bytes, nf->free_head, 0};
}

void buffer_run_close(BufferRun run) {
    SeriesFrame* f = g_memory.series_current;
    NodeFrame* nf = g_memory.node_current;
    if (run.at > run.limit || nf->count - nf->used < run.buffers) std::abort();   // the maker's bounds were wrong
    g_allocated_since += uint64_t(run.at - f->alloc);
    f->alloc = run.at;
    f->buffers += run.buffers;
    nf->free_head = run.free_head;
    nf->used += run.buffers;
}

void release_big_series(Node n) {
    Series* s = node_series(n);
    if (!(s->flags & SER_BIG)) return;
    g_released.push_back({n, s});
    credit_released(s);
}

void memory_released_forget() { g_released.clear(); }

void memory_release_pending() {
    if (!g_released.empty() && g_collector_enabled) flush_released();
}

Node alloc_series(uint64_t units, uint32_t unit, int64_t offset) {
    Series* s = alloc_series_buffer(units, unit, offset);
    Node n = alloc_node();
    node_set_series(n, s);
    s->node = n;
    return n;
}

Node alloc_cells(uint64_t n) { return alloc_series(n, 16, 0); }

Node alloc_cells_unset(uint64_t n) {
    Node node = alloc_cells(n);
    Series* s = node_series(node);
    Cell* c = reinterpret_cast<Cell*>(s->data());
    for (uint32_t i = 0; i < s->size / 16; ++i) c[i] = Cell{T_UNSET, 0, 0, 0};
    return node;
}

Node alloc_bytes(uint64_t n) { return alloc_series(n ? n : 16, 1, 0); }

Node alloc_bytes_filled(uint64_t n, uint8_t byte) {
    Node node = alloc_bytes(n);
    Series* s = node_series(node);
    fill_range(s->data(), s->end_ptr(), byte);
    return node;
}

Node alloc_units(uint64_t n, uint32_t unit) {
    if (n == 0) n = 16 >> (unit >> 1);
    return alloc_series(n, unit, 0);
}

Node alloc_unmanaged_series(uint64_t units, uint32_t unit, int64_t offset) {
    if (units > 0xFFFFFFFFull) fire_error(Err::NoMemory);
    Series* s = alloc_heap_buffer(units, unit, offset);
    Node n = alloc_node();
    node_set_series(n, s);
    s->node = n;
    return n;
}

void free_unmanaged_series(Node n) {
    Series* s = node_series(n);
    g_memory.heap_total -= int64_t(sizeof(Series) + s->size + 4);
    std::free(s);
    free_node(node_frame_of(n), n);
}

void series_set_flag(Node n, uint32_t bits) { node_series(n)->flags |= bits; }

// Moves the series of node to a new buffer of new_size bytes, copying the used part to the new
// data start when asked. The allocation comes first: a collection it runs may move the old buffer.
void series_prefault(Series* s, uint64_t bytes) {
    if (!(s->flags & SER_BIG) || bytes < (uint64_t(1) << 20)) return;
    populate_range(s->data(), s->data() + std::min<uint64_t>(bytes, s->size));
}

// The buffer of node grown where it lies to size bytes, or null: possible when it is the last
// buffer of the current series frame (a series grown again and again with nothing allocated in
// between), the frame has the room, and the used part already starts at the data start when it
// is kept (so no byte of it moves); only the growth counts toward the next collection.
static Series* grow_in_place(Node node, uint64_t size, bool copy) {
    // the stress mode collects before every allocation: growth then always allocates, once
    if (g_collector_stress) return nullptr;
    Series* s = node_series(node);
    SeriesFrame* f = g_memory.series_current;
    if (!f || (s->flags & (SER_BIG | SER_FIXED)) || (copy && s->head != 0) || s->end_ptr() != f->alloc ||
        size < s->size || size + SERIES_OVERHEAD >= g_memory.max_size ||
        uint64_t(f->end - f->alloc) < size - s->size)
        return nullptr;
    uint64_t more = size - s->size;
    f->alloc += more;
    g_allocated_since += more;
    uint32_t used = s->tail - s->head;
    s->flags &= ~SER_MIDDLE_HEAD;
    s->size = uint32_t(size);
    s->head = 0;
    s->tail = used;
    return s;
}

static Series* expand_node(Node node, uint64_t new_size, bool copy, bool in_use = false) {
    Series* s = node_series(node);
    uint32_t unit = s->unit();
    if (new_size == 0) new_size = uint64_t(s->size) * 2;
    if (new_size == 0 || unit == 0) fire_error(Err::NoMemory);
    // the new buffer holds at least the bytes asked for and the used part it takes over
    if (new_size < uint64_t(s->tail - s->head)) new_size = s->tail - s->head;
    checked_size(new_size + SERIES_OVERHEAD);
    uint64_t units = (new_size + unit - 1) / unit;
    if (Series* grown = grow_in_place(node, round_up(units * unit, SERIES_ROUNDING), copy)) return grown;
    s = node_series(node);
    // a big buffer is given back early (see release_big_series): its growth into another big
    // buffer counts as data in use, and runs no collection; so does a big buffer its maker knows
    // stays in use
    bool release_old = s->flags & SER_BIG;
    if (release_old || in_use) g_growing_from = uint64_t(s->size) + SERIES_OVERHEAD;
    Series* fresh;
    try {
        fresh = (s->flags & SER_FIXED) ? alloc_heap_buffer(units, unit, 0) : alloc_series_buffer(units, unit, 0);
    } catch (...) {
        g_growing_from = 0;
        throw;
    }
    g_growing_from = 0;
    s = node_series(node);
    uint32_t used = s->tail - s->head;
    if (copy) {
        series_prefault(fresh, used);
        std::memcpy(fresh->data(), s->head_ptr(), used);
    }
    fresh->flags = (s->flags & ~SER_MANAGER_BITS) | (fresh->flags & SER_MANAGER_BITS);
    fresh->node = node;
    fresh->head = 0;
    fresh->tail = used;
    node_set_series(node, fresh);
    abandon_buffer(s);
    if (release_old) g_released.push_back({0, s});
    return fresh;
}

Series* expand_series(Series* s, uint64_t new_size) { return expand_node(s->node, new_size, false); }

Series* expand_series_copy(Series* s, uint64_t new_size) { return expand_node(s->node, new_size, true); }

Series* expand_series_in_use(Series* s, uint64_t new_size) {
    uint64_t before = uint64_t(s->size) + SERIES_OVERHEAD;
    Series* fresh = expand_node(s->node, new_size, true, true);
    // a small buffer counted as an allocation: a new one whole, one grown where it lay its growth
    if (!(fresh->flags & SER_BIG))
        memory_count_bytes_in_use(fresh == s ? uint64_t(fresh->size) + SERIES_OVERHEAD - before
                                             : uint64_t(fresh->size) + SERIES_OVERHEAD);
    return fresh;
}

// The used part moves to the data start, so everything after it is new room and gets the byte
// (filling only from the old size would leave stale bytes behind a used part whose head was not
// at the start).
Series* expand_series_filled(Series* s, uint64_t new_size, uint8_t byte) {
    Series* fresh = expand_node(s->node, new_size, true);
    fill_range(fresh->tail_ptr(), fresh->end_ptr(), byte);
    return fresh;
}

Node copy_series(Series* s) {
    Node src = s->node;
    Node node = alloc_bytes(s->size);
    Series* from = node_series(src);
    Series* to = node_series(node);
    std::memcpy(to->data(), from->data(), from->size);
    to->flags = (from->flags & ~SER_MANAGER_BITS) | (to->flags & SER_MANAGER_BITS);
    to->head = from->head;
    to->tail = from->tail;
    return node;
}

// ---------------------------------------------------------------------------------------------
// Big frames

Series* big_frame_new(uint64_t bytes) {
    auto* f = static_cast<BigFrame*>(alloc_frame_memory(bytes + sizeof(BigFrame)));
    f->bytes = bytes;
    f->next = nullptr;
    f->prev = g_memory.big_last;
    if (g_memory.big_last) g_memory.big_last->next = f; else g_memory.big_first = f;
    g_memory.big_last = f;
    return f->buffer();
}

void big_frame_free(Series* buffer) {
    BigFrame* f = reinterpret_cast<BigFrame*>(buffer) - 1;
    if (f->prev) f->prev->next = f->next; else g_memory.big_first = f->next;
    if (f->next) f->next->prev = f->prev; else g_memory.big_last = f->prev;
    free_virtual(f);
}

void series_trim(Node n) {
    Series* s = node_series(n);
    if (!(s->flags & SER_BIG)) return;
    auto* f = reinterpret_cast<BigFrame*>(s) - 1;
    uint8_t* base = reinterpret_cast<uint8_t*>(f) - VIRTUAL_PREFIX;
    uint64_t mapped = *reinterpret_cast<uint64_t*>(base);
    // the data keeps a whole number of units and of SERIES_ROUNDING: 16 bytes serve every unit
    uint64_t before = uint64_t(s->data() - base);
    uint64_t keep = round_up(before + round_up(s->tail, 16), PAGE_SIZE_BYTES);
    // a refusal (none is known for the end of a mapping) leaves the buffer whole, as it was
    if (keep >= mapped || munmap(base + keep, mapped - keep) != 0) return;
    *reinterpret_cast<uint64_t*>(base) = keep;
    g_memory.total -= int64_t(mapped - keep);
    s->size = uint32_t((keep - before) & ~uint64_t(15));
    f->bytes = uint64_t(s->size) + SERIES_OVERHEAD;
}

void sweep_big_frames() {
    for (BigFrame* f = g_memory.big_first; f;) {
        BigFrame* next = f->next;
        Series* s = f->buffer();
        if (!buffer_marked(s)) {
            if (s->node && node_series(s->node) == s) node_free_queue_add(s->node);
            big_frame_free(s);
        }
        f = next;
    }
}

void compact_node_frames(uint64_t keep_free) {
    uint64_t free = 0;
    for (NodeFrame* f = g_memory.node_first; f; f = f->next)
        if (f->used != 0 && !f->evacuated) free += f->count - f->used;
    g_memory.node_current = nullptr;
    for (NodeFrame* f = g_memory.node_first; f;) {
        NodeFrame* next = f->next;
        bool keep_empty = f->used == 0 && !f->evacuated && free < keep_free;
        if (keep_empty) free += f->count;
        if ((f->used == 0 && !keep_empty) || f->evacuated) {
            node_frame_free(f);
        } else {
            if (!g_memory.node_current && f->used < f->count) g_memory.node_current = f;
            f->history = (f->history << 1) | (f->used == f->prev_used ? 1u : 0u);
            f->prev_used = f->used;
        }
        f = next;
    }
    if (!g_memory.node_current) g_memory.node_current = g_memory.node_last;
}

// ---------------------------------------------------------------------------------------------
// A ready-made heap

namespace {

bool unit_sound(uint32_t unit) { return unit == 1 || unit == 2 || unit == 4 || unit == 8 || unit == 16; }

// The heap buffer a fixed buffer of the run stands for, or null when its node has none.
Series* fixed_target(Node n) {
    NodeFrame* f = node_frame_of(n);
    if (!f || !node_slot_used(n)) return nullptr;
    Series* s = node_series(n);
    return (s->flags & SER_FIXED) ? s : nullptr;
}

} // namespace

bool memory_image_check(const uint8_t* run, uint64_t bytes, Node node_limit, const Node* keep,
                        uint32_t keep_count) {
    if (node_limit == 0 || uint64_t(node_limit) > NODE_TABLE_SLOTS || bytes % 8 != 0) return false;
    std::vector<bool> seen(node_limit);
    for (uint32_t i = 0; i < keep_count; ++i) {
        Node n = keep[i];
        if (n == 0 || n >= node_limit || seen[n] || !node_frame_of(n) || !node_slot_used(n)) return false;
        seen[n] = true;
    }
    for (uint64_t at = 0; at < bytes;) {
        if (bytes - at < sizeof(Series)) return false;
        Series h;
        std::memcpy(&h, run + at, sizeof h);
        uint32_t unit = h.flags & SER_UNIT_MASK;
        if (!unit_sound(unit) || h.size % SERIES_ROUNDING != 0 || h.head > h.tail || h.tail > h.size ||
            h.head % unit != 0 || h.tail % unit != 0 || (h.flags & (SER_BIG | SER_MARK)))
            return false;
        if (h.node == 0 || h.node >= node_limit || seen[h.node]) return false;
        seen[h.node] = true;
        if (h.flags & SER_FIXED) {
            Series* target = fixed_target(h.node);
            if (!target || target->size < h.size || (target->flags & SER_UNIT_MASK) != unit) return false;
        }
        uint64_t footprint = sizeof(Series) + uint64_t(h.size);
        if (footprint > bytes - at) return false;
        at += footprint;
    }
    return true;
}

void memory_image_install(const uint8_t* run, uint64_t bytes, const Node* keep, uint32_t keep_count) {
    // which nodes in use now stay: the kept ones and the fixed buffers the run copies into
    Node limit = 0;
    for (NodeFrame* f = g_memory.node_first; f; f = f->next) limit = std::max(limit, f->first + f->count);
    std::vector<bool> stays(limit);
    for (uint32_t i = 0; i < keep_count; ++i) stays[keep[i]] = true;
    for (uint64_t at = 0; at < bytes;) {
        const auto* h = reinterpret_cast<const Series*>(run + at);
        if ((h->flags & SER_FIXED) && h->node < limit) stays[h->node] = true;
        at += sizeof(Series) + uint64_t(h->size);
    }
    for (NodeFrame* f = g_memory.node_first; f; f = f->next)
        for (Node n = f->first; n < f->first + f->count; ++n) {
            if (!node_slot_used(n)) {
                g_node_table[n] = 0;
            } else if (!stays[n]) {
                Series* s = node_series(n);
                if (s->flags & SER_FIXED) {
                    g_memory.heap_total -= int64_t(sizeof(Series) + s->size + 4);
                    std::free(s);
                }
                g_node_table[n] = 0;
            }
        }

    // the run becomes one frame's contents, with the first frame's room after it
    SeriesFrame* frame = series_frame_link(round_up(bytes + g_memory.first_size, PAGE_SIZE_BYTES));
    std::memcpy(frame->data_start(), run, bytes);
    frame->alloc = frame->data_start() + bytes;
    for (uint8_t* p = frame->data_start(); p < frame->alloc;) {
        auto* s = reinterpret_cast<Series*>(p);
        p += sizeof(Series) + uint64_t(s->size);
        frame->buffers++;
        uint32_t id = (s->node - 1) / NODES_PER_FRAME;
        if (id >= g_node_frames_by_id.size()) g_node_frames_by_id.resize(id + 1, nullptr);
        if (!g_node_frames_by_id[id]) {
            auto freed = std::find(g_free_frame_ids.begin(), g_free_frame_ids.end(), id);
            if (freed != g_free_frame_ids.end()) g_free_frame_ids.erase(freed);
            node_frame_at(id, NODES_PER_FRAME);
        }
        if (s->flags & SER_FIXED) {
            Series* target = node_series(s->node);
            std::memcpy(target->data(), s->data(), s->size);
            target->head = s->head;
            target->tail = s->tail;
            target->flags = (target->flags & SER_MANAGER_BITS) | (s->flags & ~SER_MANAGER_BITS);
            s->node = 0;
            s->flags &= SER_UNIT_MASK;   // a dead buffer of the frame
            continue;
        }
        s->flags = (s->flags & ~SER_MANAGER_BITS) | (s->flags & SER_MIDDLE_HEAD) | SER_IN_USE | SER_BASE;
        node_set_series(s->node, s);
    }
    // the free lists, rebuilt from the slots: a slot left 0 above or still holding a free link of
    // a frame made for the run is free
    g_memory.node_current = nullptr;
    for (NodeFrame* f = g_memory.node_first; f; f = f->next) {
        Node head = 0;
        f->used = 0;
        for (Node n = f->first + f->count; n-- > f->first;) {
            if (g_node_table[n] == 0 || (g_node_table[n] & 1)) {
                g_node_table[n] = free_link(head);
                head = n;
            } else {
                f->used++;
            }
        }
        f->free_head = head;
        if (!g_memory.node_current && head) g_memory.node_current = f;
    }
    if (!g_memory.node_current) g_memory.node_current = g_memory.node_last;
    // the buffers of the heap before are garbage: no node leads to them any more
    for (SeriesFrame* f = g_memory.series_first; f; f = f->next) {
        if (f == frame) continue;
        for (uint8_t* p = f->data_start(); p < f->alloc;) {
            auto* s = reinterpret_cast<Series*>(p);
            p += sizeof(Series) + uint64_t(s->size);
            if (s->node && (!node_slot_used(s->node) || node_series(s->node) != s)) {
                s->node = 0;
                s->flags &= ~SER_IN_USE;
            }
        }
    }
    for (BigFrame* f = g_memory.big_first; f; f = f->next) {
        Series* s = f->buffer();
        if (s->node && (!node_slot_used(s->node) || node_series(s->node) != s)) s->node = 0;
    }
    g_memory.series_current = frame;
    // every buffer moved, as in a collection: what was cached for this cycle is stale
    g_collector_cycles++;
    pace_from_now();
}

// ---------------------------------------------------------------------------------------------
// Statistics

static Cell stat_number(uint64_t v) {
    return v > 2147483647ull ? make_float(double(v)) : make_integer(int32_t(v));
}

double memory_stats(Cell* block, int mode) {
    // collection stays off for the walk and comes back on however it ends (building the mode-2
    // blocks may raise no-memory)
    struct Restore {
        bool enabled = g_collector_enabled;
        ~Restore() { g_collector_enabled = enabled; }
    } restore;
    g_collector_enabled = false;
    struct Triple { uint64_t free, used, total; };
    std::vector<Triple> nodes, series;
    std::vector<uint64_t> bigs;
    double in_use = 0;
    uint64_t frames_total = 0;
    for (NodeFrame* f = g_memory.node_first; f; f = f->next) {
        nodes.push_back({f->count - f->used, f->used, f->count});
        in_use += double(f->used) * sizeof(uintptr_t);
        frames_total += sizeof(NodeFrame) + uint64_t(f->count) * sizeof(uintptr_t);
    }
    for (SeriesFrame* f = g_memory.series_first; f; f = f->next) {
        uint64_t used = uint64_t(f->alloc - f->data_start());
        uint64_t total = uint64_t(f->end - f->data_start());
        series.push_back({total - used, used, total});
        in_use += double(used);
        frames_total += f->bytes;
    }
    for (BigFrame* f = g_memory.big_first; f; f = f->next) {
        bigs.push_back(f->bytes);
        in_use += double(f->bytes);
        frames_total += f->bytes + sizeof(BigFrame);
    }
    if (mode == 2 && block) {
        // the figures are gathered first: building the blocks allocates
        Node target = series_node(block);
        auto triples = [&](const std::vector<Triple>& rows) {
            Node outer = alloc_cells(rows.size() + 1);
            Rooted keep(make_series(T_BLOCK, outer));
            for (const Triple& t : rows) {
                Node inner = alloc_cells(3);
                block_append(inner, stat_number(t.free));
                block_append(inner, stat_number(t.used));
                block_append(inner, stat_number(t.total));
                Cell v = make_series(T_BLOCK, inner);
                v.header |= CELL_NEWLINE;
                block_append(outer, v);
            }
            Cell v = make_series(T_BLOCK, outer);
            v.header |= CELL_NEWLINE;
            block_append(target, v);
        };
        triples(nodes);
        triples(series);
        Node big_block = alloc_cells(bigs.size() + 1);
        {
            Rooted keep(make_series(T_BLOCK, big_block));
            for (uint64_t b : bigs) {
                Cell v = stat_number(b);
                v.header |= CELL_NEWLINE;
                block_append(big_block, v);
            }
            Cell v = make_series(T_BLOCK, big_block);
            v.header |= CELL_NEWLINE;
            block_append(target, v);
        }
        block_append(target, stat_number(frames_total + uint64_t(g_memory.heap_total)));
        block_append(target, stat_number(uint64_t(g_memory.heap_total)));
    }
    return mode == 1 ? in_use : 0;
}

} // namespace kel
