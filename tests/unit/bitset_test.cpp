// bitset! and vector! editing actions as their owner sees them: every action reports its word pair
// through the owner's deep-change notification, with the index and part it concerns, and a call
// that fails reports nothing.
#include "core/context.h"
#include "core/errors.h"
#include "core/ownership.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "datatypes/bitset.h"
#include "datatypes/datatype.h"
#include "datatypes/vector.h"

#include "tests/unit/owner_notice_fixture.h"
#include "tests/unit/runtime_fixture.h"
#include "tests/unit/test_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kel;
using test::block;
using test::keep;

namespace {

// One owner notification as recorded: the spelling of the action word, the index and part it was
// sent with, and whether a new value pointer came with it.
struct Notice {
    std::string action;
    int32_t index;
    int32_t part;
    bool has_value;
};
// Filled by record_notice and emptied by the tests before each action, so each expectation sees
// only the pair that one action sent.
std::vector<Notice> g_notices;

// Reads the symbol's name series unit by unit, at the series' own unit width, and narrows each
// unit to one char to build the spelling compared in the expectations.
std::string spelling(uint32_t symbol) {
    Cell* s = symbol_get(symbol);
    Series* text = node_series(s->data2);
    std::string out;
    for (uint32_t i = 0; i < text->length(); ++i) out.push_back(char(unit_get(text->head_ptr() + i * text->unit(), text->unit())));
    return out;
}

// Of the callback's arguments only the action, the new value, the index and the part are recorded;
// has_value is just whether new_value was non-null, so clear's notices read false.
void record_notice(const Cell*, const Cell*, const Cell*, const Cell* action, const Cell* new_value,
                   int32_t index, int32_t part) {
    g_notices.push_back({spelling(action->data2), index, part, new_value != nullptr});
}

// The fixture is parameterised on record_notice and g_notices, which ties the owner's deep-change
// callback to this file's log.
class EditNotices : public test::OwnerNoticeTest<record_notice, g_notices> {
protected:
    // Makes the value (kept on the data stack) owned by a reactive object under the word `field`.
    // The value is kept before anything allocates.
    Cell& owned(const Cell& value) {
        Cell& v = keep(value);
        Cell& obj = test::reactive_owner();
        // The owning word is a plain word! of the symbol field, made with uint32_t(-1) as its last
        // field.
        Cell word = make_cell(T_WORD, 0, symbol_make("field"), uint32_t(-1));
        // After this call v has an owner and the flag set on it, so edits made through copies of v
        // on the stack report to obj.
        set_owner_and_flag(&v, &obj, &word);
        return v;
    }
};

// Makes a value through the type's make action: a none prototype and the spec are pushed, the
// action writes its result into the prototype slot, and that cell is copied out before both slots
// are popped.
Cell make_value(TypeId type, const Cell& spec) {
    Cell* proto = stack_push(make_none());
    Cell* s = stack_push(spec);
    action_impl<A_MAKE>(type)(proto, s, type);
    Cell out = *proto;
    stack_pop(2);
    return out;
}

// Formats each notice as "action index part"; a notice {"insert", -1, 1} becomes "insert -1 1",
// which is the form the expected Words lists use.
std::vector<std::string> words() {
    std::vector<std::string> out;
    for (const Notice& n : g_notices) out.push_back(n.action + " " + std::to_string(n.index) + " " + std::to_string(n.part));
    return out;
}
using Words = std::vector<std::string>;

TEST_F(EditNotices, BitsetActionsReportTheirWordPairs) {
    // The bitset is made from the block [1 2] and owned before the stack copies are taken, so the
    // edits made through b reach the owner.
    Cell& bits = owned(make_value(T_BITSET, block({make_integer(1), make_integer(2)})));
    Cell* b = stack_push(bits);
    Cell* v = stack_push(make_integer(20));
    // Appending 20 sends a pair: the first notice carries index -1 and the new value, and the
    // second carries index 3.
    action_impl<A_APPEND>(T_BITSET)(b, v, -1, false, 1, true);
    EXPECT_EQ(words(), (Words{"insert -1 1", "inserted 3 1"}));
    EXPECT_TRUE(g_notices[0].has_value);

    g_notices.clear();
    *b = bits;
    Cell* t = stack_push(make_logic(false));
    action_impl<A_POKE>(T_BITSET)(b, 2, t);
    EXPECT_EQ(words(), (Words{"poke 2 1", "poked 2 1"}));

    g_notices.clear();
    *b = bits;
    // v still holds the integer 20 and is passed as remove's third argument; its pair is -1 then
    // 3, with part 1.
    action_impl<A_REMOVE>(T_BITSET)(b, nullptr, v);
    EXPECT_EQ(words(), (Words{"remove -1 1", "removed 3 1"}));

    g_notices.clear();
    *b = bits;
    action_impl<A_CLEAR>(T_BITSET)(b);
    EXPECT_EQ(words(), (Words{"clear -1 -1", "cleared -1 -1"}));
    EXPECT_FALSE(g_notices[0].has_value);
}

TEST_F(EditNotices, FailedBitsetEditReportsNothing) {
    // The bitset is made from the integer 8, and the block [3 -1] mixes a valid bit with a
    // negative one.
    Cell& bits = owned(make_value(T_BITSET, make_integer(8)));
    Cell bad = block({make_integer(3), make_integer(-1)});
    Cell* b = stack_push(bits);
    Cell* v = stack_push(bad);
    EXPECT_EQ(test::raised([&] { action_impl<A_APPEND>(T_BITSET)(b, v, -1, false, 1, true); }), Err::OutOfRange);
    EXPECT_EQ(test::raised([&] { action_impl<A_REMOVE>(T_BITSET)(b, nullptr, v); }), Err::OutOfRange);
    EXPECT_TRUE(g_notices.empty());
    // The first byte is still zero, so the 3 that comes before the refused -1 was not set either:
    // a failed append changes nothing and reports nothing.
    EXPECT_EQ(bitset_bits(&bits)[0], 0);
}

// The test is table-driven: each row puts the same three elements back, sets the head index and
// runs one action with the two stack arguments it needs.
TEST_F(EditNotices, VectorActionsReportTheirWordPairs) {
    Cell& vec = owned(make_value(T_VECTOR, block({make_integer(1), make_integer(2), make_integer(3)})));
    Cell* s = stack_push(vec);
    Cell* v = stack_push(block({make_integer(7), make_integer(8)}));
    Cell* n = stack_push(make_integer(2));
    // index is written into the stack cell's data1 as the series head; v holds the block [7 8] and
    // n holds the integer 2 for the rows that take a count or a value.
    struct Row {
        const char* name;
        void (*run)(Cell* s, Cell* v, Cell* n);
        uint32_t index;
        Words expected;
    };
    const Row rows[] = {
        {"append", [](Cell* s, Cell* v, Cell*) { action_impl<A_APPEND>(T_VECTOR)(s, v, -1, false, 1, true); }, 0,
         {"append 3 2", "appended 3 2"}},
        {"insert", [](Cell* s, Cell* v, Cell*) { action_impl<A_INSERT>(T_VECTOR)(s, v, -1, false, 2, false); }, 1,
         {"insert 1 4", "inserted 1 4"}},
        {"change", [](Cell* s, Cell* v, Cell*) { action_impl<A_CHANGE>(T_VECTOR)(s, v, -1, false, 1); }, 1,
         {"change 1 2", "changed 1 2"}},
        {"poke", [](Cell* s, Cell*, Cell* n) { action_impl<A_POKE>(T_VECTOR)(s, 2, n); }, 0,
         {"poke 1 1", "poked 1 1"}},
        {"remove", [](Cell* s, Cell*, Cell* n) { action_impl<A_REMOVE>(T_VECTOR)(s, n, nullptr); }, 1,
         {"remove 1 2", "removed 1 2"}},
        {"sort", [](Cell* s, Cell*, Cell*) { action_impl<A_SORT>(T_VECTOR)(s, SortOpts{}); }, 0,
         {"sort 0 3", "sorted 0 3"}},
        {"reverse", [](Cell* s, Cell*, Cell*) { action_impl<A_REVERSE>(T_VECTOR)(s, nullptr, nullptr); }, 0,
         {"reverse 0 3", "reversed 0 3"}},
        {"take", [](Cell* s, Cell*, Cell*) { action_impl<A_TAKE>(T_VECTOR)(s, nullptr, false, false); }, 2,
         {"take 2 1", "taken 2 1"}},
        {"clear", [](Cell* s, Cell*, Cell*) { action_impl<A_CLEAR>(T_VECTOR)(s); }, 1,
         {"clear 1 2", "cleared 1 2"}},
    };
    for (const Row& r : rows) {
        // each row starts from the three elements 1 2 3
        Series* buf = value_series(&vec);
        // Moving the tail back to the head empties the buffer in place, so the vector keeps its
        // node and its owner while it is refilled.
        buf->tail = buf->head;
        for (int32_t i = 1; i <= 3; ++i) vector_append_int32(&vec, i);
        g_notices.clear();
        *s = vec;
        // In the insert row, for example, the head is 1 and the block [7 8] is inserted twice, so
        // the pair reports index 1 and part 4.
        s->data1 = r.index;
        r.run(s, v, n);
        EXPECT_EQ(words(), r.expected) << r.name;
    }
}

TEST_F(EditNotices, RefusedVectorEditReportsNothing) {
    // The vector starts as [1], and the appended block has a string after a valid integer.
    Cell& vec = owned(make_value(T_VECTOR, block({make_integer(1)})));
    Cell* s = stack_push(vec);
    Cell* v = stack_push(block({make_integer(2), make_series(T_STRING, alloc_bytes(1))}));
    EXPECT_EQ(test::raised([&] { action_impl<A_APPEND>(T_VECTOR)(s, v, -1, false, 1, true); }), Err::InvalidType);
    EXPECT_EQ(test::raised([&] { action_impl<A_CHANGE>(T_VECTOR)(s, v, -1, false, 1); }), Err::InvalidType);
    Cell* f = stack_push(make_float(1.5));
    EXPECT_EQ(test::raised([&] { action_impl<A_POKE>(T_VECTOR)(s, 1, f); }), Err::InvalidArg);
    EXPECT_TRUE(g_notices.empty());
    // The length is still 1, so the 2 that comes before the string was not appended when append
    // raised InvalidType.
    EXPECT_EQ(vector_length(&vec), 1);
}

} // namespace
