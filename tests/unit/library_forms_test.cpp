// The library's functions (every function! the start-up environment made, in the global context
// and in the objects, blocks and maps reachable from it) against the body compiler: which bodies
// it takes and, for the others, the cell it refused first, tallied by what that cell is. The
// tally is printed (KEL_FORM_SURVEY=1 prints every refused function too); the functions the
// programs lean on in their loops must compile, and must have a form after two calls.
#include "core/gc.h"
#include "core/hashing.h"
#include "core/symbol.h"
#include "datatypes/datatype.h"
#include "datatypes/dispatch.h"
#include "datatypes/file.h"
#include "datatypes/function.h"
#include "datatypes/object.h"
#include "datatypes/string.h"
#include "evaluator/interpreter-internal.h"
#include "tests/unit/environment_fixture.h"
#include "tests/unit/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace kel;

namespace {

struct Found {
    std::string name;
    Cell fn;
};

std::string symbol_text(uint32_t sym) {
    uint32_t length = 0;
    const uint8_t* text = symbol_name(sym, &length);
    return std::string(reinterpret_cast<const char*>(text), length);
}

// Every function! under value (named by its path from the global context), each once; nothing
// allocates.
void find_functions(const Cell* value, const std::string& name, std::set<Node>& seen, std::vector<Found>& out) {
    switch (value->type()) {
    case T_FUNCTION:
        if (seen.insert(function_more_node(value)).second) out.push_back({name, *value});
        return;
    case T_OBJECT: {
        Node ctx = object_context(value);
        if (!seen.insert(ctx).second) return;
        for (uint32_t i = 0, n = context_word_count(ctx); i < n; ++i)
            find_functions(context_value_at(ctx, i), (name.empty() ? "" : name + "/") +
                                                        symbol_text(word_symbol(context_word_at(ctx, i))), seen, out);
        return;
    }
    case T_BLOCK: case T_MAP: case T_HASH: {
        Node node = series_node(value);
        if (!node || !seen.insert(node).second) return;
        Series* s = node_series(node);
        for (uint32_t i = 0; i < s->length(); ++i)
            find_functions(s->cell_at(i), name + "/" + std::to_string(i + 1), seen, out);
        return;
    }
    default: return;
    }
}

// What the refused cell is: its type, and for a word (or a path's first word) what it holds, by
// name where that is a native, action or function.
std::string refused_cause(const Cell* code, int32_t pos) {
    if (pos < 0 || pos >= code_limit(code, -1)) return "the end of a block (a value missing)";
    const Cell* c = code_at(code, pos);
    std::string cause = type_name(c->type());
    const Cell* w = c;
    if (c->is(T_PATH) || c->is(T_SET_PATH) || c->is(T_GET_PATH)) {
        int32_t head = int32_t(series_index(c));
        if (code_limit(c, -1) <= head) return cause;
        w = code_at(c, head);
        if (!w->is(T_WORD)) return cause;
    } else if (!c->is(T_WORD)) {
        return cause;
    }
    const Cell* v = peek_word_value(w);
    if (!v) return cause + " of no value here (a local or argument)";
    cause += std::string(" holding ") + type_name(v->type());
    if (v->is(T_NATIVE) || v->is(T_ACTION) || v->is(T_FUNCTION) || v->is(T_OP) || v->is(T_ROUTINE))
        cause += " " + symbol_text(word_symbol(w));
    return cause;
}

std::string mold_text(const Cell* v, int32_t limit) {
    Cell* top = g_stack.top;
    Cell* value = stack_push(v);
    Cell* buffer = stack_push_slot();
    *buffer = make_unset();
    string_make_at(buffer, 64);
    mold_typed(value, buffer, false, false, true, true, limit, 0);
    std::string out = string_utf8(buffer);
    g_stack.top = top;
    return out;
}

class LibraryForms : public test::EnvironmentTest {
protected:
    bool has_form(const char* name) {
        Cell fn = run((std::string(":") + name).c_str());
        return fn.is(T_FUNCTION) && function_more_cell(&fn, MORE_CODE)->is(T_BLOCK);
    }
};

// The functions of bench/programs' loop bodies whose bodies compile.
const char* const k_compiled_helpers[] = {"split"};
// The console's functions run for every line printed or scrolled that must compile too (each
// starts with a set-word as an operator's right operand).
const char* const k_compiled_console[] = {"gui-console-ctx/terminal/add-line", "gui-console-ctx/terminal/scroll-lines"};

} // namespace

TEST_F(LibraryForms, SurveyOfTheBodyCompiler) {
    // nothing moves while the cells found are held here
    CollectorHold hold;
    bool stress = g_collector_stress;
    g_collector_stress = false;
    // the calls a body makes are compiled from their callees' argument caches, which their first
    // calls build: built here for every native, action and routine of the global context and
    // every function found
    for (uint32_t i = 0, n = context_word_count(g_global_context); i < n; ++i) {
        Cell v = *context_value_at(g_global_context, i);
        if (v.is(T_NATIVE) || v.is(T_ACTION) || v.is(T_ROUTINE)) interp_args_cache(&v);
    }
    std::vector<Found> found;
    std::set<Node> seen;
    Cell global{T_OBJECT, g_global_context, 0, 0};
    find_functions(&global, "", seen, found);
    for (const Found& f : found) interp_args_cache(&f.fn);
    std::map<std::string, std::vector<std::string>> causes;
    std::map<std::string, std::string> refused_of;
    uint32_t compiled = 0;
    bool verbose = test::env_number("KEL_FORM_SURVEY", 0) != 0;
    for (const Found& f : found) {
        Cell code;
        int32_t pos;
        bool pure;
        if (form_refusal(&f.fn, &code, &pos, &pure)) {
            ++compiled;
            continue;
        }
        std::string cause = (pure ? "in a condition: " : "") + refused_cause(&code, pos);
        causes[cause].push_back(f.name);
        if (verbose) {
            Cell at = code;
            if (pos >= 0) series_set_index(&at, uint32_t(pos));
            refused_of[f.name] = cause + ": " + mold_text(&at, 60);
        }
    }
    g_collector_stress = stress;
    std::printf("library functions: %zu, bodies compiled: %u\n", found.size(), compiled);
    std::vector<std::pair<size_t, std::string>> order;
    for (const auto& [cause, names] : causes) order.emplace_back(names.size(), cause);
    std::sort(order.rbegin(), order.rend());
    for (const auto& [n, cause] : order) {
        std::string some;
        for (size_t k = 0; k < causes[cause].size() && k < 6; ++k) some += " " + causes[cause][k];
        std::printf("%5zu  %s:%s%s\n", n, cause.c_str(), some.c_str(), n > 6 ? " ..." : "");
    }
    for (const auto& [name, what] : refused_of) std::printf("  %s  %s\n", name.c_str(), what.c_str());
    // the survey found the library: the environment's own sources define hundreds of functions
    EXPECT_GT(found.size(), 100u);
    std::vector<const char*> must_compile(std::begin(k_compiled_helpers), std::end(k_compiled_helpers));
    must_compile.insert(must_compile.end(), std::begin(k_compiled_console), std::end(k_compiled_console));
    for (const char* name : must_compile) {
        auto it = std::find_if(found.begin(), found.end(), [&](const Found& f) { return f.name == name; });
        ASSERT_NE(it, found.end()) << name;
        Cell code;
        int32_t pos;
        bool pure;
        EXPECT_TRUE(form_refusal(&it->fn, &code, &pos, &pure)) << name << " refused at " << refused_cause(&code, pos);
    }
}

// The helpers of the programs' loops keep a form once called twice.
TEST_F(LibraryForms, HelpersHaveFormsAfterTwoCalls) {
    run("split \"a,b\" \",\" split \"c\" \",\"");
    for (const char* name : k_compiled_helpers) EXPECT_TRUE(has_form(name)) << name;
}
