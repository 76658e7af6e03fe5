// The compiler of function bodies: reads a body (and the blocks and parens it evaluates) while
// nothing allocates, resolves its expressions into nodes (FormCompiler), lays them out as
// instructions and operand-chain steps (FormEmitter) and stores the form in the function's more
// block (form_compile), or gives it to the loop whose body it is (form_compile_block). The layout
// is in evaluator/form-layout.h.

#include "evaluator/form-layout.h"

#include "core/gc.h"
#include "core/roots.h"
#include "core/series-memory.h"
#include "core/symbol.h"
#include "core/words.h"
#include "datatypes/block.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace kel {


bool form_copies_caught_up(Node form) {
    if (!form_copies_match(form)) return false;
    form_head(form)->changes = g_code_changes;
    return true;
}

bool form_copies_match(Node form) {
    FormHead* h = form_head(form);
    const Cell* fc = node_series(form)->cells();
    const FormSeries* ss = form_series(h);
    for (uint32_t k = 0; k < h->n_series; ++k) {
        const Cell* ref = fc + ss[k].ref;
        Series* s = node_series(series_node(ref));
        uint32_t idx = series_index(ref);
        if (cell_count(s) != idx + ss[k].count) return false;
        if (ss[k].count && std::memcmp(s->cell_at(idx), ref + 1, ss[k].count * sizeof(Cell))) return false;
    }
    return true;
}

namespace {

// The arguments of a function! never called yet (its arguments cache, which the call summary
// comes from, is built by its first call), from its spec as that cache takes them: words only,
// with their type blocks and texts, then maybe /local and its words; false for any other spec (a
// refinement, a lit-word, a return). A call compiled so is run by the form once the summary,
// read at run time, agrees.
bool form_spec_arity(const Cell* fn, uint32_t* n) {
    Node more = fn_more(fn);
    if (!more || (cell_count(node_series(more)) > MORE_ARGS_CACHE &&
                  node_series(more)->cell_at(MORE_ARGS_CACHE)->is(T_BLOCK)))
        return false;   // built: the summary said what the call takes
    Series* spec = node_series(fn_spec(fn));
    const uint32_t local = symbol_resolve(word_symbol(runtime_refinement(R::Local)));
    uint32_t count = 0;
    bool locals = false;
    for (uint32_t i = 0, len = spec->length(); i < len; ++i) {
        const Cell* c = spec->cell_at(i);
        TypeId t = c->type();
        if (t == T_WORD) count += !locals;
        else if (t == T_REFINEMENT && !locals && symbol_resolve(word_symbol(c)) == local) locals = true;
        else if (t != T_BLOCK && t != T_STRING) return false;
    }
    *n = count;
    return true;
}

// What an expression computed by instructions of its own may hold (FormCompiler::expr).
enum : uint8_t { OPEN_ARG = 1, OPEN_CONDITION = 2, OPEN_CALL_ARG = 3 };

// Builds the nodes of a body while nothing allocates, reading the code as it stands (the call is
// under way: the frame slots hold its arguments).
struct FormCompiler {
    std::vector<FormNode> nodes;
    std::vector<FormSeries> series;
    Node ctx;
    bool slots;
    uint32_t copies = 0, depth = 0;
    // Calls compiled, tries that were taken back included: an argument refused one way is tried
    // another, so nested calls that are refused deep down cost twice as much at each level; past
    // FORM_MAX_CALL_TRIES the body is refused (walked) instead of taking time exponential in its
    // nesting.
    uint32_t call_tries = 0;
    // What the compiler has made so far, to take a refused try back and make the expression another
    // way: rewind drops the nodes, series entries, refinements and copies the try added, and puts
    // the position and the depth back where they were.
    struct Mark {
        size_t nodes, series, refines;
        uint32_t copies, depth;
        int32_t pos;
    };
    Mark mark(int32_t pos) const { return {nodes.size(), series.size(), refines.size(), copies, depth, pos}; }
    void rewind(const Mark& m, int32_t& pos) {
        retry();
        nodes.resize(m.nodes);
        series.resize(m.series);
        refines.resize(m.refines);
        copies = m.copies;
        depth = m.depth;
        pos = m.pos;
    }

    int32_t add(const FormNode& n) {
        nodes.push_back(n);
        return int32_t(nodes.size() - 1);
    }
    int32_t seq(const Cell* block, int32_t parent, int32_t ppos);
    int32_t open_series(const Cell* block, int32_t parent, int32_t ppos, int32_t& pos, int32_t& lim);
    FormNode close_seq(const std::vector<FormNode>& exprs, int32_t sid);
    bool expr(const Cell* code, int32_t sid, int32_t& pos, int32_t lim, bool pure, FormNode& out,
              uint8_t open = 0);
    bool expr_at(const Cell* code, int32_t sid, int32_t& pos, int32_t lim, bool pure, FormNode& out, uint8_t open);
    // Where the compiler refused the body: the block and position reached by the innermost
    // expression that failed (refused_at -1: none yet), forgotten where a refused try is taken
    // another way.
    Cell refused_in{};
    int32_t refused_at = -1;
    bool refused_pure = false;   // in an expression that must be an operand chain (a condition)
    void retry() { refused_at = -1; }
    int32_t call_operand(const Cell* code, int32_t sid, int32_t& pos, int32_t lim);
    int32_t call(const Cell* code, int32_t sid, int32_t& pos, int32_t lim, const Cell* v);
    bool operators(const Cell* code, int32_t sid, int32_t& pos, int32_t lim, bool parens, int32_t operand,
                   FormNode& out, std::vector<FormNode>& ops);
    int32_t any_all(const Cell* code, int32_t sid, int32_t& pos, int32_t lim, const Cell* v);
    int32_t case_of(const Cell* code, int32_t sid, int32_t& pos, int32_t lim);
    int32_t conditional(const Cell* code, int32_t sid, int32_t& pos, int32_t lim, const Cell* v);
    int32_t switch_of(const Cell* code, int32_t sid, int32_t& pos, int32_t lim);
    int32_t refine_call(const Cell* code, int32_t sid, int32_t& pos, int32_t lim);
    std::vector<std::pair<int32_t, uint32_t>> refines;   // K_RCALL node, its refinement numbers
    int32_t operand_word(const Cell* c, int32_t pos, int32_t sid);
    int32_t local_slot(const Cell* c) const;
    bool path_of_variable(const Cell* c) const;
    bool too_big() const {
        return nodes.size() > FORM_MAX_NODES || copies > FORM_MAX_COPIES || call_tries > FORM_MAX_CALL_TRIES;
    }
};

// Opens the series entry of a block whose copy the form keeps (parent and ppos: the entry and
// position of the cell that holds it), pos and lim set to its code's range: the entry's index, or
// -1 when the block's index is past its tail or the form grows too big.
int32_t FormCompiler::open_series(const Cell* block, int32_t parent, int32_t ppos, int32_t& pos, int32_t& lim) {
    pos = int32_t(series_index(block));
    lim = code_limit(block, -1);
    if (pos > lim) return -1;
    int32_t sid = int32_t(series.size());
    series.push_back(FormSeries{parent, ppos, 0, uint32_t(lim - pos), pos});
    copies += 1 + uint32_t(lim - pos);
    return too_big() ? -1 : sid;
}

// The K_SEQ node of series entry sid, its expressions exprs laid out as the nodes after it.
FormNode FormCompiler::close_seq(const std::vector<FormNode>& exprs, int32_t sid) {
    FormNode s{};
    s.kind = K_SEQ;
    s.child = int32_t(nodes.size());
    s.count = int32_t(exprs.size());
    s.sid = sid;
    for (const FormNode& e : exprs) add(e);
    return s;
}

int32_t FormCompiler::seq(const Cell* block, int32_t parent, int32_t ppos) {
    if (depth >= FORM_MAX_DEPTH) return -1;
    int32_t pos, lim;
    int32_t sid = open_series(block, parent, ppos, pos, lim);
    if (sid < 0) return -1;
    ++depth;
    std::vector<FormNode> exprs;
    while (pos < lim) {
        FormNode e{};
        if (!expr(block, sid, pos, lim, false, e) || too_big()) return -1;
        exprs.push_back(e);
    }
    --depth;
    FormNode s = close_seq(exprs, sid);
    // eval_one_plain's case: one cell that is a plain operand
    if (exprs.size() == 1 && exprs[0].end == exprs[0].pos + 1 && exprs[0].n_ops == 0 &&
        nodes[size_t(exprs[0].child)].kind >= K_LIT && nodes[size_t(exprs[0].child)].kind <= K_WORD)
        s.flag = 1;
    return add(s);
}

// The frame slot of a word of the function's own context (an argument or local), else -1.
int32_t FormCompiler::local_slot(const Cell* c) const {
    return slots && word_context(c) == ctx && int32_t(word_index(c)) >= 0 ? int32_t(word_index(c)) : -1;
}

// Whether the path at c starts with a word holding a value of type t and has a second element.
bool path_of(const Cell* c, TypeId t) {
    int32_t head = int32_t(series_index(c));
    if (code_limit(c, -1) < head + 2 || !code_at(c, head)->is(T_WORD)) return false;
    const Cell* v = peek_word_value(code_at(c, head));
    return v && v->is(t);
}

// Whether the elements of the path at c after its head are words, integers or get-words, the
// steps the run reads (form_path_value), a get-word not last (a set-path's last names what it
// stores into).
bool path_steps_plain(const Cell* c) {
    int32_t lim = code_limit(c, -1);
    for (int32_t k = int32_t(series_index(c)) + 1; k < lim; ++k) {
        TypeId t = code_at(c, k)->type();
        if (t != T_WORD && t != T_INTEGER && !(t == T_GET_WORD && k + 1 < lim)) return false;
    }
    return true;
}

// Whether the path at c (a path or set-path) starts with a word whose value the compiler cannot
// rely on, whose path the run reads or stores through at each use: an argument or local of the
// function holding no value of a function kind (that is a refinement call's path), or another
// word holding none, unset or no value here (a field set later, a word of an outer function not
// running now); its other elements the steps the run reads (path_steps_plain). At run time a value
// the run does not read hands the expression to the walk.
bool FormCompiler::path_of_variable(const Cell* c) const {
    int32_t head = int32_t(series_index(c));
    const Cell* w = code_at(c, head);
    if (code_limit(c, -1) < head + 2 || !w->is(T_WORD) || !word_context(w) || int32_t(word_index(w)) < 0) return false;
    if (const Cell* v = peek_word_value(w)) {
        if (local_slot(w) >= 0 ? is_any_function(v->type()) : !v->is(T_NONE) && !v->is(T_UNSET)) return false;
    }
    return path_steps_plain(c);
}

// K_LIT, K_LOCAL, K_WORD, K_GET, K_GET_LOCAL, K_PATH, K_PATH_LOCAL or K_QUOTED for a cell (at pos
// of series entry sid) whose evaluation runs nothing, else -1 (a path or get-path when it starts
// with an object, a block, a map or a date, or with a variable (path_of_variable): the run reads it
// again at each use; a word with no value here, as one of an outer function not running now has,
// is read at each use too).
int32_t FormCompiler::operand_word(const Cell* c, int32_t pos, int32_t sid) {
    TypeId t = c->type();
    if (!((NOT_LITERAL >> t) & 1)) return add(FormNode{K_LIT, 0, 0, pos, 0, 0, 0, 0, 0});
    if (t == T_LIT_WORD || t == T_LIT_PATH) return add(FormNode{K_QUOTED, 0, 0, pos, 0, 0, 0, 0, 0});
    // a path of an argument or local and an integer or a word (`a/2`, `node/value`): its cells
    // copied as a series of their own, so that the run reads its slot and its step there
    if (t == T_PATH && code_limit(c, -1) == int32_t(series_index(c)) + 2 && local_slot(code_at(c, int32_t(series_index(c)))) >= 0 &&
        (code_at(c, int32_t(series_index(c)) + 1)->is(T_INTEGER) || code_at(c, int32_t(series_index(c)) + 1)->is(T_WORD)) &&
        path_of_variable(c)) {
        int32_t psid = int32_t(series.size());
        series.push_back(FormSeries{sid, pos, 0, 2, int32_t(series_index(c))});
        copies += 3;
        if (!too_big()) return add(FormNode{K_PATH_LOCAL, 0, 0, pos, 0, 0, psid, 0, 0});
        series.pop_back();
        copies -= 3;
    }
    if ((t == T_PATH || t == T_GET_PATH) && (path_of(c, T_OBJECT) || path_of(c, T_BLOCK) || path_of(c, T_MAP) || path_of(c, T_DATE) ||
                        path_of_variable(c)))
        return add(FormNode{K_PATH, 0, 0, pos, 0, 0, 0, 0, 0});
    if (t != T_WORD && t != T_GET_WORD) return -1;
    int32_t slot = local_slot(c);
    if (slot >= 0) return add(FormNode{uint8_t(t == T_WORD ? K_LOCAL : K_GET_LOCAL), 0, 0, pos, t == T_WORD ? slot : 0, 0, 0, 0, 0});
    const Cell* v = peek_word_value(c);
    if (!v && (!word_context(c) || int32_t(word_index(c)) < 0)) return -1;
    if (v && t == T_WORD && ((NOT_PLAIN_VALUE >> v->type()) & 1)) return -1;
    return add(FormNode{uint8_t(t == T_WORD ? K_WORD : K_GET), 0, 0, pos, 0, 0, 0, 0, 0});
}

// One expression from pos (moved past it). pure: an argument or condition, whose evaluation must
// run nothing: an operand chain only. open: OPEN_ARG, an argument of an open refinement call,
// which runs what a body's expression runs, set-words included, but no set-path;
// OPEN_CONDITION, the condition of a COND_OPEN conditional, and OPEN_CALL_ARG, an argument of a
// CALL_OPEN call or switch's value, the same. A conditional, case or switch there
// is made as in a body's expression: the walk taking over within one of its blocks finishes that
// block and the run goes on, and from anywhere else the walk finishes the call it is an argument
// of (form_inner_walk).
bool FormCompiler::expr(const Cell* code, int32_t sid, int32_t& pos, int32_t lim, bool pure,
                        FormNode& out, uint8_t open) {
    int32_t start = pos;
    if (expr_at(code, sid, pos, lim, pure, out, open)) return true;
    if (refused_at < 0) {
        refused_in = *code;
        refused_at = start;
        refused_pure = pure;
    }
    return false;
}
bool FormCompiler::expr_at(const Cell* code, int32_t sid, int32_t& pos, int32_t lim, bool pure,
                           FormNode& out, uint8_t open) {
    out = FormNode{};
    out.kind = K_EXPR;
    out.pos = pos;
    // set-words (not in an operand chain: a store is something run), each followed by what it
    // stores (the walk raises need-value for one at the end)
    int32_t set_words = 0;
    while (!pure && code_at(code, pos)->is(T_SET_WORD)) {
        if (pos + 1 >= lim) return false;
        ++set_words;
        ++pos;
    }
    // or a set-path as the only store, which the walk holds, not the stack, while the value is
    // computed: the run stores into an object's field (form_set_path_target), the walk makes any
    // other store from the store on (FormExpr's SETS_PATH)
    bool set_path = false;
    if (!pure && !open && !set_words && code_at(code, pos)->is(T_SET_PATH)) {
        const Cell* sp = code_at(code, pos);
        if (pos + 1 >= lim || !path_steps_plain(sp) ||
            !(path_of(sp, T_OBJECT) || path_of(sp, T_BLOCK) || path_of(sp, T_MAP) || path_of_variable(sp)))
            return false;
        set_path = true;
        set_words = 1;
        ++pos;
    }
    const Cell* c = code_at(code, pos);
    int32_t operand = operand_word(c, pos, sid);
    if (operand >= 0) {
        ++pos;
    } else if (pure) {
        return false;
    } else if (c->is(T_PATH)) {
        if ((operand = refine_call(code, sid, pos, lim)) < 0) return false;
    } else if (c->is(T_PAREN)) {
        Cell paren = *c;
        int32_t s = seq(&paren, sid, pos);
        if (s < 0) return false;
        operand = add(FormNode{K_PAREN, 0, 0, pos, s, 0, 0, 0, 0});
        ++pos;
    } else if (c->is(T_WORD)) {
        const Cell* v = peek_word_value(c);
        if (!v) return false;
        if (form_any_native(v) && pos + 1 < lim && code_at(code, pos + 1)->is(T_BLOCK)) {
            if ((operand = any_all(code, sid, pos, lim, v)) < 0) return false;
        } else if (form_case_native(v) && pos + 1 < lim && code_at(code, pos + 1)->is(T_BLOCK)) {
            if ((operand = case_of(code, sid, pos, lim)) < 0) return false;
        } else if (v->is(T_FUNCTION) || v->is(T_ROUTINE) || ((v->is(T_NATIVE) || v->is(T_ACTION)) &&
                                   !(v->is(T_NATIVE) && is_conditional(function_table_index(v))))) {
            // switch over a literal block of cases, its blocks compiled; else called as a native
            // that evaluates the block it picks (what the refused try added dropped)
            if (form_switch_native(v) && pos + 2 < lim) {
                Mark m = mark(pos);
                if ((operand = switch_of(code, sid, pos, lim)) < 0) rewind(m, pos);
            }
            if (operand < 0 && (operand = call(code, sid, pos, lim, v)) < 0) return false;
        } else if (form_cond_native(v)) {
            if ((operand = conditional(code, sid, pos, lim, v)) < 0) return false;
        } else {
            return false;
        }
    } else {
        return false;
    }
    std::vector<FormNode> ops;
    if (!operators(code, sid, pos, lim, !pure, operand, out, ops)) return false;
    out.first_op = int32_t(nodes.size());
    out.n_ops = int32_t(ops.size());
    for (const FormNode& o : ops) add(o);
    out.end = pos;
    // the set-words, innermost first, each storing what the next one (or the operand) gives
    for (int32_t k = set_words; k-- > 0;) {
        int32_t at = out.pos + k;
        operand = add(FormNode{K_SET, uint8_t(set_path), 0, at, operand,
                               set_path ? -1 : local_slot(code_at(code, at)), 0, 0, 0});
    }
    out.child = operand;
    return true;
}

// The conditional (if, either or unless: the native v) at pos over the literal blocks after its
// condition, pos moved past them: a K_COND node; -1 when the condition or a block is not one the
// form takes.
int32_t FormCompiler::conditional(const Cell* code, int32_t sid, int32_t& pos, int32_t lim, const Cell* v) {
    uint32_t native = function_table_index(v);
    int32_t at = pos++;
    FormNode cond;
    if (pos >= lim) return -1;
    // an operand chain; else a condition that runs something (a call, any/all, a paren),
    // computed in the conditional's frame as an open call's argument is (what the refused try
    // added dropped)
    uint8_t cond_kind = 0;
    {
        Mark m = mark(pos);
        if (!expr(code, sid, pos, lim, true, cond)) {
            rewind(m, pos);
            if (depth >= FORM_MAX_DEPTH) return -1;
            ++depth;
            if (!expr(code, sid, pos, lim, false, cond, OPEN_CONDITION) || too_big()) return -1;
            --depth;
            cond_kind = COND_OPEN;
        }
    }
    int32_t nb = native == NATIVE_EITHER ? 2 : 1;
    if (pos + nb > lim) return -1;
    int32_t blocks[2] = {-1, -1};
    for (int32_t k = 0; k < nb; ++k) {
        Cell b = *code_at(code, pos + k);
        if (!b.is(T_BLOCK) || (blocks[k] = seq(&b, sid, pos + k)) < 0) return -1;
    }
    pos += nb;
    // a word after the last block: an op! there would take that block as its left operand, so
    // the condition's chain (run before anything else) looks at it; an open condition's test
    // looks at it once the condition is computed, as the walk does
    if (pos < lim && code_at(code, pos)->is(T_WORD)) {
        if (cond_kind) cond_kind |= COND_FOLLOWS;
        else {
            cond.flag = 1;
            cond.word_at = pos;
        }
    }
    int32_t ci = add(cond);
    return add(FormNode{K_COND, cond_kind, 0, at, ci, int32_t(native), blocks[0], blocks[1], pos});
}

// The value of c when c is a word that holds a function!, native! or action! (no conditional): a
// call the form makes by its word (a routine's call is an argument computed by instructions of
// its own: see call()); else null.
const Cell* call_word(const Cell* c) {
    const Cell* v = c->is(T_WORD) ? peek_word_value(c) : nullptr;
    if (!v || !(v->is(T_FUNCTION) || v->is(T_NATIVE) || v->is(T_ACTION)) ||
        (v->is(T_NATIVE) && is_conditional(function_table_index(v))))
        return nullptr;
    return v;
}

// The call at pos of the function!, native! or action! (no conditional) v, pos moved past it: a
// K_CALL or K_NCALL node whose arguments are operand chains, else (CALL_OPEN) each computed by
// instructions of its own; -1 when the call takes arguments some other way.
int32_t FormCompiler::call(const Cell* code, int32_t sid, int32_t& pos, int32_t lim, const Cell* v) {
    FormKind kind = v->is(T_FUNCTION) ? K_CALL : K_NCALL;
    uint32_t summary = kind == K_CALL ? plain_call_summary(v, T_FUNCTION) : form_native_summary(v);
    uint32_t n = summary & SUMMARY_ARGS_MASK;
    // a function! whose call is not plain and whose arguments cache is built (one with
    // refinements or a return entry, called by its word alone): its frame filled as a refinement
    // call's with none of them given
    if (kind == K_CALL && !summary && !form_spec_arity(v, &n)) return refine_call(code, sid, pos, lim);
    // a native's arguments taken as they stand (a loop's words): bit k for argument k
    uint32_t quoted = kind == K_NCALL && (summary & SUMMARY_PLAIN) && !(summary & SUMMARY_ALL_EVAL)
                          ? native_quoted_args(v, n) : 0;
    if (kind == K_CALL ? summary && !(summary & SUMMARY_ALL_EVAL)
                       : !(summary & (quoted ? SUMMARY_PLAIN : SUMMARY_ALL_EVAL)) || (summary & SUMMARY_CONDITIONAL) ||
                             quoted == uint32_t(-1))
        return -1;
    if (n > FORM_MAX_ARGS || depth >= FORM_MAX_DEPTH || ++call_tries > FORM_MAX_CALL_TRIES) return -1;
    Mark start = mark(pos);
    ++depth;
    int32_t at = pos++;
    std::vector<FormNode> args(n);
    bool open = false;
    for (uint32_t k = 0; k < n; ++k) {
        if (pos >= lim || too_big()) return -1;
        if ((quoted >> k) & 1) {
            // the cell as it stands: a word or a block (a paren, get-word or get-path there is
            // evaluated by a lit-word parameter: the walk's)
            TypeId t = code_at(code, pos)->type();
            if (t != T_WORD && t != T_BLOCK) return -1;
            int32_t lit = add(FormNode{K_LIT, 0, 0, pos, 0, 0, 0, 0, 0});
            args[k] = FormNode{K_EXPR, 0, 0, pos, lit, int32_t(nodes.size()), 0, pos + 1, 0};
            ++pos;
            continue;
        }
        // an argument that is a call: computed by instructions of its own in the call's frame, as
        // every argument of the call then is, its own call made by the run's instructions. (The
        // call taken so fails taken any other way too: no second try, which would double the work
        // at each level of a deep nest.)
        if (call_word(code_at(code, pos))) {
            if (!expr(code, sid, pos, lim, false, args[k], OPEN_CALL_ARG) || too_big()) return -1;
            open = true;
            continue;
        }
        Mark m = mark(pos);
        // an argument that is no operand chain: computed by instructions of its own, as every
        // argument of the call then is, one taken as it stands pushed as it is (what the refused
        // try added dropped)
        if (!expr(code, sid, pos, lim, true, args[k]) || too_big()) {
            rewind(m, pos);
            if (!expr(code, sid, pos, lim, false, args[k], OPEN_CALL_ARG) || too_big()) return -1;
            open = true;
        }
    }
    --depth;
    // a routine whose frame the walk fills before its arguments (routine_fills_frame), when they
    // run something: made as a refinement call by its word alone, which fills its frame so
    if (v->is(T_ROUTINE) && open && routine_fills_frame(v)) {
        rewind(start, pos);
        return refine_call(code, sid, pos, lim);
    }
    FormNode node{kind, uint8_t(open ? CALL_OPEN : 0), 0, at, int32_t(nodes.size()), int32_t(n), 0, pos, 0};
    node.quoted = int32_t(quoted);
    node.routine = v->is(T_ROUTINE);
    for (const FormNode& a : args) add(a);
    return add(node);
}

// any or all (the native v) at pos over the literal block after it, pos moved past the block: a
// K_ANY node, its block's expressions compiled as a sequence; -1 when the block is not one the
// form takes.
int32_t FormCompiler::any_all(const Cell* code, int32_t sid, int32_t& pos, int32_t lim, const Cell* v) {
    int32_t at = pos;
    Cell block = *code_at(code, pos + 1);
    int32_t s = seq(&block, sid, pos + 1);
    if (s < 0) return -1;
    pos += 2;
    FormNode node{K_ANY, 0, 0, at, s, int32_t(function_table_index(v)), 0, pos, 0};
    if (pos < lim && code_at(code, pos)->is(T_WORD)) {
        node.flag = 1;
        node.word_at = pos;
    }
    return add(node);
}

// case at pos over the literal block after it, pos moved past the block: a K_ANY node of native
// case whose sequence holds the block's conditions, each followed by its branch, an expression
// whose operand is a K_PAREN node of the branch's block (its sequence); -1 unless every
// condition is followed by a literal block.
int32_t FormCompiler::case_of(const Cell* code, int32_t sid, int32_t& pos, int32_t lim) {
    if (depth >= FORM_MAX_DEPTH) return -1;
    int32_t at = pos;
    Cell block = *code_at(code, pos + 1);
    int32_t p, blim;
    int32_t bsid = open_series(&block, sid, pos + 1, p, blim);
    if (bsid < 0) return -1;
    ++depth;
    std::vector<FormNode> exprs;
    while (p < blim) {
        FormNode e{};
        if (!expr(&block, bsid, p, blim, false, e) || too_big()) return -1;
        exprs.push_back(e);
        if (p >= blim || !code_at(&block, p)->is(T_BLOCK)) return -1;
        Cell b = *code_at(&block, p);
        int32_t bs = seq(&b, bsid, p);
        if (bs < 0) return -1;
        int32_t paren = add(FormNode{K_PAREN, 0, 0, p, bs, 0, 0, 0, 0});
        FormNode branch{};
        branch.kind = K_EXPR;
        branch.pos = p;
        branch.child = paren;
        branch.first_op = int32_t(nodes.size());
        branch.end = ++p;
        exprs.push_back(branch);
    }
    --depth;
    int32_t si = add(close_seq(exprs, bsid));
    pos += 2;
    FormNode node{K_ANY, 0, 0, at, si, int32_t(NATIVE_CASE), 0, pos, 0};
    if (pos < lim && code_at(code, pos)->is(T_WORD)) {
        node.flag = 1;
        node.word_at = pos;
    }
    return add(node);
}

// switch at pos, its value the expression after it and its cases the literal block after that,
// pos moved past the block: a K_ANY node of native switch whose child is the value's expression
// (computed in the native's frame as an open call's argument is) and whose then_seq is a K_SEQ of
// the cases block holding only its blocks, each a branch as case has them (an expression at the
// block whose operand is a K_PAREN node there); -1 when the value or a block is not one the form
// takes, or the cases are no literal block.
int32_t FormCompiler::switch_of(const Cell* code, int32_t sid, int32_t& pos, int32_t lim) {
    if (depth >= FORM_MAX_DEPTH) return -1;
    int32_t at = pos++;
    ++depth;
    FormNode value;
    if (!expr(code, sid, pos, lim, false, value, OPEN_CALL_ARG) || too_big()) return -1;
    if (pos >= lim || !code_at(code, pos)->is(T_BLOCK)) return -1;
    Cell block = *code_at(code, pos);
    int32_t p, blim;
    int32_t bsid = open_series(&block, sid, pos, p, blim);
    if (bsid < 0) return -1;
    std::vector<FormNode> branches;
    for (; p < blim; ++p) {
        if (!code_at(&block, p)->is(T_BLOCK)) continue;
        Cell b = *code_at(&block, p);
        int32_t bs = seq(&b, bsid, p);
        if (bs < 0 || too_big()) return -1;
        FormNode branch{};
        branch.kind = K_EXPR;
        branch.pos = p;
        branch.child = add(FormNode{K_PAREN, 0, 0, p, bs, 0, 0, 0, 0});
        branch.first_op = int32_t(nodes.size());
        branch.end = p + 1;
        branches.push_back(branch);
    }
    --depth;
    int32_t vi = add(value);
    int32_t si = add(close_seq(branches, bsid));
    ++pos;
    FormNode node{K_ANY, 0, 0, at, vi, int32_t(NATIVE_SWITCH), si, pos, 0};
    if (pos < lim && code_at(code, pos)->is(T_WORD)) {
        node.flag = 1;
        node.word_at = pos;
    }
    return add(node);
}

// The call at pos through a path of a word holding a native!, action! or function! and refinement
// words of its spec, each named once, or by the word alone of a function! (no refinement given) or
// of a routine! whose frame the walk fills before its arguments, every argument an evaluated one
// (a function's or routine's return entries, which take neither an argument nor a frame slot,
// passed over), pos moved past it: a K_RCALL node; -1 for any other.
int32_t FormCompiler::refine_call(const Cell* code, int32_t sid, int32_t& pos, int32_t lim) {
    Cell path = *code_at(code, pos);
    bool word = path.is(T_WORD);
    int32_t head = word ? 0 : int32_t(series_index(&path)), plen = word ? 1 : code_limit(&path, -1);
    if (!word && (plen - head < 2 || plen - head > 5 || !code_at(&path, head)->is(T_WORD))) return -1;
    const Cell* v = peek_word_value(word ? &path : code_at(&path, head));
    bool routine = v && v->is(T_ROUTINE) && word && routine_call_summary(v) && routine_fills_frame(v);
    if (!v || !(v->is(T_NATIVE) || v->is(T_ACTION) || v->is(T_FUNCTION) || routine) || (word && !v->is(T_FUNCTION) && !routine) ||
        !fn_more(v))
        return -1;
    Series* ms = node_series(fn_more(v));
    if (cell_count(ms) <= MORE_ARGS_CACHE || !ms->cell_at(MORE_ARGS_CACHE)->is(T_BLOCK)) return -1;
    Series* cs = node_series(series_node(ms->cell_at(MORE_ARGS_CACHE)));
    uint32_t ne = cell_count(cs);
    while (ne > 0 && cs->cell_at(ne - 1)->is(T_INTEGER)) --ne;
    // an evaluated argument: 1; a function's or routine's return entry, which takes no argument: 0
    auto evaluated = [&](uint32_t e) {
        const Cell* c = cs->cell_at(e);
        if (!c->is(T_TYPESET)) return -1;
        if ((c->header & KIND_MASK) == KIND_EVAL) return 1;
        return (c->header & KIND_MASK) == KIND_RETURN && (v->is(T_FUNCTION) || routine) ? 0 : -1;
    };
    uint32_t first = 0, lead = 0;   // the first refinement's entry, the arguments before it
    for (; first < ne && !cs->cell_at(first)->is(T_REFINEMENT); ++first) {
        int32_t a = evaluated(first);
        if (a < 0) return -1;
        lead += uint32_t(a);
    }
    uint32_t n = lead, numbers = 0;
    for (int32_t j = 0; j < plen - head - 1; ++j) {
        const Cell* el = code_at(&path, head + 1 + j);
        if (!el->is(T_WORD)) return -1;
        uint32_t rnum = 0, e = first;
        for (; e < ne; ++e) {
            if (!cs->cell_at(e)->is(T_REFINEMENT)) continue;
            ++rnum;
            if (symbol_resolve(word_symbol(cs->cell_at(e))) == symbol_resolve(word_symbol(el))) break;
        }
        if (e >= ne) return -1;   // no such refinement: the walk raises it
        for (int32_t k = 0; k < j; ++k)
            if (((numbers >> (8 * k)) & 0xFF) == rnum) return -1;   // named twice
        numbers |= rnum << (8 * j);
        for (++e; e < ne && !cs->cell_at(e)->is(T_REFINEMENT); ++e) {
            int32_t a = evaluated(e);
            if (a < 0) return -1;
            n += uint32_t(a);
        }
    }
    if (n > FORM_MAX_ARGS) return -1;
    // the path's cells are copied as a series of their own: a change of the path shows (a word
    // alone is a cell of the code's own copy)
    int32_t psid = -1;
    if (!word) {
        psid = int32_t(series.size());
        series.push_back(FormSeries{sid, pos, 0, uint32_t(plen - head), head});
        copies += 1 + uint32_t(plen - head);
        if (too_big()) return -1;
    }
    int32_t at = pos++;
    std::vector<FormNode> args(n);
    // operand chains; else every argument computed by instructions of its own between I_OPEN and
    // I_INVOKE (what the refused try added dropped)
    bool open = false;
    {
        Mark m = mark(pos);
        for (uint32_t k = 0; k < n && !open; ++k)
            if (pos >= lim || !expr(code, sid, pos, lim, true, args[k]) || too_big()) open = true;
        if (open) {
            rewind(m, pos);
            if (depth >= FORM_MAX_DEPTH) return -1;
            ++depth;
            for (uint32_t k = 0; k < n; ++k)
                if (pos >= lim || !expr(code, sid, pos, lim, false, args[k], OPEN_ARG) || too_big()) return -1;
            --depth;
        }
    }
    FormNode node{K_RCALL,
                  uint8_t((v->is(T_FUNCTION) ? RCALL_FUNCTION : routine ? RCALL_ROUTINE : v->is(T_ACTION) ? RCALL_ACTION : RCALL_NATIVE) |
                          (open ? RCALL_OPEN : 0)),
                  uint16_t(lead), at, int32_t(nodes.size()), int32_t(n), psid, pos,
                  v->is(T_FUNCTION) || routine ? 0 : int32_t(function_table_index(v))};
    for (const FormNode& a : args) add(a);
    int32_t ni = add(node);
    refines.emplace_back(ni, numbers);
    return ni;
}

// An operator's right operand at pos that is a call (of a function!, a native! or action! but a
// conditional, or through a path of refinements), any/all or case over a literal block, switch
// over a literal block of cases or a conditional over literal blocks, pos moved past it: its
// node, else -1. The walk evaluates it with no operators after it: an op! after the last block
// (which would take the block) is the walk's.
int32_t FormCompiler::call_operand(const Cell* code, int32_t sid, int32_t& pos, int32_t lim) {
    const Cell* c = code_at(code, pos);
    if (c->is(T_PATH)) return refine_call(code, sid, pos, lim);
    const Cell* v = c->is(T_WORD) ? peek_word_value(c) : nullptr;
    if (!v) return -1;
    // any/all over a literal block; case over one and switch over a literal block of cases, else
    // called as natives (what the refused try added dropped). An op! after the block (which would
    // take the block) is the walk's.
    auto no_op_after = [&](int32_t a) {
        const Cell* next = a >= 0 && nodes[size_t(a)].flag ? peek_word_value(code_at(code, pos)) : nullptr;
        return next && next->is(T_OP) ? -1 : a;
    };
    if (form_any_native(v) && pos + 1 < lim && code_at(code, pos + 1)->is(T_BLOCK))
        return no_op_after(any_all(code, sid, pos, lim, v));
    bool is_case = form_case_native(v) && pos + 1 < lim && code_at(code, pos + 1)->is(T_BLOCK);
    if (is_case || (form_switch_native(v) && pos + 2 < lim)) {
        Mark m = mark(pos);
        int32_t a = no_op_after(is_case ? case_of(code, sid, pos, lim) : switch_of(code, sid, pos, lim));
        if (a >= 0) return a;
        rewind(m, pos);
    }
    if (v->is(T_FUNCTION) || v->is(T_ACTION) || v->is(T_ROUTINE) || (v->is(T_NATIVE) && !is_conditional(function_table_index(v))))
        return call(code, sid, pos, lim, v);
    // a conditional over literal blocks, an op! after whose last block (which would take that
    // block) is the walk's
    if (!form_cond_native(v)) return -1;
    int32_t ci = conditional(code, sid, pos, lim, v);
    const Cell* next = ci >= 0 && pos < lim && code_at(code, pos)->is(T_WORD) ? peek_word_value(code_at(code, pos)) : nullptr;
    return next && next->is(T_OP) ? -1 : ci;
}

// The operators after operand node `operand` from pos (moved past them) into ops, their right
// operands plain ones, or parens, calls (call_operand) and set-words with what they store too
// when parens; a word after them that
// holds no op! marks out (flag, word_at). False for an operator the form does not take.
bool FormCompiler::operators(const Cell* code, int32_t sid, int32_t& pos, int32_t lim, bool parens, int32_t operand,
                             FormNode& out, std::vector<FormNode>& ops) {
    while (pos < lim) {
        const Cell* w = code_at(code, pos);
        if (!w->is(T_WORD)) break;
        const Cell* v = peek_word_value(w);
        if (!v || !v->is(T_OP)) {
            out.flag = 1;
            out.word_at = pos;
            break;
        }
        // an operator after a conditional's (or any/all's) last block takes the block (the walk
        // raises it)
        if (nodes[size_t(operand)].kind == K_COND || nodes[size_t(operand)].kind == K_ANY) return false;
        // an op! made of a function (`//`): called by I_OP_FN with a plain right operand, in an
        // expression of a body or block (no operand chain of a call's arguments or a condition);
        // one of a native or action not computed inline (`/`, `or`: SEL_CALLED) there too, by
        // I_OP or I_OP_PAREN calling it
        int32_t sel = parens ? form_op_selector(v) : op_fast_selector(v);
        bool function = sel == -1 && parens && call_type(v) == T_FUNCTION;
        if ((sel == -1 && !function) || pos + 1 >= lim) return false;
        const Cell* r = code_at(code, pos + 1);
        int32_t right = operand_word(r, pos + 1, sid), after = pos + 2;
        if (function && right < 0) return false;
        if (right < 0 && parens && r->is(T_PAREN)) {
            Cell paren = *r;
            int32_t s = seq(&paren, sid, pos + 1);
            if (s < 0) return false;
            right = add(FormNode{K_PAREN, 0, 0, pos + 1, s, 0, 0, 0, 0});
        } else if (right < 0 && parens && r->is(T_SET_WORD)) {
            // set-words and the value they store (whose operators are its own): a K_EXPR node,
            // made as an open call's argument is
            if (depth >= FORM_MAX_DEPTH) return false;
            after = pos + 1;
            FormNode store;
            ++depth;
            if (!expr(code, sid, after, lim, false, store, OPEN_CALL_ARG) || too_big()) return false;
            --depth;
            right = add(store);
        } else if (right < 0 && parens) {
            after = pos + 1;
            right = call_operand(code, sid, after, lim);
        }
        if (right < 0) return false;
        ops.push_back(FormNode{K_OP, uint8_t(function ? OP_FUNCTION : 0), 0, pos, right, sel, 0, 0, 0});
        pos = after;
    }
    return true;
}

// Lays the nodes out as instructions (see FormIns), the series entries' copy indices known.
struct FormEmitter {
    std::vector<FormNode>& nodes;
    const std::vector<FormSeries>& series;
    std::vector<FormIns> out;
    std::vector<FormExpr> exprs;
    std::vector<FormStep> steps;
    std::vector<uint32_t> word_cells;   // FormWord::cell by node
    const std::vector<std::pair<int32_t, uint32_t>>* refines = nullptr;   // FormCompiler::refines
    // where the next sequence's top-level expressions start (their first instructions), when set
    std::vector<int32_t>* starts = nullptr;

    int32_t put(FormIns i) {
        out.push_back(i);
        return int32_t(out.size() - 1);
    }
    // (a K_PATH_LOCAL's: the form-block index of its head's copy, less copy as the run adds it)
    static int32_t operand_value(const FormNode& o, int32_t copy) {
        return o.kind == K_LOCAL ? o.slot : o.kind == K_PATH_LOCAL ? o.child - copy : o.pos;
    }
    // the word of refinement call node o (in a sequence whose cell 0's copy is at copy): the
    // first of its path's copied cells, or the word itself (no path)
    uint32_t refine_word(const FormNode& o, int32_t copy) const {
        return o.sid < 0 ? uint32_t(copy + o.pos) : series[size_t(o.sid)].ref + 1;
    }
    // a step laid out: a word operand's node given its word entry (its value cell)
    void put_step(const FormStep& s, int32_t copy) {
        if (s.kind == K_WORD) word(s.value, copy);
        steps.push_back(s);
    }
    // the steps of the operand chain of K_EXPR node ei (FormStep); the first step's index
    int32_t chain(int32_t ei, int32_t copy) {
        int32_t at = int32_t(steps.size());
        form_chain_steps(nodes.data(), ei, copy, nullptr, 0, [&](const FormStep& s) { put_step(s, copy); });
        return at;
    }
    void seq(int32_t si, bool to_result, FormBase base);
    void reduce_seq(int32_t si);
    // operand: the expression is an operator's right operand (set-words and what they store),
    // after whose outermost store the walk applies no operator
    void expr(int32_t ei, int32_t x, int32_t copy, bool operand = false);
    bool operand(int32_t oi, int32_t x, int32_t copy);
    void open_call(int32_t oi, int32_t x, int32_t copy);
    void any_all(int32_t ai, int32_t x, int32_t copy);
    void case_of(int32_t ci, int32_t x, int32_t copy);
    void switch_of(int32_t si, int32_t x, int32_t copy);
    // the words of a node and of the operators of an operand chain (K_EXPR node)
    void word(int32_t node, int32_t copy) {
        word_cells[size_t(node)] = uint32_t(copy + nodes[size_t(node)].pos);
    }
    // FormIns::operand_entry of an instruction that reads or stores the word of node (a K_WORD
    // operand or a K_SET of a word): its word entry, which keeps the word's value cell; 0 for
    // any other node
    int32_t operand_entry(int32_t node, int32_t copy) {
        uint8_t kind = nodes[size_t(node)].kind;
        if (kind != K_WORD && !(kind == K_SET && nodes[size_t(node)].target_slot < 0 && !nodes[size_t(node)].flag)) return 0;
        word(node, copy);
        return node + 1;
    }
    void chain_words(int32_t ei, int32_t copy) {
        const FormNode& e = nodes[size_t(ei)];
        for (int32_t k = 0; k < e.n_ops; ++k) word(e.first_op + k, copy);
    }
};

void FormEmitter::seq(int32_t si, bool to_result, FormBase base) {
    const FormNode s = nodes[size_t(si)];
    int32_t copy = series[size_t(s.sid)].copy;
    if (s.flag) {
        const FormNode& o = nodes[size_t(nodes[size_t(s.child)].child)];
        put(FormIns{I_SEQ1, o.kind, to_result, 0, operand_value(o, copy), s.sid, int32_t(out.size() + 1), 0, copy, 0, 0});
        return;
    }
    if (s.count == 0) {
        put(FormIns{I_SEQ0, 0, to_result, 0, 0, 0, 0, 0, 0, 0, 0});
        return;
    }
    size_t first = exprs.size();
    int32_t prev = -1;
    std::vector<int32_t>* at = starts;
    starts = nullptr;
    for (int32_t i = 0; i < s.count; ++i) {
        int32_t pos = nodes[size_t(s.child + i)].pos;
        if (at) at->push_back(int32_t(out.size()));
        if (i > 0) {
            exprs[size_t(prev)].next = put(FormIns{I_RESET, base, 0, 0, 0, 0, 0, 0, 0, 0, 0});
            exprs[size_t(prev)].next_pos = pos;
        }
        int32_t x = prev = int32_t(exprs.size());
        exprs.push_back(FormExpr{pos, s.sid, 0, uint16_t(base), 0, 0, EXPR_PLAIN, 0, 0, 0, 0, 0});
        expr(s.child + i, x, copy);
    }
    // the walk finishes the sequence and goes on with its end; where the last value goes is the
    // end's business: in a paren's own frame it is the result already, one pushed stays, a
    // conditional's end and the body's take it from the top
    for (size_t k = first; k < exprs.size(); ++k)
        if (exprs[k].sid == s.sid && !exprs[k].up) exprs[k].end = int32_t(out.size());
}

// The top-level sequence of a reduce's block: each expression followed by I_PUT (which also
// drops the value); the walk taking over within one reduces the rest of the block, the run then
// going on at the body's end.
void FormEmitter::reduce_seq(int32_t si) {
    const FormNode s = nodes[size_t(si)];
    int32_t copy = series[size_t(s.sid)].copy;
    size_t first = exprs.size();
    int32_t prev = -1;
    for (int32_t i = 0; i < s.count; ++i) {
        const FormNode e = nodes[size_t(s.child + i)];
        if (i > 0) {
            exprs[size_t(prev)].next = int32_t(out.size());
            exprs[size_t(prev)].next_pos = e.pos;
        }
        int32_t x = prev = int32_t(exprs.size());
        exprs.push_back(FormExpr{e.pos, s.sid, 0, uint16_t(BASE_BODY), 0, 0, EXPR_PLAIN, 0, 0, 0, 0, 0});
        expr(s.child + i, x, copy);
        put(FormIns{I_PUT, 0, 0, 0, e.end, 0, 0, x, copy, 0, 0});
    }
    for (size_t k = first; k < exprs.size(); ++k)
        if (exprs[k].sid == s.sid && !exprs[k].up) exprs[k].end = int32_t(out.size());
}

// K_ANY node ai of expression x: each expression of the block a step in an eval frame of its own
// (BASE_FRAME) followed by its test, the tests and an empty block going on at the I_ANY_DONE.
void FormEmitter::any_all(int32_t ai, int32_t x, int32_t copy) {
    const FormNode a = nodes[size_t(ai)];
    const FormNode s = nodes[size_t(a.child)];
    int32_t block_copy = series[size_t(s.sid)].copy;
    if (a.native == int32_t(NATIVE_CASE)) return case_of(ai, x, copy);
    if (a.native == int32_t(NATIVE_SWITCH)) return switch_of(ai, x, copy);
    word(ai, copy);
    uint8_t all = a.native == int32_t(NATIVE_ALL);
    int32_t start = put(FormIns{I_ANY, all, uint8_t(s.count == 0), a.flag, a.end, ai, 0, x, copy, 0, 0});
    std::vector<int32_t> tests;
    for (int32_t i = 0; i < s.count; ++i) {
        const FormNode& e = nodes[size_t(s.child + i)];
        int32_t xi = int32_t(exprs.size());
        exprs.push_back(FormExpr{e.pos, s.sid, 0, uint16_t(BASE_FRAME), 0, uint32_t(x + 1), EXPR_PLAIN, 0, 0, 0, 0, 0});
        put(FormIns{I_STEP, 0, 0, 0, 0, 0, 0, xi, block_copy, 0, 0});
        expr(s.child + i, xi, block_copy);
        int32_t end = nodes[size_t(s.child + i)].end;
        int32_t t = put(FormIns{I_ANY_TEST, all, uint8_t(i + 1 == s.count), 0, end, 0, 0, xi, block_copy, 0, 0});
        exprs[size_t(xi)].end = t;
        tests.push_back(t);
    }
    int32_t done = put(FormIns{I_ANY_DONE, 0, 0, 0, a.end, 0, 0, x, copy, 0, 0});
    out[size_t(start)].next = done;
    for (int32_t t : tests) out[size_t(t)].next = done;
}

// K_ANY node ci of native case (expression x): I_ANY opens the native's frame; each condition a
// step in an eval frame of its own (BASE_FRAME) followed by its I_CASE_TEST, then its branch's
// block in an eval frame (I_STEP) as a sequence of its own, ended by I_CASE_END; the tests, the
// ends and an empty block going on at the I_ANY_DONE.
void FormEmitter::case_of(int32_t ci, int32_t x, int32_t copy) {
    const FormNode a = nodes[size_t(ci)];
    const FormNode s = nodes[size_t(a.child)];
    int32_t block_copy = series[size_t(s.sid)].copy;
    word(ci, copy);
    int32_t start = put(FormIns{I_ANY, 0, uint8_t(s.count == 0), a.flag, a.end, ci, 0, x, copy, 0, 0});
    std::vector<int32_t> ends;
    for (int32_t i = 0; i + 1 < s.count; i += 2) {
        const FormNode cond = nodes[size_t(s.child + i)];
        const FormNode branch = nodes[size_t(s.child + i + 1)];
        int32_t xi = int32_t(exprs.size());
        exprs.push_back(FormExpr{cond.pos, s.sid, 0, uint16_t(BASE_FRAME), 0, uint32_t(x + 1), EXPR_PLAIN, 0, 0, 0, 0, 0});
        put(FormIns{I_STEP, 0, 0, 0, 0, 0, 0, xi, block_copy, 0, 0});
        expr(s.child + i, xi, block_copy);
        FormIns test{I_CASE_TEST, 0, uint8_t(i + 2 == s.count), 0, cond.end, 0, 0, xi, block_copy, 0, 0};
        int32_t t = put(test);
        exprs[size_t(xi)].end = t;
        ends.push_back(t);
        put(FormIns{I_STEP, 0, 0, 0, 0, 0, 0, xi, block_copy, 0, 0});
        seq(nodes[size_t(branch.child)].child, true, BASE_FRAME);
        ends.push_back(put(FormIns{I_CASE_END, 0, 0, 0, branch.end, 0, 0, xi, block_copy, 0, 0}));
        out[size_t(t)].skip = int32_t(out.size());
    }
    int32_t done = put(FormIns{I_ANY_DONE, 0, 0, 0, a.end, 0, 0, x, copy, 0, 0});
    out[size_t(start)].next = done;
    for (int32_t e : ends) out[size_t(e)].next = done;
}

// K_ANY node si of native switch (expression x): I_SWITCH opens the native's frame; the value an
// expression of its own (FormExpr role EXPR_ARG, argument 0 of the node) ended by I_SWITCH_TEST,
// which picks the branch by the table of I_JUMPs after it (one per block of the cases, its
// position in end_pos); each branch the block's sequence in an eval frame (I_STEP) ended by
// I_CASE_END; the test, when nothing matches, and the ends going on at the I_ANY_DONE.
void FormEmitter::switch_of(int32_t si, int32_t x, int32_t copy) {
    const FormNode a = nodes[size_t(si)];
    const FormNode value = nodes[size_t(a.child)];
    const FormNode s = nodes[size_t(a.then_seq)];
    int32_t block_copy = series[size_t(s.sid)].copy;
    word(si, copy);
    put(FormIns{I_SWITCH, 0, 0, 0, 0, si, 0, x, copy, 0, 0});
    int32_t xv = int32_t(exprs.size());
    exprs.push_back(FormExpr{value.pos, exprs[size_t(x)].sid, 0, uint16_t(BASE_FRAME), 0, 0, EXPR_ARG, 0, x + 1, si});
    expr(a.child, xv, copy);
    FormIns test{I_SWITCH_TEST, 0, 0, a.flag, value.end, s.count, 0, xv, copy, a.flag ? a.word_at : 0, 0};
    int32_t t = put(test);
    exprs[size_t(xv)].end = t;
    for (int32_t i = 0; i < s.count; ++i)
        put(FormIns{I_JUMP, 0, 0, 0, 0, nodes[size_t(s.child + i)].pos, 0, x, copy, 0, 0});
    std::vector<int32_t> ends;
    for (int32_t i = 0; i < s.count; ++i) {
        const FormNode branch = nodes[size_t(s.child + i)];
        int32_t xb = int32_t(exprs.size());
        exprs.push_back(FormExpr{branch.pos, s.sid, 0, uint16_t(BASE_FRAME), 0, uint32_t(x + 1), EXPR_PLAIN, 0, 0, 0});
        out[size_t(t + 1 + i)].target = put(FormIns{I_STEP, 0, 0, 0, 0, 0, 0, xb, block_copy, 0, 0});
        seq(nodes[size_t(branch.child)].child, true, BASE_FRAME);
        exprs[size_t(xb)].end = put(FormIns{I_CASE_END, 0, 0, 0, branch.end, 0, 0, xb, block_copy, 0, 0});
        ends.push_back(exprs[size_t(xb)].end);
    }
    int32_t done = put(FormIns{I_ANY_DONE, 0, 0, 0, a.end, 0, 0, x, copy, 0, 0});
    out[size_t(t)].next = done;
    for (int32_t e : ends) out[size_t(e)].next = done;
}

// The instructions of operand node oi (of kind K_PAREN, K_CALL, K_NCALL, K_COND, K_ANY, K_RCALL
// or an operand) of expression x: whether something of it runs.
bool FormEmitter::operand(int32_t oi, int32_t x, int32_t copy) {
    const FormNode o = nodes[size_t(oi)];
    switch (o.kind) {
    case K_PAREN: {
        int32_t open = put(FormIns{I_PAREN, 0, 0, 0, 0, 0, 0, x, copy, 0, 0});
        seq(o.child, true, BASE_FRAME);
        if (out[size_t(open) + 1].op == I_CALL1) out[size_t(open)].op = I_PAREN_CALL1;
        put(FormIns{I_PAREN_END, 0, 0, 0, o.pos + 1, 0, 0, x, copy, 0, 0});
        break;
    }
    case K_CALL:
    case K_NCALL: {
        if (o.flag == CALL_OPEN) {
            open_call(oi, x, copy);
            break;
        }
        word(oi, copy);
        for (int32_t k = 0; k < o.count; ++k) chain_words(o.child + k, copy);
        int32_t first = int32_t(steps.size());
        form_call_steps(nodes.data(), oi, copy, nullptr, 0, [&](const FormStep& s) { put_step(s, copy); });
        uint8_t op = o.kind == K_NCALL ? I_NCALL : o.count == 1 ? I_CALL1 : I_CALL;
        put(FormIns{op, uint8_t(o.count), 0, 0, 0, oi, 0, x, copy, first, 0});
        put(FormIns{I_CALL_END, 0, 0, 0, o.end, 0, 0, x, copy, 0, 0});
        break;
    }
    case K_COND: {
        word(oi, copy);
        chain_words(o.child, copy);
        bool either = o.native == int32_t(NATIVE_EITHER);
        uint8_t on_true = o.native == int32_t(NATIVE_UNLESS) ? 0 : 1;
        uint8_t on_false = either ? 2 : o.native == int32_t(NATIVE_UNLESS) ? 1 : 0;
        int32_t c;
        if (o.flag & COND_OPEN) {
            // the conditional's frame opened, the condition an expression of its own (EXPR_ARG,
            // its first argument), then its test
            put(FormIns{I_COND_OPEN, 0, 0, 0, 0, oi, 0, x, copy, 0, 0});
            const FormNode cond = nodes[size_t(o.child)];
            int32_t xc = int32_t(exprs.size());
            exprs.push_back(FormExpr{cond.pos, exprs[size_t(x)].sid, 0, uint16_t(BASE_FRAME), 0, 0, EXPR_ARG, 0, x + 1, oi, 0, 0});
            expr(o.child, xc, copy);
            FormIns test{I_COND_TEST, on_true, on_false, either, cond.end, 0, -1, xc, copy, 0, 0};
            test.follows_at = (o.flag & COND_FOLLOWS) ? o.blocks_end : 0;
            c = put(test);
            exprs[size_t(xc)].end = c;
        } else {
            c = put(FormIns{I_COND, on_true, on_false, either, 0, oi, -1, x, copy, chain(o.child, copy), 0});
        }
        seq(o.then_seq, true, BASE_ABOVE);
        if (o.else_seq >= 0) {
            // a first block of one operand goes on past the second itself
            int32_t j = out.back().op == I_SEQ1 && int32_t(out.size()) == c + 2
                            ? c + 1 : put(FormIns{I_JUMP, 0, 0, 0, 0, 0, 0, x, copy, 0, 0});
            out[size_t(c)].next = int32_t(out.size());
            seq(o.else_seq, true, BASE_ABOVE);
            if (out[size_t(j)].op == I_SEQ1) out[size_t(j)].next = int32_t(out.size());
            else out[size_t(j)].target = int32_t(out.size());
        }
        int32_t end = put(FormIns{I_COND_END, 0, 0, 0, o.blocks_end, 0, 0, x, copy, 0, 0});
        if (out[size_t(c)].op == I_COND) out[size_t(c)].target = end;
        else out[size_t(c)].skip = end;
        break;
    }
    case K_ANY:
        any_all(oi, x, copy);
        break;
    case K_RCALL: {
        if (o.flag & RCALL_OPEN) {
            open_call(oi, x, copy);
            break;
        }
        word_cells[size_t(oi)] = refine_word(o, copy);
        for (int32_t k = 0; k < o.count; ++k) chain_words(o.child + k, copy);
        int32_t first = int32_t(steps.size());
        for (int32_t k = 0; k < o.count; ++k) chain(o.child + k, copy);
        uint32_t numbers = 0;
        for (const auto& [node, bytes] : *refines)
            if (node == oi) numbers = bytes;
        FormIns in{I_RCALL, uint8_t(o.count), 0, uint8_t(o.leading), 0, oi, 0, x, copy, first, 0};
        in.refines = numbers;
        put(in);
        put(FormIns{I_CALL_END, 0, 0, 0, o.end, 0, 0, x, copy, 0, 0});
        break;
    }
    default:
        put(FormIns{I_PUSH, o.kind, 0, 0, operand_value(o, copy), 0, 0, x, copy, 0, operand_entry(oi, copy)});
        return false;
    }
    return true;
}

// Call node oi (CALL_OPEN) of expression x: its frame opened (I_OPEN, which computes a native's
// leading operands itself), then each other argument an expression of its own (EXPR_ARG) checked
// by I_ARG (I_RARG for a refinement call), then the call (I_INVOKE).
void FormEmitter::open_call(int32_t oi, int32_t x, int32_t copy) {
    const FormNode o = nodes[size_t(oi)];
    int32_t sid = exprs[size_t(x)].sid;
    bool refine = o.kind == K_RCALL;
    if (refine) word_cells[size_t(oi)] = refine_word(o, copy);
    else word(oi, copy);
    // a native's leading arguments that are each an operand alone, computed by I_OPEN from their
    // chains' steps
    int32_t leading = form_open_leading(nodes.data(), oi);
    for (int32_t k = 0; k < leading; ++k) chain_words(o.child + k, copy);
    int32_t first = int32_t(steps.size());
    form_call_steps(nodes.data(), oi, copy, nullptr, 0, [&](const FormStep& s) { put_step(s, copy); }, leading);
    put(FormIns{I_OPEN, uint8_t(o.count), 0, uint8_t(leading), o.end, oi, 0, x, copy, leading ? first : 0, 0});
    // a native's arguments that are each an operand alone run nothing (I_ARG's quiet)
    bool quiet = o.kind == K_NCALL;
    for (int32_t k = leading; k < o.count; ++k) {
        const FormNode a = nodes[size_t(o.child + k)];
        int32_t xa = int32_t(exprs.size());
        exprs.push_back(FormExpr{a.pos, sid, 0, uint16_t(BASE_FRAME), 0, 0, EXPR_ARG, uint16_t(k), x + 1, oi, 0, 0});
        expr(o.child + k, xa, copy);
        quiet = quiet && a.n_ops == 0 && form_operand_kind(nodes[size_t(a.child)].kind);
        exprs[size_t(xa)].end =
            put(FormIns{uint8_t(refine ? I_RARG : I_ARG), uint8_t(k), uint8_t(refine), uint8_t(quiet), a.end, oi, 0, xa, copy, 0, 0});
    }
    put(FormIns{I_INVOKE, uint8_t(o.count), uint8_t(refine), 0, o.end, oi, 0, x, copy, 0, 0});
}

void FormEmitter::expr(int32_t ei, int32_t x, int32_t copy, bool operand) {
    const FormNode e = nodes[size_t(ei)];
    // the set-words, outermost first, then the operand
    std::vector<FormNode> sets;
    std::vector<int32_t> set_nodes;
    int32_t oi = e.child;
    for (; nodes[size_t(oi)].kind == K_SET; oi = nodes[size_t(oi)].child) {
        sets.push_back(nodes[size_t(oi)]);
        set_nodes.push_back(oi);
    }
    const FormNode o = nodes[size_t(oi)];
    size_t first = out.size();
    // the set-words lie below the value, as the walk has them, when the walk may take over from
    // within the value (something of it runs) or between two stores
    bool runs = o.kind == K_PAREN || o.kind == K_CALL || o.kind == K_NCALL || o.kind == K_COND || o.kind == K_ANY ||
                o.kind == K_RCALL;
    for (int32_t k = 0; k < e.n_ops; ++k) {
        const FormNode& op = nodes[size_t(e.first_op + k)];
        runs |= !form_operand_kind(nodes[size_t(op.child)].kind) || op.flag == OP_FUNCTION;
    }
    // (a set-path is never pushed: the walk taking over finds it in the code's copy)
    bool path = sets.size() == 1 && sets[0].flag;
    bool pushed = !sets.empty() && (runs || sets.size() > 1) && !path;
    if (path && runs) exprs[size_t(x)].sets = SETS_PATH;
    if (pushed) {
        exprs[size_t(x)].sets = uint16_t(sets.size());
        put(FormIns{I_SET_PUSH, uint8_t(sets.size()), 0, 0, e.pos, 0, 0, x, copy, 0, 0});
    }
    bool ran = this->operand(oi, x, copy);
    for (int32_t k = 0; k < e.n_ops; ++k) {
        const FormNode op = nodes[size_t(e.first_op + k)];
        const FormNode right = nodes[size_t(op.child)];
        word(e.first_op + k, copy);
        if (form_operand_kind(right.kind)) {
            put(FormIns{uint8_t(op.flag == OP_FUNCTION ? I_OP_FN : I_OP), right.kind, ran, 0, operand_value(right, copy), op.pos,
                        e.first_op + k, x, copy, 0, operand_entry(op.child, copy)});
            ran |= op.flag == OP_FUNCTION;   // the function's body ran
            continue;
        }
        put(FormIns{I_OP_PAREN, right.kind, ran, 0, 0, op.pos, e.first_op + k, x, copy, 0, 0});
        if (right.kind == K_PAREN) {
            seq(right.child, false, BASE_ABOVE);
            put(FormIns{I_OP_PAREN_END, 0, 0, 0, op.pos + 2, op.pos, 0, x, copy, 0, 0});
        } else {
            // a call, any/all, a conditional or set-words with what they store: an expression of
            // its own above the operator's frame
            int32_t xo = int32_t(exprs.size());
            exprs.push_back(FormExpr{right.pos, exprs[size_t(x)].sid, 0, uint16_t(BASE_ABOVE), 0, 0, EXPR_OPERAND, 0, x + 1, 0, 0, 0});
            if (right.kind == K_EXPR) expr(op.child, xo, copy, true);
            else this->operand(op.child, xo, copy);
            int32_t right_end = right.kind == K_COND ? right.blocks_end : right.end;
            exprs[size_t(xo)].end = put(FormIns{I_OP_PAREN_END, 0, 0, 0, right_end, op.pos, 0, x, copy, 0, 0});
        }
        ran = true;
    }
    if (e.flag) put(FormIns{I_EXPR_END, 0, ran, 0, e.end, 0, 0, x, copy, 0, 0});
    for (size_t k = sets.size(); k-- > 0;) {
        const FormNode& w = sets[k];
        bool local = w.target_slot >= 0;
        bool word = !local && !w.flag;
        // (an operator's operand: the walk's store of its outermost set-word is followed by no
        // operator of its own; the expression around it looks at the word after it)
        uint8_t follows = e.flag && !(operand && k == 0);
        put(FormIns{I_SET, uint8_t(local ? K_LOCAL : w.flag ? K_PATH : K_WORD), pushed, follows, local ? w.target_slot : w.pos, e.end, 0, x,
                    copy, pushed ? int32_t(k) : 0, word ? operand_entry(set_nodes[k], copy) : 0});
    }
    // an operand, one operator and one store with nothing after it (`n: n + 1`): the three taken
    // by one instruction (I_PUSH_OP_SET)
    if (out.size() == first + 3 && out[first].op == I_PUSH && out[first + 1].op == I_OP && out[first + 2].op == I_SET &&
        !out[first + 2].pushed && !out[first + 2].follows)
        out[first].op = I_PUSH_OP_SET;
}

} // namespace

namespace {

// The form of the body of owner (rooted): a function value (its call under way) or a loop's body
// block, which has no frame slots of its own (its words are all read and stored through their
// cells); reduce: a block whose top-level values go to a reduce's target. The form block into
// *out (rooted); false when the body has a shape the form does not take.
// The first native!, action! or routine! held by a word of block (or of the blocks and parens in
// it, depth first) whose arguments cache is not built yet, else null; budget: the cells left to
// look at.
const Cell* uncached_callee(const Cell* block, uint32_t depth, uint32_t& budget) {
    for (int32_t pos = int32_t(series_index(block)), lim = code_limit(block, -1); pos < lim; ++pos) {
        if (budget == 0) return nullptr;
        --budget;
        const Cell* c = code_at(block, pos);
        if (c->is(T_WORD)) {
            const Cell* v = peek_word_value(c);
            if (!v || !(v->is(T_NATIVE) || v->is(T_ACTION) || v->is(T_ROUTINE))) continue;
            Node more = fn_more(v);
            if (more && !(cell_count(node_series(more)) > MORE_ARGS_CACHE &&
                          node_series(more)->cell_at(MORE_ARGS_CACHE)->is(T_BLOCK)))
                return v;
        } else if ((c->is(T_BLOCK) || c->is(T_PAREN)) && depth < FORM_MAX_DEPTH) {
            if (const Cell* v = uncached_callee(c, depth + 1, budget)) return v;
        }
    }
    return nullptr;
}

// Whether K_SEQ node si of fc is made only of plain expressions (I_PLAIN_ROUNDS): at least one,
// each an optional set-word of a word (no frame slot, no path), then a literal or word operand
// and operators computed inline (no op! of a function, none called by its native), each with a
// literal or word right operand just after the operator word.
bool plain_sequence(const FormCompiler& fc, int32_t si) {
    const auto& nodes = fc.nodes;
    const FormNode& s = nodes[size_t(si)];
    if (s.kind != K_SEQ || s.flag || s.count == 0) return false;
    auto operand = [](const FormNode& o) { return o.kind == K_LIT || o.kind == K_WORD; };
    for (int32_t i = 0; i < s.count; ++i) {
        const FormNode& e = nodes[size_t(s.child + i)];
        if (e.kind != K_EXPR) return false;
        int32_t oi = e.child;
        if (nodes[size_t(oi)].kind == K_SET) {
            const FormNode& set = nodes[size_t(oi)];
            if (set.flag || set.target_slot >= 0) return false;
            oi = set.child;
            if (nodes[size_t(oi)].pos != set.pos + 1) return false;
        }
        if (!operand(nodes[size_t(oi)])) return false;
        for (int32_t k = 0; k < e.n_ops; ++k) {
            const FormNode& o = nodes[size_t(e.first_op + k)];
            if (o.kind != K_OP || o.flag || o.sel < 0) return false;
            const FormNode& r = nodes[size_t(o.child)];
            if (!operand(r) || r.pos != o.pos + 1) return false;
        }
    }
    return true;
}

// Whether the plain sequences (the condition's, -1 for none) fit I_PLAIN_ROUNDS's table.
bool plain_counts(const FormCompiler& fc, int32_t cond, int32_t body) {
    int32_t n_exprs = 0, n_ops = 0;
    for (int32_t si : {cond, body}) {
        if (si < 0) continue;
        const FormNode& s = fc.nodes[size_t(si)];
        n_exprs += s.count;
        for (int32_t i = 0; i < s.count; ++i) n_ops += fc.nodes[size_t(s.child + i)].n_ops;
    }
    return n_exprs <= PLAIN_MAX_EXPRS && n_ops <= PLAIN_MAX_OPS;
}

// second: a while loop's body (rooted), owner its condition block: the form of the loop
// (form_compile_while).
bool form_build(const Cell* owner, Cell* out, bool reduce = false, const Cell* second = nullptr) {
    bool block = owner->is(T_BLOCK);
    auto body_of = [&] { return block ? *owner : function_body(owner); };
    // The calls of natives, actions and routines are compiled from their arguments caches, which
    // their first calls build: a branch not taken yet (a library function's rare case) would
    // refuse the body. Built here first (building one allocates: the body is looked at again).
    for (uint32_t k = 0; k < 32; ++k) {
        Cell body = body_of();
        uint32_t budget = FORM_MAX_COPIES;
        const Cell* v = body.is(T_BLOCK) ? uncached_callee(&body, 0, budget) : nullptr;
        if (!v && second) v = uncached_callee(second, 0, budget);
        if (!v) break;
        Rooted callee(*v);
        interp_args_cache(callee.get());
    }
    FormCompiler fc;
    fc.ctx = block ? 0 : function_context(owner);
    fc.slots = fc.ctx && context_on_stack(fc.ctx);
    // a while loop's: the condition's sequence, then the body's (its series entry's parent -2)
    int32_t cond_root = -1;
    {
        Cell body = body_of();
        if (!body.is(T_BLOCK)) return false;
        int32_t root = fc.seq(&body, -1, 0);
        if (root < 0) return false;
        if (second) {
            cond_root = root;
            Cell loop_body = *second;
            if (fc.seq(&loop_body, -2, 0) < 0) return false;
        }
    }
    // a reduced block of stores and operand chains only: reduce's own steps cost less than a run
    // of a form (a loop body's rounds go on in one run of its form, which costs less than
    // walking them)
    if (block && reduce && std::all_of(fc.nodes.begin(), fc.nodes.end(), [](const FormNode& n) {
            return n.kind == K_SEQ || n.kind == K_EXPR || n.kind == K_OP || n.kind == K_LIT || n.kind == K_WORD ||
                   n.kind == K_GET || (n.kind == K_SET && !n.flag);
        }))
        return false;
    uint32_t n_series = uint32_t(fc.series.size());
    uint32_t ref = FORM_FIRST_REF;
    for (FormSeries& s : fc.series) {
        s.ref = ref;
        s.copy = int32_t(ref + 1) - s.copy;   // was the series index
        ref += 1 + s.count;
    }
    // a path of an argument or local: its head's copy
    for (FormNode& n : fc.nodes)
        if (n.kind == K_PATH_LOCAL) n.child = int32_t(fc.series[size_t(n.sid)].ref + 1);
    FormEmitter em{fc.nodes, fc.series, {}, {}, {}, std::vector<uint32_t>(fc.nodes.size(), 0), &fc.refines};
    int32_t while_body = 0;
    int32_t body_root = int32_t(fc.nodes.size() - 1);
    // a loop's blocks made only of plain expressions: their rounds by I_PLAIN_ROUNDS first, its
    // steps laid out here, where each expression starts filled in as the sequences are emitted
    std::vector<int32_t> starts;
    bool plain = block && !reduce && (!second || plain_sequence(fc, cond_root)) && plain_sequence(fc, body_root) &&
                 plain_counts(fc, cond_root, body_root);
    std::vector<size_t> tails;
    if (plain) {
        int32_t n_cond = second ? fc.nodes[size_t(cond_root)].count : 0;
        em.put(FormIns{I_PLAIN_ROUNDS, 0, 0, 0, n_cond, fc.nodes[size_t(body_root)].count, 0, 0, 0,
                       int32_t(em.steps.size()), 0});
        for (int32_t si : {second ? cond_root : -1, body_root}) {
            if (si < 0) continue;
            const FormNode& s = fc.nodes[size_t(si)];
            int32_t copy = fc.series[size_t(s.sid)].copy;
            for (int32_t i = 0; i < s.count; ++i) {
                const FormNode& e = fc.nodes[size_t(s.child + i)];
                int32_t set = fc.nodes[size_t(e.child)].kind == K_SET ? e.child : -1;
                const FormNode& o = fc.nodes[size_t(set >= 0 ? fc.nodes[size_t(set)].child : e.child)];
                em.steps.push_back(FormStep{o.kind, 0, uint16_t(e.n_ops), copy + o.pos, 0, {0}});
                for (int32_t k = 0; k < e.n_ops; ++k) {
                    const FormNode& r = fc.nodes[size_t(fc.nodes[size_t(e.first_op + k)].child)];
                    em.steps.push_back(FormStep{r.kind, 0, 0, copy + r.pos, e.first_op + k, {0}});
                }
                tails.push_back(em.steps.size());
                em.steps.push_back(FormStep{uint8_t(set >= 0 ? K_SET : K_EXPR), 0, 0,
                                            set >= 0 ? copy + fc.nodes[size_t(set)].pos : 0, 0, {0}});
            }
        }
        em.starts = &starts;
    }
    if (reduce) {
        em.reduce_seq(int32_t(fc.nodes.size() - 1));
    } else if (second) {
        // the condition's value pushed and tested, the body's after it, then back to the
        // condition; a condition that does not hold ends the run at the I_RETURN, its value the
        // result
        em.seq(cond_root, false, BASE_BODY);
        int32_t test = em.put(FormIns{I_WHILE_TEST, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        while_body = test + 1;
        if (plain) {
            em.out[0].next = test;
            em.starts = &starts;
        }
        em.seq(body_root, false, BASE_BODY);
        em.put(FormIns{I_WHILE_NEXT, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        em.out[size_t(test)].target = int32_t(em.out.size());
    } else {
        em.seq(body_root, true, BASE_BODY);
    }
    if (plain) {
        if (starts.size() != tails.size()) return false;
        for (size_t k = 0; k < tails.size(); ++k) em.steps[tails[k]].literal = starts[k];
    }
    // a body of one operand or none has set its result already; a reduce's has none; a while
    // loop's ends with its condition's value on top
    bool last = second || (!reduce && fc.nodes.back().count > 0 && !fc.nodes.back().flag);
    // a body whose last expression ends with a conditional ends with it: its value becomes the
    // result there (ends_body), when the form still holds
    // (a loop body's round ends at its I_LOOP_STEP)
    if (last && !block && em.out.back().op == I_COND_END) {
        em.out.back().ends_body = 1;
        // a block of that conditional of one operand ends the body too
        int32_t end = int32_t(em.out.size() - 1);
        for (FormIns& in : em.out)
            if (in.op == I_SEQ1 && in.next == end && in.to_result) in.op = I_SEQ1_END;
        // the conditionals whose blocks those are
        for (size_t k = 0; k + 1 < em.out.size(); ++k) {
            FormIns& in = em.out[k];
            if (in.op != I_COND || in.target != end) continue;
            if (em.out[k + 1].op == I_SEQ1_END) in.seq1_ends |= 1;
            if (in.next >= 0 && em.out[size_t(in.next)].op == I_SEQ1_END) in.seq1_ends |= 2;
        }
        // as does an operator's end just before it
        if (end > 0 && em.out[size_t(end - 1)].op == I_OP_PAREN_END) em.out[size_t(end - 1)].ends_body = 1;
    }
    if (block && !reduce && !second) em.put(FormIns{I_LOOP_STEP, 0, last, 0, 0, 0, 0, 0, 0, 0, 0});
    // (a while loop's: target, where its body starts, after the I_WHILE_TEST)
    em.put(FormIns{I_RETURN, 0, last, 0, while_body, 0, 0, 0, 0, 0, 0});
    Rooted form(make_series(T_BLOCK, alloc_cells_unset(ref)));
    uint32_t n_words = uint32_t(std::count_if(em.word_cells.begin(), em.word_cells.end(), [](uint32_t c) { return c != 0; }));
    uint32_t bytes = uint32_t(sizeof(FormHead) + n_series * sizeof(FormSeries) +
                              fc.nodes.size() * sizeof(FormNode) + em.out.size() * sizeof(FormIns) +
                              em.exprs.size() * sizeof(FormExpr) + em.steps.size() * sizeof(FormStep) +
                              fc.nodes.size() * sizeof(FormWord) + n_words * sizeof(uint32_t));
    Cell bin = make_series(T_BINARY, alloc_bytes(bytes));
    // nothing allocates from here on: the code is read through owner again (a collection may have
    // renumbered its nodes)
    Series* bs = node_series(series_node(&bin));
    bs->tail = bs->head + bytes;
    FormHead* h = reinterpret_cast<FormHead*>(bs->head_ptr());
    // not yet found up to date: its first run compares it with its code and reads its words
    h->epoch = g_code_epoch - 1;
    h->changes = g_code_changes;
    h->n_series = n_series;
    h->n_nodes = uint32_t(fc.nodes.size());
    h->root = h->n_nodes - 1;
    h->inside = h->outside = 0;
    uint32_t frames = 1;
    uint32_t paths = 0;
    for (const FormNode& n : fc.nodes) {
        frames += n.kind == K_PAREN || n.kind == K_COND || n.kind == K_CALL || n.kind == K_NCALL || n.kind == K_RCALL;
        frames += 2 * (n.kind == K_ANY);   // the native's frame and a step's
        frames += n.kind == K_OP;          // the operator's native, which the walk calls
        paths += n.kind == K_PATH || n.kind == K_PATH_LOCAL || (n.kind == K_SET && n.flag);
    }
    h->room_frame_bytes = frames * uint32_t(sizeof(CallFrame));
    // a path the walk evaluates holds its value, container and element on the stack
    h->room_cell_bytes = (frames * (4 + FORM_MAX_ARGS) + h->n_nodes + 4 * paths) * uint32_t(sizeof(Cell));
    std::memcpy(form_series(h), fc.series.data(), n_series * sizeof(FormSeries));
    std::memcpy(form_nodes(h), fc.nodes.data(), fc.nodes.size() * sizeof(FormNode));
    for (size_t x = 0; x < em.exprs.size(); ++x) em.exprs[x].near = form_expr_near(em.exprs.data(), int32_t(x));
    // a native's call: its current code, read at each call without the tables
    for (FormIns& in : em.out) {
        if (in.op != I_NCALL && in.op != I_INVOKE) continue;
        const FormExpr& near = em.exprs[size_t(em.exprs[size_t(in.expr)].near)];
        in.near_ref = int32_t(fc.series[size_t(near.sid)].ref);
        in.near_pos = near.pos;
        in.near_body = near.sid == 0;
    }
    h->n_ins = uint32_t(em.out.size());
    std::memcpy(form_ins(h), em.out.data(), em.out.size() * sizeof(FormIns));
    h->n_exprs = uint32_t(em.exprs.size());
    if (!em.exprs.empty())   // a body of one operand has none
        std::memcpy(form_exprs(h), em.exprs.data(), em.exprs.size() * sizeof(FormExpr));
    h->n_steps = uint32_t(em.steps.size());
    if (!em.steps.empty())
        std::memcpy(form_steps(h), em.steps.data(), em.steps.size() * sizeof(FormStep));
    auto offset = [&](const void* p) { return uint32_t(static_cast<const char*>(p) - reinterpret_cast<const char*>(h)); };
    h->at_nodes = offset(form_nodes(h));
    h->at_ins = offset(form_ins(h));
    h->at_steps = offset(form_steps(h));
    h->at_words = offset(form_words(h));
    // (words not read yet)
    h->words_changes = g_word_changes - 1;
    h->words_cycles = 0;
    FormWord* words = form_words(h);
    h->n_words = n_words;
    uint32_t* word_nodes = form_word_nodes(h);
    for (size_t k = 0; k < fc.nodes.size(); ++k) {
        words[k] = FormWord{em.word_cells[k], 0, {}, 0, 0, {}, {}, 0, 0, {}, {}};
        if (em.word_cells[k]) *word_nodes++ = uint32_t(k);
    }
    Series* fs = node_series(series_node(form.get()));
    fs->tail = fs->head + ref * uint32_t(sizeof(Cell));
    Cell* cells = fs->cells();
    cells[0] = bin;
    // (an op! made of a function: the function it was made of, whose context and more block it shares)
    cells[FORM_FN_CELL] = owner->is(T_OP) ? *function_more_cell(owner, MORE_OP_SOURCE) : *owner;
    for (const FormSeries& s : fc.series) {
        Cell* r = cells + s.ref;
        *r = s.parent == -1 ? body_of() : s.parent == -2 ? *second : *code_at(cells + fc.series[size_t(s.parent)].ref, s.pos);
        if (s.count) std::memcpy(r + 1, code_series(r)->cell_at(series_index(r)), s.count * sizeof(Cell));
        // an edit of it from now on counts in g_code_changes
        code_series(r)->flags |= SER_CODE;
    }
    // the operators computed on integers at once, their integer literals from the copies
    for (uint32_t k = 0; k < h->n_ins; ++k) {
        FormIns& in = form_ins(h)[k];
        if (in.op != I_OP) continue;
        in.int_op = int_op_of(form_nodes(h)[in.op_node].sel);
        in.literal = 0;
        if (in.int_op && in.kind == K_LIT && cells[in.copy + in.value].is(T_INTEGER)) {
            in.int_op |= INT_LITERAL;
            in.literal = integer_get_cell(cells + in.copy + in.value);
        }
    }
    // the integer literals of the chains, from the copies
    FormStep* steps = form_steps(h);
    for (uint32_t k = 0; k < h->n_steps; k += 1 + steps[k].ops) {
        for (uint32_t j = 1; j <= steps[k].ops; ++j) form_mark_integer(steps[k + j], cells, ref);
        if (steps[k].ops == 1) form_mark_chain(steps[k], steps[k + 1], form_nodes(h)[steps[k + 1].word].sel);
    }
    // the words after chains and expressions that are words of nodes, read through their entries
    {
        // (a word operand's or set-word's entry keeps its value cell only)
        std::unordered_map<int32_t, int32_t> node_of;
        for (uint32_t i = 0; i < n_words; ++i) {
            uint32_t k = form_word_nodes(h)[i];
            if (!form_value_entry(FormKind(fc.nodes[k].kind))) node_of[int32_t(words[k].cell)] = int32_t(k) + 1;
        }
        auto word_node = [&](int32_t cell) {
            auto it = node_of.find(cell);
            return it == node_of.end() ? 0 : it->second;
        };
        for (uint32_t k = 0; k < h->n_steps; k += 1 + steps[k].ops)
            if (steps[k].word) steps[k].word_node = word_node(steps[k].word);
        FormIns* ins = form_ins(h);
        for (uint32_t k = 0; k < h->n_ins; ++k)
            if (ins[k].op == I_EXPR_END) ins[k].word_node = word_node(ins[k].copy + ins[k].walk_pos);
    }
    *out = form.value;
    return true;
}

} // namespace

// Compiles the body of fn (rooted; its call under way) into its form, stored in more-block cell
// 2. False when the body has a shape the form does not take.
bool form_compile(const Cell* fn) {
    Rooted form;
    if (!form_build(fn, form.get())) return false;
    *node_series(fn_more(fn))->cell_at(MORE_CODE) = form.value;
    return true;
}

bool form_compile_block(const Cell* block, Cell* out) { return form_build(block, out); }

bool form_compile_while(const Cell* cond, const Cell* body, Cell* out) { return form_build(cond, out, false, body); }

bool form_refusal(const Cell* fn, Cell* code, int32_t* pos, bool* pure) {
    FormCompiler fc;
    fc.ctx = function_context(fn);
    fc.slots = true;   // as in a call: the function's own words are frame slots
    Cell body = function_body(fn);
    *code = body;
    *pos = -1;
    *pure = false;
    if (!body.is(T_BLOCK)) return false;
    if (fc.seq(&body, -1, 0) >= 0) return true;
    if (fc.refused_at >= 0) {
        *code = fc.refused_in;
        *pos = fc.refused_at;
        *pure = fc.refused_pure;
    }
    return false;
}

bool form_compile_reduce(const Cell* block, Cell* out) { return form_build(block, out, true); }


} // namespace kel
