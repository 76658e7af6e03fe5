// PARSE: the rule engine and the `parse` native.
//
// Rule-stack frames, from the bottom cell up (the kind pair is always the top cell, so a frame is
// read from the top):
//   [extra]   loops: a pair! (minimum, maximum; -1 for none); collect: the block being collected
//   marker    triple!: rule position, input position, input length (see below)
//   block     the rule block the frame runs in (a sub-rule frame: its own block)
//   kind      pair!: the frame kind and its argument
// A sub-rule frame's marker holds the position reached in its block while a deeper frame runs,
// the input position at entry (alternatives restart there) and the input-stack index at entry;
// its argument is the top index of the enclosing sub-rule frame (0 for none). Every other frame
// applies to the one rule that follows it in the enclosing block: its marker holds that rule's
// position, and the input position and length when the frame was pushed (for loops: when the
// current round started).
//
// Input stack, per call: an entry marker (the outer tops), the result slot (the block of a
// top-level collect), the trace callback (or none), then one cell per input level (`into` pushes
// the element it enters). The current input is the top cell; the position in it is `pos`.
#include "evaluator/parse.h"

#include "core/case-fold.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/gc.h"
#include "core/roots.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "core/unicode.h"
#include "core/words.h"
#include "datatypes/bitset.h"
#include "datatypes/block.h"
#include "datatypes/compound.h"
#include "datatypes/datatype.h"
#include "datatypes/scalars.h"
#include "datatypes/series.h"
#include "datatypes/string.h"
#include "evaluator/actions.h"
#include "evaluator/interpreter.h"
#include "evaluator/interpreter-internal.h"
#include "evaluator/lexer.h"
#include "evaluator/natives.h"

#include <algorithm>
#include <array>
#include <cstring>
#if defined(__SSE2__)
#endif
#include <string>
#include <vector>

namespace kel {

namespace {

// The two stacks: their cells in the root block.
enum StackId { IN_STACK = 0, RULE_STACK = 1 };
uint32_t s_roots[2] = {0, 0};

// Code the rules run (a paren, the trace callback) may change any code or word: the code epoch
// moves once it has run, also when it leaves by a throw, so that a compiled body that called
// parse (which counts as running nothing for such a body) looks at its code and words again.
struct CodeRuns {
    CodeRuns() = default;
    CodeRuns(const CodeRuns&) = delete;
    CodeRuns& operator=(const CodeRuns&) = delete;
    ~CodeRuns() { ++g_code_epoch; }
};

// ---- Keywords --------------------------------------------------------------------------------------

enum Kw : uint8_t {
    KW_NOT_KEYWORD = 0, KW_BAR, KW_ANY, KW_SOME, KW_OPT, KW_WHILE, KW_TO, KW_THRU, KW_SKIP, KW_END,
    KW_NONE, KW_FAIL, KW_BREAK, KW_REJECT, KW_AHEAD, KW_NOT, KW_INTO, KW_QUOTE, KW_IF, KW_CASE,
    KW_SET, KW_COPY, KW_REMOVE, KW_INSERT, KW_CHANGE, KW_COLLECT, KW_KEEP,
};
std::vector<uint8_t> s_keywords;   // keyword by canonical symbol id
// Keywords by symbol id, filled as words are met: 0 for not looked up yet, else 1 + the keyword
// of the symbol's canonical form (fixed once the symbol is made). One read for a word met before.
std::vector<uint8_t> s_word_keywords;
const uint8_t* s_word_keywords_at = nullptr;
uint32_t s_word_keywords_count = 0;
uint32_t s_sym_only = 0, s_sym_pick = 0, s_sym_into = 0, s_sym_after = 0, s_sym_set = 0;

// Canonical symbols by symbol id, filled as words are met (a symbol's canonical form is fixed
// when the symbol is made); 0 for not looked up yet.
std::vector<uint32_t> s_canonical;
uint32_t canonical_slow(uint32_t id) {
    uint32_t c = symbol_resolve(id);
    if (id >= s_canonical.size()) s_canonical.resize(std::max<size_t>(id + 1, s_canonical.size() * 2), 0);
    s_canonical[id] = c;
    return c;
}
inline uint32_t canonical(uint32_t id) {
    if (id < s_canonical.size() && s_canonical[id]) [[likely]] return s_canonical[id];
    return canonical_slow(id);
}
// The byte other than the byte b that folds to the same letter as b, by b: -1 for none, -2 for
// several (filled at start-up).
std::array<int16_t, 256> s_other_case;
void other_case_init() {
    s_other_case.fill(-1);
    for (uint32_t a = 0; a < 256; ++a)
        for (uint32_t b = 0; b < 256; ++b)
            if (a != b && fold_upper(a) == fold_upper(b))
                s_other_case[a] = s_other_case[a] == -1 ? int16_t(b) : int16_t(-2);
}
void keywords_init() {
    other_case_init();
    struct Entry { uint32_t symbol; Kw kw; };
    const Entry entries[] = {
        {sym(Sym::Bar), KW_BAR}, {sym(Sym::Any), KW_ANY}, {sym(Sym::Some), KW_SOME},
        {sym(Sym::Opt), KW_OPT}, {sym(Sym::While), KW_WHILE}, {sym(Sym::To), KW_TO},
        {sym(Sym::Thru), KW_THRU}, {sym(Sym::Skip), KW_SKIP}, {sym(Sym::End), KW_END},
        {sym(Sym::None), KW_NONE}, {sym(Sym::Fail), KW_FAIL}, {sym(Sym::Break), KW_BREAK},
        {sym(Sym::Reject), KW_REJECT}, {sym(Sym::Ahead), KW_AHEAD}, {sym(Sym::Not), KW_NOT},
        {sym(Sym::Into), KW_INTO}, {sym(Sym::Quote), KW_QUOTE}, {sym(Sym::If), KW_IF},
        {sym(Sym::Case), KW_CASE}, {sym(Sym::Set), KW_SET}, {sym(Sym::Copy), KW_COPY},
        {sym(Sym::Remove), KW_REMOVE}, {sym(Sym::Insert), KW_INSERT},
        {symbol_make("change"), KW_CHANGE}, {sym(Sym::Collect), KW_COLLECT},
        {sym(Sym::Keep), KW_KEEP},
    };
    s_keywords.clear();
    s_canonical.clear();
    s_word_keywords.clear();
    s_word_keywords_at = nullptr;
    s_word_keywords_count = 0;
    for (const Entry& e : entries) {
        uint32_t c = symbol_resolve(e.symbol);
        if (c >= s_keywords.size()) s_keywords.resize(c + 1, KW_NOT_KEYWORD);
        s_keywords[c] = e.kw;
    }
    s_sym_only = symbol_resolve(sym(Sym::Only));
    s_sym_pick = symbol_resolve(sym(Sym::Pick));
    s_sym_into = symbol_resolve(sym(Sym::Into));
    s_sym_after = symbol_resolve(sym(Sym::After));
    s_sym_set = symbol_resolve(sym(Sym::Set));
}

// A frame's marker, a triple!: word 1 the rule position, word 2 the input position, word 3 the
// input length or, in a sub-rule frame, the input-stack index. The loops move a live marker's
// words in place, and triple! has readers only (triple_part), so the writable forms below are the
// one place that names the words; the read-only forms read through triple_part.
inline uint32_t& mark_rule(Cell* m) { return m->data1; }
inline uint32_t& mark_input(Cell* m) { return m->data2; }
inline uint32_t& mark_length(Cell* m) { return m->data3; }
inline uint32_t mark_input(const Cell* m) { return uint32_t(triple_part(m, 1)); }
inline uint32_t mark_length(const Cell* m) { return uint32_t(triple_part(m, 2)); }

Kw keyword_slow(uint32_t id) {
    uint32_t c = canonical(id);
    Kw kw = c < s_keywords.size() ? Kw(s_keywords[c]) : KW_NOT_KEYWORD;
    if (id >= s_word_keywords.size())
        s_word_keywords.resize(std::max<size_t>(id + 1, s_word_keywords.size() * 2), 0);
    s_word_keywords[id] = uint8_t(kw + 1);
    s_word_keywords_at = s_word_keywords.data();
    s_word_keywords_count = uint32_t(s_word_keywords.size());
    return kw;
}
[[gnu::always_inline]] inline Kw keyword_of(const Cell* w) {
    uint32_t id = word_symbol(w);
    if (id < s_word_keywords_count && s_word_keywords_at[id]) [[likely]] return Kw(s_word_keywords_at[id] - 1);
    return keyword_slow(id);
}
inline bool word_is(const Cell* c, uint32_t canonical_id) {
    return c->is(T_WORD) && canonical(word_symbol(c)) == canonical_id;
}

// ---- The two stacks --------------------------------------------------------------------------------

// Lengths without a division: cells of a block, units of any series.
inline uint32_t cells_of(const Series* s) { return (s->tail - s->head) >> 4; }
inline uint32_t units_of(const Series* s) { return (s->tail - s->head) >> __builtin_ctz(s->unit()); }

inline Node stack_node(StackId w) {
    return series_node(reinterpret_cast<const Cell*>(node_series(g_root_block)->data()) + s_roots[w]);
}
// The buffers of the two stacks, looked up through the root block again only after a collector
// cycle (compaction moves buffers, renumbering changes nodes) or a growth of a stack (which may
// move it): nothing else moves them. The stamp is the collector's cycle count when they were
// looked up; a stamp half the counter's range away from it marks them stale, so that one
// comparison tells both cases.
Series* s_buffers[2] = {nullptr, nullptr};
uint32_t s_buffers_stamp = 0x80000000u;
inline void stack_buffers_stale() { s_buffers_stamp = g_collector_cycles + 0x80000000u; }
Series* stack_series_refresh(StackId w) {
    s_buffers[IN_STACK] = node_series(stack_node(IN_STACK));
    s_buffers[RULE_STACK] = node_series(stack_node(RULE_STACK));
    s_buffers_stamp = g_collector_cycles;
    return s_buffers[w];
}
inline Series* stack_series(StackId w) {
    if (s_buffers_stamp != g_collector_cycles) [[unlikely]] return stack_series_refresh(w);
    return s_buffers[w];
}
inline uint32_t stack_cells(StackId root) { return cells_of(stack_series(root)); }
inline Cell* stack_cell(StackId root, uint32_t i) { return stack_series(root)->cell_at(i); }
inline void stack_cut(StackId root, uint32_t cells) {
    Series* s = stack_series(root);
    if (cells_of(s) > cells) s->tail = s->head + cells * 16;
}
// Makes room for n more cells (raising parse-stack beyond the limit) and returns the first of
// them, unfilled: the caller fills all n before anything allocates (the collector reads them).
[[gnu::noinline]] Cell* stack_grow_slow(StackId root, uint32_t n) {
    Series* s = stack_series(root);
    if (cells_of(s) + n > PARSE_STACK_LIMIT) fire_error(Err::ParseStack);
    if (uint64_t(s->tail) + n * 16 > s->size) {
        stack_buffers_stale();
        s = series_reserve(stack_node(root), n, true);
        stack_buffers_stale();
    }
    Cell* first = s->cell_tail();
    s->tail += n * 16;
    return first;
}
[[gnu::always_inline]] inline Cell* stack_grow(StackId root, uint32_t n) {
    Series* s = stack_series(root);
    if (cells_of(s) + n > PARSE_STACK_LIMIT || uint64_t(s->tail) + n * 16 > s->size) [[unlikely]]
        return stack_grow_slow(root, n);
    Cell* first = s->cell_tail();
    s->tail += n * 16;
    return first;
}

// ---- Frames ----------------------------------------------------------------------------------------

enum Kind : int32_t {
    K_BLOCK = 1, K_LOOP, K_WHILE, K_TO, K_THRU, K_COPY, K_SET, K_NOT, K_INTO, K_REMOVE, K_KEEP,
    K_KEEP_PICK, K_AHEAD, K_CHANGE, K_CHANGE_ONLY, K_CASE, K_COLLECT,
};
inline uint32_t frame_size(int32_t kind) {
    return (kind == K_LOOP || kind == K_WHILE || kind == K_COLLECT) ? 4 : 3;
}
// Collect targets (low two bits of a collect frame's argument; the word's position above).
enum CollectMode : int32_t { C_PLAIN = 0, C_SET = 1, C_INTO = 2, C_AFTER = 3 };

enum InputKind : uint8_t { IN_STRING, IN_BINARY, IN_BLOCK };

// Raised by a trace callback that answers anything but true: PARSE ends at once.
struct ParseStop {};

// Does the binary from b (n bytes left) begin with the text of v from its index, unit for byte
// (a unit above 255 matches no byte)? A tag! brings its angle brackets. The length matched, or -1.
int64_t match_text_bytes(const uint8_t* b, uint32_t n, const Cell* v, bool tag) {
    Series* s = value_series(v);
    uint32_t u = s->unit(), len = s->length(), i = std::min(series_index(v), len);
    uint32_t need = len - i + (tag ? 2 : 0);
    if (n < need) return -1;
    if (tag) {
        if (b[0] != '<' || b[need - 1] != '>') return -1;
        ++b;
    }
    const uint8_t* p = s->head_ptr() + uint64_t(i) * u;
    if (u == 1) return std::memcmp(b, p, len - i) == 0 ? int64_t(need) : -1;
    for (uint32_t k = 0; i < len; ++i, ++k, p += u)
        if (unit_get(p, u) != b[k]) return -1;
    return need;
}

// ---- Runs of units, at each unit width

template <class T>
inline uint32_t load_unit(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}
// How many units from p (at most limit) pass test.
template <class T, class Test>
inline uint32_t run_of(const uint8_t* base, uint32_t p, uint32_t limit, const Test& test) {
    const uint8_t* q = base + uint64_t(p) * sizeof(T);
    uint32_t n = 0;
    while (n < limit && test(load_unit<T>(q + uint64_t(n) * sizeof(T)))) ++n;
    return n;
}
template <class Test>
inline uint32_t run_of_units(const uint8_t* base, uint32_t unit, uint32_t p, uint32_t limit,
                             const Test& test) {
    switch (unit) {
    case 1: return run_of<uint8_t>(base, p, limit, test);
    case 2: return run_of<uint16_t>(base, p, limit, test);
    default: return run_of<uint32_t>(base, p, limit, test);
    }
}
// Are the m units at a and b the same text (folding case unless cs)?
template <class A, class B>
inline bool same_text(const uint8_t* a, const uint8_t* b, uint32_t m, bool cs) {
    for (uint32_t i = 0; i < m; ++i) {
        uint32_t x = load_unit<A>(a + uint64_t(i) * sizeof(A));
        uint32_t y = load_unit<B>(b + uint64_t(i) * sizeof(B));
        if (x != y && (cs || fold_upper(x) != fold_upper(y))) return false;
    }
    return true;
}
template <class A>
inline bool same_text_b(const uint8_t* a, const uint8_t* b, uint32_t bu, uint32_t m, bool cs) {
    switch (bu) {
    case 1: return same_text<A, uint8_t>(a, b, m, cs);
    case 2: return same_text<A, uint16_t>(a, b, m, cs);
    default: return same_text<A, uint32_t>(a, b, m, cs);
    }
}
bool same_text_units(const uint8_t* a, uint32_t au, const uint8_t* b, uint32_t bu, uint32_t m, bool cs) {
    switch (au) {
    case 1: return same_text_b<uint8_t>(a, b, bu, m, cs);
    case 2: return same_text_b<uint16_t>(a, b, bu, m, cs);
    default: return same_text_b<uint32_t>(a, b, bu, m, cs);
    }
}

// A unit's membership in a bitset (beyond its bits: its complement flag), or with member false
// its absence. Reads the bitset's buffer in place: no allocation while it is in use.
struct BitTest {
    const uint8_t* bits;
    uint32_t nbits;
    bool outside, member;
    BitTest(const Cell* bitset, bool member_) : member(member_) {
        Series* bs = value_series(bitset);
        bits = bs->head_ptr();
        nbits = bs->used() * 8;
        outside = (bs->flags & BITSET_COMPLEMENT) != 0;
    }
    bool operator()(uint32_t x) const {
        return (x < nbits ? (bits[x >> 3] & (0x80 >> (x & 7))) != 0 : outside) == member;
    }
};

// A value that fast repetition and fast search handle without frames.
inline bool simple_value(TypeId t) {
    return t == T_CHAR || is_any_string(t) || t == T_BINARY || t == T_BITSET;
}

// ---- Prepared rule blocks
//
// What a rule block's cells are never changes while the block is not edited: each cell's kind (a
// word's keyword, a value matched as it is...), where the next alternative begins, which runs of
// cells are a rule the machine matches at once. A block's prepared form holds them, made when the
// machine first enters the block and kept while the block lies in the same buffer with the same
// code stamp (the block is marked as code, so that every edit of it moves its stamp,
// core/memory.h) and no collection ran (after one a node may name another series). Values are
// still read from the block at each use, and words looked up: a text may be edited in place, a
// word may change its value between matches. The forms hold no reference the collector follows:
// a node and a buffer address, compared only.

// A cell's kind: for a word its keyword (KW_NOT_KEYWORD for a plain word), else one of these.
enum CellOp : uint8_t {
    OP_SET_WORD = 32, OP_GET_WORD, OP_PAREN, OP_BLOCK, OP_INTEGER,
    OP_SIMPLE,   // a value simple_value takes (a char!, text, binary!, bitset!)
    OP_OTHER,    // any other value: matched as itself
};
// A rule of several cells the machine matches at once when not tracing, by its first cell (those
// up to RUN_SKIP are the ones text_runs matches one after another).
enum RuleRun : uint8_t {
    RUN_NONE = 0,
    RUN_SEARCH,        // to or thru, then a value searched for (RuleSlot::thru)
    RUN_TO_END,        // to end, thru end
    RUN_STORE_SEARCH,  // set or copy, a word, to or thru, a value searched for
    RUN_STORE_END,     // set or copy, a word, to end or thru end
    RUN_SKIP,          // skip
    RUN_REPEAT,        // any, some or opt, then a value or a plain word (repeated at once when it
                       // names a simple value)
    RUN_KEEP,          // keep, then a value or a RUN_REPEAT
};
constexpr uint32_t NO_ALTERNATIVE = 0xFFFFFFFFu;
struct RuleSlot {
    uint8_t op;            // CellOp, or the keyword of a word
    uint8_t run;           // RuleRun beginning here
    bool thru;             // of a run: thru rather than to
    bool copy;             // of a run: copy rather than set
    bool alternatives;     // from here to the end: simple values between bars
    bool straight;         // from here to the end: runs of RUN_SEARCH to RUN_SKIP one after another
    uint32_t next_bar;     // the bar next_alternative finds from here, NO_ALTERNATIVE for none
};
struct RuleForm {
    Node node = 0;
    Series* buffer = nullptr;
    uint32_t stamp = 0;
    uint32_t cycles = 0;   // g_collector_cycles when made
    uint32_t cells = 0;
    std::vector<RuleSlot> slots;   // one per cell and one for the tail
};
constexpr uint32_t RULE_FORMS = 256;
RuleForm s_rule_forms[RULE_FORMS];

void rule_forms_clear() {
    for (RuleForm& f : s_rule_forms) f.node = 0, f.buffer = nullptr;
}

// A target to or thru searches for at once: not a word, a sub-rule, a paren, a mark or a count.
inline bool searched_value(uint8_t op) { return op == OP_SIMPLE || op == OP_OTHER; }
// The cells a run from RUN_SEARCH to RUN_SKIP takes (0 for any other rule).
inline uint32_t run_cells(uint8_t run) {
    switch (run) {
    case RUN_SEARCH: case RUN_TO_END: return 2;
    case RUN_STORE_SEARCH: case RUN_STORE_END: return 4;
    case RUN_SKIP: return 1;
    default: return 0;
    }
}

RuleForm& rule_form_make(Node node) {
    RuleForm& f = s_rule_forms[node & (RULE_FORMS - 1)];
    Series* s = node_series(node);
    // marked as code: an edit from now on moves its stamp (the edit count is left as it is, so
    // that compiled forms need not compare their code again)
    s->flags |= SER_CODE;
    uint32_t n = cells_of(s);
    f.node = node;
    f.buffer = s;
    f.stamp = s->code_stamp;
    f.cycles = g_collector_cycles;
    f.cells = n;
    f.slots.assign(n + 1, RuleSlot{OP_OTHER, RUN_NONE, false, false, false, false, NO_ALTERNATIVE});
    const Cell* c = s->cells();
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t op;
        switch (c[i].type()) {
        case T_WORD: op = keyword_of(&c[i]); break;
        case T_SET_WORD: op = OP_SET_WORD; break;
        case T_GET_WORD: op = OP_GET_WORD; break;
        case T_PAREN: op = OP_PAREN; break;
        case T_BLOCK: op = OP_BLOCK; break;
        case T_INTEGER: op = OP_INTEGER; break;
        default: op = simple_value(c[i].type()) ? OP_SIMPLE : OP_OTHER; break;
        }
        f.slots[i].op = op;
    }
    RuleSlot* sl = f.slots.data();
    for (uint32_t i = n; i-- > 0;) {
        uint8_t op = sl[i].op;
        if (op == KW_BAR) sl[i].next_bar = i;
        else if (op == KW_QUOTE) sl[i].next_bar = i + 2 <= n ? sl[i + 2].next_bar : NO_ALTERNATIVE;
        else sl[i].next_bar = sl[i + 1].next_bar;
        sl[i].alternatives = op == OP_SIMPLE &&
                             (i + 1 == n || (sl[i + 1].op == KW_BAR && i + 2 < n && sl[i + 2].alternatives));
        // to|thru target
        if ((op == KW_TO || op == KW_THRU) && i + 1 < n) {
            sl[i].thru = op == KW_THRU;
            if (searched_value(sl[i + 1].op)) sl[i].run = RUN_SEARCH;
            else if (sl[i + 1].op == KW_END) sl[i].run = RUN_TO_END;
        }
        if (op == KW_SKIP) sl[i].run = RUN_SKIP;
        if ((op == KW_ANY || op == KW_SOME || op == KW_OPT) && i + 1 < n &&
            (sl[i + 1].op == OP_SIMPLE || sl[i + 1].op == KW_NOT_KEYWORD))
            sl[i].run = RUN_REPEAT;
        if (op == KW_KEEP && i + 1 < n && (sl[i + 1].run == RUN_REPEAT || sl[i + 1].op == OP_SIMPLE))
            sl[i].run = RUN_KEEP;
        // set|copy word to|thru target
        if ((op == KW_SET || op == KW_COPY) && i + 3 < n && c[i + 1].is(T_WORD) &&
            (sl[i + 2].run == RUN_SEARCH || sl[i + 2].run == RUN_TO_END)) {
            sl[i].copy = op == KW_COPY;
            sl[i].thru = sl[i + 2].thru;
            sl[i].run = sl[i + 2].run == RUN_SEARCH ? RUN_STORE_SEARCH : RUN_STORE_END;
        }
    }
    sl[n].straight = true;
    for (uint32_t i = n; i-- > 0;) {
        uint32_t cells = run_cells(sl[i].run);
        sl[i].straight = cells && i + cells <= n && sl[i + cells].straight;
    }
    return f;
}

// The prepared form of the block whose node is given, made again when the block was edited.
[[gnu::always_inline]] inline const RuleForm& rule_form(Node node) {
    const RuleForm& f = s_rule_forms[node & (RULE_FORMS - 1)];
    const Series* s = node_series(node);
    if (f.node == node && f.buffer == s && f.stamp == s->code_stamp && f.cycles == g_collector_cycles &&
        (s->flags & SER_CODE)) [[likely]]
        return f;
    return rule_form_make(node);
}

struct Engine {
    uint32_t rbase = 0;     // rule-stack cells below this call's frames
    uint32_t ientry = 0;    // input-stack index of this call's entry marker
    uint32_t itop = 0;      // input-stack index of the current input
    uint32_t blk = 0;       // rule-stack index of the kind cell of the current sub-rule frame
    Node blk_node = 0;      // the node of its block (its prepared form's key; see form)
    uint32_t blk_cycles = 0;   // g_collector_cycles when blk_node was last read from its frame
    uint32_t rpos = 0;      // position in the current rule block
    uint32_t pos = 0;       // position in the current input
    int64_t part_end = -1;  // end of the top-level input, -1 for its tail
    bool cs = false;        // case-sensitive matching
    bool tracing = false;
    bool last_match = false;
    bool done = false;
    bool final_ok = false;
    InputKind ikind = IN_STRING;

    // ---- Input

    Cell* input() { return stack_cell(IN_STACK, itop); }
    uint32_t input_len() { return units_of(value_series(input())); }
    // The end of the current input, its series in (the top-level input may end before its tail).
    [[gnu::always_inline]] uint32_t end_in(const Series* in) {
        uint32_t n = units_of(in);
        if (part_end >= 0 && itop == ientry + 3 && uint64_t(part_end) < n) return uint32_t(part_end);
        return n;
    }
    [[gnu::always_inline]] uint32_t end() { return end_in(value_series(input())); }
    [[gnu::always_inline]] uint32_t clip(uint32_t p) { return std::min(p, end()); }
    void clip_pos() { pos = clip(pos); }
    void input_kind(const Cell* in) {
        TypeId t = in->type();
        ikind = is_any_string(t) ? IN_STRING : t == T_BINARY ? IN_BINARY : IN_BLOCK;
    }
    // The input at position p, as a new cell.
    Cell input_at(uint32_t p) {
        Cell c = *input();
        series_set_index(&c, p);
        return c;
    }

    // ---- Rule stack

    Cell* rs(uint32_t i) { return stack_cell(RULE_STACK, i); }
    uint32_t top() { return stack_cells(RULE_STACK) - 1; }
    bool has_frame() { return stack_cells(RULE_STACK) > rbase; }
    int32_t kind(uint32_t t) { return pair_x(rs(t)); }
    int32_t farg(uint32_t t) { return pair_y(rs(t)); }
    Cell* marker(uint32_t t) { return rs(t - 2); }
    Cell* rblock() { return rs(blk - 1); }
    Series* rseries() { return value_series(rblock()); }
    // The prepared form of the current block. A collection started by code the rules run (a
    // paren's recycle) may renumber nodes: it rewrites the block's cell in its frame, not
    // blk_node, which is read again from the frame after any collection.
    [[gnu::always_inline]] const RuleForm& form() {
        if (blk_cycles != g_collector_cycles) [[unlikely]] {
            blk_node = series_node(rs(blk - 1));
            blk_cycles = g_collector_cycles;
        }
        return rule_form(blk_node);
    }

    // A modifier frame for the rule at rpos, in the current block; extra, the fourth cell of loops
    // and collects, is rooted by the caller or holds no reference. The block is read from its own
    // frame once the stack has grown (growth may move the stack).
    void push_modifier(int32_t k, int32_t arg, const Cell* extra = nullptr) {
        uint32_t length = input_len();
        uint32_t n = frame_size(k);
        Cell* c = stack_grow(RULE_STACK, n);
        if (n == 4) *c++ = extra ? *extra : make_none();
        c[0] = Cell{T_TRIPLE, rpos, pos, length};
        c[1] = *rblock();
        c[2] = make_pair(k, arg);
        if (tracing) trace(EV_PUSH_);
    }
    void pop_frame() {
        uint32_t t = top();
        int32_t k = kind(t);
        int32_t prev = farg(t);
        stack_cut(RULE_STACK, t + 1 - frame_size(k));
        if (k == K_BLOCK) {
            blk = uint32_t(prev);
            if (blk) {
                Series* st = stack_series(RULE_STACK);
                rpos = mark_rule(st->cell_at(blk - 2));
                blk_node = series_node(st->cell_at(blk - 1));
            }
        }
        if (tracing && has_frame()) trace(EV_POP_);
    }

    // Raises parse-infinite when the block b is entered at the same place over the same input as
    // a sub-rule frame of this call: it can only recurse.
    void check_recursion(const Cell* b) {
        uint32_t head = series_index(b);
        Node node = series_node(b);
        Series* st = stack_series(RULE_STACK);
        for (uint32_t t = blk; t; t = uint32_t(pair_y(st->cell_at(t)))) {
            const Cell* f = st->cell_at(t - 1);
            const Cell* m = st->cell_at(t - 2);
            if (series_node(f) == node && series_index(f) == head && mark_input(m) == pos && mark_length(m) == itop) {
                Rooted block(*b);   // b may lie in a buffer the error's making moves
                fire_error(Err::ParseInfinite, block.get());
            }
        }
    }
    // Enters a sub-rule block (rooted by the caller or stable in a rule block).
    void push_block(const Cell* block_in) {
        Rooted rb(*block_in);
        const Cell& b = rb.value;
        uint32_t head = series_index(&b);
        Node node = series_node(&b);
        check_recursion(rb.get());
        Series* st = stack_series(RULE_STACK);
        if (blk) mark_rule(st->cell_at(blk - 2)) = rpos;
        Cell* c = stack_grow(RULE_STACK, 3);
        c[0] = Cell{T_TRIPLE, head, pos, itop};
        c[1] = b;
        c[2] = make_pair(K_BLOCK, int32_t(blk));
        blk = top();
        blk_node = node;
        rpos = std::min(head, cells_of(node_series(node)));
        if (tracing) trace(EV_PUSH_);
    }

    // ---- Trace

    // The callback gets the event, the last match, the rule block at the rule position, the
    // input at its position and a copy of this call's rule stack (a copy: the callback cannot
    // change the frames under the machine). Any answer but true ends PARSE (ParseStop).
    enum TraceEv { EV_PUSH_, EV_POP_, EV_FETCH_, EV_MATCH_, EV_ITERATE_, EV_PAREN_ };
    void trace(TraceEv ev) {
        static const char* const names[] = {"push", "pop", "fetch", "match", "iterate", "paren"};
        Cell* saved = g_stack.top;
        Cell* args = stack_push_slot();
        *args = word_cell(names[ev]);
        *stack_push_slot() = make_logic(last_match);
        Cell rule = blk ? *rblock() : make_none();
        if (blk) series_set_index(&rule, rpos);
        *stack_push_slot() = rule;
        *stack_push_slot() = input_at(pos);
        Cell* st = stack_push_slot();
        *st = make_none();
        uint32_t from = rbase, count = stack_cells(RULE_STACK) - rbase;
        Node copy = copy_series_part(stack_node(RULE_STACK), from, count);
        *st = make_series(T_BLOCK, copy);
        Cell cb = *stack_cell(IN_STACK, ientry + 2);
        {
            CodeRuns runs;
            call_with_args(&cb, args, 5, nullptr);
        }
        Cell answer = *stack_top();
        g_stack.top = saved;
        clip_pos();
        if (!(answer.is(T_LOGIC) && logic_get(&answer))) throw ParseStop{};
    }

    // ---- Values the rules name

    const Cell* word_value(const Cell* w) {
        Cell* v = word_get(w);
        if (v->is(T_UNSET)) fire_error(Err::NoValue, w);
        return v;
    }
    void set_word(const Cell* w, const Cell* value) {
        Cell word = *w;
        if (!store_calm(&word, value)) {
            Rooted v(*value);
            word_set_watched(&word, v.get());
        }
        clip_pos();
    }
    // Evaluates a paren; its value goes into *out (a rooted cell).
    void eval_paren(const Cell* paren, Cell* out) {
        Rooted p(*paren);
        Cell* saved = g_stack.top;
        {
            CodeRuns runs;
            eval(p.get(), false);
        }
        *out = *stack_top();
        g_stack.top = saved;
        clip_pos();
        if (tracing) trace(EV_PAREN_);
    }
    // The value of insert and change: a paren's result, a word's value, else the value itself.
    void value_arg(const Cell* v_in, Kw kw, Cell* out) {
        Cell v = *v_in;
        if (v.is(T_PAREN)) return eval_paren(&v, out);
        if (v.is(T_WORD)) { *out = *word_value(&v); return; }
        if (is_any_path(v.type())) {
            Cell k = word_cell(kw == KW_INSERT ? "insert" : "change");
            fire_error(Err::ParseRule, &k);
        }
        *out = v;
    }

    // ---- Matching (no allocation)

    uint32_t char_at(const uint8_t* base, uint32_t unit, uint32_t p) {
        return unit_get(base + uint64_t(p) * unit, unit);
    }
    bool same_char(uint32_t a, uint32_t b) { return a == b || (!cs && fold_upper(a) == fold_upper(b)); }

    // Text of a string value at position p of string input (its series in); the length matched
    // or -1.
    int64_t match_text(Series* in, uint32_t p, uint32_t e, const Cell* v, bool tag) {
        uint32_t iu = in->unit();
        const uint8_t* ib = in->head_ptr();
        Series* vs = value_series(v);
        uint32_t vu = vs->unit(), vn = units_of(vs), vi = std::min(series_index(v), vn), m = vn - vi;
        uint32_t need = m + (tag ? 2 : 0);
        if (e - p < need) return -1;
        if (tag) {
            if (char_at(ib, iu, p) != '<' || char_at(ib, iu, p + m + 1) != '>') return -1;
            ++p;
        }
        const uint8_t* vb = vs->head_ptr() + uint64_t(vi) * vu;
        if (iu == 1 && vu == 1)
            return same_text<uint8_t, uint8_t>(ib + p, vb, m, cs) ? int64_t(need) : -1;
        return same_text_units(ib + uint64_t(p) * iu, iu, vb, vu, m, cs) ? int64_t(need) : -1;
    }
    // match_in of a simple value (simple_value) on string input of one-byte units.
    [[gnu::always_inline]] int64_t match_latin1(Series* in, const Cell* v, uint32_t p, uint32_t e) {
        TypeId t = v->type();
        const uint8_t* ib = in->head_ptr();
        if (t == T_CHAR) return p < e && same_char(ib[p], char_get(v)) ? 1 : -1;
        if (t == T_BITSET) return p < e && bitset_has(v, ib[p]) ? 1 : -1;
        if (t == T_TAG || !is_any_string(t)) return match_in(in, v, p, e, false);
        Series* vs = value_series(v);
        if (vs->unit() != 1) return match_text(in, p, e, v, false);
        uint32_t vn = units_of(vs), vi = std::min(series_index(v), vn), m = vn - vi;
        if (e - p < m) return -1;
        return same_text<uint8_t, uint8_t>(ib + p, vs->head_ptr() + vi, m, cs) ? int64_t(m) : -1;
    }
    int64_t match_bytes(Series* in, uint32_t p, uint32_t e, const uint8_t* b, uint32_t n) {
        if (e - p < n) return -1;
        return std::memcmp(in->head_ptr() + p, b, n) == 0 ? int64_t(n) : -1;
    }

    // Does v match at position p (p <= e)? The length matched, or -1. Text on string input
    // folds case unless case-sensitive; on binary input a text matches unit for byte, exactly,
    // a char! or integer! one byte. literal: datatypes,
    // typesets and lit-words are values, not type tests (quote). Datatypes on binary input are
    // matched by the caller (the lexer allocates).
    int64_t match_at(const Cell* v, uint32_t p, uint32_t e, bool literal) {
        return match_in(value_series(input()), v, p, e, literal);
    }
    // The input's series for the next of a run of matches: in, read before the run, on string and
    // binary input; read again on block input.
    Series* input_for(Series* in) { return ikind == IN_BLOCK ? value_series(input()) : in; }
    // match_at with the current input's series in, read by the caller. A match on string or binary
    // input allocates nothing, so in stays good over a run of them; one on block input compares
    // values, so callers read in again for each (see input_for).
    int64_t match_in(Series* in, const Cell* v, uint32_t p, uint32_t e, bool literal) {
        TypeId t = v->type();
        switch (ikind) {
        case IN_STRING: {
            if (t == T_CHAR) {
                if (p >= e) return -1;
                return same_char(char_at(in->head_ptr(), in->unit(), p), char_get(v)) ? 1 : -1;
            }
            if (t == T_BITSET) {
                if (p >= e) return -1;
                return bitset_has(v, char_at(in->head_ptr(), in->unit(), p)) ? 1 : -1;
            }
            if (is_any_string(t)) return match_text(in, p, e, v, t == T_TAG);
            if (!literal && (t == T_DATATYPE || t == T_TYPESET)) fire_error(Err::ParseUnsupported);
            return -1;
        }
        case IN_BINARY: {
            if (t == T_CHAR || t == T_INTEGER) {
                if (p >= e) return -1;
                uint32_t want = char_get(v);   // the code point, or the integer (negative: no byte)
                if (want > 255) return -1;
                return in->head_ptr()[p] == want ? 1 : -1;
            }
            if (t == T_BITSET) {
                if (p >= e) return -1;
                return bitset_has(v, in->head_ptr()[p]) ? 1 : -1;
            }
            if (t == T_BINARY) {
                Series* vs = value_series(v);
                uint32_t vn = vs->length(), vi = std::min(series_index(v), vn);
                return match_bytes(in, p, e, vs->head_ptr() + vi, vn - vi);
            }
            if (is_any_string(t)) {
                if (p > e) return -1;
                return match_text_bytes(in->head_ptr() + p, e - p, v, t == T_TAG);
            }
            return -1;
        }
        case IN_BLOCK: {
            if (p >= e) return -1;
            const Cell* el = in->cell_at(p);
            if (!literal) {
                if (t == T_DATATYPE) return el->type() == datatype_get(v) ? 1 : -1;
                if (t == T_TYPESET) return typeset_has(v, el->type()) ? 1 : -1;
                if (t == T_LIT_WORD) {
                    if (!el->is(T_WORD)) return -1;
                    bool same = cs ? word_symbol(el) == word_symbol(v)
                                   : symbol_resolve(word_symbol(el)) == symbol_resolve(word_symbol(v));
                    return same ? 1 : -1;
                }
            }
            return compare_values(el, v, cs ? CMP_STRICT_EQUAL : CMP_EQUAL) == 0 ? 1 : -1;
        }
        }
        return -1;
    }

    // A datatype or typeset against the next token of binary input (the lexer in scan mode).
    int64_t match_token_type(const Cell* v_in, uint32_t p, uint32_t e) {
        if (p >= e) return -1;
        Rooted v(*v_in);
        Rooted bin(input_at(p));
        Rooted answer;
        LexerCall call;
        call.flags = LEX_SCAN | LEX_ONE;
        LexerReport r = lexer_load_binary(answer.get(), bin.get(), int32_t(e - p), call);
        clip_pos();
        if (r.type <= 0 || r.units == 0) return -1;
        bool hit = v->is(T_DATATYPE) ? r.type == datatype_get(v.get()) : typeset_has(v.get(), uint32_t(r.type));
        return hit ? int64_t(r.units) : -1;
    }

    // Matches one value at pos and moves past it.
    bool match_value(const Cell* v, bool literal) {
        uint32_t e = end();
        if (pos > e) pos = e;
        int64_t n;
        if (ikind == IN_BINARY && !literal && (v->is(T_DATATYPE) || v->is(T_TYPESET)))
            n = match_token_type(v, pos, e);
        else
            n = match_at(v, pos, e, literal);
        bool ok = n >= 0;
        if (ok) pos += uint32_t(n);
        last_match = ok;
        if (tracing) trace(EV_MATCH_);
        return ok;
    }

    // Fast repetition of one simple value.
    bool repeat_value(const Cell* v_in, int32_t min, int32_t max) {
        Cell v = *v_in;   // no allocation below, except in the trace
        uint32_t e = end();
        if (pos > e) pos = e;
        int32_t count = 0;
        if (ikind == IN_STRING && (v.is(T_CHAR) || v.is(T_BITSET))) {
            Series* in = value_series(input());
            const uint8_t* base = in->head_ptr();
            uint32_t unit = in->unit();
            uint32_t limit = e - pos;
            if (max >= 0 && uint32_t(max) < limit) limit = uint32_t(max);
            uint32_t n;
            if (v.is(T_CHAR)) {
                uint32_t c = char_get(&v), fc = fold_upper(c);
                if (cs) n = run_of_units(base, unit, pos, limit, [c](uint32_t x) { return x == c; });
                else n = run_of_units(base, unit, pos, limit,
                                      [c, fc](uint32_t x) { return x == c || fold_upper(x) == fc; });
            } else {
                n = run_of_units(base, unit, pos, limit, BitTest(&v, true));
            }
            pos += n;
            count = int32_t(n);
        } else {
            Series* in = value_series(input());
            while (max < 0 || count < max) {
                int64_t n = match_in(input_for(in), &v, pos, e, false);
                if (n < 0) break;
                ++count;
                if (n == 0) break;   // an empty match would repeat forever
                pos += uint32_t(n);
            }
        }
        bool ok = count >= min;
        last_match = ok;
        if (tracing) trace(EV_MATCH_);
        return ok;
    }

    // Is rule (a block, or a word holding one) exactly [not x skip], with x a char! or bitset! (or
    // a word holding one)? *x gets it. A loop of that rule steps over the units x does not match.
    bool not_skip_rule(const Cell* rule, Cell* x) {
        if (rule->is(T_WORD) && !keyword_of(rule)) rule = word_get(rule);
        if (!rule->is(T_BLOCK)) return false;
        Series* s = value_series(rule);
        uint32_t i = series_index(rule);
        if (cells_of(s) != i + 3) return false;
        const Cell* c = s->cell_at(i);
        if (!c->is(T_WORD) || keyword_of(c) != KW_NOT) return false;
        c = s->cell_at(i + 2);
        if (!c->is(T_WORD) || keyword_of(c) != KW_SKIP) return false;
        c = s->cell_at(i + 1);
        if (c->is(T_WORD) && !keyword_of(c)) c = word_get(c);
        if (!c->is(T_CHAR) && !c->is(T_BITSET)) return false;
        *x = *c;
        return true;
    }

    // A loop of [not x skip]: the run of units from pos that x does not match, at most max; as
    // the loop, it succeeds when the run holds at least min units.
    bool repeat_other_than(const Cell* x, int32_t min, int32_t max) {
        uint32_t e = end();
        if (pos > e) pos = e;
        uint32_t limit = e - pos;
        if (max >= 0 && uint32_t(max) < limit) limit = uint32_t(max);
        uint32_t n = 0;
        if (ikind == IN_STRING) {
            Series* in = value_series(input());
            const uint8_t* base = in->head_ptr();
            uint32_t unit = in->unit();
            if (x->is(T_CHAR)) {
                uint32_t c = char_get(x), fc = fold_upper(c);
                if (cs) n = run_of_units(base, unit, pos, limit, [c](uint32_t u) { return u != c; });
                else n = run_of_units(base, unit, pos, limit,
                                      [c, fc](uint32_t u) { return u != c && fold_upper(u) != fc; });
            } else {
                n = run_of_units(base, unit, pos, limit, BitTest(x, false));
            }
        } else {
            while (n < limit && match_at(x, pos + n, e, false) < 0) ++n;
        }
        pos += n;
        bool ok = int32_t(n) >= min;
        last_match = ok;
        return ok;
    }

    // Fast search of one value for to/thru: a scan for the first unit the value can start with,
    // then the value's own match at each candidate; the result is the first position where
    // match_at succeeds, as a test at every position would find it.
    bool search_value(const Cell* v, bool thru) {
        Series* in = value_series(input());
        uint32_t e = end_in(in);
        if (pos > e) pos = e;
        int64_t found = -1, n = 0;
        // the byte search, the common case, reads v in place (it allocates nothing)
        if (ikind != IN_STRING || !search_bytes(in, v, e, found, n)) search_units(v, e, found, n);
        bool ok = found >= 0;
        if (ok) pos = uint32_t(found) + (thru ? uint32_t(n) : 0);
        last_match = ok;
        if (tracing) trace(EV_MATCH_);
        return ok;
    }
    // search_value's search for what search_bytes does not take: found and n as there.
    [[gnu::noinline]] void search_units(const Cell* v_in, uint32_t e, int64_t& found, int64_t& n) {
        Cell v = *v_in;
        TypeId t = v.type();
        if (ikind == IN_BINARY && !(is_any_string(t) || t == T_BINARY)) fire_error(Err::ParseRule, &v);
        if (ikind == IN_BLOCK) {
            for (uint32_t p = pos; p <= e && found < 0; ++p)
                if ((n = match_at(&v, p, e, false)) >= 0) found = p;
            return;
        }
        uint32_t first;
        if (first_unit(&v, first)) {
            for (uint32_t p = pos; p < e; ++p) {
                p = scan_for(first, p, e);
                if (p >= e) break;
                if ((n = match_at(&v, p, e, false)) >= 0) {
                    found = p;
                    break;
                }
            }
        } else if (t == T_BITSET && ikind == IN_STRING) {
            Series* in = value_series(input());
            uint32_t run = run_of_units(in->head_ptr(), in->unit(), pos, e - pos, BitTest(&v, false));
            if (pos + run < e) found = pos + run, n = 1;
        } else {
            for (uint32_t p = pos; p <= e && found < 0; ++p)
                if ((n = match_at(&v, p, e, false)) >= 0) found = p;
        }
    }

    // search_value of a char! below 256 or a non-empty text (not a tag!) of one-byte units in a
    // string of one-byte units (in, ending at e): a scan for the first byte, then the rest
    // compared at each candidate, folding case as match_at does unless case-sensitive. found and
    // n as in search_value; false, having looked at nothing, for any other value or input.
    bool search_bytes(Series* in, const Cell* v, uint32_t e, int64_t& found, int64_t& n) {
        if (in->unit() != 1) return false;
        TypeId t = v->type();
        uint8_t one;
        const uint8_t* needle;
        uint32_t m;
        if (t == T_CHAR) {
            uint32_t c = char_get(v);
            if (c > 255) return false;
            one = uint8_t(c);
            needle = &one;
            m = 1;
        } else {
            if (!is_any_string(t) || t == T_TAG) return false;
            Series* vs = value_series(v);
            if (vs->unit() != 1) return false;
            uint32_t len = units_of(vs), i = series_index(v);
            if (i >= len) return false;
            needle = vs->head_ptr() + i;
            m = len - i;
        }
        const uint8_t* base = in->head_ptr();
        uint32_t first = needle[0];
        // the byte of the other case of the first one, folding: none (-1) or several (-2)
        int32_t other = cs ? -1 : other_case_of_byte(first);
        if (other != -1) return search_bytes_folding(base, e, needle, m, other, found, n);
        if (e - pos >= m) {
            uint32_t last = e - m + 1;   // a match begins before it
            for (uint32_t p = pos;; ++p) {
                p = uint32_t(next_byte(base, p, last, uint8_t(first)));
                if (p >= last) break;
                if (m == 1 || (cs ? std::memcmp(base + p + 1, needle + 1, m - 1) == 0
                                  : same_text<uint8_t, uint8_t>(base + p + 1, needle + 1, m - 1, false))) {
                    found = p;
                    n = m;
                    break;
                }
            }
        }
        return true;
    }
    // search_bytes when the first byte of the needle (m bytes) folds to the same letter as another
    // byte or several (other: that byte, or -2).
    [[gnu::noinline]] bool search_bytes_folding(const uint8_t* base, uint32_t e, const uint8_t* needle,
                                                uint32_t m, int32_t other, int64_t& found, int64_t& n) {
        uint32_t first = needle[0];
        uint32_t ff = fold_upper(first);
        for (uint32_t p = pos; e - p >= m;) {
            // a few units one by one (a near match is the common case), then, with one other
            // byte, either case a stretch at a time: a byte missing from the rest of a long
            // input is looked for no further than the stretch
            uint32_t near = other == -2 || e - p <= 16 ? e : p + 16;
            if (other >= 0) {
                uint8_t a = uint8_t(first), b = uint8_t(other);
                while (p < near && base[p] != a && base[p] != b) ++p;
            } else {
                while (p < near && base[p] != first && fold_upper(base[p]) != ff) ++p;
            }
            if (p >= near) {
                for (;;) {
                    if (p >= e) return true;
                    uint32_t stop = e - p > 64 ? p + 64 : e;
                    const void* hit = std::memchr(base + p, int(first), stop - p);
                    uint32_t limit = hit ? uint32_t(static_cast<const uint8_t*>(hit) - base) : stop;
                    const void* hit_other = std::memchr(base + p, other, limit - p);
                    if (hit_other) {
                        p = uint32_t(static_cast<const uint8_t*>(hit_other) - base);
                        break;
                    }
                    p = limit;
                    if (hit) break;
                }
            }
            if (e - p < m) return true;
            if (m == 1 || same_text<uint8_t, uint8_t>(base + p + 1, needle + 1, m - 1, false)) {
                found = p;
                n = m;
                return true;
            }
            ++p;
        }
        return true;
    }

    // The unit a match of v must begin with, when v needs at least one (a char!, a non-empty text,
    // a tag!); false for anything else.
    bool first_unit(const Cell* v, uint32_t& first) {
        TypeId t = v->type();
        if (t == T_CHAR) {
            first = char_get(v);
            return true;
        }
        if (t == T_TAG) {
            first = '<';
            return true;
        }
        if (!is_any_string(t) && t != T_BINARY) return false;
        Series* s = value_series(v);
        uint32_t len = s->length(), i = series_index(v);
        if (i >= len) return false;
        first = unit_get(s->head_ptr() + uint64_t(i) * s->unit(), s->unit());
        return true;
    }

    // The first position in [p, e) whose unit may begin a match of a value beginning with first
    // (equal, or equal after folding unless case-sensitive or on binary input); e when none.
    uint32_t scan_for(uint32_t first, uint32_t p, uint32_t e) {
        Series* in = value_series(input());
        const uint8_t* base = in->head_ptr();
        uint32_t unit = in->unit();
        bool fold = ikind == IN_STRING && !cs;
        if (unit == 1) {
            if (!fold || (first < 256 && !other_case_byte(first))) {
                if (first > 255) return e;
                const void* hit = std::memchr(base + p, int(first), e - p);
                return hit ? uint32_t(static_cast<const uint8_t*>(hit) - base) : e;
            }
            uint32_t ff = fold_upper(first);
            return p + run_of_units(base, 1, p, e - p, [first, ff](uint32_t x) { return x != first && fold_upper(x) != ff; });
        }
        if (!fold)
            return p + run_of_units(base, unit, p, e - p, [first](uint32_t x) { return x != first; });
        uint32_t ff = fold_upper(first);
        return p + run_of_units(base, unit, p, e - p, [first, ff](uint32_t x) { return x != first && fold_upper(x) != ff; });
    }
    // The byte other than the byte c that folds to the same letter as c: -1 for none, -2 for
    // several.
    static int32_t other_case_of_byte(uint32_t c) { return s_other_case[c]; }
    // Does a byte other than the byte c fold to the same letter as c?
    static bool other_case_byte(uint32_t c) { return other_case_of_byte(c) != -1; }

    // ---- Edits of the input

    // The span [from, to) clipped to the input; to never below from.
    void span(uint32_t& from, uint32_t& to) {
        uint32_t e = input_len();
        from = std::min(from, e);
        to = std::min(std::max(to, from), e);
    }
    void copy_span(uint32_t from, uint32_t to, Cell* out) {
        const Cell* in = input();
        TypeId t = in->type();
        if (is_any_string(t) || t == T_BINARY || t == T_BLOCK) {
            uint32_t header = t | (in->header & CELL_NEWLINE);
            Node copy = copy_series_part(series_node(in), from, to - from);
            *out = Cell{header, 0, copy, 0};
            return;
        }
        Cell* c = stack_push_slot();
        *c = input_at(from);
        Cell part = make_integer(int32_t(to - from));
        copy_typed(c, c, &part, false, nullptr);
        *out = *c;
        stack_pop();
    }
    // A block input changed by the rules may be code a compiled body runs, which looks at its code
    // again once the epoch moved; text and binary input is no code.
    void input_changed() {
        if (ikind == IN_BLOCK) ++g_code_epoch;
    }
    void remove_span(uint32_t from, uint32_t to) {
        if (to <= from) return;
        Cell* c = stack_push_slot();
        *c = input_at(from);
        Cell part = make_integer(int32_t(to - from));
        remove_typed(c, &part, nullptr);
        stack_pop();
        input_changed();
    }
    // Replaces [from, to) with value; answers the position after the new part.
    uint32_t change_span(uint32_t from, uint32_t to, const Cell* value, bool only) {
        Cell* c = stack_push_slot();
        *c = input_at(from);
        Cell* v = stack_push(value);
        uint32_t before = input_len();
        change_typed(c, v, int32_t(to - from), only, 1);
        stack_pop(2);
        input_changed();
        int64_t after = int64_t(from) + (to - from) + (int64_t(input_len()) - before);
        return uint32_t(std::max<int64_t>(after, from));
    }
    uint32_t insert_at(uint32_t at, const Cell* value, bool only) {
        Cell* c = stack_push_slot();
        *c = input_at(at);
        Cell* v = stack_push(value);
        uint32_t before = input_len();
        insert_typed(c, v, -1, only, 1, false);
        stack_pop(2);
        input_changed();
        return at + (input_len() - before);
    }

    // What the word after remove or change stands for: the position it holds in the current
    // input, or -1 when its value is a rule (a bitset, a char, a datatype, a sub-rule block...).
    // Any other series is a position in another series (a mark left in an earlier input, in an
    // outer level of `into`, or in an unrelated value): parse-invalid-ref, not a text to match.
    int64_t word_mark(const Cell* w) {
        const Cell* v = word_value(w);
        if (!is_series_type(v->type())) return -1;
        Node n = series_node(v);
        if (n == series_node(input())) return series_index(v);
        if (v->is(T_BLOCK)) {
            bool outer_input = false;
            for (uint32_t i = ientry + 3; i < itop; ++i)
                if (series_node(stack_cell(IN_STACK, i)) == n) outer_input = true;
            if (!outer_input) return -1;
        }
        fire_error(Err::ParseInvalidRef, w);
    }

    // ---- Collecting

    // Kind-cell index of the first frame of this call at or below kind cell t whose kind
    // satisfies pred; 0 for none.
    template <class Pred>
    uint32_t find_frame(int64_t t, Pred pred) {
        while (t >= int64_t(rbase) + 2) {
            int32_t k = kind(uint32_t(t));
            if (pred(k)) return uint32_t(t);
            t -= frame_size(k);
        }
        return 0;
    }
    int64_t top_index() { return int64_t(stack_cells(RULE_STACK)) - 1; }
    // Kind-cell index of the innermost collect frame of this call, 0 for none.
    uint32_t collect_frame() {
        return find_frame(top_index(), [](int32_t k) { return k == K_COLLECT; });
    }
    // Appends value to the collection of the collect frame t (its kind-cell index), or for t 0
    // of the innermost one.
    void collect_append(const Cell* value, uint32_t t = 0) {
        if (!t) t = collect_frame();
        if (!t) fire_error(Err::ParseKeep);
        Rooted v(*value);
        Rooted b(*rs(t - 3));
        block_append_value(b.get(), v.get());
    }
    void keep_span(uint32_t from, uint32_t to, bool pick, uint32_t into = 0) {
        span(from, to);
        if (pick) {
            for (uint32_t p = from; p < to && p < input_len(); ++p) {
                Cell item;
                Cell at = input_at(p);
                series_item_at(&at, p, &item);
                collect_append(&item, into);
            }
            return;
        }
        // one element as itself; none or several as a copy (an empty match keeps an empty series)
        Rooted v;
        if (to - from == 1) {
            Cell item;
            Cell at = input_at(from);
            series_item_at(&at, from, &item);
            v.value = item;
        } else {
            copy_span(from, to, v.get());
        }
        collect_append(v.get(), into);
    }
    // A collect frame ends: its block goes where the frame says.
    void finish_collect(uint32_t t) {
        Rooted b(*rs(t - 3));
        int32_t arg = farg(t);
        int32_t mode = arg & 3;
        uint32_t wpos = uint32_t(arg) >> 2;
        Rooted word(make_none());
        Series* fb = value_series(rs(t - 1));
        if (mode != C_PLAIN && wpos < fb->length()) word.value = *fb->cell_at(wpos);
        if (mode == C_PLAIN) {
            // nested: one value of the outer collection; at the top: PARSE's result
            uint32_t outer = find_frame(int64_t(t) - 4, [](int32_t k) { return k == K_COLLECT; });
            if (outer) {
                Rooted ob(*rs(outer - 3));
                block_append_value(ob.get(), b.get());
            } else if (stack_cell(IN_STACK, ientry + 1)->is(T_BLOCK)) {
                // a later top-level collection adds to the result of the first one
                Rooted result(*stack_cell(IN_STACK, ientry + 1));
                block_append_block(result.get(), b.get());
            } else {
                *stack_cell(IN_STACK, ientry + 1) = b.value;
            }
            return;
        }
        if (!word->is(T_WORD)) return;
        if (mode == C_SET) return set_word(word.get(), b.get());
        Rooted target(*word_value(word.get()));
        check_collect_target(target.get());
        uint32_t before = series_length_from_start(target.get());
        insert_typed(target.get(), b.get(), -1, false, 1, false);
        if (!is_any_string(target->type()) && !target->is(T_BINARY)) ++g_code_epoch;
        if (mode == C_AFTER) {
            Cell moved = *word_value(word.get());
            series_set_index(&moved, std::min(series_index(&moved), before) +
                                         (series_length_from_start(target.get()) - before));
            set_word(word.get(), &moved);
        }
        clip_pos();
    }
    void check_collect_target(const Cell* target) {
        TypeId tt = target->type(), it = input()->type();
        bool series = is_series_type(tt) && tt != T_VECTOR && tt != T_IMAGE;
        bool compatible = tt == it ||
                          (tt != T_BINARY && !(is_any_block(it) && is_any_string(tt)));
        if (!series || !compatible) fire_error(Err::ParseIntoType);
        if (series_node(target) == series_node(input())) fire_error(Err::ParseIntoBad);
    }

    // ---- break and reject

    void unwind_frame_for_break(uint32_t t) {
        int32_t k = kind(t);
        if (k == K_INTO) {
            uint32_t back = mark_input(marker(t));
            stack_cut(IN_STACK, itop);
            --itop;
            input_kind(input());
            pos = clip(back);
        } else if (k == K_CASE) {
            cs = farg(t) != 0;
        } else if (k == K_COLLECT) {
            finish_collect(t);
        }
        pop_frame();
    }
    // Ends the innermost loop of this call: break succeeds, reject fails. Without a loop the
    // current rule succeeds or fails.
    bool break_loop(bool is_break) {
        uint32_t loop = find_frame(top_index(), [](int32_t k) { return k == K_LOOP || k == K_WHILE; });
        if (!loop) return is_break;
        while (top() > loop) unwind_frame_for_break(top());
        if (!is_break) pos = clip(mark_input(marker(loop)));
        pop_frame();
        return is_break;
    }

    // ---- Rules matched at once, without frames (never while tracing: a frame's events would
    // be missing)

    // A block of simple values between bars (["the" | "and" | #"x"]) tried at the position in
    // turn, as its frame would: the first that matches ends it, and what follows is not looked
    // at, as the frame skips it. Answers false, having changed nothing, for any other block
    // (enter_block takes the leading values of a block with other rules). No frame of such a block
    // can be open, as no rule of it pushes one: it needs no check for recursion.
    bool value_alternatives(const Cell* block, bool& ok) {
        if (tracing) return false;
        Series* s = value_series(block);   // matching allocates nothing: s stays put
        uint32_t n = cells_of(s), j = series_index(block);
        if (j >= n) return false;
        const Cell* first = s->cell_at(j);
        if (!simple_value(first->type())) return false;
        if (j + 1 < n && !(first[1].is(T_WORD) && keyword_of(&first[1]) == KW_BAR)) return false;
        if (!rule_form(series_node(block)).slots[j].alternatives) return false;
        match_values(s, j, n, ok);
        return true;
    }
    // value_alternatives past its checks: the block's series s of n cells, the first value at j.
    void match_values(Series* s, uint32_t j, uint32_t n, bool& ok) {
        Series* in = value_series(input());
        bool latin1 = ikind == IN_STRING && in->unit() == 1;
        uint32_t e = end_in(in);
        uint32_t at = std::min(pos, e);
        for (;; j += 2) {
            const Cell* c = s->cell_at(j);
            bool last = j + 1 == n;
            int64_t m = latin1 ? match_latin1(in, c, at, e) : match_in(input_for(in), c, at, e, false);
            if (m >= 0 || last) {
                ok = m >= 0;
                pos = ok ? at + uint32_t(m) : at;
                break;
            }
        }
        last_match = ok;
    }

    // Enters a sub-rule block (a cell of a rule block or a word's value). Its leading alternatives
    // of one rule each, a simple value, a word naming one or a block of simple values between bars,
    // are tried at once at the position, as its frame would try them (never while tracing); the
    // first that matches ends the block. A frame is pushed only when none matched and some
    // alternative is left: at the first one not tried. Answers true when the result (ok) is ready.
    [[gnu::always_inline]] bool enter_block(const Cell* block, bool& ok) {
        if (!tracing) {
            Series* s = value_series(block);
            uint32_t n = cells_of(s), j = series_index(block);
            const Cell* first = j < n ? s->cell_at(j) : nullptr;
            // a first alternative of one cell: the block's only cell, or one with a bar after it
            if (first && (j + 1 == n || (first[1].is(T_WORD) && keyword_of(&first[1]) == KW_BAR))) {
                if (simple_value(first->type()) && rule_form(series_node(block)).slots[j].alternatives) {
                    match_values(s, j, n, ok);   // values only
                    return true;
                }
                if (j + 2 < n) return leading_alternatives(block, ok);
            }
        }
        push_block(block);
        return false;
    }
    // enter_block past its first checks.
    [[gnu::noinline]] bool leading_alternatives(const Cell* block, bool& ok) {
        // the check its frame makes when entered: a block entered again where it runs fails alike
        check_recursion(block);
        Series* s = value_series(block);   // matching allocates nothing: s stays put
        uint32_t n = cells_of(s), head = series_index(block), j = head;
        uint32_t start = pos, at = clip(pos);
        for (; j < n; j += 2) {
            // one cell, then a bar with something after it, or the block's last cell
            bool last = j + 1 == n;
            if (!last) {
                const Cell* bar = s->cell_at(j + 1);
                if (j + 2 >= n || !bar->is(T_WORD) || keyword_of(bar) != KW_BAR) break;
            }
            const Cell* c = s->cell_at(j);
            if (c->is(T_WORD)) {
                if (keyword_of(c)) break;
                Cell w = *c;   // an unset word's error is made from a copy, as fetch_cell makes it
                c = word_value(&w);
            }
            bool hit;
            // a nested block only when value_alternatives takes it whole: one with other rules
            // gets its own frame, which checks it for recursion
            if (simple_value(c->type())) {
                Series* in = value_series(input());
                uint32_t e = end_in(in);
                int64_t m = ikind == IN_STRING && in->unit() == 1 ? match_latin1(in, c, at, e)
                                                                  : match_in(in, c, at, e, false);
                hit = m >= 0;
                if (hit) pos = at + uint32_t(m);
            } else if (c->is(T_BLOCK)) {
                pos = at;
                if (!value_alternatives(c, hit)) break;
            } else {
                break;
            }
            if (hit || last) {
                if (!hit) pos = at;
                ok = hit;
                last_match = ok;
                return true;
            }
        }
        pos = start;
        push_block(block);
        if (j > head) rpos = j;
        return false;
    }

    // The simple value at rule position at, or the one a word there names; null for anything else.
    const Cell* simple_at(uint32_t at) {
        Series* s = rseries();
        if (at >= cells_of(s)) return nullptr;
        const Cell* c = s->cell_at(at);
        if (c->is(T_WORD)) {
            if (keyword_of(c)) return nullptr;
            c = word_value(c);
        }
        return simple_value(c->type()) ? c : nullptr;
    }

    // `not` or `ahead` before a simple value: the match at the position, which does not move.
    // Answers false, doing nothing, for any other rule.
    bool lookahead_value(bool negate, bool& ok) {
        if (tracing) return false;
        const Cell* v = simple_at(rpos);
        if (!v) return false;
        uint32_t e = end();
        if (pos > e) pos = e;
        bool hit = match_at(v, pos, e, false) >= 0;
        ++rpos;
        ok = negate ? !hit : hit;
        last_match = ok;
        return true;
    }

    // The next rule when it is a simple value, or any/some/opt before one: matched at once.
    // Answers false, doing nothing, for any other rule.
    bool value_rule(bool& ok) {
        if (tracing) return false;
        Series* s = rseries();
        if (rpos >= cells_of(s)) return false;
        const Cell* c = s->cell_at(rpos);
        int32_t min = 1, max = 1;
        uint32_t at = rpos;
        Kw kw = c->is(T_WORD) ? keyword_of(c) : KW_NOT_KEYWORD;
        if (kw == KW_ANY) min = 0, max = -1;
        else if (kw == KW_SOME) min = 1, max = -1;
        else if (kw == KW_OPT) min = 0, max = 1;
        else if (kw) return false;
        if (kw) ++at;
        const Cell* v = simple_at(at);
        if (!v) return false;
        rpos = at + 1;
        Cell value = *v;
        ok = kw ? repeat_value(&value, min, max) : match_value(&value, false);
        return true;
    }

    // ---- The machine

    [[noreturn]] void parse_end(const Cell* keyword) { fire_error(Err::ParseEnd, keyword); }
    void need_more(const Cell* keyword) {
        if (rpos >= cells_of(rseries())) parse_end(keyword);
    }
    // Reads the `only` word that may follow insert or change; a value must come after it.
    bool take_only(const Cell* keyword) {
        need_more(keyword);
        bool only = word_is(rseries()->cell_at(rpos), s_sym_only);
        if (only) {
            ++rpos;
            need_more(keyword);
        }
        return only;
    }

    // Ends the current sub-rule frame with a result. Answers whether a result is to be delivered.
    bool finish_block(bool result, bool& ok) {
        pop_frame();
        if (stack_cells(RULE_STACK) <= rbase) {
            done = true;
            final_ok = result;
            return false;
        }
        ok = result;
        return true;
    }

    // The target of to or thru at rpos (there is one) of the current block (its series s) when it
    // is `end` or a value searched at once (a word naming one): matched, rpos past it. Answers
    // false, having changed nothing, for a target that needs a frame (a sub-rule, a paren, a
    // count...).
    [[gnu::always_inline]] bool search_rule(bool thru, bool& ok, Series* s) {
        Cell target = *s->cell_at(rpos);
        if (target.is(T_WORD)) {
            Kw tk = keyword_of(&target);
            if (tk == KW_END) {
                ++rpos;
                pos = end();
                ok = true;
                return true;
            }
            if (tk) return false;
            const Cell* val = word_value(&target);
            if (val->is(T_BLOCK) || val->is(T_PAREN)) return false;
            ++rpos;
            Rooted value(*val);
            ok = search_value(value.get(), thru);
            return true;
        }
        if (target.is(T_BLOCK) || target.is(T_PAREN) || target.is(T_SET_WORD) || target.is(T_GET_WORD) ||
            target.is(T_INTEGER))
            return false;
        ++rpos;
        ok = search_value(&target, thru);
        return true;
    }

    // The value set or copy gives its word for a match of [from, to): the word at wpos of the
    // block whose cell is at rule-stack index block_at (read once the value is made).
    void store_span(bool copy, uint32_t block_at, uint32_t wpos, uint32_t from, uint32_t to) {
        span(from, to);
        Cell value;   // rooted below before anything allocates
        if (copy) {
            copy_span(from, to, &value);
        } else if (to > from) {
            Cell at = input_at(from);
            series_item_at(&at, from, &value);
        } else {
            value = make_none();
        }
        Series* fb = value_series(rs(block_at));
        if (wpos < cells_of(fb) && fb->cell_at(wpos)->is(T_WORD)) {
            Cell w = *fb->cell_at(wpos);
            // a calm store runs nothing and allocates nothing; a watched one may run a change
            // handler, which may edit the input
            if (!store_calm(&w, &value)) {
                Rooted v(value);
                word_set_watched(&w, v.get());
                clip_pos();
            }
        }
    }

    // The rule after set or copy and its word (s: the current block's series), matched at once
    // when it is a value rule (see value_rule) or to or thru of a target search_rule takes, as its
    // frame would match it (never while tracing: the frame's events would be missing). Answers
    // false, having changed nothing, for any other rule.
    [[gnu::always_inline]] bool set_copy_at_once(bool copy, uint32_t wpos, bool& ok, Series* s) {
        if (tracing) return false;
        uint32_t start = pos;
        uint32_t n = cells_of(s);
        if (rpos >= n) return false;
        const Cell* c = s->cell_at(rpos);
        Kw kw = c->is(T_WORD) ? keyword_of(c) : KW_NOT_KEYWORD;
        if (kw == KW_TO || kw == KW_THRU) {
            if (rpos + 1 >= n) return false;
            ++rpos;
            if (!search_rule(kw == KW_THRU, ok, s)) {
                --rpos;
                return false;
            }
        } else if (!value_rule(ok)) {
            return false;
        }
        if (ok) store_span(copy, blk - 1, wpos, start, pos);
        return true;
    }

    bool setup_loop(const Cell* keyword, int32_t min, int32_t max, bool is_while, bool& ok) {
        need_more(keyword);
        const Cell* target = rseries()->cell_at(rpos);
        // a word naming a simple value repeats as fast as the value itself
        if (!is_while && target->is(T_WORD) && !keyword_of(target)) {
            const Cell* val = word_value(target);
            if (simple_value(val->type())) target = val;
        }
        if (!is_while && simple_value(target->type())) {
            ++rpos;
            ok = repeat_value(target, min, max);
            return true;
        }
        if (!is_while && !tracing && ikind != IN_BLOCK) {
            Cell unit;
            if (not_skip_rule(target, &unit)) {
                ++rpos;
                ok = repeat_other_than(&unit, min, max);
                return true;
            }
        }
        if (max == 0 && !(target->is(T_WORD) && keyword_of(target))) {
            ++rpos;
            ok = true;
            return true;
        }
        Cell bounds = make_pair(min, max);
        push_modifier(is_while ? K_WHILE : K_LOOP, 0, &bounds);
        return false;
    }

    // Reads the next rules and acts on them. Answers true when a rule result (ok) is ready for a
    // modifier frame. The result of a rule of the current block with no frame above it is taken
    // here as the machine's loop takes it: a match goes on to the next rule, a failure to the
    // block's next alternative or, with none left, fails the block.
    bool fetch(bool& ok) {
        bool have = fetch_one(ok);
        for (;;) {
            if (!have) return false;
            if (tracing || blk != top()) return true;
            last_match = ok;
            interp_poll_halt();
            if (!ok) {
                pos = clip(mark_input(marker(blk)));
                if (!next_alternative()) {
                    have = finish_block(false, ok);
                    continue;
                }
            }
            have = fetch_one(ok);
        }
    }

    // Reads the next rule value and acts on it. Answers true when a rule result (ok) is ready.
    [[gnu::always_inline]] bool fetch_one(bool& ok) {
        const RuleForm& f = form();
        if (rpos >= f.cells) [[unlikely]] return fetch_at_tail(ok);
        if (tracing) [[unlikely]] return fetch_traced(ok);
        const RuleSlot& slot = f.slots[rpos];
        if (slot.run) return run_at(slot, f.buffer, ok, &slot + 1);
        return fetch_cell(f.buffer, f.cells, slot.op, ok);
    }
    // fetch_one at the tail of the current block.
    [[gnu::noinline]] bool fetch_at_tail(bool& ok) {
        uint32_t t = top();
        if (kind(t) != K_BLOCK) { ok = true; return true; }   // a modifier with no rule
        if (t == rbase + 2) {
            // The call's first block matched to its tail: its frame is the last one, and popping
            // it traces nothing (no frame is left to show).
            stack_cut(RULE_STACK, rbase);
            blk = 0;
            done = true;
            final_ok = true;
            return false;
        }
        return finish_block(true, ok);
    }
    // fetch_one while tracing: the fetch event, then the rule at rpos as the callback left it.
    [[gnu::noinline]] bool fetch_traced(bool& ok) {
        trace(EV_FETCH_);
        const RuleForm& f = form();
        if (rpos >= f.cells) return fetch_one(ok);
        return fetch_cell(f.buffer, f.cells, f.slots[rpos].op, ok);
    }
    // The rule at rpos (before the tail) of the current block, its series s of n cells; op: the
    // cell's kind from the block's form.
    [[gnu::noinline]] bool fetch_cell(Series* s, uint32_t n, uint8_t op, bool& ok) {
        Cell v = *s->cell_at(rpos);
        switch (v.type()) {
        case T_WORD: {
            Kw kw = Kw(op);
            if (kw == KW_BAR) {
                if (kind(top()) != K_BLOCK) { ok = true; return true; }
                if (rpos + 1 >= n) parse_end(&v);
                rpos = n;
                return finish_block(true, ok);
            }
            ++rpos;
            if (kw) return keyword(kw, &v, ok, s);
            const Cell* val = word_value(&v);
            if (val->is(T_BLOCK)) return enter_block(val, ok);
            Rooted value(*val);
            ok = match_value(value.get(), false);
            return true;
        }
        case T_SET_WORD: {
            ++rpos;
            clip_pos();
            Cell at = input_at(pos);
            set_word(&v, &at);
            ok = true;
            return true;
        }
        case T_GET_WORD: {
            ++rpos;
            const Cell* val = word_value(&v);
            if (!is_series_type(val->type()) || series_node(val) != series_node(input()))
                fire_error(Err::ParseInvalidRef, &v);
            pos = clip(series_index(val));
            ok = true;
            return true;
        }
        case T_PAREN: {
            ++rpos;
            Rooted r;
            eval_paren(&v, r.get());
            ok = true;
            return true;
        }
        case T_BLOCK:
            ++rpos;
            return enter_block(&v, ok);
        case T_INTEGER: {
            ++rpos;
            int32_t min = cell_integer(&v), max = min;
            if (rpos < n && s->cell_at(rpos)->is(T_INTEGER)) {
                max = cell_integer(s->cell_at(rpos));
                ++rpos;
            }
            if (min < 0 || max < min) {
                Cell bad = make_integer(min < 0 ? min : max);
                fire_error(Err::OutOfRange, &bad);
            }
            return setup_loop(&v, min, max, false, ok);
        }
        default:
            ++rpos;
            {
                Rooted value(v);
                ok = match_value(value.get(), false);
            }
            return true;
        }
    }

    // The rule of several cells at rpos that the block's prepared form found (slot), matched as
    // fetch_one and keyword match it cell by cell when not tracing; s: the block's series.
    // next: the slot of the cell after.
    [[gnu::always_inline]] bool run_at(const RuleSlot& slot, Series* s, bool& ok, const RuleSlot* next) {
        if (slot.run <= RUN_SKIP && ikind == IN_STRING) return text_runs(ok);
        return run_one(slot, s, ok, next);
    }
    // run_at of one rule, whatever the input.
    [[gnu::always_inline]] bool run_one(const RuleSlot& slot, Series* s, bool& ok, const RuleSlot* next) {
        switch (slot.run) {
        case RUN_SEARCH: {
            Cell target = *s->cell_at(rpos + 1);
            rpos += 2;
            ok = search_value(&target, slot.thru);
            return true;
        }
        case RUN_TO_END:
            rpos += 2;
            pos = end();
            ok = true;
            return true;
        case RUN_STORE_SEARCH: {
            uint32_t start = pos, wpos = rpos + 1;
            Cell target = *s->cell_at(rpos + 3);
            bool copy = slot.copy;
            rpos += 4;
            ok = search_value(&target, slot.thru);
            if (ok) store_span(copy, blk - 1, wpos, start, pos);
            return true;
        }
        case RUN_REPEAT: {
            // as setup_loop: a word naming anything but a simple value, a loop frame
            const Cell* target = s->cell_at(rpos + 1);
            if (target->is(T_WORD)) target = word_value(target);
            if (!simple_value(target->type())) return fetch_cell(s, cells_of(s), slot.op, ok);
            Kw kw = Kw(slot.op);
            rpos += 2;
            ok = repeat_value(target, kw == KW_SOME ? 1 : 0, kw == KW_OPT ? 1 : -1);
            return true;
        }
        case RUN_KEEP: {
            // as keep and value_rule: a word naming anything but a simple value, a keep frame
            uint32_t into = collect_frame();
            if (!into) fire_error(Err::ParseKeep);
            clip_pos();
            uint32_t start = pos, at = rpos + 1;
            bool repeat = next->run == RUN_REPEAT;
            Kw kw = Kw(next->op);
            if (repeat) ++at;
            const Cell* target = s->cell_at(at);
            if (target->is(T_WORD)) target = word_value(target);
            if (!simple_value(target->type())) return fetch_cell(s, cells_of(s), slot.op, ok);
            rpos = at + 1;
            Cell value = *target;
            ok = repeat ? repeat_value(&value, kw == KW_SOME ? 1 : 0, kw == KW_OPT ? 1 : -1)
                        : match_value(&value, false);
            if (ok) keep_span(start, pos, false, into);
            return true;
        }
        case RUN_SKIP:
            ok = skip_one();
            ++rpos;
            return true;
        case RUN_STORE_END: {
            uint32_t start = pos, wpos = rpos + 1;
            bool copy = slot.copy;
            rpos += 4;
            pos = end();
            ok = true;
            store_span(copy, blk - 1, wpos, start, pos);
            return true;
        }
        }
        return false;
    }

    // Runs of to, thru, set or copy with either, to end, and skip (RUN_SEARCH to RUN_SKIP) on text
    // input, from rpos. On text of one-byte units, when no modifier frame waits for the rule's
    // result, the rules that follow are matched here too while they are such runs and each
    // matches, as fetch would take them one by one. The input's buffer, its end and the block's
    // form are read once, and again after a store that collected or ran a change handler (which
    // may edit the input or the rules, or recycle). Answers the last rule's result for fetch.
    [[gnu::noinline]] bool text_runs(bool& ok) {
        const RuleForm* f = &form();
        const Cell* inp = input();
        Node in_node = series_node(inp);
        // a copy's header: the input's type and its new-line mark (the input cell stays as it is)
        uint32_t header = inp->type() | (inp->header & CELL_NEWLINE);
        Series* in = node_series(in_node);
        if (in->unit() != 1) return run_one(f->slots[rpos], f->buffer, ok, &f->slots[rpos] + 1);
        bool chain = blk == top();
        uint32_t e = end_in(in);
        bool hit;
        for (;;) {
            const RuleSlot& slot = f->slots[rpos];
            if (pos > e) pos = e;
            uint32_t start = pos;
            uint8_t run = slot.run;
            if (run == RUN_SKIP) {
                hit = pos < e;
                pos += hit;
                ++rpos;
            } else if (run == RUN_SEARCH || run == RUN_STORE_SEARCH) {
                const Cell* target = f->buffer->cell_at(rpos + (run == RUN_SEARCH ? 1 : 3));
                rpos += run == RUN_SEARCH ? 2 : 4;
                int64_t found = -1, n = 0;
                uint32_t first;
                if (one_byte(target, first)) {
                    // one byte, matched as is (its other case, when folding, left to search_bytes)
                    if (cs || s_other_case[first] == -1) {
                        uint32_t p = uint32_t(next_byte(in->head_ptr(), pos, e, uint8_t(first)));
                        if (p < e) found = p, n = 1;
                    } else {
                        search_bytes(in, target, e, found, n);
                    }
                } else if (!search_bytes(in, target, e, found, n)) {
                    Cell t = *target;
                    search_units(&t, e, found, n);
                }
                hit = found >= 0;
                if (hit) pos = uint32_t(found) + (slot.thru ? uint32_t(n) : 0);
            } else if (run == RUN_TO_END || run == RUN_STORE_END) {
                rpos += run == RUN_TO_END ? 2 : 4;
                pos = e;
                hit = true;
            } else {
                return run_one(slot, f->buffer, ok, &slot + 1);
            }
            if (hit && (run == RUN_STORE_SEARCH || run == RUN_STORE_END)) {
                // the word follows set or copy: rpos is past the rule, 4 cells on from the keyword
                uint32_t cycles = g_collector_cycles;
                bool calm = slot.copy ? copy_text(in_node, header, rpos - 3, start, pos)
                                      : (store_span(false, blk - 1, rpos - 3, start, pos), false);
                if (!calm || cycles != g_collector_cycles) {
                    f = &form();
                    in_node = series_node(input());
                    in = node_series(in_node);
                    e = end_in(in);
                    if (in->unit() != 1) break;
                }
            }
            if (!hit || !chain) break;
            if (rpos >= f->cells) {
                // the block's end, taken as fetch takes it after a match
                last_match = true;
                interp_poll_halt();
                return fetch_at_tail(ok);
            }
            run = f->slots[rpos].run;
            if (run == RUN_NONE || run > RUN_SKIP) break;
            interp_poll_halt();
        }
        ok = hit;
        last_match = hit;
        return true;
    }
    // A call's rules, the block rules from its position, when they are straight (RuleSlot) and the
    // input inp (both rooted by the caller; pos its position, within it) is text of one-byte units,
    // while not tracing: the runs matched one after another as text_runs matches them, without a
    // frame or an entry on either stack. Nothing here runs code. A target search_bytes does not
    // take leaves its rule to the machine from the rule's start: -1, rpos and pos there. A store
    // that is not calm (it would run code, which must find the call's frames in place) is left to
    // the machine once the rule has matched: -3, rpos and pos past the rule, the value in pending
    // and the word's position in wpos. Else parse's result, 0 or 1; -2 when the rules or the input
    // are not of that kind (rpos and pos as they were).
    int straight(const Cell* inp, const Cell* rules, Cell* pending, uint32_t& wpos) {
        Node rnode = series_node(rules);
        const RuleForm* f = &rule_form(rnode);
        uint32_t at = std::min(series_index(rules), f->cells);
        if (!f->slots[at].straight) return -2;
        Node in_node = series_node(inp);
        Series* in = node_series(in_node);
        if (in->unit() != 1) return -2;
        rpos = at;
        uint32_t e = units_of(in);
        if (part_end >= 0 && uint64_t(part_end) < e) e = uint32_t(part_end);
        for (;;) {
            if (rpos >= f->cells) return pos >= e;
            const RuleSlot& slot = f->slots[rpos];
            uint8_t run = slot.run;
            uint32_t start = pos, rule = rpos;
            if (run == RUN_SKIP) {
                if (pos >= e) return 0;
                ++pos;
                ++rpos;
                interp_poll_halt();
                continue;
            }
            if (run == RUN_SEARCH || run == RUN_STORE_SEARCH) {
                const Cell* target = f->buffer->cell_at(rpos + (run == RUN_SEARCH ? 1 : 3));
                uint32_t first;
                if (one_byte(target, first) && (cs || s_other_case[first] == -1)) {
                    uint32_t p = uint32_t(next_byte(in->head_ptr(), pos, e, uint8_t(first)));
                    if (p >= e) return 0;
                    pos = p + slot.thru;
                } else {
                    int64_t found = -1, n = 0;
                    if (!search_bytes(in, target, e, found, n)) return -1;
                    if (found < 0) return 0;
                    pos = uint32_t(found) + (slot.thru ? uint32_t(n) : 0);
                }
            } else {
                pos = e;
            }
            rpos += run_cells(run);
            if (run == RUN_STORE_SEARCH || run == RUN_STORE_END) {
                uint32_t cycles = g_collector_cycles;
                if (!straight_store(slot.copy, inp, rnode, rule + 1, start, pending)) {
                    wpos = rule + 1;
                    return -3;
                }
                if (cycles != g_collector_cycles) {
                    f = &rule_form(rnode);
                    in = node_series(in_node);
                }
            }
            interp_poll_halt();
        }
    }
    // straight's store of set or copy: the value for [start, pos) of the input inp into the word
    // at wpos of the block whose node is rnode, read once the value is made (a copy may collect
    // and move the block; an allocation's collection keeps nodes as they are). False when the
    // store is not calm, the value in pending and nothing stored.
    [[gnu::always_inline]] bool straight_store(bool copy, const Cell* inp, Node rnode, uint32_t wpos,
                                               uint32_t start, Cell* pending) {
        Cell value;
        if (copy) {
            uint32_t header = inp->type() | (inp->header & CELL_NEWLINE);
            value = Cell{header, 0, copy_series_part(series_node(inp), start, pos - start), 0};
        } else if (pos > start) {
            Cell c = *inp;
            series_set_index(&c, start);
            series_item_at(&c, start, &value);
        } else {
            value = make_none();
        }
        Series* fb = node_series(rnode);
        if (wpos < cells_of(fb) && fb->cell_at(wpos)->is(T_WORD)) {
            Cell w = *fb->cell_at(wpos);
            if (!store_calm(&w, &value)) {
                *pending = value;
                return false;
            }
        }
        return true;
    }
    // Is v a char! below 256 or a text (not a tag!) of one byte-wide unit from its index? first:
    // the byte.
    [[gnu::always_inline]] static bool one_byte(const Cell* v, uint32_t& first) {
        TypeId t = v->type();
        if (t == T_CHAR) {
            first = char_get(v);
            return first < 256;
        }
        if (!is_any_string(t) || t == T_TAG) return false;
        Series* vs = value_series(v);
        if (vs->unit() != 1 || units_of(vs) != series_index(v) + 1) return false;
        first = vs->head_ptr()[series_index(v)];
        return true;
    }
    // text_runs' copy: the span [from, to) of the input (its node, its copies' header; to within
    // its end) copied into the word at wpos of the current block, as store_span stores it.
    // Answers whether the store was calm (it ran nothing).
    bool copy_text(Node in_node, uint32_t header, uint32_t wpos, uint32_t from, uint32_t to) {
        Cell value{header, 0, copy_series_part(in_node, from, to - from), 0};
        // the word cell read after the copy, which may have collected and moved the block (an
        // allocation's collection keeps nodes as they are)
        Series* fb = node_series(blk_node);
        if (wpos >= cells_of(fb) || !fb->cell_at(wpos)->is(T_WORD)) return true;
        Cell w = *fb->cell_at(wpos);
        if (store_calm(&w, &value)) return true;
        Rooted v(value);
        word_set_watched(&w, v.get());
        clip_pos();
        return false;
    }

    // `skip`: one item of the input, none at its end.
    bool skip_one() {
        uint32_t e = end();
        if (pos > e) pos = e;
        bool ok = pos < e;
        if (ok) ++pos;
        last_match = ok;
        return ok;
    }

    // s: the current block's series as fetch read it (good until anything allocates or runs code).
    bool keyword(Kw kw, const Cell* kwcell, bool& ok, Series* s) {
        Cell k = *kwcell;
        switch (kw) {
        case KW_ANY: return setup_loop(&k, 0, -1, false, ok);
        case KW_SOME: return setup_loop(&k, 1, -1, false, ok);
        case KW_OPT: return setup_loop(&k, 0, 1, false, ok);
        case KW_WHILE: return setup_loop(&k, 0, -1, true, ok);
        case KW_SKIP:
            ok = skip_one();
            if (tracing) trace(EV_MATCH_);
            return true;
        case KW_END: {
            uint32_t e = end();
            if (pos > e) pos = e;
            ok = pos >= e;
            last_match = ok;
            if (tracing) trace(EV_MATCH_);
            return true;
        }
        case KW_NONE: ok = true; return true;
        case KW_FAIL: ok = false; return true;
        case KW_BREAK: ok = break_loop(true); return true;
        case KW_REJECT: ok = break_loop(false); return true;
        case KW_TO:
        case KW_THRU:
            if (rpos >= cells_of(s)) parse_end(&k);
            if (search_rule(kw == KW_THRU, ok, s)) return true;
            push_modifier(kw == KW_THRU ? K_THRU : K_TO, 0);
            return false;
        case KW_AHEAD:
            if (lookahead_value(false, ok)) return true;
            push_modifier(K_AHEAD, 0);
            return false;
        case KW_NOT:
            if (lookahead_value(true, ok)) return true;
            push_modifier(K_NOT, 0);
            return false;
        case KW_INTO: {
            if (ikind != IN_BLOCK) {
                Cell t = make_datatype(input()->type());
                fire_error(Err::ParseBlock, &t);
            }
            need_more(&k);
            Rooted sub(*rseries()->cell_at(rpos));
            if (sub->is(T_WORD)) sub.value = *word_value(sub.get());
            if (!sub->is(T_BLOCK)) parse_end(&k);
            clip_pos();
            uint32_t e = end();
            if (pos >= e) { ++rpos; ok = false; return true; }
            Cell el = *value_series(input())->cell_at(pos);
            TypeId et = el.type();
            bool enterable = is_any_block(et) || is_any_string(et) || et == T_BINARY;
            if (!enterable) { ++rpos; ok = false; return true; }
            Rooted elr(el);
            push_modifier(K_INTO, 0);
            Cell* c = stack_grow(IN_STACK, 1);
            *c = elr.value;
            itop = stack_cells(IN_STACK) - 1;
            input_kind(input());
            pos = std::min(series_index(input()), input_len());
            ++rpos;
            push_block(sub.get());
            return false;
        }
        case KW_QUOTE: {
            need_more(&k);
            Rooted value(*rseries()->cell_at(rpos));
            ++rpos;
            ok = match_value(value.get(), true);
            return true;
        }
        case KW_IF: {
            if (rpos >= cells_of(rseries()) || !rseries()->cell_at(rpos)->is(T_PAREN)) parse_end(&k);
            Cell p = *rseries()->cell_at(rpos);
            ++rpos;
            Rooted r;
            eval_paren(&p, r.get());
            ok = truthy(r.get());
            last_match = ok;
            return true;
        }
        case KW_CASE: {
            if (rpos >= cells_of(rseries()) || !rseries()->cell_at(rpos)->is(T_WORD)) parse_end(&k);
            Cell w = *rseries()->cell_at(rpos);
            bool on = truthy(word_value(&w));
            ++rpos;
            push_modifier(K_CASE, cs ? 1 : 0);
            cs = on;
            return false;
        }
        case KW_SET:
        case KW_COPY: {
            if (rpos >= cells_of(s) || !s->cell_at(rpos)->is(T_WORD)) parse_end(&k);
            uint32_t wpos = rpos++;
            if (set_copy_at_once(kw == KW_COPY, wpos, ok, s)) return true;
            push_modifier(kw == KW_SET ? K_SET : K_COPY, int32_t(wpos));
            // the frame's rule starts after the word
            mark_rule(marker(top())) = rpos;
            return false;
        }
        case KW_REMOVE: {
            need_more(&k);
            Cell next = *rseries()->cell_at(rpos);
            if (is_any_path(next.type())) fire_error(Err::ParseRule, &next);
            if (next.is(T_WORD) && !keyword_of(&next)) {
                int64_t mark = word_mark(&next);
                if (mark >= 0) {
                    ++rpos;
                    uint32_t from = uint32_t(mark), to = pos;
                    span(from, to);
                    remove_span(from, to);
                    pos = clip(from);
                    ok = true;
                    return true;
                }
            }
            push_modifier(K_REMOVE, 0);
            return false;
        }
        case KW_INSERT: {
            bool only = take_only(&k);
            Rooted value;
            Cell src = *rseries()->cell_at(rpos);
            ++rpos;
            value_arg(&src, KW_INSERT, value.get());
            clip_pos();
            pos = insert_at(pos, value.get(), only);
            clip_pos();
            ok = true;
            return true;
        }
        case KW_CHANGE: {
            bool only = take_only(&k);
            Cell next = *rseries()->cell_at(rpos);
            if (is_any_path(next.type())) fire_error(Err::ParseRule, &k);
            if (next.is(T_WORD) && !keyword_of(&next)) {
                int64_t mark = word_mark(&next);
                if (mark >= 0) {
                    ++rpos;
                    need_more(&k);
                    Cell src = *rseries()->cell_at(rpos);
                    ++rpos;
                    Rooted value;
                    value_arg(&src, KW_CHANGE, value.get());
                    uint32_t from = uint32_t(mark), to = pos;
                    span(from, to);
                    pos = clip(change_span(from, to, value.get(), only));
                    ok = true;
                    return true;
                }
            }
            push_modifier(only ? K_CHANGE_ONLY : K_CHANGE, 0);
            return false;
        }
        case KW_COLLECT: {
            int32_t mode = C_PLAIN;
            uint32_t wpos = 0;
            if (rpos < cells_of(rseries())) {
                const Cell* c = rseries()->cell_at(rpos);
                if (word_is(c, s_sym_set)) mode = C_SET;
                else if (word_is(c, s_sym_into)) mode = C_INTO;
                else if (word_is(c, s_sym_after)) mode = C_AFTER;
            }
            if (mode != C_PLAIN) {
                Cell how = *rseries()->cell_at(rpos);
                ++rpos;
                if (rpos >= cells_of(rseries()) || !rseries()->cell_at(rpos)->is(T_WORD)) parse_end(&how);
                wpos = rpos++;
                if (mode != C_SET) {
                    Cell w = *rseries()->cell_at(wpos);
                    Cell target = *word_value(&w);
                    check_collect_target(&target);
                }
            }
            Rooted b;
            block_make_at(b.get(), 8);   // room for a row of values before it grows
            push_modifier(K_COLLECT, mode | int32_t(wpos << 2), b.get());
            return false;
        }
        case KW_KEEP: {
            uint32_t into = collect_frame();
            if (!into) fire_error(Err::ParseKeep);
            uint32_t n = cells_of(s);
            if (rpos >= n) parse_end(&k);
            bool pick = false;
            if (word_is(s->cell_at(rpos), s_sym_pick)) {
                pick = true;
                ++rpos;
                if (rpos >= n) parse_end(&k);
            }
            if (s->cell_at(rpos)->is(T_PAREN)) {
                Cell p = *s->cell_at(rpos);
                ++rpos;
                Rooted r;
                eval_paren(&p, r.get());
                if (pick && is_any_block(r->type())) {
                    Rooted items(r.value);
                    uint32_t n = series_length_from_start(items.get());
                    for (uint32_t i = series_index(items.get()); i < n; ++i) {
                        Cell item = *value_series(items.get())->cell_at(i);
                        collect_append(&item);
                        n = std::min(n, series_length_from_start(items.get()));
                    }
                } else {
                    collect_append(r.get());
                }
                ok = true;
                return true;
            }
            clip_pos();
            uint32_t start = pos;
            if (value_rule(ok)) {   // pushes no frame: into is still the innermost collection
                if (ok) keep_span(start, pos, pick, into);
                return true;
            }
            push_modifier(pick ? K_KEEP_PICK : K_KEEP, 0);
            return false;
        }
        default:
            break;
        }
        ok = false;
        return true;
    }

    // A rule result arrives at the modifier frame t. Answers whether a result goes on down.
    bool resume(uint32_t t, bool& ok) {
        int32_t k = kind(t);
        Cell* m = marker(t);
        uint32_t start = mark_input(m);
        switch (k) {
        case K_LOOP:
        case K_WHILE: {
            Cell* bounds = rs(t - 3);
            int32_t min = pair_x(bounds), max = pair_y(bounds);
            int32_t count = farg(t);
            if (max == 0) {
                pos = clip(start);
                pop_frame();
                ok = true;
                return true;
            }
            if (!ok) {
                pos = clip(start);
                pop_frame();
                ok = count >= min;
                return true;
            }
            ++count;
            pair_parts(rs(t))[1] = uint32_t(count);   // the frame's argument: rounds so far
            uint32_t len = input_len();
            bool progress = pos != start || len < mark_length(m);
            if ((!progress && k == K_LOOP) || (max >= 0 && count >= max)) {
                pop_frame();
                ok = count >= min;
                return true;
            }
            mark_input(m) = pos;
            mark_length(m) = len;
            rpos = mark_rule(m);
            if (tracing) trace(EV_ITERATE_);
            return false;
        }
        case K_TO:
        case K_THRU: {
            if (ok) {
                if (k == K_TO) pos = clip(start);
                pop_frame();
                return true;
            }
            uint32_t next = start + 1;
            if (next > end()) {
                pop_frame();
                return true;
            }
            mark_input(m) = next;
            pos = next;
            rpos = mark_rule(m);
            return false;
        }
        case K_COPY:
        case K_SET:
            if (ok) store_span(k == K_COPY, t - 1, uint32_t(farg(t)), start, pos);
            pop_frame();
            return true;
        case K_NOT:
            ok = !ok;
            pos = clip(start);
            pop_frame();
            return true;
        case K_AHEAD:
            if (ok) pos = clip(start);
            pop_frame();
            return true;
        case K_REMOVE:
            if (ok) {
                uint32_t from = start, to = pos;
                span(from, to);
                remove_span(from, to);
                pos = clip(from);
            }
            pop_frame();
            return true;
        case K_KEEP:
        case K_KEEP_PICK:
            if (ok) keep_span(start, pos, k == K_KEEP_PICK);
            pop_frame();
            return true;
        case K_CHANGE:
        case K_CHANGE_ONLY: {
            Cell kwc = word_cell("change");
            need_more(&kwc);
            Cell src = *rseries()->cell_at(rpos);
            ++rpos;
            if (ok) {
                Rooted value;
                value_arg(&src, KW_CHANGE, value.get());
                uint32_t from = mark_input(marker(top())), to = pos;
                span(from, to);
                pos = clip(change_span(from, to, value.get(), k == K_CHANGE_ONLY));
            }
            pop_frame();
            return true;
        }
        case K_CASE:
            cs = farg(t) != 0;
            pop_frame();
            return true;
        case K_COLLECT:
            // a collection whose rule failed is dropped with the match
            if (ok) finish_collect(t);
            pop_frame();
            return true;
        case K_INTO: {
            bool whole = ok && pos >= end();
            stack_cut(IN_STACK, itop);
            --itop;
            input_kind(input());
            pos = clip(start + (whole ? 1 : 0));
            pop_frame();
            ok = whole;
            return true;
        }
        default:
            pop_frame();
            return true;
        }
    }

    // Skips to the next alternative of the current block; false when there is none.
    bool next_alternative() {
        const RuleForm& f = form();
        if (rpos >= f.cells) return false;
        uint32_t bar = f.slots[rpos].next_bar;
        if (bar == NO_ALTERNATIVE) return false;
        if (bar + 1 >= f.cells) parse_end(f.buffer->cell_at(bar));
        rpos = bar + 1;
        return true;
    }

    // Runs the rules from the head of their block; from rule `at`, the input at p, when the
    // matcher of straight rules left the rest to the machine (pos: the input's position when the
    // call began), first storing the value pending into the word at wpos of the block when given.
    bool run(const Cell* rules, uint32_t at = NO_ALTERNATIVE, uint32_t p = 0, Cell* pending = nullptr,
             uint32_t wpos = 0) {
        push_block(rules);
        if (at != NO_ALTERNATIVE) {
            rpos = at;
            pos = p;
            Series* fb = rseries();
            if (pending && wpos < cells_of(fb) && fb->cell_at(wpos)->is(T_WORD)) {
                Cell w = *fb->cell_at(wpos);
                word_set_watched(&w, pending);
                clip_pos();
            }
        }
        bool ok = false, have = false;
        for (;;) {
            interp_poll_halt();
            if (done) break;
            if (!have) {
                have = fetch(ok);
                continue;
            }
            have = false;
            last_match = ok;
            uint32_t t = top();
            if (kind(t) == K_BLOCK) {
                if (ok) continue;
                pos = clip(mark_input(marker(t)));
                if (next_alternative()) continue;
                have = finish_block(false, ok);
                continue;
            }
            have = resume(t, ok);
        }
        uint32_t n = end();
        pos = std::min(pos, n);
        return final_ok && pos >= n;
    }
};

// Cuts both stacks back to where a call found them, however it ends.
struct StackGuard {
    uint32_t rule_cells, input_cells;
    StackGuard() : rule_cells(stack_cells(RULE_STACK)), input_cells(stack_cells(IN_STACK)) {}
    ~StackGuard() {
        stack_cut(RULE_STACK, rule_cells);
        stack_cut(IN_STACK, input_cells);
    }
};

} // namespace

void parse_init() {
    stack_buffers_stale();
    rule_forms_clear();
    keywords_init();
    Node input_stack = alloc_cells(8);
    s_roots[IN_STACK] = node_series(g_root_block)->length();
    block_append(g_root_block, make_series(T_BLOCK, input_stack));
    Node rule_stack = alloc_cells(100);
    s_roots[RULE_STACK] = node_series(g_root_block)->length();
    block_append(g_root_block, make_series(T_BLOCK, rule_stack));
}

uint32_t parse_stack_cells(int which) { return stack_cells(which == 0 ? IN_STACK : RULE_STACK); }

void parse_engine(const Cell* input_in, const Cell* rules_in, bool case_sensitive, int64_t part_end,
                  const Cell* trace, Cell* result) {
    Rooted input(*input_in);
    Rooted rules(*rules_in);
    // straight rules over text first, without the machine's set-up (see Engine::straight)
    bool handed = false;
    uint32_t at = 0, p = 0, wpos = 0;
    Rooted pending;
    bool store = false;
    if (!trace && is_any_string(input->type()) && rules->is(T_BLOCK)) {
        Engine straight;
        straight.cs = case_sensitive;
        straight.part_end = part_end;
        straight.pos = std::min(series_index(input.get()), units_of(value_series(input.get())));
        int r = straight.straight(input.get(), rules.get(), pending.get(), wpos);
        if (r >= 0) {
            *result = make_logic(r == 1);
            return;
        }
        handed = r != -2;
        store = r == -3;
        at = straight.rpos;
        p = straight.pos;
    }
    Rooted callback(trace ? *trace : make_none());
    StackGuard guard;
    Engine e;
    e.rbase = guard.rule_cells;
    e.ientry = guard.input_cells;
    e.cs = case_sensitive;
    e.part_end = part_end;
    e.tracing = trace != nullptr;
    {
        Cell* c = stack_grow(IN_STACK, 4);
        c[0] = Cell{T_TRIPLE, guard.rule_cells, guard.input_cells, 0};
        c[1] = make_none();
        c[2] = callback.value;
        c[3] = input.value;
    }
    // The input's kind and start from the rooted copy: the cell just stored on the input stack.
    e.itop = e.ientry + 3;
    e.input_kind(input.get());
    e.pos = std::min(series_index(input.get()), units_of(value_series(input.get())));
    bool ok;
    try {
        ok = handed ? e.run(rules.get(), at, p, store ? pending.get() : nullptr, wpos) : e.run(rules.get());
    } catch (ParseStop&) {
        ok = e.last_match;
    }
    Cell collected = *stack_cell(IN_STACK, e.ientry + 1);
    *result = collected.is(T_BLOCK) ? collected : make_logic(ok);
}

// ---- The native -------------------------------------------------------------------------------------

namespace {

// The arguments stay in their stack slots (rooted there) until the result replaces them.
void native_parse(bool, const int32_t* refs) {
    const Cell* input = stack_arg(0);
    bool case_sensitive = refs[0] >= 0;
    int64_t part_end = -1;
    if (refs[1] >= 0) {
        const Cell* len = stack_arg(uint32_t(refs[1]));
        uint32_t head = series_index(input);
        int64_t length;
        if (len->is(T_INTEGER)) {
            length = cell_integer(len);
        } else if (len->is(T_FLOAT) || len->is(T_PERCENT)) {
            double d = len->get_float();
            length = d != d ? 0 : d > 2147483647.0 ? 2147483647 : d < -2147483648.0 ? -2147483648LL : int64_t(d);
        } else if (is_series_type(len->type()) && series_node(len) == series_node(input)) {
            length = int64_t(series_index(len)) - head;
        } else {
            Cell part = word_cell("part");
            fire_error(Err::InvalidRefineArg, &part, len);
        }
        if (length < 1) {
            bool empty = series_index(input) >= series_length_from_start(input);
            Cell r = make_logic(empty);
            stack_set_result(&r);
            return;
        }
        part_end = int64_t(head) + length;
    }
    const Cell* trace = refs[2] >= 0 ? stack_arg(uint32_t(refs[2])) : nullptr;
    Rooted result;
    parse_engine(input, stack_arg(1), case_sensitive, part_end, trace, result.get());
    stack_set_result(result.get());
}

} // namespace

void natives_parse_register() { KEL_NATIVE_SLOT("parse", native_parse); }

} // namespace kel
