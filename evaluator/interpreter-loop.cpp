// The loops of natives-control.cpp (while, loop, repeat and the like) walk their blocks' first
// round; the rest of their rounds are a LoopBody's: run by the compiled form of function bodies
// (form-run.cpp) for the rest of the loop's run, or walked where the form does not take them. A
// while loop's two blocks are taken by one form (WhileForm), the condition's instructions, its
// test and the body's in one run round after round, and are each a LoopBody only where that form
// does not take them. A form whose blocks are made only of plain expressions (set-words and
// operand chains of numbers) starts with I_PLAIN_ROUNDS (evaluator/form-layout.h): where its run
// starts, plain_rounds below resolves what those expressions read, store and compute once and
// runs the rounds with no other check, handing an expression it does not take to the form's own
// instructions.

#include "evaluator/interpreter.h"

#include "evaluator/form-layout.h"
#include "evaluator/interpreter-internal.h"

namespace kel {

// ---- Plain rounds --------------------------------------------------------------------------------

namespace {

// I_PLAIN_ROUNDS's table, resolved at its entry: an operator (its right operand, its
// op_fast_selector and int_op_of that) and an expression (its store's value cell or null, its
// first operand, its operators, the instruction it starts at). No operator word's value cell is
// a store's: the one holds an op! and the other a plain value at entry, and only plain values
// are stored over plain ones from one round to the next (the rounds' stores, a loop's calm
// step), so every operator word keeps its op! while the rounds go on.
struct PlainOp {
    const Cell* right;
    int32_t sel;
    uint8_t integers;
};
struct PlainExpr {
    Cell* target;
    const Cell* first;
    const PlainOp* ops_begin;
    const PlainOp* ops_end;
    int32_t pc;
};

// The table of I_PLAIN_ROUNDS run.ip: false when the values are not what its rounds
// take (an operand or a store's value cell holding no plain value, an operator word no op! that is
// computed inline).
bool plain_resolve(const PlainRun& run, PlainExpr* exprs, PlainOp* ops) {
    const FormIns* ip = run.ip;
    const FormStep* st = run.steps + ip->steps;
    const Cell* cells = run.cells;
    auto plain = [](const Cell* c) { return !((NOT_PLAIN_VALUE >> c->type()) & 1); };
    int32_t n = ip->value + ip->node;
    PlainOp* op = ops;
    for (int32_t x = 0; x < n; ++x) {
        PlainExpr& e = exprs[x];
        e.first = plain_operand(cells + st->value);
        if (!e.first || !plain(e.first)) return false;
        e.ops_begin = op;
        for (uint32_t k = st->ops; k > 0; --k) {
            ++st;
            // (the operator word is the cell before its right operand)
            const Cell* w = cells + st->value - 1;
            const Cell* o = w->is(T_WORD) ? peek_word_value(w) : nullptr;
            if (!o || !o->is(T_OP)) return false;
            int32_t sel = op_fast_selector(o);
            const Cell* r = plain_operand(cells + st->value);
            if (sel < 0 || !r || !plain(r)) return false;
            *op++ = PlainOp{r, sel, int_op_of(sel)};
        }
        e.ops_end = op;
        ++st;
        e.target = nullptr;
        if (st->kind == K_SET) {
            // (a store of a plain value over a plain one changes nothing a form keeps of its word)
            e.target = plain_set_target(cells + st->value);
            if (!e.target || !plain(e.target)) return false;
        }
        e.pc = st->literal;
        ++st;
    }
    return true;
}

// The expressions [e, end) of a block by the table, the last value in v; the expression whose
// operand or operator the table does not take (nothing of it stored) when one does not.
[[gnu::always_inline]] inline const PlainExpr* plain_block(const PlainExpr* e, const PlainExpr* end, Cell& v) {
    do {
        interp_poll_halt();
        v = *e->first;
        for (const PlainOp *o = e->ops_begin, *oe = e->ops_end; o < oe; ++o) {
            // two integer! values: infix_compute's results, an overflow left to it
            const Cell* r = o->right;
            if (o->integers && v.is(T_INTEGER) && r->is(T_INTEGER)) [[likely]] {
                int32_t x = int32_t(v.data2), y = int32_t(r->data2), z;
                if (o->integers & INT_COMPARE) {
                    // bit 0 lesser, 1 equal, 2 greater
                    uint32_t order = uint32_t((x > y) - (x < y) + 1);
                    v = Cell{T_LOGIC, (uint32_t(o->integers) >> order) & 1u, 0, 0};
                    continue;
                }
                // (v's payload word set alone: it stays in registers, as a whole store would not)
                if (o->integers == INT_ADD) {
                    if (!__builtin_add_overflow(x, y, &z)) [[likely]] {
                        v.data2 = uint32_t(z);
                        continue;
                    }
                } else if (!__builtin_sub_overflow(x, y, &z)) [[likely]] {
                    v.data2 = uint32_t(z);
                    continue;
                }
            }
            if (!infix_compute(o->sel, &v, r)) [[unlikely]] return e;
        }
        if (e->target) *e->target = v;
    } while (++e < end);
    return nullptr;
}

} // namespace

int32_t plain_rounds(const PlainRun& run, Cell* out, bool& ended) {
    PlainExpr exprs[PLAIN_MAX_EXPRS];
    PlainOp ops[PLAIN_MAX_OPS];
    if (!plain_resolve(run, exprs, ops)) {
        *run.off = 1;
        return -1;
    }
    const FormIns* ip = run.ip;
    const PlainExpr* cond = exprs;
    const PlainExpr* body = exprs + ip->value;
    const PlainExpr* end = body + ip->node;
    const PlainExpr* failed;
    Cell v;
    ended = true;
    if (body != cond) {
        uint8_t* phase = run.phase;
        for (;;) {
            *phase = WHILE_COND;
            if ((failed = plain_block(cond, body, v))) break;
            if (!(v.is(T_LOGIC) && logic_get(&v)) && (v.is(T_UNSET) || !truthy(&v))) {
                *out = v;
                return ip->next;
            }
            *phase = WHILE_BODY;
            if ((failed = plain_block(body, end, v))) break;
        }
    } else {
        const LoopStep step = *run.step;
        uint32_t rounds = 0;
        for (;;) {
            if ((failed = plain_block(body, end, v))) break;
            if (!step.next(step.state, &v)) {
                *run.inside += rounds;
                *out = v;
                return run.return_pc;
            }
            ++rounds;
        }
        *run.inside += rounds;
    }
    ended = false;
    *run.off = 1;
    return failed->pc;
}


// ---- LoopBody ------------------------------------------------------------------------------------

LoopBody::LoopBody(Cell* block, bool condition, bool walked, bool by_form)
    : block_(block), entry_epoch_(g_code_epoch), condition_(condition), walked_(walked), by_form_(by_form) {}

void LoopBody::drop_run() { form_block_run_drop(kept_); }

void LoopBody::run() {
    if (!(g_interp.tracing | g_interp.trace_run)) [[likely]] {
        if (form_.value.is(T_BLOCK)) [[likely]] {
            if (run_form()) return;
        } else if (form_.value.is(T_UNSET)) {
            // the form of the block's last loop run, from the first round; else one made once
            // this loop has turned once. Any code may have run since that form last ran (the
            // epoch moves, as before a function's body is entered from elsewhere), unless a
            // compiled body called the loop and the epoch stayed since.
            if (!by_form_ || entry_epoch_ != g_code_epoch) ++g_code_epoch;
            if (loop_form_find(block_, form_.get())) {
                if (form_.value.is(T_BLOCK) && run_form()) return;
            } else if (walked_) {
                form_.value = make_none();
                bool made = form_compile_block(block_, form_.get());
                // making it allocates: a collection may have moved what the runs under way hold
                ++g_code_epoch;
                loop_form_keep(block_, form_.get());
                if (made && run_form()) return;
            }
        }
    }
    walk();
}

void LoopBody::walk() {
    if (kept_) form_block_run_drop(kept_);
    walked_ = true;
    try {
        eval_repeated(block_);
    } catch (...) {
        // a break or continue the loop catches, as any throw: the walked code may have changed
        // code
        ++g_code_epoch;
        throw;
    }
    ++g_code_epoch;
}

LoopBody::~LoopBody() {
    if (kept_) form_block_run_drop(kept_);
}

[[gnu::always_inline]] inline bool LoopBody::run_form() {
    try {
        if (run_block_form(block_, form_.get(), kept_, step_.next ? &step_ : nullptr, plain_off_)) {
            // a while's condition taking turns with its body keeps no run (it would lie below
            // the body's at the condition's next round)
            if (condition_) form_block_run_drop(kept_);
            return true;
        }
    } catch (...) {
        // a break, continue, return, throw or error out of the round: whatever ran on the way
        // out may have changed code without the epoch moving after it (and the run is gone)
        kept_ = 0;
        ++g_code_epoch;
        throw;
    }
    // out of date (dropped), or no room for the run (the walk raises stack-overflow)
    if (!form_.value.is(T_BLOCK)) form_.value = make_none();
    return false;
}

// ---- WhileForm -----------------------------------------------------------------------------------

WhileForm::WhileForm(Cell* cond, Cell* body, bool by_form)
    : cond_(cond), body_(body), form_(g_unset_cell), entry_epoch_(g_code_epoch), by_form_(by_form) {}

WhileForm::~WhileForm() {
    if (kept_) form_block_run_drop(kept_);
}

bool WhileForm::ready() {
    if (g_interp.tracing | g_interp.trace_run) return false;
    if (form_.value.is(T_BLOCK)) [[likely]] return true;
    if (!form_.value.is(T_UNSET)) return false;
    // as LoopBody::run finds or makes its form (any code may have run since the form last ran,
    // unless a compiled body called the loop and the epoch stayed since)
    if (!by_form_ || entry_epoch_ != g_code_epoch) ++g_code_epoch;
    if (while_form_find(cond_, body_, form_.get())) {
        if (!form_.value.is(T_BLOCK)) form_.value = make_none();
    } else {
        form_.value = make_none();
        form_compile_while(cond_, body_, form_.get());
        // making it allocates: a collection may have moved what the runs under way hold
        ++g_code_epoch;
        while_form_keep(cond_, body_, form_.get());
    }
    return form_.value.is(T_BLOCK);
}

void WhileForm::run(bool at_body) {
    phase_ = WHILE_NONE;
    try {
        if (run_while_form(cond_, form_.get(), kept_, at_body, phase_, plain_off_)) return;
    } catch (...) {
        // as LoopBody::run_form: the run is gone, and code may have changed on the way out
        kept_ = 0;
        ++g_code_epoch;
        throw;
    }
    // out of date (dropped), or no room for the run: the blocks' own way from here
    form_.value = make_none();
}

bool loop_forms_ready(bool by_form, const Cell* block, const Cell* second) {
    if (!by_form || (g_interp.tracing | g_interp.trace_run)) return false;
    Cell form;
    if (!loop_form_find(block, &form) || !form.is(T_BLOCK)) return false;
    return !second || (loop_form_find(second, &form) && form.is(T_BLOCK));
}

bool while_form_ready(bool by_form, const Cell* cond, const Cell* body) {
    if (!by_form || (g_interp.tracing | g_interp.trace_run)) return false;
    Cell form;
    return while_form_find(cond, body, &form) && form.is(T_BLOCK);
}

LoopEpochGuard::~LoopEpochGuard() {
    if (on) ++g_code_epoch;
}

bool word_set_calm(Cell* word, const Cell* value) { return store_calm(word, value); }

bool word_set_calm(Cell* word, const Cell* value, CalmSlot& kept) { return word_set_kept(word, value, kept); }

bool loop_block_step(LoopBlockStep& step) { return loop_block_step_inline(step); }

void word_set_watched(Cell* word, const Cell* value) {
    Cell* slot = plain_set_target(word);
    if (!slot) [[unlikely]] {
        word_set(word, value);
        ++g_code_epoch;
        return;
    }
    if (((NOT_PLAIN_VALUE >> slot->type()) | (NOT_PLAIN_VALUE >> value->type())) & 1) [[unlikely]] {
        ++g_code_epoch;
        word_store_note(slot, value);
    }
    *slot = *value;
}

} // namespace kel
