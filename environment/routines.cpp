// The environment's C++ routines (see environment/routines.h).
//
// Each entry follows the natives' convention: its arguments are the current frame's cells and its
// result goes into the frame's first cell (stack_set_result). The return kind given with a spec
// (-1, T_LOGIC, T_INTEGER) is the one the routine declares; the entries make the result
// themselves.
//
// The type predicates: one entry per datatype compares the value's type id; one entry per typeset
// reads the typeset the global word holds at the time of the call, so that rebinding `series!`
// changes what `series?` answers.
#include "environment/routines.h"

#include "environment/csv.h"

#include "core/context.h"
#include "core/errors.h"
#include "core/gc.h"
#include "core/output.h"
#include "core/roots.h"
#include "core/runtime.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "core/unicode.h"
#include "datatypes/block.h"
#include "datatypes/compound.h"
#include "datatypes/datatype.h"
#include "datatypes/dispatch.h"
#include "datatypes/file.h"
#include "datatypes/image.h"
#include "datatypes/object.h"
#include "datatypes/scalars.h"
#include "datatypes/series.h"
#include "datatypes/string.h"
#include "datatypes/words.h"
#include "evaluator/actions.h"
#include "evaluator/callbacks.h"
#include "evaluator/interpreter.h"
#include "evaluator/lexer.h"
#include "services/image-codecs.h"
#include "services/kelbin.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kel {

namespace {

using namespace native_frame;

void result(const Cell& value) { stack_set_result(&value); }


// ---- Process, words and series -------------------------------------------------------------------

// The process ends with the status's low byte; a non-zero status whose low byte is 0 ends with 1
// (it must not read as a normal end).
void routine_quit_return(bool, const int32_t*) {
    int32_t n = cell_integer(arg(0));
    int status = n & 0xFF;
    if (n != 0 && status == 0) status = 1;
    quit_cleanup();
    std::exit(status);
}

// expect-arg for the routine's first argument: "<name> does not allow <type> for its <arg>
// argument".
[[noreturn]] void refuse_first_arg(const char* routine, const char* argument) {
    Cell name = *word_push_symbol(symbol_make(routine));
    Cell type = make_datatype(arg(0)->type());
    Cell word = *word_push_symbol(symbol_make(argument));
    fire_error(Err::ExpectArg, &name, &type, &word);
}

void routine_set_quiet(bool, const int32_t*) {
    Cell* word = arg(0);
    if (!is_any_word(word->type()) && !word->is(T_REFINEMENT) && !word->is(T_ISSUE))
        refuse_first_arg("set-quiet", "word");
    Rooted value(*arg(1));
    Cell w = *word;
    context_set_in(&w, value.get(), word_context(&w), false);
    result(value.value);
}

void routine_set_slot_quiet(bool, const int32_t*) {
    Cell* series = arg(0);
    switch (series->type()) {
    case T_BLOCK: case T_PAREN: case T_PATH: case T_LIT_PATH: case T_SET_PATH: case T_GET_PATH: break;
    default: refuse_first_arg("set-slot-quiet", "series");
    }
    Series* s = value_series(series);
    uint32_t i = series_index(series);
    if (i < s->length()) {
        series_code_edited(s);   // quiet: told no owner, but a form made of it must see it
        *s->cell_at(i) = *arg(1);
    }
    result(make_unset());
}

// shift-right, shift-left, shift-logical: the shift native with no refinement, /left or /logical
// (it reads only whether a refinement is used, and the two arguments of the frame).
template <int Refinement>
void routine_shift(bool, const int32_t*) {
    int32_t refinements[2] = {-1, -1};
    if constexpr (Refinement >= 0) refinements[Refinement] = 0;
    g_natives[native_index("shift") - 1](false, refinements);
}

void routine_last_lf(bool, const int32_t*) { result(make_logic(output_last_lf())); }

// ---- Directories ---------------------------------------------------------------------------------

void routine_get_current_dir(bool, const int32_t*) {
    Cell* dir = file_get_current_dir();
    set_cell_type(dir, T_FILE);
    stack_set_result(dir);
}

void routine_set_current_dir(bool, const int32_t*) {
    std::string path = file_to_os_path(arg(0));
    if (path.empty() || ::chdir(path.c_str()) != 0) fire_error(Err::CannotOpen, arg(0));
    result(make_unset());
}

void routine_create_dir(bool, const int32_t*) {
    std::string path = file_to_os_path(arg(0));
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty() || ::mkdir(path.c_str(), 0777) != 0) fire_error(Err::NoCreate, arg(0));
    result(make_unset());
}

void routine_exists(bool, const int32_t*) {
    std::string path = file_to_os_path(arg(0));
    struct stat st;
    result(make_logic(!path.empty() && ::stat(path.c_str(), &st) == 0));
}

// ---- Tuples ------------------------------------------------------------------------------------

// n integer arguments as a tuple, each taken modulo 256; the first negative one raises invalid-arg.
void make_tuple_of_args(uint32_t n) {
    uint8_t bytes[4];
    for (uint32_t i = 0; i < n; ++i) {
        int32_t v = cell_integer(arg(i));
        if (v < 0) fire_error(Err::InvalidArg, arg(i));
        bytes[i] = uint8_t(v & 0xFF);
    }
    result(make_tuple(bytes, n));
}

void routine_as_color(bool, const int32_t*) { make_tuple_of_args(3); }
void routine_as_ipv4(bool, const int32_t*) { make_tuple_of_args(4); }

// Characters of start's bytes from start's index to pos's: each UTF-8 sequence counts one, a cut
// one too, and a byte that starts none counts alone. pos must lie in start's series.
void routine_count_chars(bool, const int32_t*) {
    Cell* start = arg(0);
    Cell* pos = arg(1);
    if (series_node(start) != series_node(pos)) fire_error(Err::InvalidArg, pos);
    Series* s = value_series(start);
    uint32_t used = s->used();
    uint32_t from = series_index(start), to = series_index(pos);
    if (to > used) to = used;
    const uint8_t* p = s->head_ptr();
    int32_t count = 0;
    for (uint32_t i = from; i < to; ++count) {
        uint8_t b = p[i];
        uint32_t len = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        i = to - i < len ? to : i + len;
    }
    result(make_integer(count));
}

// ---- Stacks and the interpreter ------------------------------------------------------------------

void routine_stack_size(bool, const int32_t*) { result(make_integer(int32_t(stack_depth()))); }

void routine_pick_stack(bool, const int32_t*) {
    int32_t i = cell_integer(arg(0));
    int32_t size = int32_t(stack_depth());
    if (i > 0 && i < size) result(*stack_at_index(uint32_t(i - 1)));
    else result(make_none());
}

void routine_frame_index(bool, const int32_t*) {
    result(make_integer(int32_t(stack_index(g_stack.arguments))));
}

void routine_collect_calls(bool, const int32_t*) {
    Rooted block(*arg(0));
    stack_collect_calls(series_node(block.get()));
    result(make_unset());
}

void routine_tracing(bool, const int32_t*) { result(make_logic(interp_tracing())); }
// For `trace` with a logic!: the tracing of the user code that called it, during a trace run.
void routine_set_tracing(bool, const int32_t*) {
    trace_set_caller_tracing(arg(0)->is(T_LOGIC) && logic_get(arg(0)));
    result(make_unset());
}
void routine_trace_run(bool, const int32_t*) { result(make_logic(trace_running())); }

// The end of `pad` (environment/helpers.kel) for a string!: with n above its length from its
// position, n - length copies of the char c (a space for none) inserted at that position (left)
// or at the tail; the string at its head. A char the buffer's units hold, in a string no owner
// watches, is written straight into a gap opened for it; any other goes through the insert
// action as the Kel code did (it widens the buffer and tells the owner).
void routine_pad(bool, const int32_t*) {
    Rooted str(*arg(0));
    int32_t n = cell_integer(arg(1));
    bool left = arg(2)->is(T_LOGIC) && logic_get(arg(2));
    Cell fill = arg(3)->is(T_CHAR) ? *arg(3) : make_cell(T_CHAR, 0, ' ', 0);
    int32_t length = string_rs_length(str.get());
    uint32_t cp = char_get(&fill);
    uint32_t unit = value_series(str.get())->unit();
    bool fits = unit == 4 || (unit == 2 ? cp <= 0xFFFF : cp < 0x80);
    if (n > length && fits && !series_owned(str.get())) {
        uint32_t count = uint32_t(n - length);
        uint32_t pos = left ? string_head_index(str.get()) : series_length_from_start(str.get());
        Series* s = series_open_gap(series_node(str.get()), pos, count, true);
        uint8_t* at = s->head_ptr() + uint64_t(pos) * unit;
        if (unit == 1) std::memset(at, int(cp), count);
        else
            for (uint32_t i = 0; i < count; ++i) unit_put(at + uint64_t(i) * unit, unit, cp);
    } else if (n > length) {
        Rooted at(str.value);
        if (!left) series_set_index(at.get(), series_length_from_start(at.get()));
        action_fn<A_INSERT>(at.get())(at.get(), &fill, -1, false, n - length, false);
    }
    series_set_index(str.get(), 0);
    result(str.value);
}

// `modulo` of two integers whose divisor is neither 0 nor the lowest integer (whose absolute
// value overflows): the remainder by the divisor's absolute value, made non-negative, as `mod`
// gives it. Any other pair gives none, and `modulo` goes the general way through `mod`, which
// raises the errors.
void routine_modulo_integer(bool, const int32_t*) {
    const Cell* a = arg(0);
    const Cell* b = arg(1);
    if (!a->is(T_INTEGER) || !b->is(T_INTEGER) || cell_integer(b) == 0 || cell_integer(b) == INT32_MIN) {
        result(make_none());
        return;
    }
    int32_t m = cell_integer(b) < 0 ? -cell_integer(b) : cell_integer(b);
    int32_t r = cell_integer(a) % m;
    result(make_integer(r < 0 ? r + m : r));
}

// The loop of `split` (environment/helpers.kel): none for an empty string! delimiter (split raises
// the error), which would never move the search on; otherwise the pieces of
// the series between the matches of the delimiter, each a copy of the series' own type, the last
// one the rest after the final match. It finds as `find` does and copies through the series' own
// copy action, as the loop written in Kel would.
void routine_split(bool, const int32_t*) {
    if (arg(1)->is(T_STRING) && string_rs_length(arg(1)) == 0) {
        result(make_none());
        return;
    }
    Rooted rest(*arg(0));
    Rooted dlm(*arg(1));
    auto copy = action_fn<A_COPY>(rest.get());
    uint32_t header = rest->type() | (rest->header & CELL_NEWLINE);
    // a text of a few kilobytes (a line) with a delimiter that matches one unit value alone (a
    // space, a comma): the cuts counted first, the block made for them, then one pass that finds
    // each and makes the piece before it (as the copy action of the string types makes it), all
    // of it laid in one go in the current frame; a longer text's pieces take more room than that
    // and are made one by one below
    constexpr uint32_t LINE_BYTES = 8192;
    bool line = copy == series_copy && value_series(rest.get())->used() <= LINE_BYTES;
    if (int64_t c = line ? string_find_unit(rest.get(), dlm.get()) : -1; c >= 0) {
        Cell* out = stack_push(make_unset());   // held by the data stack
        split_series_at(series_node(rest.get()), series_index(rest.get()), uint32_t(c), header, out);
        result(*out);
        return;
    }
    Rooted pos(make_none());
    Rooted piece(make_none());
    // every match found in one pass over the text (each string type finds as string! does),
    // then the pieces copied between them (the positions' buffer kept from call to call: nothing
    // here runs code that could split again)
    thread_local std::vector<uint32_t> at;
    at.clear();
    uint32_t len = 1;
    string_find_all(rest.get(), dlm.get(), at, &len);
    Rooted out(*block_push_only(int32_t(at.size() + 1)));
    if (copy == series_copy) {
        // the copy action of the string types: each piece is the part's units in a buffer of its
        // own, made without going through the action's part arguments and stored straight into
        // the block, given room for all of them first (the collector moves a buffer but never
        // takes its room)
        Node pieces = series_node(out.get());
        series_reserve(pieces, at.size() + 1, false);
        copy_series_parts(series_node(rest.get()), series_index(rest.get()), at, len, header, pieces);
        result(out.value);
        return;
    }
    for (uint32_t p : at) {
        pos.value = rest.value;
        series_set_index(pos.get(), p);
        copy(rest.get(), piece.get(), pos.get(), false, nullptr);
        block_append_value(out.get(), piece.get());
        series_set_index(rest.get(), std::min<uint64_t>(uint64_t(p) + len, series_length_from_start(rest.get())));
    }
    copy(rest.get(), piece.get(), nullptr, false, nullptr);
    block_append_value(out.get(), piece.get());
    result(out.value);
}

// The loop of `replace/all` (environment/helpers.kel) once its pattern and len are settled and the
// value is no function: every match in the series from its position, found as `find` (or
// `find/case`) finds them, each search going on len units after the last match, all of them in
// one pass over the text; then the series left as the loop leaves it, the rest of it from its
// position made of the pieces between the matches with the value between them. Text, a tag!
// among it, is rewritten in place; a tag! value, a binary! or a value that is the series itself
// go the loop's way: appended to a new series of the series' type (a string! for a tag!, whose
// pieces are its text, without the brackets a tag! appends with) through the append action,
// which then replaces the rest through the change action. It takes a text or
// binary! series no owner watches, a pattern whose matches are len units long and a value whose
// appending cannot fail (text, a char!, or for a binary! a binary! or string!); for anything else
// it gives none, touching nothing, and the loop written in Kel runs. true once done, whether it
// matched or not.
void routine_replace_all(bool, const int32_t*) {
    Rooted series(*arg(0));
    Rooted pattern(*arg(1));
    Rooted value(*arg(2));
    int32_t len = cell_integer(arg(3));
    bool case_ = arg(4)->is(T_LOGIC) && logic_get(arg(4));
    TypeId st = series->type(), pt = pattern->type(), vt = value->type();
    bool text = is_any_string(st);
    bool taken = len > 0 && (text || st == T_BINARY) && !series_owned(series.get());
    taken = taken && (text ? is_any_string(pt) && pt != T_TAG
                           : pt == T_BINARY || pt == T_CHAR || pt == T_INTEGER || (is_any_string(pt) && pt != T_TAG));
    taken = taken && (text ? is_any_string(vt) || vt == T_CHAR : vt == T_BINARY || vt == T_STRING);
    if (!taken) {
        result(make_none());
        return;
    }
    thread_local std::vector<uint32_t> at;
    uint32_t found_len = 1;
    string_find_all(series.get(), pattern.get(), at, &found_len, case_);
    // (a needle whose match is not len units long is the loop's: it steps by len)
    if (found_len != uint32_t(len)) {
        result(make_none());
        return;
    }
    if (at.empty()) {
        result(make_logic(true));
        return;
    }
    // a result far beyond any series' limit is the loop's too, which raises its error where it
    // meets it
    uint32_t total = value_series(series.get())->length();
    uint32_t from = series_index(series.get());
    uint64_t value_units = vt == T_CHAR ? 1 : uint64_t(value_series(value.get())->length()) + 2;
    if (uint64_t(total) + uint64_t(at.size()) * value_units * 4 > 0x1FFFFFFF) {
        result(make_none());
        return;
    }
    uint64_t matched = uint64_t(at.size());
    if (text && vt != T_TAG &&
        (vt == T_CHAR || series_node(value.get()) != series_node(series.get()))) {
        // text rewritten where it lies, as the change of the rest by the new series would leave
        // it: the pieces between the matches move, the value goes between them. The buffer is
        // made wide enough first, as the appends and the change widen it: to the series' units
        // (when a piece is not empty), to the value's (text that is not empty) or to what its
        // char! needs (as string_append_char widens); then large enough. Nothing can stop it
        // half done: no allocation, no code, no halt from there on.
        uint64_t pieces = uint64_t(total - from) - matched * uint64_t(len);
        uint32_t cp = vt == T_CHAR ? char_get(value.get()) : 0;
        uint64_t value_count = vt == T_CHAR ? 1 : uint64_t(string_rs_length(value.get()));
        uint32_t unit = 1;
        if (vt == T_CHAR) unit = cp < 0x80 ? 1 : cp <= 0xFFFF ? 2 : 4;
        else if (value_count) unit = value_series(value.get())->unit();
        uint64_t old_rest = total - from, new_rest = pieces + matched * value_count;
        series_notify(series.get(), SeriesEvent::Change, false, int32_t(from), int32_t(old_rest));
        Series* t = string_widen_to(value_series(series.get()), unit);
        if (new_rest > old_rest) string_reserve(t, new_rest - old_rest);
        t = value_series(series.get());
        uint32_t u = t->unit();
        uint8_t* base = t->head_ptr();
        const uint8_t* value_text = nullptr;
        uint32_t vu = 1;
        if (vt != T_CHAR) {
            Series* vs = value_series(value.get());
            vu = vs->unit();
            value_text = vs->head_ptr() + uint64_t(std::min(series_index(value.get()), vs->length())) * vu;
        }
        auto move_units = [&](uint64_t to, uint64_t src, uint64_t count) {
            if (count && to != src) std::memmove(base + to * u, base + src * u, count * u);
        };
        auto put_value = [&](uint64_t to) {
            uint8_t* dst = base + to * u;
            if (vt == T_CHAR) unit_put(dst, u, cp);
            else if (vu == u) std::memcpy(dst, value_text, value_count * u);
            else
                for (uint64_t k = 0; k < value_count; ++k) unit_put(dst + k * u, u, unit_get(value_text + k * vu, vu));
        };
        if (new_rest <= old_rest) {
            // shorter or as long: from the first match on, each piece moves down
            uint64_t to = at[0], src = at[0];
            for (uint32_t p : at) {
                move_units(to, src, p - src);
                to += p - src;
                put_value(to);
                to += value_count;
                src = p + uint32_t(len);
            }
            move_units(to, src, total - src);
            t->tail = t->head + uint32_t((to + (total - src)) * u);
        } else {
            // longer: from the last match back, each piece moves up into the room made
            t->tail = t->head + uint32_t((from + new_rest) * u);
            uint64_t to_end = from + new_rest, src_end = total;
            for (size_t k = at.size(); k-- > 0;) {
                uint64_t after = at[k] + uint64_t(len);
                to_end -= src_end - after;
                move_units(to_end, after, src_end - after);
                to_end -= value_count;
                put_value(to_end);
                src_end = at[k];
            }
        }
        series_notify(series.get(), SeriesEvent::Change, true, int32_t(from), int32_t(new_rest));
        result(make_logic(true));
        return;
    }
    // any other text, binary! and a value that is the series itself: the pieces and the values
    // appended to a new series of the series' type, which replaces the rest of the series. A
    // tag!'s pieces and the new series are seen as string!s, so that they go in as their text.
    Rooted out(make_none());
    {
        Rooted src(series.value);
        Cell zero = make_integer(0);
        action_fn<A_COPY>(src.get())(src.get(), out.get(), &zero, false, nullptr);
    }
    Rooted piece(series.value);
    if (st == T_TAG) {
        set_cell_type(out.get(), T_STRING);
        set_cell_type(piece.get(), T_STRING);
    }
    InsertFn append = action_fn<A_APPEND>(out.get());
    uint32_t pos = from;
    for (uint32_t p : at) {
        interp_poll_halt();
        if (p > pos) {
            series_set_index(piece.get(), pos);
            append(out.get(), piece.get(), int32_t(p - pos), false, 1, true);
        }
        append(out.get(), value.get(), -1, false, 1, true);
        pos = p + uint32_t(len);
    }
    series_set_index(piece.get(), pos);
    append(out.get(), piece.get(), -1, false, 1, true);
    Rooted target(series.value);
    action_fn<A_CHANGE>(target.get())(target.get(), out.get(), int32_t(total - from), false, 1);
    result(make_logic(true));
}

// The loop of `extract` (environment/helpers.kel) once width (at least 1), the position and the
// output are settled: from the series' position, the value `pick` gives there appended (/only) to
// the output through the append action, then width values on, until the tail. It takes an
// any-block! output no owner watches with a series of blocks, text or binary!, or text into
// text, binary! into binary! (no output the series itself); for anything else it gives none,
// touching nothing, and the loop written in Kel runs. true once done.
void routine_extract(bool, const int32_t*) {
    Rooted series(*arg(0));
    uint64_t width = uint64_t(std::max(cell_integer(arg(1)), 1));
    Rooted out(*arg(2));
    TypeId st = series->type(), ot = out->type();
    bool taken = !series_owned(out.get()) && series_node(out.get()) != series_node(series.get());
    taken = taken && (is_any_block(ot)     ? is_any_block(st) || is_any_string(st) || st == T_BINARY
                      : is_any_string(ot) ? is_any_string(st)
                                          : ot == T_BINARY && st == T_BINARY);
    if (!taken) {
        result(make_none());
        return;
    }
    uint64_t length = value_series(series.get())->length();
    uint64_t first = series_index(series.get());
    Node out_node = series_node(out.get());
    if (is_any_block(st) && ot != T_HASH && !(node_series(out_node)->flags & (SER_OWNED | SER_CODE))) {
        // cells into a block no owner hears of and no form was made of: copied into room made at
        // once, as the append action writes one value at its tail
        uint64_t count = first < length ? (length - first + width - 1) / width : 0;
        // (a block past the limits is the loop's, which raises its error where it meets it)
        uint64_t cells = uint64_t(node_series(out_node)->length()) + count;
        if (cells > SERIES_MAX_UNITS || cells * sizeof(Cell) > SERIES_MAX_BYTES / 2) {
            result(make_none());
            return;
        }
        Series* o = series_reserve(out_node, count, false);
        // (the series read after the allocation, which may have moved it)
        Series* from = value_series(series.get());
        Cell* dst = o->cell_tail();
        for (uint64_t k = 0; k < count; ++k) dst[k] = *from->cell_at(uint32_t(first + k * width));
        o->tail += uint32_t(count * sizeof(Cell));
        result(make_logic(true));
        return;
    }
    PickFn pick = action_fn<A_PICK>(series.get());
    InsertFn append = action_fn<A_APPEND>(out.get());
    Cell one = make_integer(1);
    Rooted item(make_none());
    Rooted dst(make_none());
    for (uint64_t i = first; i < value_series(series.get())->length(); i += width) {
        interp_poll_halt();
        item.value = series.value;
        series_set_index(item.get(), uint32_t(i));
        pick(item.get(), 1, &one);
        dst.value = out.value;
        append(dst.get(), item.get(), -1, true, 1, true);
    }
    result(make_logic(true));
}

void routine_write_stdout(bool, const int32_t*) {
    Rooted value(*arg(0));
    Rooted buf(make_unset());
    if (is_any_string(value->type())) {
        buf.value = value.value;
    } else {
        string_make_at(buf.get(), 64, 1);
        form_typed(value.get(), buf.get(), false, INT32_MAX);
    }
    Series* b = value_series(buf.get());
    uint32_t unit = b->unit();
    uint32_t from = series_index(buf.get()) * unit;
    uint32_t used = b->used() > from ? b->used() - from : 0;
    output_write_text(b->head_ptr() + from, used, int(unit), false);
    result(make_unset());
}

// Whether a frame of the call chain was opened by the interpreter. Every function, the library's
// included, runs in the interpreter here, so only a chain of routines and natives answers false.
void routine_interpreted(bool, const int32_t*) {
    result(make_logic(stack_interpreted(nullptr, false)));
}
void routine_gc_active(bool, const int32_t*) { result(make_logic(g_collector_enabled)); }
void routine_series_cycles(bool, const int32_t*) { result(make_integer(int32_t(g_collector_cycles))); }
void routine_nodes_cycles(bool, const int32_t*) { result(make_integer(int32_t(g_node_compactions))); }

// system/options/float/on-change*: pretty? drives the float formatter's switch; full? is kept.
bool g_float_full = false;

void routine_float_on_change(bool, const int32_t*) {
    static const uint32_t pretty = symbol_resolve(symbol_make("pretty?"));
    static const uint32_t full = symbol_resolve(symbol_make("full?"));
    uint32_t word = is_any_word(arg(0)->type()) ? symbol_resolve(word_symbol(arg(0))) : 0;
    bool on = arg(2)->is(T_LOGIC) && logic_get(arg(2));
    if (word == pretty) g_float_pretty = on;
    else if (word == full) g_float_full = on;
    result(make_unset());
}

// ---- Type predicates ---------------------------------------------------------------------------

template <TypeId T>
void routine_is_type(bool, const int32_t*) {
    result(make_logic(arg(0)->type() == T));
}

struct TypePredicate {
    const char* name;
    RoutineFn fn;
};

#define KEL_TYPE_PREDICATE(name, type) {name, routine_is_type<type>}
const TypePredicate k_type_predicates[] = {
    KEL_TYPE_PREDICATE("bitset?", T_BITSET), KEL_TYPE_PREDICATE("binary?", T_BINARY),
    KEL_TYPE_PREDICATE("block?", T_BLOCK), KEL_TYPE_PREDICATE("char?", T_CHAR),
    KEL_TYPE_PREDICATE("email?", T_EMAIL), KEL_TYPE_PREDICATE("file?", T_FILE),
    KEL_TYPE_PREDICATE("float?", T_FLOAT), KEL_TYPE_PREDICATE("get-path?", T_GET_PATH),
    KEL_TYPE_PREDICATE("get-word?", T_GET_WORD), KEL_TYPE_PREDICATE("hash?", T_HASH),
    KEL_TYPE_PREDICATE("integer?", T_INTEGER), KEL_TYPE_PREDICATE("issue?", T_ISSUE),
    KEL_TYPE_PREDICATE("lit-path?", T_LIT_PATH), KEL_TYPE_PREDICATE("lit-word?", T_LIT_WORD),
    KEL_TYPE_PREDICATE("logic?", T_LOGIC), KEL_TYPE_PREDICATE("map?", T_MAP),
    KEL_TYPE_PREDICATE("none?", T_NONE), KEL_TYPE_PREDICATE("pair?", T_PAIR),
    KEL_TYPE_PREDICATE("paren?", T_PAREN), KEL_TYPE_PREDICATE("path?", T_PATH),
    KEL_TYPE_PREDICATE("percent?", T_PERCENT), KEL_TYPE_PREDICATE("refinement?", T_REFINEMENT),
    KEL_TYPE_PREDICATE("set-path?", T_SET_PATH), KEL_TYPE_PREDICATE("set-word?", T_SET_WORD),
    KEL_TYPE_PREDICATE("string?", T_STRING), KEL_TYPE_PREDICATE("tag?", T_TAG),
    KEL_TYPE_PREDICATE("time?", T_TIME), KEL_TYPE_PREDICATE("typeset?", T_TYPESET),
    KEL_TYPE_PREDICATE("tuple?", T_TUPLE), KEL_TYPE_PREDICATE("unset?", T_UNSET),
    KEL_TYPE_PREDICATE("url?", T_URL), KEL_TYPE_PREDICATE("word?", T_WORD),
    KEL_TYPE_PREDICATE("image?", T_IMAGE), KEL_TYPE_PREDICATE("date?", T_DATE),
    KEL_TYPE_PREDICATE("money?", T_MONEY), KEL_TYPE_PREDICATE("ref?", T_REF),
    KEL_TYPE_PREDICATE("point2D?", T_POINT2D), KEL_TYPE_PREDICATE("point3D?", T_POINT3D),
    KEL_TYPE_PREDICATE("handle?", T_HANDLE), KEL_TYPE_PREDICATE("error?", T_ERROR),
    KEL_TYPE_PREDICATE("action?", T_ACTION), KEL_TYPE_PREDICATE("native?", T_NATIVE),
    KEL_TYPE_PREDICATE("datatype?", T_DATATYPE), KEL_TYPE_PREDICATE("function?", T_FUNCTION),
    KEL_TYPE_PREDICATE("object?", T_OBJECT), KEL_TYPE_PREDICATE("op?", T_OP),
    KEL_TYPE_PREDICATE("routine?", T_ROUTINE), KEL_TYPE_PREDICATE("vector?", T_VECTOR),
};
#undef KEL_TYPE_PREDICATE

// The typeset predicates: name, the group named in the doc string, the word read at each call.
struct TypesetPredicate {
    const char* name;
    const char* group;
    const char* word;
};
constexpr TypesetPredicate k_typeset_predicates[] = {
    {"any-list?", "any-list", "any-list!"},     {"any-block?", "any-block", "any-block!"},
    {"any-function?", "any-function", "any-function!"}, {"any-object?", "any-object", "any-object!"},
    {"any-path?", "any-path", "any-path!"},     {"any-string?", "any-string", "any-string!"},
    {"any-word?", "any-word", "any-word!"},     {"series?", "series", "series!"},
    {"number?", "number", "number!"},           {"immediate?", "immediate", "immediate!"},
    {"scalar?", "scalar", "scalar!"},           {"all-word?", "all-word", "all-word!"},
    {"any-point?", "any-point", "any-point!"},  {"planar?", "planar", "planar!"},
};
constexpr size_t TYPESET_PREDICATES = sizeof k_typeset_predicates / sizeof k_typeset_predicates[0];
constexpr size_t SERIES_PREDICATE = 7;   // series? in k_typeset_predicates
static_assert(std::string_view(k_typeset_predicates[SERIES_PREDICATE].name) == "series?");
uint32_t g_typeset_word_index[TYPESET_PREDICATES];   // the words' slots in the global context

template <size_t N>
void routine_in_typeset(bool, const int32_t*) {
    const Cell* ts = context_value_at(g_global_context, g_typeset_word_index[N]);
    TypeId t = arg(0)->type();
    result(make_logic(ts->is(T_TYPESET) && typeset_has(ts, t)));
}

// The end of `rejoin` (environment/helpers.kel) for a reduced block that is not empty: a copy of
// its first value when that is a string of any kind, else the first value formed when it is no
// series (by the `series!` the global word holds, as `series?` reads it), with the rest of the
// block appended through the append action. Any other first value (a block, binary, ...) and an
// unset one (which the Kel code refuses to set a word to) give none: the Kel code joins it.
void routine_rejoin(bool, const int32_t*) {
    Rooted block(*arg(0));
    if (series_rs_tail_q(block.get())) {
        result(make_none());
        return;
    }
    const Cell* first = value_series(block.get())->cell_at(series_index(block.get()));
    const Cell* series_types = context_value_at(g_global_context, g_typeset_word_index[SERIES_PREDICATE]);
    bool series = series_types->is(T_TYPESET) && typeset_has(series_types, first->type());
    if ((series && !is_any_string(first->type())) || first->is(T_UNSET)) {
        result(make_none());
        return;
    }
    Rooted head(*first);
    Rooted out(make_none());
    if (series) {
        action_fn<A_COPY>(head.get())(head.get(), out.get(), nullptr, false, nullptr);
    } else {
        string_make_at(out.get(), 16);
        form_typed(head.get(), out.get(), false, INT32_MAX);
    }
    Rooted rest(block.value);
    series_set_index(rest.get(), series_index(rest.get()) + 1);
    action_fn<A_APPEND>(out.get())(out.get(), rest.get(), -1, false, 1, true);
    result(out.value);
}

// _rejoin runs no code when every value it joins forms to text without running any (a scalar or
// text): the first copied or formed, the others appended to it.
bool rejoin_calm(const Cell* args, uint32_t n) {
    if (n < 1 || !args[0].is(T_BLOCK)) return false;
    Series* s = value_series(args);
    for (uint32_t i = series_index(args); i < s->length(); ++i)
        if (!form_text_only(s->cell_at(i))) return false;
    return true;
}

template <size_t... N>
constexpr auto typeset_entries(std::index_sequence<N...>) {
    return std::array<RoutineFn, sizeof...(N)>{routine_in_typeset<N>...};
}

// ---- Codecs ------------------------------------------------------------------------------------

template <int32_t Format>
void routine_image_encode(bool, const int32_t*) {
    Rooted image(*arg(0));
    Rooted out(make_none());
    image_encode(image.get(), out.get(), Format);
    result(out.value);
}

// Evaluates `read/binary source` into *out.
void read_binary(const Cell* source, Cell* out) {
    static constexpr char text[] = "read/binary";
    Cell* base = g_stack.top;
    Rooted code(make_none());
    lexer_scan(code.get(), reinterpret_cast<const uint8_t*>(text), sizeof text - 1, LexerCall{});
    block_append_value(code.get(), source);
    eval(code.get(), false);
    *out = *stack_top();
    g_stack.top = base;
}

void routine_image_decode(bool, const int32_t*) {
    Rooted data(*arg(0));
    Rooted out(make_none());
    switch (data->type()) {
    case T_FILE: image_load_file(out.get(), data.get()); break;
    case T_URL: {
        Rooted bytes(make_none());
        read_binary(data.get(), bytes.get());
        image_decode(bytes.get(), out.get());
        break;
    }
    case T_BINARY: image_decode(data.get(), out.get()); break;
    default: fire_error(Err::InvalidData, data.get());
    }
    result(out.value);
}

void routine_kelbin_encode(bool, const int32_t*) {
    Rooted data(*arg(0));
    Rooted out(make_none());
    kelbin_encode(data.get(), out.get(), logic_get(arg(1)) ? KelbinForm::Compact : KelbinForm::Standard);
    result(out.value);
}

void routine_kelbin_decode(bool, const int32_t*) {
    Rooted payload(*arg(0));
    Rooted bytes(make_none());
    switch (payload->type()) {
    case T_URL: case T_FILE: read_binary(payload.get(), bytes.get()); break;
    case T_BINARY: bytes.value = payload.value; break;
    default: fire_error(Err::InvalidData, payload.get());
    }
    if (!bytes->is(T_BINARY)) fire_error(Err::InvalidData, payload.get());
    Series* s = value_series(bytes.get());
    uint32_t from = series_index(bytes.get());
    uint32_t length = s->used() > from ? s->used() - from : 0;
    if (length <= 10) fire_error(Err::InvalidData, payload.get());
    Rooted block(*block_push_only(4));
    kelbin_decode(value_series(bytes.get())->head_ptr() + from, length, series_node(block.get()),
                  payload.get());
    Series* b = value_series(block.get());
    result(b->length() == 1 ? *b->cell_at(0) : block.value);
}

} // namespace

void environment_routines_init() {
    struct Def {
        const char* name;
        RoutineFn fn;
        const char* spec;
        int32_t result;
    };
    static const Def defs[] = {
        {"quit-return", routine_quit_return,
         R"("Stops evaluation and exits the program with a given status" status [integer!] "Process termination status to return")",
         -1},
        {"set-quiet", routine_set_quiet,
         R"("Set an object's field to a value without triggering eventual object's events" word [any-type!] value [any-type!])",
         -1},
        {"set-slot-quiet", routine_set_slot_quiet,
         R"("Set a value in series without triggering eventual owner's events" series [any-type!] value [any-type!])",
         -1},
        {"shift-right", routine_shift<-1>,
         R"("Shift bits to the right" data [integer!] "Integer to shift" bits [integer!] "Number of bits" return: [integer!])",
         T_INTEGER},
        {"shift-left", routine_shift<0>,
         R"("Shift bits to the left" data [integer!] "Integer to shift" bits [integer!] "Number of bits" return: [integer!])",
         T_INTEGER},
        {"shift-logical", routine_shift<1>,
         R"~("Shift bits to the right (unsigned)" data [integer!] "Integer to shift" bits [integer!] "Number of bits" return: [integer!])~",
         T_INTEGER},
        {"last-lf?", routine_last_lf, R"("Internal Use Only" return: [logic!])", T_LOGIC},
        {"get-current-dir", routine_get_current_dir,
         R"("Returns the platform's current directory for the process" return: [file!])", -1},
        {"set-current-dir", routine_set_current_dir,
         R"("Sets the platform's current process directory" path [file!])", -1},
        {"create-dir", routine_create_dir, R"("Create the given directory" path [file!])", -1},
        {"exists?", routine_exists, R"("Returns TRUE if the file exists" path [file!] return: [logic!])",
         T_LOGIC},
        {"as-color", routine_as_color,
         R"("Combine R, G and B values into a tuple" r [integer!] g [integer!] b [integer!] return: [tuple!])",
         -1},
        {"as-ipv4", routine_as_ipv4,
         R"("Combine a, b, c and d values into a tuple" a [integer!] b [integer!] c [integer!] d [integer!] return: [tuple!])",
         -1},
        {"as-rgba", routine_as_ipv4,
         R"("Combine R, G, B and A color components into a tuple" r [integer!] g [integer!] b [integer!] a [integer!] return: [tuple!])",
         -1},
        {"count-chars", routine_count_chars,
         R"("Count UTF-8 encoded characters between two positions in a binary series" start [binary!] pos [binary!] return: [integer!])",
         T_INTEGER},
        {"stack-size?", routine_stack_size,
         R"("Returns the number of values on the data stack" return: [integer!])", T_INTEGER},
        {"pick-stack", routine_pick_stack,
         R"("Returns the value at a place of the data stack, from 1 at its bottom, or none" idx [integer!])", -1},
        {"frame-index?", routine_frame_index,
         R"("Returns the data stack place where the current call frame starts" return: [integer!])", T_INTEGER},
        {"collect-calls", routine_collect_calls,
         R"("Fills a block with the current chain of calls, innermost first" blk [block!])", -1},
        {"tracing?", routine_tracing,
         R"("Returns true while the interpreter's trace mode is on" return: [logic!])", T_LOGIC},
        {"_set-tracing", routine_set_tracing, R"("Internal Use Only" mode [logic!])", -1},
        {"_trace-run?", routine_trace_run, R"("Internal Use Only" return: [logic!])", T_LOGIC},
        {"_modulo-integer", routine_modulo_integer,
         R"("Internal Use Only" a [any-type!] b [any-type!])", -1},
        {"_pad", routine_pad,
         R"("Internal Use Only" str [string!] n [integer!] left [logic! none!] c [char! none!])", -1},
        {"_rejoin", routine_rejoin, R"("Internal Use Only" block [block!])", -1},
        {"_split", routine_split,
         R"("Internal Use Only" series [any-string!] dlm [string! char! bitset!] return: [block! none!])", -1},
        {"_replace-all", routine_replace_all,
         R"("Internal Use Only" series [series!] pattern [any-type!] value [any-type!] len [integer!] case [logic! none!])",
         -1},
        {"_extract", routine_extract,
         R"("Internal Use Only" series [series!] width [integer!] output [series!])", -1},
        {"write-stdout", routine_write_stdout, R"("Write data to STDOUT" data [any-type!])", -1},
    };
    for (const Def& d : defs) define_routine(d.name, d.fn, d.spec, d.result);
    // makes a new block of new strings from its arguments, which it only reads
    routine_mark_calm(routine_index("_split"));
    // pads its string! in place with a char: a change of text only, as an append to text
    routine_mark_calm(routine_index("_pad"));
    routine_mark_calm_for(routine_index("_rejoin"), rejoin_calm);
    // reads two values, makes an integer! or none
    routine_mark_calm(routine_index("_modulo-integer"));

    for (const TypePredicate& p : k_type_predicates) {
        define_routine(p.name, p.fn,
                       R"("Returns true if the value is this type" value [any-type!] return: [logic!])",
                       T_LOGIC);
        routine_mark_calm(routine_index(p.name));
    }
    static constexpr auto entries = typeset_entries(std::make_index_sequence<TYPESET_PREDICATES>{});
    for (size_t i = 0; i < TYPESET_PREDICATES; ++i) {
        const TypesetPredicate& p = k_typeset_predicates[i];
        Cell* word = word_push_symbol(symbol_make(p.word));
        g_typeset_word_index[i] = word_index(word);
        stack_pop();
        std::string spec = std::string("\"Returns true if the value is any type of ") + p.group +
                           "\" value [any-type!] return: [logic!]";
        define_routine(p.name, entries[i], spec.c_str(), T_LOGIC);
        routine_mark_calm(routine_index(p.name));
    }
    csv_routines_init();
}

void environment_routines_attach() {
    store_routine("system/state/interpreted?:", "interpreted?", routine_interpreted,
                  R"("Return TRUE if called from the interpreter" return: [logic!])", T_LOGIC);
    store_routine("system/state/GC/active?:", "active?", routine_gc_active, "return: [logic!]", T_LOGIC);
    store_routine("system/state/GC/series-cycles:", "series-cycles", routine_series_cycles,
                  "return: [integer!]", T_INTEGER);
    store_routine("system/state/GC/nodes-cycles:", "nodes-cycles", routine_nodes_cycles,
                  "return: [integer!]", T_INTEGER);

    store_routine("system/options/float/on-change*:", "float-on-change", routine_float_on_change,
                  "word old new", -1);

    static const char encode_spec[] = "img [image!] where [any-type!]";
    static const char decode_spec[] = "data [any-type!]";
    // image formats of the encoder: 0 BMP, 1 PNG, 2 GIF, 3 JPEG, 4 TIFF
    store_routine("system/codecs/png/encode:", "png-encode", routine_image_encode<1>, encode_spec, -1);
    store_routine("system/codecs/jpeg/encode:", "jpeg-encode", routine_image_encode<3>, encode_spec, -1);
    store_routine("system/codecs/bmp/encode:", "bmp-encode", routine_image_encode<0>, encode_spec, -1);
    store_routine("system/codecs/gif/encode:", "gif-encode", routine_image_encode<2>, encode_spec, -1);
    store_routine("system/codecs/tiff/encode:", "tiff-encode", routine_image_encode<4>, encode_spec, -1);
    for (const char* path : {"system/codecs/png/decode:", "system/codecs/jpeg/decode:",
                             "system/codecs/bmp/decode:", "system/codecs/gif/decode:",
                             "system/codecs/tiff/decode:"})
        store_routine(path, "image-decode", routine_image_decode, decode_spec, -1);
    store_routine("system/codecs/kelbin/encode*:", "kelbin-encode", routine_kelbin_encode,
                  "data [any-type!] compact? [logic!]", -1);
    store_routine("system/codecs/kelbin/decode:", "kelbin-decode", routine_kelbin_decode,
                  "payload [any-type!]", -1);

    // system/words: an object over the global context, which becomes the context's owner
    Cell* base = g_stack.top;
    Rooted words(*object_push(g_global_context, 0, object_new_class_id()));
    static constexpr char text[] = "system/words:";
    Rooted code(make_none());
    lexer_scan(code.get(), reinterpret_cast<const uint8_t*>(text), sizeof text - 1, LexerCall{});
    block_append_value(code.get(), words.get());
    eval(code.get(), false);
    g_stack.top = base;
}

} // namespace kel
