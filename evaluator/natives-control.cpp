// Natives: control flow, loops, do, non-local exits and error natives, transcode and apply; and the
// loop-step services that loops share.
//
// Each native reads its arguments from the current frame (stack_arg(i)) and leaves its result in
// the frame's result cell. Blocks are evaluated through the interpreter (eval with chain: the
// block's last value becomes the native's result). Loops open one loop frame before their first
// round and run each round through stack_loop_pass, which receives break and continue aimed at
// that frame; every other exit passes through untouched (core/stack.h). Each round polls the
// interrupt flag.
#include "evaluator/interpreter.h"
#include "evaluator/interpreter-internal.h"

#include "core/context.h"
#include "core/errors.h"
#include "datatypes/error.h"
#include "core/roots.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "datatypes/block.h"
#include "core/symbol.h"
#include "datatypes/datatype.h"
#include "datatypes/function.h"
#include "datatypes/image.h"
#include "datatypes/object.h"
#include "datatypes/map.h"
#include "datatypes/vector.h"
#include "evaluator/actions.h"
#include "evaluator/lexer.h"
#include "evaluator/natives.h"

#include <cmath>
#include <cstring>

namespace kel {

namespace {

using namespace native_frame;
inline Cell native_word(const char* name) { return *context_global_word(symbol_make(name)); }

void set_none() { stack_set_result(&g_none_cell); }
void set_unset() { stack_set_result(&g_unset_cell); }

// The value of a global word by name, or null when it has none.
const Cell* global_value(const char* name) {
    Cell w = *context_global_word(symbol_make(name));
    if (int32_t(word_index(&w)) < 0) return nullptr;
    const Cell* v = word_value_in(&w, g_global_context);
    return v->is(T_UNSET) ? nullptr : v;
}

// A loop count: an integer!, or a float! truncated toward zero, which must then fit 32 bits.
int32_t loop_count(const Cell* c) {
    if (!c->is(T_FLOAT)) return cell_integer(c);
    double t = std::trunc(c->get_float());   // NaN fails both tests
    if (!(t >= -2147483648.0 && t <= 2147483647.0)) fire_error(Err::OutOfRange, c);
    return int32_t(t);
}

// ---- Conditionals ----------------------------------------------------------------------------

void native_if(bool, const int32_t*) {
    if (truthy(arg(0))) eval(arg(1), true);
    else set_none();
}
void native_unless(bool, const int32_t*) {
    if (!truthy(arg(0))) eval(arg(1), true);
    else set_none();
}
void native_either(bool, const int32_t*) {
    eval(true_value(arg(0)) ? arg(1) : arg(2), true);
}

void native_any(bool, const int32_t*) {
    Rooted block(*arg(0));
    int32_t pos = int32_t(series_index(block.get()));
    while (pos < int32_t(value_series(block.get())->length())) {
        pos = eval_step(block.get(), pos, -1, true);
        if (truthy(stack_top())) {
            stack_set_result(stack_top());
            return;
        }
        stack_pop(1);
    }
    set_none();
}

void native_all(bool, const int32_t*) {
    Rooted block(*arg(0));
    int32_t pos = int32_t(series_index(block.get()));
    if (pos >= int32_t(value_series(block.get())->length())) return set_none();
    while (pos < int32_t(value_series(block.get())->length())) {
        pos = eval_step(block.get(), pos, -1, true);
        if (!truthy(stack_top())) return set_none();
        Cell v = *stack_top();
        stack_pop(1);
        *arg(0) = v;
    }
}

// ---- switch and case ------------------------------------------------------------------------

} // namespace

bool values_equal_same_type(const Cell* a, const Cell* b) {
    if (a->type() != b->type()) return false;
    CompareFn f = action_impl<A_COMPARE>(a->type());
    if (!f) return false;
    return f(a, b, CMP_EQUAL) == 0;
}

namespace {

void native_switch(bool, const int32_t* refs) {
    Rooted value(*arg(0));
    Rooted cases(*arg(1));
    Series* s = value_series(cases.get());
    uint32_t n = s->length();
    int32_t found = -1;
    if (!value->is(T_BLOCK)) {
        for (uint32_t i = series_index(cases.get()); i < n; ++i) {
            const Cell* c = value_series(cases.get())->cell_at(i);
            if (c->is(T_BLOCK)) continue;
            if (values_equal_same_type(value.get(), c)) {
                found = int32_t(i);
                break;
            }
        }
    }
    if (found >= 0) {
        for (uint32_t i = uint32_t(found) + 1; i < n; ++i) {
            const Cell* c = value_series(cases.get())->cell_at(i);
            if (c->is(T_BLOCK)) {
                Cell b = *c;
                eval(&b, true);
                return;
            }
        }
        return set_none();
    }
    if (refs[0] >= 0) {
        Cell b = *arg(uint32_t(refs[0]));
        eval(&b, true);
        return;
    }
    set_none();
}

void native_case(bool, const int32_t* refs) {
    bool all = refs[0] >= 0;
    Rooted block(*arg(0));
    int32_t pos = int32_t(series_index(block.get()));
    if (pos >= int32_t(value_series(block.get())->length())) return set_none();
    pos = eval_step(block.get(), pos, -1, true);
    walk_case_rest(block.get(), pos, all);
}

} // namespace

void walk_case_rest(const Cell* block_in, int32_t pos, bool all) {
    Rooted block(*block_in);
    auto length = [&] { return int32_t(value_series(block.get())->length()); };
    Rooted result(make_none());
    for (;;) {
        Cell cond = *stack_top();
        stack_pop(1);
        if (pos >= length()) {
            Cell w = native_word("case");
            fire_error(Err::NeedValue, &w);
        }
        if (all) result.value = make_none();
        if (!true_value(&cond)) {
            ++pos;
        } else {
            Cell branch = *value_series(block.get())->cell_at(uint32_t(pos));
            if (branch.is(T_BLOCK)) {
                ++pos;
                eval(&branch, false);
            } else {
                pos = eval_step(block.get(), pos, -1, true);
            }
            result.value = *stack_top();
            stack_pop(1);
            if (!all) break;
        }
        if (pos >= length()) break;
        pos = eval_step(block.get(), pos, -1, true);
    }
    stack_set_result(result.get());
}

namespace {

// ---- Loops ------------------------------------------------------------------------------------

// Opens the loop frame; returns the call top that identifies it.
inline const CallFrame* open_loop() {
    Cell w = body_word();
    stack_mark_loop(&w);
    return stack_call_top();
}

// One round of a body in the loop frame: its value is the frame's result cell.
inline LoopExit run_body(const CallFrame* at, const Cell* body) {
    interp_poll_halt();
    stack_reset();
    return stack_loop_pass(at, [&] { eval_repeated(body); });
}
// run_body for a LoopBody.
inline LoopExit run_body(const CallFrame* at, LoopBody& body) {
    interp_poll_halt();
    stack_reset();
    return stack_loop_pass(at, [&] { body.run(); });
}
// The loops below walk their blocks' first round; the rest of the rounds are a LoopBody's
// (compiled, or walked when the form does not take them); a while loop's two blocks are then taken
// by one form of the loop (WhileForm) where it takes them. Called by a compiled body with their
// forms at hand (loop_forms_ready, while_form_ready), every round is a form's from the first.

void native_while(bool, const int32_t*) {
    bool by_form = native_called_by_form();
    Rooted cond(*arg(0));
    Rooted body(*arg(1));
    const CallFrame* at = open_loop();
    // a condition's round that ended (its value pushed) or left by a break or continue: an error
    auto condition_end = [&](LoopExit e) {
        if (e != LoopExit::Normal) {
            stack_unwind();
            fire_error(Err::WhileCond);
        }
    };
    bool unchecked = while_form_ready(by_form, cond.get(), body.get());
    LoopEpochGuard moved{!unchecked};
    {
        // the first round walked (or the loop's form found): the rest of the rounds by the form
        // of the loop, else block by block
        LoopBody c(cond.get(), true, unchecked, unchecked), b(body.get(), false, unchecked, unchecked);
        WhileForm w(cond.get(), body.get(), unchecked);
        for (bool body_next = false, walked = unchecked;;) {
            interp_poll_halt();
            stack_reset();
            if (walked && w.ready()) {
                c.drop_run();
                b.drop_run();
                LoopExit e = stack_loop_pass(at, [&] { w.run(body_next); });
                switch (w.phase()) {
                case WHILE_COND:
                    // the condition's value not true (pushed), or a throw out of the condition
                    condition_end(e);
                    if (!true_value(stack_top())) goto done;
                    body_next = true;
                    continue;
                case WHILE_BODY:
                    // a break or continue out of the body
                    if (e == LoopExit::Break) goto done;
                    body_next = false;
                    continue;
                case WHILE_TO_BODY: body_next = true; continue;
                case WHILE_TO_COND: body_next = false; continue;
                case WHILE_NONE: break;   // block by block, this round and the rest
                }
            }
            if (!body_next) {
                condition_end(stack_loop_pass(at, [&] { c.run(); }));
                if (!true_value(stack_top())) break;
                body_next = true;
            } else {
                LoopExit e = stack_loop_pass(at, [&] { b.run(); });
                walked = true;
                if (e == LoopExit::Break) break;
                body_next = false;
            }
        }
    }
done:
    stack_unwind();
    set_unset();
}

void native_until(bool, const int32_t*) {
    bool by_form = native_called_by_form();
    Rooted body(*arg(0));
    const CallFrame* at = open_loop();
    bool unchecked = loop_forms_ready(by_form, body.get());
    LoopEpochGuard moved{!unchecked};
    LoopBody rest(body.get(), false, unchecked, unchecked);
    // the next round when the round's value is set and false (the loop's test, which raises for
    // unset)
    rest.set_step({[](void*, const Cell* value) { return !value->is(T_UNSET) && !truthy(value); }, nullptr});
    while (true) {
        LoopExit e = run_body(at, rest);
        if (e == LoopExit::Break) break;
        if (e == LoopExit::Continue) continue;
        if (true_value(g_stack.arguments)) break;
    }
    stack_unwind_last();
}

void native_loop(bool, const int32_t*) {
    bool by_form = native_called_by_form();
    int32_t count = loop_count(arg(0));
    if (count < 1) return set_none();
    Rooted body(*arg(1));
    const CallFrame* at = open_loop();
    bool unchecked = loop_forms_ready(by_form, body.get());
    LoopEpochGuard moved{!unchecked};
    int32_t i = 0;
    {
        LoopBody rest(body.get(), false, unchecked, unchecked);
        struct Step {
            int32_t* i;
            int32_t count;
        } step{&i, count};
        rest.set_step({[](void* p, const Cell*) {
                           Step& s = *static_cast<Step*>(p);
                           if (*s.i + 1 >= s.count) return false;
                           ++*s.i;
                           return true;
                       },
                       &step});
        for (; i < count; ++i)
            if (run_body(at, rest) == LoopExit::Break) break;
    }
    stack_unwind_last();
}

void native_repeat(bool, const int32_t*) {
    bool by_form = native_called_by_form();
    int32_t count = loop_count(arg(1));
    if (count < 1) return set_none();
    uint32_t word_i = stack_index(arg(0));
    Rooted body(*arg(2));
    const CallFrame* at = open_loop();
    bool unchecked = loop_forms_ready(by_form, body.get());
    LoopEpochGuard moved{!unchecked};
    // The counter stops at the count: stepping past it would overflow for a count of 2147483647.
    int32_t i = 1;
    {
        LoopBody rest(body.get(), false, unchecked, unchecked);
        struct Step {
            int32_t* i;
            int32_t count;
            uint32_t word_i;
            CalmSlot slot;
        } step{&i, count, word_i, {}};
        rest.set_step({[](void* p, const Cell*) {
                           Step& s = *static_cast<Step*>(p);
                           if (*s.i == s.count) return false;
                           Cell counter = make_integer(*s.i + 1);
                           if (!word_set_calm(stack_at_index(s.word_i), &counter, s.slot)) return false;
                           ++*s.i;
                           return true;
                       },
                       &step});
        for (;; ++i) {
            Cell counter = make_integer(i);
            word_set_watched(stack_at_index(word_i), &counter);
            if (run_body(at, rest) == LoopExit::Break || i == count) break;
        }
    }
    stack_unwind_last();
}

void native_forever(bool, const int32_t*) {
    bool by_form = native_called_by_form();
    Rooted body(*arg(0));
    const CallFrame* at = open_loop();
    LoopBody b(body.get(), false, false, by_form);
    b.set_step({[](void*, const Cell*) { return true; }, nullptr});
    while (run_body(at, b) != LoopExit::Break) {}
    stack_unwind_last();
}

} // namespace

// ---- Loop-step services -----------------------------------------------------------------------

bool series_more(const Cell* series) {
    TypeId t = series->type();
    if (t == T_IMAGE) return series_index(series) < image_pixel_count(series);
    if (!is_series_type(t) && t != T_MAP) return false;
    return series_index(series) < value_series(series)->length();
}

// The element of a series at index i as a value (cells for blocks, chars for strings, integers
// for binaries, numbers of the element type for vectors).
void series_element(const Cell* series, uint32_t i, Cell* out) {
    TypeId t = series->type();
    if (t == T_IMAGE) {
        *out = image_get_pixel(series, i);
        return;
    }
    if (t == T_VECTOR) {
        *out = vector_element_at(series, i);
        return;
    }
    Series* s = value_series(series);
    if (is_any_block(t) || t == T_MAP) {
        *out = *s->cell_at(i);
        return;
    }
    uint32_t unit = s->unit();
    const uint8_t* p = s->head_ptr() + uint64_t(i) * unit;
    uint32_t v = unit == 1 ? *p : unit == 2 ? *reinterpret_cast<const uint16_t*>(p)
                                            : *reinterpret_cast<const uint32_t*>(p);
    if (t == T_BINARY) *out = make_integer(int32_t(v));
    else *out = Cell{T_CHAR, 0, v, 0};
}

void set_many(const Cell* words_in, const Cell* value_in, uint32_t count, bool any, bool only,
              bool some) {
    Rooted words(*words_in);
    Rooted value(*value_in);
    TypeId vt = value->type();
    bool block_like = (is_any_block(vt) || vt == T_MAP) && !only;
    auto word_at = [&](uint32_t i) { return value_series(words.get())->cell_at(series_index(words.get()) + i); };
    auto source = [&](uint32_t i, Cell* out) {
        Series* s = value_series(value.get());
        uint32_t at = series_index(value.get());
        if (vt == T_MAP) {
            // a map!'s removed entries (value header 0) are passed over, as every reader does
            uint32_t len = s->length();
            auto skip_holes = [&] {
                while (at % 2 == 0 && at + 1 < len && s->cell_at(at + 1)->header == 0) at += 2;
            };
            skip_holes();
            for (uint32_t k = 0; k < i && at < len; ++k) {
                ++at;
                skip_holes();
            }
        } else {
            at += i;
        }
        if (at < s->length()) *out = *s->cell_at(at);
        else *out = make_none();
    };
    if (block_like) {
        for (uint32_t i = 0; i < count; ++i) {
            Cell w = *word_at(i);
            TypeId t = w.type();
            if (t != T_WORD && t != T_SET_WORD && t != T_LIT_WORD && t != T_GET_WORD)
                fire_error(Err::InvalidArg, &w);
            Cell v;
            source(i, &v);
            if (!any && v.is(T_UNSET)) fire_error(Err::NeedValue, &w);
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        Cell v;
        if (block_like) source(i, &v);
        else v = value.value;
        Cell w = *word_at(i);
        if (some && v.is(T_NONE)) continue;
        TypeId t = w.type();
        if (t != T_WORD && t != T_SET_WORD && t != T_LIT_WORD && t != T_GET_WORD)
            fire_error(Err::InvalidArg, &w);
        // a map!'s text key is given as a copy, as every reader of its keys gets one: the map's
        // own text changed through the word would be a key its look-ups no longer find
        Rooted vr(v);
        if (vt == T_MAP && i % 2 == series_index(value.get()) % 2 && is_series_type(v.type()))
            map_normalize_key(vr.get());
        Rooted wr(w);
        word_set_watched(wr.get(), vr.get());
    }
}

namespace {

// foreach and remove-each share the stepping: the series (rooted) advances by the number of words.
struct ForEach {
    Rooted words;
    Rooted series;
    uint32_t n;
    bool single;
    bool calm_kind;        // one resolved word of the four kinds over a block: what next_calm takes
    LoopBlockStep block;   // next_calm's step: the series, the word and its kept value cell

    ForEach(const Cell* w, const Cell* s) : words(*w), series(*s), n(1), single(true), block{series.get(), words.get(), {}} {
        if (w->is(T_BLOCK)) {
            single = false;
            n = value_series(w)->length() - std::min(value_series(w)->length(), series_index(w));
            // a map! is walked as key and value: exactly two words
            if (n == 0 || (s->is(T_MAP) && n != 2)) fire_error(Err::InvalidArg, w);
        } else if (s->is(T_MAP)) {
            fire_error(Err::InvalidArg, w);
        }
        // the loop's own copies keep their kinds and the word its binding for the whole loop
        TypeId t = words->type();
        calm_kind = s->is(T_BLOCK) && single && int32_t(word_index(words.get())) >= 0 &&
                    (t == T_WORD || t == T_SET_WORD || t == T_LIT_WORD || t == T_GET_WORD);
    }
    // Sets loop word k; a block of words may hold only words, set-words, lit-words and get-words.
    void set_word(uint32_t k, const Cell* v) {
        // one word already resolved: stored through the loop's own rooted copy, which the store
        // leaves as it is (an unresolved word is resolved into a copy each round, below)
        if (single && int32_t(word_index(words.get())) >= 0) {
            TypeId t = words->type();
            if (t != T_WORD && t != T_SET_WORD && t != T_LIT_WORD && t != T_GET_WORD)
                fire_error(Err::InvalidArg, words.get());
            word_set_watched(words.get(), v);
            return;
        }
        // the body may have shortened the block of words: a place past its tail holds no word
        // (its cell would be read past the block's data), refused as a non-word is
        if (!single && series_index(words.get()) + k >= value_series(words.get())->length())
            fire_error(Err::InvalidArg, words.get());
        Rooted w(single ? words.value : *value_series(words.get())->cell_at(series_index(words.get()) + k));
        TypeId t = w->type();
        if (t != T_WORD && t != T_SET_WORD && t != T_LIT_WORD && t != T_GET_WORD)
            fire_error(Err::InvalidArg, w.get());
        word_set_watched(w.get(), v);
    }
    // Sets the words from the series at its index and advances it; false at the tail.
    bool next() {
        if (series->is(T_BLOCK) && single) {
            // the common case, inline: one word over a block's cells
            Series* s = value_series(series.get());
            uint32_t at = series_index(series.get());
            if (at >= s->used() / sizeof(Cell)) return false;   // (cells: a shift, not a division by the unit)
            Cell v = *s->cell_at(at);
            set_word(0, &v);
            series_set_index(series.get(), at + 1);
            return true;
        }
        if (series->is(T_MAP)) return next_pair();
        if (!series_more(series.get())) return false;
        uint32_t at = series_index(series.get());
        uint32_t len = series->is(T_IMAGE) ? image_pixel_count(series.get()) : value_series(series.get())->length();
        for (uint32_t k = 0; k < n; ++k) {
            Cell v = make_none();
            if (at + k < len) series_element(series.get(), at + k, &v);
            set_word(k, &v);
        }
        series_set_index(series.get(), at + n);
        return true;
    }
    // next's common case when its store runs nothing (word_set_calm): a LoopStep; false, nothing
    // done, at the tail and in every other case.
    bool next_calm() {
        if (calm_kind) return loop_block_step(block);
        return series->is(T_MAP) ? next_calm_pair() : next_calm_words();
    }
    // The words of a block of words as the calm steps below store them: the words' cells as last
    // met and their value cells (CalmSlot), kept while the cells stay the same. Entry k holds one
    // only when bit k of kept_words is set: the entries are left unwritten until then (a loop over
    // one word, the most common, never reads them, and clearing them all at each loop's start
    // costs more than its first round).
    static constexpr uint32_t MAX_WORDS = 8;
    struct KeptWord {
        Cell word;
        CalmSlot slot;
    };
    uint32_t kept_words = 0;
    union {
        KeptWord kept[MAX_WORDS];
    };
    // The value cell word k of the block of words (its cell w) stores into without running
    // anything (store_calm's case, the value there checked by the caller): the kept one while the
    // word's cell, the count of word changes and the collector's cycle count are those it was
    // found at; else looked for again (a frame's word: at each step). Null for a word of another
    // kind or any other store.
    [[gnu::always_inline]] Cell* calm_slot(uint32_t k, const Cell* w) {
        KeptWord& kw = kept[k];
        if ((kept_words >> k & 1) && kw.slot.changes == g_word_changes && kw.slot.cycles == g_collector_cycles &&
            !std::memcmp(&kw.word, w, sizeof(Cell))) [[likely]]
            return kw.slot.cell;
        TypeId t = w->type();
        if (t != T_WORD && t != T_SET_WORD && t != T_LIT_WORD && t != T_GET_WORD) return nullptr;
        if (Cell* cell = form_value_cell(w)) {
            kw.word = *w;
            kw.slot = {cell, g_word_changes, g_collector_cycles};
            kept_words |= 1u << k;
            return cell;
        }
        kept_words &= ~(1u << k);
        return plain_set_target(w);
    }
    // The words of the block of words when it still holds n of them (read at each step: the body
    // may change the block), else null.
    const Cell* words_now() {
        Series* ws = value_series(words.get());
        uint32_t w0 = series_index(words.get());
        return w0 + n <= ws->used() / sizeof(Cell) ? ws->cell_at(w0) : nullptr;
    }
    // next over a block by a block of words when every store runs nothing (each word's value cell
    // one a store reaches without running anything, the value there and the one stored plain
    // values: store_calm's case), all checked before any is made; false, nothing done, otherwise.
    bool next_calm_words() {
        if (single || n > MAX_WORDS || !series->is(T_BLOCK)) return false;
        Series* s = value_series(series.get());
        uint32_t at = series_index(series.get()), len = s->used() / sizeof(Cell);
        const Cell* ws = words_now();
        if (at >= len || !ws) return false;
        Cell* slots[MAX_WORDS];
        for (uint32_t k = 0; k < n; ++k) {
            Cell* slot = calm_slot(k, ws + k);
            const Cell* v = at + k < len ? s->cell_at(at + k) : &g_none_cell;
            if (!slot || (((NOT_PLAIN_VALUE >> slot->type()) | (NOT_PLAIN_VALUE >> v->type())) & 1)) return false;
            slots[k] = slot;
        }
        for (uint32_t k = 0; k < n; ++k) *slots[k] = at + k < len ? *s->cell_at(at + k) : g_none_cell;
        series_set_index(series.get(), at + n);
        return true;
    }
    // next_pair when both stores run nothing (store_calm's case, both checked before either is
    // made) and the pair's cells lie in the map's block: the next live pair, its key as next_pair
    // gives it. A collection made by the copy of a text key gives the step up (the copy dropped,
    // nothing stored): it moves the buffers the body's run holds, which its run reads afresh only
    // when it is pushed again. False, nothing done, at the tail and in every other case.
    bool next_calm_pair() {
        Series* s = value_series(series.get());
        uint32_t at = series_index(series.get()), len = s->used() / sizeof(Cell);
        if (at % 2 != 0) return false;
        while (at + 1 < len && s->cell_at(at + 1)->header == 0) at += 2;
        const Cell* ws = words_now();
        if (at + 1 >= len || !ws) return false;
        Cell* slots[2];
        for (uint32_t k = 0; k < 2; ++k)
            if (!(slots[k] = calm_slot(k, ws + k))) return false;
        Cell key = *s->cell_at(at), value = *s->cell_at(at + 1);
        key.header &= ~CELL_NEWLINE;
        value.header &= ~CELL_NEWLINE;
        if (((NOT_PLAIN_VALUE >> slots[0]->type()) | (NOT_PLAIN_VALUE >> slots[1]->type()) |
             (NOT_PLAIN_VALUE >> key.type()) | (NOT_PLAIN_VALUE >> value.type())) & 1)
            return false;
        if (key.is(T_SET_WORD)) {
            set_cell_type(&key, T_WORD);
        } else if (is_series_type(key.type())) {
            uint32_t cycles = g_collector_cycles;
            map_normalize_key(&key);
            if (cycles != g_collector_cycles) return false;
        }
        *slots[0] = key;
        *slots[1] = value;
        series_set_index(series.get(), at + 2);
        return true;
    }
    // A map!'s keys and values in turn: removed entries (value header 0) are passed over, a
    // set-word key is given as a word.
    bool next_pair() {
        uint32_t at = series_index(series.get());
        auto skip_holes = [&](uint32_t p) {
            Series* s = value_series(series.get());
            while (p % 2 == 0 && p + 1 < s->length() && s->cell_at(p + 1)->header == 0) p += 2;
            return p;
        };
        at = skip_holes(at);
        if (at >= value_series(series.get())->length()) return false;
        for (uint32_t k = 0; k < n; ++k) {
            at = skip_holes(at);
            Cell v = make_none();
            if (at < value_series(series.get())->length()) {
                v = *value_series(series.get())->cell_at(at);
                v.header &= ~CELL_NEWLINE;
                if (at % 2 == 0 && v.is(T_SET_WORD)) set_cell_type(&v, T_WORD);
                else if (at % 2 == 0 && is_series_type(v.type())) map_normalize_key(&v);   // a copy
                ++at;
            }
            set_word(k, &v);
        }
        series_set_index(series.get(), at);
        return true;
    }
};

void native_foreach(bool, const int32_t*) {
    bool by_form = native_called_by_form();
    ForEach fe(arg(0), arg(1));
    Rooted body(*arg(2));
    *arg(0) = make_unset();
    const CallFrame* at = open_loop();
    stack_reset();
    *stack_push_slot() = make_unset();
    LoopBody b(body.get(), false, false, by_form);
    b.set_step({[](void* p, const Cell*) { return static_cast<ForEach*>(p)->next_calm(); }, &fe,
                fe.calm_kind ? &fe.block : nullptr});
    while (fe.next())
        if (run_body(at, b) == LoopExit::Break) break;
    stack_unwind_last();
}

void native_remove_each(bool, const int32_t*) {
    ForEach fe(arg(0), arg(1));
    Rooted body(*arg(2));
    Rooted original(*arg(1));
    const CallFrame* at = open_loop();
    // the index the last round's values were taken from: the rounds that remove nothing go on in
    // the body's run (the step below), the native removes the values of a round that asks for it
    struct Step {
        ForEach* fe;
        uint32_t before;
    } step{&fe, 0};
    LoopBody b(body.get(), false, false);
    b.set_step({[](void* p, const Cell* value) {
                    Step& s = *static_cast<Step*>(p);
                    uint32_t before = series_index(s.fe->series.get());
                    if (truthy(value) || !s.fe->next_calm()) return false;
                    s.before = before;
                    return true;
                },
                &step});
    while (true) {
        step.before = series_index(fe.series.get());
        if (!fe.next()) break;
        LoopExit e = run_body(at, b);
        if (e == LoopExit::Break) break;
        if (e == LoopExit::Normal && truthy(g_stack.arguments)) {
            // remove the round's values: the remove action with /part over the words' count
            uint32_t before = step.before;
            Cell s = fe.series.value;
            series_set_index(&s, before);
            uint32_t len = value_series(&s)->length();
            uint32_t cnt = std::min(fe.n, len - before);
            RemoveFn rm = action_impl<A_REMOVE>(s.type());
            if (!rm) fire_error(Err::NotDone);
            Cell* sc = stack_push(&s);
            Cell part = make_integer(int32_t(cnt));
            Cell* pc = stack_push(&part);
            rm(sc, pc, nullptr);
            series_set_index(fe.series.get(), before);
            // the series may be code a form was made of (the body's own block among them): the
            // body's form compares itself with its code before its next round
            ++g_code_epoch;
        }
    }
    stack_unwind();
    stack_set_result(original.get());
}

void native_forall(bool, const int32_t*) {
    bool by_form = native_called_by_form();
    Rooted word(*arg(0));
    Rooted body(*arg(1));
    const Cell* v = word_get(word.get());
    if (!is_series_type(v->type())) {
        Cell n = native_word("forall");
        Cell dt = make_datatype(v->type());
        Cell w = native_word("word");
        fire_error(Err::ExpectArg, &n, &dt, &w);
    }
    Rooted original(*v);
    const CallFrame* at = open_loop();
    LoopBody b(body.get(), false, false, by_form);
    // the next round when the word still holds the series and more of it follows, the word set to
    // the next position without running anything: what the checks below and the store do
    struct Step {
        Cell* word;
        const Cell* original;
        CalmSlot slot;
    } step{word.get(), original.get(), {}};
    b.set_step({[](void* p, const Cell*) {
                    Step& s = *static_cast<Step*>(p);
                    const Cell* cur = peek_word_value(s.word);
                    if (!cur || !is_series_type(cur->type()) || series_node(cur) != series_node(s.original))
                        return false;
                    Cell next = *cur;
                    series_set_index(&next, series_index(&next) + 1);
                    return series_more(&next) && word_set_calm(s.word, &next, s.slot);
                },
                &step});
    bool broke = false;
    while (true) {
        const Cell* cur = word_get(word.get());
        if (!is_series_type(cur->type()) || series_node(cur) != series_node(original.get())) {
            Cell bad = *cur;
            fire_error(Err::BadLoopSeries, &bad);
        }
        if (!series_more(cur)) break;
        LoopExit e = run_body(at, b);
        if (e == LoopExit::Break) { broke = true; break; }
        cur = word_get(word.get());
        if (!is_series_type(cur->type()) || series_node(cur) != series_node(original.get())) {
            Cell bad = *cur;
            fire_error(Err::BadLoopSeries, &bad);
        }
        Cell next = *cur;
        series_set_index(&next, series_index(&next) + 1);
        word_set_watched(word.get(), &next);
    }
    stack_unwind_last();
    if (!broke) word_set_watched(word.get(), original.get());
}

// ---- do ---------------------------------------------------------------------------------------------

// Calls a global function by name with the given arguments; its result becomes the native's.
void call_global(const char* name, const Cell* args, uint32_t count) {
    const Cell* f = global_value(name);
    if (!f || !is_any_function(f->type())) fire_error(Err::NotDone);
    Cell fn = *f;
    Cell w = native_word(name);
    call_with_args(&fn, args, count, &w);
    stack_set_result(stack_top());
}

// Calls preprocessor/expand (the function `expand` of the global object `preprocessor`).
void call_preprocessor_expand(const Cell* args, uint32_t count) {
    const Cell* object = global_value("preprocessor");
    if (!object || !object->is(T_OBJECT)) fire_error(Err::NotDone);
    int32_t i = context_find_word(object_context(object), symbol_make("expand"), false);
    if (i < 0) fire_error(Err::NotDone);
    Cell fn = *context_value_at(object_context(object), uint32_t(i));
    if (!is_any_function(fn.type())) fire_error(Err::NotDone);
    Cell w = native_word("expand");
    call_with_args(&fn, args, count, &w);
    stack_set_result(stack_top());
}

void do_value(const Cell* value_in, const int32_t* refs) {
    Rooted value(*value_in);
    if (value->is(T_STRING)) {
        // the text's values are done as a block, /next and /expand included
        Rooted text(value.value);
        LexerCall call;
        lexer_load_string(value.get(), text.get(), -1, call);
    }
    switch (value->type()) {
    case T_BLOCK: case T_PAREN: case T_HASH: {
        if (refs[0] >= 0) {
            Cell args[2] = {value.value, make_none()};
            call_preprocessor_expand(args, 2);
            value.value = *g_stack.arguments;
        }
        if (refs[2] >= 0) {
            uint32_t word_i = uint32_t(refs[2]);
            int32_t next = do_next(value.get());
            Cell result = *g_stack.arguments;
            Cell pos = value.value;
            series_set_index(&pos, uint32_t(next));
            Rooted r(result);
            word_set(stack_arg(word_i), &pos);
            stack_set_result(r.get());
            return;
        }
        eval(value.get(), true);
        return;
    }
    case T_PATH: case T_LIT_PATH: case T_GET_PATH: {
        Cell p = value.value;
        set_cell_type(&p, T_PATH);
        Rooted empty(make_series(T_BLOCK, alloc_cells(1)));
        eval_path(&p, empty.get(), 0, 0, false, false, nullptr);
        return;
    }
    case T_FILE: case T_URL: {
        Cell args[3] = {value.value, make_none(),
                        refs[1] >= 0 ? *stack_arg(uint32_t(refs[1])) : make_none()};
        call_global("do-file", args, 3);
        return;
    }
    case T_ERROR:
        throw_error(value.get());
    default: {
        // one value as an expression: a word gives its value (a function it names is called with
        // no arguments to take); a function value is returned as it is
        Rooted code(make_series(T_BLOCK, alloc_cells(1)));
        block_append(series_node(code.get()), value.value);
        eval_expression(code.get(), 0, 1, true, false, true);
        return;
    }
    }
}

// Resets the trace state when an exit leaves a do/trace.
struct TraceGuard {
    bool active;
    ~TraceGuard() {
        if (active && g_interp.trace_run) {
            g_interp.tracing = 0;
            g_interp.trace_run = 0;
            *interp_trace_callback() = make_none();
        }
    }
};

// The blocks done lately (do_value), each remembered at its first do: a block done again is
// compiled as a loop's body is, and its form taken from the loop forms' table at later dos.
// The search starts where the last one found its block (a body done again and again).
constexpr uint32_t DONE_BLOCKS = 16;
Cell s_done_blocks[DONE_BLOCKS];
uint32_t s_done_next = 0, s_done_found = 0;
bool done_before(const Cell* block) {
    for (uint32_t k = 0, i = s_done_found; k < DONE_BLOCKS; ++k, i = (i + 1) % DONE_BLOCKS) {
        if (!std::memcmp(s_done_blocks + i, block, sizeof(Cell))) {
            s_done_found = i;
            return true;
        }
    }
    s_done_blocks[s_done_next] = *block;
    s_done_next = (s_done_next + 1) % DONE_BLOCKS;
    return false;
}

void native_do(bool, const int32_t* refs) {
    // a block with no refinement: a round of a LoopBody, by its form once it was done before
    if (refs[0] < 0 && refs[1] < 0 && refs[2] < 0 && refs[3] < 0 && arg(0)->is(T_BLOCK) &&
        !(g_interp.tracing | g_interp.trace_run)) {
        bool by_form = native_called_by_form();
        Rooted block(*arg(0));
        {
            LoopBody body(block.get(), false, done_before(block.get()), by_form);
            body.run();
        }
        stack_set_result(g_stack.top - 1);
        return;
    }
    if (refs[3] >= 0) {
        Cell cb = *stack_arg(uint32_t(refs[3]));
        TraceGuard guard{trace_begin(&cb)};
        do_value(arg(0), refs);
        if (guard.active) {
            trace_end();
            guard.active = false;
        }
    } else {
        do_value(arg(0), refs);
    }
    // the walk, a file or a text done may have changed any code
    ++g_code_epoch;
}

// ---- Non-local exits --------------------------------------------------------------------------------

// break and continue do not cross a function boundary: with a return-marked frame before the
// nearest loop frame they raise throw/break or throw/continue.
void check_loop_reachable(bool is_continue) {
    CallFrame* p = g_calls.top;
    if (p > g_calls.bottom) --p;   // the native's own frame
    while (p > g_calls.bottom) {
        CallFrame* f = p - 1;
        if (f->kind() == FRAME_LOOP) return;
        if (f->has_return_mark() || f->kind() == FRAME_TRY_ALL) break;
        p = f;
    }
    fire_error(is_continue ? Err::Continue : Err::Break);
}

void native_break(bool, const int32_t* refs) {
    check_loop_reachable(false);
    if (refs[0] >= 0) *arg(0) = *arg(uint32_t(refs[0]));
    throw_break(refs[0] >= 0, false);
}
void native_continue(bool, const int32_t*) {
    check_loop_reachable(true);
    throw_break(false, true);
}
void native_exit(bool, const int32_t*) { throw_return(false, false); }
void native_return(bool, const int32_t*) { throw_return(true, false); }

void native_throw(bool, const int32_t* refs) {
    if (refs[0] < 0) {
        g_stack.top = g_stack.arguments + 1;
        *stack_push_slot() = make_unset();
    }
    if (g_interp.tracing) fire_event(EV_THROW, nullptr, -1, nullptr, arg(0));
    throw_value(THROW_VALUE);
}

// A block of names must hold words only, whether or not the throw is named after one of them.
bool catch_name_matches(const Cell* catch_name, const Cell* thrown) {
    if (catch_name->is(T_BLOCK)) {
        Series* s = value_series(catch_name);
        for (uint32_t i = series_index(catch_name); i < s->length(); ++i) {
            if (!is_any_word(s->cell_at(i)->type())) {
                Cell nm = native_word("name");
                Cell b = *catch_name;
                fire_error(Err::InvalidRefineArg, &nm, &b);
            }
        }
    }
    if (!is_any_word(thrown->type())) return false;
    uint32_t sym = symbol_resolve(word_symbol(thrown));
    if (catch_name->is(T_BLOCK)) {
        Series* s = value_series(catch_name);
        for (uint32_t i = series_index(catch_name); i < s->length(); ++i)
            if (symbol_resolve(word_symbol(s->cell_at(i))) == sym) return true;
        return false;
    }
    return symbol_resolve(word_symbol(catch_name)) == sym;
}

void native_catch(bool, const int32_t* refs) {
    Rooted block(*arg(0));
    Rooted name(refs[0] >= 0 ? *arg(uint32_t(refs[0])) : make_none());
    Cell w = body_word();
    stack_mark_catch(&w);
    const CallFrame* at = stack_call_top();
    bool thrown = stack_catch_throw(at, [&] { eval(block.get(), false); });
    if (!thrown) {
        stack_unwind_last();
        return;
    }
    Cell value = g_stack.arguments[0];
    Cell thrown_name = g_stack.arguments[1];
    stack_unwind();
    if (refs[0] >= 0 && !catch_name_matches(name.get(), &thrown_name)) {
        g_stack.arguments[0] = value;
        g_stack.arguments[1] = thrown_name;
        g_stack.top = g_stack.arguments + 2;
        throw_value(THROW_VALUE);
    }
    // the throw ends here: where it came from must not name the function of a later error
    g_throw_origin = nullptr;
    stack_set_result(&value);
    if (g_interp.tracing) fire_event(EV_CATCH, nullptr, -1, nullptr, &value);
}

void native_try(bool, const int32_t* refs) {
    Rooted block(*arg(0));
    Cell w = body_word();
    bool all = refs[0] >= 0;
    if (stack_try(&w, all, [&] { eval(block.get(), false); })) {
        stack_set_result(stack_top());
        return;
    }
    if (refs[1] >= 0) error_capture_stack(stack_top());   // /keep: the trace up to where it was raised
    stack_keep_last_error();
}

// ---- transcode and apply ----------------------------------------------------------------------------

void native_transcode(bool, const int32_t* refs) {
    // refinements: /next /one /prescan /scan /part length /into dst /trace callback
    Rooted src(*arg(0));
    LexerCall call;
    if (refs[2] >= 0) call.flags |= LEX_PRESCAN;
    if (refs[3] >= 0) call.flags |= LEX_SCAN;
    if (refs[0] >= 0 || refs[1] >= 0) call.flags |= LEX_ONE;
    Rooted into(refs[5] >= 0 ? *arg(uint32_t(refs[5])) : make_none());
    if (refs[5] >= 0) call.into = into.get();
    Rooted callback(refs[6] >= 0 ? *arg(uint32_t(refs[6])) : make_none());
    if (refs[6] >= 0) {
        call.callback = callback.get();
        call.input = src.get();
    }
    bool binary = src->is(T_BINARY);
    int32_t length = -1;
    if (refs[4] >= 0) {
        const Cell* part = arg(uint32_t(refs[4]));
        if (part->is(T_INTEGER)) {
            length = std::max(0, cell_integer(part));
        } else if (part->type() == src->type() && series_node(part) == series_node(src.get())) {
            length = std::max(0, int32_t(series_index(part)) - int32_t(series_index(src.get())));
        } else {
            Cell p = *part;
            fire_error(Err::InvalidArg, &p);
        }
    }
    if (binary) {
        // a UTF-8 byte-order mark at the index is skipped
        Series* s = value_series(src.get());
        uint32_t i = series_index(src.get());
        const uint8_t* p = s->head_ptr() + i;
        if (s->length() >= i + 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
            series_set_index(src.get(), i + 3);
            if (length >= 0) length = std::max(0, length - 3);
        }
    }
    Rooted result(make_unset());
    LexerReport rep = binary ? lexer_load_binary(result.get(), src.get(), length, call)
                             : lexer_load_string(result.get(), src.get(), length, call);
    if (refs[2] >= 0 || refs[3] >= 0 || refs[1] >= 0) {
        stack_set_result(result.get());
        return;
    }
    if (refs[0] >= 0) {
        // a block of the value read and the input advanced past it
        Rooted out(make_series(T_BLOCK, alloc_cells(2)));
        block_append(series_node(out.get()), result.value);
        Cell rest = src.value;
        series_set_index(&rest, series_index(&rest) + rep.units);
        block_append(series_node(out.get()), rest);
        stack_set_result(out.get());
        return;
    }
    stack_set_result(result.get());
}

void native_apply(bool, const int32_t* refs) {
    // a function value applied to the values of get-words: called as a native's C++ calls it
    if (refs[0] < 0 && refs[1] < 0 && arg(0)->is(T_FUNCTION) && apply_values(arg(0), arg(1))) {
        stack_set_result(g_stack.top - 1);
        return;
    }
    Rooted f(*arg(0));
    Rooted args(*arg(1));
    Rooted path(make_none());
    Rooted name(make_none());
    Cell fn;
    if (is_any_word(f->type())) {
        name.value = f.value;
        set_cell_type(name.get(), T_WORD);
        fn = *word_get(f.get());
    } else if (is_any_path(f->type())) {
        path.value = f.value;
        set_cell_type(path.get(), T_PATH);
        Series* s = value_series(path.get());
        if (series_index(path.get()) >= s->length()) fire_error(Err::InvalidArg, f.get());
        name.value = *s->cell_at(series_index(path.get()));
        if (!name->is(T_WORD)) fire_error(Err::InvalidArg, f.get());
        fn = *word_get(name.get());
    } else {
        fn = f.value;
    }
    if (!is_any_function(fn.type())) fire_error(Err::InvalidArg, f.get());
    if (fn.is(T_OP)) set_cell_type(&fn, function_kind(&fn)), fn.header &= ~CELL_OP_TYPE_MASK;
    int32_t mode = refs[0] >= 0 ? CALL_ALL : CALL_REFINES;
    if (refs[1] >= 0) mode |= CALL_SAFER;
    // an op! of a function likewise (a function value was taken above)
    if (mode == CALL_REFINES && f->is(T_OP) && apply_values(&fn, args.get())) {
        stack_set_result(g_stack.top - 1);
        return;
    }
    Rooted fnr(fn);
    eval_code(fnr.get(), args.get(), int32_t(series_index(args.get())), -1, false,
              name->is(T_WORD) ? name.get() : nullptr, path->is(T_PATH) ? path.get() : nullptr,
              int32_t(series_index(path.get())) + 1, nullptr, mode, false);
    // the walk of the call may have changed any code
    ++g_code_epoch;
}

} // namespace

void natives_control_register() {
    KEL_NATIVE_SLOT("if", native_if);
    KEL_NATIVE_SLOT("unless", native_unless);
    KEL_NATIVE_SLOT("either", native_either);
    KEL_NATIVE_SLOT("any", native_any);
    KEL_NATIVE_SLOT("all", native_all);
    KEL_NATIVE_SLOT("while", native_while);
    KEL_NATIVE_SLOT("until", native_until);
    KEL_NATIVE_SLOT("loop", native_loop);
    KEL_NATIVE_SLOT("repeat", native_repeat);
    KEL_NATIVE_SLOT("forever", native_forever);
    KEL_NATIVE_SLOT("foreach", native_foreach);
    KEL_NATIVE_SLOT("forall", native_forall);
    KEL_NATIVE_SLOT("remove-each", native_remove_each);
    KEL_NATIVE_SLOT("switch", native_switch);
    KEL_NATIVE_SLOT("case", native_case);
    KEL_NATIVE_SLOT("do", native_do);
    KEL_NATIVE_SLOT("break", native_break);
    KEL_NATIVE_SLOT("continue", native_continue);
    KEL_NATIVE_SLOT("exit", native_exit);
    KEL_NATIVE_SLOT("return", native_return);
    KEL_NATIVE_SLOT("throw", native_throw);
    KEL_NATIVE_SLOT("catch", native_catch);
    KEL_NATIVE_SLOT("try", native_try);
    KEL_NATIVE_SLOT("transcode", native_transcode);
    KEL_NATIVE_SLOT("apply", native_apply);
}

} // namespace kel
