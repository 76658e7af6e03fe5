// The interpreter: evaluates blocks of values on the data stack.
//
// It walks a block one expression at a time: words are looked up in their contexts, functions
// take their arguments from the code that follows them according to their spec (through an
// arguments cache built once per function value), infix operators apply left to right, paths
// select through each value's path action, and every step may be reported to a user trace
// callback. Every value it computes goes through the data stack: an evaluation leaves its result
// in the current frame's result cell (stack_arguments()[0]), and every call opens a call frame
// (core/stack.h), so that deep recursion meets the stacks' limits and raises stack-overflow. A
// native-stack guard does the same when the C++ stack runs low.
//
// Positions in code are cell indices in the code block (from the buffer start, as a series head
// index is), never addresses: the block may move while it is evaluated. Every entry copies the
// code block cell it is given before it evaluates anything.
//
// Function values, as the interpreter reads them:
//   native!/action!  word 1 the 1-based table index, word 2 the spec node, word 3 the more block
//   function!        word 1 the context node, word 2 the spec node, word 3 the more block
//                    (body, arguments cache, compiled form or its state, op source, owner
//                    context)
//   routine!         word 2 the spec node, word 3 the more block (cell 2 an integer!: the 1-based
//                    index of its C++ entry in the routine table, datatypes/function.h)
//   op!              a copy of the function cell it wraps, the wrapped type in bits 16-23
// The arguments cache is cell 1 of the more block; it is built on the first call.
#pragma once

#include "core/cell.h"
#include "core/memory.h"
#include "core/roots.h"
#include "core/runtime.h"
#include "evaluator/callbacks.h"
#include "evaluator/natives.h"

#include <cstdint>

namespace kel {

// ---- State -------------------------------------------------------------------------------------

// Trace event bits.
enum TraceEvent : uint32_t {
    EV_INIT = 0x0001, EV_END = 0x0002, EV_PROLOG = 0x0004, EV_EPILOG = 0x0008,
    EV_ENTER = 0x0010, EV_EXIT = 0x0020, EV_OPEN = 0x0040, EV_RETURN = 0x0080,
    EV_FETCH = 0x0100, EV_PUSH = 0x0200, EV_SET = 0x0400, EV_CALL = 0x0800,
    EV_ERROR = 0x1000, EV_THROW = 0x2000, EV_CATCH = 0x4000, EV_EXPR = 0x8000,
};
constexpr uint32_t TRACE_DEFAULT_MASK = 0x1FFFF;

struct InterpState {
    uint32_t tracing;        // 1 while a trace callback is active (0 while it runs itself)
    uint32_t trace_mask;     // events that reach the callback
    uint32_t trace_run;      // 1 while do/trace runs
    int32_t callback_refs;   // refinement slots pushed after the callback's six arguments
};
extern InterpState g_interp;

// The trace callback (a cell of the root block) and the current-code cell: the block being
// evaluated with, in word 1, the position of the expression under way (an unset cell outside any
// evaluation). Both are collector roots; the current-code cell belongs to the innermost block
// evaluation and is valid while it runs.
Cell* interp_trace_callback();
// interp_current_code: evaluator/callbacks.h.

// Start-up: makes the two cells above; the current code is unset.
void interpreter_init();

// ---- Evaluation ----------------------------------------------------------------------------------


// Evaluates one expression of `code` starting at cell index pos (end: the index to stop at,
// -1 for the tail) and returns the index after it. arg: the value is pushed as a new cell,
// else written into the current result cell. no_infix skips operators after the value;
// no_call pushes a function value found in the code instead of calling it.
int32_t eval_expression(const Cell* code, int32_t pos, int32_t end, bool no_infix, bool arg,
                        bool no_call = false);

// eval(block, false) for a block run again and again (a loop's body or condition) in an eval
// frame of its own.
void eval_repeated(const Cell* block);

// The rest of case (all: case/all) over block as the native takes it, in the native's frame on
// top, from the value of the condition just evaluated (pushed) and pos after it: the native's
// result in the frame's result cell.
void walk_case_rest(const Cell* block, int32_t pos, bool all);

// One expression inside its own eval frame; with arg its value is left as the last pushed cell,
// else it is the frame's result written into the caller's result cell. Returns the next index.
int32_t eval_step(const Cell* code, int32_t pos, int32_t end, bool arg);

// The value of the expression at pos, when evaluating it runs nothing and cannot fail (tracing
// off): a literal or a word with a plain value (plain_operand) with no operator after it. The
// value goes into *out and the index after it is returned; -1, *out untouched, for any other
// expression (eval_step gives its value) and at the tail.
int32_t eval_plain_step(const Cell* code, int32_t pos, Cell* out);

// Where a reduce puts each expression's value as it comes (put is given the value's cell on the
// data stack; it copies the value and may allocate or halt). code_target: the target may be code
// (an /into block), which a put changes as code that a compiled form does not see changes it.
struct ValueSink {
    bool code_target = false;
    virtual void put(const Cell* value) = 0;
};
// A reduce of a block (rooted) by the compiled form of function bodies (form-run.cpp), each
// top-level value put into sink as it comes, with the results, errors, stores and frames of
// reduce's own steps. A block's first reduce (since the last collection) is the walk's, its second
// makes the form, held as loop bodies' forms are. False, having run nothing, when tracing is on,
// or the block has no form up to date or no room for its run: the walk reduces it. calm: a
// compiled body called the reduce and nothing ran or collected since (native_called_by_form), so
// the code epoch stays where it is at the entry.
bool run_reduce_form(const Cell* block, ValueSink* sink, bool calm = false);

// do/next: evaluates the expression at the block's index into the current result cell and
// returns the index after it; at the tail the result is unset and the index is returned as is.
int32_t do_next(const Cell* block);

// Call modes of eval_code (apply): 0 an ordinary call; 1 every argument and refinement in spec
// order from the code; 2 arguments in order, then refinement! values each with its expression;
// +4 each argument is exactly one value; +8 each argument is that value as it stands, never
// evaluated (whatever its kind in the spec).
enum CallMode : int32_t { CALL_NORMAL = 0, CALL_ALL = 1, CALL_REFINES = 2, CALL_SAFER = 4, CALL_VALUES = 8 };

// Invokes any function value with arguments taken from `code` from index pos. name: the word that
// names the call (null: <anon>); path and path_pos: the path whose elements after path_pos are
// refinements (null for none); object: the object! whose context a function runs in (null for
// none). mode: CallMode. infix: the left operand is the last pushed cell and becomes the first
// argument. With arg the result is left as the last pushed value, else it goes into the current
// result cell. Returns the index after the last argument taken.
int32_t eval_code(const Cell* fn, const Cell* code, int32_t pos, int32_t end, bool arg,
                  const Cell* name, const Cell* path = nullptr, int32_t path_pos = 0,
                  const Cell* object = nullptr, int32_t mode = CALL_NORMAL, bool infix = false);

// Header flag of function! values made by the environment sources (library functions): they are
// no target of a return or exit raised in a block they evaluate for their caller (the return
// goes to the caller's function, as it would through a native), and they run untraced.
constexpr uint32_t FUNC_FLAG_LIBRARY = 0x100;



// Evaluates a path!, get-path! or set-path! found at index pos-1 of code (the path itself is
// `path`); set_value: the value a set-path stores (null otherwise). Leaves the result as for
// eval_expression (arg) and returns the index after the path and any arguments it took.
int32_t eval_path(const Cell* path, const Cell* code, int32_t pos, int32_t end, bool arg,
                  bool get, const Cell* set_value);

// Sends one trace event when tracing is on and its bit is in the mask. code null: none; pos -1:
// no position.
void fire_event(uint32_t event, const Cell* code, int32_t pos, const Cell* ref, const Cell* value);
inline bool interp_tracing() { return g_interp.tracing != 0; }
// The trace mask of a callback: the event words of the block that starts its body, else default.
uint32_t trace_event_mask(const Cell* callback);

// do/trace: trace_begin stores the callback, computes its mask, switches tracing on and fires
// init (an exit from the init event switches tracing off again); trace_end fires end and switches
// it off. A nested do/trace (trace_run already set) is ignored: trace_begin returns false and
// trace_end must then not be called.
bool trace_begin(const Cell* callback);
void trace_end();
// `trace` with a logic!: sets the tracing of the user code that called the library function
// asking (it lasts when that function returns); nothing outside a trace run.
void trace_set_caller_tracing(bool on);
// Whether a do/trace runs (tracing itself may be off).
bool trace_running();



// Whether a and b are of one type and equal as switch compares a value with its cases
// (natives-control.cpp).
bool values_equal_same_type(const Cell* a, const Cell* b);

// ---- Loop bodies by the compiled form ------------------------------------------------------------

// At a native's start, before it runs anything: whether a compiled body called it directly and
// the code epoch has not moved since (form-run.cpp).
bool native_called_by_form();
// Whether the form of v (and `to` of it into text) makes text only, running no code: a scalar or
// text (form-run.cpp: what a compiled body's call of form or to takes as calm).
bool form_text_only(const Cell* v);

// A loop native's step between two rounds of its body, as LoopBody may take it at the end of a
// round run by the body's form without leaving the run: next, given the round's value, takes the
// step (the native's count or series moved on, its word stored) and returns true when the loop
// has a next round and the step runs no code and raises nothing (a store through
// plain_set_target of a plain value into a slot holding one: what word_set_watched does without
// moving the code epoch); else it returns false having changed nothing, and the native takes the
// step its own way.
// A step over a block's cells by one resolved word (foreach's common case) is given as block
// instead, and the runner takes it itself (loop_block_step).
struct LoopBlockStep;
struct LoopStep {
    bool (*next)(void* state, const Cell* value);
    void* state;
    LoopBlockStep* block = nullptr;
};

// A block a loop evaluates round after round (its body, or a while loop's condition; or a block
// do evaluates, each do one round, its first round walked only at its first do), as
// eval_repeated gives it: walked in its first round, then compiled (tracing off) into the form
// function bodies get (evaluator/form-layout.h) and run by the same engine for the rest of the
// loop's run, its words read and stored through their cells with the form's guards; a block the
// form does not take, and every round while tracing is on, is walked. The form is held (rooted)
// here for the loop's run, and in a small table until the next collection, so that the block's
// next loop run (an inner loop, a loop in a function called again) takes it up from its first
// round; a form whose rounds mostly call out to walked code is dropped. The form's entry
// compares it with its code only when code other than a form may have run since it was last found up to date (the
// code epoch moved): so every walked round moves the epoch after it, as does a round left by a
// throw and the start of a loop's run, and the loop's own stores between rounds go through
// word_set_watched. The start of a loop's run leaves the epoch where it is when a compiled body
// called the loop's native and the epoch has not moved since (native_called_by_form): then
// nothing but compiled code and calm natives ran since the epoch last moved, and a form found in
// the table up to date as of this epoch needs no comparison. The form's run stays pushed between
// rounds (run_block_form), and with the loop's step given (set_step) the rounds after one that ran
// nothing but forms go on in the same run. (A while loop's two blocks are each a LoopBody only
// while the form of the loop, WhileForm, does not take them.)
class LoopBody {
public:
    // block: rooted by the caller for the loop's run; walked: it was walked once already;
    // by_form: native_called_by_form() as the loop's native found it at its start (the epoch is
    // read here: nothing may have run between).
    LoopBody(Cell* block, bool condition, bool walked, bool by_form = false);
    // drops the run kept between rounds (the loop ended, or a throw left it between rounds)
    ~LoopBody();
    LoopBody(const LoopBody&) = delete;
    LoopBody& operator=(const LoopBody&) = delete;
    // One round: the block's value pushed, as eval_repeated leaves it. With a step given, the
    // rounds after it that its step allows run in the same call, the last one's value pushed.
    void run();
    void set_step(LoopStep step) {
        step_ = step;
        // (a step over a block of values may store any value: no plain rounds)
        plain_off_ = step.block != nullptr;
    }
    // Drops the run kept between rounds (the loop's rounds go on another way).
    void drop_run();

private:
    bool run_form();
    void walk();
    Cell* block_;
    Rooted form_;   // a block!: the form; unset: none made yet; none: the walk's for good
    uint32_t kept_ = 0;   // the form's run kept pushed between rounds (run_block_form), 0: none
    LoopStep step_ = {nullptr, nullptr};
    uint32_t entry_epoch_;   // the code epoch when the loop's run started
    bool condition_, walked_, by_form_;
    uint8_t plain_off_ = 0;   // its rounds are no longer its form's plain rounds (run_block_form)
};

// Where a while loop's form stands (WhileForm): in its condition, in its body, or, its run ended
// at the boundary of the two, with the body or the condition next; WHILE_NONE: the form ran
// nothing.
enum WhilePhase : uint8_t { WHILE_COND, WHILE_BODY, WHILE_TO_BODY, WHILE_TO_COND, WHILE_NONE };

// A while loop's two blocks (rooted by the caller for the loop's run; both walked once, or a
// compiled body called the loop: by_form as LoopBody has it) by one form (form_compile_while): the
// condition's instructions, its value tested, then the body's, round after round in one run,
// found from the loop's run before (as LoopBody finds its form) or made, tracing off. Held
// (rooted) here, kept in a table until the next collection, and compared with its code at its
// entries as a body's form is; a form found out of date or that does not take the blocks leaves
// the loop to a LoopBody for each block.
class WhileForm {
public:
    WhileForm(Cell* cond, Cell* body, bool by_form);
    ~WhileForm();
    WhileForm(const WhileForm&) = delete;
    WhileForm& operator=(const WhileForm&) = delete;
    // Whether the form runs the next round (found or made now).
    bool ready();
    // Rounds from the condition (or from the body, at_body) as run_while_form runs them, the
    // phase where they ended (phase()); WHILE_NONE when the form ran nothing (it is then the
    // blocks' own way for good).
    void run(bool at_body);
    WhilePhase phase() const { return WhilePhase(phase_); }

private:
    Cell* cond_;
    Cell* body_;
    Rooted form_;   // a block!: the form; unset: none made yet; none: the blocks' own way
    uint32_t kept_ = 0;
    uint32_t entry_epoch_;
    uint8_t phase_ = WHILE_NONE;
    uint8_t plain_off_ = 0;   // as LoopBody's
    bool by_form_;
};

// For the loop natives, which a compiled body counts as calm (they move the code epoch themselves
// when code other than a form ran in them): whether a compiled body called the native
// (native_called_by_form, at its start) and the blocks it evaluates round after round (rooted)
// each have a form from the loop's run before that is still up to date (loop_form_find: compared
// only when the epoch moved). The loop then runs every round by LoopBody (by_form), which moves
// the epoch after each round that code other than a form ran; else its rounds go the usual way
// under a LoopEpochGuard.
bool loop_forms_ready(bool by_form, const Cell* block, const Cell* second = nullptr);
// The same for a while loop's two blocks, whose form (WhileForm) is then found up to date.
bool while_form_ready(bool by_form, const Cell* cond, const Cell* body);
// Moves the code epoch as it goes out of scope (the loop's end, returned or thrown) when on: a
// loop's rounds, which may have walked, leave it where it was. (reduce_into's end too.)
struct LoopEpochGuard {
    bool on;
    ~LoopEpochGuard();
};

// word_set for a store that C++ called by a compiled body makes behind its back (a loop's own
// store into its word between rounds, parse's set, copy and position words, set's stores into
// words): a store that could
// run code (an object's change handler, a word of no context with values), or that changes a word
// between a plain value and a function or an operator, moves the code epoch as a form's own store
// does.
void word_set_watched(Cell* word, const Cell* value);
// word_set_watched's store when it would not move the code epoch (the word's value cell one a
// store reaches without running anything, the value there and the one stored plain values):
// true, stored; else false, nothing stored (a loop's step between rounds: LoopStep).
bool word_set_calm(Cell* word, const Cell* value);
// The value cell a loop stores its word into round after round (word_set_calm with a CalmSlot):
// kept for a word of a context that keeps its values and is neither on the data stack nor an
// object's, while the count of word changes and the collector's cycle count are those it was
// found at (the cell moves only when they move, core/context.h); else looked for at each store.
struct CalmSlot {
    Cell* cell = nullptr;
    uint32_t changes = 0, cycles = 0;
};
bool word_set_calm(Cell* word, const Cell* value, CalmSlot& kept);
// One word over a block's cells, stored by word_set_calm: the block (its index the next cell) and
// the word, cells the loop holds rooted for its run, and the word's kept value cell.
struct LoopBlockStep {
    Cell* series;
    Cell* word;
    CalmSlot slot;
};
// The step of a LoopBlockStep when it runs nothing: the cell at the block's index stored into the
// word and the index moved on, true; false, nothing done, at the tail or for a store
// word_set_calm does not make.
bool loop_block_step(LoopBlockStep& step);

// ---- Loop-step services ---------------------------------------------------------------------------

// True while the series has elements at its index.
bool series_more(const Cell* series);
// The element at cell/unit index i of a series (from its buffer's head): a cell of a block, a
// char! of a string, an integer! of a binary, a number of the element type of a vector.
void series_element(const Cell* series, uint32_t i, Cell* out);
// set of a block of words: words 1..count from the value (each element of a block-like value
// unless only, else the value itself); any lets unset through, some skips none sources.
void set_many(const Cell* words, const Cell* value, uint32_t count, bool any, bool only, bool some);

// ---- Truth -----------------------------------------------------------------------------------------

// False for none and false, true otherwise (unset counts as true).
inline bool truthy(const Cell* v) {
    return !(v->is(T_NONE) || (v->is(T_LOGIC) && !logic_get(v)));
}
// False for none and false, true otherwise; unset raises script no-return.
[[noreturn]] void true_value_unset();
inline bool true_value(const Cell* v) {
    if (v->is(T_UNSET)) [[unlikely]] true_value_unset();
    return truthy(v);
}

} // namespace kel
