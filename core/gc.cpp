// The collector: one cycle marks from the roots, sweeps the external resources and the ownership
// table, compacts the series frames, sweeps the big frames, returns dead nodes to their frames and
// releases node frames that are empty or were evacuated.
//
// Marking. Every reached buffer gets the mark bit of its node (g_node_marks, one bit a node slot,
// so a series already marked costs no read of its slot or header, and one that holds no cells no
// read of its header). Cells are marked by type (mark_cell); a cell range to visit goes onto a
// heap work stack and the outermost marking call drains it, so neither a block nested a million
// deep nor a long chain of contexts grows the native stack. Buffers do not move while marking, so
// the ranges stay valid. Heap (SER_FIXED) buffers are never swept. Every bit is cleared at the end
// of the cycle.
//
// Compaction. Frames are visited in list order (the order they were linked). Within a frame, live
// buffers slide down over dead ones, whose nodes go back to their frames as they are met; when the
// frame before it in the list has at least 0xCCCD bytes of room, the frame's last live buffers, as
// many as fit there, move into it instead (a frame no more than that room holds empties; a frame
// with no dead buffer moves only so, whole). Each
// moved buffer's node slot is set to its new address (head and tail are offsets, so they need no
// fixing). A frame left empty leaves the frame list unless it is the last (kept mapped for reuse or
// given back, see series_frames_keep_spare). A frame all of whose buffers are marked, unless it
// fits whole in the room before it, is not walked at all: the marked nodes are counted per frame first
// (count_live_buffers), so data that stays in use over many cycles (the lines of a file) costs its
// marking only. When frames with few live buffers hold most of the dead ones (and the cycle
// renumbers no nodes), the nodes of dead buffers are freed before the compaction from the slots,
// in node order (free_dead_nodes): the compaction then reads no header
// of a dead buffer to free its node, its walk of a frame ends at the frame's last live buffer, and
// a frame with few live buffers (the one allocation filled since the last cycle) is compacted from
// the list of them that the count made, without a walk.
//
// Evacuation. At the start of a cycle that may renumber nodes (see gc.h), a node frame whose used
// count has not changed over six compaction passes, with fewer than 5000 used nodes, is emptied
// into other frames when more than 10000 nodes are free in all. Each old node is mapped to its new
// one in the redirection table; every reference the marking meets is rewritten through it, and the
// emptied frame is released by the node-frame compaction at the end of the cycle.
#include "core/gc.h"

#include "core/array.h"
#include "core/context.h"
#include "core/cycles.h"
#include "core/extres.h"
#include "core/hashing.h"
#include "core/ownership.h"
#include "core/roots.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/symbol.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace kel {

bool g_collector_enabled = false;
bool g_collector_stress = false;
bool g_node_evacuation_enabled = true;
uint32_t g_collector_cycles = 0;
uint32_t g_node_compactions = 0;
CollectorStats g_collector_stats{};
Rooted* g_rooted_top = nullptr;

namespace {

bool g_active = false;

MarkCallback g_callbacks[COLLECTOR_MAX_CALLBACKS];
uint32_t g_callback_fill = 0;

// Node renumbering of the current cycle: old node -> new node, and the frames emptied.
IntMap* g_redirect = nullptr;
std::vector<NodeFrame*> g_evacuated;
std::vector<Node> g_moved;  // old nodes whose slots still lead to their buffers

Node g_free_queue[NODE_FREE_QUEUE_SIZE];
uint32_t g_free_fill = 0;

struct Range {
    Cell* first;
    Cell* last;
};

// The cell ranges still to visit: a stack that only grows (the marking pushes and pops it for every
// block it meets, so its ends are kept in plain pointers).
struct WorkStack {
    Range* base = nullptr;
    Range* top = nullptr;
    Range* end = nullptr;

    bool empty() const { return top == base; }
    Range pop() { return *--top; }
    void push(Range r) {
        if (top == end) [[unlikely]] grow();
        *top++ = r;
    }
    [[gnu::noinline]] void grow() {
        size_t used = size_t(top - base);
        size_t room = used ? used * 2 : 1024;
        auto* fresh = static_cast<Range*>(std::realloc(base, room * sizeof(Range)));
        if (!fresh) throw std::bad_alloc();
        base = fresh;
        top = fresh + used;
        end = fresh + room;
    }
};
WorkStack g_work;
bool g_draining = false;

// The mark bitmap, and the end of the node slots that node frames cover: every node below it has
// a slot (a slot of a released frame reads as zero, free) and a bit. Both are read from the memory
// manager when a cycle starts and at each marking call from outside (sync_marks); no node frame is
// made or dropped while the marking runs. A node at or past the end leads to no buffer and gets
// no mark.
uint64_t* g_marks = nullptr;
Node g_node_end = 0;

void sync_marks() {
    g_marks = g_node_marks.data();
    uint64_t covered = uint64_t(g_node_frames_by_id.size()) * NODES_PER_FRAME + 1;
    g_node_end = Node(std::min<uint64_t>(covered, uint64_t(g_node_marks.size()) * 64));
}

// Whether a node below g_node_end is marked.
[[gnu::always_inline]] inline bool is_marked(Node n) { return (g_marks[n >> 6] >> (n & 63)) & 1; }
[[gnu::always_inline]] inline void set_mark(Node n) { g_marks[n >> 6] |= uint64_t(1) << (n & 63); }

// The node that leads to a buffer of a frame, or 0: an abandoned buffer has none, and a header left
// stale by an earlier move names a node that leads elsewhere.
[[gnu::always_inline]] inline Node own_node(const Series* s) {
    Node n = s->node;
    return n && n < g_node_end && g_node_table[n] == reinterpret_cast<uintptr_t>(s) ? n : 0;
}

// A frame buffer that its node leads to and that the marking reached.
[[gnu::always_inline]] inline bool reached(const Series* s) {
    Node n = own_node(s);
    return n && is_marked(n);
}

// ---- Subsystem roots ------------------------------------------------------------------------------

// The platform image behind an image! value: its resource slot, and the render cache rule.
ImageMarkFn g_image_mark;
void image_mark(Cell* c) {
    // word 2: the image record; read raw, as in the walk below (datatypes/image.h lies above this
    // layer)
    if (g_image_mark) g_image_mark(c->data2);
}

// ---- Node references ---------------------------------------------------------------------------

bool evacuated_frame(const NodeFrame* f) {
    for (const NodeFrame* e : g_evacuated)
        if (e == f) return true;
    return false;
}

Node redirect(Node n) {
    if (!g_redirect || !n) return n;
    NodeFrame* f = node_frame_of(n);
    if (!f || !evacuated_frame(f)) return n;
    const uint32_t* to = intmap_get(g_redirect, n);
    return to ? *to : n;
}

// A node that leads to a buffer: a used slot of a live frame.
inline bool live_node(Node n) { return n < g_node_end && node_slot_used(n); }

inline void push_cells(Cell* first, Cell* last) {
    if (first < last) g_work.push({first, last});
}

void push_series_cells(Series* s) {
    if (s->unit() != 16 || s->tail <= s->head || s->tail > s->size) return;
    push_cells(s->cells(), s->cell_tail());
}

// Marks the buffer a reference leads to (rewriting a renumbered node first); true when newly
// marked. Every mark goes through here: it is inlined into the walk of cells.
[[gnu::always_inline]] inline bool mark_node(Node* ref) {
    Node n = *ref;
    if (!n) return false;
    if (g_redirect) [[unlikely]] {
        Node to = redirect(n);
        if (to != n) *ref = n = to;
    }
    if (n >= g_node_end || is_marked(n) || !node_slot_used(n)) return false;
    set_mark(n);
    return true;
}

// Marks a series whose buffer the marking does not read (text, binary, bitset...): its slot is not
// read either, nor its frame looked up. A mark that a reference to a free slot or to a slot of a
// released frame (which reads as zero) set this way misleads no one: every reader of the marks
// checks that the slot leads to the buffer (reached, count_live_buffers, collector_marked), and
// the slots of a long range of such values (the lines of a file) are then read once, in node
// order, by count_live_buffers rather than out of order here. Only a handle at or past g_node_end
// gets no mark.
[[gnu::always_inline]] inline void mark_series_ref(uint32_t* ref) {
    Node n = *ref;
    if (!n) return;
    if (g_redirect) [[unlikely]] {
        Node to = redirect(n);
        if (to != n) *ref = n = to;
    }
    if (n < g_node_end) set_mark(n);
}

// True when marking the node would do nothing: no node is renumbered this cycle and it is
// marked already. Checked inline before the calls that most often meet such a node (the
// contexts of bound words), which then cost no call.
[[gnu::always_inline]] inline bool marked_already(Node n) { return !g_redirect && n < g_node_end && is_marked(n); }

void mark_block_ref(uint32_t* ref) {
    if (*ref && mark_node(ref)) push_series_cells(node_series(*ref));
}

void mark_hashtable_ref(uint32_t* ref) {
    if (*ref) hashtable_mark_ref(ref);
}

// A context node: the context cell's word table and values, and the owner cell after it. A node
// whose first cell is no context cell is marked as a plain block, so nothing in it is taken for
// a reference that is not one.
void mark_context_ref(uint32_t* ref) {
    if (!*ref || !mark_node(ref)) return;
    Series* s = node_series(*ref);
    if (s->unit() != 16) return;
    Cell* ctx = reinterpret_cast<Cell*>(s->data());
    if (s->size < 2 * sizeof(Cell) || !ctx->is(T_CONTEXT)) {
        push_series_cells(s);
        return;
    }
    // the word table and values words, by address as in mark_cell below
    mark_hashtable_ref(&ctx->data1);
    if (!(ctx->header & CELL_CTX_ON_STACK)) mark_block_ref(&ctx->data2);
    push_cells(ctx + 1, ctx + 2);
}

// A text value: its string and, for some kinds, a second series in word 3.
[[gnu::always_inline]] inline void mark_text(Cell* c) {
    mark_series_ref(&c->data2);
    if (c->data3) mark_series_ref(&c->data3);
}

// A word: the context it is bound to (a word bound with `self` leads to the object's context
// too: marked the same way).
[[gnu::always_inline]] inline void mark_word(Cell* c) {
    if (c->data1 && !marked_already(c->data1)) mark_context_ref(&c->data1);
}

constexpr uint64_t type_bit(TypeId t) { return uint64_t(1) << t; }
constexpr uint64_t TEXT_TYPES = type_bit(T_STRING) | type_bit(T_FILE) | type_bit(T_URL) | type_bit(T_TAG) |
                                type_bit(T_EMAIL) | type_bit(T_REF);
constexpr uint64_t WORD_TYPES = type_bit(T_WORD) | type_bit(T_SET_WORD) | type_bit(T_LIT_WORD) |
                                type_bit(T_GET_WORD) | type_bit(T_REFINEMENT);

// The marks take the address of the payload word that holds a handle, since compaction rewrites
// it in place; so this walk, alone with the layouts it follows (core/cell.h and each datatype's
// header), reads the raw payload words rather than the accessors, which return values.
void mark_cell(Cell* c) {
    switch (c->type()) {
    case T_BLOCK: case T_PAREN:
    case T_PATH: case T_LIT_PATH: case T_SET_PATH: case T_GET_PATH:
        mark_block_ref(&c->data2);
        break;
    case T_STRING: case T_FILE: case T_URL: case T_TAG: case T_EMAIL: case T_REF:
        mark_text(c);
        break;
    case T_SYMBOL:
        mark_series_ref(&c->data3);
        if (c->data2) mark_series_ref(&c->data2);
        break;
    case T_CONTEXT:
        mark_hashtable_ref(&c->data1);
        if (!(c->header & CELL_CTX_ON_STACK)) mark_block_ref(&c->data2);
        break;
    case T_WORD: case T_SET_WORD: case T_LIT_WORD: case T_GET_WORD: case T_REFINEMENT:
        mark_word(c);
        break;
    case T_NATIVE: case T_ACTION: case T_OP: {
        mark_block_ref(&c->data2);
        mark_block_ref(&c->data3);
        uint32_t source = (c->header & CELL_OP_TYPE_MASK) >> CELL_OP_TYPE_SHIFT;
        if (c->is(T_OP) && (source == T_FUNCTION || source == T_ROUTINE)) mark_context_ref(&c->data1);
        break;
    }
    case T_FUNCTION: case T_ROUTINE:
        mark_context_ref(&c->data1);
        mark_block_ref(&c->data2);
        mark_block_ref(&c->data3);
        break;
    case T_BITSET: case T_VECTOR: case T_BINARY:
        mark_series_ref(&c->data2);
        break;
    case T_OBJECT: case T_ERROR: case T_PORT:
        mark_context_ref(&c->data1);
        if (c->data3) mark_series_ref(&c->data3);
        break;
    case T_HASH: case T_MAP:
        mark_block_ref(&c->data2);
        mark_hashtable_ref(&c->data3);
        break;
    case T_HANDLE:
        if (int32_t(c->data3) >= 0) extres_mark(int32_t(c->data3));
        break;
    case T_IMAGE:
        if (c->data2) {
            mark_series_ref(&c->data2);
            image_mark(c);
        }
        break;
    case T_EVENT:
        if ((c->header & CELL_EVENT_FACE) && c->data2) mark_block_ref(&c->data2);
        break;
    default:
        break;
    }
}

// Types whose second payload word holds the node of a series of cells: marking one reads its
// buffer header.
constexpr uint64_t CELLS_IN_DATA2 =
    type_bit(T_BLOCK) | type_bit(T_PAREN) | type_bit(T_PATH) | type_bit(T_LIT_PATH) | type_bit(T_SET_PATH) |
    type_bit(T_GET_PATH) | type_bit(T_HASH) | type_bit(T_MAP);

inline uint32_t series_node_in(const Cell* c, uint64_t types) {
    return (types >> (c->type() & 63)) & 1 ? c->data2 : 0;
}

// A long range of block values has its buffers all over the heap: marking waits on a miss a value
// for its node slot, and one more for the buffer header. Those of the values further on are
// fetched ahead: the slot some cells ahead, the header (through the slot, in cache by then) half
// as far; nothing for a node marked already. Only slots of node frames in use are read.
constexpr ptrdiff_t SLOT_AHEAD = 16;
constexpr ptrdiff_t HEADER_AHEAD = 8;

inline void fetch_slot_ahead(const Cell* c) {
    Node n = series_node_in(c, CELLS_IN_DATA2);
    if (n && n < g_node_end && !is_marked(n)) __builtin_prefetch(&g_node_table[n]);
}

inline void fetch_header_ahead(const Cell* c) {
    Node n = series_node_in(c, CELLS_IN_DATA2);
    if (!n || n >= g_node_end || is_marked(n)) return;
    uintptr_t slot = g_node_table[n];
    if (slot && !(slot & 1)) __builtin_prefetch(reinterpret_cast<const void*>(slot));
}

// Types whose cells hold no reference the collector follows: mark_cell does nothing for them.
constexpr uint64_t PLAIN_TYPES =
    type_bit(T_NONE_ID) | type_bit(T_DATATYPE) | type_bit(T_UNSET) | type_bit(T_NONE) | type_bit(T_LOGIC) |
    type_bit(T_CHAR) | type_bit(T_INTEGER) | type_bit(T_FLOAT) | type_bit(T_TRIPLE) | type_bit(T_TYPESET) |
    type_bit(T_PAIR) | type_bit(T_PERCENT) | type_bit(T_TUPLE) | type_bit(T_TIME) | type_bit(T_DATE) |
    type_bit(T_MONEY) | type_bit(T_POINT2D) | type_bit(T_POINT3D);
// The types of mark_cell's first case: a block of cells in the second payload word.
constexpr uint64_t BLOCK_TYPES = type_bit(T_BLOCK) | type_bit(T_PAREN) | type_bit(T_PATH) | type_bit(T_LIT_PATH) |
                                 type_bit(T_SET_PATH) | type_bit(T_GET_PATH);

// The cells a range holds most (the lines of a file, the words and blocks of code, numbers) are
// marked inline, every other kind by mark_cell.
[[gnu::always_inline]] inline void mark_in_range(Cell* c) {
    uint32_t t = c->header & CELL_TYPE_MASK;
    uint64_t bit = t < 64 ? uint64_t(1) << t : 0;
    if (bit & TEXT_TYPES)
        mark_text(c);
    else if (bit & WORD_TYPES)
        mark_word(c);
    else if (bit & BLOCK_TYPES)
        mark_block_ref(&c->data2);
    else if (!(bit & PLAIN_TYPES))
        mark_cell(c);
}

// Marks the strings of the string cells from c on, up to the first cell of another type or
// `last`, and answers that cell: a long run of them (the lines of a file) then costs no type
// dispatch and no fetch ahead a cell (a string's buffer is not read). As mark_text, for a cycle
// that renumbers no node.
[[gnu::always_inline]] inline Cell* mark_string_run(Cell* c, Cell* last) {
    for (; c < last && (c->header & CELL_TYPE_MASK) == T_STRING; ++c) {
        Node n = c->data2;
        if (n && n < g_node_end) set_mark(n);
        if (c->data3) mark_series_ref(&c->data3);
    }
    return c;
}

void mark_range(Cell* first, Cell* last) {
    Cell* c = first;
    if (last - first > SLOT_AHEAD) {
        for (Cell* p = first; p < first + SLOT_AHEAD; ++p) fetch_slot_ahead(p);
        while (c + SLOT_AHEAD < last) {
            if ((c->header & CELL_TYPE_MASK) == T_STRING && !g_redirect) {
                Cell* run = c;
                c = mark_string_run(c, last - SLOT_AHEAD);
                // what the steps the run took would have fetched ahead, short of what the next
                // steps fetch (c + SLOT_AHEAD < last here, or the loop ends)
                for (Cell* p = std::max(c, run + SLOT_AHEAD); p < c + SLOT_AHEAD && p < last; ++p)
                    fetch_slot_ahead(p);
                for (Cell* p = std::max(c, run + HEADER_AHEAD); p < c + HEADER_AHEAD && p < last; ++p)
                    fetch_header_ahead(p);
                continue;
            }
            fetch_slot_ahead(c + SLOT_AHEAD);
            fetch_header_ahead(c + HEADER_AHEAD);
            mark_in_range(c);
            ++c;
        }
    }
    for (; c < last; ++c) mark_in_range(c);
}

void drain() {
    if (g_draining) return;
    g_draining = true;
    while (!g_work.empty()) {
        Range r = g_work.pop();
        mark_range(r.first, r.last);
    }
    g_draining = false;
}

// ---- Roots ---------------------------------------------------------------------------------------

void mark_call_stack() {
    if (!g_calls.bottom) return;
    for (CallFrame* f = g_calls.bottom; f < g_calls.top; ++f) {
        if (f->word_ctx) mark_context_ref(&f->word_ctx);
        if (f->func_ctx) {
            mark_context_ref(&f->func_ctx);
            // the saved frame word is a values node only for a context that keeps its values
            if (f->saved_fp && live_node(f->func_ctx)) {
                Series* s = node_series(f->func_ctx);
                if (s->unit() == 16 && !(context_cell(f->func_ctx)->header & CELL_CTX_ON_STACK))
                    mark_block_ref(&f->saved_fp);
            }
        }
        drain();
    }
}

void mark_roots() {
    mark_block_ref(&g_root_block);
    drain();
    mark_block_ref(&g_symbol_block);
    mark_hashtable_ref(&g_symbol_table);
    mark_hashtable_ref(&g_ownership_table);
    mark_series_ref(&g_data_stack_node);
    mark_series_ref(&g_call_stack_node);
    if (g_stack.bottom) push_cells(g_stack.bottom, g_stack.top);
    drain();
    mark_call_stack();
    mark_context_ref(&g_global_context);
    mark_block_ref(&g_slot_list);
    drain();
    for (Rooted* r = g_rooted_top; r; r = r->below) push_cells(&r->value, &r->value + 1);
    drain();
    for (uint32_t i = 0; i < g_callback_fill; ++i) {
        if (g_callbacks[i]) {
            g_callbacks[i]();
            drain();
        }
    }
}

// ---- Series-frame compaction ---------------------------------------------------------------------

inline Series* at(uint8_t* p) { return reinterpret_cast<Series*>(p); }
inline uint64_t footprint(const Series* s) { return uint64_t(s->size) + SERIES_OVERHEAD; }

// Gives back the node of a dead buffer of a frame (its own_node: a used slot, so its frame is in
// use). Frame order is node order of release: the free lists come out as one pass in frame order
// makes.
[[gnu::always_inline]] inline void free_dead_node(Node n) {
    free_node(g_node_frames_by_id[(n - 1) / NODES_PER_FRAME], n);
    g_collector_stats.nodes_freed++;
}

// Moves the run [src, src + len) to dst and points each buffer's node at its new address.
void move_run(uint8_t* src, uint64_t len, uint8_t* dst) {
    if (dst == src) return;
    std::memmove(dst, src, len);
    for (uint64_t off = 0; off < len;) {
        Series* s = at(dst + off);
        uintptr_t old = reinterpret_cast<uintptr_t>(src + off);
        if (s->node && s->node < g_node_end && g_node_table[s->node] == old) node_set_series(s->node, s);
        off += footprint(s);
    }
    g_collector_stats.bytes_moved += len;
}

// The series frames that hold buffers, by the address of their data (rebuilt each cycle by
// count_live_buffers).
struct Span {
    uint8_t* start;
    uint8_t* end;
    SeriesFrame* frame;
};
std::vector<Span>& g_spans = *new std::vector<Span>;

// The span a buffer address lies in, or null for a heap or big buffer.
const Span* span_of(const uint8_t* p) {
    auto after = std::upper_bound(g_spans.begin(), g_spans.end(), p,
                                  [](const uint8_t* a, const Span& b) { return a < b.start; });
    return after == g_spans.begin() || p >= (after - 1)->end ? nullptr : &*(after - 1);
}

// The live buffers of each frame that holds at most LISTED_MAX of them, in address order once
// count_live_buffers is done: such a frame (the one allocation filled since the last cycle, say)
// is compacted from this list, with no walk of its dead buffers (see slide_listed).
constexpr uint32_t LISTED_MAX = 64;
std::vector<Series*>& g_listed = *new std::vector<Series*>;
// While counting: the listed buffers with their frames, those of frames that turn out to hold more
// or to be all live among them.
struct Listed {
    Series* buffer;
    SeriesFrame* frame;
};
std::vector<Listed>& g_listing = *new std::vector<Listed>;

// Set when free_dead_nodes ran this cycle: every dead buffer of a frame has lost its node already.
bool g_dead_nodes_freed = false;

// For each node frame number: the marked nodes whose slots read as free (a mark set without a
// slot read), so that the used nodes the marking reached are its marks less these.
std::vector<uint32_t>& g_marked_free = *new std::vector<uint32_t>;

// Counts, for each series frame, the marked nodes whose slots lead into it (SeriesFrame::live), and
// lists the first LISTED_MAX of them. Each used slot leads to the start of a buffer of its own, so
// a frame whose count equals its buffers holds no dead buffer. The walk goes through the mark
// bitmap and the slots in node order (both read in sequence), where the compaction's walk of the
// headers would read the slot of every buffer out of order.
void count_live_buffers() {
    g_spans.clear();
    g_listed.clear();
    g_marked_free.assign(g_node_frames_by_id.size(), 0);
    for (SeriesFrame* f = g_memory.series_first; f; f = f->next) {
        f->live = 0;
        if (f->buffers) g_spans.push_back({f->data_start(), f->alloc, f});
    }
    if (g_spans.empty()) return;
    std::sort(g_spans.begin(), g_spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    // The span the last buffers fell in and its count since it came are kept in registers until
    // another span comes. While that span's buffers are still being listed, the bounds of the
    // quick test are left empty, so that each of its buffers takes the slower way that lists it.
    const Span* last = &g_spans[0];
    uint32_t count = 0;
    uint32_t listing = LISTED_MAX;   // buffers of the span still to list
    const uint8_t* lo = nullptr;
    const uint8_t* hi = nullptr;
    for (size_t w = 0; w < g_node_marks.size(); ++w) {
        uint64_t marks = g_marks[w];
        // 64 marked nodes in a row (the lines of a file, say) whose slots all lead into the span
        // of the buffers before them: counted without a look at each bit (a free or zero slot is
        // never inside a span). Not while the span's buffers are being listed (lo is null then).
        if (marks == ~uint64_t(0) && lo) {
            const uintptr_t* slots = g_node_table + (w << 6);
            uintptr_t base = reinterpret_cast<uintptr_t>(lo);
            uintptr_t width = uintptr_t(hi - lo);
            uint32_t inside = 0;
            for (int i = 0; i < 64; ++i) inside += slots[i] - base < width;
            if (inside == 64) {
                count += 64;
                continue;
            }
        }
        for (uint64_t bits = marks; bits; bits &= bits - 1) {
            Node n = Node((w << 6) | uint64_t(__builtin_ctzll(bits)));
            uintptr_t slot = g_node_table[n];
            if (!slot || (slot & 1)) [[unlikely]] {
                if (n) g_marked_free[(n - 1) / NODES_PER_FRAME]++;
                continue;
            }
            auto* p = reinterpret_cast<uint8_t*>(slot);
            if (p < lo || p >= hi) [[unlikely]] {
                if (p < last->start || p >= last->end) {
                    const Span* in = span_of(p);
                    if (!in) continue;   // a heap or big buffer
                    last->frame->live += count;
                    count = 0;
                    last = in;
                    listing = last->frame->live < LISTED_MAX ? LISTED_MAX - last->frame->live : 0;
                }
                if (listing) {
                    g_listing.push_back({at(p), last->frame});
                    --listing;
                }
                lo = listing ? nullptr : last->start;
                hi = listing ? nullptr : last->end;
            }
            ++count;
        }
    }
    last->frame->live += count;
    // only the frames compacted from the list keep theirs
    for (const Listed& l : g_listing)
        if (l.frame->live <= LISTED_MAX && l.frame->live != l.frame->buffers) g_listed.push_back(l.buffer);
    g_listing.clear();
    std::sort(g_listed.begin(), g_listed.end());
}

// Whether freeing the dead nodes from the slots pays this cycle: when the frames compacted from
// their lists (no more than LISTED_MAX live buffers, not all live) hold at least half the dead
// buffers. Otherwise most dead buffers lie in frames that are walked anyway, and the walk frees
// their nodes for less than a second pass over the slots would.
bool listed_frames_hold_most_dead() {
    uint64_t listed = 0;
    uint64_t all = 0;
    for (SeriesFrame* f = g_memory.series_first; f; f = f->next) {
        if (f->live >= f->buffers) continue;
        uint64_t dead = f->buffers - f->live;
        all += dead;
        if (f->live <= LISTED_MAX) listed += dead;
    }
    return listed * 2 >= all && listed != 0;
}

// Gives back the node of every dead buffer of a frame: a used slot that the marking did not reach
// and that leads into a series frame (a heap buffer is never swept; a big buffer's node goes with
// sweep_big_frames). The slots are read in node order, guided by the bitmap: a word of 64 marked
// nodes costs no slot read, and a node frame stops being read once its used nodes left unmarked
// were all met (none at all when the marking reached every one). The compaction then reads no dead buffer's header to free its node
// (its slot no longer leads to it), and a frame with few live buffers none at all. Each node
// frame's free list comes out in ascending node order. Not for a cycle that renumbers nodes: the
// old slots of moved nodes still lead to their buffers.
void free_dead_nodes() {
    if (g_spans.empty()) return;
    const Span* last = &g_spans[0];
    const uint8_t* lo = last->start;
    const uint8_t* hi = last->end;
    uint64_t freed = 0;
    // the bits of the nodes of [from, end) within their word of the bitmap
    auto range_of = [](Node from, Node end) {
        return (~uint64_t(0) << (from & 63)) & (~uint64_t(0) >> (63 - ((end - 1) & 63)));
    };
    auto bits_of = [&](Node from, Node end) { return g_marks[from >> 6] & range_of(from, end); };
    for (NodeFrame* f = g_memory.node_first; f; f = f->next) {
        // the used nodes the marking did not reach: the frame's used count less its marks on used
        // slots (a count above the slots, from a node taken and not yet set, only delays the stop)
        uint32_t marked = 0;
        for (Node end = f->first + f->count; end > f->first;) {
            Node from = std::max<Node>((end - 1) & ~Node(63), f->first);
            marked += uint32_t(__builtin_popcountll(bits_of(from, end)));
            end = from;
        }
        uint32_t live = marked - g_marked_free[(f->first - 1) / NODES_PER_FRAME];
        uint32_t unmarked = f->used >= live ? f->used - live : f->count;
        for (Node end = f->first + f->count; unmarked && end > f->first;) {
            // the nodes of [from, end) that share a word of the bitmap, highest first
            Node from = std::max<Node>((end - 1) & ~Node(63), f->first);
            uint64_t bits = ~bits_of(from, end) & range_of(from, end);
            Node w = from >> 6;
            end = from;
            while (bits) {
                unsigned b = 63u - unsigned(__builtin_clzll(bits));
                bits &= ~(uint64_t(1) << b);
                Node n = (w << 6) | b;
                uintptr_t slot = g_node_table[n];
                if (!slot || (slot & 1)) continue;
                --unmarked;
                auto* p = reinterpret_cast<const uint8_t*>(slot);
                if (p < lo || p >= hi) {
                    const Span* in = span_of(p);
                    if (!in) {
                        if (!unmarked) break;
                        continue;
                    }
                    lo = in->start;
                    hi = in->end;
                }
                free_node(f, n);
                ++freed;
                if (!unmarked) break;
            }
        }
    }
    g_collector_stats.nodes_freed += freed;
}

// A run of count live buffers moved by the compaction: to the end of the frame below, or down to
// dest in its own frame (dest and kept, the frame's buffers kept, moving on).
inline void place_run(uint8_t* run, uint64_t run_len, uint32_t count, bool to_below, SeriesFrame* below,
                      uint8_t*& dest, uint32_t& kept) {
    if (to_below) {
        move_run(run, run_len, below->alloc);
        below->alloc += run_len;
        below->buffers += count;
    } else {
        move_run(run, run_len, dest);
        dest += run_len;
        kept += count;
    }
}

// Frees the dead buffers of a frame and clears their node fields, so that from here on a buffer of
// the frame is live exactly when it has a node; answers the bytes the live ones take. When the dead
// nodes were freed already, the walk ends at the last live buffer, as slide_frame's does.
uint64_t free_dead_buffers(SeriesFrame* f) {
    uint64_t live = 0;
    uint32_t left = g_dead_nodes_freed ? f->live : UINT32_MAX;   // as in slide_frame
    for (uint8_t* p = f->data_start(); p < f->alloc && left;) {
        Series* s = at(p);
        uint64_t bytes = footprint(s);
        Node n = own_node(s);
        if (n && is_marked(n)) {
            live += bytes;
            --left;
        } else {
            if (n) free_dead_node(n);
            s->node = 0;
        }
        p += bytes;
    }
    return live;
}

// The live buffers of the frame slide down over the dead ones, in order; those that would land at
// `split` bytes from the data start or above go to the end of the frame below instead. With
// Cleared, the dead ones were freed already (free_dead_buffers) and a live one is one with a node.
// Once the dead nodes were freed before the compaction (free_dead_nodes), the walk ends at the last
// live buffer: what lies after it is dead and has no node left to free.
template <bool Cleared>
void slide_frame(SeriesFrame* f, SeriesFrame* below, uint64_t split) {
    auto live = [](Series* s) { return Cleared ? s->node != 0 : reached(s); };
    uint8_t* start = f->data_start();
    uint8_t* p = start;
    uint8_t* end = f->alloc;
    uint8_t* dest = p;  // everything in [dest, p) is free
    uint32_t kept = 0;  // buffers left in this frame
    uint32_t left = g_dead_nodes_freed ? f->live : UINT32_MAX;   // live buffers not yet met
    while (p < end && left) {
        Series* s = at(p);
        if constexpr (Cleared) {
            if (!s->node) {
                p += footprint(s);
                continue;
            }
        } else {
            Node n = own_node(s);
            if (!n || !is_marked(n)) {
                if (n) free_dead_node(n);
                p += footprint(s);
                continue;
            }
        }
        bool to_below = uint64_t(dest - start) >= split;
        uint8_t* run = p;
        uint64_t run_len = 0;
        uint32_t count = 0;
        while (p < end && count < left && live(at(p)) && (to_below || uint64_t(dest + run_len - start) < split)) {
            run_len += footprint(at(p));
            p += footprint(at(p));
            ++count;
        }
        left -= count;
        place_run(run, run_len, count, to_below, below, dest, kept);
    }
    f->alloc = dest;
    f->buffers = kept;
}

// As slide_frame, for a frame whose live buffers are listed (count of them from `live`, in address
// order) and whose dead ones have lost their nodes: no dead buffer is read. Each run of adjacent
// live buffers moves as one, and a buffer goes below exactly when slide_frame would send it there.
void slide_listed(SeriesFrame* f, SeriesFrame* below, uint64_t split, Series* const* live, uint32_t count) {
    uint8_t* start = f->data_start();
    uint8_t* dest = start;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count;) {
        auto* run = reinterpret_cast<uint8_t*>(live[i]);
        bool to_below = uint64_t(dest - start) >= split;
        uint64_t run_len = 0;
        uint32_t in_run = 0;
        // a later listed buffer lies after the run, so moving the run down overwrites none of them
        while (i < count && reinterpret_cast<uint8_t*>(live[i]) == run + run_len &&
               (to_below || uint64_t(dest + run_len - start) < split)) {
            run_len += footprint(live[i]);
            ++i;
            ++in_run;
        }
        place_run(run, run_len, in_run, to_below, below, dest, kept);
    }
    f->alloc = dest;
    f->buffers = kept;
}

// Compacts one frame: its live buffers slide down over the dead ones. When the frame before it in
// the list has at least SERIES_FRAME_MOVE_ROOM bytes of room, the last of the live buffers, as many
// as that room takes, go there instead: the frames linked first fill up and the last ones empty,
// at the cost of moving no more than the room filled (taking the first buffers instead would slide
// every buffer after them down too). A frame with no dead buffer moves only when all of it fits
// below: a part would just pass the room on to the frame after it (one hole low in a run of frames
// of long-lived data would move that much of every frame after it). A frame left empty leaves the
// list unless it is the last.
void compact_series_frame(SeriesFrame* f) {
    SeriesFrame* below = f->prev;
    uint64_t room = below ? uint64_t(below->end - below->alloc) : 0;
    bool into_below = below && room >= SERIES_FRAME_MOVE_ROOM;
    bool all_live = f->buffers != 0 && f->live == f->buffers;
    if (g_dead_nodes_freed && !all_live && f->live <= LISTED_MAX) {
        auto first = std::lower_bound(g_listed.begin(), g_listed.end(), at(f->data_start()));
        uint64_t live = 0;
        for (auto it = first; it != first + f->live; ++it) live += footprint(*it);
        uint64_t split = !into_below ? UINT64_MAX : live > room ? live - room : 0;
        slide_listed(f, below, split, g_listed.data() + (first - g_listed.begin()), f->live);
    } else if (!into_below) {
        // every buffer of the frame is in use and none goes below: nothing to free or move
        if (!all_live) slide_frame<false>(f, below, UINT64_MAX);
    } else if (all_live) {
        // only when all of it goes below: a part would leave as much room in this frame as it
        // fills below, and the frames after it, all live too, would each move that much again
        if (uint64_t(f->alloc - f->data_start()) <= room) slide_frame<false>(f, below, 0);
    } else {
        // where the live buffers that go below start, once slid: a first walk finds their bytes
        uint64_t live = free_dead_buffers(f);
        slide_frame<true>(f, below, live > room ? live - room : 0);
    }
    if (f->alloc == f->data_start() && f != g_memory.series_last) {
        series_frame_retire(f);
        g_collector_stats.frames_released++;
    }
}

void compact_series_frames() {
    for (SeriesFrame* f = g_memory.series_first; f;) {
        SeriesFrame* next = f->next;
        compact_series_frame(f);
        f = next;
    }
}

// ---- Node-frame evacuation -----------------------------------------------------------------------

// A frame with free nodes to receive evacuated ones: the current frame, else the next usable one,
// which becomes current.
NodeFrame* evacuation_target(const NodeFrame* source) {
    auto usable = [&](const NodeFrame* f) {
        return f && f != source && f->free_head != 0 && !f->evacuated && !evacuated_frame(f);
    };
    if (usable(g_memory.node_current)) return g_memory.node_current;
    for (NodeFrame* f = g_memory.node_current ? g_memory.node_current->next : nullptr; f; f = f->next)
        if (usable(f)) return g_memory.node_current = f;
    for (NodeFrame* f = g_memory.node_first; f; f = f->next)
        if (usable(f)) return g_memory.node_current = f;
    return nullptr;
}

// Moves every used node of the frame elsewhere. False when it had to stop early (no target, or
// the redirection table could not grow); the nodes moved so far stay moved and redirected.
bool evacuate(NodeFrame* source, std::vector<NodeFrame*>& targets) {
    for (Node old = source->first; old < source->first + source->count; ++old) {
        if (!node_slot_used(old)) continue;
        NodeFrame* t = evacuation_target(source);
        if (!t) return false;
        Node fresh = t->free_head;
        if (!intmap_put(g_redirect, old, fresh)) return false;
        t->free_head = Node(g_node_table[fresh] >> 1);
        t->used++;
        if (std::find(targets.begin(), targets.end(), t) == targets.end()) targets.push_back(t);
        Series* s = node_series(old);
        g_node_table[fresh] = g_node_table[old];
        if (s->node == old) s->node = fresh;
        // the old slot keeps leading to the buffer until the cycle ends: the sweep of weak
        // tables still looks records up by their old keys
        source->used--;
        g_moved.push_back(old);
        g_collector_stats.nodes_evacuated++;
    }
    return true;
}

// The old slots of moved nodes become free; a frame that was emptied whole is released next anyway.
void release_moved_slots() {
    for (Node old : g_moved) {
        NodeFrame* f = node_frame_of(old);
        if (f->evacuated) continue;
        f->used++;
        free_node(f, old);
    }
    g_moved.clear();
}

void node_frames_compact() {
    NodeFrame* current = g_memory.node_first;
    while (current && (current->free_head == 0 || current->evacuated)) current = current->next;
    if (!current) return;
    g_memory.node_current = current;
    uint64_t free = 0;
    for (NodeFrame* f = g_memory.node_first; f; f = f->next) free += f->count - f->used;

    constexpr uint32_t stable = (1u << (NODE_HISTORY_DEPTH + 1)) - 1;
    std::vector<NodeFrame*> targets;
    bool any = false;
    for (NodeFrame* f = g_memory.node_last; f; f = f->prev) {
        if ((f->history & stable) != stable || f->used >= NODE_EVACUATE_BELOW || free <= NODE_EVACUATE_FREE ||
            f == g_memory.node_current || f->evacuated)
            continue;
        if (std::find(targets.begin(), targets.end(), f) != targets.end()) continue;  // took nodes this cycle
        if (!g_redirect && !(g_redirect = intmap_make(20000))) break;
        g_evacuated.push_back(f);
        if (!evacuate(f, targets)) break;
        f->evacuated = 1;
        any = true;
        free -= NODES_PER_FRAME;
    }
    if (any) g_node_compactions++;
}

// ---- The cycle -------------------------------------------------------------------------------------

void run_cycle(bool may_renumber) {
    auto started = std::chrono::steady_clock::now();
    g_active = true;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    g_collector_stats.nodes_freed = 0;
    g_collector_stats.nodes_evacuated = 0;
    g_collector_stats.frames_released = 0;
    g_collector_stats.bytes_moved = 0;
    g_evacuated.clear();
    g_moved.clear();
    memory_released_forget();   // unreferenced, they are swept below
    sync_marks();

    if (may_renumber && g_node_evacuation_enabled) node_frames_compact();
    mark_roots();
    if (g_redirect) cycles_mark(redirect);
    // the ownership sweep keeps what surviving records hold, so resources are swept after it
    if (g_ownership_table) hashtable_sweep_int(g_ownership_table);
    extres_sweep();
    count_live_buffers();
    g_dead_nodes_freed = !g_redirect && listed_frames_hold_most_dead();
    if (g_dead_nodes_freed) free_dead_nodes();
    compact_series_frames();
    g_dead_nodes_freed = false;
    // a cycle an allocation ran keeps emptied frames for the allocation that follows; `recycle`
    // gives all of them back
    series_frames_keep_spare(!may_renumber);
    sweep_big_frames();
    node_free_queue_flush();
    release_moved_slots();
    // a cycle an allocation ran keeps empty node frames for the allocations that follow, as it
    // keeps series frames; `recycle` gives them back
    compact_node_frames(may_renumber ? 0 : g_collector_stats.nodes_freed);
    if (g_redirect) {
        intmap_free(g_redirect);
        g_redirect = nullptr;
    }
    g_evacuated.clear();
    std::fill(g_node_marks.begin(), g_node_marks.end(), 0);

    g_collector_cycles++;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    g_active = false;
    uint64_t ns = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - started).count());
    g_collector_stats.nanoseconds = ns;
    g_collector_stats.total_nanoseconds += ns;
}

} // namespace

// ---- Interface -------------------------------------------------------------------------------------

void collector_init() {
    const char* stress = std::getenv("KEL_GC_STRESS");
    g_collector_stress = stress && std::strcmp(stress, "1") == 0;
    g_collector_cycles = 0;
    g_node_compactions = 0;
    g_node_evacuation_enabled = true;
    g_collector_stats = CollectorStats{};
    g_collector_enabled = true;
}

void collector_run() {
    if (g_collector_enabled && !g_active) run_cycle(false);
}

void collector_cycle() {
    if (!g_active) run_cycle(true);
}

bool collector_active() { return g_active; }

// A cleared entry is taken again, so that registering and unregistering over a long run never
// uses the list up.
void collector_set_image_mark(ImageMarkFn fn) { g_image_mark = fn; }

bool collector_register(MarkCallback cb) {
    for (uint32_t i = 0; i < g_callback_fill; ++i) {
        if (!g_callbacks[i]) {
            g_callbacks[i] = cb;
            return true;
        }
    }
    if (g_callback_fill >= COLLECTOR_MAX_CALLBACKS) return false;
    g_callbacks[g_callback_fill++] = cb;
    return true;
}

void collector_unregister(MarkCallback cb) {
    for (uint32_t i = 0; i < g_callback_fill; ++i)
        if (g_callbacks[i] == cb) g_callbacks[i] = nullptr;
}

Cell collector_recycle() {
    collector_cycle();
    double used = memory_stats(nullptr, 1);
    return used > 2147483647.0 ? make_float(used) : make_integer(int32_t(used));
}

bool collector_mark_series(Node* ref) {
    sync_marks();
    return mark_node(ref);
}

void collector_mark_block_node(Node* ref) {
    sync_marks();
    mark_block_ref(ref);
    drain();
}

// the series node word by address, as in mark_cell
void collector_mark_block(Cell* block) { collector_mark_block_node(&block->data2); }

void collector_mark_context(Node* ref) {
    sync_marks();
    mark_context_ref(ref);
    drain();
}

void collector_mark_cells(Cell* first, Cell* last) {
    sync_marks();
    push_cells(first, last);
    drain();
}

void collector_unmark_node(Node n) { node_clear_mark(n); }

bool collector_marked(Node n) {
    sync_marks();
    n = redirect(n);
    return n && live_node(n) && is_marked(n);
}

Node collector_redirected(Node n) { return redirect(n); }

void node_free_queue_add(Node n) {
    if (!n) return;
    if (g_free_fill == NODE_FREE_QUEUE_SIZE) node_free_queue_flush();
    g_free_queue[g_free_fill++] = n;
}

// A node queued twice is freed once: its slot no longer reads as used after the first.
void node_free_queue_flush() {
    for (Node* p = g_free_queue; p < g_free_queue + g_free_fill; ++p) {
        NodeFrame* f = node_frame_of(*p);
        if (f && node_slot_used(*p)) {
            free_node(f, *p);
            g_collector_stats.nodes_freed++;
        }
    }
    g_free_fill = 0;
}

} // namespace kel
