// The loops of natives-control.cpp (while, loop, repeat and the like) walk their blocks' first
// round; the rest of their rounds are a LoopBody's: run by the compiled form of function bodies
// (form-run.cpp) for the rest of the loop's run, or walked where the form does not take them. A
// while loop's two blocks are taken by one form (WhileForm), the condition's instructions, its
// test and the body's in one run round after round, and are each a LoopBody only where that form
// does not take them. Blocks made only of plain expressions (set-words and operand chains of
// numbers) run their rounds by their form's I_PLAIN_ROUNDS (evaluator/form-layout.h).

#include "evaluator/interpreter.h"

#include "evaluator/interpreter-internal.h"

namespace kel {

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
