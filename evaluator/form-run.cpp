// The runner of compiled function bodies (see evaluator/form-layout.h for the form).
//
// A body under way by its form is a run: s_runs holds the runs of every form_run on the C++ stack,
// innermost last, each with what it needs to go on when its callee's run ends. A call from a form
// of a function! that has a form up to date pushes the callee's run and switches to it; the
// callee's end pops it and goes on with the caller: form-to-form calls take no C++ stack. Their
// forms are held in s_run_forms, which the collector marks (a form dropped while it runs stays
// alive, and is renumbered in place); their function values lie on the data stack. A return or
// exit aimed at a run's function frame arrives at form_run as the exception it is: the runs above
// that one are dropped and it ends as its body would.

#include "evaluator/form-layout.h"

#include "core/gc.h"
#include "core/roots.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "datatypes/block.h"
#include "datatypes/date.h"
#include "datatypes/dispatch.h"
#include "datatypes/map.h"
#include "datatypes/object.h"
#include "datatypes/series.h"
#include "datatypes/string.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

namespace kel {

FormNativeCall g_form_native_call = {nullptr, 0};

bool native_called_by_form() {
    return g_form_native_call.top == g_calls.top && g_form_native_call.epoch == g_code_epoch;
}

namespace {

struct FormAct {
    Cell* fn;                      // the function value (its context, its code, its library flag),
                                   // or a loop's body block (run_block_form)
    Cell* slots;                   // the frame base: its argument and local slots
    Cell* body_base;               // the data top where the body's expressions start
    const CallFrame* marked_top;   // the call top just after the function's frame
    const FormIns* resume;         // where it goes on when its callee's run ends (moved with ins)
    uint32_t epoch;                // the code epoch when its form was last found up to date
    uint32_t held;                 // s_held_top at its start
    ValueSink* sink;               // a reduce's run: where its top-level values go (I_PUT); null
                                   // for every other run (a reduce's run clears it as it ends)
    union {
        FormHead* head;            // a loop body's run kept across its rounds (run_block_form):
                                   // its form's head, read again with the addresses below
        uint32_t* frame_word;      // a function's run a compiled body's call pushed: its context's
                                   // frame reference (FormWord::frame_word; null for none), which
                                   // its end restores without the node table while the epoch holds
                                   // (a collection moves it: read_addresses writes head here then)
    };
    Cell near;                     // the current code of its native's call under way (the
                                   // collector marks it: mark_form_runs), else none
    uint32_t cycles;               // the collector cycle when the addresses below were read
    Cell* cells;
    FormNode* nodes;
    FormIns* ins;
    FormWord* words;
    FormStep* steps;
};
// The fields from cycles on are the form's own (FormHead::addresses, copied at a run's start).
constexpr size_t FORM_ADDRESSES_AT = offsetof(FormAct, cycles);
static_assert(sizeof(FormAct) - FORM_ADDRESSES_AT == sizeof(FormHead::addresses) && sizeof(FormAct) == 128);
// Each run has a function frame of its own on the call stack (the one just below its marked_top,
// pushed before the run and dropped after it; a run dropped by a throw takes the runs above it
// along): there are never more runs than frames, so the call stack's own limit bounds s_runs.
constexpr uint32_t FORM_MAX_RUNS = CALL_STACK_FRAMES;
FormAct s_runs[FORM_MAX_RUNS];
Cell s_run_forms[FORM_MAX_RUNS];
uint32_t s_runs_top = 0;
// The operators whose paren right operand is under way, with their selectors: the walk holds the
// operator value it found before the operand runs. At most one per open frame.
Cell s_held[FORM_MAX_RUNS];
int32_t s_held_sel[FORM_MAX_RUNS];
uint32_t s_held_top = 0;

// The loop body blocks compiled last and their forms (none: the form does not take the block), so
// that a loop run again (a loop inside a function, or inside another loop) takes up the form its
// block had, or does not try again: held until the next collection only, which empties the table
// rather than mark it (a form dropped so goes with its code, or is made again).
constexpr uint32_t LOOP_FORMS = 8;
Cell s_loop_blocks[LOOP_FORMS];
Cell s_loop_forms[LOOP_FORMS];
uint32_t s_loop_forms_next = 0;
// The same for the blocks reduced last (run_reduce_form), each also unset: reduced once by the
// walk, its form made at its next reduce.
constexpr uint32_t REDUCE_FORMS = 8;
Cell s_reduce_blocks[REDUCE_FORMS];
Cell s_reduce_forms[REDUCE_FORMS];
uint32_t s_reduce_forms_next = 0;

// The same for while loops, by their two blocks.
Cell s_while_blocks[LOOP_FORMS][2];
Cell s_while_forms[LOOP_FORMS];
uint32_t s_while_forms_next = 0;

void forget_loop_forms() {
    for (uint32_t k = 0; k < LOOP_FORMS; ++k) s_loop_blocks[k] = s_loop_forms[k] = g_none_cell;
    for (uint32_t k = 0; k < LOOP_FORMS; ++k)
        s_while_blocks[k][0] = s_while_blocks[k][1] = s_while_forms[k] = g_none_cell;
    for (uint32_t k = 0; k < REDUCE_FORMS; ++k) s_reduce_blocks[k] = s_reduce_forms[k] = g_none_cell;
}

void mark_form_runs() {
    collector_mark_cells(s_run_forms, s_run_forms + s_runs_top);
    for (uint32_t k = 0; k < s_runs_top; ++k) collector_mark_cells(&s_runs[k].near, &s_runs[k].near + 1);
    collector_mark_cells(s_held, s_held + s_held_top);
    forget_loop_forms();
}

} // namespace

void form_runs_init() {
    s_runs_top = s_held_top = 0;
    // A run's current code is none whenever no native call of it is under way (FormNativeNear
    // puts it back). At the first start every entry still holds the zeroed cell it began with,
    // which marks nothing: the table (1.5 MB) is then left untouched, so that it takes memory
    // only as deep as runs go.
    static bool started = false;
    if (started)
        for (FormAct& a : s_runs) a.near = g_none_cell;
    started = true;
    forget_loop_forms();
    collector_unregister(mark_form_runs);
    collector_register(mark_form_runs);
}

namespace {

[[gnu::noinline]] void form_read_words(Node form) {
    FormHead* h = form_head(form);
    const Cell* cells = node_series(form)->cells();
    const FormNode* nodes = form_nodes(h);
    FormWord* words = form_words(h);
    const uint32_t* word_nodes = form_word_nodes(h);
    for (uint32_t i = 0; i < h->n_words; ++i) {
        uint32_t k = word_nodes[i];
        const Cell* w = cells + words[k].cell;
        if (form_value_entry(FormKind(nodes[k].kind))) {
            // a word operand's or set-word's: its value cell only
            Cell* value_cell = form_value_cell(w);
            words[k].info = 0;
            std::memset(words[k].value, 0, sizeof words[k].value);
            std::memset(words[k].kept, 0, sizeof words[k].kept);
            std::memset(words[k].frame_word, 0, sizeof words[k].frame_word);
            words[k].frame = 0;
            words[k].ctx = 0;
            words[k].call_header = 0;
            words[k].form = 0;
            std::memcpy(words[k].more, &value_cell, sizeof value_cell);
            std::memset(words[k].head, 0, sizeof words[k].head);
            continue;
        }
        const Cell* v = peek_word_value(w);
        // (only a value of a function kind gives the entry anything but its address)
        if (v && (context_on_stack(word_context(w)) || !((WORD_ENTRY_TYPES >> v->type()) & 1))) v = nullptr;
        words[k].info = v ? form_word_info(nodes[k], v) : 0;
        std::memcpy(words[k].value, &v, sizeof v);
        if (v) std::memcpy(words[k].kept, v, sizeof words[k].kept);
        else std::memset(words[k].kept, 0, sizeof words[k].kept);
        uint32_t* frame_word = v && v->is(T_FUNCTION) ? form_frame_word_of(v) : nullptr;
        std::memcpy(words[k].frame_word, &frame_word, sizeof frame_word);
        words[k].frame = stack_frame_symbol(w);
        words[k].ctx = word_context(w);
        words[k].call_header = form_call1_header(nodes[k], words[k]) ? form_call_header(words[k].frame, v) : 0;
        // a call's callee form, for the calls that reach it through the entry (an open call's
        // I_ARG reads more as a native's typesets: it holds none there)
        Cell* more = nullptr;
        FormHead* callee = nullptr;
        words[k].form = 0;
        if (words[k].info && ((nodes[k].kind == K_CALL && nodes[k].flag != CALL_OPEN) ||
                              (nodes[k].kind == K_RCALL && v->is(T_FUNCTION)))) {
            Cell* st = node_series(fn_more(v))->cell_at(MORE_CODE);
            if (st->is(T_BLOCK)) {
                more = st;
                callee = form_head(series_node(st));
                words[k].form = series_node(st);
            }
        }
        std::memcpy(words[k].more, &more, sizeof more);
        std::memcpy(words[k].head, &callee, sizeof callee);
        if (words[k].info && nodes[k].kind == K_NCALL) {
            // a native's call: its arguments' typesets, its code when a table holds it, and what
            // it may run
            const Cell* typesets = form_native_typesets(v, words[k].info);
            NativeFn code = native_table_code(v, v->type());
            std::memcpy(words[k].more, &typesets, sizeof typesets);
            std::memcpy(words[k].head, &code, sizeof code);
            words[k].calm = form_native_calm(v);
            words[k].arg_checks = form_arg_checks(nodes, int32_t(k), cells, words[k].cell, typesets);
        }
    }
    // the inline chains whose operator word holds the operator they were made for
    FormStep* steps = form_steps(h);
    for (uint32_t k = 0; k < h->n_steps; k += 1 + steps[k].ops) {
        if (!(steps[k].marks & (CHAIN_ADD | CHAIN_COMPARE))) continue;
        steps[k].marks = uint8_t(steps[k].marks & ~CHAIN_LIVE);
        const FormWord& fw = words[steps[k + 1].word];
        const Cell* v;
        std::memcpy(&v, fw.value, sizeof v);
        if (v && fw.info == steps[k + 1].ops) steps[k].marks |= CHAIN_LIVE;
    }
    // the operators computed on integers at once (INT_LIVE)
    FormIns* ins = form_ins(h);
    for (uint32_t i = 0; i < h->n_ins; ++i) {
        FormIns& in = ins[i];
        if (in.op != I_OP || !in.int_op) continue;
        const FormWord& fw = words[in.op_node];
        const Cell* v;
        std::memcpy(&v, fw.value, sizeof v);
        bool live = v && int32_t(fw.info) == nodes[in.op_node].sel;
        in.int_op = uint8_t(live ? in.int_op | INT_LIVE : in.int_op & ~INT_LIVE);
    }
    // the conditions of I_COND that it takes by CHAIN_COND
    constexpr uint32_t any_cond = SUMMARY_CONDITIONAL | SUMMARY_FIRST_ANY_TYPE;
    constexpr uint8_t live_compare = CHAIN_LIVE | CHAIN_COMPARE;
    for (uint32_t i = 0; i < h->n_ins; ++i) {
        if (ins[i].op != I_COND) continue;
        FormStep& st = steps[ins[i].steps];
        st.marks = uint8_t(st.marks & ~CHAIN_COND);
        if ((st.marks & live_compare) == live_compare && (words[ins[i].node].info & any_cond) == any_cond)
            st.marks |= CHAIN_COND;
    }
    h->words_changes = g_word_changes;
    h->words_cycles = g_collector_cycles;
    // the addresses a run starts with, as FormRun::read_addresses reads them
    FormAct a{};
    a.cycles = g_collector_cycles;
    a.cells = node_series(form)->cells();
    a.nodes = form_nodes(h);
    a.ins = form_ins(h);
    a.words = form_words(h);
    a.steps = form_steps(h);
    std::memcpy(h->addresses, reinterpret_cast<const char*>(&a) + FORM_ADDRESSES_AT, sizeof h->addresses);
}
inline void form_check_words(Node form) {
    FormHead* h = form_head(form);
    if (h->words_changes != g_word_changes || h->words_cycles != g_collector_cycles) form_read_words(form);
}

// The state of a run for the helpers that leave form_loop's own registers (form_loop keeps the
// run under way, its program counter and the addresses of its form in locals, and writes them
// here before it calls one): the addresses move only when a collection compacts.
// (No initial values: enter sets every field but pc, which its one user sets next; they cost a
// store each on every run's entry.)
struct FormRun {
    uint32_t at;
    FormAct* act;
    Cell* slots;
    int32_t pc;
    uint32_t cycles;
    Cell* cells;
    FormNode* nodes;
    FormIns* ins;
    FormWord* words;
    FormStep* steps;

    void enter(uint32_t i) { enter_inline(i); }
    // (enter, always inline: a run's entry from form_run, once per loop body's round)
    [[gnu::always_inline]] void enter_inline(uint32_t i) {
        at = i;
        act = s_runs + i;
        slots = act->slots;
        if (act->cycles != g_collector_cycles) [[unlikely]] read_addresses();
        cycles = act->cycles;
        cells = act->cells;
        nodes = act->nodes;
        ins = act->ins;
        words = act->words;
        steps = act->steps;
    }
    void read_addresses() {
        act->cycles = cycles = g_collector_cycles;
        Node f = series_node(s_run_forms + at);
        act->cells = cells = node_series(f)->cells();
        FormHead* h = form_head(f);
        act->head = h;
        act->nodes = nodes = form_nodes(h);
        uintptr_t resume = uintptr_t(act->resume) - uintptr_t(act->ins);
        act->ins = ins = form_ins(h);
        act->resume = reinterpret_cast<const FormIns*>(uintptr_t(ins) + resume);
        act->words = words = form_words(h);
        act->steps = steps = form_steps(h);
    }
    void refresh() {
        if (cycles != g_collector_cycles) [[unlikely]] read_addresses();
    }
    // After something ran: whether the form still holds (tracing off, the code as compiled), its
    // words read again when what they hold may have changed. Tracing is switched on, and a
    // collection runs, only where the code epoch moves too (code other than a form, or the making
    // of a form).
    [[gnu::noinline]] bool still_valid_slow() {
        refresh();
        if (g_interp.tracing) return false;
        Node f = series_node(s_run_forms + at);
        if (act->epoch != g_code_epoch) {
            if (!form_matches(f, act->fn)) return false;
            act->epoch = g_code_epoch;
            form_head(f)->epoch = g_code_epoch;
        }
        form_check_words(f);
        return true;
    }
    FormHead* head() { return form_head(series_node(s_run_forms + at)); }
    const Cell* ref_of(int32_t sid) { return cells + form_series(head())[sid].ref; }
    // the copy of the code cell at pos of series entry sid
    const Cell* copy_at(int32_t sid, int32_t pos) { return cells + form_series(head())[sid].copy + pos; }
    Cell* base(uint32_t kind) {
        return kind == BASE_BODY ? act->body_base : kind == BASE_FRAME ? g_stack.arguments : g_stack.arguments + 1;
    }
};

// The cell a pick of block by integer i reaches, as series_position and series_item_at find it
// (1 the cell at the block's index, a negative i counted back from there, 0 none), null for none.
[[gnu::always_inline]] inline const Cell* form_block_item(const Cell* block, int32_t i) {
    Series* s = value_series(block);
    int64_t p = int64_t(int32_t(series_index(block))) + (i >= 1 ? i - 1 : i);
    if (i == 0 || p < 0 || p >= int64_t(cell_count(s))) return nullptr;
    return s->cell_at(uint32_t(p));
}

// One step of a set-path's steps before its field's (form_set_path_target), read as
// form_path_value reads it (its loop kept apart: it is the hotter), a pick's copy in the cell
// picked; no date (the walk writes a date's field back); null where the walk takes over.
inline const Cell* form_path_step(const Cell* cur, const Cell* el, Cell& picked) {
    if (el->is(T_GET_WORD) && !(el = peek_word_value(el))) return nullptr;
    if (cur->is(T_OBJECT)) {
        int32_t i = el->is(T_WORD) ? object_word_index(cur, el) : -1;
        if (i < 0) return nullptr;
        cur = object_value_at(object_context(cur), uint32_t(i));
        return cur->is(T_UNSET) ? nullptr : cur;
    }
    if (cur->is(T_BLOCK)) {
        if (el->is(T_INTEGER)) {
            const Cell* item = form_block_item(cur, cell_integer(el));
            if (!item) return &g_none_cell;
            picked = *item;
            return &picked;
        }
        return el->is(T_WORD) ? block_select_word(cur, word_symbol(el), false) : nullptr;
    }
    if (cur->is(T_MAP) && el->is(T_WORD)) {
        // a word key reads the map as select does (none when absent); other keys are the walk's
        cur = map_value_of(cur, el);
        return cur ? cur : &g_none_cell;
    }
    return nullptr;
}

// The steps of a path after its head word's value cur, as form_path_value (below) gives them; picked is
// its scratch cell.
[[gnu::noinline]] const Cell* form_path_steps(const Cell* path, const Cell* cur, int32_t head,
                                              int32_t lim, Cell& picked) {
    for (int32_t k = head + 1; cur && k < lim; ++k) {
        const Cell* el = code_at(path, k);
        if (el->is(T_GET_WORD) && !(el = peek_word_value(el))) return nullptr;
        if (cur->is(T_OBJECT)) {
            int32_t i = el->is(T_WORD) ? object_word_index(cur, el) : -1;
            if (i < 0) return nullptr;
            cur = object_value_at(object_context(cur), uint32_t(i));
            if (cur->is(T_UNSET)) return nullptr;
        } else if (cur->is(T_DATE)) {
            Cell field;
            if (!date_path_field(cur, el, &field)) return nullptr;
            picked = field;
            cur = &picked;
        } else if (cur->is(T_BLOCK)) {
            if (el->is(T_INTEGER)) {
                if (const Cell* item = form_block_item(cur, cell_integer(el))) {
                    picked = *item;
                    cur = &picked;
                } else {
                    cur = &g_none_cell;
                }
            } else if (el->is(T_WORD)) {
                cur = block_select_word(cur, word_symbol(el), false);
            } else {
                return nullptr;
            }
        } else if (cur->is(T_MAP) && el->is(T_WORD)) {
            // a word key reads the map as select does (none when absent); other keys are the walk's
            cur = map_value_of(cur, el);
            if (!cur) cur = &g_none_cell;
        } else {
            return nullptr;
        }
    }
    if (!cur) return nullptr;
    // a get-path gives a function value as it is (unset, which the walk may raise, is its)
    if (path->is(T_GET_PATH)) return cur->is(T_UNSET) ? nullptr : cur;
    return (NOT_PLAIN_VALUE >> cur->type()) & 1 ? nullptr : cur;
}

// The value the walk's path evaluation gives for a path operand when that runs and raises
// nothing: a word's object!, block!, map! or date!, then field words of objects, in blocks integer
// picks and word selections, in maps word keys, of a date the field a word or an integer selects
// (an element may be a get-word of such a value); null for anything else, which is the walk's (a paren, a function
// reached or at the end of a path that is no get-path, unset at the end of one, an absent field,
// another type). A pick's copy or a date's field goes to
// a scratch cell, read before anything else asks for a path's value.
// (the scratch cell of form_path_value and form_path_read)
Cell s_picked;
[[gnu::noinline]] const Cell* form_path_value(const Cell* path) {
    Cell& picked = s_picked;
    int32_t head = int32_t(series_index(path));
    int32_t lim = code_limit(path, -1);
    if (head + 1 >= lim) return nullptr;
    const Cell* word = code_at(path, head);
    const Cell* cur = word->is(T_WORD) ? peek_word_value(word) : nullptr;
    if (!cur) return nullptr;
    // the commonest, a block's word and an integer (`a/2`): its one pick and its last test, the
    // other steps kept apart so that this way saves no registers
    if (const Cell* el = word + 1; head + 2 == lim && cur->is(T_BLOCK) && el->is(T_INTEGER)) {
        const Cell* item = form_block_item(cur, cell_integer(el));
        if (!item) return &g_none_cell;
        uint64_t walks = path->is(T_GET_PATH) ? type_bits({T_UNSET}) : NOT_PLAIN_VALUE;
        if ((walks >> item->type()) & 1) return nullptr;
        picked = *item;
        return &picked;
    }
    return form_path_steps(path, cur, head, lim, picked);
}

// A path operand's value (form_path_value), its commonest case first: the word of a context
// whose values lie on the data stack (an argument or local of a function) holding a block!, then
// an integer (`a/2`), picked with no look at the word's binding beyond its frame.
[[gnu::noinline]] const Cell* form_path_read(const Cell* path) {
    Series* ps = code_series(path);
    uint32_t head = series_index(path);
    const Cell* word = ps->cell_at(head);
    Node ctx;
    int32_t i;
    if (cell_count(ps) == head + 2 && word->is(T_WORD) && word[1].is(T_INTEGER) && (ctx = word_context(word)) &&
        (i = int32_t(word_index(word))) >= 0) {
        const Cell* cc = context_cell(ctx);
        uint32_t values = context_values_node(ctx);
        if ((cc->header & CELL_CTX_ON_STACK) && values) {
            const Cell* cur = stack_frame_cell(values) + i;
            if (cur->is(T_BLOCK)) {
                const Cell* item = form_block_item(cur, cell_integer(word + 1));
                if (!item) return &g_none_cell;
                uint64_t walks = path->is(T_GET_PATH) ? type_bits({T_UNSET}) : NOT_PLAIN_VALUE;
                if ((walks >> item->type()) & 1) return nullptr;
                s_picked = *item;
                return &s_picked;
            }
        }
    }
    return form_path_value(path);
}

// A path of an argument or local (K_PATH_LOCAL) past its block's integer pick, which
// form_path_local takes inline: cur the slot's value, el the path's second element (an integer
// or a word), read as form_path_steps reads its one step.
[[gnu::noinline]] const Cell* form_path_local_step(const Cell* cur, const Cell* el) {
    if (cur->is(T_DATE)) {
        Cell field;
        if (!date_path_field(cur, el, &field)) return nullptr;
        s_picked = field;
        cur = &s_picked;
    } else if (cur->is(T_OBJECT) || cur->is(T_BLOCK) || cur->is(T_MAP)) {
        cur = form_path_step(cur, el, s_picked);
        if (!cur) return nullptr;
    } else {
        return nullptr;
    }
    return (NOT_PLAIN_VALUE >> cur->type()) & 1 ? nullptr : cur;
}

// The value of a path of an argument or local (K_PATH_LOCAL: head is the form's copy of its
// head word, whose index is its frame slot, the copy of its second element after it) as
// form_path_value gives it: the slot's value read at once, as a K_LOCAL operand's is, then its one
// step. The form's copies of the path equal the path while the form holds, so its cells are read
// there.
[[gnu::always_inline]] inline const Cell* form_path_local(const Cell* head, const Cell* slots) {
    const Cell* cur = slots + word_index(head);
    const Cell* el = head + 1;
    if (cur->is(T_BLOCK) && el->is(T_INTEGER)) [[likely]] {
        const Cell* item = form_block_item(cur, cell_integer(el));
        if (!item) return &g_none_cell;
        if ((NOT_PLAIN_VALUE >> item->type()) & 1) return nullptr;
        s_picked = *item;
        return &s_picked;
    }
    return form_path_local_step(cur, el);
}

// The value the walk pushes for a lit-word or lit-path: the cell made a word! (its binding kept)
// or a path!. It goes to a scratch cell, read before anything else asks for a quoted value.
[[gnu::noinline]] const Cell* form_quoted_value(const Cell* c) {
    static Cell quoted;
    quoted = *c;
    set_cell_type(&quoted, c->is(T_LIT_WORD) ? T_WORD : T_PATH);
    return &quoted;
}

// plain_operand of the word c, null for a value the form leaves to the walk (NOT_FORM_OPERAND).
[[gnu::always_inline]] inline const Cell* form_plain_operand(const Cell* c) {
    const Cell* v = plain_operand(c);
    return v && ((NOT_FORM_OPERAND >> v->type()) & 1) ? nullptr : v;
}
// The value of an operand (form_operand_kind, with its form-block index or frame slot) as
// plain_operand gives it, or a get-word's, lit-word's or lit-path's value as the walk pushes it;
// null when it is none.
[[gnu::always_inline]] inline const Cell* form_value(const Cell* cells, const Cell* slots,
                                                     uint8_t kind, int32_t value) {
    if (kind == K_LOCAL) {
        const Cell* v = slots + value;
        return (NOT_FORM_OPERAND >> v->type()) & 1 ? nullptr : v;
    }
    const Cell* c = cells + value;
    if (kind == K_LIT) return c;
    if (kind == K_WORD) [[likely]] return form_plain_operand(c);
    // (K_PATH, K_QUOTED and K_PATH_LOCAL, the last operand kinds: one test on the common way)
    static_assert(K_QUOTED == K_PATH + 1 && K_PATH_LOCAL == K_QUOTED + 1);
    if (kind >= K_PATH) {
        if (kind == K_PATH_LOCAL) return form_path_local(c, slots);
        return kind == K_PATH ? form_path_read(c) : form_quoted_value(c);
    }
    // a get-word: of an argument or local, its frame slot (the word's index), else its value
    return kind == K_GET_LOCAL ? slots + word_index(c) : peek_word_value(c);
}
// The value cell a value entry keeps (form_value_entry), null when it keeps none.
[[gnu::always_inline]] inline Cell* form_entry_cell(const FormAct* act, int32_t operand_entry) {
    Cell* c;
    std::memcpy(&c, act->words[operand_entry - 1].more, sizeof c);
    return c;
}
// The operand of an instruction (I_PUSH, I_OP, I_SEQ1, I_SEQ1_END): a word's through the value
// cell its entry keeps, as plain_operand reads it.
[[gnu::always_inline]] inline const Cell* form_ins_value(const FormAct* act, const FormIns* ip) {
    // (only a K_WORD operand has an entry)
    if (ip->operand_entry) [[likely]] {
        if (const Cell* v = form_entry_cell(act, ip->operand_entry)) [[likely]]
            return (NOT_FORM_OPERAND >> v->type()) & 1 ? nullptr : v;
    }
    return form_value(act->cells, act->slots, ip->kind, ip->kind == K_LOCAL ? ip->value : ip->copy + ip->value);
}
// form_ins_value of the I_SEQ1_END of a conditional's block that ends the body, an argument or
// local (a base case's result) taken first
[[gnu::always_inline]] inline const Cell* form_seq1_value(const FormAct* act, const FormIns* ip) {
    if (ip->kind == K_LOCAL) {
        const Cell* v = act->slots + ip->value;
        return (NOT_FORM_OPERAND >> v->type()) & 1 ? nullptr : v;
    }
    return form_ins_value(act, ip);
}
// The operand of a step (FormStep): a word's through the value cell its node's entry keeps, else
// read as plain_operand reads it; any other's as form_value gives it.
[[gnu::always_inline]] inline const Cell* form_step_value(const Cell* cells, const Cell* slots, const FormWord* words,
                                                          uint8_t kind, int32_t value) {
    if (kind == K_WORD) [[likely]] {
        const FormWord& e = words[value];
        const Cell* v;
        std::memcpy(&v, e.more, sizeof v);
        if (!v) [[unlikely]] return form_plain_operand(cells + e.cell);
        return (NOT_FORM_OPERAND >> v->type()) & 1 ? nullptr : v;
    }
    return form_value(cells, slots, kind, value);
}

// The value of the word of node `node` (its FormWord fw; the word's copy lies at cells +
// FormWord::cell), null when it has none that can be read without raising, and what is derived
// from it (form_word_info; 0 with no value), read again for a word whose value cell is not kept
// (one of a context on the data stack). Returned together, in registers.
struct FormWordValue {
    const Cell* value;
    uint32_t info;
};
[[gnu::noinline]] FormWordValue form_word_read(const Cell* cells, const FormNode* nodes, const FormWord* fw,
                                               int32_t node) {
    const Cell* v = peek_word_value(cells + fw->cell);
    return {v, v ? form_word_info(nodes[node], v) : 0};
}
// A kept entry whose cell no longer holds what it kept (form_entry_holds): a store into the cell
// went by without moving the count of word changes. The value as it is now, with an operator's
// selector read from it, or no summary for anything else (whose entry's callee form, code and
// typesets are the old value's): the walk's way. The count moves, so that every form reads its
// words again where its run next looks at its stamp.
[[gnu::noinline]] FormWordValue form_word_stale(const Cell* cells, const FormNode* nodes, const FormWord* fw,
                                                int32_t node) {
    ++g_word_changes;
    const Cell* v = peek_word_value(cells + fw->cell);
    return {v, v && nodes[node].kind == K_OP ? form_word_info(nodes[node], v) : 0};
}
[[gnu::always_inline]] inline FormWordValue form_word_at(const Cell* cells, const FormNode* nodes,
                                                         const FormWord* fw, int32_t node) {
    const Cell* v;
    std::memcpy(&v, fw->value, sizeof v);
    if (!v) [[unlikely]] return form_word_read(cells, nodes, fw, node);
    if (!form_entry_holds(fw, v)) [[unlikely]] return form_word_stale(cells, nodes, fw, node);
    return {v, fw->info};
}
// form_word_at in the run act (its form's cells and nodes read only where the value is read again).
[[gnu::noinline]] FormWordValue form_word_read_in(const FormAct* act, int32_t node) {
    return form_word_read(act->cells, act->nodes, act->words + node, node);
}
[[gnu::noinline]] FormWordValue form_word_stale_in(const FormAct* act, int32_t node) {
    return form_word_stale(act->cells, act->nodes, act->words + node, node);
}
[[gnu::always_inline]] inline FormWordValue form_word_in(const FormAct* act, int32_t node) {
    const FormWord* fw = act->words + node;
    const Cell* v;
    std::memcpy(&v, fw->value, sizeof v);
    if (!v) [[unlikely]] return form_word_read_in(act, node);
    if (!form_entry_holds(fw, v)) [[unlikely]] return form_word_stale_in(act, node);
    return {v, fw->info};
}
[[gnu::always_inline]] inline const Cell* form_word(const Cell* cells, const FormNode* nodes,
                                                    const FormWord* words, int32_t node, uint32_t* info) {
    FormWordValue w = form_word_at(cells, nodes, words + node, node);
    *info = w.info;
    return w.value;
}

// The op_fast_selector of the op! value of the word of K_OP node `node`, or -1 (also for no
// op!).
[[gnu::always_inline]] inline int32_t form_op_at(const Cell* cells, const FormNode* nodes,
                                                 const FormWord* words, int32_t node, const Cell** op) {
    uint32_t sel;
    const Cell* v = form_word(cells, nodes, words, node, &sel);
    if (!v) return -1;
    *op = v;
    return int32_t(sel);
}
// form_op_at in the run act.
[[gnu::always_inline]] inline int32_t form_op_in(const FormAct* act, int32_t node, const Cell** op) {
    FormWordValue w = form_word_in(act, node);
    if (!w.value) return -1;
    *op = w.value;
    return int32_t(w.info);
}
// Whether the word at c holds an op! (a chain the walk would go on with).
[[gnu::always_inline]] inline bool form_op_follows(const Cell* c) {
    const Cell* v = peek_word_value(c);
    return v && v->is(T_OP);
}
// The same for the word at form-block index cell, read through the word entry of node
// word_node - 1 when word_node is not 0 (FormStep::word_node).
[[gnu::always_inline]] inline bool form_word_op_follows(const Cell* cells, const FormNode* nodes, const FormWord* words,
                                                        int32_t cell, int32_t word_node) {
    if (word_node) {
        FormWordValue w = form_word_at(cells, nodes, words + word_node - 1, word_node - 1);
        return w.value && w.value->is(T_OP);
    }
    return form_op_follows(cells + cell);
}

// A comparison of two string! values, which infix_compute leaves to the operator's native:
// computed here as that native computes it (compare_truth: for two strings it neither allocates,
// runs code nor raises) when both arguments of the operator take string!. The walk opens the
// native's frame for it; the room a run looks for counts that frame (form_compile). False,
// touching nothing, for other values or operators.
[[gnu::noinline]] bool form_compare_text(int32_t sel, const Cell* op, Cell* left, const Cell* r) {
    if (sel < FAST_COMPARE || !left->is(T_STRING) || !r->is(T_STRING)) return false;
    if (!typeset_has(cache_entry(op, 0), T_STRING) || !typeset_has(cache_entry(op, 1), T_STRING)) return false;
    int32_t cmp = sel - FAST_COMPARE;
    int32_t order;
    bool truth;
    if (cmp <= CMP_GREATER_EQUAL && string_byte_order(left, r, cmp, &order)) {
        switch (cmp) {
        case CMP_EQUAL: case CMP_STRICT_EQUAL: truth = order == 0; break;
        case CMP_NOT_EQUAL: truth = order != 0; break;
        case CMP_LESSER: truth = order < 0; break;
        case CMP_LESSER_EQUAL: truth = order <= 0; break;
        case CMP_GREATER: truth = order > 0; break;
        default: truth = order >= 0; break;
        }
    } else {
        truth = compare_truth(left, r, cmp);
    }
    *left = make_logic(truth);
    return true;
}

// form_chain's general way: the first operand, then each operator computed inline (text: string
// comparisons too, form_compare_text).
template <bool text>
[[gnu::always_inline]] inline bool form_chain_general(const Cell* cells, const Cell* slots, const FormNode* nodes,
                                                      const FormWord* words, const FormStep* s, Cell* out) {
    const Cell* v = form_step_value(cells, slots, words, s->kind, s->value);
    if (!v) return false;
    *out = *v;
    for (const FormStep *o = s + 1, *oe = o + s->ops; o < oe; ++o) {
        const Cell* op;
        int32_t sel = form_op_at(cells, nodes, words, o->word, &op);
        const Cell* rv = sel >= 0 ? form_step_value(cells, slots, words, o->kind, o->value) : nullptr;
        if (!rv || !(infix_compute(sel, out, rv) || (text && form_compare_text(sel, op, out, rv)))) return false;
    }
    // an op! after the chain (not one computed inline) is the walk's
    return !(s->word && form_word_op_follows(cells, nodes, words, s->word, s->word_node));
}

// An operand chain that runs nothing (an argument or a condition: its steps from s) into *out;
// false, having changed nothing but *out, when the values are not what the inline path takes.
// The inline case first: an argument or local and an integer literal, both integer!, one operator
// computed inline when its word still holds the operator the step was made for (CHAIN_LIVE, read
// with the word entries; infix_compute's results); false, *out untouched, for an overflow and
// anything else, which take the general way.
[[gnu::always_inline]] inline bool form_chain_inline(const Cell* slots, const FormStep* s, Cell* out) {
    if (s->marks & CHAIN_LIVE) {
        const Cell* l = slots + s->value;
        if (l->is(T_INTEGER)) [[likely]] {
            int32_t x = integer_get_cell(l), y = s->literal;
            if (s->marks & CHAIN_COMPARE) {
                // bit 0 lesser, 1 equal, 2 greater
                uint32_t order = uint32_t((x > y) - (x < y) + 1);
                *out = Cell{T_LOGIC, (uint32_t(s->marks) >> order) & 1u, 0, 0};
                return true;
            }
            int32_t r;
            if (!__builtin_add_overflow(x, y, &r)) {
                cell_store_data2(out, l, uint32_t(r));
                return true;
            }
        }
    }
    return false;
}
[[gnu::always_inline]] inline bool form_chain(const Cell* cells, const Cell* slots, const FormNode* nodes,
                                              const FormWord* words, const FormStep* s, Cell* out) {
    return form_chain_inline(slots, s, out) || form_chain_general<false>(cells, slots, nodes, words, s, out);
}
// form_chain in the run act: its form's addresses read only on the general way.
[[gnu::always_inline]] inline bool form_chain_in(const FormAct* act, const FormStep* s, Cell* out) {
    return form_chain_inline(act->slots, s, out) ||
           form_chain_general<false>(act->cells, act->slots, act->nodes, act->words, s, out);
}
// form_chain taking comparisons of strings too (form_compare_text), for a chain form_chain did not
// take (it changed nothing but *out). Out of line, and called only where form_chain failed, so
// that the common path holds no call.
[[gnu::noinline]] bool form_chain_text(const Cell* cells, const Cell* slots, const FormNode* nodes,
                                       const FormWord* words, const FormStep* s, Cell* out) {
    return form_chain_general<true>(cells, slots, nodes, words, s, out);
}
// form_chain, then form_chain_text where it fails.
[[gnu::always_inline]] inline bool form_chain_any(const Cell* cells, const Cell* slots, const FormNode* nodes,
                                                  const FormWord* words, const FormStep* s, Cell* out) {
    return form_chain(cells, slots, nodes, words, s, out) || form_chain_text(cells, slots, nodes, words, s, out);
}

// The start of a call or a conditional (its instruction ip, of the run act): the halt polled as
// the walk polls it before an expression, then the value of its word (node ip->node) and its summary
// (form_word_info; 0 when the word has no value).
[[gnu::always_inline]] inline const Cell* form_expr_word(const FormAct* act, const FormIns* ip, uint32_t* summary) {
    interp_poll_halt();
    FormWordValue w = form_word_in(act, ip->node);
    *summary = w.info;
    return w.value;
}

// Room on both stacks for what a form's run opens (each paren, conditional and call a frame with
// the cells around it; a callee's locals and own run are looked at by the call): with less room
// the walk takes the body, or the call, and raises stack-overflow where it does. So nothing in a
// form's run can raise it.
// (ctop and top: the call top and data top)
[[gnu::always_inline]] inline bool form_has_room(const CallFrame* ctop, const Cell* top, uint32_t frames,
                                                 uint32_t cells) {
    return ctop + frames < g_calls.limit && top + cells < g_stack.limit;
}

// Whether the native-stack guard would raise here (the walk then takes the expression and raises).
[[gnu::always_inline]] inline bool form_native_stack_low() {
    char probe;
    uintptr_t here = reinterpret_cast<uintptr_t>(&probe);
    return here < g_guard_floor && here < native_stack_floor() && here >= g_runtime_stack.guard_low;
}

// The value cell a set-word of a form stores into without running anything: plain_set_target's,
// or a field of an object with no change handler (marked changed, as context_set_in marks it);
// null for any other (the walk's: a change handler, a context with no values, an unbound word).
[[gnu::always_inline]] inline Cell* form_set_target(const Cell* word) {
    if (Cell* slot = plain_set_target(word)) [[likely]] return slot;
    Node ctx = word_context(word);
    int32_t i = int32_t(word_index(word));
    if (!ctx || i < 0 || context_kind(ctx) != CONTEXT_OBJECT) return nullptr;
    Node values = context_values_node(ctx);
    if (!values || (context_cell(ctx)->header & CELL_CTX_ON_STACK) || (owner_change_record(context_owner(ctx)) && g_object_on_change))
        return nullptr;
    context_word_slot(ctx, uint32_t(i))->header |= CELL_OBJ_CHANGED;
    return reinterpret_cast<Cell*>(node_series(values)->head_ptr()) + i;
}

// form_set_target of an I_SET of a K_WORD (ip, of the run act): the value cell its entry keeps,
// if any.
[[gnu::always_inline]] inline Cell* form_word_set_target(const FormAct* act, const FormIns* ip) {
    if (ip->operand_entry) [[likely]] {
        if (Cell* slot = form_entry_cell(act, ip->operand_entry)) [[likely]] return slot;
    }
    return form_set_target(act->cells + ip->copy + ip->value);
}

// The value cell a set-path of an object's field stores into without running anything, as
// form_set_target gives it for the field's word: the path's head a word, the steps before the
// field's read as form_path_value reads them (object fields, block picks and selections, a map's
// word keys; no date, whose field the walk writes back), to an object!, the last element a field
// word of it; null for any other path or store (the walk's).
[[gnu::noinline]] Cell* form_set_path_target(const Cell* path) {
    int32_t head = int32_t(series_index(path));
    int32_t lim = code_limit(path, -1);
    if (lim < head + 2) return nullptr;
    const Cell* w = code_at(path, head);
    const Cell* field = code_at(path, lim - 1);
    const Cell* obj = w->is(T_WORD) ? peek_word_value(w) : nullptr;
    Cell picked;
    for (int32_t k = head + 1; obj && k < lim - 1; ++k) obj = form_path_step(obj, code_at(path, k), picked);
    if (!obj || !obj->is(T_OBJECT) || !field->is(T_WORD)) return nullptr;
    int32_t i = object_word_index(obj, field);
    if (i < 0) return nullptr;
    Cell word{T_WORD, object_context(obj), word_symbol(field), uint32_t(i)};
    return form_set_target(&word);
}

// What the walk takes over: the whole expression (FORM_WALK | 0: it starts at the expression's
// position; nothing of it ran), or the rest of it from a position (FORM_WALK_FROM | pos, the
// value so far pushed), the walk going on with the block after it unless the run can (form_walk).
constexpr int64_t FORM_WALK = int64_t(1) << 32, FORM_WALK_FROM = int64_t(2) << 32;

// The walk from expression x as the form left it, with the current-code cell set: the expression
// alone, the run going on at the next expression of its sequence (FormExpr::next) when the walk
// ended where that one starts and the form still holds; else the rest of the sequence, the run
// going on after it. sets: the set-words of the expression still to store (lying from the
// sequence's base up below the value), -1 for all it pushed. A reduce's top-level expression's
// value is put into the reduce's target as I_PUT puts it.
void form_step_walk(FormRun& r, int32_t x, int64_t how, int32_t sets);
void form_inner_walk(FormRun& r, int32_t x, int64_t how, bool placed = false, int32_t sets = -1);
[[gnu::noinline]] void form_walk(FormRun& r, int32_t x, int64_t how, int32_t sets = -1) {
    r.refresh();
    const FormExpr e = form_exprs(r.head())[x];
    if (e.up) return form_inner_walk(r, x, how, false, sets);
    if (e.in_any) return form_step_walk(r, x, how, sets);
    int32_t from = how == FORM_WALK ? -1 : int32_t(how & 0xFFFFFFFF);
    uint32_t n_sets = sets < 0 ? e.sets : uint32_t(sets);
    Cell* base = r.base(e.base);
    bool reduce = r.act->sink && e.sid == 0;
    // a set-path store still to make: the path as the code held it when the expression started
    Rooted path(n_sets & SETS_PATH ? *r.copy_at(e.sid, e.pos) : make_none());
    const Cell* held = n_sets & SETS_PATH ? path.get() : nullptr;
    n_sets &= ~uint32_t(SETS_PATH);
    // (counted: see run_reduce_form; a run that goes on after the walk took one expression counts
    // too: the code epoch the walk moved has the forms the run calls after it compare themselves
    // with their code again)
    if (reduce) ++r.head()->outside;
    {
        Rooted block(*r.ref_of(e.sid));
        int32_t pos = reduce ? walk_reduce_first(block.get(), e.pos, base, from, n_sets, r.act->sink, held)
                             : walk_first(block.get(), e.pos, base, from, n_sets, held);
        ++g_code_epoch;
        if (e.next && pos == e.next_pos && r.still_valid_slow()) {
            // (a sequence's next expression starts at its I_RESET; a reduce's after the I_PUT,
            // whose dropping of the value is done here)
            if (reduce) g_stack.top = base;
            r.pc = e.next;
            return;
        }
        if (pos < code_limit(block.get(), -1)) {
            if (reduce) {
                walk_reduce_rest(block.get(), pos, base, -1, 0, r.act->sink);
            } else {
                walk_rest(block.get(), pos, base, -1, 0);
            }
            ++g_code_epoch;
        }
    }
    r.refresh();
    r.pc = e.end;
}

// The current-code cell of expression x as the walk has it while it runs x: x's block at x's
// position, or for an expression of an any/all block (the native does not set it), an
// operator's operand or a call's argument that of the expression it belongs to.
struct FormNear {
    Rooted current;
    CodeGuard guard;
    [[gnu::always_inline]] FormNear(FormRun& r, int32_t x) : current(near_of(r, x)), guard(current.get()) {}
    [[gnu::always_inline]] static Cell near_of(FormRun& r, int32_t x) {
        const FormExpr* exprs = form_exprs(r.head());
        x = exprs[x].near;
        // a reduce's top-level expression: the caller's, which reduce leaves as it is
        if (r.act->sink && exprs[x].sid == 0) return *g_current_code;
        Cell c = *r.ref_of(exprs[x].sid);
        series_set_index(&c, uint32_t(exprs[x].pos));
        return c;
    }
};

// The walk taking over within an expression of an any/all block (expression x, a step: its eval
// frame on top): the expression alone (as walk_rest takes it: how, sets), then its test by
// I_ANY_TEST when the form still holds and the walk ended the expression where the form does,
// else the test and the rest of the block as the native takes them, the run going on at the
// I_ANY_DONE.
[[gnu::noinline]] void form_step_walk(FormRun& r, int32_t x, int64_t how, int32_t sets) {
    const FormExpr e = form_exprs(r.head())[x];
    const FormIns test = r.ins[e.end];
    int32_t pos;
    {
        FormNear near(r, x);
        Rooted block(*r.ref_of(e.sid));
        uint32_t n_sets = sets < 0 ? e.sets : uint32_t(sets);
        Rooted path(n_sets & SETS_PATH ? *r.copy_at(e.sid, e.pos) : make_none());
        pos = walk_step(block.get(), e.pos, g_stack.arguments, how == FORM_WALK ? -1 : int32_t(how & 0xFFFFFFFF),
                        n_sets & ~uint32_t(SETS_PATH), n_sets & SETS_PATH ? path.get() : nullptr);
        ++g_code_epoch;
        if (pos == test.walk_pos && r.still_valid_slow()) {
            r.pc = e.end;
            return;
        }
        stack_unwind();   // the step's frame, its value left pushed
        if (test.op == I_CASE_TEST) walk_case_rest(block.get(), pos, false);
        else walk_any_rest(block.get(), pos, test.all);
        ++g_code_epoch;
    }
    r.refresh();
    r.pc = test.next;
}

// The position in cases (a block!) of the block switch evaluates for value, as the native finds
// it: after the first cell that is no block and equals value (values_equal_same_type), the first
// block; -1 for none (a block! value matches nothing). A collection on the way (none is
// expected) moves the code epoch and refreshes the run's addresses.
[[gnu::noinline]] int32_t form_switch_branch(FormRun& r, const Cell* value, const Cell* cases) {
    if (value->is(T_BLOCK)) return -1;
    uint32_t cycles = g_collector_cycles;
    int32_t at = -1;
    uint32_t n = value_series(cases)->length();
    for (uint32_t i = series_index(cases); i < n; ++i) {
        const Cell* c = value_series(cases)->cell_at(i);
        if (c->is(T_BLOCK) || !values_equal_same_type(value, c)) continue;
        for (uint32_t j = i + 1; j < n && at < 0; ++j)
            if (value_series(cases)->cell_at(j)->is(T_BLOCK)) at = int32_t(j);
        break;
    }
    if (cycles != g_collector_cycles) {
        ++g_code_epoch;
        r.refresh();
    }
    return at;
}

// I_SWITCH_TEST (the instruction r.pc of the run under way, its frame on top): the value (the
// frame's first cell) checked as take_plain_arg checks it; a value refused, one whose comparison
// may run code (an object!, a port!), an op! after the cases (it would take the block) or the
// form out of date: the walk finishes the call from the cases. Else the cases block is the
// frame's second cell and the run goes on at the branch picked as the native picks it. Kept out
// of form_loop, whose registers stay as its hot instructions want them.
[[gnu::noinline]] void form_switch_test(FormRun& r) {
    bool holds = r.act->epoch == g_code_epoch || r.still_valid_slow();
    const FormIns* ip = r.ins + r.pc;
    Cell* args = g_stack.arguments;
    const Cell* f = args - 1;
    Cell* value = args;
    uint32_t summary = plain_call_summary(f, T_NATIVE);
    bool bad = (summary & SUMMARY_ANY_VALUE) ? value->is(T_UNSET) : !typeset_has(cache_entry(f, 0), value->type());
    if (!holds || bad || value->is(T_OBJECT) || value->is(T_PORT) ||
        (ip->follows && form_op_follows(r.cells + ip->copy + ip->follows_at))) {
        // (the value's set-words stored already)
        form_walk(r, ip->expr, FORM_WALK_FROM | ip->walk_pos, 0);
        return;
    }
    Cell* cases = g_stack.top;
    *cases = r.cells[ip->copy + ip->walk_pos];
    g_stack.top = cases + 1;
    int32_t at = form_switch_branch(r, value, cases);
    ip = r.ins + r.pc;   // (the addresses read again after a collection)
    if (at < 0) {
        *args = g_none_cell;
        g_stack.top = args + 1;
        r.pc = ip->next;
        return;
    }
    for (int32_t k = 1; k <= ip->skip; ++k) {
        if (ip[k].end_pos == at) {
            r.pc = ip[k].target;
            return;
        }
    }
    // (a block the form does not have there: the form holds, so never)
    g_stack.top = args + 1;
    form_walk(r, ip->expr, FORM_WALK_FROM | ip->walk_pos, 0);
}

// The walk taking over at an I_CASE_TEST (the instruction r.pc of the run under way) whose
// condition's value (pushed, its step's frame dropped) the native does not take: the rest of
// case as the native takes it, from the position after the condition; the run goes on at the
// I_ANY_DONE.
[[gnu::noinline]] void form_case_walk(FormRun& r) {
    const FormIns test = r.ins[r.pc];
    {
        FormNear near(r, test.expr);
        Rooted block(*r.ref_of(form_exprs(r.head())[test.expr].sid));
        walk_case_rest(block.get(), test.walk_pos, false);
        ++g_code_epoch;
    }
    r.refresh();
    r.pc = test.next;
}

// Where the arguments of refinement call node `node` (K_RCALL) go in the frame of v: the entries of
// v's spec (ne: before the trailing integers) and its locals; for argument k its spec entry; for
// refinement j of the path (in the path's order, found by name as the walk finds it) its entry,
// its number among v's refinements and its first argument's number (a function's return entries
// passed over: an entry's frame slot is its index less the return entries before it, as the
// walk's frame has them). False when v's spec takes the call otherwise than the node was
// made for (the word now holds a function of another spec). For a function!, its frame's slots
// too (a return entry takes none): their count, the slot of argument k and of refinement j, and
// (for the first 64 slots) the refinements' slots as bits, which the frame starts with false
// where the others start with none.
struct RefineLayout {
    uint32_t ne = 0, locals = 0, refines = 0, slots = 0;
    uint8_t entry[FORM_MAX_ARGS], slot[FORM_MAX_ARGS];
    uint8_t refine_entry[4], refine_number[4], refine_start[4], refine_slot[4];
    uint32_t symbol[4];
    uint64_t refine_slots = 0;
};
bool form_refine_layout_of(FormRun& r, int32_t node, const Cell* v, Series* cs, RefineLayout* out);
// An open call reads its layout at I_OPEN and again at each I_RARG and at I_INVOKE, its function
// held in its frame all along, and a loop's round makes the same call as the round before: the
// layout last read is kept with what it was read from (the form, whose cells and nodes stay as
// they were made, and the node), checked as a word entry's callee is: the value's cell still the
// one read (its kind, a native's or action's table index, a function's or routine's context and
// more block, which its arguments cache follows from: the cache is built once and never changed
// after, and no layout is kept of a value whose cache is not built yet) and the collector's cycles
// still those of the reading (no node renumbered or reused, no series moved). A store of a
// function into a word (which moves the count of word changes) leaves every value's layout as it
// was: the memo is kept across it. The cache's series is kept with it for the argument checks.
struct RefineLayoutMemo {
    Node form = 0;
    int32_t node = -1;
    uint32_t cycles = 0;
    Cell kept{};
    bool ok = false;
    Series* cache = nullptr;
    RefineLayout layout;
};
// (a few, by form and node: the open calls of one body, nested in one another's arguments, and
// the refinement calls of the bodies they call each keep theirs)
constexpr uint32_t REFINE_MEMOS = 64;
RefineLayoutMemo s_refine_memo[REFINE_MEMOS];
// Whether spec entry c is a return entry (a function's, which takes no frame slot).
inline bool form_return_entry(const Cell* c) {
    return c->is(T_TYPESET) && (c->header & KIND_MASK) == KIND_RETURN;
}
// The layout of memo m read again for v (no memo kept while v's arguments cache is not built).
[[gnu::noinline]] const RefineLayoutMemo* form_refine_layout_read(FormRun& r, int32_t node, const Cell* v, Node form,
                                                                  RefineLayoutMemo& m) {
    Node more = fn_more(v);
    if (!more) return nullptr;
    Series* ms = node_series(more);
    if (cell_count(ms) <= MORE_ARGS_CACHE || !ms->cell_at(MORE_ARGS_CACHE)->is(T_BLOCK)) return nullptr;
    Node cache = series_node(ms->cell_at(MORE_ARGS_CACHE));
    m.cache = node_series(cache);
    m.ok = form_refine_layout_of(r, node, v, m.cache, &m.layout);
    m.form = form;
    m.node = node;
    m.kept = *v;
    m.cycles = g_collector_cycles;
    return m.ok ? &m : nullptr;
}
// The memo of the layout (null when v's spec takes the call otherwise), read while no other
// layout is read: what runs no code reads it in place.
[[gnu::always_inline]] inline const RefineLayoutMemo* form_refine_memo(FormRun& r, int32_t node, const Cell* v) {
    Node form = series_node(s_run_forms + r.at);
    RefineLayoutMemo& m = s_refine_memo[(uint32_t(node) + uint32_t(form) * 31) % REFINE_MEMOS];
    if (m.form == form && m.node == node && !std::memcmp(&m.kept, v, sizeof(Cell)) && m.cycles == g_collector_cycles)
        [[likely]]
        return m.ok ? &m : nullptr;
    return form_refine_layout_read(r, node, v, form, m);
}
[[gnu::always_inline]] inline const RefineLayout* form_refine_layout_at(FormRun& r, int32_t node, const Cell* v) {
    const RefineLayoutMemo* m = form_refine_memo(r, node, v);
    return m ? &m->layout : nullptr;
}
bool form_refine_layout(FormRun& r, int32_t node, const Cell* v, RefineLayout* out) {
    const RefineLayout* l = form_refine_layout_at(r, node, v);
    if (l) *out = *l;
    return l;
}
// form_refine_layout read from v's arguments cache cs.
bool form_refine_layout_of(FormRun& r, int32_t node, const Cell* v, Series* cs, RefineLayout* out) {
    const FormNode o = r.nodes[node];
    uint32_t total = cell_count(cs), ne = total;
    while (ne > 0 && cs->cell_at(ne - 1)->is(T_INTEGER)) --ne;
    out->ne = ne;
    out->locals = v->is(T_FUNCTION) && ne < total ? uint32_t(cell_integer(cs->cell_at(ne))) : 0;
    if (ne > 255 || out->locals > SUMMARY_LOCALS_MASK) return false;
    // the frame slot of each entry
    uint8_t slot_of[256];
    out->slots = 0;
    out->refine_slots = 0;
    for (uint32_t e = 0; e < ne; ++e) {
        slot_of[e] = uint8_t(out->slots);
        if (form_return_entry(cs->cell_at(e))) continue;
        if (cs->cell_at(e)->is(T_REFINEMENT) && out->slots < 64) out->refine_slots |= uint64_t(1) << out->slots;
        ++out->slots;
    }
    uint32_t k = 0;
    // the arguments of the entries after e (a refinement's, or the leading ones for e = -1), each
    // an evaluated one (a function's or routine's return entry passed over)
    const bool function = v->is(T_FUNCTION) || v->is(T_ROUTINE);
    auto take = [&](int32_t e) {
        for (uint32_t a = uint32_t(e + 1); a < ne && !cs->cell_at(a)->is(T_REFINEMENT); ++a) {
            const Cell* entry = cs->cell_at(a);
            if (entry->is(T_TYPESET) && (entry->header & KIND_MASK) == KIND_EVAL) {
                if (k >= uint32_t(o.count)) return false;
                out->slot[k] = slot_of[a];
                out->entry[k++] = uint8_t(a);
            } else if (!function || !form_return_entry(entry)) {
                return false;
            }
        }
        return true;
    };
    if (!take(-1) || k != o.leading) return false;
    // (a call by the word alone has no path: no refinement given)
    const FormSeries* ps = o.sid < 0 ? nullptr : form_series(r.head()) + o.sid;
    out->refines = ps ? ps->count - 1 : 0;
    if (out->refines > 4) return false;
    for (uint32_t j = 0; j < out->refines; ++j) {
        const Cell* el = r.cells + ps->ref + 2 + j;
        uint32_t sym = symbol_resolve(word_symbol(el)), e = 0, rnum = 0;
        for (; e < ne; ++e) {
            if (!cs->cell_at(e)->is(T_REFINEMENT)) continue;
            ++rnum;
            if (symbol_resolve(word_symbol(cs->cell_at(e))) == sym) break;
        }
        if (e >= ne || rnum > MAX_REFINEMENTS) return false;
        for (uint32_t q = 0; q < j; ++q)
            if (out->refine_number[q] == rnum) return false;
        out->symbol[j] = sym;
        out->refine_slot[j] = slot_of[e];
        out->refine_entry[j] = uint8_t(e);
        out->refine_number[j] = uint8_t(rnum);
        out->refine_start[j] = uint8_t(k);
        if (!take(int32_t(e))) return false;
    }
    return k == uint32_t(o.count);
}

// The walk finishing refinement call node `node`, whose frame is open (f its function cell), from
// argument i at pos (partial: its value so far on top): the refinements the form switched on
// before that argument are the walk's too, the rest read from the path as it now stands.
int32_t form_refine_rest(FormRun& r, int32_t node, Cell* f, const Cell* code, int32_t pos, const Cell* name, uint32_t i,
                         bool partial) {
    RefineLayout l;
    if (!form_refine_layout(r, node, f, &l)) runtime_quit(RT_NO_SWITCH, 0);   // it held at I_OPEN
    uint32_t m = 0;
    while (m < l.refines && (partial ? l.refine_start[m] <= i : l.refine_start[m] < i)) ++m;
    int32_t sid = r.nodes[node].sid;
    if (sid < 0) return walk_refine_rest(f, code, pos, name, nullptr, l.symbol, 0, 0, i, partial);
    const FormSeries& ps = form_series(r.head())[sid];
    Rooted path(r.cells[ps.ref]);
    int32_t plen = int32_t(series_index(path.get()) + ps.count);
    return walk_refine_rest(f, code, pos, name, path.get(), l.symbol, m, plen, i, partial);
}

// The walk taking over within an operator's operand or a call's argument (expression x, whose
// up is set; how as form_walk has it): the operand evaluated as the walk evaluates an operator's
// right operand (no operators after it; an operand of set-words has its stores still to make
// made, sets of them, -1 for all it pushed, lying from the frame's second cell up below the
// value) and the operator applied, its frame dropped; or the
// call finished from the argument (walk_call_rest), its result in its function cell, the
// set-words of a conditional's condition (sets of them still to store, -1 for all it pushed,
// lying from the frame's base up below the value) stored first; then the expression it belongs
// to from the position reached, outwards to the sequence's.
[[gnu::noinline]] void form_inner_walk(FormRun& r, int32_t x, int64_t how, bool placed, int32_t sets) {
    const FormExpr e = form_exprs(r.head())[x];
    int32_t pos = how == FORM_WALK ? -1 : int32_t(how & 0xFFFFFFFF);
    {
        FormNear near(r, x);
        Rooted code(*r.ref_of(e.sid));
        if (e.role == EXPR_ARG && r.nodes[e.node].kind == K_RCALL) {
            // placed: the argument's value is in its place already, the walk goes on with the next;
            // else the argument's set-words still to store lie just below its value so far
            Cell* f = g_stack.arguments - 1;
            Rooted name(r.cells[r.words[e.node].cell]);
            if (pos >= 0 && !placed)
                if (uint32_t n = sets < 0 ? e.sets : uint32_t(sets))
                    pos = walk_expression_rest(code.get(), g_stack.top - 1 - n, pos, n);
            pos = form_refine_rest(r, e.node, f, code.get(), pos < 0 ? e.pos : pos, name.get(), e.arg + placed,
                                   pos >= 0 && !placed);
        } else if (e.role == EXPR_ARG) {
            Cell* f = g_stack.arguments - 1;
            Rooted name(r.cells[r.words[e.node].cell]);
            if (pos < 0) g_stack.top = f + 1 + e.arg;
            else if (uint32_t n = sets < 0 ? e.sets : uint32_t(sets))
                pos = walk_expression_rest(code.get(), f + 1 + e.arg, pos, n);
            pos = walk_call_rest(f, code.get(), pos < 0 ? e.pos : pos, name.get(), e.arg, pos >= 0);
        } else {
            // the operator's frame is on top, its left operand the frame's first cell
            const FormIns end = r.ins[e.end];
            Rooted name(r.cells[end.copy + end.op_pos]);
            Cell* left = g_stack.arguments;
            if (pos < 0) {
                g_stack.top = left + 1;
                pos = eval_expression(code.get(), e.pos, -1, true, true, false);
            } else if (uint32_t n = sets < 0 ? e.sets : uint32_t(sets)) {
                // set-words with what they store: the value's operators, the stores
                pos = walk_expression_rest(code.get(), left + 1, pos, n, nullptr, false);
            }
            Rooted op(s_held[s_held_top - 1]);
            infix_apply(op.get(), s_held_sel[s_held_top - 1], name.get(), left);
            --s_held_top;
            unwind_frame(false, false);
        }
        ++g_code_epoch;
    }
    r.refresh();
    form_walk(r, e.up - 1, FORM_WALK_FROM | pos);
}

// Actions and natives that neither evaluate code nor change a series or a word: called on values
// whose own actions run no code (no object! or port!, whose actors may be code), they leave the
// code and the words as they were, and the code epoch stays unless a collection ran (which moves
// the value cells the word entries hold).
constexpr uint64_t action_bits(std::initializer_list<Action> as) {
    uint64_t m = 0;
    for (Action a : as) m |= uint64_t(1) << a;
    return m;
}
constexpr uint64_t CALM_ACTIONS =
    action_bits({A_ABSOLUTE, A_ADD, A_DIVIDE, A_MULTIPLY, A_NEGATE, A_REMAINDER, A_SUBTRACT, A_EVEN_Q, A_ODD_Q,
                 A_AND, A_COMPLEMENT, A_OR, A_XOR, A_AT, A_BACK, A_COPY, A_FIND, A_HEAD, A_HEAD_Q, A_INDEX_Q,
                 A_LENGTH_Q, A_NEXT, A_PICK, A_SELECT, A_SKIP, A_TAIL, A_TAIL_Q});
static_assert(ACTION_COUNT < 64);
constexpr uint32_t NATIVE_PARSE = native_index("parse");
// The loops whose rounds run by a LoopBody or a WhileForm (natives-control.cpp), which move the
// code epoch themselves after code other than a form ran in them.
constexpr bool form_loop_native(uint32_t index) {
    switch (index) {
    case native_index("foreach"): case native_index("forall"): case native_index("loop"):
    case native_index("repeat"): case native_index("while"): case native_index("until"):
    case native_index("forever"): return true;
    default: return false;
    }
}
// The natives of comparisons, max and min among them (of values whose actions run no code, they
// run none).
constexpr bool form_comparison_native(uint32_t index) {
    switch (index) {
    case native_index("equal?"): case native_index("not-equal?"): case native_index("strict-equal?"):
    case native_index("lesser?"): case native_index("lesser-or-equal?"): case native_index("greater?"):
    case native_index("greater-or-equal?"): case native_index("max"): case native_index("min"): return true;
    default: return false;
    }
}
// The natives that move the code epoch themselves after code other than a form ran in them, and
// ask whether a compiled body called them with nothing run since (native_called_by_form): the
// loops, and reduce, whose block runs by its form (run_reduce_form) or the walk.
constexpr uint32_t NATIVE_REDUCE = native_index("reduce");
constexpr bool form_asking_native(uint32_t index) { return form_loop_native(index) || index == NATIVE_REDUCE; }
// apply and do ask too, to enter the function's or the block's form without moving the epoch
// (a call of one compiled body by another). They move it themselves after anything but a form
// ran in them, as the loops do: a function body or a block run by its form to its end leaves
// it as the form's own call-outs left it. So a call of either from a form's native call
// (NATIVE_CALM) is calm unless an argument is an object! or port!; form_calm_call, which judges
// a native taken from a value at each use, counts them as not calm.
constexpr uint32_t NATIVE_APPLY = native_index("apply"), NATIVE_DO = native_index("do");
constexpr bool form_entering_native(uint32_t index) { return index == NATIVE_APPLY || index == NATIVE_DO; }
// The natives that run no code and change no block or word: comparisons, parse and the natives
// that move the epoch themselves (as below, and bind, which moves it when it changes a binding in
// a series a form was made of), the case changes, which change text only, and zero?, which takes
// scalars only.
constexpr uint32_t NATIVE_LOWERCASE = native_index("lowercase"), NATIVE_UPPERCASE = native_index("uppercase"),
                   NATIVE_ZERO_Q = native_index("zero?"), NATIVE_BIND = native_index("bind");
constexpr bool form_calm_native(uint32_t index) {
    return form_comparison_native(index) || index == NATIVE_PARSE || form_asking_native(index) ||
           index == NATIVE_LOWERCASE || index == NATIVE_UPPERCASE || index == NATIVE_ZERO_Q || index == NATIVE_BIND;
}
// set into a word or a block of words runs no code but what an object's change handler runs, and
// its stores are word_set_watched's, which move the epoch for those; a path target may run a
// paren and an object target a handler.
constexpr uint32_t NATIVE_SET = native_index("set");
inline bool form_calm_set(const Cell* args, uint32_t n) {
    return n > 0 && (is_any_word(args[0].type()) || args[0].is(T_BLOCK));
}
// The types `to` makes from a value without running anything: scalars, text and binary (an
// error! or object! is made by evaluating a spec block).
constexpr uint64_t CALM_TO_TYPES =
    type_bits({T_LOGIC, T_STRING, T_FILE, T_URL, T_CHAR, T_INTEGER, T_FLOAT, T_ISSUE, T_PAIR, T_PERCENT,
               T_TUPLE, T_BINARY, T_TIME, T_TAG, T_EMAIL, T_DATE, T_MONEY});
inline bool form_calm_to(const Cell* target) {
    TypeId t = target->is(T_DATATYPE) ? datatype_get(target) : target->type();
    return (CALM_TO_TYPES >> t) & 1;
}
// make of an empty series or map of a given room runs nothing (an object! or error! is made by
// evaluating a spec block).
constexpr uint64_t CALM_MAKE_TYPES = type_bits({T_BLOCK, T_PAREN, T_HASH, T_STRING, T_BINARY, T_MAP});
inline bool form_calm_make(const Cell* args) {
    return args[0].is(T_DATATYPE) && ((CALM_MAKE_TYPES >> datatype_get(args)) & 1) && args[1].is(T_INTEGER);
}
// A series an append changes no code in: text and binary, which no code is made of, and a block
// no form was made of (no SER_CODE mark: an edit of one a form was made of would have to move the
// epoch for that form to compare itself with its code).
inline bool form_no_code_series(const Cell* v) {
    return is_any_string(v->type()) || v->is(T_BINARY) ||
           (is_any_block(v->type()) && !(value_series(v)->flags & SER_CODE));
}
// Whether the routine fn runs no code given its n arguments args (routine_calm, routine_calm_for).
[[gnu::noinline]] bool form_calm_routine(const Cell* fn, const Cell* args, uint32_t n) {
    uint32_t i = routine_table_index(fn);
    if (routine_calm(i)) return true;
    RoutineCalmFn calm_for = routine_calm_for(i);
    return calm_for && calm_for(args, n);
}
// t: the call type of fn (an op! calls the native or action it wraps). A put into a map! changes
// only the map's own table, and an append to a series no form was made of or a case change of text
// change only that series, which no form holds, and a form of a scalar or text makes new text only
// (the deep-change handler of an object owning the series is a function called from C++, which
// moves the epoch before its body runs). Parse runs code only by its rules' parens and its trace
// callback, changes code only by changing a block it parses, and moves the code epoch itself after
// each of those: the rest of what it does (its word stores included, made by word_set_watched) is
// calm. So are the loops: their bodies' rounds run by a LoopBody, which moves the epoch after every
// round (or part of one) that code other than a form ran, or by a while loop's form, whose run
// moves it as a body's run does; their word stores are word_set_watched's, and foreach and forall
// read their series only. So is reduce: it moves the epoch as it ends unless a compiled
// body called it and only its block's form ran (reduce_into).
// plain: whether no argument is an object! or port!, when the caller knows it (else -1).
[[gnu::always_inline]] inline bool form_calm_call(const Cell* fn, const Cell* args, uint32_t n, TypeId t, int plain = -1) {
    if (t == T_ACTION) {
        uint32_t a = function_table_index(fn);
        if (a >= 64 || !(((CALM_ACTIONS >> a) & 1) || (a == A_PUT && n > 0 && args[0].is(T_MAP)) ||
                         (a == A_TO && n > 0 && form_calm_to(args)) ||
                         (a == A_FORM && n > 0 && form_text_only(args)) ||
                         (a == A_APPEND && n > 0 && form_no_code_series(args)) ||
                         (a == A_MAKE && n > 1 && form_calm_make(args))))
            return false;
    } else if (t == T_ROUTINE) {
        if (!form_calm_routine(fn, args, n)) return false;
    } else if (t != T_NATIVE) {
        return false;
    } else if (uint32_t i = function_table_index(fn); !form_calm_native(i) && !(i == NATIVE_SET && form_calm_set(args, n))) {
        return false;
    }
    if (plain >= 0) return plain;
    for (uint32_t k = 0; k < n; ++k)
        if (args[k].is(T_OBJECT) || args[k].is(T_PORT)) return false;
    return true;
}

// Whether the I_OP_PAREN in, of operator op, takes left (the stack top), neither an integer! nor a
// float!, as the walk's general call of an operator takes it (eval_code_plain, infix): its right
// operand an expression (a paren's is evaluated in an eval frame of its own there), the
// operator's cache built and plain with two evaluated arguments, left a type its first argument
// takes. The operand then runs above the operator's frame as with a number (the same frame, the
// same checks of the right operand, infix_apply's call). False: the walk takes the operator (and
// raises a refused left operand before the right one runs).
[[gnu::noinline]] bool form_op_takes_left(const FormIns* in, const Cell* op, const Cell* left) {
    if (in->kind == K_PAREN) return false;
    uint32_t summary = plain_call_summary(op);
    if (!(summary & SUMMARY_ALL_EVAL) || (summary & SUMMARY_ARGS_MASK) != 2 || (summary >> SUMMARY_REFINES_SHIFT) & SUMMARY_REFINES_MASK)
        return false;
    return (summary & SUMMARY_ANY_VALUE) ? !left->is(T_UNSET) : typeset_has(cache_entry(op, 0), left->type());
}

// The operator of an I_OP_PAREN_END whose operands the inline computation does not take: the
// native's own computation, with the expression as the current code (its errors' near).
[[gnu::noinline]] void form_op_native(FormRun& r, const FormIns& in, Cell* left) {
    r.refresh();
    FormNear near(r, in.expr);
    Rooted name(r.cells[in.copy + in.op_pos]);
    const Cell* op = s_held + s_held_top - 1;
    // the native may have run code (an actor) unless it is one that runs none on such operands
    bool calm = form_calm_call(op, left, 2, call_type(op));
    uint32_t cycles = g_collector_cycles;
    infix_apply(op, s_held_sel[s_held_top - 1], name.get(), left);
    if (!calm || cycles != g_collector_cycles) ++g_code_epoch;
}

// An I_OP (in, of run r) whose operands, left (on top) and right (rv), the inline computation
// does not take (a date minus a date, money times a number): the operator's native or action
// called in a frame of its own as the walk calls it, the expression as the current code (its
// errors' near), its result in left. Only a call that runs no code (form_calm_call): a later
// operator the form does not take may have the walk evaluate the expression again from its start.
// False, touching nothing, for operands the operator refuses (the walk raises it) or a call that
// may run code.
[[gnu::noinline]] bool form_op_call(FormRun& r, const FormIns& in, const Cell* op, int32_t sel, Cell* left,
                                    const Cell* rv) {
    if (left->is(T_UNSET) || rv->is(T_UNSET) || !typeset_has(cache_entry(op, 0), left->type()) ||
        !typeset_has(cache_entry(op, 1), rv->type()))
        return false;
    Cell operands[2] = {*left, *rv};
    if (!form_calm_call(op, operands, 2, call_type(op))) return false;
    r.refresh();
    Rooted held(*op);
    FormNear near(r, in.expr);
    Rooted name(r.cells[in.copy + in.op_pos]);
    // the left operand the frame's first cell, the right one after it (rv may be a scratch cell)
    Cell right = *rv;
    g_stack.top = left;
    stack_mark_interp_native(name.get());
    left[1] = right;
    g_stack.top = left + 2;
    uint32_t cycles = g_collector_cycles;
    infix_apply(held.get(), sel, name.get(), left);
    unwind_frame(false, false);
    if (cycles != g_collector_cycles) ++g_code_epoch;
    return true;
}

// An I_OP (the instruction r.pc of the run under way) whose operands neither infix_compute nor
// form_compare_text takes, its right operand rv and op the value of its word (of selector sel):
// the operator's call (form_op_call), the run going on at the next instruction, or from the
// position after the right operand by the walk when a collection made the form out of date;
// false, touching nothing, for the walk to take the operator.
[[gnu::noinline]] bool form_op_other(FormRun& r, const Cell* op, int32_t sel, const Cell* rv) {
    const FormIns in = r.ins[r.pc];
    if (!form_op_call(r, in, op, sel, g_stack.top - 1, rv)) return false;
    if (r.act->epoch == g_code_epoch || r.still_valid_slow()) ++r.pc;
    else form_walk(r, in.expr, FORM_WALK_FROM | (in.op_pos + 2));
    return true;
}

// An I_OP_FN (the instruction r.pc of the run under way) whose word holds an op! made of a
// function! (`//`), called as the walk calls it (eval_code_plain, infix): its function frame opened
// over the left operand (the stack top), the right operand pushed after it and the locals as none,
// the body run as a compiled body's call runs it (by its form when it has one), the result left
// in the left operand's cell; the expression as the current code. Then, the epoch moved (the body
// walked, a collection), the form looked at again: the run goes on at the next instruction, or
// the walk from the position after the right operand. False, touching nothing, for anything else:
// another value, an argument the function refuses (the walk raises it), no room on the stacks
// (the walk raises stack-overflow where it does).
[[gnu::noinline]] bool form_op_function(FormRun& r) {
    const FormIns in = r.ins[r.pc];
    r.refresh();
    const Cell* op = form_word_in(r.act, in.op_node).value;
    if (!op || !op->is(T_OP) || call_type(op) != T_FUNCTION) return false;
    const Cell* rv = form_ins_value(r.act, &in);
    Cell* left = g_stack.top - 1;
    if (!rv) return false;
    // the library's modulo on two integers: its result without its call (nothing runs, the epoch
    // stays; it makes the checks below itself, its room ones with a margin)
    if (modulo_integer_inline(op, left, rv, left)) {
        ++r.pc;
        return true;
    }
    uint32_t summary = plain_call_summary(op, T_FUNCTION);
    if (!(summary & SUMMARY_ALL_EVAL) || (summary & SUMMARY_ARGS_MASK) != 2) return false;
    auto refused = [&](const Cell* v, uint32_t i) {
        return (summary & SUMMARY_ANY_VALUE) ? v->is(T_UNSET) : !typeset_has(cache_entry(op, i), v->type());
    };
    if (refused(left, 0) || refused(rv, 1)) return false;
    uint32_t locals = (summary >> SUMMARY_LOCALS_SHIFT) & SUMMARY_LOCALS_MASK;
    if (g_calls.top + 2 >= g_calls.limit || left + 8 + locals >= g_stack.limit || form_native_stack_low()) return false;
    Rooted held(*op);
    FormNear near(r, in.expr);
    Rooted name(r.cells[in.copy + in.op_pos]);
    Cell right = *rv;   // (rv may be a scratch cell)
    g_stack.top = left;
    open_function_frame(name.get(), function_context(held.get()));
    left[1] = right;
    g_stack.top = left + 2;
    for (uint32_t k = 0; k < locals; ++k) *stack_push_slot() = make_none();
    run_function_body<true>(held.get(), name.get(), 0);
    unwind_frame(false, true);
    r.refresh();
    if (r.act->epoch == g_code_epoch || r.still_valid_slow()) ++r.pc;
    else form_walk(r, in.expr, FORM_WALK_FROM | (in.op_pos + 2));
    return true;
}

// An I_OP_FN (the instruction r.pc of the run under way): the call of the op! made of a function!
// its word holds (form_op_function), else the walk from the operator on, from the expression's
// start when nothing of it ran.
[[gnu::noinline]] void form_op_rest(FormRun& r) {
    if (form_op_function(r)) return;
    const FormIns in = r.ins[r.pc];
    form_walk(r, in.expr, in.ran ? FORM_WALK_FROM | in.op_pos : FORM_WALK);
}

// The frame of a native's or action's call whose word entry is fw, its function cell f and its
// n arguments above it, opened as eval_code_plain opens it.
[[gnu::always_inline]] inline void form_open_native_frame(const FormWord& fw, Cell* f, uint32_t n) {
    CallFrame* frame = g_calls.top;
    frame->header = FRAME_HDR_INTERP_NATIVE | fw.frame;
    frame->saved_args = uint32_t(g_stack.arguments - g_stack.bottom);
    frame->word_ctx = fw.ctx;
    frame->func_ctx = 0;
    frame->saved_fp = 0;
    g_calls.top = frame + 1;
    g_stack.arguments = f + 1;
    g_stack.top = f + 1 + n;
}

// The call of native or action v by the instruction ip of run r, its n arguments computed above
// f (the data top): its frame opened as the walk opens it, then its code called with the
// expression as the current code (its errors' near) and refs as its refinements table.
void form_call_native(FormRun& r, const FormIns* ip, Cell* f, const Cell* v, uint32_t n, const int32_t* refs) {
    *f = *v;
    const FormWord& fw = r.act->words[ip->node];
    form_open_native_frame(fw, f, n);
    FormNear near(r, ip->expr);
    bool calm = form_calm_call(f, f + 1, n, f->type());
    uint32_t cycles = g_collector_cycles;
    g_form_native_call = {g_calls.top, g_code_epoch};
    call_native_code(f, f->type(), refs);
    g_form_native_call.top = nullptr;
    // the code may have run other code or collected
    if (!calm || cycles != g_collector_cycles) ++g_code_epoch;
    r.refresh();
}

// The current code of a native's call by a run (its FormAct::near, which the collector marks, so
// that nothing is registered for it) while the native runs; none again when it returns or throws.
struct FormNativeNear {
    Cell* near;
    Cell* saved;
    [[gnu::always_inline]] explicit FormNativeNear(Cell* c) : near(c), saved(g_current_code) { g_current_code = c; }
    [[gnu::always_inline]] ~FormNativeNear() {
        g_current_code = saved;
        *near = g_none_cell;
    }
};

// The typesets a K_NCALL word entry fw keeps (FormWord::more) when the value f (a native's,
// action's or routine's function cell) is the one the entry kept, by its header and first word
// (form_entry_holds: what the typesets, code and calm kind follow from), else null. f is a copy
// made from the word's value, so it is compared, not the word's value cell: where the word holds
// another value by now, f still has the typesets it had when its frame was opened.
[[gnu::always_inline]] inline const Cell* form_entry_typesets(const FormWord& fw, const Cell* f) {
    if (!fw.info || !form_entry_holds(&fw, f)) return nullptr;
    const Cell* typesets;
    std::memcpy(&typesets, fw.more, sizeof typesets);
    return typesets;
}

// The argument types whose actions may run code.
constexpr uint64_t CODE_ARG_TYPES = type_bits({T_OBJECT, T_PORT});
// Whether none of the n arguments from args is an object! or port! (whose actions may run code).
[[gnu::always_inline]] inline bool form_args_plain(const Cell* args, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k)
        if ((CODE_ARG_TYPES >> args[k].type()) & 1) return false;
    return true;
}

// The code of the native, action or routine whose frame is open at f, its n arguments above it,
// called by the instruction ip (I_NCALL, I_INVOKE) of the run act under way: its code (code, from
// its table; null: call_native_code finds it) called with ip's near fields as the current code
// (held in act->near, the run's), and the code epoch moved when it may have run code (by
// calm_kind, a NativeCalm, and plain: no argument an object! or port!) or collected. plain:
// whether no argument is an object! or port!, when the caller found it out as it checked them
// (else -1). The frame stays open, the result in its first argument's cell.
[[gnu::always_inline]] inline void form_native_code(FormAct* act, const FormIns* ip, Cell* f, uint32_t n, NativeFn code,
                                                    uint32_t calm_kind, int plain = -1) {
    TypeId t = f->type();
    Cell* near = &act->near;
    if (act->sink && ip->near_body) [[unlikely]] {
        *near = *g_current_code;
    } else {
        *near = act->cells[ip->near_ref];
        series_set_index(near, uint32_t(ip->near_pos));
    }
    FormNativeNear guard(near);
    uint32_t kind = calm_kind & NCALM_KIND;
    bool calm = kind == NCALM_JUDGE ? form_calm_call(f, f + 1, n, t, plain)
                                    : (kind == NCALM_ARGS || (kind == NCALM_MAP_FIRST && n && f[1].is(T_MAP))) &&
                                          (plain < 0 ? form_args_plain(f + 1, n) : plain);
    uint32_t cycles = g_collector_cycles;
    bool asks = !(calm_kind & NCALM_QUIET);
    if (asks) g_form_native_call = {g_calls.top, g_code_epoch};
    if (code) code(false, NO_REFINEMENTS.data());
    else call_native_code(f, t, NO_REFINEMENTS.data());
    if (asks) g_form_native_call.top = nullptr;
    // the code may have run other code or collected
    if (!calm || cycles != g_collector_cycles) ++g_code_epoch;
}
// form_native_code, then the frame dropped (a native's has no function context) and its result
// in place of the function cell, as I_CALL_END leaves it.
[[gnu::always_inline]] inline void form_native_run(FormAct* act, const FormIns* ip, Cell* f, uint32_t n, NativeFn code,
                                                   uint32_t calm_kind, int plain = -1) {
    form_native_code(act, ip, f, n, code, calm_kind, plain);
    CallFrame* frame = g_calls.top - 1;
    g_calls.top = frame;
    Cell* args = g_stack.arguments;
    g_stack.arguments = g_stack.bottom + frame->saved_args;
    args[-1] = args[0];
    g_stack.top = args;
}

// The n arguments of an I_NCALL (ip, of the run act under way) computed into out and checked
// against typesets, the native's word entry being fw: those whose type the form does not prove
// (FormWord::arg_checks) by the typesets. Their types, one bit each, into *types. False, having
// changed nothing but the cells from out, for the walk to take the whole expression.
// form_native_args of the n arguments whose steps start at s, checks the arguments whose types
// are checked.
[[gnu::always_inline]] inline bool form_step_args(const FormAct* act, const FormStep* s, uint32_t n, uint32_t checks,
                                                  const Cell* typesets, Cell* out, uint64_t* types) {
    // the form's addresses in locals (the arguments' stores cannot change them)
    const Cell* cells = act->cells;
    const Cell* slots = act->slots;
    const FormWord* words = act->words;
    uint64_t seen = 0;
    for (Cell *arg = out, *end = arg + n; arg != end; ++arg, ++typesets, checks >>= 1, s += 1 + s->ops) {
        if (s->ops == 0) [[likely]] {
            // an operand alone (form_chain_general's way with no operator: the operand, then no
            // op! after it)
            const Cell* a = form_step_value(cells, slots, words, s->kind, s->value);
            if (!a || (s->word && form_word_op_follows(cells, act->nodes, words, s->word, s->word_node))) [[unlikely]]
                return false;
            *arg = *a;
        } else if (!form_chain_any(cells, slots, act->nodes, words, s, arg)) [[unlikely]] {
            return false;
        }
        if ((checks & 1) && !typeset_has(typesets, arg->type())) [[unlikely]]
            return false;
        seen |= uint64_t(1) << arg->type();
    }
    *types = seen;
    return true;
}
[[gnu::always_inline]] inline bool form_native_args(const FormAct* act, const FormIns* ip, const FormWord* fw,
                                                    const Cell* typesets, Cell* out, uint64_t* types) {
    return form_step_args(act, act->steps + ip->steps, ip->args, fw->arg_checks, typesets, out, types);
}

// An I_NCALL (ip, of the run act under way) and the I_CALL_END after it: the native's or
// action's value checked, its arguments computed (in place, above the data top) and checked, its
// frame opened as eval_code_plain opens it (the room for it was looked for at the run's start) and
// its code called with the expression as the current code (its errors' near: the instruction's
// near_ref and near_pos, or for a reduce's top-level expression the caller's, which reduce leaves
// as it is), then the frame dropped and its result in place of the function cell; false, nothing
// of it done, for the walk to take the whole expression. The run's addresses may be stale after
// it (a collection): the caller reads them again. (form_loop makes the call of a word entry that
// keeps its value with its own registers, and calls this where it does not.)
[[gnu::noinline]] bool form_native_call_read(FormAct* act, const FormIns* ip);
[[gnu::noinline]] bool form_native_call(FormAct* act, const FormIns* ip) {
    interp_poll_halt();
    // the value and typesets the word's entry keeps (else read again): a K_NCALL entry has
    // typesets only with a value and its summary (form_read_words)
    const FormWord& fw = act->words[ip->node];
    const Cell* typesets;
    std::memcpy(&typesets, fw.more, sizeof typesets);
    const Cell* v;
    std::memcpy(&v, fw.value, sizeof v);
    if (!typesets || !form_entry_holds(&fw, v)) return form_native_call_read(act, ip);
    uint32_t n = ip->args;
    Cell* f = g_stack.top;
    uint64_t types;
    if (!form_native_args(act, ip, &fw, typesets, f + 1, &types)) return false;
    NativeFn code;
    std::memcpy(&code, fw.head, sizeof code);
    *f = *v;
    form_open_native_frame(fw, f, n);
    form_native_run(act, ip, f, n, code, fw.calm, !(types & CODE_ARG_TYPES));
    return true;
}
// form_native_call where the word's entry keeps no value (read at each use) or no longer holds
// the one it kept.
[[gnu::noinline]] bool form_native_call_read(FormAct* act, const FormIns* ip) {
    const FormWord& fw = act->words[ip->node];
    const Cell* v;
    std::memcpy(&v, fw.value, sizeof v);
    uint32_t summary = fw.info;
    if (!v) {
        FormWordValue w = form_word_read_in(act, ip->node);
        v = w.value;
        summary = w.info;
    } else if (!form_entry_holds(&fw, v)) {
        form_word_stale_in(act, ip->node);   // (no summary: the walk's way)
        return false;
    }
    // (a word with no value has no summary either)
    if (!summary) return false;
    const Cell* typesets;
    std::memcpy(&typesets, fw.more, sizeof typesets);
    if (!typesets) typesets = form_native_typesets(v, summary);
    NativeFn code;
    std::memcpy(&code, fw.head, sizeof code);
    uint32_t n = ip->args;
    Cell* f = g_stack.top;
    const FormStep* s = act->steps + ip->steps;
    for (uint32_t k = 0; k < n; ++k, s += 1 + s->ops) {
        Cell* arg = f + 1 + k;
        if (!form_chain_any(act->cells, act->slots, act->nodes, act->words, s, arg) ||
            !typeset_has(typesets + k, arg->type()))
            return false;
    }
    *f = *v;
    form_open_native_frame(fw, f, n);
    form_native_run(act, ip, f, n, code, fw.calm);
    return true;
}

// An I_RCALL (the instruction r.pc of the run under way), as form_native_call makes an I_NCALL:
// the value checked to be the native or action compiled, the leading arguments computed, then
// each refinement of the path switched on (its offset from the frame's base in the refinements
// table call_native_code takes) and its arguments computed after them, each argument checked
// against its spec entry; false, nothing of it done, for the walk to take the whole expression.
// A call of a function! (*callee set, nothing called yet) has its frame filled by
// form_refine_frame for form_loop to open and call as I_CALL does.
struct FormCallee {
    const Cell* fn = nullptr;   // the function value (its word's value cell)
    uint32_t slots = 0, locals = 0;
};
[[gnu::always_inline]] inline bool form_refine_frame(FormRun& r, const Cell* v, FormCallee* callee);
[[gnu::always_inline]] inline bool form_refine_call(FormRun& r, FormCallee* callee) {
    const FormAct* act = r.act;
    const FormIns* ip = r.ins + r.pc;
    interp_poll_halt();
    uint32_t info = 0;
    const Cell* v = form_word(act->cells, act->nodes, act->words, ip->node, &info);
    if (!v || !info) return false;
    if (v->is(T_FUNCTION)) return form_refine_frame(r, v, callee);
    const RefineLayoutMemo* m = form_refine_memo(r, ip->node, v);
    if (!m) return false;
    const RefineLayout* l = &m->layout;
    Series* cs = m->cache;
    std::array<int32_t, MAX_REFINEMENTS> refs = NO_REFINEMENTS;
    for (uint32_t j = 0; j < l->refines; ++j) refs[l->refine_number[j] - 1] = l->refine_start[j];
    Cell* f = g_stack.top;
    const FormStep* s = act->steps + ip->steps;
    uint32_t n = ip->args;
    // each argument from its chain, checked against its spec entry as the walk checks it
    for (uint32_t k = 0; k < n; ++k, s += 1 + s->ops) {
        Cell* arg = f + 1 + k;
        if (!form_chain_any(act->cells, act->slots, act->nodes, act->words, s, arg) ||
            !typeset_has(cs->cell_at(l->entry[k]), arg->type()))
            return false;
    }
    form_call_native(r, ip, f, v, n, refs.data());
    return true;
}

// The frame of an I_RCALL's call of the function! v (its word's value) filled above the data top
// as the walk fills it: every entry of its spec a slot in spec order (none for an argument, false
// for a refinement, true for one the path names, found by name among the value's refinements;
// none for a return entry), each argument computed and checked against its spec entry, then the
// locals none; its layout as form_refine_layout_at reads it. *callee says what form_loop opens
// and calls; false, nothing of it done, for the walk to take the whole expression (a value whose
// spec takes the call otherwise, an argument it refuses, no room for the frame).
[[gnu::always_inline]] inline bool form_refine_frame(FormRun& r, const Cell* v, FormCallee* callee) {
    const FormAct* act = r.act;
    const FormIns* ip = r.ins + r.pc;
    const RefineLayoutMemo* m = form_refine_memo(r, ip->node, v);
    Cell* f = g_stack.top;
    if (!m || !form_has_room(g_calls.top, f, 1, 4 + m->layout.ne + m->layout.locals)) return false;
    const RefineLayout* l = &m->layout;
    Series* cs = m->cache;
    Cell* slot = f + 1;
    if (l->slots <= 64) [[likely]] {
        // every slot none, then the refinements' false (their bits)
        for (uint32_t k = 0; k < l->slots; ++k) slot[k] = make_none();
        for (uint64_t b = l->refine_slots; b; b &= b - 1) slot[__builtin_ctzll(b)] = make_logic(false);
    } else {
        for (uint32_t e = 0, k = 0; e < l->ne; ++e)
            if (!form_return_entry(cs->cell_at(e))) slot[k++] = cs->cell_at(e)->is(T_REFINEMENT) ? make_logic(false) : make_none();
    }
    for (uint32_t j = 0; j < l->refines; ++j) slot[l->refine_slot[j]] = make_logic(true);
    const FormStep* s = act->steps + ip->steps;
    uint32_t n = ip->args;
    // each argument from its chain into its slot, checked against its spec entry as the walk
    // checks it
    for (uint32_t k = 0; k < n; ++k, s += 1 + s->ops) {
        Cell* at = slot + l->slot[k];
        if (!form_chain_any(act->cells, act->slots, act->nodes, act->words, s, at) ||
            !typeset_has(cs->cell_at(l->entry[k]), at->type()))
            return false;
    }
    callee->fn = v;
    callee->slots = l->slots;
    callee->locals = l->locals;
    return true;
}

// The call whose frame is open at f, its args arguments pushed above it, made as the walk makes
// it: a function's locals pushed and its body run (summary: its call summary), a native's code
// called (moving the code epoch unless it is calm and no collection ran); its result in f[0].
void form_make_call(Cell* f, const Cell* name, bool function, uint32_t summary, uint32_t args,
                    const int32_t* refs = NO_REFINEMENTS.data()) {
    if (function) {
        // (the library's first, second or third on a series: its frame dropped, nothing run)
        if (args == 1 && library_pick_inline(f, f + 1, f + 1)) {
            unwind_frame(false, true);
            f[0] = f[1];
            g_stack.top = f + 1;
            return;
        }
        uint32_t locals = (summary >> SUMMARY_LOCALS_SHIFT) & SUMMARY_LOCALS_MASK;
        for (uint32_t k = 0; k < locals; ++k) *stack_push_slot() = make_none();
        run_function_body<true>(f, name, 0);
        unwind_frame(false, true);
    } else {
        g_stack.arguments = f + 1;
        bool calm = form_calm_call(f, f + 1, args, f->type());
        uint32_t cycles = g_collector_cycles;
        g_form_native_call = {g_calls.top, g_code_epoch};
        call_native_code(f, f->type(), refs);
        g_form_native_call.top = nullptr;
        unwind_frame(false, false);
        if (!calm || cycles != g_collector_cycles) ++g_code_epoch;
    }
    f[0] = g_stack.top[-1];
    g_stack.top = f + 1;
}

// An I_RCALL (the instruction r.pc of the run under way), out of the instruction loop (a label of
// its own there would cost the loop's other instructions registers): its call of a function!
// comes back in *callee, for the loop to make.
[[gnu::noinline]] FormCallee form_rcall(FormRun& r) {
    FormCallee callee;
    if (!form_refine_call(r, &callee)) form_walk(r, r.ins[r.pc].expr, FORM_WALK);
    else if (!callee.fn) ++r.pc;   // its I_CALL_END next
    return callee;
}

// I_OPEN of refinement call node `node` of the value v (its word's): its frame opened as the walk
// opens it, a function's whole frame filled in spec order (none for an argument, false for a
// refinement, true for one the path names: no argument sees the callee's frame, which its call
// makes its words' own), a routine's native frame filled with none for each argument; false,
// nothing of it done, when v's spec takes the call otherwise.
bool form_open_refine_call(FormRun& r, int32_t node, const Cell* v, const Cell* name) {
    const RefineLayout* lp = form_refine_layout_at(r, node, v);
    if (!lp) return false;
    const RefineLayout& l = *lp;
    Cell* f = stack_push(v);
    if (!f->is(T_FUNCTION)) {
        stack_mark_interp_native(name);
        if (f->is(T_ROUTINE))
            for (uint32_t k = 0; k < uint32_t(r.nodes[node].count); ++k) *stack_push_slot() = make_none();
        return true;
    }
    Cell* base = open_function_frame(name, function_context(f));
    if (l.slots <= 64 && g_stack.top + l.slots < g_stack.limit) [[likely]] {
        // (the layout's refinement slots: the spec not read again) every slot none, then the
        // refinements' false (their bits); the room for them looked for at once
        Cell* slot = g_stack.top;
        for (uint32_t k = 0; k < l.slots; ++k) slot[k] = make_none();
        for (uint64_t b = l.refine_slots; b; b &= b - 1) slot[__builtin_ctzll(b)] = make_logic(false);
        g_stack.top = slot + l.slots;
    } else if (l.slots <= 64) {
        // (pushed one by one: the push that finds no room raises stack-overflow)
        for (uint32_t k = 0; k < l.slots; ++k) *stack_push_slot() = (l.refine_slots >> k) & 1 ? make_logic(false) : make_none();
    } else {
        for (uint32_t e = 0; e < l.ne; ++e) {
            // (read again each time: pushing may collect)
            Series* cs = node_series(series_node(node_series(fn_more(f))->cell_at(MORE_ARGS_CACHE)));
            if (!form_return_entry(cs->cell_at(e)))
                *stack_push_slot() = cs->cell_at(e)->is(T_REFINEMENT) ? make_logic(false) : make_none();
        }
    }
    for (uint32_t j = 0; j < l.refines; ++j) base[l.refine_slot[j]] = make_logic(true);
    return true;
}

// An I_RARG, an I_ARG of a refinement call (the instruction r.pc of the run under way): the argument's value
// (on top) checked against its spec entry as the walk checks it, a function's or routine's moved
// into its slot; refused: the walk from the argument's end, which raises it. Then, the form out of date
// (an argument may have changed the path, which the walk reads as it goes; a call by the word
// alone has none), the walk goes on with the next argument.
[[gnu::noinline]] void form_refine_arg(FormRun& r) {
    const FormIns in = r.ins[r.pc];
    Cell* f = g_stack.arguments - 1;
    const RefineLayoutMemo* m = form_refine_memo(r, in.node, f);
    if (!m) runtime_quit(RT_NO_SWITCH, 0);   // it held at I_OPEN
    const RefineLayout* l = &m->layout;
    Cell* a = g_stack.top - 1;
    if (!typeset_has(m->cache->cell_at(l->entry[in.args]), a->type())) {
        // (the argument's set-words stored already)
        form_walk(r, in.expr, FORM_WALK_FROM | in.walk_pos, 0);
        return;
    }
    if (f->is(T_FUNCTION) || f->is(T_ROUTINE)) {
        g_stack.arguments[l->slot[in.args]] = *a;
        g_stack.top = a;
    }
    // (a call by the word alone has no path: as after I_ARG, the argument's own end looked)
    if (r.nodes[in.node].sid >= 0 && r.act->epoch != g_code_epoch && !r.still_valid_slow()) {
        form_inner_walk(r, in.expr, FORM_WALK_FROM | in.walk_pos, true);
        return;
    }
    ++r.pc;
}

// An I_OPEN (the instruction r.pc of the run under way): the halt
// polled and the native stack looked at, the word's value pushed and its frame opened (the walk
// raises stack-overflow there); false, nothing of it done, when the word holds no value the node
// was made for.
// An I_OPEN of a native's or action's call (K_NCALL; ip, of the run act under way) as
// form_open_call makes it, from the instruction loop with no FormRun: the halt polled, the
// native stack looked at, the word's value read and its frame opened; false, nothing done, for
// the walk to take the whole expression.
[[gnu::noinline]] bool form_open_native(FormAct* act, const FormIns* ip) {
    interp_poll_halt();
    {
        char probe;
        if (reinterpret_cast<uintptr_t>(&probe) < g_guard_floor) [[unlikely]] interp_check_native_stack();
    }
    uint32_t summary = 0;
    const Cell* v = form_word(act->cells, act->nodes, act->words, ip->node, &summary);
    if (!v || !summary) return false;
    // (the room for its frame was looked for at the run's start)
    Cell* f = g_stack.top;
    uint32_t leading = ip->leading;
    if (leading) {
        // its leading operands, checked by the typesets of the word's entry while it holds v,
        // else by v's own, each of them
        const FormWord& fw = act->words[ip->node];
        const Cell* typesets = form_entry_typesets(fw, v);
        uint32_t checks = typesets ? fw.arg_checks : ~0u;
        if (!typesets) typesets = form_native_typesets(v, summary);
        uint64_t types;
        if (!form_step_args(act, act->steps + ip->steps, leading, checks, typesets, f + 1, &types)) return false;
    }
    *f = *v;
    form_open_native_frame(act->words[ip->node], f, leading);
    return true;
}

[[gnu::noinline]] bool form_open_call(FormRun& r) {
    const FormIns* ip = r.ins + r.pc;
    // a native's: its leading operands too
    if (r.nodes[ip->node].kind == K_NCALL) return form_open_native(r.act, ip);
    interp_poll_halt();
    {
        char probe;
        if (reinterpret_cast<uintptr_t>(&probe) < g_guard_floor) [[unlikely]] interp_check_native_stack();
    }
    r.refresh();
    ip = r.ins + r.pc;
    uint32_t summary = 0;
    const Cell* v = form_word(r.cells, r.nodes, r.words, ip->node, &summary);
    if (!v || !summary) return false;
    Rooted name(r.cells[r.words[ip->node].cell]);
    if (r.nodes[ip->node].kind == K_RCALL) return form_open_refine_call(r, ip->node, v, name.get());
    Cell* f = stack_push(v);
    if (r.nodes[ip->node].kind == K_CALL) open_function_frame(name.get(), function_context(f));
    else stack_mark_interp_native(name.get());
    return true;
}

// An I_INVOKE of a refinement call (in, of the run r under way; f its function cell), as
// form_invoke makes a call: a function's locals after its frame's slots, a native's refinements
// by their first arguments' offsets.
[[gnu::noinline]] void form_invoke_refine(FormRun& r, const FormIns& in, Cell* f) {
    FormNear near(r, in.expr);
    Rooted name(r.cells[r.words[in.node].cell]);
    const RefineLayout* l = form_refine_layout_at(r, in.node, f);
    if (!l) runtime_quit(RT_NO_SWITCH, 0);   // it held at I_OPEN
    if (f->is(T_FUNCTION)) {
        // (its refinements are in its frame already, which holds its slots: the library's first,
        // second and third have one, a function with a refinement more)
        form_make_call(f, name.get(), true, l->locals << SUMMARY_LOCALS_SHIFT, l->slots);
        return;
    }
    std::array<int32_t, MAX_REFINEMENTS> refs = NO_REFINEMENTS;
    for (uint32_t j = 0; j < l->refines; ++j) refs[l->refine_number[j] - 1] = l->refine_start[j];
    form_make_call(f, name.get(), false, 0, in.args, refs.data());
}

// An I_INVOKE of a native's, action's or routine's call (ip, of the run act under way; no
// refinement), as form_invoke makes it, from the instruction loop with no FormRun.
[[gnu::always_inline]] inline void form_invoke_native(FormAct* act, const FormIns* ip) {
    Cell* f = g_stack.arguments - 1;
    // its code and what it may run as its word's entry keeps them while the word holds this very
    // value, else judged by the value
    const FormWord& fw = act->words[ip->node];
    uint32_t n = ip->args;
    if (form_entry_typesets(fw, f)) {
        NativeFn code;
        std::memcpy(&code, fw.head, sizeof code);
        form_native_run(act, ip, f, n, code, fw.calm);
    } else {
        form_native_run(act, ip, f, n, native_table_code(f, f->type()), NCALM_JUDGE);
    }
}

// An I_INVOKE's call of the function! f (the instruction r.pc of the run under way; its frame
// open, its slots filled above it) that form_loop makes as I_CALL makes its call, by the form
// its code cell holds, switching to the callee's instructions: its slots and locals in *callee;
// fn null for form_invoke's way (calls traced, no form in the code cell, no room for the locals,
// the library's first, second or third, which that way may take without its call).
[[gnu::noinline]] FormCallee form_invoke_callee(FormRun& r, const Cell* f) {
    FormCallee callee;
    const FormIns& in = r.ins[r.pc];
    if (g_interp.trace_run || !node_series(fn_more(f))->cell_at(MORE_CODE)->is(T_BLOCK)) return callee;
    uint32_t slots, locals;
    if (in.refine) {
        const RefineLayout* l = form_refine_layout_at(r, in.node, f);
        if (!l) return callee;
        slots = l->slots;
        locals = l->locals;
    } else {
        slots = in.args;
        locals = (plain_call_summary(f, T_FUNCTION) >> SUMMARY_LOCALS_SHIFT) & SUMMARY_LOCALS_MASK;
    }
    if ((slots == 1 && (f->header & FUNC_FLAG_LIBRARY)) || !form_has_room(g_calls.top, g_stack.top, 0, locals))
        return callee;
    callee.fn = f;
    callee.slots = slots;
    callee.locals = locals;
    return callee;
}

// An I_INVOKE (the instruction r.pc of the run under way): the call whose frame is on top made
// with its arguments (form_make_call), with the expression as the current code, its result
// replacing its function cell.
[[gnu::noinline]] void form_invoke(FormRun& r) {
    const FormIns* ip = r.ins + r.pc;
    Cell* f = g_stack.arguments - 1;
    if (!ip->refine && !f->is(T_FUNCTION)) [[likely]] {
        form_invoke_native(r.act, ip);
        r.refresh();
        return;
    }
    const FormIns in = *ip;
    if (in.refine) [[unlikely]] {
        form_invoke_refine(r, in, f);
    } else {
        FormNear near(r, in.expr);
        Rooted name(r.cells[r.words[in.node].cell]);
        bool function = f->is(T_FUNCTION);
        form_make_call(f, name.get(), function, function ? plain_call_summary(f, T_FUNCTION) : 0, in.args);
    }
    r.refresh();
}

// The body of an I_INVOKE's function f walked (form_invoke_callee took the call, its frame made
// up to its locals, and its form did not run it: out of date or no room), as run_function_body
// walks it from a compiled body, then its frame dropped and its result in its function cell.
[[gnu::noinline]] void form_invoke_walk(FormRun& r, Cell* f) {
    {
        FormNear near(r, r.ins[r.pc].expr);
        Cell body = function_body(f);
        if (!body.is(T_BLOCK)) stack_set_result(&g_unset_cell);
        else eval_function_body<false>(&body, f->header & FUNC_FLAG_LIBRARY, g_calls.top);
        ++g_code_epoch;
        unwind_frame(false, true);
        f[0] = g_stack.top[-1];
        g_stack.top = f + 1;
    }
    r.refresh();
}

// The more-block cell of fn that holds no form yet: the first untraced call is walked, the
// second compiles; a form left to the walk's calls (false) is made again the same way, this call
// coming from a compiled body or a native. The cell holding the form made, else null.
[[gnu::noinline]] Cell* form_make(Cell* fn) {
    Cell* st = node_series(fn_more(fn))->cell_at(MORE_CODE);
    if (!st->is(T_INTEGER) && !st->is(T_UNSET) && !st->is(T_LOGIC)) return nullptr;
    if (!st->is(T_INTEGER) || cell_integer(st) < 1) {
        *st = make_integer(1);
        return nullptr;
    }
    bool made = form_compile(fn);
    // making it allocates: a collection may have moved what the runs under way hold; and the
    // forms that call fn take its form from their words read again (g_word_changes)
    ++g_code_epoch;
    ++g_word_changes;
    if (!made) {
        *node_series(fn_more(fn))->cell_at(MORE_CODE) = make_none();
        return nullptr;
    }
    return node_series(fn_more(fn))->cell_at(MORE_CODE);
}

// A function's form dropped from its code cell: the word entries that keep it for their calls
// (FormWord::more and head, which a call then takes without looking at the code cell) are read
// again before any form uses them, as after the making of a form.
inline void form_dropped() {
    ++g_code_epoch;
    ++g_word_changes;
}

// Pushes the run of fn's body by its form (st: fn's more-block cell 2) and returns it: null,
// having run nothing, when the function has no form that is up to date (or no room for one), the
// body then being the walk's. The second untraced call compiles the form.
template <bool from_form>
[[gnu::always_inline]] inline FormAct* form_push_run_head(Cell* fn, Cell* st, FormHead* h, const CallFrame* marked_top,
                                                          Cell* top, Cell* args, bool from_native = false,
                                                          FormAct* next = nullptr);
template <bool from_form>
[[gnu::always_inline]] inline FormAct* form_push_run(Cell* fn, Cell* st, const CallFrame* marked_top,
                                                     Cell* top, Cell* args, bool from_native = false) {
    if (!st->is(T_BLOCK)) [[unlikely]] {
        if (!(st = form_make(fn))) return nullptr;
    }
    return form_push_run_head<from_form>(fn, st, form_head(series_node(st)), marked_top, top, args, from_native);
}
// form_push_run with the head of the form st holds. from_native: the call comes from a native's
// C++ (call_with_args). next: s_runs + s_runs_top when the caller has it at hand (the run under
// way in form_loop is the innermost: its callee's run goes just above it).
template <bool from_form>
[[gnu::always_inline]] inline FormAct* form_push_run_head(Cell* fn, Cell* st, FormHead* h, const CallFrame* marked_top,
                                                          Cell* top, Cell* args, bool from_native, FormAct* next) {
    // (read once: the stores below could alias it for all the compiler knows, and nothing here
    // moves it)
    const uint32_t epoch = g_code_epoch;
    // An entry from elsewhere finds the epoch moved: it compares the copies with the code when a
    // series the form was made of was edited since they last equalled it, and reads the words
    // again when what it keeps of them may have changed. From a native (a sort's comparison
    // function, a change handler, an actor) that costs less than the walk of the body, which is
    // all the native would run otherwise; so does an entry from the walk that finds no code
    // edited (the comparison of the form's context, body and edit count only). One that must
    // compare the copies may cost more than the few cells the body runs: a function called
    // mostly so from the walk is left to the walk's calls (false in its code cell), its form made
    // again by the next call from a compiled body or a native (a library function the start-up
    // walks often, then called by a program's loop body).
    if constexpr (from_form) {
        ++h->inside;
    } else if (from_native || h->changes == g_code_changes) {
        ++h->inside;
    } else if (++h->outside >= 64 && h->outside > h->inside) [[unlikely]] {
        *st = make_logic(false);
        form_dropped();
        return nullptr;
    }
    if (h->epoch != epoch) [[unlikely]] {
        Node form = series_node(st);
        if (!form_matches(form, fn)) {
            // out of date: dropped, the body walked; a later call compiles it again
            *st = make_integer(0);
            form_dropped();
            return nullptr;
        }
        h->epoch = epoch;
        // the words read as of this epoch too: with the form's epoch the present one, its words
        // stamp is then the present epoch and cycle (a collection moves the epoch; a form just
        // made has an epoch of the past), so that an up-to-date form's words need no look
        form_check_words(form);
    }
    // a form's run grows no C++ stack, but the calls out it makes do: with the native stack low
    // the walk takes the body and raises stack-overflow where it does. (The room for one frame
    // more also leaves room in s_runs: see FORM_MAX_RUNS.)
    if (reinterpret_cast<const char*>(marked_top) + h->room_frame_bytes >= reinterpret_cast<char*>(g_calls.limit) ||
        reinterpret_cast<char*>(top) + h->room_cell_bytes >= reinterpret_cast<char*>(g_stack.limit) ||
        (!from_form && form_native_stack_low())) [[unlikely]]
        return nullptr;
    uint32_t at = s_runs_top++;
    s_run_forms[at] = *st;
    FormAct* act = next ? next : s_runs + at;
    act->fn = fn;
    act->slots = args;
    act->body_base = top;
    act->marked_top = marked_top;
    act->epoch = epoch;
    act->held = s_held_top;
    std::memcpy(reinterpret_cast<char*>(act) + FORM_ADDRESSES_AT, h->addresses, sizeof h->addresses);
    return act;
}

// A conditional native's condition of type t refused as take_plain_arg refuses it (fn: the
// native, summary: its call summary)
inline bool cond_refused(const Cell* fn, uint32_t summary, TypeId t) {
    return (summary & SUMMARY_FIRST_ANY_TYPE) ? (NOT_ANY_TYPE >> t) & 1
           : (summary & SUMMARY_ANY_VALUE)    ? t == T_UNSET
                                              : !typeset_has(cache_entry(fn, 0), t);
}

// The run of a function called from a form whose word entry keeps no form up to date for it
// (the function has none yet, or its code cell holds another): form_push_run with the form its
// code cell holds, if any; out of line, as a call takes it rarely.
[[gnu::noinline]] FormAct* form_push_callee_run(Cell* f, const CallFrame* marked_top, Cell* top, Cell* args) {
    Cell* st = node_series(fn_more(f))->cell_at(MORE_CODE);
    if (!st->is(T_BLOCK) && (st->is(T_NONE) || !function_body(f).is(T_BLOCK))) return nullptr;   // (false: made again)
    return form_push_run<true>(f, st, marked_top, top, args);
}

// An I_PUT (the instruction r.pc of the run under way, a reduce's): the value put into the
// reduce's target, the data top back to the body's base, and on with the next instruction while
// the form holds (a put that collected, or into a target that may be code, moves the code epoch:
// the form is compared with its code first); else the walk reduces the rest of the block from the
// position after the value, the run going on at the body's end.
[[gnu::noinline]] void form_put(FormRun& r, const Cell* value) {
    const FormIns in = r.ins[r.pc];
    uint32_t cycles = g_collector_cycles;
    ValueSink* sink = r.act->sink;
    sink->put(value);
    g_stack.top = r.act->body_base;
    if (cycles != g_collector_cycles || sink->code_target) ++g_code_epoch;
    ++r.pc;
    if (r.act->epoch == g_code_epoch || r.still_valid_slow()) return;
    int32_t x = in.expr;
    {
        Rooted block(*r.ref_of(form_exprs(r.head())[x].sid));
        walk_reduce_rest(block.get(), in.walk_pos, r.act->body_base, -1, 0, r.act->sink);
    }
    ++g_code_epoch;
    r.refresh();
    r.pc = form_exprs(r.head())[x].end;
}

// The loop whose body's round is under way by run_block_form: its step between two rounds (none:
// the native takes every step itself), 1 + the index of the round's run (0: none) and the code
// epoch at the round's start.
LoopStep s_round = {nullptr, nullptr};
uint32_t s_round_at = 0, s_round_epoch = 0;
// The phase (WhilePhase) of the while loop whose form's run is under way (run_while_form), which
// its I_WHILE_TEST and I_WHILE_NEXT set; the enclosing loop's given back after the run.
uint8_t* s_while_phase = nullptr;

// The start of the loop's run act at its first instruction, an I_PLAIN_ROUNDS, the loop's flag
// off clear (a while's run; a loop body's with its step given, none over a block of values): its rounds run (plain_rounds), and the instruction the run goes on at: the value that
// ended them pushed, or the round's eval frame written as the next round opens it (the data top
// at the body's base) for the expression the table did not take; 1 when they do not resolve.
[[gnu::noinline]] int32_t plain_rounds_at(FormAct* act, uint8_t* off) {
    const FormIns* ip = act->ins;
    Cell v;
    bool ended;
    int32_t at = plain_rounds(PlainRun{act->cells, act->steps, ip, s_while_phase, &s_round, off,
                                       &act->head->inside, int32_t(act->head->n_ins) - 1},
                              &v, ended);
    if (at < 0) return 1;
    if (ended) {
        *g_stack.top = v;
        ++g_stack.top;
    } else {
        CallFrame* m = g_calls.top - 1;
        m->header = g_body_eval_header;
        m->word_ctx = 0;
        m->func_ctx = 0;
        m->saved_fp = 0;
        g_stack.top = act->body_base;
    }
    return at;
}

// An I_OP's operator (in) computed at once on two integer! values (INT_LIVE: its word's entry
// keeps the operator it was made for, which its cell still holds), the result in left:
// infix_compute's results; false, touching nothing, for an overflow, other values, or an operator
// not so marked (the general way then reads the word as it stands).
[[gnu::always_inline]] inline bool form_int_op_at(const FormAct* act, const FormIns* in, Cell* left) {
    uint8_t op = in->int_op;
    if (!(op & INT_LIVE) || !left->is(T_INTEGER)) return false;
    // the cell still holds the operator the entry kept (a store may have missed the count:
    // form_entry_holds)
    const FormWord* fw = act->words + in->op_node;
    const Cell* v;
    std::memcpy(&v, fw->value, sizeof v);
    if (!form_entry_holds(fw, v)) [[unlikely]] return false;
    int32_t y;
    if (op & INT_LITERAL) [[likely]] {
        y = in->literal;
    } else {
        const Cell* r = form_ins_value(act, in);
        if (!r || !r->is(T_INTEGER)) return false;
        y = integer_get_cell(r);
    }
    return int_op_compute(op, integer_get_cell(left), y, left);
}

// An I_OP's operator (in) computed inline on the value v by infix_compute (out of line: the
// common case, two integers, is form_int_op_at's); false, v untouched, where it declines.
[[gnu::noinline]] bool form_op_compute(const FormAct* act, const FormIns* in, Cell* v) {
    const Cell* op;
    int32_t sel = form_op_in(act, in->op_node, &op);
    const Cell* rv = sel >= 0 ? form_ins_value(act, in) : nullptr;
    return rv && infix_compute(sel, v, rv);
}

// The end of the run under way (r), its result in its frame's result cell: the caller's run goes
// on where it was; true when that run was the first of this form_run.
inline bool form_run_ended(FormRun& r, uint32_t first) {
    g_stack.top = g_stack.arguments + 1;   // after a return the result cell lies at the top
    --s_runs_top;
    if (r.at == first) return true;
    r.enter(r.at - 1);
    r.pc = int32_t(r.act->resume - r.ins);
    if (r.act->resume->op == I_INVOKE) {
        // an I_INVOKE's call (which goes on after the I_INVOKE, having no I_CALL_END): the
        // function's frame dropped as I_CALL_END drops it, then on as after the I_INVOKE
        const FormIns in = *r.act->resume;
        Cell* f = g_stack.arguments - 1;
        unwind_frame(false, true);
        f[0] = f[1];
        g_stack.top = f + 1;
        if (r.act->epoch != g_code_epoch && !r.still_valid_slow()) form_walk(r, in.expr, FORM_WALK_FROM | in.walk_pos);
        else ++r.pc;
    }
    return false;
}

// The instructions of the runs from s_runs[first] on, until that run's body ends. The run under
// way, its program counter (ip) and its form's addresses live in locals; r receives them before
// anything is called that reads it (FORM_SAVE) and gives them back after (FORM_LOAD), and they
// are read again after anything that may have collected (FORM_REFRESH).
void form_loop(FormRun& r, uint32_t first) {
    // One label per instruction; each ends by going to the next instruction's label. `ip` stays
    // valid until something that may collect runs: its fields are read before.
    static const void* const labels[] = {
        &&i_push, &&i_paren, &&i_paren_end, &&i_call, &&i_call_end, &&i_cond, &&i_cond_end,
        &&i_jump, &&i_op, &&i_op_paren, &&i_op_paren_end, &&i_expr_end, &&i_reset, &&i_seq1,
        &&i_seq0, &&i_call1, &&i_seq1_end, &&i_set_push, &&i_set, &&i_ncall, &&i_return,
        &&i_any, &&i_step, &&i_any_test, &&i_any_done, &&i_rcall, &&i_open, &&i_arg, &&i_invoke,
        &&i_case_test, &&i_case_end, &&i_rarg, &&i_cond_open, &&i_cond_test, &&i_put, &&i_switch,
        &&i_switch_test, &&i_op_fn, &&i_paren_call1, &&i_push_op_set, &&i_while_test, &&i_while_next, &&i_loop_step,
        // I_PLAIN_ROUNDS runs where the loop's run starts (run_block_round); met here (a round
        // going back to the first instruction), it is I_RESET of the body's base: the data top
        // stands there already
        &&i_reset};
    static_assert(sizeof(labels) / sizeof(labels[0]) == I_LAST + 1);
    // the run under way (its form's addresses are read where needed: few values live across the
    // instructions, so that each keeps its own dispatch) and its program counter
    FormAct* act;
    const FormIns* ip;
    // a call whose arguments are on the stack: its word's entry, the function's value, its cell
    // (the arguments follow), their count and its locals
    const FormWord* fw;
    const Cell* v;
    Cell* f;
    uint32_t n, locals;
    // the header of the function frame a call opens (FormWord::call_header)
    uint32_t hdr;
    // where the result of the run that ends lies, and the call top just after its function's
    // frame (form_end)
    const Cell* end_at;
    CallFrame* end_top;
    // The data top, the current arguments and the call top, kept here and written through to
    // g_stack and g_calls at each change, so that whatever is called sees them: the loop reads
    // its own copies, never a value it has just stored (a load of a global just stored waits on
    // the store). They are read again after anything that ran other code (FORM_LOAD).
    Cell* top;
    Cell* args;
    CallFrame*& ctop = g_calls.top;
#define SET_TOP(x) (g_stack.top = top = (x))
#define SET_ARGS(x) (g_stack.arguments = args = (x))
#define SET_CTOP(x) (ctop = (x))
#define FORM_LOAD() (act = r.act, ip = r.ins + r.pc, top = g_stack.top, args = g_stack.arguments)
    // the run's addresses (and ip in them) read again after a collection, which renumbers them
#define FORM_REENTER()                                                                             \
    do {                                                                                           \
        if (act->cycles != g_collector_cycles) [[unlikely]] {                                      \
            int32_t pc_ = int32_t(ip - act->ins);                                                  \
            r.enter(uint32_t(act - s_runs));                                                       \
            act = r.act;                                                                           \
            ip = act->ins + pc_;                                                                   \
        }                                                                                          \
    } while (0)
    // the tops read again after a native's call made with the run's registers kept, and the run's
    // addresses after a collection
#define FORM_RELOAD_KEPT()                                                                         \
    do {                                                                                           \
        top = g_stack.top;                                                                         \
        args = g_stack.arguments;                                                                  \
        FORM_REENTER();                                                                            \
    } while (0)
    // stack_mark_frame_header and unwind_frame on the copies (the caller knows there is room)
#define FORM_MARK(hdr, ctx)                                                                        \
    do {                                                                                           \
        CallFrame* m_ = ctop;                                                                      \
        m_->header = (hdr);                                                                        \
        m_->saved_args = uint32_t(args - g_stack.bottom);                                          \
        m_->word_ctx = (ctx);                                                                      \
        m_->func_ctx = 0;                                                                          \
        m_->saved_fp = 0;                                                                          \
        SET_CTOP(m_ + 1);                                                                          \
        SET_ARGS(top);                                                                             \
    } while (0)
#define FORM_UNWIND(restore)                                                                       \
    do {                                                                                           \
        CallFrame* u_ = ctop - 1;                                                                  \
        SET_CTOP(u_);                                                                              \
        if ((restore) && u_->func_ctx) stack_context_frame_word(u_->func_ctx) = u_->saved_fp;      \
        SET_TOP(args + 1);                                                                         \
        SET_ARGS(g_stack.bottom + u_->saved_args);                                                 \
    } while (0)
    // stack_set_result: the value may lie in the cells dropped
#define FORM_SET_RESULT(value)                                                                     \
    do {                                                                                           \
        Cell r_ = *(value);                                                                        \
        SET_TOP(args + 1);                                                                         \
        *args = r_;                                                                                \
    } while (0)
#define FORM_PUSH(value)                                                                           \
    do {                                                                                           \
        *top = *(value);                                                                           \
        SET_TOP(top + 1);                                                                          \
    } while (0)
#define FORM_SAVE() (r.enter(uint32_t(act - s_runs)), r.pc = int32_t(ip - act->ins))
    // the walk from expression x (FORM_WALK or FORM_WALK_FROM | pos)
#define FORM_WALK_AT(x, how)                                                                       \
    do {                                                                                           \
        FORM_SAVE();                                                                               \
        form_walk(r, (x), (how));                                                                  \
        FORM_LOAD();                                                                               \
    } while (0)
    // the walk from within expression x, sets of its set-words still to store
#define FORM_WALK_SETS_AT(x, how, sets)                                                            \
    do {                                                                                           \
        FORM_SAVE();                                                                               \
        form_walk(r, (x), (how), (sets));                                                          \
        FORM_LOAD();                                                                               \
    } while (0)
    // after something ran: the next instruction when the form still holds, else the walk from pos
#define FORM_GO_ON(x, pos)                                                                         \
    do {                                                                                           \
        if (act->epoch != g_code_epoch) [[unlikely]] {                                             \
            int32_t x_ = (x), pos_ = (pos);                                                        \
            FORM_SAVE();                                                                           \
            bool ok_ = r.still_valid_slow();                                                       \
            FORM_LOAD();                                                                           \
            if (!ok_) {                                                                            \
                FORM_WALK_AT(x_, FORM_WALK_FROM | pos_);                                           \
                FORM_NEXT();                                                                       \
            }                                                                                      \
        }                                                                                          \
        ++ip;                                                                                      \
        FORM_NEXT();                                                                               \
    } while (0)
#define FORM_NEXT() goto* labels[ip->op]
    // The call of a function! whose value lies in its cell f (fw its word's entry, HDR its frame's
    // header, FRAME_WORD its context's frame reference: form_frame_word_of f, or the entry's
    // where it holds f), its N arguments above it: the function's frame, as function_body_prologue leaves
    // it (the return mark unless the function is a library one, the context's frame reference
    // saved and set), LOCALS locals as none, then its body by its form when it has one up to date
    // (the body is then the block it was made of): the one the call's word entry keeps while the
    // function's code cell holds it (else call_other), or traced or walked (call_walk). A macro,
    // so that a call of a known count of arguments and locals has a copy of its own.
#define FORM_CALL_FRAME(N, LOCALS, HDR, FRAME_WORD)                                               \
    do {                                                                                           \
        Cell* base_ = f + 1;                                                                       \
        Cell* bottom_ = g_stack.bottom;                                                            \
        CallFrame* frame_ = ctop;                                                                  \
        frame_->header = (HDR);                                                                    \
        Node ctx_ = function_context(f);                                                           \
        uint32_t* fp_ = (FRAME_WORD);                                                              \
        frame_->saved_args = uint32_t(args - bottom_);                                             \
        frame_->word_ctx = fw->ctx;                                                                \
        frame_->func_ctx = ctx_;                                                                   \
        uint32_t saved_fp_ = 0;                                                                    \
        if (fp_) [[likely]] {                                                                      \
            saved_fp_ = *fp_;                                                                      \
            *fp_ = uint32_t(base_ - bottom_) + 1;                                                  \
        }                                                                                          \
        frame_->saved_fp = saved_fp_;                                                              \
        SET_CTOP(frame_ + 1);                                                                      \
        SET_ARGS(base_);                                                                           \
        Cell* t_ = base_ + (N);                                                                    \
        for (uint32_t k_ = (LOCALS); k_ > 0; --k_) *t_++ = make_none();                            \
        SET_TOP(t_);                                                                               \
        act->resume = ip + 1;                                                                      \
        /* (no run goes on while calls are traced: every entry to a run looks first, and a     */ \
        /* native that traces code switches tracing off again before it returns)               */ \
        /* the code cell that held the callee's form when the words were read holds it still: */ \
        /* a form leaves its code cell only where the words are read again (form_dropped) */     \
        Cell* st_;                                                                                 \
        std::memcpy(&st_, fw->more, sizeof st_);                                                   \
        if (!st_) [[unlikely]]                                                                     \
            goto call_other;                                                                       \
        FormHead* h_;                                                                              \
        std::memcpy(&h_, fw->head, sizeof h_);                                                     \
        FormAct* callee_ = form_push_run_head<true>(f, st_, h_, ctop, top, args, false, act + 1);  \
        if (!callee_) [[unlikely]]                                                                 \
            goto call_walk;                                                                        \
        /* its addresses were read just now */                                                    \
        callee_->frame_word = fp_;                                                                 \
        act = callee_;                                                                             \
        ip = act->ins;                                                                             \
        FORM_NEXT();                                                                               \
    } while (0)
    // a conditional's branch taken (1: the block after it, 2: the one at ip->next), or none as its
    // value and on at the instruction none_at (0: no block taken)
#define FORM_BRANCH(branch, none_at)                                                               \
    do {                                                                                           \
        if ((branch) == 0) {                                                                       \
            FORM_SET_RESULT(&g_none_cell);                                                         \
            ip = act->ins + (none_at);                                                             \
        } else {                                                                                   \
            ip = (branch) == 1 ? ip + 1 : act->ins + ip->next;                                     \
        }                                                                                          \
        FORM_NEXT();                                                                               \
    } while (0)
    FORM_LOAD();
    FORM_NEXT();

// I_PUSH's work: the operand's value pushed, or the expression walked when the form cannot give it
#define FORM_PUSH_OPERAND()                                                                        \
    do {                                                                                           \
        interp_poll_halt();                                                                        \
        const Cell* v = form_ins_value(act, ip);                                                   \
        if (!v) [[unlikely]] {                                                                     \
            FORM_WALK_AT(ip->expr, FORM_WALK);                                                     \
            FORM_NEXT();                                                                           \
        }                                                                                          \
        FORM_PUSH(v);                                                                              \
        ++ip;                                                                                      \
    } while (0)
i_push: {
    FORM_PUSH_OPERAND();
    FORM_NEXT();
}
i_push_op_set: {
    // I_PUSH, then its I_OP and its I_SET each made here when it takes its common way; the first
    // that does not is left to its own instruction, which finds the stack as the ones before left it
    interp_poll_halt();
    {
        // the operand a plain value (a word's through the value cell its entry keeps, or a frame
        // slot's), the operator computed inline on it, the store into a value cell its entry
        // keeps or a frame slot that holds no value of a function kind (the value computed is a
        // number or a logic!): the value stored without going through the stack, and with an
        // I_RESET next (the value dropped), that done too
        const FormIns* st = ip + 2;
        const Cell* l = ip->operand_entry ? form_entry_cell(act, ip->operand_entry)
                        : ip->kind == K_LOCAL ? act->slots + ip->value
                                              : nullptr;
        Cell* slot = st->operand_entry ? form_entry_cell(act, st->operand_entry)
                     : st->kind == K_LOCAL ? act->slots + st->value
                                           : nullptr;
        if (l && slot && !(((NOT_PLAIN_VALUE >> slot->type()) | (NOT_PLAIN_VALUE >> l->type())) & 1)) [[likely]] {
            Cell v = *l;
            bool done = form_int_op_at(act, ip + 1, &v);
            if (!done) done = form_op_compute(act, ip + 1, &v);
            if (done) [[likely]] {
                *slot = v;
                if (ip[3].op == I_RESET) {
                    ip += 3;
                    SET_TOP(ip->base == BASE_BODY ? act->body_base : ip->base == BASE_FRAME ? args : args + 1);
                } else {
                    FORM_PUSH(&v);
                    ip += 2;
                }
                ++ip;
                FORM_NEXT();
            }
        }
    }
    {
        const Cell* v = form_ins_value(act, ip);
        if (!v) [[unlikely]] {
            FORM_WALK_AT(ip->expr, FORM_WALK);
            FORM_NEXT();
        }
        FORM_PUSH(v);
        ++ip;
    }
    if (!form_int_op_at(act, ip, top - 1)) {
        const Cell* op;
        int32_t sel = form_op_in(act, ip->op_node, &op);
        const Cell* rv = sel >= 0 ? form_ins_value(act, ip) : nullptr;
        if (!rv || !infix_compute(sel, top - 1, rv)) [[unlikely]]
            FORM_NEXT();
    }
    ++ip;
    // the store into a frame slot or a word's value cell (I_SET's), neither the old value nor the
    // new one of a function kind (I_SET's way then moves nothing else)
    Cell* value = top - 1;
    Cell* slot = ip->kind == K_LOCAL ? act->slots + ip->value
                 : ip->kind == K_WORD ? form_word_set_target(act, ip)
                                      : nullptr;
    if (!slot || value->is(T_UNSET) ||
        (ip->kind != K_LOCAL && (((NOT_PLAIN_VALUE >> slot->type()) | (NOT_PLAIN_VALUE >> value->type())) & 1)))
        [[unlikely]]
        FORM_NEXT();
    *slot = *value;
    ++ip;
    FORM_NEXT();
}
i_paren:
    interp_poll_halt();
    FORM_MARK(g_body_eval_header, 0);
    ++ip;
    FORM_NEXT();
i_paren_call1:
    interp_poll_halt();
    FORM_MARK(g_body_eval_header, 0);
    ++ip;
    goto i_call1_polled;
i_paren_end:
    FORM_UNWIND(false);
    FORM_GO_ON(ip->expr, ip->walk_pos);
i_call: {
    // the function's value checked, its arguments computed (in place, above the data top) and
    // checked, then the call as eval_code_plain makes it; else the walk takes it, nothing of it
    // done
    // (the word's entry holds a summary only for a call of as many arguments, all evaluated)
    uint32_t summary;
    v = form_expr_word(act, ip, &summary);
    n = ip->args;
    locals = (summary >> SUMMARY_LOCALS_SHIFT) & SUMMARY_LOCALS_MASK;
    // the data stack never moves, and the collector sees the function cell pushed here
    f = top;
    bool ok = (summary & SUMMARY_ALL_EVAL) &&
              (!locals || form_has_room(ctop, top, 1, 4 + FORM_MAX_ARGS + locals));
    const FormStep* s = act->steps + ip->steps;
    for (uint32_t k = 0; ok && k < n; ++k, s += 1 + s->ops) {
        Cell* arg = f + 1 + k;
        ok = form_chain_in(act, s, arg) &&
             ((summary & SUMMARY_ANY_VALUE) ? !arg->is(T_UNSET) : typeset_has(cache_entry(v, k), arg->type()));
    }
    if (!ok) [[unlikely]] {
        FORM_WALK_AT(ip->expr, FORM_WALK);
        FORM_NEXT();
    }
    // the library's first, second or third on a series: its result without its call (nothing
    // runs, the epoch stays), then its I_CALL_END done
    if (n == 1 && library_pick_inline(v, f + 1, f)) {
        SET_TOP(f + 1);
        ++ip;
        FORM_GO_ON(ip->expr, ip->walk_pos);
    }
    *f = *v;
    fw = act->words + ip->node;
    hdr = form_call_header(fw->frame, f);
    goto call_frame;
}
i_call1: {
    // I_CALL of one argument that takes any value but unset, no locals; else as I_CALL (which
    // also reads the value of a word whose entry keeps none: its info is then 0)
    interp_poll_halt();
i_call1_polled:
    fw = act->words + ip->node;
    // (a call_header only for a function I_CALL1 takes: form_call1_header)
    if (!fw->call_header) [[unlikely]]
        goto i_call;
    std::memcpy(&v, fw->value, sizeof v);
    // (a value the entry no longer holds: I_CALL's way, form_word_stale)
    if (!form_entry_holds(fw, v)) [[unlikely]]
        goto i_call;
    n = 1;
    locals = 0;
    f = top;
    *f = *v;   // (the cells above the data top are free: the walk taking over ignores them)
    // (the inline case gives an integer! or logic!, never unset)
    if (!form_chain_inline(act->slots, act->steps + ip->steps, f + 1)) [[unlikely]] {
        if (!form_chain_general<false>(act->cells, act->slots, act->nodes, act->words, act->steps + ip->steps, f + 1) ||
            f[1].is(T_UNSET)) {
            FORM_WALK_AT(ip->expr, FORM_WALK);
            FORM_NEXT();
        }
    }
    FORM_CALL_FRAME(1, 0, fw->call_header, form_entry_frame_word(fw));
}
call_frame:
    FORM_CALL_FRAME(n, locals, hdr, form_frame_word_of(f));
call_other: {
    // a callee whose form the word's entry does not keep: the one its code cell holds, if any
    FormAct* callee = form_push_callee_run(f, ctop, top, args);
    if (callee) [[likely]] {
        callee->frame_word = form_frame_word_of(f);
        act = callee;
        ip = act->ins;
        FORM_NEXT();
    }
}
call_walk: {
    // the body traced or walked, as run_function_body<true> runs it (the function's frame just
    // below the call top)
    const CallFrame* marked_top = ctop;
    bool library = f->header & FUNC_FLAG_LIBRARY;
    ++ip;
    FORM_SAVE();
    if (g_interp.trace_run) {
        Cell name = act->cells[fw->cell];   // nothing ran since fw was read
        run_traced_function_body(f, &name, 0, library, marked_top);
        ++g_code_epoch;
    } else if (Cell body = function_body(f); !body.is(T_BLOCK)) {
        stack_set_result(&g_unset_cell);
    } else {
        eval_function_body<false>(&body, library, marked_top);
        ++g_code_epoch;
    }
    r.refresh();
    FORM_LOAD();
    FORM_NEXT();
}
i_ncall: {
    // the native's value and typesets its word's entry keeps, while its word holds that value
    // (else form_native_call reads it again), its arguments computed and checked, its frame
    // opened as eval_code_plain opens it (the room for it was looked for at the run's start) and
    // its code called (form_native_code); then the frame dropped, on the run's registers, and
    // the result in place of the function cell, its I_CALL_END done
    interp_poll_halt();
    fw = act->words + ip->node;
    const Cell* typesets;
    std::memcpy(&typesets, fw->more, sizeof typesets);
    std::memcpy(&v, fw->value, sizeof v);
    bool called;
    if (typesets && form_entry_holds(fw, v)) [[likely]] {
        uint64_t types;
        f = top;
        if (!form_native_args(act, ip, fw, typesets, f + 1, &types)) [[unlikely]] {
            FORM_WALK_AT(ip->expr, FORM_WALK);
            FORM_NEXT();
        }
        n = ip->args;
        NativeFn code;
        std::memcpy(&code, fw->head, sizeof code);
        *f = *v;
        CallFrame* frame = ctop;
        frame->header = FRAME_HDR_INTERP_NATIVE | fw->frame;
        frame->saved_args = uint32_t(args - g_stack.bottom);
        frame->word_ctx = fw->ctx;
        frame->func_ctx = 0;
        frame->saved_fp = 0;
        SET_CTOP(frame + 1);
        g_stack.arguments = f + 1;
        g_stack.top = f + 1 + n;
        form_native_code(act, ip, f, n, code, fw->calm, !(types & CODE_ARG_TYPES));
        // (the data stack never moves, and the loop's args are the caller's still)
        SET_CTOP(frame);
        g_stack.arguments = args;
        f[0] = f[1];
        SET_TOP(f + 1);
        called = true;
    } else {
        FORM_SAVE();
        called = form_native_call(act, ip);
        FORM_LOAD();
        if (!called) [[unlikely]] {
            FORM_WALK_AT(ip->expr, FORM_WALK);
            FORM_NEXT();
        }
    }
    FORM_REENTER();
    ++ip;   // its I_CALL_END, done
    FORM_GO_ON(ip->expr, ip->walk_pos);
}
i_rcall: {
    FORM_SAVE();
    FormCallee callee = form_rcall(r);
    FORM_LOAD();
    if (callee.fn) {
        // an I_RCALL's function!, its frame filled above the data top
        v = callee.fn;
        f = top;
        *f = *v;
        fw = act->words + ip->node;
        hdr = form_call_header(fw->frame, f);
        n = callee.slots;
        locals = callee.locals;
        goto call_frame;
    }
    FORM_NEXT();
}
i_open: {
    int32_t x = ip->expr;
    if (act->nodes[ip->node].kind == K_NCALL) [[likely]] {
        // a native's frame opened with the run's registers kept: here when its word's entry
        // keeps the value, which it still holds, and its summary (form_open_native's way)
        fw = act->words + ip->node;
        std::memcpy(&v, fw->value, sizeof v);
        char probe;
        if (v && fw->info && form_entry_holds(fw, v) && reinterpret_cast<uintptr_t>(&probe) >= g_guard_floor &&
            !g_halt_requested) [[likely]] {
            f = top;
            // its leading operands computed above the data top and checked, as I_NCALL's
            // arguments (nothing runs: a value it does not take is the walk's whole expression)
            if (uint32_t leading = ip->leading) {
                const Cell* typesets;
                std::memcpy(&typesets, fw->more, sizeof typesets);
                uint64_t types;
                if (!form_step_args(act, act->steps + ip->steps, leading, fw->arg_checks, typesets, f + 1, &types))
                    [[unlikely]] {
                    FORM_WALK_AT(x, FORM_WALK);
                    FORM_NEXT();
                }
            }
            *f = *v;
            SET_TOP(f + 1);
            FORM_MARK(FRAME_HDR_INTERP_NATIVE | fw->frame, fw->ctx);
            SET_TOP(f + 1 + ip->leading);
            ++ip;
            FORM_NEXT();
        }
        if (!form_open_native(act, ip)) [[unlikely]] {
            FORM_WALK_AT(x, FORM_WALK);
            FORM_NEXT();
        }
        top = g_stack.top;
        args = g_stack.arguments;
        ++ip;
        FORM_NEXT();
    }
    FORM_SAVE();
    bool opened = form_open_call(r);
    FORM_LOAD();
    if (!opened) [[unlikely]]
        FORM_WALK_AT(x, FORM_WALK);
    else
        ++ip;
    FORM_NEXT();
}
i_rarg:
    FORM_SAVE();
    form_refine_arg(r);
    FORM_LOAD();
    FORM_NEXT();
i_arg: {
    // the argument's value checked as the walk checks it (the call's value below its frame): by
    // the typesets of the call's word entry while the word holds that very native, action or
    // routine (an open call's entry for a function keeps none), else by the value's own
    const Cell* f = args - 1;
    const Cell* a = top - 1;
    const FormWord& aw = act->words[ip->node];
    const Cell* typesets;
    if (ip->quiet) std::memcpy(&typesets, aw.more, sizeof typesets);
    else typesets = form_entry_typesets(aw, f);
    bool refused;
    if (typesets) [[likely]] {
        refused = ((aw.arg_checks >> ip->args) & 1) && !typeset_has(typesets + ip->args, a->type());
    } else {
        uint32_t summary = plain_call_summary(f, f->type());
        refused = (summary & SUMMARY_ANY_VALUE) ? a->is(T_UNSET) : !typeset_has(cache_entry(f, ip->args), a->type());
    }
    if (refused) [[unlikely]] {
        // (the argument's set-words stored already)
        FORM_WALK_SETS_AT(ip->expr, FORM_WALK_FROM | ip->walk_pos, 0);
        FORM_NEXT();
    }
    ++ip;
    FORM_NEXT();
}
i_invoke:
    if (!ip->refine && !args[-1].is(T_FUNCTION)) [[likely]] {
        // a native's call made with the run's registers kept (as I_NCALL's): its addresses read
        // again after a collection
        form_invoke_native(act, ip);
        FORM_RELOAD_KEPT();
        FORM_GO_ON(ip->expr, ip->walk_pos);
    }
    // (the library's first, second and third, one slot each, left to form_invoke at once)
    if (args[-1].is(T_FUNCTION) && !(top == args + 1 && (args[-1].header & FUNC_FLAG_LIBRARY))) {
        // a function's body by its form, as I_CALL runs it: the frame I_OPEN opened made as
        // function_body_prologue makes it (the return mark unless the function is a library one,
        // the context's frame reference set: the frame saved the one before), the locals none
        FORM_SAVE();
        FormCallee callee = form_invoke_callee(r, args - 1);
        if (callee.fn) [[likely]] {
            f = args - 1;
            Cell* t = args + callee.slots;
            for (uint32_t k = callee.locals; k > 0; --k) *t++ = make_none();
            SET_TOP(t);
            if (!(f->header & FUNC_FLAG_LIBRARY)) ctop[-1].header |= FRAME_RETURN_MARK;
            uint32_t* fp = form_frame_word_of(f);
            if (fp) *fp = stack_frame_ref(args);
            // (its return goes on after this I_INVOKE, as after the I_CALL_END of an I_CALL)
            act->resume = ip;
            Cell* st = node_series(fn_more(f))->cell_at(MORE_CODE);
            FormAct* run = form_push_run_head<true>(f, st, form_head(series_node(st)), ctop, top, args, false, act + 1);
            if (run) [[likely]] {
                run->frame_word = fp;
                act = run;
                ip = act->ins;
                FORM_NEXT();
            }
            // out of date or no room: the body walked, as run_function_body walks it
            SET_TOP(args + callee.slots + callee.locals);
            FORM_SAVE();
            form_invoke_walk(r, f);
            FORM_LOAD();
            FORM_GO_ON(ip->expr, ip->walk_pos);
        }
        form_invoke(r);
        FORM_LOAD();
        FORM_GO_ON(ip->expr, ip->walk_pos);
    }
    FORM_SAVE();
    form_invoke(r);
    FORM_LOAD();
    FORM_GO_ON(ip->expr, ip->walk_pos);
i_call_end: {
    Cell* f = args - 1;
    FORM_UNWIND(true);
    f[0] = top[-1];
    SET_TOP(f + 1);
    FORM_GO_ON(ip->expr, ip->walk_pos);
}
i_cond: {
    // as eval_conditional takes literal blocks; else the walk takes it, nothing done. The
    // condition is computed where the conditional's frame takes it.
    interp_poll_halt();
    const FormWord* fw = act->words + ip->node;
    const FormStep* s = act->steps + ip->steps;
    const Cell* v;
    std::memcpy(&v, fw->value, sizeof v);
    Cell* f = top;
    Cell* cond = f + 1;
    int32_t branch;
    // CHAIN_COND: the entry kept a conditional whose condition takes any type, and the chain is
    // form_chain_inline's comparison, as the words were read (the entry then keeps its value)
    if ((s->marks & CHAIN_COND) && act->slots[s->value].is(T_INTEGER) && form_entry_holds(fw, v)) [[likely]] {
        // form_chain_inline's comparison, under a conditional whose condition takes any type: the
        // logic! it gives is refused by none and tested at once
        int32_t x = integer_get_cell(act->slots + s->value), y = s->literal;
        uint32_t truth = (uint32_t(s->marks) >> uint32_t((x > y) - (x < y) + 1)) & 1u;
        branch = truth ? ip->on_true : ip->on_false;
        // (the condition's cell is written only where the conditional's frame is opened over it.
        // The block's own halt poll, skipped with its frame, would find what the poll above found:
        // nothing ran in between)
        const Cell* value;
        if ((ip->seq1_ends & branch) && (value = form_seq1_value(act, branch == 1 ? ip + 1 : act->ins + ip->next))) {
            end_at = value;
            goto form_end;
        }
        *cond = Cell{T_LOGIC, truth, 0, 0};
    } else {
        // (the word's entry keeps a summary only with its value; else the value is read again)
        uint32_t summary = fw->info;
        if (!((summary & SUMMARY_CONDITIONAL) && form_entry_holds(fw, v))) {
            FormWordValue w = form_word_in(act, ip->node);
            v = w.value;
            summary = w.info;
        }
        bool ok = (summary & SUMMARY_CONDITIONAL) && form_chain_in(act, s, cond);
        if (!ok && (summary & SUMMARY_CONDITIONAL)) [[unlikely]]
            ok = form_chain_text(act->cells, act->slots, act->nodes, act->words, s, cond);
        if (ok) {
            // (the word's entry holds a summary only for the native compiled: the branches are
            // the instruction's)
            TypeId t = cond->type();
            bool bad = cond_refused(v, summary, t);
            ok = !bad && !(t == T_UNSET && ip->either);
        }
        if (!ok) [[unlikely]] {
            FORM_WALK_AT(ip->expr, FORM_WALK);
            FORM_NEXT();
        }
        branch = truthy(cond) ? ip->on_true : ip->on_false;
    }
    if (ip->seq1_ends & branch) {
        // a block of one plain operand that ends the body (I_SEQ1_END): the conditional's frame
        // would be opened and dropped again with nothing run in between but a halt poll, which
        // finds no halt when none is requested now; its value is the body's result at once
        const FormIns* at = branch == 1 ? ip + 1 : act->ins + ip->next;
        if (!g_halt_requested) {
            if (const Cell* value = form_ins_value(act, at)) [[likely]] {
                end_at = value;
                goto form_end;
            }
        }
    }
    *f = *v;
    SET_TOP(f + 1);
    FORM_MARK(FRAME_HDR_INTERP_NATIVE | fw->frame, fw->ctx);
    SET_TOP(f + 2);
    FORM_BRANCH(branch, ip->target);
}
i_cond_open:
i_switch: {
    // as eval_conditional opens a conditional's frame before it takes the condition, and
    // eval_code_plain switch's before it takes the value; else the walk takes it, nothing done
    uint32_t summary;
    const Cell* v = form_expr_word(act, ip, &summary);
    if (ip->op == I_SWITCH ? !v || !form_switch_call(v, summary) : !(summary & SUMMARY_CONDITIONAL)) [[unlikely]] {
        FORM_WALK_AT(ip->expr, FORM_WALK);
        FORM_NEXT();
    }
    Cell* f = top;
    *f = *v;
    SET_TOP(f + 1);
    FORM_MARK(FRAME_HDR_INTERP_NATIVE | act->words[ip->node].frame, act->words[ip->node].ctx);
    ++ip;
    FORM_NEXT();
}
i_switch_test:
    FORM_SAVE();
    form_switch_test(r);
    FORM_LOAD();
    FORM_NEXT();
i_cond_test: {
    // the condition (the frame's first cell) checked as take_plain_arg checks it, then an op!
    // after the blocks looked for as eval_conditional looks (it would take the last block: the
    // walk's general path); the branch taken as I_COND takes it
    const Cell* f = args - 1;
    Cell* cond = args;
    uint32_t summary = plain_call_summary(f, T_NATIVE);
    TypeId t = cond->type();
    bool bad = cond_refused(f, summary, t);
    if (bad || (t == T_UNSET && ip->either) ||
        (ip->follows_at && form_op_follows(act->cells + ip->copy + ip->follows_at))) [[unlikely]] {
        FORM_WALK_AT(ip->expr, FORM_WALK_FROM | ip->walk_pos);
        FORM_NEXT();
    }
    int32_t branch = truthy(cond) ? ip->on_true : ip->on_false;
    SET_TOP(args + 1);
    FORM_BRANCH(branch, ip->skip);
}
i_cond_end: {
    // the block's last value is on top
    Cell* last = top - 1;
    Cell* f = args - 1;
    FORM_UNWIND(false);
    if (ip->ends_body && act->epoch == g_code_epoch) [[likely]] {
        // the I_RETURN that follows, done from here (the cell above the data top stays as it is
        // until form_end has read it)
        end_at = last;
        goto form_end;
    }
    f[0] = *last;
    SET_TOP(f + 1);
    FORM_GO_ON(ip->expr, ip->walk_pos);
}
i_jump:
    ip = act->ins + ip->target;
    FORM_NEXT();
i_op: {
    if (form_int_op_at(act, ip, top - 1)) [[likely]] {
        ++ip;
        FORM_NEXT();
    }
    const Cell* op;
    int32_t sel = form_op_in(act, ip->op_node, &op);
    const Cell* rv =
        sel >= 0 ? form_ins_value(act, ip) : nullptr;
    if (rv && infix_compute(sel, top - 1, rv)) [[likely]] {
        ++ip;
        FORM_NEXT();
    }
    if (rv && form_compare_text(sel, op, top - 1, rv)) {
        ++ip;
        FORM_NEXT();
    }
    // an operator called by its native or action (`/`, `or`)
    if (sel == SEL_CALLED) rv = form_ins_value(act, ip);
    if (rv) {
        FORM_SAVE();
        bool done = form_op_other(r, op, sel, rv);
        FORM_LOAD();
        if (done) FORM_NEXT();
    }
    // the walk from this operator on; from the expression's start when nothing of it ran
    FORM_WALK_AT(ip->expr, ip->ran ? FORM_WALK_FROM | ip->op_pos : FORM_WALK);
    FORM_NEXT();
}
i_op_fn: {
    // the library's modulo on two integers computed here, as form_op_function would (nothing runs,
    // the run's registers stay as they are); anything else by form_op_rest
    const Cell* op = form_word_in(act, ip->op_node).value;
    const Cell* rv = op && op->is(T_OP) ? form_ins_value(act, ip) : nullptr;
    if (rv && modulo_integer_inline(op, top - 1, rv, top - 1)) [[likely]] {
        ++ip;
        FORM_NEXT();
    }
    FORM_SAVE();
    form_op_rest(r);
    FORM_LOAD();
    FORM_NEXT();
}
i_op_paren: {
    // infix_operands with a paren operand: the left operand becomes the frame's first cell
    const Cell* op;
    const FormWord* ow = act->words + ip->op_node;
    int32_t sel = form_op_in(act, ip->op_node, &op);
    Cell* left = top - 1;
    // (an operator of SEL_CALLED takes its left operand as the walk's general call does, a
    // number too)
    if (sel == -1 || (!(sel >= 0 && (left->is(T_INTEGER) || left->is(T_FLOAT))) && !form_op_takes_left(ip, op, left)))
        [[unlikely]] {
        FORM_WALK_AT(ip->expr, ip->ran ? FORM_WALK_FROM | ip->op_pos : FORM_WALK);
        FORM_NEXT();
    }
    s_held[s_held_top] = *op;
    s_held_sel[s_held_top++] = sel;
    SET_TOP(left);
    FORM_MARK(FRAME_HDR_INTERP_NATIVE | ow->frame, ow->ctx);
    SET_TOP(left + 1);
    ++ip;
    FORM_NEXT();
}
i_op_paren_end: {
    Cell* left = args;
    int32_t sel = s_held_sel[s_held_top - 1];
    if (sel < 0 || !infix_compute(sel, left, left + 1)) [[unlikely]] {
        const FormIns copy = *ip;
        FORM_SAVE();
        form_op_native(r, copy, left);
        r.refresh();   // the native may have collected
        FORM_LOAD();
    }
    --s_held_top;
    if (ip->ends_body && act->epoch == g_code_epoch) [[likely]] {
        // the I_COND_END that follows, ending the body: its block's value is this one. The
        // operator's frame and the conditional's just below it dropped at once (form_end sets
        // the data top)
        // (the tops stored where the run ends: form_end_frames)
        end_at = left;
        end_top = ctop - 2;
        args = g_stack.bottom + end_top->saved_args;
        goto form_end_frames;
    }
    FORM_UNWIND(false);
    FORM_GO_ON(ip->expr, ip->walk_pos);
}
i_expr_end:
    if (form_word_op_follows(act->cells, act->nodes, act->words, ip->copy + ip->walk_pos, ip->word_node))
        FORM_WALK_AT(ip->expr, ip->ran ? FORM_WALK_FROM | ip->walk_pos : FORM_WALK);
    else
        ++ip;
    FORM_NEXT();
i_reset:
    SET_TOP(ip->base == BASE_BODY ? act->body_base : ip->base == BASE_FRAME ? args : args + 1);
    ++ip;
    FORM_NEXT();
i_seq1: {
    // eval_one_plain's case
    const Cell* v = form_ins_value(act, ip);
    int32_t next = ip->next;
    if (v) [[likely]] {
        interp_poll_halt();
        if (ip->to_result) FORM_SET_RESULT(v);
        else FORM_PUSH(v);
    } else {
        bool to_result = ip->to_result;
        FORM_SAVE();
        Cell block = *r.ref_of(ip->sid);
        if (to_result) eval_pushed<true>(&block);
        else eval_pushed<false>(&block);
        ++g_code_epoch;
        r.refresh();
        FORM_LOAD();
    }
    ip = act->ins + next;
    FORM_NEXT();
}
i_seq1_end: {
    // an I_SEQ1 whose value becomes the conditional's and, the conditional ending the body, the
    // body's result (as I_COND_END with its flag does: nothing ran since the conditional started,
    // so the form holds as it did there); the plain I_SEQ1 when the operand is not plain
    const Cell* v = form_ins_value(act, ip);
    if (!v) [[unlikely]]
        goto i_seq1;
    interp_poll_halt();
    end_at = v;
    FORM_UNWIND(false);
    goto form_end;
}
i_seq0:
    if (ip->to_result) FORM_SET_RESULT(&g_unset_cell);
    else FORM_PUSH(&g_unset_cell);
    ++ip;
    FORM_NEXT();
i_set_push: {
    const Cell* w = act->cells + ip->copy + ip->value;
    for (uint32_t k = 0; k < ip->args; ++k) top[k] = w[k];
    SET_TOP(top + ip->args);
    ++ip;
    FORM_NEXT();
}
i_set: {
    // the walk's set-word case: need-value for an unset value, then the store
    Cell* value = top - 1;
    Cell* slot = value->is(T_UNSET) ? nullptr
                 : ip->kind == K_LOCAL ? act->slots + ip->value
                 : ip->kind == K_WORD  ? form_word_set_target(act, ip)
                                       : form_set_path_target(act->cells + ip->copy + ip->value);
    if (!slot) [[unlikely]] {
        if (ip->pushed) FORM_WALK_SETS_AT(ip->expr, FORM_WALK_FROM | ip->end_pos, ip->pending + 1);
        else if (ip->kind == K_PATH) FORM_WALK_SETS_AT(ip->expr, FORM_WALK_FROM | ip->end_pos, SETS_PATH);
        else FORM_WALK_AT(ip->expr, FORM_WALK);
        FORM_NEXT();
    }
    // a word that held or now holds a function or an operator: what the forms' word entries
    // derived from it changes, as when other code stores it (the code epoch moves, and the count
    // of word changes)
    bool kinds = ip->kind != K_LOCAL && (((NOT_PLAIN_VALUE >> slot->type()) | (NOT_PLAIN_VALUE >> value->type())) & 1);
    // a value of a function kind stored (the only store that can make the word after the
    // expression an op!: I_EXPR_END found none there before this expression's stores)
    bool stored_kind = (NOT_PLAIN_VALUE >> value->type()) & 1;
    // (a word of a function's frame: no form's entry keeps anything of its value, which a run
    // reads at each use, so the count stays, as the walk's store into a frame leaves it)
    if (kinds && !(ip->kind == K_WORD && context_on_stack(word_context(act->cells + ip->copy + ip->value))))
        [[unlikely]] word_store_note(slot, value);
    *slot = *value;
    if (ip->pushed) {
        value[-1] = *value;
        SET_TOP(value);
    }
    if (kinds) [[unlikely]] {
        ++g_code_epoch;
        FORM_SAVE();
        bool ok = r.still_valid_slow();
        FORM_LOAD();
        if (!ok) {
            FORM_WALK_SETS_AT(ip->expr, FORM_WALK_FROM | ip->end_pos, ip->pending);
            FORM_NEXT();
        }
    }
    // an op! after the expression takes the value stored on (the walk's infix after a store)
    if (ip->follows && stored_kind && form_op_follows(act->cells + ip->copy + ip->end_pos)) [[unlikely]] {
        FORM_WALK_SETS_AT(ip->expr, FORM_WALK_FROM | ip->end_pos, ip->pending);
        FORM_NEXT();
    }
    ++ip;
    FORM_NEXT();
}
i_any: {
    // as eval_code_plain calls the native: its block taken as the argument (an op! after it
    // would take the block: the walk's), the native's frame opened; the block's expressions
    // follow as the native evaluates them
    // (the word's entry holds a summary only for the native called as the form calls it:
    // form_word_info)
    uint32_t summary;
    const Cell* v = form_expr_word(act, ip, &summary);
    if (!summary || (ip->follows && form_op_follows(act->cells + ip->copy + ip->walk_pos))) [[unlikely]] {
        FORM_WALK_AT(ip->expr, FORM_WALK);
        FORM_NEXT();
    }
    Cell* f = top;
    *f = *v;
    SET_TOP(f + 1);
    FORM_MARK(FRAME_HDR_INTERP_NATIVE | act->words[ip->node].frame, act->words[ip->node].ctx);
    f[1] = act->cells[ip->copy + ip->walk_pos - 1];
    SET_TOP(f + 2);
    if (ip->empty) {
        f[1] = make_none();
        ip = act->ins + ip->next;
        FORM_NEXT();
    }
    // the first expression's I_STEP (which follows a block that has one) done here
    FORM_MARK(g_body_eval_header, 0);
    ip += 2;
    FORM_NEXT();
}
i_step:
    // eval_step's frame
    FORM_MARK(g_body_eval_header, 0);
    ++ip;
    FORM_NEXT();
i_any_test: {
    // the step's frame dropped, its value left pushed above the native's argument
    Cell v = top[-1];
    bool t = truthy(&v);
    if (t == bool(ip->all) && !ip->last) {
        FORM_UNWIND(false);
        SET_TOP(top - 1);
        if (ip->all) *args = v;
        ++ip;
        FORM_NEXT();
    }
    // decided, or the last step: the native's result, and its I_ANY_DONE at once (the step's
    // frame and the native's dropped together, the result in place of its function cell)
    Cell result = t == bool(ip->all) ? (ip->all ? v : g_none_cell) : (ip->all ? g_none_cell : v);
    CallFrame* u = ctop - 2;
    Cell* f = g_stack.bottom + ctop[-1].saved_args - 1;
    SET_CTOP(u);
    SET_ARGS(g_stack.bottom + u->saved_args);
    *f = result;
    SET_TOP(f + 1);
    ip = act->ins + ip->next;
    FORM_GO_ON(ip->expr, ip->walk_pos);
}
i_case_test: {
    // the step's frame dropped, the condition's value left pushed above the native's argument
    Cell v = top[-1];
    FORM_UNWIND(false);
    if (v.is(T_UNSET)) [[unlikely]] {
        // the walk raises it where the native does
        FORM_SAVE();
        form_case_walk(r);
        FORM_LOAD();
        FORM_NEXT();
    }
    SET_TOP(top - 1);
    if (truthy(&v)) {
        ++ip;
    } else if (ip->last) {
        *args = make_none();
        ip = act->ins + ip->next;
    } else {
        ip = act->ins + ip->skip;
    }
    FORM_NEXT();
}
i_case_end: {
    // the branch's frame dropped, its value the native's result
    FORM_UNWIND(false);
    Cell v = top[-1];
    SET_TOP(top - 1);
    *args = v;
    ip = act->ins + ip->next;
    FORM_NEXT();
}
i_any_done: {
    Cell v = *args;
    Cell* f = args - 1;
    FORM_UNWIND(false);
    f[0] = v;
    SET_TOP(f + 1);
    FORM_GO_ON(ip->expr, ip->walk_pos);
}
    // the eval frame of a loop's round (the run's own, on top) as the next round opens it
#define FORM_ROUND_FRAME()                                                                         \
    do {                                                                                           \
        CallFrame* m_ = ctop - 1;                                                                  \
        m_->header = g_body_eval_header;                                                           \
        m_->word_ctx = 0;                                                                          \
        m_->func_ctx = 0;                                                                          \
        m_->saved_fp = 0;                                                                          \
        SET_TOP(act->body_base);                                                                   \
    } while (0)
i_loop_step: {
    // a loop body's round that ran nothing but forms and calm natives (the epoch as at the
    // round's start), no halt requested, the run the loop's own: the loop's step taken here (over
    // a block: loop_block_step_inline; another given the round's value), and the next round in
    // the same run, the round's value dropped with the data emptied; anything else (a step that
    // declines changes nothing) ends the run at the I_RETURN after it, the loop taking the step
    if (first + 1 == s_round_at && act == s_runs + first && g_code_epoch == s_round_epoch && !g_halt_requested)
        [[unlikely]] {
        LoopBlockStep* b = s_round.block;
        if (b ? loop_block_step_inline(*b) : s_round.next(s_round.state, ip->to_result ? top - 1 : args)) [[likely]] {
            FORM_ROUND_FRAME();
            ++act->head->inside;
            ip = act->ins;
            FORM_NEXT();
        }
        // a step that declined may have collected (a map's text key copied)
        FORM_REENTER();
    }
    ++ip;
    FORM_NEXT();
}
i_while_test: {
    // (the run under way is the loop's own: a while's form is never a callee)
    Cell* v = top - 1;
    if (!(v->is(T_LOGIC) && logic_get(v)) && (v->is(T_UNSET) || !truthy(v))) {
        ip = act->ins + ip->target;
        FORM_NEXT();
    }
    if (act->epoch != g_code_epoch || g_halt_requested) [[unlikely]] {
        *s_while_phase = WHILE_TO_BODY;
        end_at = &g_unset_cell;
        goto form_end;
    }
    *s_while_phase = WHILE_BODY;
    FORM_ROUND_FRAME();
    ++ip;
    FORM_NEXT();
}
i_while_next:
    if (act->epoch != g_code_epoch || g_halt_requested) [[unlikely]] {
        *s_while_phase = WHILE_TO_COND;
        end_at = &g_unset_cell;
        goto form_end;
    }
    *s_while_phase = WHILE_COND;
    FORM_ROUND_FRAME();
    ip = act->ins;
    FORM_NEXT();
i_put:
    FORM_SAVE();
    form_put(r, top - 1);
    FORM_LOAD();
    FORM_NEXT();
i_return:
    end_at = ip->to_result ? top - 1 : args;
form_end:
    end_top = ctop;
form_end_frames: {
    // the run ends with its result at end_at (a cell that nothing writes before it is read here),
    // which goes into its frame's result cell (args); end_top: the call top just after the
    // function's frame, args its arguments (frames above it dropped, the globals not yet stored)
    Cell* result = args;
    --s_runs_top;
    if (act == s_runs + first) {
        SET_CTOP(end_top);
        SET_ARGS(result);
        *result = *end_at;
        SET_TOP(result + 1);   // after a return the result cell lies at the top
        return;
    }
    // the run under way is the innermost: its caller's lies just below it and goes on at the
    // I_CALL_END of the call, done here: the function's frame dropped, the result in the
    // function's cell
    --act;
    {
        // (FORM_UNWIND(true), the tops stored once; the result cell lies above the data top from
        // here, and is left as it is)
        CallFrame* u = end_top - 1;
        result[-1] = *end_at;
        if (act->epoch == g_code_epoch) [[likely]] {
            // nothing but forms ran since the caller's form was last found up to date, so nothing
            // collected either (a collection moves the epoch): its addresses hold, and so does the
            // address of the callee's frame reference kept at its call
            if (uint32_t* fp = act[1].frame_word) [[likely]] *fp = u->saved_fp;
            ip = act->resume + 1;
            // a paren made of the call alone ends with it: nothing runs between the two ends (its
            // I_PAREN_END done here, its frame just below the function's dropped with it, the
            // data top after the result either way)
            if (ip->op == I_PAREN_END) {
                --u;
                ++ip;
            }
            SET_CTOP(u);
            SET_TOP(result);
            SET_ARGS(g_stack.bottom + u->saved_args);
            FORM_NEXT();
        }
        if (u->func_ctx) [[likely]] stack_context_frame_word(u->func_ctx) = u->saved_fp;
        SET_CTOP(u);
        SET_TOP(result);
        SET_ARGS(g_stack.bottom + u->saved_args);
    }
    if (act->cycles != g_collector_cycles) [[unlikely]] {
        r.at = s_runs_top - 1;
        r.act = act;
        r.read_addresses();
    }
    ip = act->resume;
    FORM_GO_ON(ip->expr, ip->walk_pos);
}
#undef FORM_NEXT
#undef FORM_ROUND_FRAME
#undef FORM_CALL_FRAME
#undef FORM_GO_ON
#undef FORM_WALK_AT
#undef FORM_WALK_SETS_AT
#undef FORM_SAVE
#undef FORM_LOAD
#undef FORM_RELOAD_KEPT
#undef FORM_REENTER
#undef FORM_PUSH
#undef FORM_PUSH_OPERAND
#undef FORM_SET_RESULT
#undef FORM_UNWIND
#undef FORM_MARK
#undef SET_CTOP
#undef SET_ARGS
#undef SET_TOP
}

// The run of a function whose body is not caught here by a return or exit aimed at it: the
// innermost run from first on with that function's frame on top, else none (UINT32_MAX). (An
// op! made of a function runs its body as the function does, and is never a library one.)
uint32_t form_return_receiver(const KelThrow& t, uint32_t first) {
    if (t.code < THROW_EXIT || t.code > THROW_RETURN) return UINT32_MAX;
    for (uint32_t j = s_runs_top; j-- > first;)
        if (call_type(s_runs[j].fn) == T_FUNCTION && !(s_runs[j].fn->header & FUNC_FLAG_LIBRARY) &&
            s_runs[j].marked_top == g_calls.top)
            return j;
    return UINT32_MAX;
}

// Runs the run pushed at s_runs[first] (and every run it calls) to its end. A return or exit
// aimed at one of these runs ends that run as the body's end does; anything else leaves, the runs
// dropped. (Inline in each of its few callers: a loop body enters it every round.)
[[gnu::always_inline]] inline void form_run(uint32_t first, int32_t pc = 0) {
    FormRun r;
    r.enter_inline(first);
    r.pc = pc;
    for (;;) {
        try {
            form_loop(r, first);
            return;
        } catch (KelThrow& t) {
            // a native it called may have thrown: its frame is gone
            g_form_native_call.top = nullptr;
            uint32_t j = form_return_receiver(t, first);
            if (j == UINT32_MAX) {
                s_held_top = s_runs[first].held;
                s_runs_top = first;
                throw;
            }
            s_held_top = s_runs[j].held;
            s_runs_top = j + 1;
            ++g_code_epoch;
            r.enter(j);
            if (form_run_ended(r, first)) return;
        } catch (...) {
            g_form_native_call.top = nullptr;
            s_held_top = s_runs[first].held;
            s_runs_top = first;
            throw;
        }
    }
}

} // namespace

// What a call of each native and action may run (NativeCalm), by table index.
constexpr auto NATIVE_CALM = [] {
    struct {
        uint8_t natives[NATIVES_TABLE_SLOTS + 1], actions[64];
    } t{};
    for (uint32_t a = 0; a < 64; ++a) {
        uint32_t kind = NCALM_NEVER;
        if ((CALM_ACTIONS >> a) & 1) kind = NCALM_ARGS;
        else if (a == A_PUT) kind = NCALM_MAP_FIRST;
        else if (a == A_TO || a == A_APPEND || a == A_FORM || a == A_MAKE) kind = NCALM_JUDGE;
        t.actions[a] = uint8_t(kind | NCALM_QUIET);
    }
    for (uint32_t i = 0; i <= NATIVES_TABLE_SLOTS; ++i)
        t.natives[i] = uint8_t((form_calm_native(i) || form_entering_native(i) ? uint32_t(NCALM_ARGS)
                                : i == NATIVE_SET                                  ? uint32_t(NCALM_JUDGE)
                                                                                   : uint32_t(NCALM_NEVER)) |
                               (form_asking_native(i) || form_entering_native(i) ? 0u : uint32_t(NCALM_QUIET)));
    return t;
}();

bool form_text_only(const Cell* v) { return (CALM_TO_TYPES >> v->type()) & 1; }

uint32_t form_native_calm(const Cell* v) {
    uint32_t index = function_table_index(v);
    if (v->is(T_ACTION)) return index < 64 ? NATIVE_CALM.actions[index] : NCALM_NEVER | NCALM_QUIET;
    if (v->is(T_NATIVE)) return index <= NATIVES_TABLE_SLOTS ? NATIVE_CALM.natives[index] : NCALM_NEVER | NCALM_QUIET;
    if (v->is(T_ROUTINE)) {
        uint32_t i = routine_table_index(v);
        return (routine_calm(i) ? NCALM_ARGS : routine_calm_for(i) ? NCALM_JUDGE : NCALM_NEVER) | NCALM_QUIET;
    }
    return NCALM_NEVER | NCALM_QUIET;
}

const Cell* form_any_typesets() {
    // every type but unset (typeset_all), for each argument
    static const Cell* const sets = [] {
        static Cell c[FORM_MAX_ARGS];
        for (Cell& t : c) typeset_all(&t);
        return c;
    }();
    return sets;
}

template <bool from_form>
bool run_body_form(Cell* fn, const CallFrame* marked_top, bool from_native) {
    if (!form_push_run<from_form>(fn, node_series(fn_more(fn))->cell_at(MORE_CODE), marked_top, g_stack.top,
                                  g_stack.arguments, from_native))
        return false;
    form_run(s_runs_top - 1);
    return true;
}

template bool run_body_form<true>(Cell* fn, const CallFrame* marked_top, bool from_native);
template bool run_body_form<false>(Cell* fn, const CallFrame* marked_top, bool from_native);

namespace {

// Whether the kept form c (or none, for a block the form does not take) of the code at owner is
// up to date: compared with its code when the epoch moved since it last was, and its words read
// again as of this epoch. False: the caller forgets it, to be made again.
bool kept_form_current(const Cell& c, const Cell* owner) {
    if (!c.is(T_BLOCK)) return true;
    Node form = series_node(&c);
    FormHead* h = form_head(form);
    if (h->epoch == g_code_epoch) return true;
    if (!form_matches(form, owner)) return false;
    h->epoch = g_code_epoch;
    form_check_words(form);
    return true;
}

} // namespace

bool loop_form_find(const Cell* block, Cell* out) {
    for (uint32_t k = 0; k < LOOP_FORMS; ++k) {
        if (std::memcmp(s_loop_blocks + k, block, sizeof(Cell))) continue;
        Cell& c = s_loop_forms[k];
        if (!kept_form_current(c, block)) {
            s_loop_blocks[k] = c = g_none_cell;
            return false;
        }
        *out = c;
        return true;
    }
    return false;
}

bool while_form_find(const Cell* cond, const Cell* body, Cell* out) {
    for (uint32_t k = 0; k < LOOP_FORMS; ++k) {
        if (std::memcmp(s_while_blocks[k] + 0, cond, sizeof(Cell)) || std::memcmp(s_while_blocks[k] + 1, body, sizeof(Cell)))
            continue;
        Cell& c = s_while_forms[k];
        if (!kept_form_current(c, cond)) {
            s_while_blocks[k][0] = s_while_blocks[k][1] = c = g_none_cell;
            return false;
        }
        *out = c;
        return true;
    }
    return false;
}

void while_form_keep(const Cell* cond, const Cell* body, const Cell* form) {
    s_while_blocks[s_while_forms_next][0] = *cond;
    s_while_blocks[s_while_forms_next][1] = *body;
    s_while_forms[s_while_forms_next] = *form;
    s_while_forms_next = (s_while_forms_next + 1) % LOOP_FORMS;
}

void loop_form_keep(const Cell* block, const Cell* form) {
    s_loop_blocks[s_loop_forms_next] = *block;
    s_loop_forms[s_loop_forms_next] = *form;
    s_loop_forms_next = (s_loop_forms_next + 1) % LOOP_FORMS;
}

bool run_reduce_form(const Cell* block_in, ValueSink* sink, bool calm) {
    if (g_interp.tracing | g_interp.trace_run) return false;
    // any code may have run since the form last ran (as before a body is entered from elsewhere),
    // unless a compiled body called the reduce and nothing ran since
    if (!calm) ++g_code_epoch;
    uint32_t k = 0;
    while (k < REDUCE_FORMS && std::memcmp(s_reduce_blocks + k, block_in, sizeof(Cell))) ++k;
    if (k == REDUCE_FORMS) {
        // its first reduce (since the last collection): the walk's, the block remembered
        k = s_reduce_forms_next;
        s_reduce_forms_next = (k + 1) % REDUCE_FORMS;
        s_reduce_blocks[k] = *block_in;
        s_reduce_forms[k] = g_unset_cell;
        return false;
    }
    Rooted block(*block_in);
    Rooted form(s_reduce_forms[k]);
    if (form->is(T_UNSET)) {
        form.value = make_none();
        bool made = form_compile_reduce(block.get(), form.get());
        // making it allocates: a collection may have moved what the runs under way hold (and
        // emptied the table)
        ++g_code_epoch;
        s_reduce_blocks[k] = block.value;
        s_reduce_forms[k] = form.value;
        if (!made) return false;
    } else if (!form->is(T_BLOCK)) {
        return false;
    }
    if (form_native_stack_low()) return false;
    Cell* base = g_stack.top;
    Cell body = body_word();
    stack_mark_eval(&body);
    FormAct* act = form_push_run_head<true>(block.get(), form.get(), form_head(series_node(form.get())), g_calls.top,
                                            g_stack.top, g_stack.arguments);
    if (!act) {
        unwind_frame(false, false);
        g_stack.top = base;
        // found out of date (its cell no form any more): forgotten, to be made again after a
        // reduce by the walk
        if (!form->is(T_BLOCK)) s_reduce_blocks[k] = s_reduce_forms[k] = g_none_cell;
        return false;
    }
    act->sink = sink;
    // (a run in which the walk took over counts once, however many expressions it took)
    const uint32_t outside = form_head(series_node(form.get()))->outside;
    try {
        form_run(s_runs_top - 1);
    } catch (...) {
        act->sink = nullptr;
        // a break, return, throw or error out of an expression: whatever ran on the way out may
        // have changed code without the epoch moving after it
        ++g_code_epoch;
        throw;
    }
    act->sink = nullptr;
    unwind_frame(false, false);
    // A block whose runs hand an expression (or the rest of it) to the walk in most of them (one
    // the form does not take, met at each reduce) costs more by its form, which compares itself
    // with its code after each call out, than by the walk: the walk's from then on, until the
    // table is emptied.
    FormHead* h = form_head(series_node(form.get()));
    if (h->outside > outside) h->outside = outside + 1;
    if (h->outside >= 64 && h->outside > h->inside - h->inside / 4 &&
        !std::memcmp(s_reduce_forms + k, form.get(), sizeof(Cell))) [[unlikely]]
        s_reduce_forms[k] = g_none_cell;
    return true;
}

namespace {

// A loop body's round by its run s_runs[at], pushed and its eval frame opened: the run to its end,
// the frame dropped, the run left pushed for the next round. A round that called out to code
// other than a form (the epoch moved) checked the form against its code after the call; where
// the call also edited code a form was made of (g_code_changes moved), that check compared the
// form's copies with the code cell by cell. A body that pays that in most of its rounds costs
// more by its form than by the walk, and is the walk's from then on (here and in the loop's later
// runs), its run dropped. A call out that edited no such code costs the form a few comparisons
// only (context, body, edit count), far less than walking the round: the body keeps its form.
// A while loop's form runs so too (step null), from instruction pc, its phase kept in *phase.
[[gnu::always_inline]] inline void run_block_round(Cell* form, uint32_t at, uint32_t& kept, const LoopStep* step,
                                                   int32_t pc, uint8_t* phase, uint8_t* plain_off) {
    uint32_t epoch = g_code_epoch;
    uint32_t changes = g_code_changes;
    // the loop's step for I_LOOP_STEP and a while's phase, the enclosing loop's given back
    // after the run
    struct Round {
        LoopStep step;
        uint32_t at, epoch;
        uint8_t* phase;
        ~Round() {
            s_round = step;
            s_round_at = at;
            s_round_epoch = epoch;
            s_while_phase = phase;
        }
    } saved{s_round, s_round_at, s_round_epoch, s_while_phase};
    s_round_at = 0;
    if (step) {
        s_round = *step;
        s_round_at = at + 1;
        s_round_epoch = epoch;
    }
    if (phase) s_while_phase = phase;
    if (pc == 0 && plain_off && !*plain_off && s_runs[at].ins->op == I_PLAIN_ROUNDS) {
        try {
            pc = plain_rounds_at(s_runs + at, plain_off);
        } catch (...) {
            // a halt: the run is gone, as form_run leaves it
            s_held_top = s_runs[at].held;
            s_runs_top = at;
            throw;
        }
    }
    form_run(at, pc);
    // (form_run popped the run as its end does; nothing ran since, so the entry is as it was)
    ++s_runs_top;
    unwind_frame(false, false);
    if (g_code_epoch != epoch && g_code_changes != changes) {
        FormHead* h = form_head(series_node(form));
        if (++h->outside >= 64 && h->outside > h->inside - h->inside / 4) [[unlikely]] {
            for (uint32_t k = 0; k < LOOP_FORMS; ++k)
                if (!std::memcmp(s_loop_forms + k, form, sizeof(Cell))) s_loop_forms[k] = g_none_cell;
            *form = g_none_cell;
            form_block_run_drop(kept);
        }
    }
}

} // namespace

void form_block_run_drop(uint32_t& kept) {
    if (kept && s_runs_top == kept) s_runs_top = kept - 1;
    kept = 0;
}

// A loop's block (a while's condition block for its form) by its form, as run_block_form and
// run_while_form run it: the run kept from the last round taken up, else a run pushed; the
// round from instruction pc (a while's phase kept in *phase). False, having run nothing, when
// there is no room or the form is out of date.
namespace {
inline bool run_loop_form(Cell* block, Cell* form, uint32_t& kept, const LoopStep* step, bool at_body = false,
                          uint8_t* phase = nullptr, uint8_t* plain_off = nullptr);

} // namespace

bool run_block_form(Cell* block, Cell* form, uint32_t& kept, const LoopStep* step, uint8_t& plain_off) {
    return run_loop_form(block, form, kept, step, false, nullptr, step ? &plain_off : nullptr);
}

bool run_while_form(Cell* cond, Cell* form, uint32_t& kept, bool at_body, uint8_t& phase, uint8_t& plain_off) {
    return run_loop_form(cond, form, kept, nullptr, at_body, &phase, &plain_off);
}

namespace {

inline bool run_loop_form(Cell* block, Cell* form, uint32_t& kept, const LoopStep* step, bool at_body,
                          uint8_t* phase, uint8_t* plain_off) {
    // a while's body starts after its I_WHILE_TEST, whose index its I_RETURN holds (kept in
    // target by the compiler), read once the form is found up to date
    auto start = [&](uint32_t at) -> int32_t {
        if (!phase) return 0;
        *phase = at_body ? WHILE_BODY : WHILE_COND;
        if (!at_body) return 0;
        FormAct* a = s_runs + at;
        return a->ins[a->head->n_ins - 1].target;
    };
    // (its entries all come from a loop, which moves the code epoch only when code other than a
    // form ran between rounds: as an entry from a form it is never dropped for its entries; its
    // inside count counts its rounds, its outside count those whose calls out edited code)
    if (kept) [[likely]] {
        // The run kept from the last round: the loop's rounds all start with the same stack tops
        // (its frame's data emptied) from the same native frame, so the room found for the run
        // at its push is still there, and nothing the loop ran between rounds left a run above it.
        uint32_t at = kept - 1;
        FormAct* act = s_runs + at;
        if (s_runs_top == kept && g_calls.top + 1 == act->marked_top && g_stack.top == act->body_base) [[likely]] {
            const uint32_t epoch = g_code_epoch;
            if (act->cycles != g_collector_cycles) [[unlikely]] {
                FormRun r;
                r.at = at;
                r.act = act;
                r.read_addresses();
            }
            FormHead* h = act->head;
            ++h->inside;
            if (act->epoch != epoch) {
                // as at a run's push (form_push_run_head): compared with its code when the epoch
                // moved since it last was, and dropped when out of date
                if (h->epoch != epoch) {
                    Node f = series_node(form);
                    if (!form_matches(f, block)) {
                        form_block_run_drop(kept);
                        *form = make_integer(0);
                        return false;
                    }
                    h->epoch = epoch;
                    form_check_words(f);
                }
                act->epoch = epoch;
            }
            stack_mark_frame_header(g_body_eval_header, 0);
            act->held = s_held_top;
            run_block_round(form, at, kept, step, start(at), phase, plain_off);
            return true;
        }
        form_block_run_drop(kept);
    }
    if (form_native_stack_low()) return false;
    Cell* base = g_stack.top;
    Cell body = body_word();
    stack_mark_eval(&body);
    FormHead* h = form_head(series_node(form));
    FormAct* act = form_push_run_head<true>(block, form, h, g_calls.top, g_stack.top, g_stack.arguments);
    if (!act) {
        // the eval frame dropped with its result cell: the walk then opens its own where the
        // loop expects the round's value
        unwind_frame(false, false);
        g_stack.top = base;
        return false;
    }
    act->head = h;
    kept = s_runs_top;
    run_block_round(form, kept - 1, kept, step, start(kept - 1), phase, plain_off);
    return true;
}

} // namespace

} // namespace kel
