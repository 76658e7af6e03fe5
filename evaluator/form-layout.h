// The layout of a compiled function body (its form), shared by its compiler (form-compile.cpp),
// its runner (form-run.cpp) and its audit (form-audit.cpp).
//
// A function! body that is made only of shapes the walk takes without looking back gets, on its
// second untraced call, a compiled form: the expressions of the body and of the blocks and parens
// it evaluates (either/if/unless over literal blocks, any, all, case and switch over literal
// blocks, parens, calls of function! values whose arguments are operand chains), each resolved once into a node with its positions, operand kinds
// (literal, argument or local as a frame slot, other word) and its chain of operators computed
// inline. The form is run by form_loop and its helpers, which open the very frames, push the very
// cells and poll for a halt where the walk does; word values are read at each use, as the walk
// reads them, and checked to be what the node was resolved for (an op! of the inline operators, a
// function! of the same arity, the same conditional native). Anything else hands the expression
// over to the walk: from its start when nothing of it has run (its operands and inline operators
// change nothing), else from the position reached, with the value so far on the stack, as the walk
// stands there too. The run goes on with the next expression of the sequence when the walk ended
// where that one starts and the form still holds; else the walk does the rest of the sequence. Nothing a form runs itself can raise an error: a run looks first
// for room on both stacks for every frame it may open (else the walk takes the body, and raises
// stack-overflow where it does), and an expression whose values would make the walk raise is the
// walk's. So the current-code cell (an error's near) is set only where the walk takes over and
// where an operator's native is called.
//
// The form lives in more-block cell 2 of the function: a block! whose cell 0 is a binary! (a
// FormHead, the series table, the nodes: positions and indices only, no node), cell 1 a copy of
// the function value (its context; a loop body's form: the body block), then, for each block or
// paren compiled, its cell followed by copies of its cells from its index to its tail. The form
// is up to date when those copies equal the code cell for cell (a change of a cell, of a binding,
// of a nested block's content or length shows) and the function has the context it was made for.
//
// Comparing on every step would cost more than it saves; the code epoch says when it is needed.
// Only code other than a compiled body can change code: such code runs when a compiled body calls
// out (the walk taking over, a function with no form, a native computing an operator), and
// before a compiled body is entered from anywhere but a compiled body. The epoch moves at each of
// those (after a call out returns or a return is caught, before an entry from outside; a foreach
// called by a compiled body enters its body's form with the epoch unmoved, as nothing else ran
// since, and moves it on return only when its rounds did; a native that calls one function again
// and again, as sort/compare does, keeps a CallAgain and enters with the epoch unmoved when it is
// where the last call's form left it and the native changed no code in between), and a
// form checks itself again only when the epoch moved since it last did (form_matches): the
// function's context and body cell, and its copies only when a series it was made of has been
// edited since they last equalled the code. Making a form marks every series it copies (SER_CODE,
// core/memory.h); each edit of a marked series (the editing actions, which all tell series_notify,
// and the few that tell no owner) adds one to g_code_changes, and the form
// keeps the count of its last comparison (FormHead::changes): while the two agree the copies still
// equal the code. A copy of a series does not take the mark, and a buffer made anew has none; the
// count is carried by a heap image, so that its forms compare at their first check. A form found
// out of date at its entry is dropped (the function is walked and may be compiled again later);
// found out of date within a run, the walk finishes what the run had under way. An entry from
// outside costs that check, and its words read again only when what it keeps of them may have
// changed (FormWord: the count of word changes moved, or the collector's cycle; each use of what
// an entry derived from a value also checks that the cell still holds that value, so that a store
// the count missed takes the walk's way, form_entry_holds): a function
// called by a native's C++ (a sort's comparison function, an object's change handler, an actor)
// keeps its form, as that costs less than the walk of its body, and so does one called by the
// walk while no series a form was made of is edited between its calls; one called mostly by the
// walk with such edits between, each entry then comparing the copies, loses it after a few calls
// (its code cell then false), and the walk calls it by its body from then on, while a call from a
// compiled body or a native makes it again. An op! made of a function! shares the function's more
// block, and so its form.
//
// Traced calls never use a form (run_function_body takes the traced path first), and tracing
// switched on by code a form called out to hands the rest to the walk as a code change does.
//
// A loop's body (LoopBody, evaluator/interpreter.h: the blocks foreach, forall, repeat, loop,
// while, until and forever evaluate round after round, and a block done again by do, each do a
// round of its own) gets a form the same way once its loop has turned once (a done block: at its
// second do), compiled with no frame slots (every word read and stored through its cell), and
// held by the loop for the rest of its run. Cell 1 of its form block holds the body block itself:
// the form is up to date when the block is the one it was made of and the copies equal the code.
// Its run has an eval frame of its own, as eval_repeated opens, at which no return or exit aims.
// The run stays pushed from one round to the next (its push, its room checked, made once), the
// round's eval frame opened and dropped each round; a round that ran code other than a form (the
// epoch moved) is followed by the native's own step and the form's comparison at the next round.
// A round that ran none ends in its run (I_LOOP_STEP, the last instruction but the I_RETURN of a
// loop body's form): the loop's step (LoopStep: the count or series moved on and the word stored
// as the native does, when that runs nothing) and the halt poll between rounds made there, the
// run goes on at its first instruction.
//
// A while loop's two blocks get one form (form_compile_while, held by a WhileForm,
// evaluator/interpreter.h): the condition block's sequence (the form's first series, its cell 1
// that block), its value tested (I_WHILE_TEST), then the body block's sequence (a series of its
// own whose parent is -2) and I_WHILE_NEXT, which goes back to the condition. Both sequences run
// in the one eval frame of the run, which each boundary of the two writes again as the loop's
// next block opens it; the walk taking over within either block finishes that block and the run
// goes on at the test or at I_WHILE_NEXT. A boundary that finds code other than a form run since
// the form was last found up to date, or a halt requested, ends the run, the loop's phase telling
// which block is next; a throw out of the run leaves the phase of the block it came from.
//
// A block that reduce evaluates again and again (a function's literal block, or one handed to a
// library function that reduces its argument) gets a form the same way at its second reduce,
// held in a table of its own until the next collection (run_reduce_form), or left to the walk
// until then once most of its runs hand the rest of the block over to it. Its top-level
// expressions are each followed by I_PUT, which puts the value into the reduce's target instead of
// dropping it; they keep the current-code cell the caller had, as reduce's own steps do, and the
// walk taking over within one puts its value as I_PUT does, then reduces the rest of the block
// (walk_reduce_rest) unless the run goes on with the next expression. The run's one eval
// frame stands for the frame reduce opens for each expression in turn.

#pragma once

#include "evaluator/interpreter-internal.h"

#include <cstdint>
#include <cstring>

namespace kel {

enum FormKind : uint8_t {
    K_SEQ, K_EXPR, K_OP, K_LIT, K_LOCAL, K_WORD, K_GET, K_GET_LOCAL, K_PATH, K_QUOTED, K_PATH_LOCAL, K_PAREN,
    K_CALL, K_COND, K_NCALL, K_SET, K_ANY, K_RCALL
};
// The operand kinds an instruction or step reads by form_value: a literal, an argument or local
// (a frame slot) and a word whose values must be plain ones, a get-word and a get-word of an
// argument or local (read from the frame slot its word's index names) of any value, a path
// read without running anything (form_path_value: object fields, block picks, map keys) to a plain value
// (a get-path's to any value but unset),
// and a lit-word or lit-path, whose value is its word (its binding kept) or path
// (form_quoted_value), and a path of two elements whose head is an argument or local and whose
// second an integer or a word, read from the frame slot (form_path_local; its cells copied as a
// series of their own, its operand value the form-block index of its head's copy).
inline bool form_operand_kind(uint32_t k) { return k >= K_LIT && k <= K_PATH_LOCAL; }

// One node, its fields by kind (a union names what a field holds for each kind):
//   K_SEQ    child = first expression node, count = expressions, sid = series entry, flag = one
//            plain operand (eval_one_plain's case)
//   K_EXPR   pos its start, child = operand node (a K_SET when the expression starts with
//            set-words), first_op = first K_OP node, n_ops = operators,
//            end = the position after it, flag = a word follows it at word_at (an op! there
//            would go on; a conditional's condition: the word after the conditional's last
//            block, whose op! would take that block)
//   K_OP     pos the operator word, child = right operand node (an operand, a paren, or in a
//            body's expression or a CALL_OPEN argument a K_CALL, K_NCALL, K_ANY, K_RCALL or
//            K_COND, which the walk evaluates with no operators of its own after it, or a
//            K_EXPR of set-words and the value they store, whose operators are its own), sel = its
//            form_op_selector (SEL_CALLED, an operator called by its native or action, only in
//            a body's expression or a CALL_OPEN argument); flag = OP_FUNCTION: an op! made of a function! (sel -1, made by
//            I_OP_FN), in a body's expression or a CALL_OPEN argument, its right operand an
//            operand
//   K_LIT, K_WORD, K_GET, K_GET_LOCAL, K_PATH, K_QUOTED   pos
//   K_LOCAL  pos, slot = frame slot
//   K_PATH_LOCAL  pos, sid = the path's series entry (its cells copied: its head, an argument or
//            local, then an integer or a word), child = the form-block index of its head's copy
//   K_SET    pos the set-word, child = what it stores (the next set-word's K_SET or the
//            operand), target_slot = the frame slot of a set-word of an argument or local, else -1;
//            flag = a set-path (the expression's only store; the run stores into an object's
//            field, the walk makes every other store: FormExpr's SETS_PATH)
//   K_PAREN  pos, child = K_SEQ node
//   K_CALL   pos the word, child = first argument (K_EXPR nodes, the others follow), count =
//            arguments, end = the position after the last
//   K_NCALL  as K_CALL, a call of a native! or action! (no conditional) whose arguments are all
//            evaluated, or taken as they stand: quoted bit k = argument k is a lit-word or get-word
//            parameter (native_quoted_args), its K_EXPR's operand the K_LIT of its code cell (a
//            loop's word or block of words); or of a routine! whose arguments are all evaluated
//            (routine_call_summary), routine = 1 (the word then taking a routine! too)
//            (K_CALL and K_NCALL: flag = CALL_OPEN: an argument is no operand chain (a call, or
//            an operator's right operand a call, any/all or paren), every argument then computed
//            by its own instructions between I_OPEN and I_INVOKE (one taken as it stands by
//            pushing its K_LIT))
//   K_COND   pos the word, child = condition (K_EXPR), native = native index, then_seq and
//            else_seq = K_SEQ of the blocks (else_seq -1 for if/unless), blocks_end = the
//            position after the blocks; flag = COND_OPEN: the condition is no operand chain (a
//            call, any/all, a paren) and is computed by instructions of its own in the
//            conditional's frame, with COND_FOLLOWS when a word follows the blocks
//   K_ANY    any or all over a literal block: pos the word, child = K_SEQ of the block, native =
//            native index, end = the position after the block, flag = a word follows the block
//            at word_at (an op! there takes the block as its left operand: the walk's); or case
//            (native NATIVE_CASE) over a literal block whose every condition is followed by a
//            literal block: its K_SEQ's expressions each condition then its branch, a K_EXPR at
//            the branch's block whose operand is a K_PAREN node there (child: the block's K_SEQ);
//            or switch (native NATIVE_SWITCH) over a literal block of cases: child = the value's
//            K_EXPR (an open call's argument), then_seq = a K_SEQ of the cases block holding its
//            blocks only, each a branch as case's, end = the position after the cases
//   K_RCALL  a call of a native!, action! or function! through a path of refinements
//            (`copy/part`), or of a function! that has refinements or a return entry by its word
//            alone (`pad x 4`, none given; a return entry takes no frame slot), or of a routine!
//            whose frame the walk fills before its arguments (routine_fills_frame) by its word
//            alone when an argument is no operand chain: pos the path or word, sid = the path's
//            series entry (its cells copied,
//            its first the word; -1 for the word alone), child = first argument (K_EXPR nodes:
//            the leading arguments, then each refinement's in the path's order), count =
//            arguments, leading = the leading ones, end = the position after the last, fn_index =
//            the value's table index (0 for a function!), flag = what the value is (RcallKind),
//            with RCALL_OPEN when an argument is no operand chain: every argument then computed
//            by its own instructions between I_OPEN and I_INVOKE (else each an operand chain, the
//            call made by I_RCALL)
constexpr uint8_t OP_FUNCTION = 1;   // FormNode::flag of a K_OP of an op! made of a function!
enum RcallKind : uint8_t { RCALL_NATIVE, RCALL_ACTION, RCALL_FUNCTION, RCALL_ROUTINE, RCALL_KIND = 3, RCALL_OPEN = 4 };
struct FormNode {
    uint8_t kind, flag;
    union { uint16_t unused; uint16_t leading; uint16_t routine; };
    int32_t pos;
    union { int32_t child; int32_t slot; };
    union { int32_t count; int32_t first_op; int32_t sel; int32_t native; int32_t target_slot; };
    union { int32_t sid; int32_t n_ops; int32_t then_seq; };
    union { int32_t end; int32_t else_seq; };   // (K_ANY: end)
    union { int32_t word_at; int32_t blocks_end; int32_t fn_index; int32_t quoted; };
};
// The nodes are also laid out as a flat list of instructions, run by one loop (form_loop) with a
// program counter; a call of a function! that has a form switches to the callee's instructions
// and back without C++ recursion. Every instruction has expr (the expression it belongs to, an
// index in the table of FormExpr, which says where the walk takes over) and copy (the form-block
// index of the copy of cell 0 of its sequence, so cells[copy + pos] is the code cell at pos). An
// operand is kind (form_operand_kind) and value (a position, or the frame slot of a K_LOCAL). The instructions that start an expression (I_PUSH, I_PAREN, I_CALL, I_COND, I_SEQ1)
// poll for a halt; those that end something that ran (the *_END ones) then look whether the form
// still holds, the walk going on from walk_pos when it does not.
//
//   instruction    operands                          effect; where the walk takes over
//   I_PUSH         kind, value, operand_entry        pushes the operand (a word's through the
//                                                    value cell its entry keeps, if any); an
//                                                    operand that is no plain value: the whole
//                                                    expression
//   I_PAREN        -                                 opens the eval frame of a paren operand
//   I_PAREN_CALL1  -                                 I_PAREN of a paren whose first instruction
//                                                    is an I_CALL1, which it goes on with at once
//                                                    (the call's own halt poll would find what
//                                                    this one found: nothing ran in between)
//   I_PAREN_END    walk_pos                          ends it, its result pushed
//   I_CALL         node (K_CALL), args, steps        a call of a function! whose arguments are
//                                                    operand chains (steps: the first argument's,
//                                                    the others follow); the callee's run pushed
//                                                    when it has a form; another callee, summary
//                                                    or a chain the inline path does not take:
//                                                    the whole expression
//   I_CALL1        as I_CALL                         the same with one argument
//   I_NCALL        as I_CALL, near_ref, near_pos,    a call of a native!, action! or routine! whose
//                  near_body                         arguments are operand chains: its frame
//                                                    opened as the walk opens it, its code called
//                                                    with the expression as the current code (its
//                                                    errors' near: the block at form-block index
//                                                    near_ref at near_pos; near_body: the near
//                                                    expression is of the body's own block, a
//                                                    reduce's caller's current code then kept),
//                                                    then the I_CALL_END after it done at once;
//                                                    another value or summary, an argument of a
//                                                    type it refuses: the whole expression
//   I_CALL_END     walk_pos                          the call's result replaces its function cell
//   I_COND         node (K_COND), steps, target,     if/unless/either over literal blocks: the
//                  next, on_true, on_false, either   condition's chain; the branch for a true and
//                                                    a false condition (conditional_branch), the
//                                                    first block's instructions follow, next the
//                                                    second's (-1: none), target the I_COND_END;
//                                                    either: an unset condition is the walk's;
//                                                    seq1_ends: the block taken is an I_SEQ1_END
//                                                    whose value is plain, no halt requested: the
//                                                    body's result at once, no frame opened
//   I_COND_OPEN    node (K_COND with COND_OPEN)      the halt polled, the conditional's frame
//                                                    opened as the walk opens it before its
//                                                    condition, which follows as an expression of
//                                                    its own (FormExpr role EXPR_ARG, argument 0
//                                                    of the node: the walk taking over within it
//                                                    finishes the conditional by walk_call_rest);
//                                                    the word holding another value: the whole
//                                                    expression
//   I_COND_TEST    walk_pos, on_true, on_false,      the condition's value (on top) checked as the
//                  either, next, skip, follows_at    walk checks it and tested as I_COND tests it:
//                                                    the first block's instructions follow, next
//                                                    the second's, skip the I_COND_END (a none
//                                                    result); a value refused, an unset one of
//                                                    either or an op! at follows_at (when not 0,
//                                                    the word after the blocks): the walk finishes
//                                                    the conditional from walk_pos (the
//                                                    condition's end)
//   I_COND_END     walk_pos, ends_body               the block's last value (on top) becomes the
//                                                    conditional's; ends_body: the body's end
//                                                    (I_RETURN with to_result) follows, and the
//                                                    value becomes the body's result at once
//   I_JUMP         target                            goes on at target
//   I_OP           kind, value, op_pos, op_node, ran an operator computed inline on the value so
//                  operand_entry (as I_PUSH's)
//                                                    far; operands that infix_compute does not
//                                                    take, or an operator of SEL_CALLED (`/`,
//                                                    `or`): two strings compared, else its native
//                                                    or action called in its own frame as the walk
//                                                    calls it when that runs no code
//                                                    (form_op_call); another operator or operands:
//                                                    from op_pos when something ran (ran), else
//                                                    the whole expression
//   I_OP_FN        as I_OP                           an op! made of a function! (`//`; its K_OP
//                                                    node's flag OP_FUNCTION) called as the walk
//                                                    calls it (form_op_function): its frame
//                                                    opened over the left operand, the right one
//                                                    pushed, the body run as a compiled body's
//                                                    call runs it (by its form when it has one),
//                                                    its result the value so far; then, the epoch
//                                                    moved, the form looked at as after a call
//                                                    (the walk going on after the right operand);
//                                                    another value, an argument it refuses: as
//                                                    I_OP
//   I_OP_PAREN     op_pos, op_node, ran, kind        an operator with a paren right operand (kind
//                                                    K_PAREN) or an expression's (kind its node's):
//                                                    its frame opened over the left operand, the
//                                                    operator held; a left operand neither integer!
//                                                    nor float! only before an expression, of a
//                                                    type the operator's first argument takes (as
//                                                    the walk's general call: form_op_takes_left);
//                                                    else from op_pos when something ran, else the
//                                                    whole expression
//   I_OP_PAREN_END walk_pos, op_pos, ends_body       computes it (inline or by its native); as
//                                                    I_COND_END for ends_body
//   I_EXPR_END     walk_pos, ran, word_node          a word follows the expression: an op! there
//                                                    hands the rest to the walk (word_node: 1 +
//                                                    the node whose word entry is that word's,
//                                                    its value read through the entry; else 0)
//   I_RESET        base (FormBase)                   the data top back to the sequence's base
//                                                    before its next expression (where the run
//                                                    goes on after the walk took the one before
//                                                    it: FormExpr::next)
//   I_SEQ1         kind, value, sid, to_result, next eval_one_plain's case: a block of one plain
//                                                    operand; not plain: walked in its own frame
//   I_SEQ1_END     as I_SEQ1                         an I_SEQ1 (to_result) that is a block of the
//                                                    conditional whose I_COND_END (next) ends the
//                                                    body: both ends done at once
//   I_SEQ0         to_result                         an empty sequence (unset)
//   I_SET_PUSH     value, args                       pushes the args set-words from position
//                                                    value, which the walk holds below the value
//                                                    it computes for them (a value whose
//                                                    computation runs something, or several
//                                                    set-words)
//   I_SET          kind, value, pushed, follows,     stores the value on top through a set-word
//                  end_pos, pending, operand_entry   (kind K_LOCAL: frame slot value; K_WORD: the
//                                                    set-word at position value, into the value
//                                                    cell its entry keeps, if any); pushed: the
//                                                    set-word lies below the value and is dropped;
//                                                    follows: a word at end_pos, an op! there
//                                                    hands the rest to the walk from end_pos with
//                                                    pending set-words still to store (looked at
//                                                    after a store of a function kind only: the
//                                                    I_EXPR_END before found none). An unset
//                                                    value or a store that could run or raise
//                                                    (an object's change handler, a context with
//                                                    no values): from end_pos, this set-word
//                                                    pending too, when pushed, else the whole
//                                                    expression
//   I_RETURN       to_result                         the end of the body; to_result: its last
//                                                    value (on top) into the result cell first
//   I_ANY          node (K_ANY), all, empty,         any/all over a literal block: the native's
//                  walk_pos, follows, next           frame opened as the walk opens it, the block
//                                                    its argument; empty: its result none, on at
//                                                    next (the I_ANY_DONE); the word holding
//                                                    another value, an op! after the block
//                                                    (walk_pos, when follows): the whole expression
//   I_STEP         -                                 the eval frame of one expression of the block
//                                                    (the native's step); the expression's own
//                                                    instructions follow, then I_ANY_TEST (case:
//                                                    I_CASE_TEST, or a branch's block). The
//                                                    walk takes over there by form_step_walk: the
//                                                    expression alone, then the rest of the block
//                                                    as the native takes it when the form no
//                                                    longer holds
//   I_ANY_TEST     all, last, walk_pos, next         the step's value (on top) tested as the native
//                                                    tests it: decided, the native's result set and
//                                                    on at next; else popped (all: it becomes the
//                                                    result so far) and on with the next step, or
//                                                    at next after the last (any: none)
//   I_ANY_DONE     walk_pos                          the native's result replaces its function cell
//                                                    (as I_CALL_END)
//   I_CASE_TEST    last, walk_pos, skip, next        case (an I_ANY of a K_ANY of native case, each
//                                                    condition a step as any's, its I_STEP before
//                                                    it): the condition's value (on top) popped and
//                                                    tested as the native tests it: true, on with
//                                                    the branch that follows (an I_STEP, the eval
//                                                    frame the native evaluates the block in, the
//                                                    block's sequence in it, then I_CASE_END);
//                                                    false, on at skip (the next condition's
//                                                    I_STEP), or after the last at next (the
//                                                    I_ANY_DONE) with the result none; unset: the
//                                                    walk takes the rest of case from walk_pos (the
//                                                    branch's position) and raises it
//   I_CASE_END     walk_pos, next                    the branch's frame dropped, its value the
//                                                    native's result; on at next (the I_ANY_DONE)
//   I_SWITCH       node (K_ANY of native switch)     the halt polled, switch's frame opened as the
//                                                    walk opens it before its value, which follows
//                                                    as an expression of its own (FormExpr role
//                                                    EXPR_ARG, argument 0 of the node: the walk
//                                                    taking over within it finishes switch by
//                                                    walk_call_rest); the word holding another
//                                                    value: the whole expression
//   I_SWITCH_TEST  walk_pos, follows, follows_at,    the value (the frame's first cell) checked as
//                  skip, next                        the walk checks it, the cases block (at
//                                                    walk_pos) pushed and searched as the native
//                                                    searches it; the block found is taken by the
//                                                    table of skip I_JUMPs after it (end_pos the
//                                                    block's position, target its branch: I_STEP,
//                                                    the block's sequence, I_CASE_END), none found
//                                                    gives none, on at next (the I_ANY_DONE). A
//                                                    value refused, an object! or port! (whose
//                                                    comparison may run code), an op! at
//                                                    follows_at, the form out of date: the walk
//                                                    finishes switch from walk_pos
//   I_OPEN         node (K_CALL or K_NCALL with      a call whose arguments are computed by
//                  CALL_OPEN), args, walk_pos        instructions (form_open_call): the halt
//                                                    polled, its frame opened as the walk opens it
//                                                    before its arguments; the word holding no
//                                                    value it was made for: the whole expression.
//                                                    Each argument is an expression of its own
//                                                    (FormExpr role EXPR_ARG; its set-words, if
//                                                    any, stored before it ends) followed by I_ARG;
//                                                    the walk taking over within one finishes the
//                                                    call from it (walk_call_rest), then the
//                                                    expressions around it from the position
//                                                    reached (form_inner_walk).
//                  leading, steps                    A native's call (K_NCALL) whose first
//                                                    arguments are each an operand alone: the
//                                                    first `leading` computed by I_OPEN from their
//                                                    chains' steps (steps: the first argument's,
//                                                    as I_NCALL's) and checked as I_NCALL checks
//                                                    them, before its frame is opened (nothing
//                                                    runs in between); a value it does not take:
//                                                    the whole expression. The others follow as
//                                                    above
//   I_ARG          args (the argument's number),     the argument's value (on top) checked as the
//                  node, walk_pos, quiet             walk checks it; refused: the walk from
//                                                    walk_pos, which raises it. quiet: a native's
//                                                    call (K_NCALL) whose arguments so far are
//                                                    each an operand alone, so that nothing ran
//                                                    since I_OPEN found its word entry holding
//                                                    the value (the entry's typesets and
//                                                    arg_checks taken without looking again)
//   I_INVOKE       node, args, walk_pos, near_ref,   the call made with its arguments (the body
//                  near_pos, near_body               by its form when it has one; a native's
//                                                    code with the current code I_NCALL's near
//                                                    fields give), its result replacing its
//                                                    function cell; then as I_CALL_END
//   I_RARG         as I_ARG                          I_ARG of a refinement call (form_refine_arg):
//                                                    the value checked against the spec entry of
//                                                    its argument, a function's moved into its
//                                                    slot; refused: as I_ARG; then the form out of
//                                                    date (the path, which the walk reads as it
//                                                    goes, may have changed; a call by the word
//                                                    alone has none): the walk from the next
//                                                    argument
//   A refinement call whose arguments are not all operand chains is made open too (K_RCALL with
//   RCALL_OPEN): I_OPEN fills a function's whole frame in spec order (none for an argument, false
//   for a refinement, true for one the path names; no slot for a return entry) or opens a native's
//   (a routine's: a native's frame filled as a function's, none for each argument), I_RARG checks
//   and places each argument, I_INVOKE calls it with the path's refinements; the walk taking over
//   within an argument finishes the call by walk_refine_rest.
//   An operator whose right operand is a call, any/all, a conditional or set-words with the value
//   they store is made as one over a paren (I_OP_PAREN, I_OP_PAREN_END at the position after the
//   operand), the operand an expression of its own (role EXPR_OPERAND) evaluated above the
//   operator's frame (its outermost store's I_SET looking at no word after it): the walk taking
//   over within it evaluates the operand with no operators after it (the set-words' value with
//   its own, their stores made), applies the operator and goes on with the expression around it
//   from the position reached.
//   I_RCALL        node (K_RCALL), args, leading,    a refinement call of a native! or action!
//                  steps, refines                    (form_refine_call): as I_NCALL, the path's
//                                                    refinements (refines: their numbers among the
//                                                    value's refinements, a byte each in the
//                                                    path's order; 0 for a function! called by
//                                                    its word alone) switched on as the walk
//                                                    switches them, their arguments after the
//                                                    leading ones; then I_CALL_END. Of a
//                                                    function!: its frame filled as the walk
//                                                    fills it (form_refine_frame: every slot in
//                                                    spec order, none for a return entry, the
//                                                    path's refinements found by name in the
//                                                    value's spec), then called as
//                                                    I_CALL calls; a value or argument it does not
//                                                    take: the whole expression
//   I_PUSH_OP_SET  as I_PUSH                         an I_PUSH followed by the I_OP and the I_SET
//                                                    (neither pushed nor follows) of its
//                                                    expression, which has nothing else: the
//                                                    three done at once where each takes its
//                                                    common way (the operator computed inline,
//                                                    the store into a frame slot or the value
//                                                    cell its entry keeps, neither value of a
//                                                    function kind); else on with the one that
//                                                    does not, as itself
//   I_WHILE_TEST   target                            a while loop's form (form_compile_while):
//                                                    the condition's value (on top) tested as the
//                                                    loop tests it: true, the data top back to
//                                                    the body's base and on with the body's
//                                                    instructions, which follow (the loop's phase
//                                                    now the body's); false, none or unset, on at
//                                                    target (the I_RETURN, the value the result,
//                                                    for the loop to test). A halt requested, or
//                                                    code other than a form run since the form
//                                                    was last found up to date (the walk took
//                                                    over, a call out edited code), ends the run
//                                                    before the body (the loop's phase
//                                                    WHILE_TO_BODY): the loop polls, or enters
//                                                    the form again, which compares it first
//   I_WHILE_NEXT   -                                 the body's end: the data top back to the
//                                                    base and on at the condition's first
//                                                    instruction (the phase the condition's); a
//                                                    halt requested or the epoch moved: the run
//                                                    ends before the condition (WHILE_TO_COND)
//   I_LOOP_STEP    to_result                         a loop body's form (form_compile_block):
//                                                    the round's end, before the I_RETURN; its
//                                                    value on top (to_result) or in the result
//                                                    cell. The run the loop's own, with its step
//                                                    given, nothing but forms and calm natives
//                                                    run in the round (the epoch as at its start)
//                                                    and no halt requested: the step taken
//                                                    (LoopStep), and when it allows, the round's
//                                                    eval frame as the next round opens it, the
//                                                    data emptied, on at the first instruction;
//                                                    else on with the I_RETURN
//   I_PLAIN_ROUNDS value (the condition's           the first instruction of a loop body's or a
//                  expressions, 0 for a loop body),  while loop's form whose blocks are each made
//                  node (the body's), steps, next    only of plain expressions: a set-word of a
//                                                    word or none, then a literal or word operand
//                                                    and operators computed inline, each with
//                                                    such a right operand (the form's nodes say
//                                                    so; the values are looked at per entry). Its
//                                                    steps: per expression (the condition's, then
//                                                    the body's) its first operand (kind K_LIT or
//                                                    K_WORD, value the form-block index of the
//                                                    operand's copy, ops the operators), each
//                                                    operator's right operand likewise (word its
//                                                    K_OP node; the operator word is the cell
//                                                    before the operand), then a step of kind
//                                                    K_SET (value: the set-word's copy) or K_EXPR
//                                                    (no store) whose literal is the instruction
//                                                    the expression starts at. At entry it
//                                                    resolves what the walk would take while
//                                                    nothing runs: every operand a plain value
//                                                    (its value cell or literal), every store a
//                                                    value cell that holds a plain value, every
//                                                    operator word an op! computed inline (so no
//                                                    store reaches an operator word: only plain
//                                                    values are stored over plain ones). Then it
//                                                    runs rounds with no other check (nothing
//                                                    else runs): the halt polled before each
//                                                    expression (as the walk polls), each chain
//                                                    computed in registers, the store made; a
//                                                    while's condition tested as I_WHILE_TEST
//                                                    tests it (not true: pushed, on at next, the
//                                                    I_WHILE_TEST), a loop body's step taken as
//                                                    I_LOOP_STEP takes it (the run the loop's own
//                                                    with a step given, none over a block of
//                                                    values; declined: the value pushed, on at
//                                                    the I_RETURN). Operands the inline
//                                                    operators do not take (an overflow, another
//                                                    type): on at that
//                                                    expression's first instruction (nothing of it
//                                                    stored), the round's eval frame written as
//                                                    the instructions expect it. Not resolved, or
//                                                    once it has handed over, the loop's run goes
//                                                    on by the instructions after it (the loop's
//                                                    flag set for the rest of its run: LoopBody's
//                                                    and WhileForm's plain_off_); so too a
//                                                    run of a block done by do. It runs where the
//                                                    loop's run starts (run_block_round, by
//                                                    plain_rounds, interpreter-loop.cpp), before
//                                                    the instruction loop; a round going back to
//                                                    the first instruction meets it as I_RESET of
//                                                    the body's base (the data top stands there)
//   I_PUT          walk_pos                          a reduce's form (form_compile_reduce): the
//                                                    value of a top-level expression (on top) put
//                                                    into the reduce's target (the run's ValueSink),
//                                                    the data top back to the body's base; the
//                                                    form out of date after it (the target a block
//                                                    it was made of, a collection): the walk
//                                                    reduces the rest from walk_pos
enum FormOp : uint8_t {
    I_PUSH, I_PAREN, I_PAREN_END, I_CALL, I_CALL_END, I_COND, I_COND_END, I_JUMP, I_OP,
    I_OP_PAREN, I_OP_PAREN_END, I_EXPR_END, I_RESET, I_SEQ1, I_SEQ0, I_CALL1, I_SEQ1_END, I_SET_PUSH,
    I_SET, I_NCALL, I_RETURN, I_ANY, I_STEP, I_ANY_TEST, I_ANY_DONE, I_RCALL, I_OPEN, I_ARG,
    I_INVOKE, I_CASE_TEST, I_CASE_END, I_RARG, I_COND_OPEN, I_COND_TEST, I_PUT, I_SWITCH, I_SWITCH_TEST,
    I_OP_FN, I_PAREN_CALL1, I_PUSH_OP_SET, I_WHILE_TEST, I_WHILE_NEXT, I_LOOP_STEP, I_PLAIN_ROUNDS
};
constexpr uint8_t I_LAST = I_PLAIN_ROUNDS;
// The most expressions and operators an I_PLAIN_ROUNDS takes (its table lives on the C++ stack).
constexpr int32_t PLAIN_MAX_EXPRS = 16, PLAIN_MAX_OPS = 24;

// The start of a loop's run at its I_PLAIN_ROUNDS ip (its form block's cells and steps given):
// a while's (phase: its WhilePhase, kept as the rounds go) or a loop body's (step: the loop's,
// none over a block of values; inside: its form's count of rounds, return_pc its I_RETURN); off:
// the loop's flag that its rounds are no longer plain ones, clear.
struct FormIns;
struct FormStep;
struct PlainRun {
    const Cell* cells;
    const FormStep* steps;
    const FormIns* ip;
    uint8_t* phase;
    const LoopStep* step;
    uint8_t* off;
    uint32_t* inside;
    int32_t return_pc;
};
// Its rounds (interpreter-loop.cpp), run until a while's condition is not true (its value in
// *out, the instruction returned its I_WHILE_TEST) or a loop's step declines (the round's value
// in *out, return_pc returned), ended set; or until an expression whose operands the rounds do
// not take, its first instruction returned (nothing of it stored), ended clear and *off set; -1
// (and *off set) when the table does not resolve.
int32_t plain_rounds(const PlainRun& run, Cell* out, bool& ended);

// FormNode::flag of a K_CALL or K_NCALL whose arguments are computed by instructions (I_OPEN).
constexpr uint8_t CALL_OPEN = 2;
// FormNode::flag of a K_COND whose condition is computed by instructions (I_COND_OPEN), and of one
// whose blocks a word follows.
constexpr uint8_t COND_OPEN = 1, COND_FOLLOWS = 2;
// Where the data top of a sequence starts: the body's after the locals, a paren operand's at its
// frame base, an operator's paren and a conditional's blocks one cell above their frame base.
enum FormBase : uint8_t { BASE_BODY, BASE_FRAME, BASE_ABOVE };
struct FormIns {
    uint8_t op;
    union { uint8_t kind; uint8_t args; uint8_t base; uint8_t on_true; uint8_t all; };
    union { uint8_t ran; uint8_t to_result; uint8_t on_false; uint8_t ends_body; uint8_t pushed; uint8_t last; uint8_t empty; uint8_t refine; };
    union { uint8_t either; uint8_t follows; uint8_t leading; uint8_t near_body; uint8_t quiet; uint8_t int_op; };
    union { int32_t value; int32_t walk_pos; int32_t target; uint32_t refines; };
    union { int32_t node; int32_t op_pos; int32_t sid; int32_t end_pos; int32_t skip; int32_t word_node; };
    union { int32_t op_node; int32_t next; int32_t near_ref; };
    int32_t expr, copy;
    union { int32_t steps; int32_t pending; int32_t follows_at; int32_t literal; };
    // I_COND: bit 0 when the instruction after it, bit 1 when its next, is an I_SEQ1_END;
    // I_PUSH and I_OP of a K_WORD operand, I_SET of a K_WORD: operand_entry, 1 + the node whose
    // word entry keeps the word's value cell (form_value_entry), else 0
    union { int32_t unused; int32_t seq1_ends; int32_t near_pos; int32_t operand_entry; };   // 32 bytes: an index scales by a shift
};
static_assert(sizeof(FormIns) == 32);
// FormIns::int_op of an I_OP whose operator computes two integer! values without infix_compute's
// dispatch (int_op_of its node's selector: an addition, a subtraction or a comparison, whose truth for
// lesser, equal and greater is bits 0-2), 0 for any other; INT_LITERAL: its right operand is an
// integer! literal, whose value literal holds. INT_LIVE, set where the words are read
// (form_read_words), marks the operator word's entry holding the operator the instruction was
// made for: I_OP (and I_PUSH_OP_SET's operator) then computes two integer! values at once,
// leaving an overflow and any other values to infix_compute.
constexpr uint8_t INT_LITERAL = 0x40, INT_LIVE = 0x80;   // above int_op_of's bits
// The operand chains of calls and conditionals (which run nothing) resolved to steps, so that a
// run reads neither nodes nor positions: a chain's first step is its first operand (kind
// form_operand_kind; value the frame slot of a K_LOCAL, the node of a K_WORD, whose word entry
// keeps the word's value cell and names its copy, else the form-block index of the operand's
// copy), with ops the operator steps that follow it and word the form-block index of
// the word after the chain when an op! there would make the walk go on (else 0), and marks the
// CHAIN_* bits when the chain is an argument or local and one operator with an integer! literal
// (form_chain's inline case); an operator step is its right operand (kind, value) with word its
// K_OP node (its FormWord), and marks 1 when that operand is an integer! literal, whose value
// literal then holds (for the inline case's first step: the constant it adds or compares with).
// A first step with word has word_node instead: 1 + the node whose word entry is that word's (the
// word of a call, a conditional or an operator, its value read through the entry), else 0.
struct FormStep {
    uint8_t kind, marks;
    uint16_t ops;
    int32_t value, word;
    union { int32_t literal; int32_t word_node; };
};
static_assert(sizeof(FormStep) == 16);
// An expression where the walk may take over: its position, its series entry, the instruction
// after its sequence, the base of that sequence (FormBase) and the set-words it starts with (held
// below its value when pushed: the walk stores them when it takes over from within the value).
// An expression of an any/all block (a step) has in_any, 1 + the index of the expression of the
// any/all: the native evaluates its block's expressions with the current code left at that one
// (their errors' near), and end is its I_ANY_TEST; else in_any is 0.
// An operator's right operand that is a call, any/all or a conditional (role EXPR_OPERAND; end
// its I_OP_PAREN_END) and an argument of a CALL_OPEN call (EXPR_ARG: arg its number, node the
// call's node; end its I_ARG) belong to the expression up - 1 (up is 0 for every other): the walk
// taking over within one finishes it and that expression, outwards (form_inner_walk); the
// current code is that of the expression they belong to. near: the expression whose position is
// the current code while this one runs (in_any and up followed to one that has neither), as the
// compiler found it.
// An expression of a sequence that another follows (a body's, a block's, a paren's, a reduce's
// top-level one) has next, the instruction that expression starts at (its I_RESET, or after the
// I_PUT), and next_pos, its position: the walk taking over within the one takes it alone, and
// the run goes on at next when the walk ended at next_pos and the form still holds (form_walk);
// next is 0 for every other.
// An expression whose store is a set-path (its only one; the walk holds it, not the stack, while
// its value is computed) has sets SETS_PATH instead of a count when its value runs something: the
// walk taking over makes the store through the path as the form's copy holds it, the code as it
// stood when the expression started (walk_expression_rest).
enum FormRole : uint16_t { EXPR_PLAIN, EXPR_OPERAND, EXPR_ARG };
constexpr uint16_t SETS_PATH = 0x8000;
struct FormExpr {
    int32_t pos, sid, end;
    uint16_t base, sets;
    uint32_t in_any;
    uint16_t role, arg;
    int32_t up, node;
    int32_t next = 0, next_pos = 0;
    int32_t near = 0;
};
// The expression of table exprs whose position is expression x's current code (FormExpr::near).
inline int32_t form_expr_near(const FormExpr* exprs, int32_t x) {
    while (exprs[x].in_any || exprs[x].up) x = exprs[x].in_any ? int32_t(exprs[x].in_any - 1) : exprs[x].up - 1;
    return x;
}
// What the word of a K_OP, K_CALL, K_COND or K_ANY node holds (one entry per node; cell: the form-block
// index of the word's copy, 0 for other nodes): the address of its value cell (null: read at
// each use, for a word with no value or one of a context on the data stack, whose value cell is
// the running call's) and what is derived from the value (an operator's op_fast_selector, a
// call's plain_call_summary when the call takes as many arguments as compiled, all evaluated,
// else 0, a conditional's or any/all's plain_call_summary). Only a value of a function kind gives
// an entry anything but its address: every store into a context's value cell that puts or
// replaces such a value, every move of a values buffer but the collector's, the building of an
// arguments cache and the making of a form move the count of word changes (g_word_changes,
// core/context.h; a form's own stores count as other code's), and value cells move otherwise only
// when the collector compacts. So the entries hold while the count and the collector's cycle
// count are those of the form's words stamp (FormHead). A store a form depends on is made by
// code other than a form, after which the code epoch moves, or by a form's I_SET, which moves it
// too: a run looks at the stamp where it starts and where the epoch moved (form_loop's
// FORM_GO_ON), before it uses a word again. (The address is kept as bytes: the binary's buffer
// keeps 4-byte alignment only.)
// The frame a call, a conditional or an operator opens names the word: frame holds its symbol as
// a frame header's bits and ctx its context node (renumbered by a compaction too), read with the
// rest; a word of a call that I_CALL1 makes (form_call1_header) keeps in call_header the whole
// header of the frame its call opens (form_call_header: the library flag is the value's), 0 for
// any other. A call of a
// function! that has a form (K_CALL but an open one, or K_RCALL of a function!) keeps that form
// too, so that the call reaches the callee's instructions without going through the function's
// more block: more,
// the address of the more block's code cell, form the form's node and head its FormHead (null
// when the callee had no form when the words were read). The code cell holds that form as long
// as the entry holds: a form leaves its code cell only where the words are read again before a
// form runs (the making of another, or a drop: form_dropped moves the code epoch and the count
// of word changes), so a call of I_CALL or I_CALL1 takes the form without looking at the cell;
// the form's own epoch is checked at each call as before. A call of
// a native!, action! or routine! (K_NCALL) whose value is kept keeps in more the address of the
// typesets its arguments are checked against (the first of the value's arguments cache, or for
// one whose arguments take any value but unset those of form_any_typesets), in head the native's
// or action's code from its table (null for a routine!, whose code call_native_code finds at each
// call), in calm what its call may run (form_native_calm) and in arg_checks the arguments whose
// types its call checks (form_arg_checks); null and 0 when the value is read at each use.
// Only a value of a function kind is kept (any other is read at each use), with a copy of it in
// kept: a use of what the entry derived checks that the cell's header and first word (its kind,
// an op!'s wrapped kind, a native's, action's or op!'s table index, a function's or routine's
// context: what the entry's selector, code, typesets, summary and callee form follow from) are
// still the copy's (form_entry_holds). Where they are not, a store went by without moving the
// count: the use takes the value as it is now and the walk's way, and moves the count so that
// every form reads its words again (form_word_stale).
// A word operand (K_WORD) or a set-word of a word (K_SET of no frame slot and no path) read or
// stored by an instruction or a chain's step has a word entry too, which keeps in more the
// address of the word's value cell when its context keeps its values and is neither on the data
// stack nor an object's (null: the word read or stored as it stands at each use); nothing else
// of the entry is used (value and info null). The address holds while the stamp does, as a kept
// value's; the value itself is read at each use.
struct FormHead;
struct FormWord {
    uint32_t cell, info;
    unsigned char value[sizeof(const Cell*)];
    uint32_t frame, ctx;
    unsigned char more[sizeof(Cell*)];
    unsigned char head[sizeof(FormHead*)];
    union { uint32_t form; uint32_t calm; };   // a function!'s form; a native's calm kind
    union {
        uint32_t call_header;   // a function! value's: the header of the frame its call opens
        uint32_t arg_checks;    // a K_NCALL's kept value's: bit k when argument k's type is
                                // checked at each call (form_arg_checks); clear where the
                                // typeset takes every type the argument can have
    };
    unsigned char kept[8];   // the value's header and first word as read (form_entry_holds)
    // a function! value's: the address of its context's frame reference
    // (stack_context_frame_word), which a call saves and sets; null for any other value and for a
    // function with no context (a context buffer moves only when the collector compacts)
    unsigned char frame_word[sizeof(uint32_t*)];
};
static_assert(alignof(FormWord) == 4 && sizeof(FormWord) == 64);   // (an index scales by a shift)
// Whether a node of this kind that has a word entry has it for its value cell only (a word
// operand or a set-word: FormIns::operand_entry).
inline bool form_value_entry(FormKind kind) { return kind == K_WORD || kind == K_SET; }
// Whether the value cell v still holds, by header and first word, the value the entry fw kept.
[[gnu::always_inline]] inline bool form_entry_holds(const FormWord* fw, const Cell* v) {
    uint64_t a, b;
    std::memcpy(&a, v, sizeof a);
    std::memcpy(&b, fw->kept, sizeof b);
    return a == b;
}
// The frame reference of the function! the entry fw keeps (FormWord::frame_word), null for none.
[[gnu::always_inline]] inline uint32_t* form_entry_frame_word(const FormWord* fw) {
    uint32_t* p;
    std::memcpy(&p, fw->frame_word, sizeof p);
    return p;
}
// The frame reference of the context of a function! value f, null when it has none.
inline uint32_t* form_frame_word_of(const Cell* f) {
    Node ctx = function_context(f);
    return ctx ? &stack_context_frame_word(ctx) : nullptr;
}
// Whether the word entry fw of node n keeps a function! that I_CALL1 calls: a call of one
// argument that takes any value but unset, no locals (its info, form_word_info, as read).
inline bool form_call1_header(const FormNode& n, const FormWord& fw) {
    constexpr uint32_t want = SUMMARY_ALL_EVAL | SUMMARY_ANY_VALUE;
    return n.kind == K_CALL && n.count == 1 && (fw.info & (want | SUMMARY_LOCALS_MASK << SUMMARY_LOCALS_SHIFT)) == want;
}
// The header of the frame a call of the function! f opens, its word's frame symbol bits given:
// the return mark unless the function is a library one (function_body_prologue's).
inline uint32_t form_call_header(uint32_t frame, const Cell* f) {
    static_assert(FUNC_FLAG_LIBRARY << 20 == FRAME_RETURN_MARK);
    return FRAME_HDR_INTERP_FUNC | frame | ((~f->header & FUNC_FLAG_LIBRARY) << 20);
}

// A block or paren compiled: parent entry (-1 for the body) and its position there; ref: the
// form-block index of its cell (the copies follow it); count: cells from its index to its tail.
struct FormSeries {
    int32_t parent, pos;
    uint32_t ref, count;
    int32_t copy;   // the form-block index of the copy of the cell at index 0 (ref + 1 - its index)
};
struct FormHead {
    uint32_t epoch;     // the code epoch when the copies last equalled the code
    uint32_t changes;   // g_code_changes then (form_matches)
    uint32_t n_series, n_nodes, root;
    // the instructions (after the nodes), the expressions, the steps (after them); then a
    // FormWord per node
    uint32_t n_ins, n_exprs, n_steps;
    uint32_t words_changes, words_cycles;   // g_word_changes and the collector's cycle count when
                                            // the FormWord entries were read
    // runs entered from a compiled body or a native, and from the walk (run_body_form); for a loop
    // body's form (run_block_form), its rounds and those that called out to code other than a form
    // that edited code a form was made of; for a reduce's form (run_reduce_form), its runs and those that handed the rest to the walk
    uint32_t inside, outside;
    // what one run opens on both stacks at most, its callees' own frames apart (form_push_run),
    // in bytes of each stack
    uint32_t room_frame_bytes, room_cell_bytes;
    // the byte offsets from the head of the nodes, instructions, steps and words (what the counts
    // above give), for a run's entry
    uint32_t at_nodes, at_ins, at_steps, at_words;
    // the addresses a run of the form starts with (FormAct from its cycles on), read with the
    // words (form_read_words): valid while words_cycles is the collector's cycle count
    unsigned char addresses[48];
    // the nodes that have a word entry (FormWord::cell set), in ascending order after the word
    // entries: what form_read_words goes through
    uint32_t n_words;
};
// What the call of a native!, action! or routine! value may run besides its own code
// (FormWord::calm of a K_NCALL entry): its kind, and NCALM_QUIET for a native that never asks
// whether a form called it (native_called_by_form: the loops and reduce ask). A call that may run
// code, or collects, moves the code epoch.
enum NativeCalm : uint32_t {
    NCALM_JUDGE = 0,       // form_calm_call judges each call (the value read at each use, to, form, append, set,
                           // a routine judged by its arguments: routine_calm_for)
    NCALM_NEVER = 1,       // it may run code whatever its arguments
    NCALM_ARGS = 2,        // it runs none unless an argument is an object! or port!
    NCALM_MAP_FIRST = 3,   // the same when its first argument is a map! (put), else it may
    NCALM_KIND = 3,
    NCALM_QUIET = 4
};
uint32_t form_native_calm(const Cell* v);
// The typesets a native's call checks its arguments against when each takes any value but unset
// (FORM_MAX_ARGS of them).
const Cell* form_any_typesets();

constexpr uint32_t FORM_FN_CELL = 1, FORM_FIRST_REF = 2;
constexpr uint32_t FORM_MAX_ARGS = 12, FORM_MAX_NODES = 2048, FORM_MAX_COPIES = 8192,
                   FORM_MAX_DEPTH = 24, FORM_MAX_CALL_TRIES = 20000;

inline FormHead* form_head(Node form) {
    const Cell* bin = node_series(form)->cells();
    return reinterpret_cast<FormHead*>(node_series(series_node(bin))->head_ptr());
}
inline FormSeries* form_series(FormHead* h) { return reinterpret_cast<FormSeries*>(h + 1); }
inline FormNode* form_nodes(FormHead* h) {
    return reinterpret_cast<FormNode*>(form_series(h) + h->n_series);
}
inline FormIns* form_ins(FormHead* h) { return reinterpret_cast<FormIns*>(form_nodes(h) + h->n_nodes); }
inline FormExpr* form_exprs(FormHead* h) { return reinterpret_cast<FormExpr*>(form_ins(h) + h->n_ins); }
inline FormStep* form_steps(FormHead* h) { return reinterpret_cast<FormStep*>(form_exprs(h) + h->n_exprs); }
inline FormWord* form_words(FormHead* h) {
    return reinterpret_cast<FormWord*>(form_steps(h) + h->n_steps);
}
inline uint32_t* form_word_nodes(FormHead* h) { return reinterpret_cast<uint32_t*>(form_words(h) + h->n_nodes); }

// Whether the form's copies equal the code of fn (a function value of its context): its function
// context and body cell (a loop body's: its block) compared, its copies only when a series it was
// made of has been edited since they last equalled the code (FormHead::changes).
// Whether every copy equals its code, cell for cell, and each series has the length it had.
bool form_copies_match(Node form);
// form_copies_match, the form's count of edits brought up to the present one when they do.
bool form_copies_caught_up(Node form);
// (inline: every entry from outside a compiled body looks here, mostly finding no edit since)
[[gnu::always_inline]] inline bool form_matches(Node form, const Cell* fn) {
    FormHead* h = form_head(form);
    const Cell* fc = node_series(form)->cells();
    const Cell* made_of = fc + form_series(h)[0].ref;
    if (fc[FORM_FN_CELL].is(T_BLOCK)) {
        // a loop's body: the block it was made of, at the same index
        if (std::memcmp(fn, made_of, sizeof(Cell))) return false;
    } else {
        if (function_context(fc + FORM_FN_CELL) != function_context(fn)) return false;
        Node more = fn_more(fn);
        if (!more || std::memcmp(node_series(more)->cell_at(0), made_of, sizeof(Cell))) return false;
    }
    // no series the form was made of edited since its copies last equalled them: they still do
    if (h->changes == g_code_changes) [[likely]] return true;
    return form_copies_caught_up(form);
}

// An operator step's integer literal marked (FormStep::marks) when the form block's cells are
// given.
inline void form_mark_integer(FormStep& st, const Cell* cells, uint32_t n_cells) {
    if (!cells || st.kind != K_LIT || st.value < 0 || uint32_t(st.value) >= n_cells) return;
    const Cell* c = cells + st.value;
    if (!c->is(T_INTEGER)) return;
    st.marks = 1;
    st.literal = integer_get_cell(c);
}

// A chain's first step marked as form_chain's inline case (an argument or local, one operator
// of selector sel when compiled, its right operand an integer! literal, no op! after) once its
// operator step is marked: an addition of the constant in head.literal (a subtraction adds the
// negated literal), or a comparison with it whose truth for lesser, equal and greater is bits
// 0, 1 and 2 of head.marks. The operator step's ops holds sel, the selector the word's entry must
// hold: CHAIN_LIVE is set in head.marks where the word entries are read (form_read_words) when
// it does.
// CHAIN_COND, set with CHAIN_LIVE where the words are read, marks the condition of an I_COND whose
// word's entry keeps a conditional that takes a condition of any type (SUMMARY_FIRST_ANY_TYPE):
// I_COND then tests the comparison at once, once the entry still holds its value.
constexpr uint8_t CHAIN_ADD = 0x08, CHAIN_COMPARE = 0x10, CHAIN_LIVE = 0x20, CHAIN_COND = 0x40;
inline void form_mark_chain(FormStep& head, FormStep& op, int32_t sel) {
    head.marks = 0;
    head.literal = 0;
    if (head.ops != 1 || head.kind != K_LOCAL || head.word || !op.marks) return;
    int32_t y = op.literal;
    uint8_t truth = 0;
    switch (sel) {
    case OP_ADD: head.marks = CHAIN_ADD; break;
    case OP_SUBTRACT:
        if (y == INT32_MIN) return;
        head.marks = CHAIN_ADD;
        y = -y;
        break;
    case FAST_COMPARE + CMP_LESSER: truth = 1; break;
    case FAST_COMPARE + CMP_LESSER_EQUAL: truth = 3; break;
    case FAST_COMPARE + CMP_EQUAL:
    case FAST_COMPARE + CMP_STRICT_EQUAL: truth = 2; break;
    case FAST_COMPARE + CMP_NOT_EQUAL: truth = 5; break;
    case FAST_COMPARE + CMP_GREATER: truth = 4; break;
    case FAST_COMPARE + CMP_GREATER_EQUAL: truth = 6; break;
    default: return;
    }
    if (truth) head.marks = CHAIN_COMPARE | truth;
    head.literal = y;
    op.ops = uint16_t(sel);
}

// The steps (FormStep) of the operand chain of K_EXPR node ei, in a series whose cell at pos is
// the form block's copy + pos, each given to put; the integer literals (and the inline case)
// marked when the form block's n_cells cells are given. next_reads: the word after the chain is
// read by the chain after it (form_call_steps), so the chain does not look at it.
template <class Put>
void form_chain_steps(const FormNode* nodes, int32_t ei, int32_t copy, const Cell* cells, uint32_t n_cells,
                      Put&& put, bool next_reads = false) {
    const FormNode& e = nodes[ei];
    // (a word operand's: its node, whose word entry keeps its value cell)
    auto value = [&](int32_t i) {
        return nodes[i].kind == K_LOCAL ? nodes[i].slot : nodes[i].kind == K_WORD ? i : nodes[i].kind == K_PATH_LOCAL ? nodes[i].child : copy + nodes[i].pos;
    };
    auto step = [&](int32_t k) {
        int32_t ri = nodes[e.first_op + k].child;
        FormStep st{nodes[ri].kind, 0, 0, value(ri), e.first_op + k, 0};
        form_mark_integer(st, cells, n_cells);
        return st;
    };
    const FormNode& o = nodes[e.child];
    FormStep head{o.kind, 0, uint16_t(e.n_ops), value(e.child), e.flag && !next_reads ? copy + e.word_at : 0, 0};
    if (e.n_ops == 1) {
        FormStep op = step(0);
        form_mark_chain(head, op, nodes[e.first_op].sel);
        put(head);
        put(op);
        return;
    }
    put(head);
    for (int32_t k = 0; k < e.n_ops; ++k) put(step(k));
}

// The steps of the operand chains of the arguments of call node ci made by I_CALL, I_CALL1 or
// I_NCALL (which compute every chain before anything runs), one after the other, each given to
// put. A chain followed by the next argument's first operand, a word or an argument or local,
// does not look at that word: the next chain reads its value as a plain one, never an op!, and
// an op! there makes the walk take the whole expression either way.
// n: the chains of the first n arguments only (the leading ones I_OPEN computes: the last of them
// looks at the word after it, which an instruction reads), -1 for all.
template <class Put>
void form_call_steps(const FormNode* nodes, int32_t ci, int32_t copy, const Cell* cells, uint32_t n_cells,
                     Put&& put, int32_t n = -1) {
    const FormNode& c = nodes[ci];
    if (n < 0) n = c.count;
    for (int32_t k = 0; k < n; ++k) {
        const FormNode& e = nodes[c.child + k];
        bool next_reads = false;
        if (k + 1 < n) {
            const FormNode& o = nodes[nodes[c.child + k + 1].child];
            next_reads = e.flag && (o.kind == K_WORD || o.kind == K_LOCAL) && o.pos == e.word_at;
        }
        form_chain_steps(nodes, c.child + k, copy, cells, n_cells, put, next_reads);
    }
}

// The leading arguments of an open call node ci (CALL_OPEN) that its I_OPEN computes: for a
// native's call (K_NCALL), those before the first that is not an operand alone, and not past one
// that a word follows (the last of them would look at that word by its name at each call, where
// the instructions of the next argument read it through its entry); none for others.
inline int32_t form_open_leading(const FormNode* nodes, int32_t ci) {
    const FormNode& c = nodes[ci];
    if (c.kind != K_NCALL) return 0;
    int32_t k = 0;
    while (k < c.count && k < 255 && nodes[c.child + k].n_ops == 0 && form_operand_kind(nodes[nodes[c.child + k].child].kind)) ++k;
    while (k > 0 && nodes[c.child + k - 1].flag) --k;
    return k;
}

constexpr uint32_t NATIVE_ANY = native_index("any"), NATIVE_ALL = native_index("all"),
                   NATIVE_CASE = native_index("case"), NATIVE_SWITCH = native_index("switch");
// Whether the native v (of summary plain_call_summary) is any or all called as the form calls it:
// one evaluated argument that takes a block!.
inline bool form_any_call(const Cell* v, uint32_t summary) {
    return (summary & SUMMARY_ALL_EVAL) && (summary & SUMMARY_ARGS_MASK) == 1 &&
           ((summary & SUMMARY_ANY_VALUE) || typeset_has(cache_entry(v, 0), T_BLOCK));
}
inline bool form_any_native(const Cell* v) {
    return v->is(T_NATIVE) && (function_table_index(v) == NATIVE_ANY || function_table_index(v) == NATIVE_ALL) &&
           form_any_call(v, plain_call_summary(v, T_NATIVE));
}
// Whether the native v is case called as the form calls it (as any: its block evaluated, no
// refinement).
inline bool form_case_native(const Cell* v) {
    return v->is(T_NATIVE) && function_table_index(v) == NATIVE_CASE && form_any_call(v, plain_call_summary(v, T_NATIVE));
}
// Whether the native v is a conditional (if, either or unless) the walk calls by its conditional
// path (its summary marks it SUMMARY_CONDITIONAL), as the form then calls it.
inline bool form_cond_native(const Cell* v) {
    return v->is(T_NATIVE) && is_conditional(function_table_index(v)) &&
           (plain_call_summary(v, T_NATIVE) & SUMMARY_CONDITIONAL);
}
// Whether the native v (of summary plain_call_summary) is switch called as the form calls it: two
// evaluated arguments, no refinement, the second taking a block!.
inline bool form_switch_call(const Cell* v, uint32_t summary) {
    return (summary & SUMMARY_ALL_EVAL) && (summary & SUMMARY_ARGS_MASK) == 2 &&
           ((summary & SUMMARY_ANY_VALUE) || typeset_has(cache_entry(v, 1), T_BLOCK));
}
inline bool form_switch_native(const Cell* v) {
    return v->is(T_NATIVE) && function_table_index(v) == NATIVE_SWITCH && form_switch_call(v, plain_call_summary(v, T_NATIVE));
}

// The call summary of a native! or action! (plain_call_summary) or routine!
// (routine_call_summary) value, 0 for any other value.
inline uint32_t form_native_summary(const Cell* v) {
    if (v->is(T_NATIVE) || v->is(T_ACTION)) return plain_call_summary(v, v->type());
    return v->is(T_ROUTINE) ? routine_call_summary(v) : 0;
}

// The typesets a call of native, action or routine v (of summary info, not 0) checks its
// arguments against, as its K_NCALL entry keeps them.
inline const Cell* form_native_typesets(const Cell* v, uint32_t info) {
    return info & SUMMARY_ANY_VALUE ? form_any_typesets() : cache_entry(v, 0);
}

// The types of the values a form leaves to the walk where it reads a word or a frame slot as an
// operand (form_step_value, form_ins_value): those plain_operand refuses, and symbol! and
// context!, which any-type! leaves out, so that an argument of any-type! read so is never one
// the walk would refuse.
constexpr uint64_t NOT_FORM_OPERAND = NOT_PLAIN_VALUE | type_bits({T_SYMBOL, T_CONTEXT});
// The types a word or a frame slot read as a plain operand (form_step_value) can hold: every
// value's type but those the form leaves to the walk (type 0 and series! are no value's).
constexpr uint64_t PLAIN_OPERAND_TYPES =
    ((uint64_t(1) << (T_MAX_REGISTERED + 1)) - 2) & ~NOT_FORM_OPERAND & ~type_bits({T_SERIES});
// Whether the typeset ts takes every type of the mask types.
inline bool typeset_takes_all(const Cell* ts, uint64_t types) {
    for (uint32_t t = 0; t < 64; ++t)
        if (((types >> t) & 1) && !typeset_has(ts, t)) return false;
    return true;
}
// The arguments of the call node ci (a K_NCALL, its word's copy at form-block index word_cell,
// its arguments checked against typesets) whose types a call must check, bit k for argument k:
// all but those whose type the form proves the typeset takes, a literal (the form's copy of it,
// which never changes while the form holds) of a type it takes, or a word, argument or local
// alone (a plain value: I_NCALL's step and I_PUSH read no other) where it takes every plain
// value's type.
inline uint32_t form_arg_checks(const FormNode* nodes, int32_t ci, const Cell* cells, uint32_t word_cell,
                                const Cell* typesets) {
    const FormNode& c = nodes[ci];
    uint32_t checks = 0;
    for (int32_t k = 0; k < c.count && k < 32; ++k) {
        const FormNode& e = nodes[c.child + k];
        const FormNode& o = nodes[e.child];
        const Cell* ts = typesets + k;
        bool proven = false;
        if (e.n_ops == 0 && o.kind == K_LIT)
            proven = typeset_has(ts, cells[word_cell - uint32_t(c.pos) + uint32_t(o.pos)].type());
        else if (e.n_ops == 0 && (o.kind == K_WORD || o.kind == K_LOCAL))
            proven = typeset_takes_all(ts, PLAIN_OPERAND_TYPES);
        if (!proven) checks |= 1u << k;
    }
    return checks;
}

namespace {

// The arguments among the first n of a native! or action! whose cache is built and plain that are
// taken as they stand (a lit-word or get-word parameter): bit k for argument k; -1 for a return
// entry (no such call is compiled).
inline uint32_t native_quoted_args(const Cell* v, uint32_t n) {
    uint32_t quoted = 0;
    for (uint32_t k = 0; k < n && k < 32; ++k) {
        uint32_t kind = cache_entry(v, k)->header & KIND_MASK;
        if (kind == KIND_RETURN) return uint32_t(-1);
        if (kind != KIND_EVAL) quoted |= 1u << k;
    }
    return quoted;
}

// What the words of a form hold (FormWord), read again unless its stamp is the present one.
[[gnu::always_inline]] inline uint32_t form_word_info(const FormNode& n, const Cell* v) {
    switch (n.kind) {
    case K_OP: return v->is(T_OP) ? uint32_t(form_op_selector(v)) : uint32_t(-1);
    case K_CALL: {
        // 0 unless the call is one the form makes: every argument evaluated, as many as compiled
        uint32_t summary = v->is(T_FUNCTION) ? plain_call_summary(v, T_FUNCTION) : 0;
        return (summary & SUMMARY_ALL_EVAL) && (summary & SUMMARY_ARGS_MASK) == uint32_t(n.count) ? summary : 0;
    }
    case K_NCALL: {
        // the same for a native! (no conditional, which the walk calls its own way), action! or
        // routine!, its arguments taken as they stand where the call compiled takes them so
        // (a routine! only where one was compiled; one whose frame the walk fills before its
        // arguments only where they are operand chains, made by I_NCALL)
        uint32_t summary = v->is(T_ROUTINE) && (!n.routine || (n.flag && routine_fills_frame(v))) ? 0 : form_native_summary(v);
        bool args = n.quoted ? (summary & SUMMARY_PLAIN) && (summary & SUMMARY_ARGS_MASK) == uint32_t(n.count) &&
                                   native_quoted_args(v, uint32_t(n.count)) == uint32_t(n.quoted)
                             : (summary & SUMMARY_ALL_EVAL) && (summary & SUMMARY_ARGS_MASK) == uint32_t(n.count);
        return args && !(summary & SUMMARY_CONDITIONAL) ? summary : 0;
    }
    case K_RCALL:
        // the native or action compiled (its spec is the table's), or a function! or a routine!
        // whose frame the walk fills first (its spec read at each call, as the walk reads it): 1,
        // else 0
        if ((n.flag & RCALL_KIND) == RCALL_FUNCTION) return v->is(T_FUNCTION);
        if ((n.flag & RCALL_KIND) == RCALL_ROUTINE) return routine_call_summary(v) && routine_fills_frame(v);
        return v->is((n.flag & RCALL_KIND) == RCALL_ACTION ? T_ACTION : T_NATIVE) && function_table_index(v) == uint32_t(n.fn_index);
    default: {
        // a conditional's, or an any's, all's or case's when the native takes its block as the
        // form calls it (form_any_call), so that I_ANY checks only that the summary is there
        if (!v->is(T_NATIVE) || function_table_index(v) != uint32_t(n.native)) return 0;
        uint32_t summary = plain_call_summary(v, T_NATIVE);
        if (n.kind == K_ANY && n.native != int32_t(NATIVE_SWITCH) && !form_any_call(v, summary)) return 0;
        return summary;
    }
    }
}

} // namespace

} // namespace kel
