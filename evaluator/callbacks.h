// The evaluator's entries that the layers below it call back into. A homoiconic runtime needs
// them: making an object runs its spec block, sort/compare and change handlers call functions,
// ports call their scheme's actor, errors record the code being evaluated, KELBIN and HTTP keep
// the native stack and Ctrl-C in check. Datatypes and services include this header, never the
// interpreter's own (evaluator/interpreter.h), whose entries are the evaluator's business.
#pragma once

#include "core/cell.h"
#include "core/memory.h"
#include "core/runtime.h"

#include <cstdint>

namespace kel {

// The current-code cell: the block being evaluated with, in word 1, the position of the
// expression under way (an unset cell outside any evaluation). A collector root; it belongs to the
// innermost block evaluation and is valid while it runs.
Cell* interp_current_code();

// Evaluates a whole block (block!, paren! or any list of cells) from its head index. The last
// expression's value is the result: with chain it goes into the caller's result cell (the frame
// current before the call), else it stays as the last value pushed. An empty block gives unset.
void eval(const Cell* block, bool chain = true);

// Calls a function! value whose arguments (and refinement logic! cells, and none locals) are
// already in the current frame: its body runs with the frame as its context's values; return and
// exit end here. object_ctx: the object context to run in (0 for none). trace_flags: 0, or the
// callback bit (8 on-change*, 16 on-deep-change*) compared with system/state/callbacks/bits.
// from_native: the caller is a native's C++ (a change handler, an actor), which keeps the compiled
// form of a function it calls again and again.
void call_function(const Cell* fn, Node object_ctx, const Cell* name, uint32_t trace_flags = 0, bool from_native = false);

// Runs any function value with `count` argument cells (its leading arguments; refinements unused,
// locals none). The result is left as the last pushed value (top - 1); the caller's frame is not
// trimmed. The argument cells are copied before anything allocates. For C++ callers such as sort
// with /compare, change handlers and the lexer's trace callback.
// again: kept by a native that calls one function again and again (sort with /compare), null
// for a single call.
struct CallAgain;
void call_with_args(const Cell* fn, const Cell* args, uint32_t count, const Cell* name = nullptr,
                    CallAgain* again = nullptr);
// What a native that calls one function again and again knows between two of its calls: the code
// epoch and collector cycle the last call left when it ran the function's body by its compiled
// form (which moves the epoch after anything else it ran). While both still hold at the next call,
// nothing but the native's own C++ ran in between, and the call need not move the epoch before
// the body: the form then skips the check of its code at entry. A native whose own work between
// calls may change code (a sort of a block some form was made of) forgets it (known false).
// While known holds, the call that set it also left what the next one needs to enter at once:
// the function called (its bits, the native passing the same value each time), the count of its
// arguments and their typesets, its locals, and the header (before the return mark, mark) and
// word context of its frame.
// vouched: the caller of the next call (apply called by a compiled body with nothing run since)
// answers for the code epoch as known does, while a call of the same CallAgain is under way too
// (a recursion through it, known false meanwhile): that call then need not move the epoch either.
struct CallAgain {
    static constexpr uint32_t MAX_ARGS = 4;
    bool known = false, vouched = false;
    uint32_t epoch = 0, cycles = 0;
    uint32_t count = 0, locals = 0, header = 0, mark = 0;
    Node word_ctx = 0;
    Cell fn{};
    Cell types[MAX_ARGS]{};
};
// apply of a function! value fn (no refinement of apply's) to the block args, when the walk of the
// block would only read values: a plain spec of evaluated arguments, and from the block's index
// exactly one get-word for each argument, each with a value other than unset that reads without
// running anything and that its argument takes. The call is then made as call_with_args makes it,
// its result left as the last pushed value; false, nothing done, for anything else (the walk's).
// Called by apply's native first thing: when a compiled body called apply with nothing run since
// (native_called_by_form), the function is entered as that body's own call would enter it, the
// code epoch unmoved, and moved after the call unless the body ran by its form to its end; from
// anywhere else it moves after the call.
bool apply_values(const Cell* fn, const Cell* args);

// The halt that Ctrl-C raises: a low-level throw no loop, function, catch or try stops; the
// console receives it and prints "(halted)".
constexpr uint32_t THROW_HALT = 0x7FFFFFF9;
// Polls the interrupt flag: a pending Ctrl-C raises the halt (a front end's poll mark may
// answer that none is wanted, core/runtime.h).
[[noreturn]] void interp_halt();
void interp_halt_if_requested();
inline void interp_poll_halt() {
    if (g_halt_requested) [[unlikely]] interp_halt_if_requested();
}
// The native-stack guard: raises stack-overflow when the C++ stack is nearly exhausted.
void interp_check_native_stack();

// The arguments cache of a function value (built on first use); a block! cell. Its entries, in
// spec order: a typeset! per argument (and per return declaration) with the fetch kind below
// in its header, a refinement! per refinement but /local, then trailing integer! counts.
Cell interp_args_cache(const Cell* fn);
// Fetch kinds of argument entries (header bits 20-21).
constexpr uint32_t KIND_MASK = 0x300000;
constexpr uint32_t KIND_EVAL = 0;
constexpr uint32_t KIND_GET = 0x100000;
constexpr uint32_t KIND_LIT = 0x200000;
constexpr uint32_t KIND_RETURN = 0x300000;

} // namespace kel
