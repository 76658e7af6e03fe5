// The number-loop table: the loops of natives-control.cpp (while, loop, repeat and the like) run
// their first rounds by the walk and, once every block of theirs was walked once, resolve blocks
// made of plain expressions (set-words and operand chains of integer! and float! values) into a
// small table that a round runs without the walk (PlainLoop, evaluator/interpreter.h). Anything
// the table was not made for hands the block over to the walk for good. The blocks the table does
// not take, and those of foreach, forall, remove-each and forever, are a LoopBody's: walked once,
// then run by the compiled form of function bodies (form-run.cpp) for the rest of the loop's run;
// a while loop's two blocks are taken by one form (WhileForm), the condition's instructions, its
// test and the body's in one run round after round, and are each a LoopBody only where that form
// does not take them.

#include "evaluator/interpreter.h"

#include "evaluator/interpreter-internal.h"

#include <cstring>

namespace kel {

// Resolves block i into exprs_/ops_ as the walk would take it while nothing runs: each expression
// an optional set-word that stores without running anything (plain_set_target) and a chain of
// operators computed inline over plain operands (plain_chain's). A literal of a type that is no
// plain value (an unset cell) is left to the walk, so that every value the form stores is a plain
// one, and an operand word that had a plain value keeps one.
bool PlainLoop::resolve_block(uint32_t i) {
    const Cell* block = blocks_[i];
    int32_t pos = int32_t(series_index(block));
    int32_t lim = code_limit(block, -1);
    uint32_t n = expr_begin_[i];
    while (pos < lim) {
        if (n == MAX_EXPRS) return false;
        Expr& e = exprs_[n++];
        e.pos = pos;
        e.target = nullptr;
        const Cell* c = code_at(block, pos);
        if (c->is(T_SET_WORD)) {
            if (pos + 1 >= lim || !(e.target = plain_set_target(c))) return false;
            c = code_at(block, ++pos);
        }
        e.first = plain_operand(c);
        if (!e.first || ((NOT_PLAIN_VALUE >> e.first->type()) & 1)) return false;
        e.ops_begin = ops_ + n_ops_;
        for (++pos; pos < lim; pos += 2) {
            const Cell* w = code_at(block, pos);
            if (!w->is(T_WORD)) break;
            const Cell* op = peek_word_value(w);
            if (!op || !op->is(T_OP)) break;
            int32_t sel = op_fast_selector(op);
            const Cell* r = pos + 1 < lim ? plain_operand(w + 1) : nullptr;
            if (sel < 0 || !r || ((NOT_PLAIN_VALUE >> r->type()) & 1) || n_ops_ == MAX_OPS) return false;
            ops_[n_ops_++] = Op{op, *op, r, sel, false, int_op_of(sel)};
        }
        e.ops_end = ops_ + n_ops_;
    }
    expr_begin_[i + 1] = n;
    return true;
}

bool PlainLoop::resolve() {
    if (g_interp.tracing) return false;
    if (counter_word_ && !(counter_slot_ = plain_set_target(counter_word_))) return false;
    expr_begin_[0] = 0;
    n_ops_ = 0;
    for (uint32_t i = 0; i < n_blocks_; ++i)
        if (!resolve_block(i)) return false;
    // nothing but the form's stores runs from one round to the next: an op word's value cell
    // that none of them reaches keeps its op!
    for (uint32_t k = 0; k < n_ops_; ++k) {
        Op& o = ops_[k];
        o.guarded = o.slot == counter_slot_;
        for (uint32_t x = 0; x < expr_begin_[n_blocks_]; ++x) o.guarded |= o.slot == exprs_[x].target;
        // a guarded operator is looked at before anything is computed: the general way
        if (o.guarded) o.integers = 0;
    }
    // the rounds store plain values only: a store target (or the counter) that holds a function
    // now is replaced by one, which changes what forms keep of its word (g_word_changes)
    for (uint32_t x = 0; x < expr_begin_[n_blocks_]; ++x)
        if (exprs_[x].target) word_store_note(exprs_[x].target, &g_none_cell);
    if (counter_slot_) word_store_note(counter_slot_, &g_none_cell);
    return true;
}

// One round of block i by its form: per expression a halt poll, the chain computed, the store;
// the last value is an empty block's unset.
[[gnu::always_inline]] inline bool PlainLoop::form_value(uint32_t i, Cell* value) {
    // locals: the stores below could alias this object's arrays for all the compiler knows
    const Expr* e = exprs_ + expr_begin_[i];
    const Expr* end = exprs_ + expr_begin_[i + 1];
    if (e == end) [[unlikely]] {
        *value = g_unset_cell;
        return true;
    }
    Cell v;
    do {
        interp_poll_halt();
        v = *e->first;
        for (const Op *o = e->ops_begin, *oe = e->ops_end; o < oe; ++o) {
            // two integer! values, the operator unguarded: infix_compute's results, an overflow
            // left to it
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
            // the op! still there: a store of this form, or of code that changed before it was
            // resolved, may have replaced it
            if ((o->guarded && std::memcmp(o->slot, &o->op, sizeof(Cell)) != 0) || !infix_compute(o->sel, &v, r))
                [[unlikely]] {
                // the walk takes this block from this expression on, and every round after
                state_ = OFF;
                Cell from = *blocks_[i];
                series_set_index(&from, uint32_t(e->pos));
                eval_repeated(&from);
                return false;
            }
        }
        if (e->target) *e->target = v;
    } while (++e < end);
    *value = v;
    return true;
}

// The value pushed as eval_repeated leaves it.
void PlainLoop::run_form(uint32_t i) {
    Cell v;
    if (form_value(i, &v)) stack_push(&v);
}

void PlainLoop::while_rounds() {
    Cell v;
    for (;;) {
        in_condition_ = true;
        if (!form_value(0, &v)) return;
        if (v.is(T_UNSET) || !truthy(&v)) break;
        // (the halt is polled at each expression, as the walk polls it; the blocks push nothing)
        in_condition_ = false;
        if (!form_value(1, &v)) return;
    }
    stack_push(&v);
}

void PlainLoop::run_form_or_walk(uint32_t i) {
    if (state_ == READY) [[likely]] return run_form(i);
    if (i == 0 && walked_ == (1u << n_blocks_) - 1) {
        if (resolve()) {
            state_ = READY;
            return run_form(i);
        }
        state_ = OFF;
    }
    walked_ |= 1u << i;
    eval_repeated(blocks_[i]);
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
        if (run_block_form(block_, form_.get(), kept_, step_.next ? &step_ : nullptr)) {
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
        if (run_while_form(cond_, form_.get(), kept_, at_body, phase_)) return;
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
