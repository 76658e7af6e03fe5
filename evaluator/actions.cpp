// The action entry layer (see actions.h).
//
// Each entry reads its arguments from the current frame (g_stack.arguments[0] onwards) and its
// refinements from the index list the caller passes, turns them into the explicit arguments of the
// action's C++ signature (datatypes/datatype.h), looks the implementation up in the action table
// by the first argument's type and calls it; the implementation leaves its result in the frame's
// first cell. Entries that need a cell of their own (the output string of form and mold, the
// result of copy) push it above the arguments and copy it down at the end.
//
// The typed entries do the same for C++ callers; the fast paths compute the common integer,
// float and block cases inline for the interpreter.
#include "evaluator/actions.h"

#include "core/context.h"
#include "core/errors.h"
#include "core/roots.h"
#include "core/runtime.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "datatypes/date.h"
#include "datatypes/hash.h"
#include "datatypes/image.h"
#include "datatypes/map.h"
#include "datatypes/money.h"
#include "datatypes/scalars.h"
#include "datatypes/string.h"

#include <climits>

namespace kel {


void compare_args(int32_t op) {
    Cell* args = g_stack.arguments;
    Cell result = make_logic(compare_truth(args, args + 1, op));
    stack_set_result(&result);
}

// ---- Fast paths ----------------------------------------------------------------------------------------------

// Cells from the block's head to its tail (0 when the head is past the tail).
static inline int32_t block_length_from_head(const Cell* block) {
    uint32_t length = value_series(block)->length(), index = series_index(block);
    return index < length ? int32_t(length - index) : 0;
}

bool fast_add_exact(Cell* left, const Cell* right, int32_t selector) {
    if (left->is(T_DATE)) return right->is(T_INTEGER) && date_add_days(left, integer_get_cell(right), selector == OP_SUBTRACT);
    return right->is(T_MONEY) && money_add(left, right, selector == OP_SUBTRACT);
}

bool pick_fast(const Cell* block, const Cell* index, Cell* out) {
    if (!block->is(T_BLOCK) || !index->is(T_INTEGER)) return false;
    int32_t i = integer_get_cell(index);
    if (i < 1 || i > block_length_from_head(block)) {
        *out = g_none_cell;
        return true;
    }
    *out = *value_series(block)->cell_at(series_index(block) + uint32_t(i) - 1);
    return true;
}

bool series_navigate(Cell* value, int32_t selector) {
    if (!value->is(T_BLOCK)) return false;
    int32_t length = block_length_from_head(value);
    uint32_t index = series_index(value);
    switch (selector) {
    case 1: *value = make_integer(length); break;
    case 2: *value = make_integer(int32_t(index) + 1); break;
    case 3: *value = make_logic(index == 0); break;
    case 4: *value = make_logic(length < 1); break;
    case 5: if (length > 0) series_set_index(value, index + 1); break;
    case 6: if (index > 0) series_set_index(value, index - 1); break;
    case 7: series_set_index(value, 0); break;
    case 8: series_set_index(value, index + uint32_t(length)); break;
    default: runtime_quit(101, 0);
    }
    return true;
}

// ---- Frame entries ---------------------------------------------------------------------------------------------

namespace {

using namespace native_frame;

// A /part or /dup count: an integer (a float is truncated), or a position in the value's series.
int32_t count_of(const Cell* c, const Cell* series) {
    if (!c) return -1;
    switch (c->type()) {
    case T_INTEGER: return integer_get_cell(c);
    case T_FLOAT: return float_trunc_checked(c->get_float());
    default:
        if (is_series_type(c->type()) && series_node(c) == series_node(series))
            return int32_t(series_index(c)) - int32_t(series_index(series));
        fire_error(Err::InvalidArg, c);
    }
}

// A limit of /part for form and mold.
int32_t limit_of(const Cell* c) {
    if (c->is(T_INTEGER)) return integer_get_cell(c);
    if (c->is(T_FLOAT)) return float_trunc_checked(c->get_float());
    fire_error(Err::InvalidArg, c);
}

// A new empty string on the data stack for form and mold.
Cell* push_output(uint32_t room) {
    Cell* out = stack_push(g_unset_cell);
    string_make_at(out, room);
    return out;
}

// The text of form/mold cut to the limit when the implementation went past it.
void finish_output(Cell* out, int32_t limit, int32_t left) {
    if (left < 0) string_truncate_buffer(value_series(out), uint32_t(limit));
    *arg(0) = *out;
    g_stack.top = out;
}

void e_make(bool, const int32_t*) { make_typed(arg(0), arg(1)); }
void e_to(bool, const int32_t*) { to_typed(arg(0), arg(1)); }
void e_random(bool, const int32_t* r) { random_typed(arg(0), flag(r, 0), flag(r, 1), flag(r, 2)); }
void e_reflect(bool, const int32_t*) { reflect_typed(arg(0), word_symbol(arg(1))); }

void e_form(bool, const int32_t* r) {
    const Cell* part = ref(r, 0);
    int32_t limit = part ? limit_of(part) : INT32_MAX;
    Cell* out = push_output(16);
    if (part && limit < 1) {
        finish_output(out, 0, 0);
        return;
    }
    finish_output(out, limit, form_typed(arg(0), out, part != nullptr, limit));
}

void e_mold(bool, const int32_t* r) {
    const Cell* part = ref(r, 3);
    int32_t limit = part ? limit_of(part) : INT32_MAX;
    Cell* out = push_output(16);
    if (part && limit < 1) {
        finish_output(out, 0, 0);
        return;
    }
    finish_output(out, limit,
                  mold_typed(arg(0), out, flag(r, 0), flag(r, 1), flag(r, 2), part != nullptr, limit, 0));
}

void e_eval_path(bool, const int32_t*) {
    PathStep step{arg(1), nullptr, nullptr, nullptr, nullptr, 0, true, false, true};
    eval_path_typed(arg(0), step);
}

template <Action A>
void e_unary(bool, const int32_t*) {
    action_fn<A>(arg(0))(arg(0));
}

template <Action A>
void e_binary(bool, const int32_t*) {
    action_fn<A>(arg(0))(arg(0), arg(1));
}

template <Action A>
void e_predicate(bool, const int32_t*) {
    bool v = action_fn<A>(arg(0))(arg(0));
    logic_box(v);
}

void e_round(bool, const int32_t* r) {
    RoundOpts o;
    o.to = ref(r, 0);
    o.even = flag(r, 1);
    o.down = flag(r, 2);
    o.half_down = flag(r, 3);
    o.floor = flag(r, 4);
    o.ceiling = flag(r, 5);
    o.half_ceiling = flag(r, 6);
    round_typed(arg(0), o);
}

template <bool Append>
void e_insert(bool, const int32_t* r) {
    Cell* series = arg(0);
    InsertFn fn = Append ? action_fn<A_APPEND>(series) : action_fn<A_INSERT>(series);
    const Cell* part_cell = ref(r, 0);
    int32_t part = part_cell ? count_of(part_cell, arg(1)) : -1;
    const Cell* dup_cell = ref(r, 2);
    int32_t dup = dup_cell ? count_of(dup_cell, series) : 1;
    if (dup <= 0) return;
    fn(series, arg(1), part, flag(r, 1), dup, Append);
}

void e_change(bool, const int32_t* r) {
    Cell* series = arg(0);
    ChangeFn fn = action_fn<A_CHANGE>(series);
    int32_t part = count_of(ref(r, 0), series);
    const Cell* dup_cell = ref(r, 2);
    int32_t dup = dup_cell ? count_of(dup_cell, series) : 1;
    fn(series, arg(1), part, flag(r, 1), dup);
}

template <Action A>
void e_offset(bool, const int32_t*) {
    action_fn<A>(arg(0))(arg(0), arg(1));
}

void e_copy(bool, const int32_t* r) {
    Cell* series = arg(0);
    CopyFn fn = action_fn<A_COPY>(series);
    const Cell* types = ref(r, 2);
    if (types && !types->is(T_DATATYPE) && !types->is(T_TYPESET)) fire_expect_arg(types, 3);
    Cell* result = stack_push(g_none_cell);
    fn(series, result, ref(r, 0), flag(r, 1), types);
    *arg(0) = *result;
    g_stack.top = result;
}

FindOpts find_opts(const int32_t* r, bool select) {
    FindOpts o;
    o.part = ref(r, 0);
    o.only = flag(r, 1);
    o.case_ = flag(r, 2);
    o.same = flag(r, 3);
    o.any = flag(r, 4);
    o.with = ref(r, 5);
    o.skip = ref(r, 6);
    o.last = flag(r, 7);
    o.reverse = flag(r, 8);
    if (!select) {
        o.tail = flag(r, 9);
        o.match = flag(r, 10);
    }
    return o;
}

bool no_refinement(const int32_t* r, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (flag(r, i)) return false;
    return true;
}

// A map! takes only /case and /same of find's and select's refinements, and its key and value
// cells as they lie in the frame: it is called directly, without the options or the dispatch. So
// is a hash! searched for one value without refinements, when its table can answer alone.
void e_find(bool, const int32_t* r) {
    if (arg(0)->is(T_MAP)) return map_find_key(arg(0), arg(1), flag(r, 2), flag(r, 3));
    if (arg(0)->is(T_HASH) && no_refinement(r, 11) && hash_find_plain(arg(0), arg(1), false)) return;
    find_typed(arg(0), arg(1), find_opts(r, false));
}
void e_select(bool, const int32_t* r) {
    if (arg(0)->is(T_MAP)) return map_select_key(arg(0), arg(1), flag(r, 2), flag(r, 3));
    if (arg(0)->is(T_HASH) && no_refinement(r, 9) && hash_find_plain(arg(0), arg(1), true)) return;
    select_typed(arg(0), arg(1), find_opts(r, true));
}

void e_length(bool, const int32_t*) {
    int32_t n = length_typed(arg(0));
    if (n < 0) none_box();
    else integer_box(n);
}

void e_move(bool, const int32_t* r) { action_fn<A_MOVE>(arg(0))(arg(0), arg(1), ref(r, 0)); }
void e_pick(bool, const int32_t*) { pick_typed(arg(0), arg(1)); }
void e_poke(bool, const int32_t*) { poke_typed(arg(0), arg(1), arg(2)); }
void e_put(bool, const int32_t* r) {
    if (arg(0)->is(T_MAP)) return map_put_in_place(arg(0), arg(1), arg(2), flag(r, 0));
    put_typed(arg(0), arg(1), arg(2), flag(r, 0));
}
void e_remove(bool, const int32_t* r) { remove_typed(arg(0), ref(r, 0), ref(r, 1)); }
void e_reverse(bool, const int32_t* r) {
    action_fn<A_REVERSE>(arg(0))(arg(0), ref(r, 0), ref(r, 1));
}

void e_sort(bool, const int32_t* r) {
    SortOpts o;
    o.case_ = flag(r, 0);
    o.skip = ref(r, 1);
    o.compare = ref(r, 2);
    o.part = ref(r, 3);
    o.all = flag(r, 4);
    o.reverse = flag(r, 5);
    o.stable = flag(r, 6);
    sort_typed(arg(0), o);
}

void e_take(bool, const int32_t* r) { take_typed(arg(0), ref(r, 0), flag(r, 1), flag(r, 2)); }

void e_trim(bool, const int32_t* r) {
    TrimOpts o;
    o.head = flag(r, 0);
    o.tail = flag(r, 1);
    o.auto_ = flag(r, 2);
    o.lines = flag(r, 3);
    o.all = flag(r, 4);
    o.with = ref(r, 5);
    trim_typed(arg(0), o);
}

void e_modify(bool, const int32_t* r) { action_fn<A_MODIFY>(arg(0))(arg(0), arg(1), arg(2), flag(r, 0)); }

template <Action A>
void e_port(bool, const int32_t*) {
    action_fn<A>(arg(0))(arg(0), nullptr, PortOpts{});
}

void e_rename(bool, const int32_t*) {
    action_fn<A_RENAME>(arg(0))(arg(0), arg(1), PortOpts{});
}

void e_open(bool, const int32_t* r) {
    PortOpts o;
    o.new_ = flag(r, 0);
    o.read = flag(r, 1);
    o.write = flag(r, 2);
    o.seek = ref(r, 3);
    o.allow = ref(r, 4);
    open_typed(arg(0), o);
}

void e_read(bool, const int32_t* r) {
    PortOpts o;
    o.part = ref(r, 0);
    o.seek = ref(r, 1);
    o.binary = flag(r, 2);
    o.lines = flag(r, 3);
    o.info = flag(r, 4);
    o.as = ref(r, 5);
    action_fn<A_READ>(arg(0))(arg(0), nullptr, o);
}

void e_write(bool, const int32_t* r) {
    PortOpts o;
    o.binary = flag(r, 0);
    o.lines = flag(r, 1);
    o.info = flag(r, 2);
    o.append = flag(r, 3);
    o.part = ref(r, 4);
    o.seek = ref(r, 5);
    o.allow = ref(r, 6);
    o.as = ref(r, 7);
    action_fn<A_WRITE>(arg(0))(arg(0), arg(1), o);
}

} // namespace

void init_actions() {
    NativeFn* t = g_action_entries;
    for (uint32_t i = 0; i < ACTION_COUNT; ++i) t[i] = nullptr;
    t[A_MAKE - 1] = e_make;
    t[A_RANDOM - 1] = e_random;
    t[A_REFLECT - 1] = e_reflect;
    t[A_TO - 1] = e_to;
    t[A_FORM - 1] = e_form;
    t[A_MOLD - 1] = e_mold;
    t[A_EVAL_PATH - 1] = e_eval_path;
    // slot 8 is empty; compare is reached through compare_truth only
    t[A_ABSOLUTE - 1] = e_unary<A_ABSOLUTE>;
    t[A_ADD - 1] = e_binary<A_ADD>;
    t[A_DIVIDE - 1] = e_binary<A_DIVIDE>;
    t[A_MULTIPLY - 1] = e_binary<A_MULTIPLY>;
    t[A_NEGATE - 1] = e_unary<A_NEGATE>;
    t[A_POWER - 1] = e_binary<A_POWER>;
    t[A_REMAINDER - 1] = e_binary<A_REMAINDER>;
    t[A_ROUND - 1] = e_round;
    t[A_SUBTRACT - 1] = e_binary<A_SUBTRACT>;
    t[A_EVEN_Q - 1] = e_predicate<A_EVEN_Q>;
    t[A_ODD_Q - 1] = e_predicate<A_ODD_Q>;
    t[A_AND - 1] = e_binary<A_AND>;
    t[A_COMPLEMENT - 1] = e_unary<A_COMPLEMENT>;
    t[A_OR - 1] = e_binary<A_OR>;
    t[A_XOR - 1] = e_binary<A_XOR>;
    t[A_APPEND - 1] = e_insert<true>;
    t[A_AT - 1] = e_offset<A_AT>;
    t[A_BACK - 1] = e_unary<A_BACK>;
    t[A_CHANGE - 1] = e_change;
    t[A_CLEAR - 1] = e_unary<A_CLEAR>;
    t[A_COPY - 1] = e_copy;
    t[A_FIND - 1] = e_find;
    t[A_HEAD - 1] = e_unary<A_HEAD>;
    t[A_HEAD_Q - 1] = e_unary<A_HEAD_Q>;
    t[A_INDEX_Q - 1] = e_unary<A_INDEX_Q>;
    t[A_INSERT - 1] = e_insert<false>;
    t[A_LENGTH_Q - 1] = e_length;
    t[A_MOVE - 1] = e_move;
    t[A_NEXT - 1] = e_unary<A_NEXT>;
    t[A_PICK - 1] = e_pick;
    t[A_POKE - 1] = e_poke;
    t[A_PUT - 1] = e_put;
    t[A_REMOVE - 1] = e_remove;
    t[A_REVERSE - 1] = e_reverse;
    t[A_SELECT - 1] = e_select;
    t[A_SORT - 1] = e_sort;
    t[A_SKIP - 1] = e_offset<A_SKIP>;
    t[A_SWAP - 1] = e_binary<A_SWAP>;
    t[A_TAIL - 1] = e_unary<A_TAIL>;
    t[A_TAIL_Q - 1] = e_unary<A_TAIL_Q>;
    t[A_TAKE - 1] = e_take;
    t[A_TRIM - 1] = e_trim;
    t[A_CREATE - 1] = e_port<A_CREATE>;
    t[A_CLOSE - 1] = e_port<A_CLOSE>;
    t[A_DELETE - 1] = e_port<A_DELETE>;
    t[A_MODIFY - 1] = e_modify;
    t[A_OPEN - 1] = e_open;
    t[A_OPEN_Q - 1] = e_port<A_OPEN_Q>;
    t[A_QUERY - 1] = e_port<A_QUERY>;
    t[A_READ - 1] = e_read;
    t[A_RENAME - 1] = e_rename;
    t[A_UPDATE - 1] = e_port<A_UPDATE>;
    t[A_WRITE - 1] = e_write;
}

} // namespace kel
