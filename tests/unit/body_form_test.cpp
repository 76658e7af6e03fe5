// Compiled function bodies against the walk: random programs define two functions from a set of
// bodies (recursions, conditionals over literal blocks, parens, calls of each other, shapes that
// do not compile), call them again and again (so that later calls run by a form), change their
// code between calls (poke, append, insert, change, bind, redefinition, a callee made an op or
// of another arity, recycle between calls, which moves and renumbers what the forms hold) and
// collect every result or error id. Each program runs plainly (forms made, used, dropped when
// out of date) and under do/trace, where every call is walked; the two outcomes must be equal.
// Seeded: the seed is printed, KEL_FORM_SEED replays one and KEL_FORM_ROUNDS makes the run
// longer.
#include "core/context.h"
#include "core/errors.h"
#include "core/gc.h"
#include "core/roots.h"
#include "core/runtime.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "core/throw.h"
#include "datatypes/function.h"
#include "datatypes/file.h"
#include "evaluator/callbacks.h"
#include "tests/unit/environment_fixture.h"
#include "tests/unit/test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <random>
#include <string>

#include <sys/time.h>

using namespace kel;
using kel::test::env_number;

namespace {

const char* const k_f_bodies[] = {
    "either n < 2 [n] [(f n - 1) + (f n - 2)]",
    "either n < 1 [0] [n + (f n - 1)]",
    "if n > 0 [(g n) * 2]",
    "unless n < 1 [(f n - 1) - (g n)]",
    "(n * 3) + (g n)",
    "either n < 1 [g 0] [either n < 3 [(g n) + 1] [(f n - 2) * (f n - 3)]]",
    "g n g n + 1",
    "either n < 2 [n] [(f n - 1) + 1.5]",
    "either n = 0 [\"z\"] [f n - 1]",
    "x: n + 1 either x < 3 [x] [f n - 1]",
};
const char* const k_g_bodies[] = {
    "n + 1",
    "n * 2 - 1",
    "either n > 3 [n] [0 - n]",
    "(n) * (n)",
    "either n < 0 [0] [n + 1000000000 * 3]",
};
// Run between rounds of calls; positions that a body lacks raise errors, which are results too.
const char* const k_changes[] = {
    "poke body-of :f 2 'n",
    "append body-of :f [n]",
    "insert body-of :f [n: n + 0]",
    "change next body-of :f '>",
    "append pick body-of :f 5 [* 2]",
    "poke pick body-of :f 6 2 '-",
    "g: func [n] [n - 1]",
    "g: func [a b] [a + b]",
    "g: make op! :add",
    "g: 7",
    "bind body-of :f make object! [n: 1]",
    "f: func [n] [n * 10]",
    "clear body-of :g",
    "recycle",
    "recycle",
    "x: 5",
};

// A body of f with its spec, and a block of arguments to call it with, one call each.
struct BodyCase {
    const char* spec;
    const char* body;
    const char* args;
};

class BodyForm : public test::EnvironmentTest {
protected:
    std::string eval_text(const std::string& code) {
        Cell v = run(code.c_str());
        return string_utf8(&v);
    }
    // Whether the function! word `name` holds has a compiled form now.
    bool has_form(const char* name) {
        Cell fn = run((std::string(":") + name).c_str());
        return fn.is(T_FUNCTION) && function_more_cell(&fn, MORE_CODE)->is(T_BLOCK);
    }
    // Defines f by def (with what it calls), calls it plainly with each value of the block args
    // until it has a form, then compares every call's result (or error id, near and where) with
    // what do/trace, which walks every call, gives.
    void expect_form_agrees(const std::string& def, const char* args, const char* what) {
        run("calls: func [f args /local r v] [r: copy [] foreach a args [append/only r either error? set/any 'v "
            "try [f a] [reduce [v/id v/near v/where]] [get/any 'v]] r] "
            "traced: func [code] [do/trace code func [e c o v r fr] [[expr]]]");
        run((def + "calls :f " + args).c_str());
        std::string got = eval_text(std::string("mold calls :f ") + args);
        EXPECT_TRUE(has_form("f")) << what;
        std::string want = eval_text(def + "mold traced [calls :f " + args + "]");
        EXPECT_EQ(got, want) << what;
    }
};

} // namespace

TEST_F(BodyForm, GivesWhatTheWalkGives) {
    uint64_t seed = env_number("KEL_FORM_SEED", uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    const uint64_t rounds = env_number("KEL_FORM_ROUNDS", g_collector_stress ? 8 : 60);
    std::printf("body form seed %llu (KEL_FORM_SEED replays it)\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](auto& table) { return table[rng() % (sizeof(table) / sizeof(table[0]))]; };
    run("call-f: func [k /local v] [either error? set/any 'v try [f k] [v/id] [get/any 'v]] "
        "plain: func [code] [do code] "
        "traced: func [code] [do/trace code func [e c o v r fr] [[expr]]]");
    uint64_t with_form = 0;
    for (uint64_t round = 0; round < rounds; ++round) {
        std::string program = std::string("x: 0 f: func [n] [") + pick(k_f_bodies) + "] g: func [n] [" +
                              pick(k_g_bodies) + "] r: copy []";
        uint32_t steps = 2 + uint32_t(rng() % 3);
        for (uint32_t s = 0; s < steps; ++s) {
            program += " loop 3 [append/only r reduce [call-f 0 call-f 3 call-f 6]]";
            if (s + 1 < steps) program += std::string(" attempt [") + pick(k_changes) + "]";
        }
        program += " r";
        std::string code = "program: [" + program + "] ";
        std::string got = eval_text(code + "mold plain copy/deep program");
        if (has_form("f") || has_form("g")) ++with_form;
        std::string want = eval_text(code + "mold traced copy/deep program");
        ASSERT_EQ(got, want) << program << " (seed " << seed << ")";
    }
    // the comparison is not vacuous: forms were in use when programs ended
    EXPECT_GT(with_form, 0u) << "seed " << seed;
}

// A form is made by the second untraced call, dropped when its code changed, made again later,
// and survives collections that move and renumber what it holds.
TEST_F(BodyForm, MadeDroppedAndMadeAgain) {
    run("f: func [n] [either n < 2 [n] [(f n - 1) + (f n - 2)]] f 1");
    EXPECT_FALSE(has_form("f"));
    EXPECT_EQ(eval_text("mold f 10"), "55");
    EXPECT_TRUE(has_form("f"));
    run("recycle recycle");
    EXPECT_EQ(eval_text("mold reduce [f 10 f 11]"), "[55 89]");
    run("poke pick body-of :f 6 2 '-");
    EXPECT_EQ(eval_text("mold f 1"), "1");
    EXPECT_FALSE(has_form("f")) << "a form out of date is dropped at the next call";
    EXPECT_EQ(eval_text("mold f 10"), "-1");
    EXPECT_TRUE(has_form("f"));
}

// Bodies with lit-words and lit-paths are compiled: each has a form after its second call and
// gives the word (its binding kept) or path the walk gives.
TEST_F(BodyForm, LitWordsAndPathsCompile) {
    struct Case {
        const char* def;
        const char* call;
        const char* want;
    };
    const Case cases[] = {
        {"f: func [n /local t] [t: 'n get t]", "mold f 3", "3"},
        {"f: func [] ['x/y]", "mold f", "x/y"},
        {"f: func [n] [either n = 'a [n] [reduce ['b n]]]", "mold f 'c", "[b c]"},
        {"f: func [d] [if d = \"\" [cause-error 'script 'invalid-arg [d]] length? d]", "mold f \"ab\"", "2"},
    };
    for (const Case& c : cases) {
        run(c.def);
        EXPECT_EQ(eval_text(c.call), c.want) << c.def;
        EXPECT_FALSE(has_form("f")) << c.def;
        EXPECT_EQ(eval_text(c.call), c.want) << c.def;
        EXPECT_TRUE(has_form("f")) << c.def;
    }
}

// Conditionals whose condition is a call, any/all or a paren are compiled with the body (the
// condition computed in the conditional's frame), and give what the walk gives: each body is
// called plainly until it has a form, then every argument's result compared with do/trace's.
TEST_F(BodyForm, ConditionsThatRunCode) {
    const BodyCase cases[] = {
        {"[v]", "either block? v [1] [2]", "[[] 1 \"x\" [a]]"},
        {"[v]", "if find [1 2 3] v [\"yes\"]", "[2 5 3 none]"},
        {"[v]", "if all [v v > 1] [v * 2]", "[1 2 none 3]"},
        {"[v]", "if not empty? v [first v]", "[[] [7] \"\" \"z\"]"},
        {"[v]", "unless negate v [1]", "[1 2.5 \"a\" 3]"},
        {"[v]", "either (v + 1) > 2 [1] [2]", "[1 2 3]"},
        {"[v /local c]", "c: 0 either any [v = 1 v = 2] [c: 10] [c: 20] c + v", "[1 2 3]"},
        {"[v]", "either odd? v [v] [0 - v] 5", "[1 2 3]"},
        {"[v /local c]", "unless c: find [1 2 3] v [c: [0]] first c", "[2 7 3]"},
        {"[v /local c]", "either c: negate v + 1 [c] [0]", "[1 2 \"a\"]"},
    };
    for (const BodyCase& c : cases) {
        expect_form_agrees(std::string("f: func ") + c.spec + " [" + c.body + "] ", c.args, c.body);
    }
}

// Paths and set-paths whose head is an argument or local, set-paths of several steps and words
// of an outer function are compiled with the body (the value the head holds read at each use,
// the walk taking what the run does not read or store: a block poked, a date's field, a function
// reached, an error): each body is called plainly until it has a form, then every argument's
// result compared with do/trace's.
TEST_F(BodyForm, PathsOfLocalsAndSetPathsCompile) {
    run("o1: make object! [a: 1 c: 0 p: make object! [x: 1] d: 1-Jan-2000] "
        "o2: make object! [c: 5 a: 2 p: none] hk: 0 "
        "o3: make object! [a: 3 c: 0 on-change*: func [w o n] [hk: hk + 1]] "
        "ob: reduce [make object! [x: 0]] om: make map! reduce ['k make object! [x: 0]]");
    const BodyCase cases[] = {
        // reads: objects of other layouts, a block's selection and pick, a map, no path value
        {"[v]", "v/a + 1", "[o1 o2 [a 7] [b 0] 3 none]"},
        {"[v]", "reduce [v/a v/2]", "[[a 7 b] [1 2]]"},
        {"[v /local t]", "t: v v: none t/a", "[o1 o3 [a 4]]"},
        {"[v /local t]", "t: reduce [v] t/1/a", "[o1 o2 []]"},
        // a function reached is called by the walk; a local holding a function
        {"[v]", "v/a", "[o1 [a 5] none]"},
        {"[v]", "reduce [v/a v/c]", "[o1 o3]"},
        // stores: two steps, several, through a block's pick and a map, a change handler
        {"[v]", "v/c: 10 v/c", "[o1 o2 o3 [c 1] [a 1] 5]"},
        {"[v]", "o1/p/x: v o1/p/x", "[1 2 3]"},
        {"[v]", "ob/1/x: v om/k/x: v * 2 reduce [ob/1/x om/k/x]", "[1 2]"},
        {"[v /local t]", "t: o1 t/p/x: v + 1 t/p/x", "[1 2]"},
        // the walk's: a date's field written back, a block poked, a set-path out of range
        {"[v]", "o1/d/year: v o1/d", "[2001 2002 \"x\"]"},
        {"[v /local b]", "b: copy [1 2] b/2: v b", "[5 6]"},
        {"[v]", "v/3: 0 v", "[[1 2 3] [1]]"},
        // a set-path whose step reaches no object
        {"[v]", "o2/p/x: v", "[1 2]"},
        // a set-path whose value runs something: a native's call, a call that errs or returns,
        // stores the walk makes after it (a block poked), in any/all, case and reduce
        {"[v]", "o1/c: length? copy/part [1 2 3] v o1/c", "[1 2 \"x\" 3]"},
        {"[v]", "v/a: add v/a 1 v/a", "[o1 o2 o3 [a 1] 5]"},
        {"[v]", "o1/c: either v > 2 [return 0] [v * 2] o1/c", "[1 2 3]"},
        {"[v /local b]", "b: copy [1 2] b/2: negate v b", "[1 2]"},
        {"[v]", "reduce [all [o1/c: add v 1 o1/c > 2] case [o1/a: multiply v 2 [o1/a]] reduce [o1/c: add v 10]]", "[1 2 3]"},
    };
    for (const BodyCase& c : cases) {
        expect_form_agrees(std::string("f: func ") + c.spec + " [" + c.body + "] ", c.args, c.body);
    }
    // self of the object whose function f is, and of a copy of that object
    run("o: make object! [a: 1 f: func [v] [reduce [same? self o v + self/a a]]] p: make o [a: 10]");
    expect_form_agrees("f: get in o 'f ", "[1 2 3]", "self of o");
    expect_form_agrees("f: get in p 'f ", "[1 2 3]", "self of a copy");
    // a word of the function that made f, read while that one runs and after it returned
    run("mk: func [n /local f] [f: func [k] [n + k * m] m: 2 reduce [f 1 f 2 f 3 :f]]");
    EXPECT_EQ(eval_text("mold first mk 1"), "4");
    run("r: mk 1 f: last r");
    EXPECT_TRUE(has_form("f"));
    EXPECT_EQ(eval_text("mold take/part r 3"), "[4 6 8]");
    EXPECT_EQ(eval_text("e: try [f 1] mold reduce [e/id e/where]"), "[not-in-context f]");
}

// Calls by the word alone of functions that have refinements are compiled with the body: the
// callee's frame filled as the walk fills it (its refinements false, their arguments none), its
// arguments operand chains or calls, the call itself an argument or an operator's operand. Each
// caller is called plainly until it has a form, then every argument's result compared with
// do/trace's.
TEST_F(BodyForm, WordCallsOfFunctionsWithRefinements) {
    struct Case {
        const char* callee;   // k, the function with refinements
        const char* body;     // f's body, f: func [v]
        const char* args;     // a block of arguments, one call each
    };
    const Case cases[] = {
        {"k: func [a /only b /part c d /local z] [reduce [a only b part c d z]]", "k v", "[1 \"x\" none]"},
        {"k: func [a [integer!] /with b] [either with [a + b] [a * 2]]", "k v", "[1 2 \"s\" 3]"},
        {"k: func [a /with b] [b: any [b 100] a + b]", "k v + 1", "[1 2 3]"},
        {"k: func [a /with b] [100 / a]", "k v", "[1 2 0 4]"},
        {"k: func [a /with b] [a]", "1 + k v", "[1 2 \"s\" 3]"},
        {"k: func [a /with b] [a * 3]", "(k v) - k v + 1", "[1 2 3]"},
        {"k: func [a b /with c] [reduce [a b c]]", "k negate v v", "[1 2 \"s\" 3]"},
        {"k: func [a /with b] [a + 1]", "negate k v", "[1 2 3]"},
        {"k: func [a /with b] [a]", "pad form k v 4", "[1 \"ab\" 12345]"},
        {"k: func [a /with b] [a]", "collect [keep k v keep v]", "[1 2 3]"},
        {"k: func [n /acc a] [either n < 1 [any [a 0]] [n + k n - 1]]", "k v", "[0 3 10]"},
    };
    for (const Case& c : cases) {
        expect_form_agrees(std::string(c.callee) + " f: func [v] [" + c.body + "] ", c.args, c.body);
    }
}

// A callee whose spec has a return entry (which takes no frame slot: the refinements and
// arguments after it sit one slot lower than their spec entries) is called by a compiled body,
// by its word alone and through a path, its arguments operand chains or calls.
TEST_F(BodyForm, CallsOfFunctionsWithAReturnEntry) {
    struct Case {
        const char* callee;   // k
        const char* body;     // f's body, f: func [v]
        const char* args;     // a block of arguments, one call each
    };
    const Case cases[] = {
        {"k: func [a return: [block!] /with b /local z] [z: 3 reduce [a with b z]]", "k v", "[1 \"x\" none]"},
        {"k: func [a return: [block!] /with b /part c d] [reduce [a with b part c d]]", "k/part/with v 1 2 v",
         "[1 \"x\" none]"},
        {"k: func [a /with b return: [block!] /only c] [reduce [a with b only c]]", "k/only/with v v 5", "[1 2]"},
        {"k: func [a [integer!] return: [integer!] /with b [integer!]] [a + any [b 0]]", "k/with v v + 1",
         "[1 \"s\" 3]"},
        {"k: func [a [integer!] return: [integer!]] [a * 2]", "1 + k negate v", "[1 2 \"s\"]"},
        {"k: func [a return: [block!] /with b /part c /local z] [z: 1 reduce [a with b part c z]]",
         "k/part/with length? form v v negate v", "[1 12 \"abc\"]"},
        {"k: func [a return: [block!] /with b] [reduce [a with b]]", "k length? form v", "[1 12 \"abc\"]"},
        {"k: func [return: [logic!]] [x > 1]", "x: v either k [1] [2]", "[1 2 3]"},
        {"k: func [n return: [integer!] /acc a] [either n < 1 [any [a 0]] [n + k n - 1]]", "k v", "[0 3 10]"},
    };
    for (const Case& c : cases) {
        expect_form_agrees(std::string(c.callee) + " f: func [v] [" + c.body + "] ", c.args, c.body);
    }
}

// switch over a literal block of cases (its blocks as branches), set-words and conditionals in a
// call's arguments and conditionals as an operator's right operand are compiled with the body,
// and give what the walk gives: each body called plainly until it has a form, then every
// argument's result compared with do/trace's.
TEST_F(BodyForm, SwitchConditionalsAndStoresInArguments) {
    const BodyCase cases[] = {
        {"[v]", "switch v [1 [\"one\"] 2 3 [v * 10] \"a\" [v]]", "[1 2 3 4 \"a\" \"A\" 1.0 [1] none]"},
        {"[v /local r]", "r: switch v + 1 [2 [r: 5 r * 2] 3 []] r", "[1 2 3 \"x\"]"},
        {"[v]", "loop 2 [switch v [1 [break/return 7] 2 [return 8]]] v", "[1 2 3]"},
        {"[v]", "switch first v [a [switch second v [b [1] c [2]]] d [1 / 0]]", "[[a b] [a c] [a d] [d] [e]]"},
        {"[v /local x]", "append x: copy [] v x", "[1 [2] \"a\"]"},
        {"[v /local x]", "append x: v 1 x", "[[] \"s\" 5 none]"},
        {"[v /local a b]", "add a: v + 1 b: negate a", "[1 2 \"x\"]"},
        {"[v /local t]", "reduce [switch t: v + 1 [2 [t * 10] 3 [t]] t]", "[1 2 3]"},
        {"[v]", "append copy [] either v [1] [2]", "reduce [true false none 1]"},
        {"[v]", "add 1 if v [10]", "reduce [true false true]"},
        {"[v]", "add 1 either v [v + \"a\"] [()]", "reduce [false true none]"},
        {"[v]", "append/only copy [] either v [[1]] [v]", "reduce [true false none]"},
        {"[v]", "loop 2 [add 1 either v [return 5] [v: true 2]]", "reduce [true false]"},
        {"[v]", "form if v [\"yes\"]", "reduce [true none]"},
        {"[v]", "max either v > 1 [v] [0] unless v > 2 [v: v * 10]", "[1 2 3 \"a\"]"},
        {"[v /local x]", "add x: either v [1] [2] x", "reduce [true false]"},
        {"[v]", "append/only copy [] switch v [1 [v] 2 [return 5] 3 [()]]", "[1 2 3 4]"},
        {"[v]", "add 1 case [v = 1 [10] v = 2 [v + \"a\"] v = 3 [if v > 5 [0]]]", "[1 2 3 4]"},
        {"[v]", "1 + either v [10] [v + \"a\"]", "reduce [true false none]"},
        {"[v]", "loop 2 [v: v - 1 + if v > 1 [return v * 10]] v", "[1 2 3]"},
        {"[v]", "if either v [v > 1] [true] [v]", "reduce [1 2 false none]"},
        {"[v]", "1 + case [v = 1 [10] v = 2 [v * 100] v = 3 [if v > 5 [0]]]", "[1 2 3 4]"},
        {"[v]", "2 * switch v [1 [10] 2 3 [v + 100] \"a\" [v]]", "[1 2 3 4 \"a\"]"},
        {"[v]", "loop 2 [v: v - 1 + case [v > 3 [return v * 10] v > 1 [break/return v]]] v", "[5 2 1]"},
        {"[v]", "(length? form v) + switch type?/word v [integer! [v] string! [length? v]]", "[1 \"ab\" 1.5]"},
    };
    for (const BodyCase& c : cases) {
        expect_form_agrees(std::string("f: func ") + c.spec + " [" + c.body + "] ", c.args, c.body);
    }
}

// Operators that are not computed inline (`/`, `or`, `and`, `**`) are called by their action or
// native, set-words stand in the arguments of calls whose frame is filled before them (a type
// test, a refinement call), get-paths give function values and a loop's series or count is
// computed by instructions (a conditional's value): the body compiles and gives what the walk gives, errors (near and where) and values the operator refuses included.
TEST_F(BodyForm, CalledOperatorsAndStoresInFilledFrames) {
    const BodyCase cases[] = {
        {"[v]", "v / 2", "[7 7.0 1:00 \"a\" none]"},
        {"[v]", "8 / v", "[2 0 0.5 \"a\"]"},
        {"[v /local t]", "t: v or 1 reduce [t v and 6 v xor 3 1 + v / 2]", "[4 5 \"x\"]"},
        {"[v]", "either v / 2 > 1 [v ** 2] [max 1 v / 2]", "[1 3 8 0]"},
        {"[v]", "v or shift/left 1 (v + 1)", "[0 1 2 \"a\"]"},
        {"[v]", "(v * 2) / (v - 1)", "[3 1 2]"},
        {"[v /local line]", "if string? line: v [append copy line \"!\"]", "[\"a\" 1 none]"},
        {"[v /local p]", "if all [block? v block? p: select v 'k] [length? p]", "[[k [1 2]] [k 3] 4]"},
        {"[v /local n]", "reduce [copy/part \"abcd\" n: v n]", "[1 3 \"x\" none]"},
        {"[v /local a b]", "reduce [integer? a: b: v + 1 a b]", "[1 \"x\" 2.5]"},
        // get-paths: a function value taken as it is, then called; a field absent, a value with no
        // fields (near and where)
        {"[v /local g]", "g: :v/a either any-function? :g [g 2] [g]",
         "reduce [make object! [a: :negate] make object! [a: 1] make object! [b: 1] 5]"},
        {"[v]", "reduce [:v/1 :v/k]", "reduce [reduce [:add 'k 2] [1] []]"},
        // loops whose series or count is computed by instructions (their word taken as it stands)
        {"[v /local r]", "r: copy [] foreach x either block? v [v] [reduce [v]] [append r x] r", "[[1 2] 3 none]"},
        {"[v /local s]", "s: 0 repeat i either v > 2 [v] [1] [s: s + i] s", "[1 4 \"a\"]"},
    };
    for (const BodyCase& c : cases) {
        expect_form_agrees(std::string("f: func ") + c.spec + " [" + c.body + "] ", c.args, c.body);
    }
}

// A halt requested in a loop's round by a calm routine (one a compiled body calls without moving
// the code epoch) as the round's last expression: the loop's poll before its next round stops it,
// after the loop's step (its word stored, its count moved on), where an untraced walk of the
// rounds stops too (under do/trace the trace function's own code polls it within the round); and
// a loop run after the halt gives its whole result.
TEST_F(BodyForm, AHaltBetweenLoopRoundsStopsWhereTheWalkStops) {
    context_global_word(symbol_make("request-halt"));   // the global word define_routine binds
    define_routine("request-halt", [](bool, const int32_t*) {
        g_halt_requested = 1;
        *stack_arg(0) = make_unset();
    }, "", -1);
    routine_mark_calm(routine_index("request-halt"));
    struct Case {
        const char* code;
        const char* state;   // what the halted loop left
    };
    const Case cases[] = {
        {"s: 0 foreach v [1 2 3 4 5] [s: s + v if v = 3 [request-halt]]", "[6 4]"},
        {"s: 0 repeat v 5 [s: s + v if v = 3 [request-halt]]", "[6 4]"},
        {"s: 0 v: 0 loop 5 [s: s + 1 v: s * 10 if s = 3 [request-halt]]", "[3 30]"},
        {"s: 0 v: 0 forever [s: s + 1 v: s if s = 3 [request-halt]]", "[3 3]"},
        {"f: func [b] [foreach v b [s: s + v if v = 2 [request-halt]]] s: 0 f [1 2 3]", "[3 3]"},
        {"s: 0 loop 2 [foreach v [1 2 3] [s: s + v if s = 9 [request-halt]]]", "[9 3]"},
        // a while's condition and body in one run: the halt comes between the two blocks
        {"s: 0 v: 0 while [s < 9] [s: s + 1 v: s * 10 if s = 5 [request-halt]]", "[5 50]"},
        {"s: 0 v: 0 while [if s = 5 [request-halt] s < 9] [s: s + 1 v: s * 10]", "[5 50]"},
        {"f: func [] [while [s < 9] [s: s + 1 v: s if s = 6 [request-halt]]] s: 0 v: 0 f", "[6 6]"},
        // until's test after the halt: the poll of the test's expression stops it there
        {"s: 0 v: 0 until [s: s + 1 v: s * 10 if s = 4 [request-halt] s > 8]", "[4 40]"},
    };
    for (const Case& c : cases) {
        // twice: the second run takes up the forms the first made
        for (int k = 0; k < 2; ++k) {
            CallFrame* calls = g_calls.top;
            Cell* top = g_stack.top;
            Cell* args = g_stack.arguments;
            bool halted = false;
            try {
                run(c.code);
            } catch (KelThrow& t) {
                halted = t.code == THROW_HALT;
            }
            g_calls.top = calls;
            g_stack.top = top;
            g_stack.arguments = args;
            EXPECT_TRUE(halted) << c.code;
            EXPECT_EQ(g_halt_requested, 0) << c.code;
            EXPECT_EQ(eval_text("mold reduce [s v]"), c.state) << c.code << " run " << k;
            EXPECT_EQ(eval_text("s: 0 foreach v [1 2 3] [s: s + v if v = 5 [request-halt]] mold s"), "6") << c.code;
        }
    }
}

namespace {
void halt_on_alarm(int) { g_halt_requested = 1; }
} // namespace

// A halt requested (by a signal, as the console's interrupt handler requests it) while a loop whose
// blocks only store and compute numbers runs its rounds by its form: the loop stops between two
// expressions, as the walk's poll before each expression stops it, the state it leaves one the
// walk could leave (the halt comes long before the loop would end).
TEST_F(BodyForm, AHaltDuringPlainRoundsStopsBetweenTwoExpressions) {
    const char* loops[] = {
        "while [i < 200000000] [i: i + 1 s: s + 2]",
        "loop 200000000 [i: i + 1 s: s + 2]",
        "repeat k 200000000 [i: i + 1 s: s + 2]",
        "until [i: i + 1 s: s + 2 i >= 200000000]",
        "while [i < 200000000] [i: i + 1 s: s + 2.0]",
    };
    for (const char* loop : loops) {
        run("s: 0 i: 0");
        struct sigaction sa {}, old {};
        sa.sa_handler = halt_on_alarm;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old);
        struct itimerval timer {};
        timer.it_value.tv_usec = 20000;
        setitimer(ITIMER_REAL, &timer, nullptr);
        CallFrame* calls = g_calls.top;
        Cell* top = g_stack.top;
        Cell* args = g_stack.arguments;
        bool halted = false;
        try {
            run(loop);
        } catch (KelThrow& t) {
            halted = t.code == THROW_HALT;
        }
        struct itimerval off {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old, nullptr);
        g_calls.top = calls;
        g_stack.top = top;
        g_stack.arguments = args;
        EXPECT_TRUE(halted) << loop;
        g_halt_requested = 0;
        // stopped after a round's first store or after its second
        EXPECT_EQ(eval_text("mold all [i > 1 i < 200000000 any [s = (2 * i) s = (2 * i - 2)]]"), "true")
            << loop << " " << eval_text("mold reduce [i s]");
    }
}

namespace {

// A routine that, given a non-zero integer, runs collection cycles until the collector has moved
// the nodes of a sparse frame out (renumbering them), then raises invalid-arg; given anything
// else, gives it back.
bool s_renumbered = false;
void renumber_then_fail(bool, const int32_t*) {
    if (!stack_arg(0)->is(T_INTEGER) || cell_integer(stack_arg(0)) == 0) return;
    uint32_t before = g_node_compactions;
    for (int n = 0; n < 16 && g_node_compactions == before; ++n) collector_cycle();
    s_renumbered = g_node_compactions != before;
    fire_error(Err::InvalidArg, stack_arg(0));
}

} // namespace

// A native's call by a compiled body keeps its current code where the collector sees it: a call
// whose routine renumbers the nodes of the body's block before it raises an error reports that
// block as its near, as the walk does.
TEST_F(BodyForm, NativeCallsNearSurvivesRenumbering) {
    define_routine("renumber-then-fail", renumber_then_fail, "x", -1);
    {
        // garbage fills the node frames, the function's blocks land in a fresh frame, then the
        // garbage goes: that frame is sparse
        Rooted garbage(make_series(T_BLOCK, alloc_cells(NODES_PER_FRAME + 16)));
        NodeFrame* last = g_memory.node_last;
        while (g_memory.node_last == last) block_append(series_node(garbage.get()), make_series(T_STRING, alloc_bytes(16)));
        run("f: func [x] [renumber-then-fail x]");
    }
    EXPECT_EQ(eval_text("mold reduce [f 0 f 0]"), "[0 0]");
    ASSERT_TRUE(has_form("f"));
    EXPECT_EQ(eval_text("e: try [f 1] mold reduce [e/id e/near e/where]"),
              "[invalid-arg [renumber-then-fail x] renumber-then-fail]");
    EXPECT_TRUE(s_renumbered) << "no collection moved the frame's nodes";
}

// A store into a word's value cell that leaves the count of word changes where it was (as a C++
// store made around context_store would): the compiled body finds that its word entry no longer
// holds the value it was read from and takes the walk's way, giving what the walk gives, for the
// word of an operator, of a call of a function, of a native or action and of a conditional made
// another value of its kind or of another kind.
TEST_F(BodyForm, AStoreThatMissedTheCountGivesTheWalksResult) {
    struct Case {
        const char* def;     // defines f, calling it with 5 gives a value by a form
        const char* word;    // the word whose cell is stored into
        const char* value;   // what is stored
    };
    const Case cases[] = {
        {"p: make op! :add f: func [n] [n p 1]", "p", "make op! :subtract"},
        {"p: make op! :add f: func [n] [n p 1]", "p", "7"},
        {"p: make op! :add f: func [n] [n p 1]", "p", "func [a] [a * 100]"},
        {"g: func [a] [a + 1] f: func [n] [g n]", "g", "func [a b] [a * b]"},
        {"g: func [a] [a + 1] f: func [n] [g n]", "g", "func [a] [a * 100]"},
        {"g: func [a] [a + 1] f: func [n] [g n]", "g", "7"},
        {"g: func [a] [a + 1] f: func [n] [g n]", "g", ":negate"},
        {"h: :add f: func [n] [h n 1]", "h", ":subtract"},
        {"h: :add f: func [n] [h n 1]", "h", "7"},
        {"h: :add f: func [n] [h n 1]", "h", "func [a b] [a * b]"},
        {"e: :either f: func [n] [e n > 1 [1] [2]]", "e", ":if"},
        {"e: :either f: func [n] [e n > 1 [1] [2]]", "e", "7"},
        // the operator in a loop's body and in a while's blocks, run by their forms
        {"p: make op! :add f: func [n /local t] [t: 0 loop 2 [t: t p 1] t + n]", "p", "make op! :subtract"},
        {"p: make op! :add f: func [n /local t] [t: 0 loop 2 [t: t p 1] t + n]", "p", "7"},
        {"p: make op! :add f: func [n /local t u] [t: u: 0 while [u p 1 < 3] [u: u + 1 t: t p 1] t + n]", "p",
         "make op! :multiply"},
        {"p: make op! :add f: func [n /local t u] [t: u: 0 while [u < 2] [u: u + 1 t: t p 1] t + n]", "p",
         "func [a] [a * 100]"},
    };
    run("result: func [/local v] [either error? set/any 'v try [f 5] [mold reduce [v/id v/near]] [mold/all :v]] "
        "traced: func [code] [do/trace code func [e c o v r fr] [[expr]]]");
    for (const Case& c : cases) {
        std::string what = std::string(c.def) + " / " + c.word + ": " + c.value;
        run(c.def);
        run("loop 3 [f 5]");
        ASSERT_TRUE(has_form("f")) << what;
        {
            Rooted value(run(c.value));
            Rooted word(run((std::string("'") + c.word).c_str()));
            *word_get(word.get()) = value.value;   // the count of word changes left as it was
        }
        std::string got = eval_text("result");
        std::string want = eval_text("traced [result]");
        EXPECT_EQ(got, want) << what;
    }
}

// A compiled body that stores functions into words of a running function's frame (a loop's body
// inside the function, a function made inside it): no form keeps anything of such a word's value,
// so the stores leave the count of word changes (and every form's word entries) as they were,
// and the calls through the words give what the walk gives.
TEST_F(BodyForm, StoresOfFunctionsIntoAFrameLeaveTheCount) {
    struct Case {
        const char* def;    // defines f; calling it with 4 gives a value by a form
        const char* want;   // mold f 4
        bool same_count;    // false: each call of f makes a function, whose first calls move the count
    };
    const Case cases[] = {
        {"f: func [n /local fun r] [r: copy [] while [n > 0] [either odd? n [fun: :negate] [fun: :absolute] "
         "append r fun n  n: n - 1] r]",
         "[4 -3 2 -1]", true},
        {"ten: func [a] [a * 10] f: func [n /local fun r] [r: copy [] loop n [either odd? n [fun: :ten] [fun: :negate] "
         "append r fun n  n: n - 1] r]",
         "[-4 30 -2 10]", true},
        {"f: func [n /local fun r g] [r: copy [] g: func [k] [either odd? k [fun: :negate] [fun: :absolute] fun k] "
         "loop n [append r g n  n: n - 1] r]",
         "[4 -3 2 -1]", false},
    };
    for (const Case& c : cases) {
        run(c.def);
        run("loop 3 [f 4]");
        uint32_t before = g_word_changes;
        EXPECT_EQ(eval_text("mold f 4"), c.want) << c.def;
        if (c.same_count) EXPECT_EQ(g_word_changes, before) << c.def;
        EXPECT_EQ(eval_text("mold do/trace [f 4] func [e c o v r fr] [[expr]]"), c.want) << c.def;
    }
}

// An argument of any-type! read from a word or a local that holds a value any-type! leaves out
// (a symbol! or context! cell, stored into the word from outside here): the compiled call leaves
// it to the walk, which refuses it, so the error (id, near and where) is the walk's, whether the
// call's arguments are read at once, after a computed one (one that changes a series too: it
// runs once), or from a local.
TEST_F(BodyForm, ArgumentsOfAnyTypeHoldingInternalValuesAreRefusedAsTheWalkRefusesThem) {
    const char* const defs[] = {
        "f: func [n] [select b x]",                       // every argument an operand
        "f: func [n] [put m n x]",
        "f: func [n] [put m n + 1 x]",                    // after a computed argument
        "f: func [n] [put m (append c n length? c) x]",
        "f: func [n /local y] [y: x select b y]",         // from a local
        "f: func [n /local t] [t: 0 loop 2 [t: t + 1 select b x] t]",   // in a loop's body
    };
    run("result: func [/local v] [c: copy [] either error? set/any 'v try [f 5] [mold reduce [v/id v/near "
        "v/where c]] [mold/all :v]] traced: func [code] [do/trace code func [e c o v r fr] [[expr]]]");
    for (int internal = 0; internal < 2; ++internal) {
        for (const char* def : defs) {
            std::string what = std::string(def) + (internal ? " / context!" : " / symbol!");
            run("b: [1 2 3] m: make map! [] c: copy [] x: 1");
            run(def);
            run("loop 3 [f 5]");
            ASSERT_TRUE(has_form("f")) << what;
            {
                Rooted word(run("'x"));
                *word_get(word.get()) = internal ? *context_cell(g_global_context) : *symbol_cell(symbol_make("abc"));
            }
            std::string got = eval_text("result");
            std::string want = eval_text("traced [result]");
            EXPECT_NE(got.find("expect-arg"), std::string::npos) << what << ": " << got;
            EXPECT_EQ(got, want) << what;
            run("x: 1");
        }
    }
}
