// The terminal's paint loop for lines that need nothing but their text drawn (`_paint-lines`).
//
// terminal/paint (terminal-paint.kel) walks the visible lines one by one. Most lines of a console
// that prints are plain: stored as they are painted (no hidden characters, no control
// characters), their rows counted already at the current width and font, neither the last line
// nor the edit line, and painted without syntax colours or a selection. For those the walk's only
// work is to put the line into the layout face, draw the one Draw block, and move down by the
// line's rows; this routine does exactly that for a run of such lines, and hands the first line
// that needs more back to the Kel loop (which then calls it again for the lines after).
//
// The caller asks only while colours are off and no selection is marked, so a line's styles stay
// empty. Every value is read again after each draw: a draw may allocate, and the collector moves
// series.
#include "gui-console/console.h"
#include "gui-console/terminal-fields.h"

#include "core/context.h"
#include "core/roots.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/unicode.h"
#include "datatypes/bitset.h"
#include "datatypes/compound.h"
#include "datatypes/function.h"
#include "datatypes/object.h"
#include "datatypes/string.h"
#include "datatypes/vector.h"
#include "gui/gtk/draw/draw.h"
#include "gui/gtk/text.h"

namespace kel {

namespace {

using namespace terminal_fields;

// Whether a string holds a character of the charset, from its index on.
bool holds_any(const Cell* str, const Cell* charset) {
    Series* s = value_series(str);
    uint32_t unit = s->unit();
    const uint8_t* p = s->head_ptr();
    for (uint32_t i = series_index(str), end = s->length(); i < end; ++i)
        if (bitset_has(charset, string_get_char(p + size_t(i) * unit, unit))) return true;
    return false;
}

// _paint-lines term console draw-blk controls n y last end dry: draws lines n, n + 1, ... (of
// terminal/lines, up to last) while they are plain (see the top) and y (the top of the line)
// stays within end, as terminal/paint does for each line; returns the line to go on with and
// its top as a pair.
void routine_paint_lines(bool, const int32_t*) {
    Rooted term(*stack_arg(0)), console(*stack_arg(1)), commands(*stack_arg(2)), controls(*stack_arg(3));
    int64_t n = cell_integer(stack_arg(4)), y = cell_integer(stack_arg(5)), last = cell_integer(stack_arg(6));
    int64_t end = cell_integer(stack_arg(7));
    bool dry = logic_get(stack_arg(8));
    for (; n <= last; ) {
        int64_t fresh_from, line_pos, line_h, pad_left, flag, rows;
        const Cell* lines = field(term.get(), "lines");
        if (!integer_of(field(term.get(), "fresh-from"), &fresh_from) ||
            !integer_of(field(term.get(), "line-pos"), &line_pos) ||
            !integer_of(field(term.get(), "line-h"), &line_h) ||
            !integer_of(field(term.get(), "pad-left"), &pad_left) || !lines->is(T_BLOCK))
            break;
        // counted since the last change of width or font, and neither the last nor the edit line
        if (n < fresh_from || n >= last || n == line_pos) break;
        if (!vector_pick(field(term.get(), "flags"), n, &flag) || flag != 0) break;
        if (!vector_pick(field(term.get(), "nlines"), n, &rows)) break;
        Series* s = value_series(lines);
        uint32_t at = uint32_t(series_index(lines) + n - 1);
        if (at >= s->length()) break;
        Cell text = *s->cell_at(at);
        if (!text.is(T_STRING) || holds_any(&text, controls.get())) break;
        const Cell* box = field(term.get(), "box");
        if (!box->is(T_OBJECT)) break;
        set_field_quiet(box, "text", text);
        if (!dry) {
            Series* b = value_series(commands.get());
            uint32_t pos = series_index(commands.get()) + 3;
            if (pos >= b->length()) break;
            series_code_edited(b);
            *b->cell_at(pos) = make_pair(int32_t(pad_left), int32_t(y));
            draw_on_face(console.get(), commands.get());
        }
        set_field_quiet(term.get(), "line-y", make_integer(int32_t(y)));
        y += rows * line_h;
        n = y > end ? last + 1 : n + 1;
    }
    Cell result = make_pair(int32_t(n), int32_t(y));
    stack_set_result(&result);
}

} // namespace

void paint_lines_routines_init() {
    define_routine("_paint-lines", routine_paint_lines,
                   R"("Internal Use Only" term [object!] console [object!] draw-blk [block!] controls [bitset!]
                      n [integer!] y [integer!] last [integer!] end [integer!] dry [logic!] return: [pair!])",
                   T_PAIR);
}

} // namespace kel
