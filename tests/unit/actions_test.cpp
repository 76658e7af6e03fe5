// The action entry layer: entries called as the interpreter calls them (arguments in a frame,
// refinement indices), the unsupported-action and path errors, and the fast paths.
#include "core/context.h"
#include "core/errors.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "datatypes/block.h"
#include "datatypes/scalars.h"
#include "datatypes/string.h"
#include "evaluator/actions.h"
#include "environment_fixture.h"
#include "runtime_fixture.h"
#include "test_values.h"

#include <cstring>
#include <string>
#include <vector>

namespace kel {
namespace {

using test::raised;

using test::keep;

class Actions : public test::RuntimeTest {};

// Calls action entry A with the argument cells in a fresh frame and the refinement indices;
// returns the frame's result.
Cell call(Action a, std::vector<Cell> args, std::vector<int32_t> refinements = {}) {
    Cell* saved = g_stack.arguments;
    Cell* base = g_stack.top;
    for (const Cell& c : args) stack_push(c);
    g_stack.arguments = base;
    refinements.resize(8, -1);
    g_action_entries[a - 1](false, refinements.data());
    Cell result = *base;
    g_stack.arguments = saved;
    g_stack.top = base;
    return result;
}

std::string text(const Cell& str) {
    std::string s;
    for (uint32_t cp : test::code_points(str)) s += char(cp);
    return s;
}

TEST_F(Actions, EntriesReadArgumentsAndRefinements) {
    EXPECT_EQ(integer_get_cell(&keep(call(A_ADD, {make_integer(2), make_integer(3)}))), 5);
    // round/to 17 5: the /to argument stands at frame index 1
    Cell r = call(A_ROUND, {make_integer(17), make_integer(5)}, {1});
    EXPECT_EQ(integer_get_cell(&r), 15);
    // round/even/to 25 10: /to first in the spec, /even second
    r = call(A_ROUND, {make_integer(25), make_integer(10)}, {1, 2});
    EXPECT_EQ(integer_get_cell(&r), 20);
    r = call(A_EVEN_Q, {make_integer(4)});
    EXPECT_TRUE(r.is(T_LOGIC) && logic_get(&r));
    r = call(A_LENGTH_Q, {make_none()});
    EXPECT_TRUE(r.is(T_NONE));
    // make and to dispatch on the datatype they are given
    r = call(A_TO, {make_datatype(T_INTEGER), make_float(-2.9)});
    EXPECT_TRUE(r.is(T_INTEGER));
    EXPECT_EQ(integer_get_cell(&r), -2);
}

TEST_F(Actions, FormAndMoldEntriesCutToTheLimit) {
    Cell& s = keep(call(A_FORM, {make_integer(123456)}));
    EXPECT_EQ(text(s), "123456");
    // mold/part limit: the limit argument stands at frame index 1, /part is the fourth refinement
    Cell& cut = keep(call(A_MOLD, {make_float(0.1 + 0.2), make_integer(4)}, {-1, -1, -1, 1}));
    EXPECT_EQ(text(cut), "0.30");
    Cell& none = keep(call(A_MOLD, {make_integer(5), make_integer(0)}, {-1, -1, -1, 1}));
    EXPECT_EQ(text(none), "");
    Cell& all = keep(call(A_MOLD, {make_datatype(T_FLOAT)}, {-1, 1, -1, -1}));
    EXPECT_EQ(text(all), "#(float!)");
}

TEST_F(Actions, UnsupportedActionsRaise) {
    EXPECT_EQ(raised([] { call(A_NEGATE, {make_char('a')}); }), Err::ExpectArg);
    EXPECT_EQ(raised([] { call(A_APPEND, {make_integer(1), make_integer(2)}); }), Err::ExpectArg);
    Cell& v = keep(make_integer(1));
    Cell& element = keep(*context_global_word(symbol_make("x")));
    EXPECT_EQ(raised([&] { eval_path_fn(&v, &element, nullptr, 0); }), Err::BadPathType2);
    Cell& path = keep(test::block({element, element}));
    set_cell_type(&path, T_PATH);
    EXPECT_EQ(raised([&] { eval_path_fn(&v, &element, &path, 0); }), Err::BadPathType);
}

TEST_F(Actions, FastPathsMatchTheActions) {
    Cell a = make_integer(2147483647), b = make_integer(1);
    ASSERT_TRUE(fast_math(&a, &b, OP_ADD));
    EXPECT_TRUE(a.is(T_FLOAT));
    EXPECT_EQ(a.get_float(), 2147483648.0);
    Cell f = make_float(1.5), g = make_float(2.0);
    ASSERT_TRUE(fast_math(&f, &g, OP_MULTIPLY));
    EXPECT_EQ(f.get_float(), 3.0);
    Cell i = make_integer(7), j = make_integer(2);
    EXPECT_FALSE(fast_math(&i, &j, OP_DIVIDE));   // divide goes through the action
    // a float! and an integer!, either way round: the float! the action gives
    for (int32_t op : {OP_ADD, OP_SUBTRACT, OP_MULTIPLY}) {
        Action action = op == OP_ADD ? A_ADD : op == OP_SUBTRACT ? A_SUBTRACT : A_MULTIPLY;
        for (bool float_first : {false, true}) {
            Cell x = float_first ? make_float(0.5) : make_integer(3);
            Cell y = float_first ? make_integer(3) : make_float(0.5);
            Cell expected = call(action, {x, y});
            ASSERT_TRUE(fast_math(&x, &y, op));
            EXPECT_TRUE(x.is(T_FLOAT));
            EXPECT_EQ(x.get_float(), expected.get_float());
        }
    }
    bool r = false;
    ASSERT_TRUE(fast_compare(&i, &j, CMP_GREATER, &r));
    EXPECT_TRUE(r);

    Cell& blk = keep(test::block({make_integer(10), make_integer(20)}));
    Cell out;
    Cell zero = make_integer(0), two = make_integer(2), three = make_integer(3);
    ASSERT_TRUE(pick_fast(&blk, &zero, &out));
    EXPECT_TRUE(out.is(T_NONE));
    ASSERT_TRUE(pick_fast(&blk, &two, &out));
    EXPECT_EQ(integer_get_cell(&out), 20);
    ASSERT_TRUE(pick_fast(&blk, &three, &out));
    EXPECT_TRUE(out.is(T_NONE));

    Cell pos = blk;
    ASSERT_TRUE(series_navigate(&pos, 6));   // back at the head stays at index 0
    EXPECT_EQ(series_index(&pos), 0u);
    ASSERT_TRUE(series_navigate(&pos, 8));
    EXPECT_EQ(series_index(&pos), 2u);
    ASSERT_TRUE(series_navigate(&pos, 5));   // next at the tail stays
    EXPECT_EQ(series_index(&pos), 2u);
    Cell len = pos;
    ASSERT_TRUE(series_navigate(&len, 4));
    EXPECT_TRUE(logic_get(&len));
    Cell idx = pos;
    ASSERT_TRUE(series_navigate(&idx, 2));
    EXPECT_EQ(integer_get_cell(&idx), 3);
    EXPECT_EQ(pick_index_arg(&g_true_cell), 1);
    EXPECT_EQ(pick_index_arg(&g_false_cell), 2);
}

TEST_F(Actions, CompareValuesOrdersFunctionsByIdentity) {
    Cell a{T_NATIVE, 3, 0, 0}, b{T_NATIVE, 5, 0, 0};
    EXPECT_EQ(compare_values(&a, &b, CMP_SORT), -1);
    EXPECT_EQ(compare_values(&b, &b, CMP_SORT), 0);
    Cell x = make_integer(1), s = make_none();
    EXPECT_EQ(compare_values(&x, &s, CMP_SORT), CMP_NOT_COMPARABLE);
}

// Dates and money added inline (fast_math's last case) give the very cell the add and subtract
// actions give, and are left to the actions (false, the left operand untouched) wherever those
// raise: the ends of the date range, two currencies, the money limit.
class ActionsInEnvironment : public test::EnvironmentTest {};

TEST_F(ActionsInEnvironment, DateAndMoneyFastPathsMatchTheActions) {
    struct Case {
        const char* left;
        const char* right;
        int32_t op;
        bool taken;   // computed inline (else left to the action, whatever it gives)
    };
    const Case cases[] = {
        {"1-Jan-2020", "30", OP_ADD, true},
        {"31-Dec-2020", "400", OP_SUBTRACT, true},
        {"29-Feb-2024", "365", OP_ADD, true},
        {"1-Mar-2024", "-1", OP_ADD, true},
        {"1-Jan-2020/23:30:00+5:00", "1", OP_ADD, true},
        {"1-Jan-2020/1:00-8:00", "1", OP_SUBTRACT, true},
        {"30-Dec-16383", "1", OP_ADD, true},
        {"31-Dec-16383", "1", OP_ADD, false},
        {"1-Jan-2020", "2147483647", OP_ADD, false},
        {"1-Jan-2020", "-2147483648", OP_SUBTRACT, false},
        {"1-Jan-2020", "1:00", OP_ADD, false},
        {"1-Jan-2020", "1-Jan-2019", OP_SUBTRACT, false},
        {"$1.25", "$2", OP_ADD, true},
        {"$1", "$3.50", OP_SUBTRACT, true},
        {"-$2", "$2", OP_ADD, true},
        {"-$2.5", "-$0.00001", OP_SUBTRACT, true},
        {"USD$1", "USD$2.10", OP_ADD, true},
        {"USD$1", "$1", OP_SUBTRACT, true},
        {"$1", "EUR$1", OP_ADD, true},
        {"USD$1", "EUR$1", OP_ADD, false},
        {"$99999999999999999", "$0.99999", OP_ADD, true},
        {"$99999999999999999.99999", "$0.00001", OP_ADD, false},
        {"-$99999999999999999", "$1", OP_SUBTRACT, false},
        {"$1", "2", OP_ADD, false},
        {"$1", "$2", OP_MULTIPLY, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.left) + (c.op == OP_ADD ? " + " : c.op == OP_SUBTRACT ? " - " : " * ") + c.right);
        Cell left = run(c.left), right = run(c.right);
        std::string expr = std::string(c.left) + (c.op == OP_ADD ? " + " : c.op == OP_SUBTRACT ? " - " : " * ") + c.right;
        Cell expected = run_caught(expr.c_str());
        Cell x = left;
        bool took = fast_math(&x, &right, c.op);
        EXPECT_EQ(took, c.taken && !expected.is(T_ERROR));
        if (took) {
            EXPECT_EQ(std::memcmp(&x, &expected, sizeof(Cell)), 0);
        } else {
            EXPECT_EQ(std::memcmp(&x, &left, sizeof(Cell)), 0);
        }
        if (c.taken) EXPECT_FALSE(expected.is(T_ERROR));   // a real result, not a raise
    }
    // the cases the table expects inline really are what the actions give without raising
    EXPECT_TRUE(run_caught("31-Dec-16383 + 1").is(T_ERROR));
    EXPECT_TRUE(run_caught("USD$1 + EUR$1").is(T_ERROR));
    EXPECT_TRUE(run_caught("$99999999999999999.99999 + $0.00001").is(T_ERROR));
}

} // namespace
} // namespace kel
