// time!: a signed duration in seconds, held as a double exactly like float! (its parent).
//
// Text is "h:mm:ss" with the seconds at up to six significant digits; the seconds are rounded to
// the shown digits before the text is made, and a rounding up to 60 carries into the minutes and
// hours. Fields 1-3 (hour, minute, second) are read and set by path or pick; a set through a
// path writes the changed time back to the word or container that held it. Arithmetic goes
// through the float arithmetic, which keeps the time type; time / time is their ratio.
#include "core/context.h"
#include "core/errors.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "datatypes/date.h"
#include "datatypes/scalars.h"
#include "datatypes/dispatch.h"
#include "evaluator/lexer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kel {

// Writes the time! type and then the seconds into c, and returns c so callers can chain the call.
Cell* time_make_at(double seconds, Cell* c) {
    init_cell(c, T_TIME);
    c->put_float(seconds);
    return c;
}

// Hours are truncated toward zero, while minutes come from the absolute value: -5400 seconds gives
// -1 hour and 30 minutes.
double time_get_hours(double seconds) { return std::trunc(seconds / 3600.0); }
double time_get_minutes(double seconds) {
    return std::floor(std::fmod(std::fabs(seconds), 3600.0) / 60.0);
}

// Maps a word to field 1, 2 or 3 by comparing resolved symbol ids with those of hour, minute and
// second, and returns -1 for any other word; the three ids are resolved on the first call and kept
// in the static array.
int32_t time_field_index(const Cell* word) {
    static uint32_t symbols[3];
    if (!symbols[0]) {
        symbols[0] = symbol_resolve(symbol_make("hour"));
        symbols[1] = symbol_resolve(symbol_make("minute"));
        symbols[2] = symbol_resolve(symbol_make("second"));
    }
    uint32_t s = symbol_resolve(word_symbol(word));
    for (int i = 0; i < 3; ++i)
        if (symbols[i] == s) return i + 1;
    return -1;
}

// Pushes the field onto the data stack, and callers copy it and pop it. The second is fmod of the
// signed value, so it keeps the sign: -90 seconds gives -30.0. The hour passes through
// float_trunc_checked before it becomes an integer!.
Cell* time_get_field(const Cell* time, int32_t index) {
    double t = time->get_float();
    switch (index) {
    case 1: return stack_push(make_integer(float_trunc_checked(time_get_hours(t))));
    case 2: return stack_push(make_integer(int32_t(time_get_minutes(t))));
    default: return stack_push(make_float(std::fmod(t, 60.0)));
    }
}

int32_t time_form_text(double seconds, Cell* buffer, int32_t budget) {
    // an infinite or NaN duration (from float arithmetic) has no fields: its number is shown
    if (!std::isfinite(seconds)) return scalar_emit(buffer, float_format(seconds, FK_FLOAT), budget);
    bool negative = seconds < 0;
    double t = std::fabs(seconds);
    double hours = std::floor(t / 3600.0);
    double minutes = std::floor(std::fmod(t, 3600.0) / 60.0);
    double s = std::fmod(t, 60.0);
    char sec[40] = "00";
    if (s >= 1e-6) {
        const char* text = float_format(s, FK_TIME);
        // When formatting rounds 59.9999999 to "60", a minute is carried instead and sec keeps
        // "00"; 60 minutes then carry into the hours.
        if (std::strtod(text, nullptr) >= 60.0) {   // rounded up to a whole minute: carry
            if (++minutes == 60.0) {
                minutes = 0.0;
                hours += 1.0;
            }
        } else if (std::strlen(text) == 1 || text[1] == '.') {
            std::snprintf(sec, sizeof sec, "0%s", text);
        } else {
            std::snprintf(sec, sizeof sec, "%s", text);
        }
    }
    char out[400];
    // Hours are printed with %.0f because they are a double that may exceed the int range; out has
    // room for that.
    std::snprintf(out, sizeof out, "%s%.0f:%02d:%s", negative ? "-" : "", hours, int(minutes), sec);
    return scalar_emit(buffer, out, budget);
}

void time_fire_bad_to_arg(const Cell* value) { fire_bad_to_arg(T_TIME, value); }

// The one value the text loads as; text the lexer refuses, or that holds no value or more than
// one, gives none (other errors pass on).
Cell scalar_load_one_value(const Cell* text) {
    // The load runs under stack_try with the global word `to`, and base is kept so the stack is
    // cut back whether the load succeeded or failed.
    Cell word = *context_global_word(symbol_make("to"));
    Cell* base = g_stack.top;
    Cell value = g_none_cell;
    bool loaded = stack_try(&word, false, [&] {
        Cell* result = stack_push(g_unset_cell);
        lexer_load_string(result, text, -1, LexerCall{});
        Series* s = value_series(result);
        uint32_t index = series_index(result);
        // A value is taken only when exactly one loaded value lies from the result's position;
        // otherwise value stays none.
        if (s->length() == index + 1) value = *s->cell_at(index);
    });
    // Only syntax errors are absorbed as none; an error of any other category is raised again.
    if (!loaded && error_def(error_id_of(stack_top())).category != ErrCat::Syntax)
        throw_error(stack_top());
    g_stack.top = base;
    return value;
}

// ---- make and to ------------------------------------------------------------------------------------

static void time_make(Cell* proto, Cell* spec, TypeId) {
    // Serves both make and to. A block gives hours, minutes and seconds in that order, and only
    // the third may be a float!. Only the first element may be negative, and its sign then applies
    // to the whole: [-1 30] gives -(3600 + 1800) = -5400. Text must load as exactly one time!.
    double seconds = 0.0;
    switch (spec->type()) {
    case T_TIME: case T_FLOAT: case T_PERCENT: seconds = spec->get_float(); break;
    case T_INTEGER: seconds = integer_get_cell(spec); break;
    case T_BLOCK: case T_PAREN: case T_HASH: {
        Series* s = value_series(spec);
        uint32_t index = series_index(spec);
        uint32_t n = s->length() > index ? s->length() - index : 0;
        // More than three elements is an error; fewer are allowed, so [2] is two hours.
        if (n > 3) time_fire_bad_to_arg(spec);
        bool negative = false;
        static const double k_scale[] = {3600.0, 60.0, 1.0};
        for (uint32_t i = 0; i < n; ++i) {
            const Cell* c = s->cell_at(index + i);
            double v;
            if (c->is(T_INTEGER)) v = integer_get_cell(c);
            else if (c->is(T_FLOAT) && i == 2) v = c->get_float();
            else time_fire_bad_to_arg(spec);
            if (v < 0) {
                if (i > 0) time_fire_bad_to_arg(spec);
                negative = true;
                v = -v;
            }
            seconds += v * k_scale[i];
        }
        if (negative) seconds = -seconds;
        break;
    }
    case T_STRING: case T_FILE: case T_URL: case T_TAG: case T_EMAIL: case T_REF: {
        Cell v = scalar_load_one_value(spec);
        if (!v.is(T_TIME)) time_fire_bad_to_arg(spec);
        seconds = v.get_float();
        break;
    }
    default:
        time_fire_bad_to_arg(spec);
    }
    time_make_at(seconds, proto);
}

// ---- form, mold ---------------------------------------------------------------------------------------

static int32_t time_form(const Cell* value, Cell* buffer, bool, int32_t budget) {
    // Form and mold give the same text, and their extra flags are ignored.
    return time_form_text(value->get_float(), buffer, budget);
}
static int32_t time_mold(const Cell* value, Cell* buffer, bool, bool, bool, bool, int32_t budget,
                         int32_t) {
    return time_form_text(value->get_float(), buffer, budget);
}

// ---- fields -------------------------------------------------------------------------------------------

static int32_t selector_index(const Cell* selector) {
    // An integer selects a field only when it is 1 to 3, and any word goes through the name
    // lookup; every other selector gives -1.
    if (selector->is(T_INTEGER)) {
        int32_t i = integer_get_cell(selector);
        return i >= 1 && i <= 3 ? i : -1;
    }
    if (is_any_word(selector->type())) return time_field_index(selector);
    return -1;
}

// The seconds after setting field `index` to the number in `value`.
static double time_with_field(double t, int32_t index, const Cell* value) {
    // Only the second may be set from a float!. Each case subtracts the difference between the old
    // and new field value. For example, t = 5415 (1:30:15) with the minute set to 10: floor(1815 /
    // 60) = 30, and 5415 - (30 - 10) * 60 = 4215, which is 1:10:15.
    bool ok = value->is(T_INTEGER) || (index == 3 && value->is(T_FLOAT));
    if (!ok) fire_error(Err::InvalidArg, value);
    double v = value->is(T_INTEGER) ? double(integer_get_cell(value)) : value->get_float();
    switch (index) {
    case 1: return t - (std::floor(t / 3600.0) - v) * 3600.0;
    case 2: return t - (std::floor(std::fmod(t, 3600.0) / 60.0) - v) * 60.0;
    default: return t - (std::fmod(t, 60.0) - v);
    }
}

static void time_eval_path(Cell* parent, const PathStep& step) {
    // An unknown field raises invalid-path with the whole path, or with none when the step has no
    // path.
    int32_t index = selector_index(step.element);
    if (index < 0) {
        Cell path = step.path ? *step.path : g_none_cell;
        fire_error(Err::InvalidPath, &path, step.element);
    }
    // Without a value this is a get: the field replaces the parent and its stack copy is popped.
    if (!step.value) {
        Cell* field = time_get_field(parent, index);
        *parent = *field;
        stack_pop();
        return;
    }
    // set: the changed time goes back to where the time came from
    scalar_path_write_back(parent, step, make_time(time_with_field(parent->get_float(), index, step.value)));
}

void scalar_path_write_back(Cell* parent, const PathStep& step, const Cell& changed_value) {
    // Both the new time and the assigned value are pushed, so they stay on the data stack while
    // the write-back runs.
    Cell* changed = stack_push(changed_value);
    Cell* assigned = stack_push(*step.value);
    // When a container held the time, its path step is run again as a set one position back,
    // storing the changed time into it. Otherwise a word that held the time is set directly.
    if (step.prev_container && !step.prev_container->is(T_NONE)) {
        Cell* container = stack_push(*step.prev_container);
        PathStep back{step.prev_element, changed, nullptr, nullptr, nullptr, step.position - 1,
                      true, step.case_, step.strict};
        eval_path_typed(container, back);
    } else if (step.prev_element && is_any_word(step.prev_element->type())) {
        Cell word = *step.prev_element;
        word_set(&word, changed);
    }
    *parent = *assigned;
    g_stack.top = changed;
}

static void time_pick(Cell* value, int32_t index, const Cell* index_value) {
    int32_t field;
    // A word selector that names no field raises cannot-use. An integer outside 1-3 raises
    // out-of-range with the index cell, or with a made integer when there is none.
    if (index_value && is_any_word(index_value->type())) {
        field = time_field_index(index_value);
        if (field < 0) fire_error(Err::CannotUse, index_value, value);
    } else {
        if (index < 1 || index > 3) {
            Cell i = make_integer(index);
            fire_error(Err::OutOfRange, index_value ? index_value : &i);
        }
        field = index;
    }
    Cell* f = time_get_field(value, field);
    *value = *f;
    stack_pop();
}

// ---- arithmetic ----------------------------------------------------------------------------------------

static void time_add(Cell* left, Cell* right) {
    // date_math moves the date by this time, and the date then replaces the left value.
    if (right->is(T_DATE)) {   // time + date is the date that much later
        Cell date = *right;
        date_math(&date, left, false);
        *left = date;
        return;
    }
    float_do_math_values(left, right, OP_ADD);
}

static void time_subtract(Cell* left, Cell* right) {
    // A time minus a date has no meaning, so it is refused; everything else goes through float
    // arithmetic.
    if (right->is(T_DATE)) fire_not_related("subtract", T_TIME);
    float_do_math_values(left, right, OP_SUBTRACT);
}

static void time_multiply(Cell* left, Cell* right) {
    if (right->is(T_TIME)) fire_not_related("multiply", T_TIME);
    float_do_math_values(left, right, OP_MULTIPLY);
}

static void time_divide(Cell* left, Cell* right) {
    // time / time is a plain float! ratio: 5400 / 1800 gives 3.0.
    if (right->is(T_TIME)) {
        float_make_at(left, left->get_float() / right->get_float());
        return;
    }
    float_do_math_values(left, right, OP_DIVIDE);
}

static void time_round(Cell* value, const RoundOpts& o) {
    // Rounding to a money! is refused. float_round may leave an integer!, so the result is read
    // either way and rebuilt as a time!.
    if (o.to && o.to->is(T_MONEY)) fire_not_related("round", T_MONEY);
    float_round(value, o);
    double seconds = value->is(T_INTEGER) ? double(integer_get_cell(value)) : value->get_float();
    time_make_at(seconds, value);
}

static bool time_odd(const Cell* v) {
    double t = v->get_float();
    // The seconds are nudged 1e-6 away from zero so that values a hair below a whole second count
    // as that second: 2.9999999 reads as 3, which is odd. Only the whole seconds field decides,
    // and the sign does not matter: fmod(-3, 2) is -1, which is odd.
    t += t >= 0 ? 1e-6 : -1e-6;
    return std::fmod(std::trunc(std::fmod(t, 60.0)), 2.0) != 0.0;
}
static bool time_even(const Cell* v) { return !time_odd(v); }

void time_init() {
    ActionEntries e = action_entries(UNSUPPORTED);
    // These five actions take float!'s entries, as time! is registered with float! as its parent.
    for (Action a : {A_RANDOM, A_COMPARE, A_ABSOLUTE, A_NEGATE, A_REMAINDER}) e[a - 1] = INHERIT;
    set_entry<A_MAKE>(e, time_make);
    set_entry<A_TO>(e, time_make);
    set_entry<A_FORM>(e, time_form);
    set_entry<A_MOLD>(e, time_mold);
    set_entry<A_EVAL_PATH>(e, time_eval_path);
    set_entry<A_ADD>(e, time_add);
    set_entry<A_DIVIDE>(e, time_divide);
    set_entry<A_MULTIPLY>(e, time_multiply);
    set_entry<A_ROUND>(e, time_round);
    set_entry<A_SUBTRACT>(e, time_subtract);
    set_entry<A_EVEN_Q>(e, time_even);
    set_entry<A_ODD_Q>(e, time_odd);
    set_entry<A_PICK>(e, time_pick);
    register_datatype(T_TIME, T_FLOAT, "time!", e);
}

} // namespace kel
