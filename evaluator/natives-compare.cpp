// Natives: comparison, logic and type tests, reduce and compose, memory statistics and the set
// operations.
//
// The comparison natives go through compare_truth (the compare protocol of the first value's
// type). reduce and compose evaluate through the interpreter one expression (or paren) at a time
// and put each value into their target: a new block, or with /into the given series (appended
// when it is at its tail, else inserted one value after the other at its position; before a long
// tail, the values that come while no code runs go in together). The set operations check that
// both sets have one kind and hand them to that kind's routine.
#include "core/context.h"
#include "core/errors.h"
#include "core/memory.h"
#include "core/roots.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "datatypes/bitset.h"
#include "datatypes/block.h"
#include "datatypes/compound.h"
#include "datatypes/date.h"
#include "datatypes/function.h"
#include "datatypes/money.h"
#include "datatypes/object.h"
#include "datatypes/scalars.h"
#include "datatypes/series.h"
#include "datatypes/string.h"
#include "datatypes/words.h"
#include "evaluator/actions.h"
#include "evaluator/callbacks.h"
#include "evaluator/interpreter.h"
#include "evaluator/interpreter-internal.h"
#include "evaluator/natives.h"

#include <algorithm>
#include <cmath>

namespace kel {

namespace {

using namespace native_frame;
inline void set_logic(bool b) {
    Cell v = make_logic(b);
    stack_set_result(&v);
}

// ---- comparison --------------------------------------------------------------------------------------

template <int32_t Op>
void native_compare(bool, const int32_t*) {
    set_logic(compare_truth(arg(0), arg(1), Op));
}

bool same_values(const Cell* a, const Cell* b) {
    if (a->type() != b->type()) return false;
    TypeId t = a->type();
    if (is_series_type(t)) return series_index(a) == series_index(b) && series_node(a) == series_node(b);
    switch (t) {
    case T_DATATYPE: return datatype_get(a) == datatype_get(b);
    case T_LOGIC: return logic_get(a) == logic_get(b);
    case T_OBJECT: return object_context(a) == object_context(b);
    case T_CHAR: case T_INTEGER: return cell_integer(a) == cell_integer(b);
    case T_BITSET: return series_node(a) == series_node(b);
    case T_FLOAT: case T_PERCENT: case T_TIME: return a->get_u64() == b->get_u64();
    case T_PAIR: return pair_x(a) == pair_x(b) && pair_y(a) == pair_y(b);
    case T_TUPLE: {
        CompareFn fn = action_impl<A_COMPARE>(T_TUPLE);
        return fn && (a->header & 0x780000) == (b->header & 0x780000) && fn(a, b, CMP_EQUAL) == 0;
    }
    case T_NONE: case T_UNSET: case T_EVENT: return true;   // every event is every other
    case T_MONEY: case T_DATE: {   // money by value; a date by its day and its time bits
        CompareFn fn = action_impl<A_COMPARE>(t);
        return fn && fn(a, b, CMP_SAME) == 0;
    }
    case T_ACTION: case T_NATIVE:
        return function_table_index(a) == function_table_index(b) && function_spec_node(a) == function_spec_node(b);
    case T_POINT2D: return point_bits(a)[0] == point_bits(b)[0] && point_bits(a)[1] == point_bits(b)[1];
    case T_OP: return function_spec_node(a) == function_spec_node(b) && function_more_node(a) == function_more_node(b);
    default: return cell_same_payload(a, b);
    }
}

void native_same(bool, const int32_t*) { set_logic(same_values(arg(0), arg(1))); }

void native_not(bool, const int32_t*) { set_logic(!truthy(arg(0))); }

void native_type(bool, const int32_t* r) {
    TypeId t = arg(0)->type();
    if (flag(r, 0)) {
        Cell w = g_datatypes[t].word;
        if (w.is(T_UNSET)) w = *context_global_word(symbol_make(g_datatypes[t].name));
        stack_set_result(&w);
        return;
    }
    Cell d = make_datatype(t);
    stack_set_result(&d);
}

void native_complement_q(bool, const int32_t*) {
    if (!arg(0)->is(T_BITSET)) fire_expect_arg(arg(0), 0);
    set_logic(bitset_complemented(arg(0)));
}

// The sign of a number: -1, 0 or 1 (0 for NaN and both zeros).
int32_t number_sign(const Cell* v) {
    switch (v->type()) {
    case T_INTEGER: return integer_sign(integer_get_cell(v));
    case T_FLOAT: case T_PERCENT: case T_TIME: {
        double d = v->get_float();
        return (d > 0.0) - (d < 0.0);
    }
    case T_MONEY: return money_signum(v);
    default: fire_expect_arg(v, 0);
    }
}

void native_negative(bool, const int32_t*) { set_logic(number_sign(arg(0)) < 0); }
void native_positive(bool, const int32_t*) { set_logic(number_sign(arg(0)) > 0); }
void native_sign(bool, const int32_t*) {
    Cell v = make_integer(number_sign(arg(0)));
    stack_set_result(&v);
}

// ---- reduce and compose -------------------------------------------------------------------------------

// Where reduce and compose put their values: a new block, or the /into series, appended at its
// tail or inserted from its position, each value after the one before.
//
// Inserting one value at a time moves what follows the position once per value, which for a long
// block put into a filled one grows with the product of the two lengths. So when the target has a
// long tail after its position, the values that come while no code runs wait in a batch and go in
// together, with one move. The batch is flushed before anything that can run code (an expression
// that is more than a literal or a plain word's value with inline operators, a paren, also one in
// a nested block composed), so such code sees the target with every value put so far, as if each
// had gone in on its own. A target whose owner is told of each
// change (an owned series) takes each value through the insert action as it comes.
struct Target {
    // The tail (cells after the position) beyond which values wait in the batch; a shorter one
    // moves little per insert, and a few values put there do not pay for the batch's block.
    static constexpr uint32_t BATCH_TAIL = 64;

    Rooted series;    // the target at its current insertion point
    // Appending: the position the result reports. Inserting: the batch, a block of the values
    // waiting to go in together (unset until the first one).
    Rooted aside;
    Target* outer;    // the /into target a nested compose works for, flushed before a halt
    int32_t room;     // the number of values expected
    uint32_t waiting = 0;       // values in the batch
    bool insert;
    bool long_tail = false;     // inserting before more than BATCH_TAIL cells

    explicit Target(const Cell* into, int32_t room_hint, Target* outer_target = nullptr)
        : series(make_unset()), aside(make_unset()), outer(outer_target), room(room_hint),
          insert(false) {
        if (into) {
            series.value = *into;
            int32_t tail = length_typed(into);
            insert = tail > 0;
            long_tail = tail > int32_t(BATCH_TAIL);
            if (!insert) aside.value = *into;
        } else {
            block_make_at(series.get(), room);
            aside.value = series.value;
        }
    }

    // Whether values put now wait in the batch.
    bool batching() const {
        return long_tail && !series_owned(&series.value);
    }

    // Puts a copy of the value (a cell on the data stack). A pending Ctrl-C halts a long one
    // between two values.
    [[gnu::always_inline]] void put(const Cell* value) {
        if (g_halt_requested) [[unlikely]] halt();
        if (insert) [[unlikely]] {
            put_inserted(value);
            return;
        }
        Cell* scratch = stack_push(series.value);
        append_typed(scratch, value, -1, true, 1);
        stack_pop();
    }

    // Into the batch, or inserted at the position, which moves past it.
    void put_inserted(const Cell* value) {
        if (long_tail) [[unlikely]] {
            if (!series_owned(&series.value)) {
                if (!aside->is(T_BLOCK)) block_make_at(aside.get(), room);
                block_append_value(aside.get(), value);
                ++waiting;
                return;
            }
            flush();
        }
        Cell* scratch = stack_push(series.value);
        insert_typed(scratch, value, -1, true, 1, false);
        series_set_index(&series.value, series_index(&series.value) + 1);
        stack_pop();
    }

    // Puts every value of a block from its index.
    void splice(const Cell* block) {
        if (batching()) {
            if (g_halt_requested) [[unlikely]] halt();
            if (!aside->is(T_BLOCK)) block_make_at(aside.get(), std::max(room, block_rs_length(block)));
            waiting += uint32_t(block_rs_length(block));
            block_append_block(aside.get(), block);
            return;
        }
        Rooted source(*block);
        detach(source);
        for (uint32_t i = series_index(source.get()); i < value_series(source.get())->length(); ++i) {
            Cell* v = stack_push(*value_series(source.get())->cell_at(i));
            put(v);
            stack_pop();
        }
    }

    // Inserts the values waiting, at the position, in one insert; the position moves past them.
    [[gnu::always_inline]] void flush() {
        if (waiting) [[unlikely]] flush_batch();
    }
    [[gnu::noinline]] void flush_batch() {
        uint32_t n = waiting;
        waiting = 0;
        Cell* scratch = stack_push(series.value);
        insert_typed(scratch, aside.get(), -1, false, 1, false);
        stack_pop();
        series_set_index(&series.value, series_index(&series.value) + n);
        block_rs_clear(aside.get());
    }

    // The values waiting go in, here and in the targets this one works for, before the halt.
    [[gnu::noinline, gnu::cold]] void halt() {
        if (!halt_requested()) return;
        for (Target* t = this; t; t = t->outer) t->flush();
        interp_halt();
    }

    // The result, every value put.
    Cell finish() {
        if (!insert) return aside.value;
        flush();
        return series.value;
    }

    // Values read from the target itself are read from a copy taken before anything is put:
    // the block would grow ahead of the reading and never reach its end.
    void detach(Rooted& source) {
        if (!is_series_type(series.value.type()) || series_node(series.get()) != series_node(source.get()))
            return;
        source.value = *block_clone(source.get(), false, false);
        stack_pop();
    }
};

// The expressions of a block, each value put into the target. With a batch, a literal or a word's
// plain value with no operator after it goes into it (nothing runs); any other expression runs
// once the values before it are in, then its value waits in the batch.
template <bool Batch>
void reduce_steps(Rooted& code, Target& target) {
    int32_t pos = int32_t(series_index(code.get()));
    while (pos < int32_t(value_series(code.get())->length())) {
        if constexpr (Batch) {
            Cell v;
            if (int32_t next; target.batching() && (next = eval_plain_step(code.get(), pos, &v)) >= 0) {
                target.put(stack_push(v));
                stack_pop();
                pos = next;
                continue;
            }
            target.flush();
        }
        pos = eval_step(code.get(), pos, -1, true);
        target.put(stack_top());
        stack_pop();
    }
}

// The target as a compiled form's reduce puts into it; an /into block may be code that the form
// was made of (one of the reduced block's nested blocks).
struct TargetSink final : ValueSink {
    Target& target;
    TargetSink(Target& t, const Cell* into) : target(t) { code_target = into && is_any_block(into->type()); }
    void put(const Cell* value) override { target.put(value); }
};

// Whether values can go into the target from a compiled form's run: a new block, or an /into
// series that neither batches values nor tells an owner of each change (which may run code).
bool form_target(const Target& target, const Cell* into) {
    if (!into) return true;
    TypeId t = target.series.value.type();
    return !target.long_tail && (is_any_block(t) || is_any_string(t) || t == T_BINARY) &&
           !series_owned(&target.series.value);
}

// reduce of a block of plain operands only, as `reduce [key count]` (literals, and words whose
// values are plain values: no operator can follow one, as an op! is none), into a new block: the
// values read with nothing run, then copied in (the copies hold nothing the code and the words'
// values do not, so the new block's allocation may collect; the block is not read after it), the
// result set. False, nothing done, for a block of more values or of any other cell, and while
// tracing.
bool reduce_plain(const Cell* code) {
    constexpr uint32_t MAX_VALUES = 8;
    int32_t pos = int32_t(series_index(code));
    int32_t lim = code_limit(code, -1);
    if (g_interp.tracing || lim - pos > int32_t(MAX_VALUES)) return false;
    Cell values[MAX_VALUES];
    uint32_t n = 0;
    for (; pos < lim; ++pos) {
        const Cell* v = plain_operand(code_at(code, pos));
        if (!v) return false;
        values[n++] = *v;
    }
    // (the halt polled at each value, as the walk polls it at each expression)
    for (uint32_t k = 0; k < n; ++k) interp_poll_halt();
    Cell result;
    block_make_at(&result, int32_t(n));
    Series* s = value_series(&result);
    Cell* tail = s->cell_tail();
    for (uint32_t k = 0; k < n; ++k) tail[k] = values[k];
    s->tail += n * uint32_t(sizeof(Cell));
    stack_set_result(&result);
    return true;
}

} // namespace

void reduce_into(const Cell* value, const Cell* into, bool by_form) {
    // nothing runs for a block of plain operands: the epoch stays where it was
    if (!into && value->is(T_BLOCK) && reduce_plain(value)) return;
    const uint32_t epoch = g_code_epoch, cycles = g_collector_cycles;
    LoopEpochGuard moved{true};
    Rooted code(*value);
    if (!code->is(T_BLOCK)) {
        if (is_any_function(code->type())) {
            if (!into) {
                stack_set_result(code.get());
                return;
            }
            Target target(into, 1);
            target.put(code.get());
            Cell r = target.finish();
            stack_set_result(&r);
            return;
        }
        // one value as a one-value expression
        Cell* holder = block_push_only(1);
        block_append_value(holder, code.get());
        Rooted one(*holder);
        eval_step(one.get(), 0, -1, true);
        if (!into) {
            stack_set_result(stack_top());
            return;
        }
        Cell* v = stack_top();
        Target target(into, 1);
        target.put(v);
        Cell r = target.finish();
        stack_set_result(&r);
        return;
    }
    Target target(into, block_rs_length(code.get()));
    target.detach(code);
    if (form_target(target, into)) {
        TargetSink sink(target, into);
        // (making the target may have collected: the form then reads its words again)
        bool calm = by_form && !into && epoch == g_code_epoch && cycles == g_collector_cycles;
        if (run_reduce_form(code.get(), &sink, calm)) {
            // nothing but the form ran when its run left the epoch where it was
            if (calm && epoch == g_code_epoch) moved.on = false;
            Cell r = target.finish();
            stack_set_result(&r);
            return;
        }
    }
    if (target.long_tail) reduce_steps<true>(code, target);
    else reduce_steps<false>(code, target);
    Cell r = target.finish();
    stack_set_result(&r);
}

namespace {

void native_reduce(bool, const int32_t* r) { reduce_into(arg(0), ref(r, 0), native_called_by_form()); }

// into: the /into target of the outermost compose, whose waiting values go in before a paren runs.
void compose_block(const Cell* block, Target& target, bool deep, bool only, Target& into) {
    Rooted source(*block);
    target.detach(source);
    for (uint32_t i = series_index(source.get()); i < value_series(source.get())->length(); ++i) {
        Cell* v = stack_push(*value_series(source.get())->cell_at(i));
        if (v->is(T_BLOCK) && deep) {
            Target inner(nullptr, block_rs_length(v), &into);
            compose_block(v, inner, deep, only, into);
            *v = inner.finish();
            target.put(v);
        } else if (v->is(T_PAREN)) {
            if (block_rs_length(v) > 0) {
                into.flush();
                Cell* base = g_stack.top;
                eval(v, false);
                Cell* result = stack_top();
                if (result->is(T_UNSET)) {
                    // dropped
                } else if (result->is(T_BLOCK) && !only) {
                    target.splice(result);
                } else {
                    target.put(result);
                }
                g_stack.top = base;
            }
        } else {
            target.put(v);
        }
        stack_pop();
    }
}

void native_compose(bool, const int32_t* r) {
    Cell* value = arg(0);
    if (!value->is(T_BLOCK)) {
        Cell expected = make_datatype(T_BLOCK), got = make_datatype(value->type());
        fire_error(Err::ExpectVal, &expected, &got);
    }
    Target target(ref(r, 2), block_rs_length(value));
    compose_block(value, target, flag(r, 0), flag(r, 1), target);
    Cell result = target.finish();
    stack_set_result(&result);
}

// ---- stats ----------------------------------------------------------------------------------------------

void native_stats(bool, const int32_t* r) {
    if (flag(r, 0)) {
        // /show: the environment's printer reads the detailed block; the result is unset
        Cell* base = g_stack.top;
        Rooted code(*block_push_only(2));
        Rooted info(*block_push_only(5));
        memory_stats(info.get(), 2);
        block_append_value(code.get(), word_push_symbol(symbol_make("show-memory-stats")));
        block_append_value(code.get(), info.get());
        eval(code.get(), false);
        g_stack.top = base;
        Cell unset = make_unset();
        stack_set_result(&unset);
        return;
    }
    if (flag(r, 1)) {
        Cell* block = block_push_only(5);
        memory_stats(block, 2);
        stack_set_result(block);
        return;
    }
    double bytes = memory_stats(nullptr, 1);
    Cell v = bytes > 2147483647.0 ? make_float(bytes) : make_integer(int32_t(bytes));
    stack_set_result(&v);
}

// ---- set operations ---------------------------------------------------------------------------------------

enum SetOp : int32_t { SET_UNIQUE = 8, SET_UNION, SET_INTERSECT, SET_EXCLUDE, SET_DIFFERENCE };

bool block_kind(TypeId t) { return t == T_BLOCK || t == T_HASH; }

template <int32_t Op>
void native_set_op(bool, const int32_t* r) {
    Cell* a = arg(0);
    Cell* b = Op == SET_UNIQUE ? nullptr : arg(1);
    bool case_ = flag(r, 0);
    const Cell* skip = ref(r, 1);
    TypeId ta = a->type();
    // a typeset takes a datatype as a one-element set
    if (b && ta != b->type() && !(block_kind(ta) && block_kind(b->type()))
        && !(ta == T_TYPESET && b->is(T_DATATYPE))) {
        Cell x = make_datatype(ta), y = make_datatype(b->type());
        fire_error(Err::ExpectVal, &x, &y);
    }
    switch (ta) {
    case T_STRING:
        string_set_operation(a, b, Op, case_, skip);
        break;
    case T_TYPESET: {
        Cell none_set = make_cell(T_TYPESET);
        typeset_set_operation(a, b ? b : &none_set, Op);
        break;
    }
    case T_BLOCK: case T_HASH:
        block_set_operation(a, b, Op, case_, skip);
        break;
    case T_BITSET:
        bitset_set_operation(a, b ? b : a, Op);
        break;
    case T_DATE:   // difference of two dates: the time! between them
        if (Op != SET_DIFFERENCE) fire_expect_arg(a, 0);
        date_difference(a, b);
        break;
    default:
        fire_expect_arg(a, 0);
    }
    stack_keep_result();
}

} // namespace

void natives_compare_register() {
    KEL_NATIVE_SLOT("equal?", native_compare<CMP_EQUAL>);
    KEL_NATIVE_SLOT("not-equal?", native_compare<CMP_NOT_EQUAL>);
    KEL_NATIVE_SLOT("strict-equal?", native_compare<CMP_STRICT_EQUAL>);
    KEL_NATIVE_SLOT("lesser?", native_compare<CMP_LESSER>);
    KEL_NATIVE_SLOT("greater?", native_compare<CMP_GREATER>);
    KEL_NATIVE_SLOT("lesser-or-equal?", native_compare<CMP_LESSER_EQUAL>);
    KEL_NATIVE_SLOT("greater-or-equal?", native_compare<CMP_GREATER_EQUAL>);
    KEL_NATIVE_SLOT("same?", native_same);
    KEL_NATIVE_SLOT("not", native_not);
    KEL_NATIVE_SLOT("type?", native_type);
    KEL_NATIVE_SLOT("reduce", native_reduce);
    KEL_NATIVE_SLOT("compose", native_compose);
    KEL_NATIVE_SLOT("stats", native_stats);
    KEL_NATIVE_SLOT("union", native_set_op<SET_UNION>);
    KEL_NATIVE_SLOT("intersect", native_set_op<SET_INTERSECT>);
    KEL_NATIVE_SLOT("unique", native_set_op<SET_UNIQUE>);
    KEL_NATIVE_SLOT("difference", native_set_op<SET_DIFFERENCE>);
    KEL_NATIVE_SLOT("exclude", native_set_op<SET_EXCLUDE>);
    KEL_NATIVE_SLOT("complement?", native_complement_q);
    KEL_NATIVE_SLOT("negative?", native_negative);
    KEL_NATIVE_SLOT("positive?", native_positive);
    KEL_NATIVE_SLOT("sign?", native_sign);
}

} // namespace kel
