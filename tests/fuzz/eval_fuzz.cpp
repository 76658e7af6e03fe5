// Fuzz target: the interpreter with the natives, actions and operators on values of every type.
// The input bytes pick three starting values for the variables a, b and c and then a short program
// from a token table: literals of every datatype, words and paths of those variables, natives and
// actions with their refinements, operators, control words and loops, function makers. Each run is
// evaluated inside try/all: any value or language error is accepted; a crash, a sanitizer report,
// a hang, a non-local exit escaping the try, or a data or call stack left unbalanced is a fault.
// The collector runs every 16 runs.
//
// Bounds: half the runs go through do/trace with a callback whose event budget, once spent, raises
// an error at every further event, so no evaluation outlives it. The other half runs untraced (the
// interpreter's frameless fast paths) and leaves out the tokens that can loop without bound: loops
// there have small literal counts or literal series, and only a few of the actions that can double
// a series (nested, they grow it within one expression, where nothing stops them). Recursion that
// catches its own errors can still take exponential time, so every run also has a watchdog: after
// a few seconds of CPU time it requests the halt that Ctrl-C requests at the console. Both also stop a run whose memory passes
// an allowance (a series that doubles itself in a loop). A halted run is accepted (its stacks are
// not checked); a run that does not stop at the halt is a hang the fuzzer reports.
//
// Each program runs twice in the same runtime, on the same loaded block: a form of the code the
// first run leaves behind must not change what the second one gives. The function makers give the
// second run the functions the first made from the same code (see make_again), so that it calls
// them through the compiled forms the first run's calls made. Then the global words get
// back the values start-up gave them (words added since are unset), so what a program stored in
// them (a series grown to the allowance, a redefined native) is garbage for the next one. A run
// must also leave tracing off, however it ended. The two outcomes (the value
// or the error, molded) must be the same whenever the program is deterministic by construction,
// and the comparison is skipped otherwise (see Snapshot below for what is checked).
//
// Nothing reaches the operating system: the words that would (ports, files, processes, waits,
// the environment's setter, the routines that end the process, change or make directories or
// write to standard output, the script runner, the console's `ask`, which reads standard input,
// and the console's file writers) are unset at start-up, checksum is limited to
// strings and binaries (it reads files itself), and printed output goes to /dev/null.
#include "program/startup.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/gc.h"
#include "core/memory.h"
#include "core/output.h"
#include "core/roots.h"
#include "core/runtime.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "core/unicode.h"
#include "datatypes/datatype.h"
#include "datatypes/function.h"
#include "datatypes/dispatch.h"
#include "datatypes/string.h"
#include "evaluator/interpreter.h"
#include "evaluator/lexer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

using namespace kel;

namespace {

uint32_t g_budget = 0;   // trace events left for this run

// Memory the runtime may take beyond what it held after start-up (or after the collection before
// a program, when that one leaves more) before a run is stopped: a series that doubles or quadruples itself in a loop reaches gigabytes within the event budget,
// and sorting or molding it takes minutes. Legitimate, but not what is looked for here. The
// allowance is looked at between calls, and one call can take many times it (forming a block
// that holds itself a thousand times, changing a string with it): it is kept small.
constexpr int64_t k_memory_allowance = int64_t(16) << 20;
int64_t g_memory_limit = INT64_MAX;
int64_t g_memory_after_start = 0;   // g_memory.total after start-up and a collection

bool over_memory() { return g_memory.total > g_memory_limit; }

// Set when a run was stopped by the memory allowance or the watchdog: what those stop depends on
// garbage left by earlier runs and on time, so such a run is not compared with another.
volatile sig_atomic_t g_stopped_outside = 0;

// fuzz-budget: the trace callback calls it at every event; once the budget is spent (or the
// memory allowance) it raises an error, so a `try` in the program stops it only until the next
// event outside that try.
void budget_entry(bool, const int32_t*) {
    if (g_budget != 0 && over_memory()) g_stopped_outside = 1;
    if (g_budget == 0 || over_memory()) fire_error(Err::StackOverflow);
    --g_budget;
    *stack_arg(0) = make_none();
}

void define_callback() {
    Rooted spec(make_unset());
    LexerCall call;
    lexer_scan(spec.get(), reinterpret_cast<const uint8_t*>(""), 0, call);
    Cell* top = g_stack.top;
    Rooted routine(*routine_make(spec.get(), nullptr, routine_register("fuzz-budget", budget_entry), -1));
    g_stack.top = top;
    Cell w = *context_global_word(symbol_make("fuzz-budget"));
    word_set(&w, routine.get());
}

// The watchdog ticks every 10 ms of CPU time and requests a halt once a run has had 4 s of it or
// the runtime holds more than its memory allowance: untraced runs have no event budget.
constexpr int k_watchdog_ticks = 400;
volatile sig_atomic_t g_ticks = 0;

void on_watchdog(int) {
    g_ticks = g_ticks + 1;
    if (g_ticks > k_watchdog_ticks || over_memory()) {
        g_halt_requested = 1;
        g_stopped_outside = 1;
    }
}

void watchdog(bool on) {
    g_ticks = 0;
    itimerval t{};
    if (on) t.it_value.tv_usec = t.it_interval.tv_usec = 10000;
    setitimer(ITIMER_VIRTUAL, &t, nullptr);
}

// Values: the starting values of a, b and c are taken from the first k_value_count tokens.
// Integers at the edges, floats at the edges, strings of 1-, 2- and 4-byte units, and a value of
// every other datatype.
const char* const k_tokens[] = {
    // ---- values (the first k_value_count entries)
    "0", "1", "-1", "2", "3", "7", "2147483647", "-2147483648", "1.5", "-0.0", "1e308", "-1e308",
    "0.1", "1.#INF", "1.#NaN", "\"\"", "\"a\"", "\"abc\"", "\"é\"", "\"中文\"", "\"^(1F600)x\"",
    "\"a^/b\"", "\"A b C \"", "#{}", "#{00}", "#{DEADBEEF}", "#{FF00FF01}", "[]", "[1 2 3]",
    "[a b c]", "[x: 1 y: \"s\"]", "[\"b\" \"a\" \"c\"]", "[1 [2 [3]] (4)]", "[3 1 2 1]",
    "quote (1 + 2)", "quote ()", "quote a/b/1", "quote :a/1", "quote a/1:", "quote 'a/b",
    "#\"a\"", "#\"^@\"", "#\"é\"", "#\"^(1F600)\"", "#\"Z\"", "1x2", "0x0", "-1x-1",
    "2147483647x2147483647", "3x3", "1.2.3", "255.255.255.255", "0.0.0", "1.2.3.4.5.6.7.8.9.10.11.12",
    "$1", "-$0.75", "USD$1234.00", "$99999999999999999.99999", "10%", "-0.5%", "100%",
    "15-Jan-2020", "31-Dec-9999", "1-Jan-0001", "2020-01-15T10:30:00+05:30", "10:30", "0:00",
    "-1:00:00", "23:59:59.999", "(1, 2)", "(1.5, -2, 3)", "'a", "'x", "quote b", "quote c:",
    "quote :a", "/only", "/a", "#abc", "#1", "<a>", "<b c=\"d\">", "%a.txt", "%\"\"", "%dir/",
    "http://x.y/z?q=1", "ftp://a", "a@b.c", "@ref", "make bitset! [#\"a\" - #\"z\"]",
    "make bitset! 8", "make bitset! #{F0}", "complement make bitset! \"ab\"", "#[a 1 b 2]", "#[]",
    "make map! [\"k\" [1] 2 3]", "make hash! [a 1 b 2 a]", "make hash! []",
    "make vector! [1 2 3]", "make vector! [float! 64 [1.5 -2.0]]", "make vector! [char! 8 [#\"a\"]]",
    "make vector! [integer! 16 2 [5]]", "make vector! [percent! 32 2]", "make image! 2x2",
    "make image! [2x1 #{FF000000FF00} #{0080}]", "make image! 0x0", "make object! [x: 1 y: \"s\"]",
    "make object! [x: 1 f: does [x]]", "make error! \"boom\"", "try [1 / 0]",
    "make error! [type: 'math id: 'zero-divide]", "number!", "series!", "any-type!",
    "any-word!", "scalar!", "integer!", "string!", "block!", "word!", "float!", "char!", "pair!",
    "tuple!", "map!", "object!", "binary!", "bitset!", "date!", "time!", "money!", "percent!",
    "issue!", "tag!", "file!", "url!", "email!", "image!", "vector!", "hash!", "paren!", "path!",
    "set-word!", "lit-word!", "get-word!", "refinement!", "logic!", "none!", "unset!", "error!",
    "typeset!", "datatype!", "function!", "native!", "action!", "op!", "point2D!", "point3D!",
    "handle!", "ref!", "triple!", "event!", "none", "true", "false", ":append", ":f",
    // ---- variables
    "a", "b", "c", "x", "y", "a:", "b:", "c:", "x:", ":a", ":b", ":c", "a/1", "b/2", "c/x",
    "a/(1)", "a/1:", "c/2:", "b/x:", "f", "g", "f/r",
    // ---- nesting
    "[", "]", "(", ")", "[", "]", "(", ")", "]",
    // ---- series actions
    "append", "append/only", "append/dup", "append/part", "append/dup a b 3", "copy",
    "copy/part", "copy/deep", "find", "find/last", "find/case", "find/skip", "find/part",
    "find/tail", "find/match", "find/any", "find/reverse", "find/only", "insert", "insert/dup",
    "insert/part", "insert/only", "insert/dup a b 2", "change", "change/part", "change/dup",
    "change/only", "remove", "remove/part", "remove/key", "take", "take/last", "take/part",
    "take/deep", "sort", "sort/skip", "sort/compare", "sort/reverse", "sort/part", "sort/all",
    "sort/case", "reverse", "reverse/part", "skip", "at", "pick", "poke", "select", "select/skip",
    "put", "clear", "trim", "trim/head", "trim/tail", "trim/auto", "trim/lines", "trim/all",
    "trim/with", "head", "tail", "next", "back", "head?", "tail?", "index?", "length?", "move",
    "move/part", "swap", "modify", "reflect", "'words", "'values", "'body", "'spec",
    // ---- conversion and text
    "mold", "mold/only", "mold/flat", "mold/all", "mold/part", "form", "form/part", "to", "make",
    "as", "reduce", "reduce/into", "compose", "compose/deep", "compose/only", "compose/into",
    "unique", "union", "intersect", "difference", "exclude", "union/skip", "unique/case",
    "checksum", "'md5", "'sha1", "'crc32", "'adler32", "'sha256", "'tcp", "'hash", "checksum/with",
    "enbase", "enbase/base", "debase", "debase/base", "16", "64", "58", "compress",
    "decompress", "'zlib", "'deflate", "'gzip", "decompress/size", "enhex", "dehex", "uppercase",
    "lowercase", "uppercase/part", "to-hex", "to-hex/size", "transcode", "transcode/next",
    "transcode/part", "transcode/one", "transcode/into", "new-line", "new-line/all",
    "new-line/skip", "new-line?", "construct", "construct/with", "extend", "to-local-file",
    "as-pair", "as-point2D", "as-point3D", "as-money", "'USD", "now", "now/date", "stats",
    "recycle",
    // ---- math and comparison
    "min", "max", "+", "-", "*", "/", "//", "**", "=", "<>", "==", "=?", "<", ">", "<=", ">=",
    "<<", ">>", ">>>", "and", "or", "xor", "modulo", "shift", "shift/left", "shift/logical",
    "shift-left", "power", "round", "round/to", "round/even", "round/down", "round/floor",
    "round/ceiling", "round/half-down", "random", "random/seed", "random/only", "absolute",
    "negate", "complement", "add", "subtract", "multiply", "divide", "remainder", "and~", "or~",
    "xor~", "even?", "odd?", "zero?", "sign?", "negative?", "positive?", "NaN?", "square-root",
    "log-10", "exp", "sine", "arctangent2", "same?", "strict-equal?", "equal?", "lesser?",
    "not", "complement?",
    // ---- words and contexts
    "bind", "in", "get", "get/any", "set", "set/any", "unset", "value?", "type?", "type?/word",
    "context?", "'f", "do", "apply", "apply/all", "'append", "parse", "parse [some skip]",
    "parse [any [to \"b\" skip]]", "parse/case", "[copy x to end]",
    // ---- control
    "if", "either", "unless", "any [", "all [", "switch", "switch/default", "case [",
    "case/all [", "try [", "try/all [", "catch [", "catch/name [", "throw", "throw/name", "'t",
    "break", "break/return", "continue", "return", "exit", "reduce [", "compose [",
    "compose/deep [", "do [", "loop 3 [", "repeat x 3 [", "foreach x [1 \"a\" #\"c\" [b]] [",
    "foreach [x y] [1 2 3] [", "remove-each x copy [1 2 3 4] [", "f: func [x] [",
    "g: does [", "f: function [x /r y] [", "g: has [x] [", "f: func [x [integer! string!] y] [",
    "f: func [x /r] [", "func [x] [", "does [",
    // functions whose bodies compile (calls, conditionals, operators), called at once: the calls of
    // the first run make their forms, the second run's calls run them
    "f: func [x] [either x < 2 [x] [(f x - 1) + (f x - 2)]] f 6", "g: func [x] [either x > 0 [(f x) * 2] [f 0]] g 2",
    "f: func [x] [if x > 0 [g x - 1]] f 3",
    // paths in compiled bodies: an object's fields read and stored, block picks
    "o: make object! [p: 1 q: [4 5]] h: func [x] [o/p: x + o/q/1 o/p * 2] h 3",
    "h: func [x] [either x > 0 [o/q/:x] [o/p]] h 1",
    // lit-words and lit-paths in compiled bodies: a local's word read back, a path pushed
    "k: func [x /local t] [t: 'x either x = 'a [get t] [reduce ['p/q t]]] k 'a",
    // ---- unbounded: traced runs only (k_unbounded_from onwards)
    "loop", "repeat", "foreach", "forall", "remove-each", "while [", "until [", "forever [",
    "loop a [", "foreach x a [", "forall a [", "remove-each x a [", "repeat x a [", "foreach [x y] b [",
};
constexpr size_t k_token_count = sizeof(k_tokens) / sizeof(k_tokens[0]);

size_t find_token(const char* t) {
    for (size_t i = 0; i < k_token_count; ++i)
        if (std::strcmp(k_tokens[i], t) == 0) return i;
    __builtin_trap();
}
const size_t k_value_count = find_token("a");
const size_t k_unbounded_from = find_token("loop");

// Program tokens are counted from the variables on, round the table to the values: one byte picks
// among the first k_one_byte of them (variables, nesting, the series actions and more), a byte
// at or above k_one_byte takes the next byte too and picks among the rest.
constexpr uint32_t k_one_byte = 0xA0;

size_t program_token(size_t n) { return (n + k_value_count) % k_token_count; }

// The actions whose value can be a multiple of their argument's size (a series appended to
// itself, a string molded with its escapes, hex or base-2 text). Nested as each other's
// arguments they make an expression whose size doubles at every level, and between the calls of
// one expression neither the halt nor the memory allowance is looked at: untraced runs take at
// most k_growing_most of them. Traced runs are stopped at the event after each call.
constexpr int k_growing_most = 5;

bool grows(const char* tok) {
    static const char* const k_growing[] = {"append", "insert", "change/dup", "mold", "enbase", "enhex",
                                            "compose/into"};
    for (const char* g : k_growing)
        if (std::strncmp(tok, g, std::strlen(g)) == 0) return true;
    return false;
}

bool opens(const char* tok) {
    size_t n = std::strlen(tok);
    return n > 0 && (tok[n - 1] == '[' || tok[n - 1] == '(') && (n == 1 || tok[n - 2] == ' ');
}

// Tokens whose result differs from run to run by nature: the clock, and the collector's figures
// (`recycle` also renumbers nodes, which the comparison of the code's bytes relies on).
bool reads_the_moment(const char* tok) {
    static const char* const k_moment[] = {"now", "now/date", "stats", "recycle"};
    for (const char* m : k_moment)
        if (std::strcmp(tok, m) == 0) return true;
    return false;
}

// Bodies of the shapes the interpreter compiles, written from the input's last bytes (taken from
// the end backwards, so that the bytes at the front still pick the tokens): conditionals over
// literal blocks (also as a call's argument and an operator's right operand), parens, operators
// over the argument x, literals, get-words and the variables a, b and c (whose starting values
// are of any type), stores into them and into the local t,
// calls of natives and actions, return, calls of another function of the program, and
// recursion on x - 1 or x - 2 above a base case. At most two recursive calls are written into
// one body, and the program's own calls pass small arguments, so a run stays short unless the
// tokens call the function with a large one (which meets the stack limit). When the bytes run
// out, what is left to write is x.
class BodyWriter {
public:
    BodyWriter(const uint8_t* front, const uint8_t*& back) : front_(front), back_(back) {}

    // A body for `self`, which may call `callee` (nullptr: none) and has the local t when asked.
    std::string body(const char* self, const char* callee, bool local) {
        self_ = self;
        callee_ = callee;
        local_ = local;
        recursions_ = 0;
        if (take(3) == 0) return expr(3, false);
        static const char* const bases[] = {"1", "2", "3"};
        static const char* const ops[] = {" + ", " - ", " * "};
        std::string base = std::string("either x < ") + bases[take(3)] + " [" + expr(2, false) + "] [";
        recursions_ = 1;
        std::string first = "(" + self_ + " x - " + std::to_string(1 + take(2)) + ")";
        return base + first + ops[take(3)] + operand(2, true) + "]";
    }
    // An argument of the program's calls: small numbers (large ones recurse to the stack limit,
    // which only costs time), sometimes one of another type.
    std::string argument() {
        static const char* const args[] = {"0", "1", "2", "3", "4", "5", "6", "7", "1.5", "-1", "\"s\""};
        return args[take(std::size(args))];
    }
    uint32_t take(uint32_t n) { return back_ > front_ ? *--back_ % n : 0; }

private:
    std::string leaf(bool recursive) {
        static const char* const literals[] = {"0", "1", "2", "3", "-1", "1.5", "100", "2147483647", "\"s\""};
        switch (take(10)) {
        case 0: case 1: case 2: return "x";
        case 3: case 4: return literals[take(std::size(literals))];
        case 5: return std::string(1, char('a' + take(3)));
        case 6: return local_ ? (take(2) ? "t" : ":t") : ":x";
        case 7: case 8:
            if (recursive && recursions_ < 2) {
                ++recursions_;
                return "(" + self_ + " x - " + std::to_string(1 + take(2)) + ")";
            }
            return "x";
        default:
            return callee_ ? "(" + std::string(callee_) + " " + leaf(false) + ")" : "1";
        }
    }
    std::string operand(int depth, bool recursive) {
        return depth > 0 && take(3) == 0 ? "(" + expr(depth - 1, recursive) + ")" : leaf(recursive);
    }
    std::string condition(int depth, bool recursive) {
        static const char* const compare[] = {" < ", " > ", " = ", " <> ", " <= "};
        if (take(5) == 0) return operand(depth, recursive);
        std::string lhs = operand(depth, recursive);
        return lhs + compare[take(std::size(compare))] + operand(depth, recursive);
    }
    std::string conditional(int depth, bool recursive) {
        std::string c = condition(depth, recursive);
        if (take(2)) return std::string(take(2) ? "if " : "unless ") + c + " [" + expr(depth, recursive) + "]";
        std::string yes = expr(depth, recursive);
        return "either " + c + " [" + yes + "] [" + expr(depth, recursive) + "]";
    }
    std::string expr(int depth, bool recursive) {
        static const char* const ops[] = {" + ", " - ", " * ", " + ", " - "};
        if (depth == 0) return leaf(recursive);
        switch (take(11)) {
        case 0: return leaf(recursive);
        case 1: case 2: {
            std::string chain = operand(depth - 1, recursive);
            for (uint32_t n = 1 + take(3); n > 0; --n) chain += ops[take(std::size(ops))] + operand(depth - 1, recursive);
            // sometimes a conditional as the last operator's right operand
            if (take(4) == 0) chain += ops[take(std::size(ops))] + conditional(depth - 1, recursive);
            return chain;
        }
        case 3: {
            std::string c = condition(depth - 1, recursive), yes = expr(depth - 1, recursive);
            return "either " + c + " [" + yes + "] [" + expr(depth - 1, recursive) + "]";
        }
        case 4: {
            std::string c = condition(depth - 1, recursive);
            return std::string(take(2) ? "if " : "unless ") + c + " [" + expr(depth - 1, recursive) + "]";
        }
        case 5: return callee_ ? std::string(callee_) + " " + operand(depth - 1, recursive) : leaf(recursive);
        case 8: {
            // a store (into the local, a global variable or both) of an expression's value, which
            // the expression then gives
            static const char* const targets[] = {"a: ", "b: c: ", "t: ", "t: a: "};
            const char* target = targets[take(local_ ? 4 : 2)];
            return std::string("(") + target + expr(depth - 1, recursive) + ")";
        }
        case 9: {
            // natives and actions over operands, the second of two sometimes a conditional (the
            // call then computing its arguments one by one)
            static const char* const calls[] = {"negate ", "absolute ", "add ", "max ", "subtract "};
            uint32_t k = take(std::size(calls));
            std::string call = "(" + std::string(calls[k]) + operand(depth - 1, recursive);
            if (k < 2) return call + ")";
            return call + " " + (take(3) == 0 ? conditional(depth - 1, recursive) : operand(depth - 1, recursive)) + ")";
        }
        case 10: return "return " + operand(depth - 1, recursive);
        default: return "(" + expr(depth - 1, recursive) + ")";
        }
    }

    const uint8_t* front_;
    const uint8_t*& back_;
    std::string self_;
    const char* callee_ = nullptr;
    bool local_ = false;
    int recursions_ = 0;
};

// The program text: the starting values, then the tokens, with every open bracket closed at the
// end. Traced runs evaluate the tokens through do/trace. `moment` is set when a token reads the
// clock or the collector.
//
// Bits 1 and 2 of the first byte ask for functions whose bodies compile (BodyWriter): none, f,
// or f and g (g may call f). The program then defines them and calls them before the tokens run,
// each call inside try, its value part of the outcome:
//   f: func [x] [...] g: func [x] [...] reduce [try [f 3] try [f 2] try [g 1] try [g 5] do [...tokens...]]
// The first run's calls make the functions' forms (each function is called twice before the
// tokens run: the second call makes the form); the second run is given the same functions
// (make_again) and calls them through those forms, also where the tokens call f or g. (No call
// follows the tokens: those often redefine f to recurse without end, and every such program
// would then run to the stack limit.)
std::string build_source(const uint8_t* data, size_t size, bool& traced, bool& moment) {
    if (size < 4) return {};
    traced = data[0] & 1;
    std::string text = "random/seed 1 x: y: none f: g: does [1]";
    static const char* const vars[] = {" a: ", " b: ", " c: "};
    for (int i = 0; i < 3; ++i) text += std::string(vars[i]) + k_tokens[data[1 + i] % k_value_count];
    const uint8_t* p = data + 4;
    const uint8_t* e = data + size;
    uint32_t functions = (data[0] >> 1) & 3;
    std::string after;
    if (functions) {
        // the bodies take at most half of the bytes after the values, from the end
        BodyWriter writer(p + (e - p) / 2, e);
        std::string calls;
        for (const char* name : {"f ", "f ", "g ", "g "})
            if (name[0] == 'f' || functions >= 2) calls += std::string(" try [") + name + writer.argument() + "]";
        after = " ]";
        bool local = writer.take(4) == 0;
        text += std::string(" f: func ") + (local ? "[x /local t]" : "[x]") + " [" + writer.body("f", nullptr, local) + "]";
        if (functions >= 2) text += " g: func [x] [" + writer.body("g", "f", false) + "]";
        text += " reduce [" + calls;
    }
    text += traced ? " do/trace [" : " do [";
    std::vector<char> open;
    int growing = 0;
    for (size_t n = 0; p < e && n < 64; ++p, ++n) {
        size_t i = *p;
        if (i >= k_one_byte) {
            if (p + 1 >= e) break;
            i = k_one_byte + ((size_t(*p - k_one_byte) << 8) | p[1]) % (k_token_count - k_one_byte);
            ++p;
        }
        i = program_token(i);
        if (!traced && i >= k_unbounded_from) continue;
        const char* tok = k_tokens[i];
        if (!traced && grows(tok) && ++growing > k_growing_most) continue;
        if (reads_the_moment(tok)) moment = true;
        if (std::strcmp(tok, "]") == 0 || std::strcmp(tok, ")") == 0) {
            if (open.empty()) continue;
            text += open.back() == '[' ? " ]" : " )";
            open.pop_back();
            continue;
        }
        text += ' ';
        text += tok;
        if (opens(tok)) open.push_back(tok[std::strlen(tok) - 1]);
    }
    while (!open.empty()) {
        text += open.back() == '[' ? " ]" : " )";
        open.pop_back();
    }
    text += traced ? " ] :cb" : " ]";
    return text + after;
}

// A finding may need the programs run before it in the same process (they can redefine words and
// leave garbage for the collector). KEL_EVAL_FUZZ_HISTORY=<prefix>: when the process dies of a
// sanitizer report or an unbalanced stack, the programs since start-up (the last k_history of
// them) are written to <prefix>.<process id>, one a line, oldest first, the failing one last.
constexpr size_t k_history = 4096;
std::vector<std::string>& g_history = *new std::vector<std::string>;
size_t g_history_next = 0;

void write_history() {
    static const char* prefix = std::getenv("KEL_EVAL_FUZZ_HISTORY");
    if (!prefix || g_history.empty()) return;
    std::string path = std::string(prefix) + "." + std::to_string(getpid());
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return;
    size_t n = g_history.size();
    for (size_t i = 0; i < n; ++i) std::fprintf(f, "%s\n", g_history[(g_history_next + i) % n].c_str());
    std::fclose(f);
}

void remember(const std::string& source) {
    if (g_history.size() < k_history) {
        g_history.push_back(source);
        return;
    }
    g_history[g_history_next] = source;
    g_history_next = (g_history_next + 1) % k_history;
}

// The result molded (/all/flat, at most 64 KB), or the error molding it raised, molded too.
std::string mold_result(const Cell* value) {
    std::string out;
    Cell* top = g_stack.top;
    Cell* args = g_stack.arguments;
    const Cell word{T_WORD, 0, g_sym_body, 0};
    Cell* v = stack_push(value);
    Cell* buffer = stack_push(make_unset());
    bool molded = stack_try(&word, true, [&] {
        string_make_at(buffer, 64);
        mold_typed(v, buffer, false, true, true, true, 1 << 16, 0);
    });
    if (!molded) {
        out = "molding raised: ";
        *v = *stack_top();
        string_make_at(buffer, 64);
        mold_typed(v, buffer, false, true, true, true, 1 << 16, 0);
    }
    int32_t count = -1;
    out += string_to_utf8(buffer, &count);
    g_stack.top = top;
    g_stack.arguments = args;
    return out;
}

// Evaluates a copy of the code cell inside try/all. Unless a halt ended it, the call stack must
// be back where it was, and the data stack must hold the result just above its old top; an error
// raised inside is the last pushed value instead, above the cells that were in use where it was
// raised. With `outcome`, a run that a halt did not end writes its result or error there, molded;
// returns false when a halt ended it.
bool run(const Cell* code, bool check, std::string* outcome) {
    Cell* top = g_stack.top;
    Cell* args = g_stack.arguments;
    CallFrame* calls = stack_call_top();
    bool halted = false;
    bool finished = false;
    try {
        const Cell word{T_WORD, 0, g_sym_body, 0};
        finished = stack_try(&word, true, [&] {
            Cell block = *code;
            eval(&block, false);
        });
    } catch (KelThrow& t) {
        if (t.code != THROW_HALT) throw;
        halted = true;
    }
    g_halt_requested = 0;
    if (g_interp.tracing || g_interp.trace_run) {
        std::fprintf(stderr, "tracing left on after %s\n", halted ? "a halt" : finished ? "a value" : "an error");
        write_history();
        __builtin_trap();
    }
    if (check && !halted) {
        bool balanced = stack_call_top() == calls && g_stack.arguments == args &&
                        (finished ? g_stack.top == top + 1
                                  : g_stack.top > top && stack_top()->is(T_ERROR));
        if (!balanced) {
            std::fprintf(stderr, "unbalanced after %s: calls %+ld, arguments %+ld, data top %+ld, last %d\n",
                         finished ? "a value" : "an error", long(stack_call_top() - calls),
                         long(g_stack.arguments - args), long(g_stack.top - top), int(stack_top()->type()));
            write_history();
            __builtin_trap();
        }
    }
    if (outcome && !halted) *outcome = (finished ? "value: " : "error: ") + mold_result(stack_top());
    g_stack.top = top;
    g_stack.arguments = args;
    stack_set_call_top(calls);
    return !halted;
}

// The text loaded into a block (an error of the lexer leaves none).
void load(const std::string& text, Cell* block) {
    const Cell word{T_WORD, 0, g_sym_body, 0};
    Cell* top = g_stack.top;
    Cell* args = g_stack.arguments;
    *block = make_none();
    stack_try(&word, true, [&] {
        LexerCall call;
        lexer_scan(block, reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()), call);
    });
    g_stack.top = top;
    g_stack.arguments = args;
}

void run_text(const std::string& text, bool check) {
    Rooted block(make_none());
    load(text, block.get());
    if (block.get()->is(T_BLOCK)) run(block.get(), check, nullptr);
}

// The global context's values, one cell per word of its word table.
Series* global_values() { return node_series(context_cell(g_global_context)->data2); }

// The values of the global words once start-up is done: the collector marks them (and rewrites
// their nodes when it renumbers) through mark_start_globals.
std::vector<Cell>& g_start_globals = *new std::vector<Cell>;

void mark_start_globals() {
    collector_mark_cells(g_start_globals.data(), g_start_globals.data() + g_start_globals.size());
}

void restore_globals() {
    Series* values = global_values();
    Cell* now = reinterpret_cast<Cell*>(values->data());
    uint32_t count = values->tail / 16;
    for (uint32_t i = 0; i < count; ++i) now[i] = i < g_start_globals.size() ? g_start_globals[i] : make_unset();
}

void start() {
    runtime_init();
    environment_init();
    g_root_collect = false;
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) output_set_fd(null_fd);
    struct sigaction sa {};
    sa.sa_handler = on_watchdog;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGVTALRM, &sa, nullptr);
    define_callback();
    run_text("unset [call browse wait set-env size? read write open create delete rename update query "
        "close open? quit-return set-current-dir create-dir write-stdout do-file ask gui-console-ctx] "
        "fuzz-natives: make object! [checksum: :checksum] "
        "checksum: func [data [binary! string!] method [word!] /with spec [any-string! binary! integer!]] "
        "[either with [fuzz-natives/checksum/with data method spec] [fuzz-natives/checksum data method]] "
        "cb: func [event code offset value ref frame] [fuzz-budget] true",
        false);
    Series* values = global_values();
    g_start_globals.assign(reinterpret_cast<const Cell*>(values->data()), reinterpret_cast<const Cell*>(values->tail_ptr()));
    collector_register(mark_start_globals);
    collector_cycle();
    g_memory_after_start = g_memory.total;
    g_memory_limit = g_memory_after_start + k_memory_allowance;
}

// The series reachable from values through their cells (nested blocks, parens and paths,
// strings, binaries, a map's pairs), each byte for byte from the data start to the tail, with head
// and tail. A cell holds its binding, so a word bound elsewhere shows as well as an `append`.
class SeriesImages {
public:
    SeriesImages() = default;
    explicit SeriesImages(std::initializer_list<const Cell*> from) {
        compactions_ = g_node_compactions;
        std::unordered_set<Node> seen;
        std::vector<Node> work;
        auto reach = [&](const Cell* c) {
            TypeId t = c->type();
            if (is_series_type(t) || t == T_MAP || t == T_BITSET) {
                Node n = series_node(c);
                if (n && node_slot_used(n) && seen.insert(n).second) work.push_back(n);
            }
        };
        for (const Cell* c : from) reach(c);
        while (!work.empty()) {
            Node n = work.back();
            work.pop_back();
            Series* s = node_series(n);
            images_.push_back({n, s->head, s->tail, std::vector<uint8_t>(s->data(), s->data() + s->tail)});
            if (s->unit() != 16) continue;
            for (uint32_t i = 0; i < s->tail / 16; ++i) reach(reinterpret_cast<const Cell*>(s->data()) + i);
        }
    }

    bool unchanged() const {
        if (g_node_compactions != compactions_) return false;
        for (const Image& m : images_) {
            if (!node_slot_used(m.node)) return false;
            Series* s = node_series(m.node);
            if (s->head != m.head || s->tail != m.tail ||
                (!m.bytes.empty() && std::memcmp(s->data(), m.bytes.data(), m.bytes.size()) != 0))
                return false;
        }
        return true;
    }

private:
    struct Image {
        Node node;
        uint32_t head, tail;
        std::vector<uint8_t> bytes;
    };
    std::vector<Image> images_;
    uint32_t compactions_ = 0;
};

// What the first run of a program must leave as it found it for the second run to be expected to
// give the same outcome. The outcome of a program that changes these depends on that change,
// legitimately, and is not compared:
//   - the code: every series reachable from the loaded block through its cells (nested blocks,
//     parens and paths, strings, binaries, a map's pairs), byte for byte from the data start to
//     the tail, with head and tail. A cell holds its binding, so a word of the code bound
//     elsewhere by the first run (`bind`, an object made from a literal spec) shows as well as an
//     `append` to a literal;
//   - the values of the global words, cell by cell, but those the program sets before anything
//     else (a, b, c, x, y, f, g), and no global word added since may hold a value.
// Series that the code does not reach (a native's spec, a function of the environment) are not
// looked at: the tokens reach none of them. Bytes compared across a collection that renumbered
// nodes would differ for unchanged code; only collector_cycle renumbers, and this target calls it
// outside a pair of runs (`recycle` is among the tokens left out of compared programs).
class Snapshot {
public:
    explicit Snapshot(const Cell* code) : code_{code} {
        Series* values = global_values();
        globals_.assign(reinterpret_cast<const Cell*>(values->data()), reinterpret_cast<const Cell*>(values->tail_ptr()));
        for (const char* name : {"a", "b", "c", "x", "y", "f", "g"}) {
            int32_t i = context_find_word(g_global_context, symbol_make(name), true);
            if (i >= 0) reset_.push_back(uint32_t(i));
        }
    }

    bool unchanged() const {
        if (!code_.unchanged()) return false;
        Series* values = global_values();
        const Cell* now = reinterpret_cast<const Cell*>(values->data());
        uint32_t count = values->tail / 16;
        for (uint32_t i = 0; i < count; ++i) {
            if (std::find(reset_.begin(), reset_.end(), i) != reset_.end()) continue;
            if (i >= globals_.size() ? !now[i].is(T_UNSET) : std::memcmp(&now[i], &globals_[i], sizeof(Cell)) != 0)
                return false;
        }
        return true;
    }

private:
    SeriesImages code_;
    std::vector<Cell> globals_;
    std::vector<uint32_t> reset_;
};

// Programs run, compared and left uncompared (and why), for KEL_EVAL_FUZZ_STATS=1: printed every
// 10,000 programs and at exit.
struct Counts {
    uint64_t programs = 0, compared = 0, moment = 0, halted = 0, stopped = 0, changed = 0, slow = 0;
    uint64_t with_forms = 0;   // compared, the second run given functions with forms of the first
    double in_use = 0;   // bytes in use after the last collection
};
Counts g_counts;

void print_counts() {
    std::fprintf(stderr, "eval fuzz: %llu programs, %llu compared (%llu of them calling compiled forms of the first "
                         "run's functions); not compared: %llu read the clock or the "
                         "collector, %llu halted, %llu stopped by the watchdog or the allowance, %llu changed "
                         "their code or the global words, %llu took over a second; %.0f bytes in use after "
                         "the last collection\n",
                 (unsigned long long)g_counts.programs, (unsigned long long)g_counts.compared,
                 (unsigned long long)g_counts.with_forms,
                 (unsigned long long)g_counts.moment, (unsigned long long)g_counts.halted,
                 (unsigned long long)g_counts.stopped, (unsigned long long)g_counts.changed,
                 (unsigned long long)g_counts.slow, g_counts.in_use);
}

// ---- The second run calls the functions of the first ----
//
// func, function, does and has would make new functions in the second run, which would then run
// none of the compiled forms that calls of the first run's functions made. Their natives' entries
// are wrapped: a maker evaluated again with the same argument blocks (the same series at the same
// index, their content unchanged) gives the function it made then, as long as that function's spec
// and body are unchanged too, and makes a new one otherwise. Such a function is equal to a new one
// but for its identity, which is the same in both runs (each evaluation gives the one the first
// evaluation made). So the second run calls the first run's functions, with their forms, where the
// first run called new ones; both must give the same outcome. `function/extern` is not wrapped.
// The functions made are forgotten after each program.

struct Maker {
    const char* name;
    uint32_t args;   // argument blocks: the body is the last
    NativeFn entry;  // as start-up set it
};
Maker g_makers[] = {{"func", 2, nullptr}, {"function", 2, nullptr}, {"does", 1, nullptr}, {"has", 2, nullptr}};

struct Made {
    uint32_t maker;
    SeriesImages images;   // of the argument blocks and of the function's spec and body
};
std::vector<Made>& g_made = *new std::vector<Made>;
// The argument blocks and the function of each Made, g_made[i]'s at 3 * i, kept by a mark callback.
Node g_made_cells = 0;

void mark_made() { collector_mark_block_node(&g_made_cells); }

void forget_made() {
    g_made.clear();
    node_series(g_made_cells)->tail = node_series(g_made_cells)->head;
}

bool g_second_run = false;
uint64_t g_given_with_form = 0;   // functions with a form that the second run was given

template <uint32_t K> void make_again(bool check, const int32_t* refinements) {
    const Maker& m = g_makers[K];
    if (K == 1 && refinements[0] >= 0) return m.entry(check, refinements);
    // the makers clip the argument cells (and the result takes the first): keys are copied first
    Cell args[2] = {*stack_arg(0), m.args > 1 ? *stack_arg(1) : make_none()};
    for (size_t i = 0; i < g_made.size(); ++i) {
        if (g_made[i].maker != K) continue;
        const Cell* c = node_series(g_made_cells)->cell_at(uint32_t(3 * i));
        if (std::memcmp(c, args, sizeof(Cell)) != 0 || std::memcmp(c + 1, args + 1, sizeof(Cell)) != 0 ||
            !g_made[i].images.unchanged())
            continue;
        Cell fn = c[2];
        if (g_second_run && function_more_cell(&fn, MORE_CODE)->is(T_BLOCK)) ++g_given_with_form;
        stack_set_result(&fn);
        return;
    }
    // the argument blocks go into the list first, while the frame still holds them; a maker that
    // raises an error leaves them beyond the list's end
    node_series(g_made_cells)->tail = node_series(g_made_cells)->head + uint32_t(3 * g_made.size() * sizeof(Cell));
    block_append(g_made_cells, args[0]);
    block_append(g_made_cells, args[1]);
    m.entry(check, refinements);
    Cell fn = *stack_arg(0);
    block_append(g_made_cells, fn);
    Cell spec = function_spec_block(&fn), body = *function_more_cell(&fn, MORE_BODY);
    g_made.push_back({K, SeriesImages({&args[0], &args[1], &spec, &body})});
    stack_set_result(&fn);
}

void install_makers() {
    Rooted list(make_series(T_BLOCK, alloc_cells(48)));
    g_made_cells = series_node(list.get());
    collector_register(mark_made);
    NativeFn wrappers[] = {make_again<0>, make_again<1>, make_again<2>, make_again<3>};
    for (uint32_t k = 0; k < std::size(g_makers); ++k) {
        NativeFn& slot = g_natives[native_index(g_makers[k].name) - 1];
        g_makers[k].entry = slot;
        slot = wrappers[k];
    }
}

// One run under the budget and the watchdog; false when a halt ended it or the watchdog or the
// allowance stopped it.
bool bounded_run(const Cell* code, std::string* outcome) {
    g_budget = 2000;
    g_stopped_outside = 0;
    watchdog(true);
    bool ran = run(code, true, outcome);
    watchdog(false);
    return ran && !g_stopped_outside;
}

// The second run of a program, given the functions the first made (make_again).
bool run_second(const Cell* code, std::string* outcome) {
    g_second_run = true;
    g_given_with_form = 0;
    bool ran = bounded_run(code, outcome);
    g_second_run = false;
    return ran;
}

// One input: the program is built, loaded, evaluated and checked, and evaluated again to be
// compared when it qualifies (see Snapshot); the collector runs every 16 inputs.
void test_one(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        start();
        install_makers();
        ready = true;
    }
    bool traced = false, moment = false;
    std::string source = build_source(data, size, traced, moment);
    if (source.empty()) return;
    // KEL_EVAL_FUZZ_SHOW=1 writes each program to stderr (to turn a finding into a transcript)
    static const bool show = std::getenv("KEL_EVAL_FUZZ_SHOW") != nullptr;
    static const bool stats = std::getenv("KEL_EVAL_FUZZ_STATS") != nullptr && std::atexit(print_counts) == 0;
    if (show) std::fprintf(stderr, "%s\n", source.c_str());
    remember(source);
    // garbage left by earlier runs counts against the allowance until it is collected; the
    // allowance then counts from what the runtime holds after the collection (values of start-up
    // that programs grew in place, `append reflect :append 'spec ...`, stay)
    if (g_memory.total > g_memory_limit - k_memory_allowance / 2) {
        collector_cycle();
        g_memory_limit = std::max(g_memory.total, g_memory_after_start) + k_memory_allowance;
    }
    Rooted code(make_none());
    load(source, code.get());
    if (code.get()->is(T_BLOCK)) {
        g_counts.programs++;
        std::optional<Snapshot> before;
        if (!moment) before.emplace(code.get());
        std::string first, second;
        bool ran = bounded_run(code.get(), &first);
        if (moment) g_counts.moment++;
        else if (!ran) (g_stopped_outside ? g_counts.stopped : g_counts.halted)++;
        else if (!before->unchanged()) g_counts.changed++;
        // a program that took more than a second is not run again: two runs of the watchdog's
        // length would pass the fuzzer's own time limit
        else if (g_ticks > k_watchdog_ticks / 4) g_counts.slow++;
        else if (run_second(code.get(), &second)) {
            g_counts.compared++;
            if (g_given_with_form) g_counts.with_forms++;
            if (second != first) {
                std::fprintf(stderr, "the second run differs from the first:\n%s\nfirst:  %s\nsecond: %s\n",
                             source.c_str(), first.c_str(), second.c_str());
                write_history();
                __builtin_trap();
            }
        } else {
            (g_stopped_outside ? g_counts.stopped : g_counts.halted)++;
        }
        forget_made();
        restore_globals();
        if (stats && g_counts.programs % 10000 == 0) print_counts();
    }
    static uint32_t runs = 0;
    if (++runs % 16 == 0) {
        collector_cycle();
        if (stats) g_counts.in_use = memory_stats(nullptr, 1);
    }
}

// The runtime runs on a thread of its own with a stack as large as the executable gives it (the
// main thread's few megabytes would overflow in natives that recurse as deep as the data stack
// lets them): the fuzzer's thread hands it each input and waits.
struct Worker {
    std::mutex mutex;
    std::condition_variable cv;
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool pending = false;
};
Worker& g_worker = *new Worker;   // never destroyed: the worker waits on it until the process ends

void* worker_main(void*) {
    for (;;) {
        std::unique_lock<std::mutex> lock(g_worker.mutex);
        g_worker.cv.wait(lock, [] { return g_worker.pending; });
        test_one(g_worker.data, g_worker.size);
        g_worker.pending = false;
        g_worker.cv.notify_all();
    }
}

void start_worker() {
    size_t total = RUNTIME_STACK_BYTES + RUNTIME_STACK_GUARD_BYTES;
    void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED || mprotect(p, RUNTIME_STACK_GUARD_BYTES, PROT_NONE) != 0) __builtin_trap();
    uintptr_t base = reinterpret_cast<uintptr_t>(p);
    g_runtime_stack.guard_low = base;
    g_runtime_stack.low = base + RUNTIME_STACK_GUARD_BYTES;
    g_runtime_stack.high = base + total;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_t thread;
    if (pthread_attr_setstack(&attr, reinterpret_cast<void*>(g_runtime_stack.low), RUNTIME_STACK_BYTES) != 0 ||
        pthread_create(&thread, &attr, worker_main, nullptr) != 0)
        __builtin_trap();
    pthread_attr_destroy(&attr);
}

} // namespace

// The runtime lives for the whole process: what it holds at exit is not a leak.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = false;
    if (!started) {
        __sanitizer_set_death_callback(write_history);
        start_worker();
        started = true;
    }
    if (size > 4096) return 0;
    std::unique_lock<std::mutex> lock(g_worker.mutex);
    g_worker.data = data;
    g_worker.size = size;
    g_worker.pending = true;
    g_worker.cv.notify_all();
    g_worker.cv.wait(lock, [] { return !g_worker.pending; });
    return 0;
}
