// Typed action dispatch and the comparison protocol (see dispatch.h).
#include "datatypes/dispatch.h"

#include "core/context.h"
#include "core/errors.h"
#include "core/roots.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "datatypes/function.h"
#include "datatypes/image.h"

namespace kel {

// ---- Errors and look-up -----------------------------------------------------------------------------

// The word naming argument `position` of the function value: its spec (word 2 of every function
// type) is walked counting word!, lit-word!, get-word! and refinement! entries.
static bool spec_arg_word(const Cell* fn, uint32_t position, Cell* out) {
    // Positions are zero-based, so position 0 names the first word!, lit-word!, get-word! or
    // refinement! in the spec. Other spec entries, such as type blocks and strings, are skipped
    // without being counted. A value that is not a function, or has no spec node, yields false and
    // leaves `out` untouched.
    if (!is_any_function(fn->type()) || !function_spec_node(fn)) return false;
    Series* spec = node_series(function_spec_node(fn));
    uint32_t count = 0;
    for (uint32_t i = 0; i < spec->length(); ++i) {
        const Cell* c = spec->cell_at(i);
        TypeId t = c->type();
        if (t != T_WORD && t != T_LIT_WORD && t != T_GET_WORD && t != T_REFINEMENT) continue;
        if (count++ == position) {
            *out = *c;
            // The copy is retyped to word!, so a lit-word or refinement argument appears in the
            // error as a plain word.
            set_cell_type(out, T_WORD);
            return true;
        }
    }
    return false;
}

// Reads a word's value when its context holds values (never raises).
static const Cell* peek_word_value(const Cell* word) {
    Node ctx = word_context(word);
    // Unbound words, negative indexes and stack-held contexts give nullptr rather than reaching
    // `word_get`, which keeps the peek from raising.
    if (!ctx || int32_t(word_index(word)) < 0 || context_on_stack(ctx)) return nullptr;
    if (!context_values_node(ctx)) return nullptr;
    return word_get(word);
}

// The argument name defaults to the global word `<anon>`. It is replaced only when the caller
// word's value is a function whose spec has a word at `position`. The culprit and names are rooted
// so they stay alive while the error is built.
void fire_expect_arg(const Cell* value, uint32_t position) {
    Rooted culprit(*value);
    Rooted name(stack_caller_word(0));
    Rooted arg(*context_global_word(symbol_make("<anon>")));
    if (const Cell* fn = peek_word_value(&name.value)) {
        Cell word;
        if (spec_arg_word(fn, position, &word)) arg.value = word;
    }
    Cell type = make_datatype(culprit.value.type());
    fire_error(Err::ExpectArg, &name.value, &type, &arg.value);
}

// Returns the type's eval-path handler when it has one; otherwise it raises. Without a path, the
// error names only the element. With a path, it names the whole path and a copy of its first
// `position` elements from the path's index. For example, index 1 and position 2 on a length-5
// path copy elements 1-2; the end is clamped to the series length.
EvalPathFn eval_path_fn(const Cell* value, const Cell* element, const Cell* path, int32_t position) {
    EvalPathFn fn = action_impl<A_EVAL_PATH>(value->type());
    if (fn) return fn;
    Cell type = make_datatype(value->type());
    if (!path) fire_error(Err::BadPathType2, element, &type);
    // the path up to the value that has no path access: what "returned" it in the report
    Rooted whole(*path);
    Series* s = value_series(path);
    uint32_t start = series_index(path);
    uint32_t end = start + uint32_t(position);
    if (end > s->length()) end = s->length();
    Rooted cut(make_series(path->type(), copy_series_part(series_node(path), start, end - start)));
    fire_error(Err::BadPathType, &whole.value, &type, &cut.value);
}

// Maps a pick/poke index to an integer. Integers and chars give their own value. true gives 1 and
// false gives 2, so a logic index picks the first or second item. Every other type gives 0.
int32_t pick_index_arg(const Cell* index) {
    switch (index->type()) {
    case T_INTEGER: case T_CHAR: return integer_get_cell(index);
    case T_LOGIC: return logic_get(index) ? 1 : 2;
    default: return 0;
    }
}

// ---- Typed entries --------------------------------------------------------------------------------------

static void make_or_to(Cell* proto, Cell* spec, bool make) {
    // `make integer! x` takes the type from the datatype itself, while `make 5 x` takes it from
    // the prototype's own type.
    TypeId type = proto->is(T_DATATYPE) ? datatype_get(proto) : proto->type();
    MakeFn fn = make ? action_impl<A_MAKE>(type) : action_impl<A_TO>(type);
    if (!fn) {
        Cell as_type = make_datatype(type);
        // A type without a make/to handler is reported as a bad first argument, carrying the
        // datatype.
        fire_expect_arg(&as_type, 0);
    }
    fn(proto, spec, type);
}
void make_typed(Cell* proto, Cell* spec) { make_or_to(proto, spec, true); }
void to_typed(Cell* proto, Cell* spec) { make_or_to(proto, spec, false); }

void random_typed(Cell* value, bool seed, bool secure, bool only) {
    action_fn<A_RANDOM>(value)(value, seed, secure, only);
}
void reflect_typed(Cell* value, uint32_t field_symbol) {
    action_fn<A_REFLECT>(value)(value, field_symbol);
}
int32_t form_typed(const Cell* value, Cell* buffer, bool part, int32_t budget) {
    return action_fn<A_FORM>(value)(value, buffer, part, budget);
}
int32_t mold_typed(const Cell* value, Cell* buffer, bool only, bool all, bool flat, bool part,
                   int32_t budget, int32_t indent) {
    return action_fn<A_MOLD>(value)(value, buffer, only, all, flat, part, budget, indent);
}
void eval_path_typed(Cell* parent, const PathStep& step) {
    eval_path_fn(parent, step.element, step.path, step.position)(parent, step);
}

// The switch is needed because `action_fn` takes the action as a template argument, so each action
// must be a compile-time constant. The handler is always chosen by the left operand's type; an
// action outside the nine listed ends the runtime with code 101.
void math_typed(Action a, Cell* left, Cell* right) {
    BinaryFn fn;
    switch (a) {
    case A_ADD: fn = action_fn<A_ADD>(left); break;
    case A_SUBTRACT: fn = action_fn<A_SUBTRACT>(left); break;
    case A_MULTIPLY: fn = action_fn<A_MULTIPLY>(left); break;
    case A_DIVIDE: fn = action_fn<A_DIVIDE>(left); break;
    case A_REMAINDER: fn = action_fn<A_REMAINDER>(left); break;
    case A_POWER: fn = action_fn<A_POWER>(left); break;
    case A_AND: fn = action_fn<A_AND>(left); break;
    case A_OR: fn = action_fn<A_OR>(left); break;
    case A_XOR: fn = action_fn<A_XOR>(left); break;
    default: runtime_quit(101, 0);
    }
    fn(left, right);
}
void round_typed(Cell* value, const RoundOpts& opts) { action_fn<A_ROUND>(value)(value, opts); }
bool even_typed(const Cell* value) { return action_fn<A_EVEN_Q>(value)(value); }
bool odd_typed(const Cell* value) { return action_fn<A_ODD_Q>(value)(value); }
void insert_typed(Cell* series, const Cell* value, int32_t part, bool only, int32_t dup,
                  bool append) {
    // The append flag both selects the A_APPEND handler and is passed on, so one handler can serve
    // both actions.
    InsertFn fn = append ? action_fn<A_APPEND>(series) : action_fn<A_INSERT>(series);
    fn(series, value, part, only, dup, append);
}
void change_typed(Cell* series, const Cell* value, int32_t part, bool only, int32_t dup) {
    action_fn<A_CHANGE>(series)(series, value, part, only, dup);
}
void copy_typed(Cell* series, Cell* result, const Cell* part, bool deep, const Cell* types) {
    action_fn<A_COPY>(series)(series, result, part, deep, types);
}
void find_typed(Cell* series, const Cell* value, const FindOpts& opts) {
    action_fn<A_FIND>(series)(series, value, opts);
}
void select_typed(Cell* series, const Cell* value, const FindOpts& opts) {
    action_fn<A_SELECT>(series)(series, value, opts);
}
int32_t length_typed(const Cell* value) { return action_fn<A_LENGTH_Q>(value)(value); }
void pick_typed(Cell* series, const Cell* index) {
    action_fn<A_PICK>(series)(series, pick_index_arg(index), index);
}
void poke_typed(Cell* series, const Cell* index, const Cell* value) {
    // an image's position may be a pair, which the integer index cannot carry
    if (series->is(T_IMAGE) && index->is(T_PAIR)) return image_poke_at(series, index, value);
    action_fn<A_POKE>(series)(series, pick_index_arg(index), value);
}
void put_typed(Cell* series, const Cell* key, const Cell* value, bool case_) {
    action_fn<A_PUT>(series)(series, key, value, case_);
}
void remove_typed(Cell* series, const Cell* part, const Cell* key) {
    action_fn<A_REMOVE>(series)(series, part, key);
}
void sort_typed(Cell* series, const SortOpts& opts) { action_fn<A_SORT>(series)(series, opts); }
void take_typed(Cell* series, const Cell* part, bool deep, bool last) {
    action_fn<A_TAKE>(series)(series, part, deep, last);
}
void trim_typed(Cell* series, const TrimOpts& opts) { action_fn<A_TRIM>(series)(series, opts); }
void open_typed(Cell* port, const PortOpts& opts) {
    // The second handler argument is always nullptr on this path.
    action_fn<A_OPEN>(port)(port, nullptr, opts);
}

// ---- Comparison -------------------------------------------------------------------------------------------

static int32_t raw_compare(const Cell* a, const Cell* b, int32_t op) {
    // A type with no compare handler gives CMP_NOT_COMPARABLE instead of raising, which lets the
    // callers decide what to do.
    CompareFn fn = action_impl<A_COMPARE>(a->type());
    return fn ? fn(a, b, op) : CMP_NOT_COMPARABLE;
}

bool compare_truth(const Cell* a, const Cell* b, int32_t op) {
    int32_t r = raw_compare(a, b, op);
    // Only ordering operators raise on incomparable values. The equality family goes on to the
    // switch with the sentinel as its result.
    if (r == CMP_NOT_COMPARABLE && !compare_op_is_equality(op)) fire_error(Err::InvalidCompare, a, b);
    switch (op) {
    // All of these are equality tests under different matching rules, and each handler applies its
    // own rule for `op`. Here every one of them reduces to r == 0.
    case CMP_EQUAL: case CMP_STRICT_EQUAL: case CMP_SAME: case CMP_FIND: case CMP_STRICT_WORD:
    case CMP_SEARCH:
        return r == 0;
    case CMP_NOT_EQUAL: return r != 0;
    case CMP_LESSER: return r < 0;
    case CMP_LESSER_EQUAL: return r <= 0;
    case CMP_GREATER: return r > 0;
    case CMP_GREATER_EQUAL: return r >= 0;
    default: runtime_quit(101, 0);
    }
}

// Three-way sign of unsigned values: order(3, 5) is -1, order(5, 5) is 0, order(5, 3) is 1.
static inline int32_t order(uint32_t x, uint32_t y) { return (x > y) - (x < y); }

// For same-typed logic values, the booleans are compared, so true orders after false. Natives,
// actions and ops are ordered by their function-table index. Functions and routines are ordered by
// their more node, which gives identity plus a fixed but arbitrary order. Every other case goes to
// the type's handler.
int32_t compare_values(const Cell* a, const Cell* b, int32_t op) {
    if (a->type() == b->type()) {
        switch (a->type()) {
        case T_LOGIC: return order(logic_get(a), logic_get(b));
        case T_NATIVE: case T_ACTION: case T_OP: return order(function_table_index(a), function_table_index(b));
        case T_FUNCTION: case T_ROUTINE: return order(function_more_node(a), function_more_node(b));
        default: break;
        }
    }
    int32_t r = raw_compare(a, b, op);
    // The sentinel is returned as it is, so callers can tell "not comparable" apart from an
    // ordering.
    if (r == CMP_NOT_COMPARABLE) return r;
    // Handler results are clamped to -1/0/1; for example, a handler result of 42 becomes 1 and -7
    // becomes -1.
    return (r > 0) - (r < 0);
}

} // namespace kel
