// Memory manager and series basics: frames, thresholds, growth, copies, statistics.
#include "core/gc.h"
#include "core/hashing.h"
#include "core/memory.h"
#include "core/roots.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/unicode.h"
#include "datatypes/datatype.h"

#include "tests/unit/runtime_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace kel;

namespace {

class Memory : public test::RuntimeTest {
protected:
    // these tests look at frames and buffers directly: nothing may move under them
    void SetUp() override {
        RuntimeTest::SetUp();
        g_collector_enabled = false;
    }
};

bool in_series_frame(const Series* s) {
    for (SeriesFrame* f = g_memory.series_first; f; f = f->next) {
        auto* p = reinterpret_cast<const uint8_t*>(s);
        if (p >= f->data_start() && p < f->end) return true;
    }
    return false;
}

} // namespace

TEST_F(Memory, BigFrameThresholdBothSides) {
    struct Case { uint64_t bytes; bool big; };
    // needed = rounded size + 24; 2 MB or more goes to a big frame
    const Case cases[] = {{2097120, false}, {2097121, true}, {2097136, true}, {16, false}};
    for (const Case& c : cases) {
        Node n = alloc_bytes(c.bytes);
        Series* s = node_series(n);
        EXPECT_EQ(bool(s->flags & SER_BIG), c.big) << c.bytes;
        EXPECT_EQ(in_series_frame(s), !c.big) << c.bytes;
        EXPECT_EQ(s->node, n);
        EXPECT_EQ(s->size % SERIES_ROUNDING, 0u);
        EXPECT_GE(s->size, c.bytes);
    }
}

TEST_F(Memory, DefaultSizesAndMiddleHead) {
    EXPECT_EQ(node_series(alloc_bytes(0))->size, 16u);
    Series* s2 = node_series(alloc_units(0, 2));
    EXPECT_EQ(s2->size / s2->unit(), 8u);
    Series* s4 = node_series(alloc_units(0, 4));
    EXPECT_EQ(s4->size / s4->unit(), 4u);

    Series* m = node_series(alloc_series(32, 1, -1));
    EXPECT_EQ(m->head, 16u);
    EXPECT_EQ(m->tail, 16u);
    EXPECT_TRUE(m->flags & SER_MIDDLE_HEAD);
    EXPECT_TRUE(m->flags & SER_BASE);
    EXPECT_TRUE(m->flags & SER_IN_USE);

    Series* u = node_series(alloc_cells_unset(3));
    for (uint32_t i = 0; i < u->size / 16; ++i)
        EXPECT_EQ(reinterpret_cast<Cell*>(u->data())[i].type(), T_UNSET);
}

// Data sizes are rounded to 8 bytes only: buffers of odd lengths laid between others must leave
// every data area on an 8-byte boundary, and a head placed in the middle on a whole unit.
TEST_F(Memory, BuffersOfAnyLengthKeepDataAndHeadsAligned) {
    const uint32_t units[] = {1, 2, 4, 8, 16};
    for (uint32_t n = 1; n <= 40; ++n) {
        for (uint32_t unit : units) {
            for (int64_t offset : {int64_t(0), int64_t(-1)}) {
                Series* s = node_series(alloc_series(n, unit, offset));
                EXPECT_EQ(reinterpret_cast<uintptr_t>(s->data()) % 8, 0u) << n << " x " << unit;
                EXPECT_EQ(s->size % SERIES_ROUNDING, 0u);
                EXPECT_GE(s->size, uint64_t(n) * unit);
                EXPECT_EQ(s->head % unit, 0u) << n << " x " << unit << " middle " << (offset < 0);
                EXPECT_LE(s->head, s->size);
            }
        }
    }
}

TEST_F(Memory, ExpandDoublesAndAbandonsOldBuffer) {
    Node n = alloc_bytes(32);
    alloc_bytes(16);   // after it: no growing where it lies
    Series* s = node_series(n);
    std::memcpy(s->data(), "abcdefghij", 10);
    s->head = 2;
    s->tail = 10;
    s->flags |= SER_OWNED;
    Series* old = s;
    Series* fresh = expand_series_copy(s, 0);
    EXPECT_EQ(node_series(n), fresh);
    EXPECT_EQ(fresh->size, 64u);
    EXPECT_EQ(fresh->node, n);
    EXPECT_EQ(fresh->used(), 8u);
    EXPECT_EQ(std::memcmp(fresh->head_ptr(), "cdefghij", 8), 0);
    EXPECT_TRUE(fresh->flags & SER_OWNED);   // type-specific bits travel with the data
    EXPECT_EQ(old->node, 0u);
    EXPECT_FALSE(old->flags & SER_IN_USE);

    Series* filled = expand_series_filled(fresh, 128, 0xAB);
    for (uint32_t i = 64; i < 128; ++i) ASSERT_EQ(filled->data()[i], 0xAB);
}

// The last buffer of the current frame grows where it lies when the frame has the room and its
// kept bytes start at the data start: same address, the frame's free room moved by the growth
// only. Otherwise it moves, the used part to the new data start.
TEST_F(Memory, LastBufferOfTheFrameGrowsWhereItLies) {
    bool stress = g_collector_stress;
    g_collector_stress = false;   // a collection first could slide the buffer elsewhere
    struct Case { const char* what; uint32_t head; bool copy; bool other_after; uint64_t ask; bool in_place; };
    const Case cases[] = {
        {"copy, head at the start", 0, true, false, 256, true},
        {"copy, head inside", 8, true, false, 256, false},
        {"no copy", 8, false, false, 256, true},
        {"another buffer after it", 0, true, true, 256, false},
        {"as big as a big frame", 0, true, false, uint64_t(3) << 20, false},
    };
    for (const Case& c : cases) {
        Node n = alloc_series(64, 1, c.head);
        if (c.other_after) alloc_bytes(16);
        Series* s = node_series(n);
        for (uint32_t i = 0; i < 20; ++i) s->head_ptr()[i] = uint8_t('a' + i);
        s->tail = s->head + 20;
        s->flags |= SER_OWNED;
        SeriesFrame* f = g_memory.series_current;
        uint8_t* free_before = f->alloc;
        Series* grown = c.copy ? expand_series_copy(s, c.ask) : expand_series(s, c.ask);
        EXPECT_EQ(grown == s, c.in_place) << c.what;
        EXPECT_EQ(node_series(n), grown) << c.what;
        EXPECT_GE(grown->size, c.ask) << c.what;
        EXPECT_EQ(grown->head, 0u) << c.what;
        EXPECT_EQ(grown->used(), 20u) << c.what;
        EXPECT_TRUE(grown->flags & SER_OWNED) << c.what;
        EXPECT_TRUE(grown->flags & SER_IN_USE) << c.what;
        if (c.in_place) {
            EXPECT_EQ(f->alloc, free_before + (grown->size - 64)) << c.what;
            EXPECT_EQ(grown->end_ptr(), f->alloc) << c.what;
        }
        if (c.copy)
            EXPECT_EQ(std::string(reinterpret_cast<char*>(grown->data()), 20), "abcdefghijklmnopqrst") << c.what;
    }
    // a frame without the room: the buffer moves
    SeriesFrame* f = g_memory.series_current;
    Node last = alloc_bytes(64);
    Series* s = node_series(last);
    ASSERT_EQ(s->end_ptr(), f->alloc);
    Series* moved = expand_series_copy(s, uint64_t(f->end - f->alloc) + s->size + 16);
    EXPECT_NE(moved, s);
    // the grown buffers stay whole through a collection that compacts the frames
    uint32_t size = moved->size;
    Rooted keep(make_series(T_BINARY, last));
    collector_cycle();
    EXPECT_EQ(node_series(series_node(keep.get()))->size, size);
    g_collector_stress = stress;
}

TEST_F(Memory, BigBufferGrownByCopyKeepsEveryByteFromItsHead) {
    // big to big, the used part past the size that is made present in one call and starting
    // inside a page: every byte arrives, the new room is writable to its end
    Node n = alloc_bytes(3u << 20);
    Series* s = node_series(n);
    ASSERT_TRUE(s->flags & SER_BIG);
    for (uint32_t i = 0; i < s->size; ++i) s->data()[i] = uint8_t(i * 7 + (i >> 12));
    s->head = 5;
    s->tail = s->size;
    Series* fresh = expand_series_copy(s, uint64_t(7) << 20);
    ASSERT_TRUE(fresh->flags & SER_BIG);
    ASSERT_EQ(fresh->used(), (3u << 20) - 5);
    for (uint32_t i = 0; i < fresh->used(); ++i)
        ASSERT_EQ(fresh->data()[i], uint8_t((i + 5) * 7 + ((i + 5) >> 12))) << i;
    std::memset(fresh->data() + fresh->used(), 0x5A, fresh->size - fresh->used());
    EXPECT_EQ(fresh->data()[fresh->size - 1], 0x5A);
}

TEST_F(Memory, ReplacedBigBuffersGoBackAtTheNextAllocationWithCollectionOn) {
    // one big series grown (its old buffer left behind) and one dropped by its holder; both stay
    // mapped while collection is off, and go at the first allocation made with it on, before any
    // collection (so not under the stress mode, which collects before every allocation)
    bool stress = g_collector_stress;
    g_collector_stress = false;
    Node grown = alloc_bytes(3u << 20);
    node_series(grown)->tail = 3u << 20;
    stack_push(make_series(T_BINARY, grown));
    Node dropped = alloc_bytes(3u << 20);
    collector_cycle();   // `dropped` survives: collection is off until the cycle, nothing refers to it after
    dropped = alloc_bytes(3u << 20);
    Series* dropped_buffer = node_series(dropped);
    Series* old = node_series(grown);
    expand_series_copy(old, uint64_t(7) << 20);
    release_big_series(dropped);
    int64_t mapped = g_memory.total;
    uint32_t cycles = g_collector_cycles;
    alloc_bytes(64);
    EXPECT_EQ(g_memory.total, mapped);
    EXPECT_TRUE(node_slot_used(dropped));

    g_collector_enabled = true;
    alloc_bytes(64);
    g_collector_enabled = false;
    EXPECT_EQ(g_collector_cycles, cycles);
    EXPECT_LE(g_memory.total, mapped - 2 * (int64_t(3) << 20));
    // the node went back to its frame (the allocation just made may have taken it again)
    EXPECT_TRUE(!node_slot_used(dropped) || node_series(dropped) != dropped_buffer);
    for (BigFrame* f = g_memory.big_first; f; f = f->next) {
        EXPECT_NE(f->buffer(), old);
        EXPECT_NE(f->buffer(), dropped_buffer);
    }
    EXPECT_EQ(node_series(grown)->used(), 3u << 20);
    stack_pop();
    g_collector_stress = stress;
}

// A big series growing into bigger buffers adds data in use, not garbage: the growth runs no
// collection (a map or block grown from empty would otherwise collect at every doubling).
TEST_F(Memory, BigSeriesGrowthRunsNoCollection) {
    bool stress = g_collector_stress;
    g_collector_stress = false;
    g_collector_enabled = true;
    Node grown = alloc_bytes(3u << 20);
    node_series(grown)->tail = 3u << 20;
    stack_push(make_series(T_BINARY, grown));
    collector_cycle();
    uint32_t cycles = g_collector_cycles;
    for (uint64_t size = 6u << 20; size <= (uint64_t(48) << 20); size *= 2) {
        Series* s = expand_series_copy(node_series(grown), size);
        s->tail = uint32_t(size);
    }
    EXPECT_EQ(g_collector_cycles, cycles);
    EXPECT_EQ(node_series(grown)->used(), 48u << 20);
    g_collector_enabled = false;
    stack_pop();
    g_collector_stress = stress;
}

TEST_F(Memory, ExpandOfFixedBufferStaysOnTheHeap) {
    Node n = alloc_unmanaged_series(4, 16, 0);
    block_append(n, make_integer(7));
    int64_t heap = g_memory.heap_total;
    for (int i = 0; i < 20; ++i) block_append(n, make_integer(i));
    Series* s = node_series(n);
    EXPECT_TRUE(s->flags & SER_FIXED);
    EXPECT_EQ(s->length(), 21u);
    EXPECT_EQ(cell_integer(s->cell_at(0)), 7);
    EXPECT_EQ(cell_integer(s->cell_at(20)), 19);
    EXPECT_GT(g_memory.heap_total, heap);
    free_unmanaged_series(n);
}

TEST_F(Memory, CopiesTakeOnlyTypeBitsFromTheSource) {
    Node big = alloc_bytes(3 * 1024 * 1024);
    Series* b = node_series(big);
    b->flags |= SER_MARK | SER_OWNED;
    b->tail = 100;
    Node c = copy_series(b);
    Series* cs = node_series(c);
    EXPECT_TRUE(cs->flags & SER_BIG);          // its own allocation is big too
    EXPECT_FALSE(cs->flags & SER_MARK);
    EXPECT_TRUE(cs->flags & SER_OWNED);
    EXPECT_EQ(cs->used(), 100u);

    Node fixed = alloc_unmanaged_series(16, 1, 4);
    Series* f = node_series(fixed);
    std::memcpy(f->data(), "....wxyz", 8);
    f->tail = 8;
    Node fc = copy_series(f);
    Series* fcs = node_series(fc);
    EXPECT_FALSE(fcs->flags & SER_FIXED);
    EXPECT_TRUE(in_series_frame(fcs));
    EXPECT_EQ(std::memcmp(fcs->head_ptr(), "wxyz", 4), 0);
    free_unmanaged_series(fixed);
}

TEST_F(Memory, CopySeriesPartOfWideString) {
    Node n = alloc_units(8, 2);
    Series* s = node_series(n);
    const uint16_t units[] = {0x41, 0x3B1, 0x3B2, 0x3B3, 0x42};
    std::memcpy(s->data(), units, sizeof units);
    s->tail = sizeof units;
    s->flags |= SER_OWNED;
    Node part = copy_series_part(n, 1, 3);
    Series* p = node_series(part);
    EXPECT_EQ(p->unit(), 2u);
    EXPECT_EQ(p->used(), 6u);
    EXPECT_EQ(std::memcmp(p->head_ptr(), units + 1, 6), 0);
    EXPECT_FALSE(p->flags & SER_OWNED);
    // a part that runs past the tail is clipped to it
    EXPECT_EQ(node_series(copy_series_part(n, 4, 10))->used(), 2u);
}

TEST_F(Memory, CopySeriesPartCopiesEveryByteOfShortAndLongParts) {
    // parts of 0 to 40 bytes from several offsets (short ones are copied without memcpy, in
    // overlapping words): every byte of the part
    Node n = alloc_bytes(48);
    Series* s = node_series(n);
    for (uint32_t i = 0; i < 48; ++i) s->data()[i] = uint8_t(0x21 + i);
    s->tail = 48;
    for (uint32_t offset : {0u, 1u, 3u, 7u}) {
        for (uint32_t length = 0; length <= 40; ++length) {
            Node part = copy_series_part(n, offset, length);
            Series* p = node_series(part);
            ASSERT_EQ(p->used(), length) << offset << " " << length;
            for (uint32_t i = 0; i < length; ++i)
                ASSERT_EQ(p->head_ptr()[i], uint8_t(0x21 + offset + i)) << offset << " " << length << " at " << i;
        }
    }
}

TEST_F(Memory, CopySeriesPartsBetweenCuts) {
    // the parts between cuts `skip` units long, from a start position to the tail, in one- and
    // two-byte text; made once with nothing moving and once with a collection before every
    // allocation (the text and the block move while the parts are made)
    struct Case {
        std::u16string text;
        uint32_t unit, from;
        std::vector<uint32_t> cuts;
        uint32_t skip;
        std::vector<std::u16string> parts;
    };
    const Case cases[] = {
        {u"ab,cd,,e", 1, 0, {2, 5, 6}, 1, {u"ab", u"cd", u"", u"e"}},
        {u",a,", 1, 0, {0, 2}, 1, {u"", u"a", u""}},                // cuts at both ends
        {u"x--y--", 1, 0, {1, 4}, 2, {u"x", u"y", u""}},           // a cut that ends the text
        {u"a b c", 1, 2, {3}, 1, {u"b", u"c"}},                   // from a position
        {u"abc", 1, 9, {}, 1, {u""}},                               // a start past the tail
        {u"abc", 1, 0, {}, 1, {u"abc"}},                            // no cut: one copy of it all
        {u"\u03b1\u03b2 \u03b3", 2, 0, {2}, 1, {u"\u03b1\u03b2", u"\u03b3"}},   // wide text
        {u"this is a line of text longer than sixteen", 1, 0, {4, 7, 9, 14, 17}, 1,
         {u"this", u"is", u"a", u"line", u"of", u"text longer than sixteen"}},
    };
    for (bool stress : {false, true}) {
        for (const Case& c : cases) {
            Rooted text(make_series(T_STRING, alloc_units(c.text.size(), c.unit)));
            Series* s = node_series(series_node(text.get()));
            for (char16_t ch : c.text) unit_put(s->tail_ptr(), c.unit, ch), s->tail += c.unit;
            s->flags |= SER_OWNED;
            Rooted block(make_series(T_BLOCK, alloc_cells(c.cuts.size() + 1)));
            g_collector_enabled = g_collector_stress = stress;
            copy_series_parts(series_node(text.get()), c.from, c.cuts, c.skip, T_STRING | CELL_NEWLINE, series_node(block.get()));
            g_collector_enabled = g_collector_stress = false;
            Series* b = node_series(series_node(block.get()));
            ASSERT_EQ(b->length(), c.parts.size()) << stress;
            for (size_t k = 0; k < c.parts.size(); ++k) {
                const Cell* part = b->cell_at(uint32_t(k));
                EXPECT_EQ(part->header, uint32_t(T_STRING | CELL_NEWLINE));
                EXPECT_EQ(series_index(part), 0u);
                Series* p = node_series(series_node(part));
                EXPECT_NE(series_node(part), series_node(text.get()));
                EXPECT_EQ(p->unit(), c.unit);
                EXPECT_FALSE(p->flags & SER_OWNED);
                std::u16string got;
                for (uint32_t i = 0; i < p->length(); ++i) got.push_back(char16_t(unit_get(p->head_ptr() + i * c.unit, c.unit)));
                EXPECT_EQ(got, c.parts[k]) << "stress " << stress << " part " << k;
            }
        }
    }
}

TEST_F(Memory, SplitSeriesAtGivesThePiecesBetweenEveryPlaceOfTheUnit) {
    // text of each unit width and of lengths on both sides of the steps the search takes (16
    // units, 64, and the 512 past which a text is no line), the unit met at every place of a
    // period and at the last unit, split from several positions: the pieces as a plain scan
    // finds them. Wide text holds units whose low byte is the delimiter's. Made once with nothing
    // moving and once with a collection before every allocation.
    auto reference = [](const std::vector<uint32_t>& text, uint32_t from, uint32_t c) {
        std::vector<std::vector<uint32_t>> pieces(1);
        for (uint32_t i = std::min<uint32_t>(from, uint32_t(text.size())); i < text.size(); ++i) {
            if (text[i] == c) pieces.emplace_back();
            else pieces.back().push_back(text[i]);
        }
        return pieces;
    };
    const uint32_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 511, 512, 513, 600};
    const uint32_t periods[] = {1, 2, 7, 63, 64, 65, 1000};
    for (bool stress : {false, true}) {
        for (uint32_t unit : {1u, 2u, 4u}) {
            const uint32_t c = unit == 1 ? ' ' : unit == 2 ? 0x20AC : 0x1F600;
            const uint32_t other = unit == 1 ? 'a' : unit == 2 ? 0x0120 | (c & 0xFF) : 0x1F6FF & ~0xFFu;
            for (uint32_t length : lengths) {
                for (uint32_t period : periods) {
                    std::vector<uint32_t> text(length);
                    for (uint32_t i = 0; i < length; ++i)
                        text[i] = (i % period == period - 1 || i + 1 == length) ? c : other + (i & 3);
                    for (uint32_t from : {0u, 1u, 63u, 700u}) {
                        Rooted str(make_series(T_STRING, alloc_units(length, unit)));
                        Series* s = node_series(series_node(str.get()));
                        for (uint32_t u : text) unit_put(s->tail_ptr(), unit, u), s->tail += unit;
                        Rooted out(make_none());
                        g_collector_enabled = g_collector_stress = stress;
                        split_series_at(series_node(str.get()), from, c, T_STRING, out.get());
                        g_collector_enabled = g_collector_stress = false;
                        auto want = reference(text, from, c);
                        std::string what = "stress " + std::to_string(stress) + " unit " + std::to_string(unit) +
                                           " length " + std::to_string(length) + " period " +
                                           std::to_string(period) + " from " + std::to_string(from);
                        ASSERT_TRUE(out->is(T_BLOCK)) << what;
                        Series* b = node_series(series_node(out.get()));
                        ASSERT_EQ(b->length(), want.size()) << what;
                        for (size_t k = 0; k < want.size(); ++k) {
                            const Cell* piece = b->cell_at(uint32_t(k));
                            ASSERT_EQ(piece->header, uint32_t(T_STRING)) << what;
                            Series* p = node_series(series_node(piece));
                            ASSERT_EQ(p->unit(), unit) << what;
                            std::vector<uint32_t> got;
                            for (uint32_t i = 0; i < p->length(); ++i) got.push_back(unit_get(p->head_ptr() + i * unit, unit));
                            ASSERT_EQ(got, want[k]) << what << " piece " << k;
                        }
                    }
                }
            }
        }
    }
}

TEST_F(Memory, BlocksGrowByDoubling) {
    Node n = alloc_cells(2);
    std::vector<Series*> seen;
    for (int i = 0; i < 100; ++i) {
        Cell v = make_integer(i);
        v.header |= CELL_NEWLINE;
        block_append(n, v);
    }
    Series* s = node_series(n);
    EXPECT_EQ(s->length(), 100u);
    EXPECT_EQ(s->size, 128u * 16);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(cell_integer(s->cell_at(i)), i);
        ASSERT_TRUE(s->cell_at(i)->header & CELL_NEWLINE);
    }
    Cell c = make_integer(1);
    c.header |= CELL_NEWLINE;
    set_cell_type(&c, T_FLOAT);
    EXPECT_TRUE(c.header & CELL_NEWLINE);
    EXPECT_EQ(c.type(), T_FLOAT);
}

TEST_F(Memory, ReserveTailBytesGrowsToTwiceTheRequest) {
    Node n = alloc_bytes(16);
    uint8_t* p = reserve_tail_bytes(n, 100);
    std::memset(p, 1, 100);
    Series* s = node_series(n);
    EXPECT_EQ(s->size, 200u);   // 2 × 100 rounded to 8
    EXPECT_EQ(s->used(), 100u);
    reserve_tail_bytes(n, 8);
    EXPECT_EQ(node_series(n)->size, 200u);
}

TEST_F(Memory, NodeFramesFillReuseAndRelease) {
    NodeFrame* first = g_memory.node_first;
    std::vector<Node> nodes;
    uint32_t start_used = first->used;
    for (uint32_t i = start_used; i < NODES_PER_FRAME; ++i) nodes.push_back(alloc_node());
    EXPECT_EQ(first->used, NODES_PER_FRAME);
    EXPECT_EQ(first->free_head, 0u);
    Node extra = alloc_node();
    NodeFrame* second = node_frame_of(extra);
    ASSERT_NE(second, first);
    EXPECT_EQ(second->used, 1u);

    free_node(first, nodes[5]);
    g_memory.node_current = first;
    EXPECT_EQ(alloc_node(), nodes[5]);

    Node second_first = second->first;
    free_node(second, extra);
    compact_node_frames();
    EXPECT_EQ(g_memory.node_first, first);
    EXPECT_EQ(first->next, nullptr);   // the empty frame is released
    // its frame number is reused by the next frame, with fresh slots
    NodeFrame* again = node_frame_new();
    EXPECT_EQ(again->first, second_first);
    EXPECT_EQ(again->used, 0u);
    Node reused = alloc_node();
    EXPECT_EQ(node_frame_of(reused), again);   // the first frame is full
    EXPECT_EQ(g_node_table[reused], 0u);       // a reused slot starts cleared
    free_node(again, reused);
    for (Node n : nodes) free_node(first, n);
}

// A released frame leaves no slot that reads as used: the frame's slots end in partial pages it
// shares with its neighbours, and those are cleared for its own part while the neighbours' slots
// keep their values.
TEST_F(Memory, ReleasedNodeFrameLeavesNoUsedSlot) {
    NodeFrame* below = g_memory.node_last;
    std::vector<uintptr_t> below_slots(g_node_table + below->first, g_node_table + below->first + below->count);
    NodeFrame* f = node_frame_new();
    Node first = f->first, count = f->count;
    alignas(16) static Series fake{};
    for (Node n = first; n < first + count; ++n) node_set_series(n, &fake);
    ASSERT_TRUE(node_slot_used(first));
    ASSERT_TRUE(node_slot_used(first + count - 1));
    node_frame_free(f);
    uint32_t still_used = 0;
    for (Node n = first; n < first + count; ++n) still_used += node_slot_used(n) || g_node_table[n] != 0;
    EXPECT_EQ(still_used, 0u);
    EXPECT_TRUE(std::equal(below_slots.begin(), below_slots.end(), g_node_table + below->first));
}

TEST_F(Memory, StatisticsMatchTheFrames) {
    alloc_bytes(1000);
    alloc_bytes(3 * 1024 * 1024);
    double used = memory_stats(nullptr, 1);
    double expect = 0;
    for (NodeFrame* f = g_memory.node_first; f; f = f->next) expect += f->used * double(sizeof(uintptr_t));
    for (SeriesFrame* f = g_memory.series_first; f; f = f->next) expect += double(f->alloc - f->data_start());
    for (BigFrame* f = g_memory.big_first; f; f = f->next) expect += double(f->bytes);
    EXPECT_EQ(used, expect);

    Cell block = make_series(T_BLOCK, alloc_cells(8));
    memory_stats(&block, 2);
    Series* s = value_series(&block);
    ASSERT_EQ(s->length(), 5u);
    Cell* nodes = s->cell_at(0);
    ASSERT_EQ(nodes->type(), T_BLOCK);
    Series* ns = value_series(nodes);
    ASSERT_EQ(ns->length(), 1u);
    Series* row = value_series(ns->cell_at(0));
    EXPECT_EQ(cell_integer(row->cell_at(2)), int32_t(NODES_PER_FRAME));
    EXPECT_EQ(cell_integer(row->cell_at(0)) + cell_integer(row->cell_at(1)), int32_t(NODES_PER_FRAME));
    Series* bigs = value_series(s->cell_at(2));
    ASSERT_EQ(bigs->length(), 1u);
    EXPECT_GE(cell_integer(bigs->cell_at(0)), 3 * 1024 * 1024);
    EXPECT_TRUE(bigs->cell_at(0)->header & CELL_NEWLINE);
    EXPECT_EQ(s->cell_at(4)->type(), T_INTEGER);
}

// New frames go after the ones there are, wherever the system maps them: the frames linked first
// keep their place at the head of the list, where the collector gathers live data.
TEST_F(Memory, SeriesFramesGrowInTheOrderTheyAreLinked) {
    std::vector<SeriesFrame*> before;
    for (SeriesFrame* f = g_memory.series_first; f; f = f->next) before.push_back(f);
    for (int i = 0; i < 40; ++i) alloc_bytes(100000);   // 4 MB: needs new frames
    std::vector<SeriesFrame*> after;
    for (SeriesFrame* f = g_memory.series_first; f; f = f->next) {
        after.push_back(f);
        EXPECT_LE(f->alloc, f->end);
        EXPECT_EQ(f->next ? f->next->prev : g_memory.series_last, f);
    }
    ASSERT_GT(after.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
    EXPECT_EQ(g_memory.next_size, SERIES_FRAME_MAX);
}

// A frame whose room is below what a new frame is taken for holds small buffers but is never
// filled again: it must not keep the collector from running when the data is about to grow.
TEST_F(Memory, CollectionDueRunsEvenWhileAFrameHasALittleRoom) {
    g_collector_enabled = true;
    collector_cycle();
    // the current frame is left with 10 KB of room; a 20 KB buffer then opens a new frame
    SeriesFrame* f = g_memory.series_current;
    uint64_t room = uint64_t(f->end - f->alloc);
    if (room > (10u << 10) + SERIES_OVERHEAD + 16) alloc_bytes(room - (10u << 10) - SERIES_OVERHEAD);
    alloc_bytes(20u << 10);
    uint32_t cycles = g_collector_cycles;
    // 8 MB of garbage in 1 KB buffers, each of which the 10 KB room would take
    for (int i = 0; i < 8192 && g_collector_cycles == cycles; ++i) alloc_bytes(1000);
    g_collector_enabled = false;
    EXPECT_GT(g_collector_cycles, cycles);
}

// A collection that falls due while a table holds collection off (and so opens a new frame) runs
// at the first buffer after the hold that the frame current before it has no room for: not once
// the new frame has filled too. A cycle run by other means during the hold (which may let that
// frame go) leaves the frames as that cycle set them.
TEST_F(Memory, CollectionPutOffByAHoldRunsSoonAfterIt) {
    bool stress = g_collector_stress;
    g_collector_stress = false;
    for (bool cycle_in_hold : {false, true}) {
        g_collector_enabled = true;
        collector_cycle();
        memory_count_bytes_in_use(0);   // the pace taken from this cycle
        uint32_t cycles = g_collector_cycles;
        {
            CollectorHold hold;
            // garbage until a collection falls due and the frames are full (64 MB at most)
            for (int i = 0; i < 65536 && !g_collection_put_off; ++i) alloc_bytes(1000);
            ASSERT_TRUE(g_collection_put_off) << cycle_in_hold;
            EXPECT_EQ(g_collector_cycles, cycles) << cycle_in_hold;
            if (cycle_in_hold) collector_cycle();
        }
        EXPECT_FALSE(g_collection_put_off) << cycle_in_hold;
        bool linked = false;
        for (SeriesFrame* f = g_memory.series_first; f; f = f->next) linked |= f == g_memory.series_current;
        EXPECT_TRUE(linked) << cycle_in_hold;
        uint32_t after_hold = g_collector_cycles;
        int taken = 0;
        while (taken < 64 && g_collector_cycles == after_hold) {
            alloc_bytes(1000);
            ++taken;
        }
        g_collector_enabled = false;
        if (cycle_in_hold) {
            EXPECT_EQ(g_collector_cycles, after_hold);   // nothing is due so soon after that cycle
        } else {
            EXPECT_GT(g_collector_cycles, after_hold);
            EXPECT_LE(taken, 2);   // the frame current before the hold had room for none
        }
    }
    g_collector_stress = stress;
}

// Sizes are computed in 64 bits: a request that does not fit raises no-memory, which a try frame
// catches, and nothing is allocated for it.
TEST_F(Memory, OversizedRequestsRaiseNoMemory) {
    const Cell word{T_WORD, 0, 0, 0};
    Node block = alloc_cells(4);
    struct Case { const char* what; void (*run)(Node); };
    const Case cases[] = {
        {"units", [](Node) { alloc_series(uint64_t(1) << 32, 1, 0); }},
        {"units x unit", [](Node) { alloc_series(uint64_t(1) << 29, 16, 0); }},
        {"heap units", [](Node) { alloc_unmanaged_series(uint64_t(1) << 30, 16, 0); }},
        {"tail bytes", [](Node b) { reserve_tail_bytes(b, uint64_t(1) << 33); }},
        {"expand", [](Node b) { expand_series(node_series(b), uint64_t(1) << 40); }},
    };
    for (const Case& c : cases) {
        int64_t total = g_memory.total;
        bool finished = stack_try(&word, false, [&] { c.run(block); });
        ASSERT_FALSE(finished) << c.what;
        EXPECT_EQ(error_id_of(stack_top()), Err::NoMemory) << c.what;
        EXPECT_EQ(g_memory.total, total) << c.what;
        stack_reset();
    }
    EXPECT_EQ(node_series(block)->length(), 0u);
}

// A new buffer is never smaller than the bytes asked for, nor than the used part it takes over:
// a byte count that is not a whole number of units, or one below the used length, must not leave
// the tail past the end of the data.
TEST_F(Memory, ExpandNeverLeavesTheTailPastTheData) {
    struct Case { const char* what; uint32_t unit; uint32_t used; uint64_t ask; uint64_t at_least; };
    const Case cases[] = {
        {"34 bytes of 4-byte units", 4, 16, 34, 34},
        {"40 bytes of 16-byte units", 16, 16, 40, 40},
        {"below the used part", 16, 64, 16, 64},
        {"below the used part, no copy", 1, 48, 8, 48},
    };
    for (const Case& c : cases) {
        Node n = alloc_units(c.used / c.unit, c.unit);
        Series* s = node_series(n);
        for (uint32_t i = 0; i < c.used; ++i) s->data()[i] = uint8_t(i + 1);
        s->tail = c.used;
        bool copy = std::strstr(c.what, "no copy") == nullptr;
        Series* fresh = copy ? expand_series_copy(s, c.ask) : expand_series(s, c.ask);
        EXPECT_GE(fresh->size, c.at_least) << c.what;
        EXPECT_LE(fresh->tail, fresh->size) << c.what;
        EXPECT_EQ(fresh->used(), c.used) << c.what;
        if (copy) {
            for (uint32_t i = 0; i < c.used; ++i) ASSERT_EQ(fresh->data()[i], uint8_t(i + 1)) << c.what;
        }
    }
    // reserving bytes at the tail of a full buffer of 4-byte units
    Node wide = alloc_units(4, 4);
    node_series(wide)->tail = 16;
    reserve_tail_bytes(wide, 17);
    EXPECT_LE(node_series(wide)->tail, node_series(wide)->size);
    EXPECT_EQ(node_series(wide)->used(), 33u);
}

// Gathering statistics turns collection off for the walk; a failure while building the detailed
// block must not leave it off.
TEST_F(Memory, FailedStatisticsLeaveCollectionOn) {
    const Cell word{T_WORD, 0, 0, 0};
    // a full 2 GB block: appending to it would need a 4 GB buffer, which no size holds
    Node huge = alloc_cells(uint64_t(1) << 27);
    node_series(huge)->tail = node_series(huge)->size;
    Cell block = make_series(T_BLOCK, huge);
    g_collector_enabled = true;
    bool finished = stack_try(&word, false, [&] { memory_stats(&block, 2); });
    EXPECT_FALSE(finished);
    EXPECT_EQ(error_id_of(stack_top()), Err::NoMemory);
    stack_reset();
    EXPECT_TRUE(g_collector_enabled);
    g_collector_enabled = false;
    node_series(huge)->tail = 0;
}

TEST_F(Memory, ExpandFilledFillsEverythingPastTheUsedPart) {
    // a buffer whose used part starts inside its data: the used part moves to the new data start
    for (uint32_t offset : {0u, 16u, 48u}) {
        Node n = alloc_series(64, 1, offset);
        Series* s = node_series(n);
        std::memset(s->data(), 0x33, s->size);
        for (uint32_t i = 0; i < 8; ++i) s->data()[offset + i] = uint8_t('a' + i);
        s->tail = offset + 8;
        s = expand_series_filled(s, 256, 0x77);
        ASSERT_EQ(s->head, 0u);
        ASSERT_EQ(s->used(), 8u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(s->data()), 8), "abcdefgh");
        uint32_t stale = 0;
        for (uint32_t i = 8; i < s->size; ++i) stale += s->data()[i] != 0x77;
        EXPECT_EQ(stale, 0u) << "offset " << offset;
    }
}

// A trimmed big series keeps its data from head to tail and no page past the one its tail lies
// in; the pages given back leave the count of mapped bytes, and the frame, once dead, goes back
// whole at its new size. A buffer of a series frame, or one with no whole page past its tail,
// stays as it was.
TEST_F(Memory, TrimGivesBackThePagesPastTheTail) {
    struct Case {
        uint64_t units;
        uint32_t unit;
        uint32_t head, tail;   // bytes; tail UINT32_MAX: the buffer's size
        bool shrinks;
    };
    const Case cases[] = {
        {3u << 20, 1, 0, 100, true},
        {(3u << 20) / 16, 16, 0, (1u << 20) + 16, true},   // cells
        {3u << 20, 1, 5000, 5001, true},                    // the room before the head stays
        {3u << 20, 1, 0, UINT32_MAX, false},                // full
        {1000, 1, 0, 10, false},                            // in a series frame
    };
    for (const Case& c : cases) {
        int64_t mapped_before = g_memory.total;
        Node n = alloc_series(c.units, c.unit, 0);
        Series* s = node_series(n);
        uint32_t tail = c.tail == UINT32_MAX ? s->size : c.tail;
        for (uint32_t i = c.head; i < tail; ++i) s->data()[i] = uint8_t(i * 13 + 1);
        s->head = c.head;
        s->tail = tail;
        uint32_t size = s->size;
        int64_t mapped = g_memory.total;
        double in_use = memory_stats(nullptr, 1);
        series_trim(n);
        s = node_series(n);
        SCOPED_TRACE(testing::Message() << c.units << "x" << c.unit << " tail " << tail);
        EXPECT_EQ(s->head, c.head);
        EXPECT_EQ(s->tail, tail);
        EXPECT_GE(s->size, tail);
        EXPECT_EQ(s->size % (c.shrinks ? 16 : SERIES_ROUNDING), 0u);
        EXPECT_EQ(s->size < size, c.shrinks);
        if (!c.shrinks) EXPECT_EQ(s->size, size);
        EXPECT_EQ(g_memory.total < mapped, c.shrinks);
        if (c.shrinks) {
            EXPECT_LT(uint64_t(s->size) - tail, PAGE_SIZE_BYTES + 16);
            // whole pages, those past the one the tail lies in
            uint64_t freed = uint64_t(mapped - g_memory.total);
            EXPECT_EQ(freed % PAGE_SIZE_BYTES, 0u);
            EXPECT_LT(std::max(freed, uint64_t(size - s->size)) - std::min(freed, uint64_t(size - s->size)),
                      PAGE_SIZE_BYTES);
        }
        EXPECT_EQ(in_use - memory_stats(nullptr, 1), double(size - s->size));
        for (uint32_t i = c.head; i < tail; ++i) ASSERT_EQ(s->data()[i], uint8_t(i * 13 + 1)) << i;
        if (s->size > tail) s->data()[s->size - 1] = 0x5A;   // the room kept is writable to its end
        // grown again by copy: every byte from the head arrives
        Series* grown = expand_series_copy(s, uint64_t(s->size) * 2);
        ASSERT_EQ(grown->used(), tail - c.head);
        for (uint32_t i = 0; i < grown->used(); ++i) ASSERT_EQ(grown->data()[i], uint8_t((i + c.head) * 13 + 1)) << i;
        // dead, it goes back: the big frames map no more than before it was made
        g_collector_enabled = true;
        collector_cycle();
        g_collector_enabled = false;
        if (c.units * c.unit >= (1u << 20)) EXPECT_LE(g_memory.total, mapped_before);
    }
}

// A series grown by a maker that knows it stays in use counts toward the data in use: growing a
// small block into a big one makes no collection due, where the same growth of any other series
// is an allocation like the rest.
TEST_F(Memory, GrowthKeptInUseMakesNoCollectionDue) {
    bool stress = g_collector_stress;
    g_collector_stress = false;
    for (bool in_use : {true, false}) {
        g_collector_enabled = true;
        Node n = alloc_cells(4);
        block_append(n, make_integer(7));
        Rooted hold(make_series(T_BLOCK, n));
        collector_cycle();
        memory_count_bytes_in_use(0);   // the pace taken from this cycle
        uint32_t cycles = g_collector_cycles;
        uint64_t bytes = uint64_t(64) << 20;   // far past the room before the next collection
        Series* s = node_series(n);
        s = in_use ? expand_series_in_use(s, bytes) : expand_series_copy(s, bytes);
        g_collector_enabled = false;
        EXPECT_EQ(g_collector_cycles == cycles, in_use) << in_use;
        s = node_series(n);
        EXPECT_GE(s->size, bytes);
        EXPECT_EQ(s->length(), 1u);
        EXPECT_EQ(cell_integer(s->cell_at(0)), 7);
    }
    g_collector_stress = stress;
}

// ASCII pieces become strings appended to a block in their order, each in a buffer sized as a
// string made from that text is (its bytes rounded up, 8 at least) and led to by its own node; the
// bytes answered are those buffers'. Laid in runs when the current frames have the room, one at a
// time the general way when they do not: a frame left with little room, a piece larger than a
// run, a collection forced before every allocation.
TEST_F(Memory, AsciiPiecesBecomeStringsOfABlock) {
    struct Case {
        const char* name;
        std::vector<uint32_t> lengths;
        uint64_t frame_room;   // bytes left in the current frame first (0: as it is)
        bool stress;
    };
    std::vector<uint32_t> many(3000, 40);
    for (size_t i = 0; i < many.size(); i += 7) many[i] = uint32_t(i % 23);
    const Case cases[] = {
        {"none", {}, 0, false},
        {"empty and short", {0, 1, 7, 8, 9, 16, 17}, 0, false},
        {"more than one run", many, 0, false},
        {"a piece larger than a run", {5, 70000, 3}, 0, false},
        {"a frame with little room", many, 3000, false},
        {"a collection at every allocation", {0, 3, 40, 40, 100}, 0, true},
    };
    bool stress = g_collector_stress;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        std::vector<TextPiece> pieces;
        for (uint32_t len : c.lengths) {
            text.push_back('\n');   // bytes between the pieces belong to none
            pieces.push_back({uint32_t(text.size()), len});
            for (uint32_t i = 0; i < len; ++i) text.push_back(char((text.size() * 31 + len) % 128));
        }
        Node block = alloc_cells(2);
        block_append(block, make_integer(-1));
        Rooted hold(make_series(T_BLOCK, block));
        if (c.frame_room) {
            SeriesFrame* f = g_memory.series_current;
            uint64_t room = uint64_t(f->end - f->alloc);
            if (room > c.frame_room + SERIES_OVERHEAD) alloc_bytes(room - c.frame_room - SERIES_OVERHEAD);
        }
        g_collector_stress = c.stress;
        g_collector_enabled = c.stress;
        uint64_t made = block_append_ascii(block, reinterpret_cast<const uint8_t*>(text.data()), pieces.data(),
                                           uint32_t(pieces.size()));
        g_collector_stress = stress;
        g_collector_enabled = false;
        Series* b = node_series(block);
        ASSERT_EQ(b->length(), pieces.size() + 1);
        EXPECT_EQ(cell_integer(b->cell_at(0)), -1);
        uint64_t expected = 0;
        for (size_t k = 0; k < pieces.size(); ++k) {
            const Cell* cell = b->cell_at(uint32_t(k + 1));
            ASSERT_EQ(cell->header, uint32_t(T_STRING)) << k;
            ASSERT_EQ(series_index(cell), 0u) << k;
            Node n = series_node(cell);
            ASSERT_TRUE(node_slot_used(n)) << k;
            const Series* s = node_series(n);
            uint32_t len = pieces[k].length;
            uint32_t size = (std::max(len, 1u) + 7) & ~7u;
            EXPECT_EQ(s->node, n) << k;
            EXPECT_EQ(s->unit(), 1u) << k;
            EXPECT_EQ(s->size, size) << k;
            EXPECT_EQ(s->head, 0u) << k;
            EXPECT_EQ(s->tail, len) << k;
            EXPECT_EQ(s->flags & ~SER_UNIT_MASK, uint32_t(SER_IN_USE | SER_BASE)) << k;
            ASSERT_EQ(std::memcmp(const_cast<Series*>(s)->data(), text.data() + pieces[k].offset, len), 0) << k;
            expected += size + SERIES_OVERHEAD;
        }
        EXPECT_EQ(made, expected);
    }
}
