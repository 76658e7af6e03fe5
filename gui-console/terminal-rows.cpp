// The terminal's bookkeeping of rows for each line it adds: counting the last line's rows
// (calc-last-line), keeping the scroller's range and the last page in view (calc-top, reset-top),
// moving the top line by rows (scroll-lines), dropping the oldest line of a full buffer
// (drop-oldest) and adding a line (add-line, which runs the others).
//
// A console that prints runs these for every printed line, and they are plain arithmetic over
// the terminal's fields and its rows vector: the routines here do them in a few instructions
// where the walk of the same code took many. Each works on a copy of the fields it reads, and
// stores the results (fields, the last entries of nlines and heights, the scroller's range and
// position, set quietly and handed to the platform as the Kel code does) only once all of it
// succeeded. A field of another kind than the terminal keeps (a scroller position that is no
// integer, a row count that is not one, a line number past the vectors), the one case that sets
// the scroller through its change handler (a last line that lost rows on a page not yet full), a
// selection to move with the dropped line or series to move back to the head of their storage
// makes a routine store nothing and answer false or none: the Kel method then does the work
// itself, as it did before these routines, and raises its errors where it did.
//
// The methods' order of calls is kept: calc-top counts the last line, sets the scroller's range,
// then shows the last page through reset-top, which scrolls through scroll-lines.
#include "gui-console/console.h"
#include "gui-console/terminal-fields.h"

#include "core/roots.h"
#include "core/symbol.h"
#include "core/stack.h"
#include "datatypes/block.h"
#include "datatypes/compound.h"
#include "datatypes/function.h"
#include "gui/gtk/draw/parser.h"
#include "gui/gtk/views.h"

#include <algorithm>
#include <climits>

namespace kel {

namespace {

using namespace terminal_fields;

bool truthy(const Cell* c) { return !c->is(T_NONE) && !(c->is(T_LOGIC) && !logic_get(c)); }

bool in_range(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// The fields the bookkeeping reads, then changes; stored back by commit.
struct Rows {
    Cell term, scroller;
    Cell nlines;   // the row counts, read once
    bool has_scroller = false;
    int64_t top = 0, scroll_y = 0, line_h = 0, page_cnt = 0, line_cnt = 0, screen_cnt = 0, screen_cnt_saved = 0;
    bool full = false;
    int64_t lines = 0, nlines_len = 0, heights_len = 0;
    // the scroller's range and position; position_set: its position is a value (else none)
    int64_t max_size = 0, position = 0;
    bool position_set = false;
    bool max_size_changed = false, position_changed = false;
    // the row count and height of the last line: appended, or put in place of the last entries
    bool append = false, poke = false;
    int64_t last_rows = 0, last_height = 0;

    // reads the fields; false when one is not of the kind the terminal keeps
    bool read(const Cell* term_arg, const Cell* scroller_arg) {
        term = *term_arg;
        scroller = *scroller_arg;
        if (!term.is(T_OBJECT)) return false;
        const Cell* t = &term;
        const Cell *lines_c = field(t, "lines"), *nlines = field(t, "nlines"), *heights = field(t, "heights");
        if (!lines_c->is(T_BLOCK) || !row_vector(nlines) || !row_vector(heights)) return false;
        this->nlines = *nlines;
        lines = int64_t(value_series(lines_c)->length()) - series_index(lines_c);
        if (lines < 0) lines = 0;
        nlines_len = vector_length(nlines);
        heights_len = vector_length(heights);
        if (!integer_of(field(t, "top"), &top) || !integer_of(field(t, "scroll-y"), &scroll_y) ||
            !integer_of(field(t, "line-h"), &line_h) || !integer_of(field(t, "page-cnt"), &page_cnt) ||
            !integer_of(field(t, "line-cnt"), &line_cnt) || !integer_of(field(t, "screen-cnt"), &screen_cnt) ||
            !integer_of(field(t, "screen-cnt-saved"), &screen_cnt_saved))
            return false;
        full = truthy(field(t, "full?"));
        has_scroller = scroller.is(T_OBJECT);
        if (has_scroller) {
            if (!integer_of(field(&scroller, "max-size"), &max_size)) return false;
            const Cell* p = field(&scroller, "position");
            position_set = truthy(p);
            if (position_set && !integer_of(p, &position)) return false;
        }
        return true;
    }

    // pick nlines n, with the last line's count as it will be stored
    bool rows(int64_t n, int64_t* out) const {
        if (append && n == nlines_len + 1) return *out = last_rows, true;
        if (poke && n == nlines_len) return *out = last_rows, true;
        return vector_pick(&nlines, n, out);
    }

    // calc-last-line: the change of line-cnt in *n
    bool last_line(bool fresh, int64_t* n) {
        if (lines < 1) return false;
        const Cell* lines_c = field(&term, "lines");
        Cell text = *value_series(lines_c)->cell_at(uint32_t(series_index(lines_c) + lines - 1));
        const Cell* box = field(&term, "box");
        if (!text.is(T_STRING) || !box->is(T_OBJECT)) return false;
        const Cell* type = field(box, "type");
        if (!type->is(T_WORD) || symbol_resolve(word_symbol(type)) != symbol_resolve(gui_sym("rich-text"))) return false;
        Cell b = *box;
        set_field_quiet(&b, "text", text);
        Cell count = make_none(), zero = make_integer(0);
        rich_text_metrics(&b, &zero, 4, &count);
        int64_t cnt;
        if (!integer_of(&count, &cnt)) return false;
        last_rows = cnt;
        last_height = cnt * line_h;
        if (!in_range(last_height)) return false;
        if (fresh || nlines_len < lines) {
            append = true;
            *n = cnt;
        } else {
            int64_t before;
            if (heights_len < 1 || !vector_pick(field(&term, "nlines"), nlines_len, &before)) return false;
            poke = true;
            *n = cnt - before;
        }
        line_cnt += *n;
        if (!in_range(line_cnt)) return false;
        screen_cnt_saved = line_cnt;
        screen_cnt = std::min(line_cnt, page_cnt);
        return true;
    }

    // scroll-lines: by delta rows, from row pos (has_pos) or the scroller's position
    bool scroll(int64_t delta, bool has_pos, int64_t pos) {
        int64_t end = has_scroller ? max_size - page_cnt + 1 : line_cnt;
        int64_t offset = has_pos ? pos : has_scroller && position_set ? position : end;
        if ((offset == 1 && delta > 0) || (scroll_y == 0 && offset == end && delta < 0)) return true;
        if (has_scroller) {
            int64_t n = std::max<int64_t>(1, std::min(end, offset - delta));
            if (!position_set || position != n) {
                position = n;
                position_set = position_changed = true;
            }
        }
        if (delta == 0) return true;
        int64_t n = top, r;
        int64_t above = scroll_y / std::max<int64_t>(1, line_h);
        if (delta > 0) {
            if (!rows(n, &r)) return false;
            delta += above + r;
            scroll_y = 0;
            while (delta >= 1 && n >= 1) {
                if (!rows(n, &r)) return false;
                delta -= r;
                --n;
            }
            // a walk that ends inside a line (the first one too) shows its lower rows
            if (delta <= 0) {
                ++n;
                if (delta < 0) scroll_y = delta * line_h;
            } else {
                n = 1;
                scroll_y = 0;
            }
        } else {
            delta += above;
            scroll_y = 0;
            while (delta < 0 && n <= lines) {
                if (!rows(n, &r)) return false;
                delta += r;
                ++n;
            }
            if (n > lines) {
                n = lines;
                scroll_y = 0;
            } else if (delta > 0) {
                --n;
                if (!rows(n, &r)) return false;
                scroll_y = (delta - r) * line_h;
            }
        }
        if (!in_range(scroll_y)) return false;
        top = n;
        return true;
    }

    // reset-top: the last page in view
    bool reset_top() {
        if (!(screen_cnt_saved > page_cnt || full)) return true;
        int64_t h;
        if (append || poke) h = last_height;
        else if (!vector_pick(field(&term, "heights"), heights_len, &h)) return false;
        top = lines;
        scroll_y = line_h - h;
        return has_scroller ? scroll(page_cnt - 1, true, max_size - page_cnt + 1) : scroll(page_cnt - 1, false, 0);
    }

    // calc-top
    bool calc_top(bool fresh) {
        int64_t n;
        if (!last_line(fresh, &n)) return false;
        // the scroller set through its change handler: the Kel code's
        if (has_scroller && n < 0 && screen_cnt_saved <= page_cnt && !full) return false;
        if (has_scroller && n != 0 && max_size != line_cnt - 1 + page_cnt) {
            max_size = line_cnt - 1 + page_cnt;
            max_size_changed = true;
        }
        int64_t delta = screen_cnt + n - page_cnt;
        if (screen_cnt < page_cnt) screen_cnt = std::min(page_cnt, screen_cnt + n);
        return delta < 0 || reset_top();
    }

    // stores what changed
    void commit() {
        Rooted t(term), s(scroller);
        if (append || poke) {
            Rooted nl(*field(t.get(), "nlines")), hs(*field(t.get(), "heights"));
            if (append) {
                vector_append_int32(hs.get(), int32_t(last_height));
                vector_append_int32(nl.get(), int32_t(last_rows));
            } else {
                Cell h = make_integer(int32_t(last_height)), r = make_integer(int32_t(last_rows));
                vector_poke_element(hs.get(), uint32_t(series_index(hs.get()) + heights_len - 1), &h);
                vector_poke_element(nl.get(), uint32_t(series_index(nl.get()) + nlines_len - 1), &r);
            }
        }
        set_field_quiet(t.get(), "top", make_integer(int32_t(top)));
        set_field_quiet(t.get(), "scroll-y", make_integer(int32_t(scroll_y)));
        set_field_quiet(t.get(), "line-cnt", make_integer(int32_t(line_cnt)));
        set_field_quiet(t.get(), "screen-cnt", make_integer(int32_t(screen_cnt)));
        set_field_quiet(t.get(), "screen-cnt-saved", make_integer(int32_t(screen_cnt_saved)));
        if (max_size_changed) {
            set_field_quiet(s.get(), "max-size", make_integer(int32_t(max_size)));
            gui_update_scroller(s.get(), 3);
        }
        if (position_changed) {
            set_field_quiet(s.get(), "position", make_integer(int32_t(position)));
            gui_update_scroller(s.get(), 0);
        }
    }
};

void set_logic_result(bool b) {
    Cell r = make_logic(b);
    stack_set_result(&r);
}

// _calc-last-line term new?: calc-last-line's result, or none when the method does the work
void routine_calc_last_line(bool, const int32_t*) {
    Rows r;
    int64_t n;
    Cell result = make_none(), none = make_none();
    if (r.read(stack_arg(0), &none) && r.last_line(logic_get(stack_arg(1)), &n)) {
        r.commit();
        result = make_integer(int32_t(n));
    }
    stack_set_result(&result);
}

// _calc-top term scroller new?: whether calc-top's work is done
void routine_calc_top(bool, const int32_t*) {
    Rows r;
    bool done = r.read(stack_arg(0), stack_arg(1)) && r.calc_top(truthy(stack_arg(2)));
    if (done) r.commit();
    set_logic_result(done);
}

// _reset-top term scroller: whether reset-top's work is done
void routine_reset_top(bool, const int32_t*) {
    Rows r;
    bool done = r.read(stack_arg(0), stack_arg(1)) && r.reset_top();
    if (done) r.commit();
    set_logic_result(done);
}

// _scroll-lines term scroller delta pos: whether scroll-lines' work is done (pos none: from the
// scroller's position)
void routine_scroll_lines(bool, const int32_t*) {
    Rows r;
    const Cell* pos = stack_arg(3);
    bool done = r.read(stack_arg(0), stack_arg(1)) &&
                r.scroll(cell_integer(stack_arg(2)), pos->is(T_INTEGER), pos->is(T_INTEGER) ? cell_integer(pos) : 0);
    if (done) r.commit();
    set_logic_result(done);
}

// drop-oldest's work: the oldest line's rows leave line-cnt, the line numbers kept (top,
// fresh-from, line-pos) move down by one and the four series move on by one entry; false, having
// changed nothing, when it is the Kel code's (check: only whether it would be done)
bool drop_oldest(const Cell* t, bool check = false) {
    int64_t line_cnt, top, fresh_from, line_pos, max_lines, first;
    static const char* const moved[] = {"lines", "nlines", "heights", "flags"};
    const Cell* lines = field(t, "lines");
    const Cell* selects = field(t, "selects");
    bool done = integer_of(field(t, "line-cnt"), &line_cnt) && integer_of(field(t, "top"), &top) &&
                integer_of(field(t, "fresh-from"), &fresh_from) && integer_of(field(t, "line-pos"), &line_pos) &&
                integer_of(field(t, "max-lines"), &max_lines) && vector_pick(field(t, "nlines"), 1, &first) &&
                in_range(line_cnt - first) && lines->is(T_BLOCK) && int64_t(series_index(lines)) < max_lines &&
                selects->is(T_BLOCK) && series_index(selects) >= value_series(selects)->length() &&
                row_vector(field(t, "heights")) && row_vector(field(t, "flags"));
    if (done && !check) {
        set_field_quiet(t, "line-cnt", make_integer(int32_t(line_cnt - first)));
        if (top != 1) set_field_quiet(t, "top", make_integer(int32_t(top - 1)));
        if (fresh_from != 1) set_field_quiet(t, "fresh-from", make_integer(int32_t(fresh_from - 1)));
        if (line_pos > 0) set_field_quiet(t, "line-pos", make_integer(int32_t(line_pos - 1)));
        for (const char* name : moved) {
            Cell c = *field(t, name);
            if (series_index(&c) < value_series(&c)->length()) series_set_index(&c, series_index(&c) + 1);
            set_field_quiet(t, name, c);
        }
    }
    return done;
}

// _drop-oldest term: whether drop-oldest's work is done
void routine_drop_oldest(bool, const int32_t*) {
    Rooted term(*stack_arg(0));
    set_logic_result(drop_oldest(term.get()));
}

} // namespace

int32_t terminal_add_line(const Cell* term_arg, const Cell* scroller_arg, const Cell* str_arg) {
    Rooted term(*term_arg), scroller(*scroller_arg), str(*str_arg);
    const Cell* t = term.get();
    int64_t max_lines;
    const Cell* lines = field(t, "lines");
    if (truthy(field(t, "last-changed?")) || !integer_of(field(t, "max-lines"), &max_lines) || !lines->is(T_BLOCK) ||
        !row_vector(field(t, "flags")))
        return 0;
    int64_t length = int64_t(value_series(lines)->length()) - series_index(lines);
    bool was_full = truthy(field(t, "full?")), full = was_full && max_lines <= length;
    // a full buffer drops one line, when the routine can (a lowered max-lines drops more)
    bool drop = full && length > 0;
    if (drop && (max_lines != length || !drop_oldest(t, true))) return 0;
    if (was_full && !full) set_field_quiet(t, "full?", make_logic(false));
    if (drop) drop_oldest(t);
    {
        Rooted l(*field(t, "lines")), flags(*field(t, "flags"));
        block_append_value(l.get(), str.get());
        vector_append_int32(flags.get(), 0);
        if (!full && max_lines <= int64_t(value_series(l.get())->length()) - series_index(l.get()))
            set_field_quiet(t, "full?", make_logic(true));
    }
    Rows r;
    bool counted = r.read(term.get(), scroller.get()) && r.calc_top(full);
    if (counted) r.commit();
    return counted ? 1 : full ? 2 : 3;
}

namespace {

// _add-line term scroller str: terminal_add_line's answer
void routine_add_line(bool, const int32_t*) {
    Cell result = make_integer(terminal_add_line(stack_arg(0), stack_arg(1), stack_arg(2)));
    stack_set_result(&result);
}

} // namespace

void terminal_rows_routines_init() {
    define_routine("_calc-last-line", routine_calc_last_line,
                   R"("Internal Use Only" term [object!] new? [logic!] return: [integer! none!])", -1);
    define_routine("_calc-top", routine_calc_top,
                   R"("Internal Use Only" term [object!] scroller new? [logic! none!] return: [logic!])", T_LOGIC);
    define_routine("_reset-top", routine_reset_top,
                   R"("Internal Use Only" term [object!] scroller return: [logic!])", T_LOGIC);
    define_routine("_scroll-lines", routine_scroll_lines,
                   R"("Internal Use Only" term [object!] scroller delta [integer!] pos [integer! none!] return: [logic!])",
                   T_LOGIC);
    define_routine("_add-line", routine_add_line,
                   R"("Internal Use Only" term [object!] scroller str [string!] return: [integer!])", T_INTEGER);
    define_routine("_drop-oldest", routine_drop_oldest, R"("Internal Use Only" term [object!] return: [logic!])", T_LOGIC);
}

} // namespace kel
