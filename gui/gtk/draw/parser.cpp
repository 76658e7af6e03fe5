// The Draw dialect's parser: walks a command block, checks each command's arguments and calls
// the Canvas (canvas.h), one operation per command. It evaluates nothing: words are keywords
// (compared by canonical symbol, so case does not matter) or, where an argument allows it, words
// whose value is a colour, a font or an image.
//
// Positions are (block, index) pairs, the block held in a Rooted slot: setting a set-word may run
// an object's change handler, and an error is a new value; either may move buffers or renumber
// nodes, so a cell is fetched again after each such call and never kept.
//
// Every block being parsed is on the cycle stack: a block met again inside itself raises
// draw-infinite. The blocks of push, clip and transformations run in a StateScope, which restores
// the drawing state and its clips on every way out, errors included; the error then goes on.
#include "gui/gtk/draw/parser.h"

#include "core/context.h"
#include "core/cycles.h"
#include "core/errors.h"
#include "core/roots.h"
#include "core/symbol.h"
#include "datatypes/compound.h"
#include "datatypes/image-store.h"
#include "datatypes/image.h"
#include "datatypes/object.h"
#include "gui/gtk/text.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace kel {

namespace {

// The order of these values is relied on: parse takes a word as a command only when its keyword
// lies between Pen and InvertMatrix, so the argument, shape and style words after it are refused
// as commands, and None (the first value) marks any word that is not in the table.
enum class Kw : uint8_t {
    None, Pen, FillPen, LineWidth, LineJoin, LineCap, LinePattern, AntiAlias, Line, Box, Triangle, Polygon,
    Circle, Ellipse, Arc, Curve, Spline, Text, Font, Image, Shadow, Clip, Shape, Push, Rotate, Scale,
    Translate, Skew, Transform, Matrix, ResetMatrix, InvertMatrix,
    // arguments
    Off, Closed, Miter, MiterBevel, Round, Bevel, Flat, Square, Linear, Radial, Diamond, Pad, Repeat,
    // Tile through Clamp and Replace through Exclude must stay adjacent and in this order:
    // tile_brush turns a mode word into a TileMode by its distance from Tile, and clip stores a
    // mode word's distance from Replace (replace 0 … exclude 4).
    Reflect, Pattern, Bitmap, Tile, FlipX, FlipY, FlipXY, Clamp, Border, Crop, Inset, Replace, Intersect,
    Union, Xor, Exclude, PenTarget, FillPenTarget,
    // shape
    Move, Hline, Vline, Curv, Qcurve, Qcurv, Close, Sweep, Large,
    // text styles
    Bold, Italic, Underline, Strike, Backdrop,
};

// The keyword table, by canonical symbol, made by draw_init for each runtime.
std::unordered_map<uint32_t, Kw> g_keywords;

// Until draw_init has run the table is empty, so every word gives Kw::None and every command is
// refused as invalid.
const std::unordered_map<uint32_t, Kw>& keywords() { return g_keywords; }

} // namespace

// Each call replaces the whole table. Names go through the same symbol_resolve that keyword_of
// applies to a word's symbol, so a word matches a name whenever both resolve to one canonical
// symbol.
void draw_init() {
    g_keywords = [] {
        // Pen and fill-pen appear once each: the same entries serve as commands and as the 'pen
        // and 'fill-pen targets of transformations.
        static const std::pair<const char*, Kw> names[] = {
            {"pen", Kw::Pen}, {"fill-pen", Kw::FillPen}, {"line-width", Kw::LineWidth},
            {"line-join", Kw::LineJoin}, {"line-cap", Kw::LineCap}, {"line-pattern", Kw::LinePattern},
            {"anti-alias", Kw::AntiAlias}, {"line", Kw::Line}, {"box", Kw::Box}, {"triangle", Kw::Triangle},
            {"polygon", Kw::Polygon}, {"circle", Kw::Circle}, {"ellipse", Kw::Ellipse}, {"arc", Kw::Arc},
            {"curve", Kw::Curve}, {"spline", Kw::Spline}, {"text", Kw::Text}, {"font", Kw::Font},
            {"image", Kw::Image}, {"shadow", Kw::Shadow}, {"clip", Kw::Clip}, {"shape", Kw::Shape},
            {"push", Kw::Push}, {"rotate", Kw::Rotate}, {"scale", Kw::Scale}, {"translate", Kw::Translate},
            {"skew", Kw::Skew}, {"transform", Kw::Transform}, {"matrix", Kw::Matrix},
            {"reset-matrix", Kw::ResetMatrix}, {"invert-matrix", Kw::InvertMatrix}, {"off", Kw::Off},
            {"closed", Kw::Closed}, {"miter", Kw::Miter}, {"miter-bevel", Kw::MiterBevel},
            {"round", Kw::Round}, {"bevel", Kw::Bevel}, {"flat", Kw::Flat}, {"square", Kw::Square},
            {"linear", Kw::Linear}, {"radial", Kw::Radial}, {"diamond", Kw::Diamond}, {"pad", Kw::Pad},
            {"repeat", Kw::Repeat}, {"reflect", Kw::Reflect}, {"pattern", Kw::Pattern},
            {"bitmap", Kw::Bitmap}, {"tile", Kw::Tile}, {"flip-x", Kw::FlipX}, {"flip-y", Kw::FlipY},
            {"flip-xy", Kw::FlipXY}, {"clamp", Kw::Clamp}, {"border", Kw::Border}, {"crop", Kw::Crop},
            {"inset", Kw::Inset}, {"replace", Kw::Replace}, {"intersect", Kw::Intersect},
            {"union", Kw::Union}, {"xor", Kw::Xor}, {"exclude", Kw::Exclude}, {"move", Kw::Move},
            {"hline", Kw::Hline}, {"vline", Kw::Vline}, {"curv", Kw::Curv}, {"qcurve", Kw::Qcurve},
            {"qcurv", Kw::Qcurv}, {"close", Kw::Close}, {"sweep", Kw::Sweep}, {"large", Kw::Large},
            {"bold", Kw::Bold}, {"italic", Kw::Italic}, {"underline", Kw::Underline},
            {"strike", Kw::Strike}, {"backdrop", Kw::Backdrop},
        };
        std::unordered_map<uint32_t, Kw> t;
        // emplace keeps the first entry when two names resolve to one symbol; the later name is
        // then dropped.
        for (auto& n : names) t.emplace(symbol_resolve(symbol_make(n.first)), n.second);
        return t;
    }();
}

namespace {

// Takes null (past the end of a block) and any cell that is not a word or lit-word to Kw::None.
// Callers can therefore test keyword_of(c.peek()) before checking the cell, as arc and spline do
// before reading `closed`.
Kw keyword_of(const Cell* c) {
    if (!c || !(c->is(T_WORD) || c->is(T_LIT_WORD))) return Kw::None;
    auto it = keywords().find(symbol_resolve(word_symbol(c)));
    return it == keywords().end() ? Kw::None : it->second;
}

bool is_point(const Cell* c) { return c && (c->is(T_PAIR) || c->is(T_POINT2D)); }
// Precondition: is_point holds. A pair's integers become exact doubles; any other point is read
// through its first two coordinates.
Point point_of(const Cell* c) {
    if (c->is(T_PAIR)) return Point{double(pair_x(c)), double(pair_y(c))};
    return Point{point_coord(c, 0), point_coord(c, 1)};
}
bool is_number(const Cell* c) { return c && (c->is(T_INTEGER) || c->is(T_FLOAT)); }
bool is_factor(const Cell* c) { return c && (c->is(T_INTEGER) || c->is(T_FLOAT) || c->is(T_PERCENT)); }
// Precondition: the cell is an integer or a float. Integers are converted exactly; floats are
// rounded through float first, so 0.1 arrives as about 0.100000001490116.
double number_of(const Cell* c) {
    if (c->is(T_INTEGER)) return double(cell_integer(c));
    return double(float(c->get_float()));   // numbers go to the backend as single precision
}

// Packs the tuple's bytes little-endian: byte 0 is the lowest, so 255.128.0 gives 0x000080FF.
// Bytes the tuple lacks count as 0, which leaves a three-byte colour with a fourth byte of 0.
uint32_t tuple_color(const Cell* c) {
    const uint8_t* b = tuple_bytes(c);
    uint32_t n = tuple_length(c);
    return b[0] | uint32_t(n > 1 ? b[1] : 0) << 8 | uint32_t(n > 2 ? b[2] : 0) << 16 | uint32_t(n > 3 ? b[3] : 0) << 24;
}

// A colour: a tuple, or a word whose value is one. A word without a value is none of them.
const Cell* color_cell(const Cell* c) {
    if (!c) return nullptr;
    if (c->is(T_TUPLE)) return c;
    // Only a plain word is looked up; a lit-word, get-word or a word holding anything but a tuple
    // gives null, which callers treat as no colour.
    if (c->is(T_WORD)) {
        const Cell* v = word_get(c);
        if (v->is(T_TUPLE)) return v;
    }
    return nullptr;
}

// Errors are silenced only when the field exists and holds a logic true value; a missing field or
// any other type lets them fire.
bool silent() {
    const Cell* s = system_field({"reze", "silent?"});
    return s && s->is(T_LOGIC) && logic_get(s);
}

// A position in a block being parsed.
struct Cursor {
    // The block value is held rooted and the index kept apart, so the cursor stays valid across
    // calls that may move buffers; nothing points into the block's cells between steps.
    Rooted block;
    uint32_t i;
    // Parsing starts at the block value's own index, so a block taken at an offset is parsed from
    // there, not from its head.
    explicit Cursor(const Cell& b) : block(b), i(series_index(&b)) {}
    // The series is looked up again on every call, never cached, so a buffer moved by a set-word
    // or an error is always read at its current place.
    Series* s() { return node_series(series_node(block.get())); }
    // Returns null past the end; every argument reader treats null as a missing argument and
    // raises at the end position.
    const Cell* at(uint32_t k) { return k < s()->length() ? s()->cell_at(k) : nullptr; }
    const Cell* peek() { return at(i); }
    bool done() { return i >= s()->length(); }
};

// Clears the cycle stack, then either throws DrawSilenced (when silent) or fires the error with a
// copy of the block whose index is set to the offending cell, so the error shows where parsing
// stopped.
[[noreturn]] void raise_at(Err e, Cursor& c, uint32_t index) {
    cycles_reset();
    if (silent()) throw DrawSilenced{};
    Rooted where(c.block.value);
    series_set_index(where.get(), index);
    fire_error(e, where.get());
}

[[noreturn]] void invalid(Cursor& c, uint32_t index) { raise_at(Err::DrawInvalid, c, index); }

// Pushes the block on the cycle stack for the parse of one level.
struct CycleGuard {
    // Checks before pushing: a block found already on the stack, for example a block that holds
    // itself as an element, raises draw-infinite at the cursor's current index instead of
    // recursing.
    CycleGuard(Cursor& c) {
        if (cycles_find(series_node(c.block.get()))) raise_at(Err::DrawInfinite, c, c.i);
        cycles_push(series_node(c.block.get()));
    }
    // Runs on every exit from the level, normal or by exception, so each push is matched by one
    // pop.
    ~CycleGuard() { cycles_pop(); }
};

// Walks command blocks recursively, one Parser per parse_draw call. The canvas pointer is swapped
// by tile_brush while a pattern's block is parsed into its own tile, then put back.
class Parser {
public:
    // target_image is the node of the image being drawn into, if any; image compares it with each
    // source image to detect drawing an image into itself.
    Parser(Canvas& canvas, Node target_image) : cv_(&canvas), target_(target_image) {}
    void parse(const Cell& block);

private:
    // argument readers: each consumes the cell when it has the class, else raises at it
    Point need_point(Cursor& c) {
        // Past the end peek is null, is_point fails and the error points at the block's length,
        // just after its last cell.
        const Cell* v = c.peek();
        if (!is_point(v)) invalid(c, c.i);
        ++c.i;
        return point_of(v);
    }
    double need_number(Cursor& c) {
        const Cell* v = c.peek();
        if (!is_number(v)) invalid(c, c.i);
        ++c.i;
        return number_of(v);
    }
    // A percent is passed as get_float gives it, without the single-precision rounding number_of
    // applies to floats.
    double need_factor(Cursor& c) {
        const Cell* v = c.peek();
        if (!is_factor(v)) invalid(c, c.i);
        ++c.i;
        return v->is(T_PERCENT) ? v->get_float() : number_of(v);
    }
    // Leaves the cursor unmoved and *p untouched when no point follows, so callers preset their
    // defaults, as the zero centres of the transformations show.
    bool opt_point(Cursor& c, Point* p) {
        if (!is_point(c.peek())) return false;
        *p = point_of(c.peek());
        ++c.i;
        return true;
    }
    bool opt_number(Cursor& c, double* n) {
        if (!is_number(c.peek())) return false;
        *n = number_of(c.peek());
        ++c.i;
        return true;
    }
    // Reads every point that follows, possibly none; each caller checks the count it needs.
    void points(Cursor& c, std::vector<Point>& out) {
        Point p;
        while (opt_point(c, &p)) out.push_back(p);
    }
    // Returns 0 when no lit-word follows, 1 for 'pen and 2 for 'fill-pen, consuming the lit-word;
    // any other lit-word is invalid. A plain word here is not consumed.
    int target(Cursor& c) {
        const Cell* v = c.peek();
        if (!v || !v->is(T_LIT_WORD)) return 0;
        Kw k = keyword_of(v);
        if (k != Kw::Pen && k != Kw::FillPen) invalid(c, c.i);
        ++c.i;
        return k == Kw::Pen ? 1 : 2;
    }

    void command(Cursor& c, Kw k, uint32_t start);
    void pen_spec(Cursor& c, bool fill);
    void gradient(Cursor& c, bool fill, GradientType type);
    void stops(Cursor& c, std::vector<GradientStop>& out, uint32_t at_least_at);
    void tile_brush(Cursor& c, bool fill, bool pattern);
    void shape(Cursor& c, bool draw, bool nested);
    void image(Cursor& c, uint32_t start);
    void text(Cursor& c);
    // the optional trailing block of a transformation or clip, parsed in a StateScope
    template <class Apply>
    void scoped(Cursor& c, Apply&& apply);
    void set_word(Cursor& c);

    // Replaced by tile_brush with an inner canvas while a pattern block is parsed and restored on
    // every exit from it.
    Canvas* cv_;
    Node target_;
    // Saved and cleared by parse on entry to each block and restored when the block is done, so a
    // mode set inside a nested block does not reach the block around it.
    int combine_mode_ = 0;   // the parse of one block's stored clip mode
};

// For example `a: box 0x0 10x10` stores in a the same block positioned at `box`; the set-word
// itself draws nothing and is skipped.
void Parser::set_word(Cursor& c) {
    // the word refers to the block at the command after it
    Rooted word(*c.at(c.i));
    Rooted here(c.block.value);
    series_set_index(here.get(), c.i + 1);
    // Only the type bits are replaced, turning the copied set-word into a plain word bound as
    // before, which is the form the store takes.
    word->header = (word->header & ~CELL_TYPE_MASK) | T_WORD;
    // a plain store: no change handler runs while a drawing holds its target's pixels
    context_set_in(word.get(), here.get(), word_context(word.get()), false);
    ++c.i;
}

// Each block level gets its own cursor and cycle guard. Nested blocks share the drawing state of
// the block around them: only push, clip and the transformations' blocks restore it.
void Parser::parse(const Cell& block) {
    Cursor c(block);
    CycleGuard guard(c);
    int saved_mode = combine_mode_;
    // combine_mode_ starts at 0 at every block level; the outer value is put back once the loop
    // ends.
    combine_mode_ = 0;
    while (!c.done()) {
        const Cell* v = c.peek();
        uint32_t start = c.i;
        if (v->is(T_WORD)) {
            Kw k = keyword_of(v);
            // A known keyword that is not a command, such as `off` or `bold` at command position,
            // is invalid at its own index.
            if (k == Kw::None || k > Kw::InvertMatrix) invalid(c, start);
            ++c.i;
            command(c, k, start);
        } else if (v->is(T_SET_WORD)) {
            set_word(c);
        } else if (v->is(T_BLOCK)) {
            // The nested block cell is copied before the cursor moves on, since set-words in it
            // may move the buffer the cell lives in.
            Cell inner = *v;
            ++c.i;
            parse(inner);
        } else {
            invalid(c, start);
        }
    }
    combine_mode_ = saved_mode;
}

template <class Apply>
void Parser::scoped(Cursor& c, Apply&& apply) {
    const Cell* v = c.peek();
    if (!v || !v->is(T_BLOCK)) {
        apply();
        return;
    }
    Rooted inner(*v);   // apply may parse a shape block, whose set-words may allocate
    ++c.i;
    StateScope scope(*cv_);
    apply();
    parse(inner.value);
}

// The cursor is already past the command word; start is that word's index, used by default for
// errors about the command itself.
void Parser::command(Cursor& c, Kw k, uint32_t start) {
    Canvas& cv = *cv_;
    switch (k) {
    case Kw::Pen:
    case Kw::FillPen:
        pen_spec(c, k == Kw::FillPen);
        break;
    case Kw::LineWidth:
        cv.line_width(need_number(c));
        break;
    case Kw::LineJoin: {
        const Cell* v = c.peek();
        if (!v || !v->is(T_WORD)) invalid(c, c.i);
        Kw j = keyword_of(v);
        ++c.i;
        // Bevel gives 1, round 2, miter-bevel 3; miter and any other word, known or not, give 0.
        cv.line_join(j == Kw::Bevel ? 1 : j == Kw::Round ? 2 : j == Kw::MiterBevel ? 3 : 0);
        break;
    }
    case Kw::LineCap: {
        const Cell* v = c.peek();
        if (!v || !v->is(T_WORD)) invalid(c, c.i);
        Kw j = keyword_of(v);
        ++c.i;
        // Square gives 1, round 2; flat and any other word give 0.
        cv.line_cap(j == Kw::Square ? 1 : j == Kw::Round ? 2 : 0);
        break;
    }
    case Kw::LinePattern: {
        std::vector<double> dashes;
        while (c.peek() && c.peek()->is(T_INTEGER)) dashes.push_back(number_of(c.peek())), ++c.i;
        cv.line_pattern(dashes);
        break;
    }
    case Kw::AntiAlias: {
        const Cell* v = c.peek();
        if (!v || !v->is(T_WORD)) invalid(c, c.i);
        // Any word other than `off` turns antialiasing on.
        cv.anti_alias(keyword_of(v) != Kw::Off);
        ++c.i;
        break;
    }
    case Kw::Line: {
        std::vector<Point> p;
        points(c, p);
        // Fewer than two points is invalid, the error pointing at the cell after the points read.
        if (p.size() < 2) invalid(c, c.i);
        cv.line(p);
        break;
    }
    case Kw::Box: {
        // Two corners and an optional corner radius, 0 when none follows.
        Point a = need_point(c), b = need_point(c);
        double r = 0;
        opt_number(c, &r);
        cv.box(a, b, r);
        break;
    }
    case Kw::Triangle: {
        // A braced list evaluates its elements left to right, so the three points are read in
        // block order; a triangle is drawn as a three-point polygon.
        std::vector<Point> p{need_point(c), need_point(c), need_point(c)};
        cv.polygon(p);
        break;
    }
    case Kw::Polygon: {
        std::vector<Point> p;
        points(c, p);
        if (p.size() < 3) invalid(c, c.i);
        cv.polygon(p);
        break;
    }
    case Kw::Circle: {
        Point centre = need_point(c);
        // One radius gives a circle; a second number becomes the vertical radius, ry otherwise
        // equal to rx.
        double rx = need_number(c), ry = rx;
        opt_number(c, &ry);
        cv.circle(centre, rx, ry);
        break;
    }
    case Kw::Ellipse: {
        Point a = need_point(c), size = need_point(c);
        cv.ellipse(a, size);
        break;
    }
    case Kw::Arc: {
        Point centre = need_point(c), radii = need_point(c);
        double from = need_number(c), sweep = need_number(c);
        // keyword_of gives None on null, so the short-circuit stops before c.peek() is
        // dereferenced at the end of the block.
        bool closed = keyword_of(c.peek()) == Kw::Closed && c.peek()->is(T_WORD);
        if (closed) ++c.i;
        cv.arc(centre, radii, from, sweep, closed);
        break;
    }
    case Kw::Curve: {
        // Three points, or four when a fourth follows; a fifth would be read as the next command.
        std::vector<Point> p{need_point(c), need_point(c), need_point(c)};
        Point last;
        if (opt_point(c, &last)) p.push_back(last);
        cv.curve(p);
        break;
    }
    case Kw::Spline: {
        std::vector<Point> p;
        points(c, p);
        if (p.size() < 2) invalid(c, c.i);
        bool closed = keyword_of(c.peek()) == Kw::Closed && c.peek()->is(T_WORD);
        if (closed) ++c.i;
        cv.spline(p, closed);
        break;
    }
    case Kw::Text:
        text(c);
        break;
    case Kw::Font: {
        const Cell* v = c.peek();
        // A word is replaced by its value before the check, so the argument must be an object
        // itself or a word holding one.
        if (v && v->is(T_WORD)) v = word_get(v);
        if (!v || !v->is(T_OBJECT)) invalid(c, c.i);
        ++c.i;
        cv.font(v);
        break;
    }
    case Kw::Image:
        image(c, start);
        break;
    case Kw::Shadow: {
        const Cell* v = c.peek();
        // `shadow off` is checked first; anything else must start with the offset point.
        if (v && v->is(T_WORD) && keyword_of(v) == Kw::Off) {
            ++c.i;
            cv.shadow_off();
            break;
        }
        Shadow s{};
        Point off = need_point(c);
        s.dx = off.x;
        s.dy = off.y;
        // Blur and spread are integers only, spread read only after blur: `shadow 2x2 4 1 0.0.0
        // inset` gives blur 4, spread 1, a black colour and an inset shadow.
        if (c.peek() && c.peek()->is(T_INTEGER)) {
            s.blur = number_of(c.peek());
            ++c.i;
            if (c.peek() && c.peek()->is(T_INTEGER)) {
                s.spread = number_of(c.peek());
                ++c.i;
            }
        }
        v = c.peek();
        // The colour is optional; `inset` is read only right after a colour, so a shadow without
        // colour is never inset.
        if (v && (v->is(T_TUPLE) || v->is(T_WORD))) {
            // a word here is the colour and must hold a tuple
            const Cell* color = color_cell(v);
            if (!color) invalid(c, c.i);
            s.color = tuple_color(color);
            ++c.i;
            v = c.peek();
            if (v && v->is(T_WORD) && keyword_of(v) == Kw::Inset) {
                s.inset = true;
                ++c.i;
            }
        }
        cv.shadow_add(s);
        break;
    }
    case Kw::Clip: {
        const Cell* v = c.peek();
        bool is_shape = v && v->is(T_BLOCK);
        Point a{}, b{};
        // The shape block is copied out of the command block so it stays usable while the cursor
        // moves on to the mode and the trailing block.
        Cell shape_block{};
        if (is_shape) {
            shape_block = *v;
            ++c.i;
        } else {
            a = need_point(c);
            b = need_point(c);
        }
        v = c.peek();
        // A mode word is optional and consumed only when it is one of replace, intersect, union,
        // xor or exclude.
        Kw mode = v && v->is(T_WORD) ? keyword_of(v) : Kw::None;
        if (mode >= Kw::Replace && mode <= Kw::Exclude) {
            combine_mode_ = int(mode) - int(Kw::Replace);   // kept; every clip intersects
            ++c.i;
        }
        auto push_clip = [&] {
            // The shape is parsed with draw false, so its path is not drawn but handed to
            // path_clip.
            if (is_shape) {
                Rooted held(shape_block);
                Cursor sc(held.value);
                shape(sc, false, false);
                cv_->path_clip();
            } else {
                cv_->clip_rect(a, b);
            }
        };
        // With a trailing block the clip lasts only for that block; without one it holds for the
        // rest of the enclosing block.
        scoped(c, push_clip);
        break;
    }
    case Kw::Shape: {
        const Cell* v = c.peek();
        // The shape block is parsed at once with draw true, so its path is drawn when the block
        // ends.
        if (!v || !v->is(T_BLOCK)) invalid(c, c.i);
        Cursor sc(*v);
        ++c.i;
        shape(sc, true, false);
        break;
    }
    case Kw::Push: {
        const Cell* v = c.peek();
        if (!v || !v->is(T_BLOCK)) invalid(c, c.i);
        // The inner block is copied before the cursor moves; the StateScope below lives until the
        // case ends, so the state is restored after the inner parse or on an error out of it.
        Cell inner = *v;
        ++c.i;
        StateScope scope(cv);
        parse(inner);
        break;
    }
    case Kw::Rotate: {
        int t = target(c);
        double angle = need_number(c);
        Point centre{0, 0};
        opt_point(c, &centre);
        scoped(c, [&] { cv_->rotate(t, angle, centre); });
        break;
    }
    case Kw::Scale: {
        int t = target(c);
        double sx = need_factor(c), sy = need_factor(c);
        Point centre{0, 0};
        opt_point(c, &centre);
        scoped(c, [&] { cv_->scale(t, sx, sy, centre); });
        break;
    }
    case Kw::Translate: {
        int t = target(c);
        Point by = need_point(c);
        scoped(c, [&] { cv_->translate(t, by); });
        break;
    }
    case Kw::Skew: {
        int t = target(c);
        double ax = need_number(c), ay = 0;
        opt_number(c, &ay);
        Point centre{0, 0};
        opt_point(c, &centre);
        scoped(c, [&] { cv_->skew(t, ax, ay, centre); });
        break;
    }
    case Kw::Transform: {
        int t = target(c);
        Point centre{0, 0};
        opt_point(c, &centre);
        // Argument order: optional centre, then angle, scale x, scale y and translation.
        double angle = need_number(c), sx = need_factor(c), sy = need_factor(c);
        Point by = need_point(c);
        scoped(c, [&] { cv_->transform(t, centre, angle, sx, sy, by); });
        break;
    }
    case Kw::Matrix: {
        int t = target(c);
        const Cell* v = c.peek();
        if (!v || !v->is(T_BLOCK)) invalid(c, c.i);
        Series* s = node_series(series_node(v));
        uint32_t from = series_index(v);
        double m[6];
        // The length test comes first so that an index past the end cannot make the unsigned
        // subtraction wrap; exactly six numbers must follow the block's index, and any error
        // points at the block cell.
        if (s->length() < from || s->length() - from != 6) invalid(c, c.i);
        for (int j = 0; j < 6; ++j) {
            const Cell* n = s->cell_at(from + uint32_t(j));
            if (!is_number(n)) invalid(c, c.i);
            m[j] = number_of(n);
        }
        ++c.i;
        cv.matrix(t, m);
        break;
    }
    case Kw::ResetMatrix:
        // Both take only an optional target and no other argument.
        cv.reset_matrix(target(c));
        break;
    case Kw::InvertMatrix:
        cv.invert_matrix(target(c));
        break;
    default:
        invalid(c, start);
    }
}

// ---- pens ------------------------------------------------------------------------------------------

void Parser::pen_spec(Cursor& c, bool fill) {
    Canvas& cv = *cv_;
    const Cell* v = c.peek();
    if (!v) invalid(c, c.i);
    // A tuple is taken as the colour directly; a word is tried as a keyword first.
    if (v->is(T_TUPLE)) {
        fill ? cv.fill_color(tuple_color(v)) : cv.pen_color(tuple_color(v));
        ++c.i;
        return;
    }
    if (!v->is(T_WORD)) invalid(c, c.i);
    // A word whose name is a keyword is always read as that keyword, whatever value it holds: a
    // word named `off` turns the pen off.
    switch (keyword_of(v)) {
    case Kw::Off:
        ++c.i;
        fill ? cv.fill_off() : cv.pen_off();
        return;
    case Kw::Linear:
        ++c.i;
        return gradient(c, fill, GradientType::Linear);
    case Kw::Radial:
        ++c.i;
        return gradient(c, fill, GradientType::Radial);
    case Kw::Diamond:
        ++c.i;
        return gradient(c, fill, GradientType::Diamond);
    case Kw::Pattern:
        ++c.i;
        return tile_brush(c, fill, true);
    case Kw::Bitmap:
        ++c.i;
        return tile_brush(c, fill, false);
    // Any other word must hold a tuple; otherwise the pen spec is invalid at that word.
    default: {
        const Cell* color = color_cell(v);
        if (!color) invalid(c, c.i);
        fill ? cv.fill_color(tuple_color(color)) : cv.pen_color(tuple_color(color));
        ++c.i;
    }
    }
}

// Colour stops: a colour, optionally followed by a float! offset, as long as colours follow. An
// offset given moves the running position there; a stop without one takes the running position,
// which then advances by 1 / (stops - 1).
void Parser::stops(Cursor& c, std::vector<GradientStop>& out, uint32_t) {

    struct Raw {
        uint32_t color;
        bool has_offset;
        double offset;
    };
    std::vector<Raw> raw;
    // Stops run while colours follow; only a float is taken as an offset, so an integer ends the
    // list.
    while (const Cell* color = color_cell(c.peek())) {
        Raw r{tuple_color(color), false, 0};
        ++c.i;
        if (c.peek() && c.peek()->is(T_FLOAT)) {
            r.has_offset = true;
            r.offset = c.peek()->get_float();
            ++c.i;
        }
        raw.push_back(r);
    }
    // Fewer than two colours is invalid at the first cell after them.
    if (raw.size() < 2) invalid(c, c.i);
    // Three stops without offsets get 0, 0.5 and 1. With `a b 0.2 c`: a gets 0 and running becomes
    // 0.5; b's offset sets running to 0.2; c then takes 0.2 and running becomes 0.7.
    double running = 0, step = 1.0 / double(raw.size() - 1);
    for (const Raw& r : raw) {
        if (r.has_offset) {
            running = r.offset;
            out.push_back(GradientStop{r.color, r.offset});
        } else {
            out.push_back(GradientStop{r.color, running});
            running += step;
        }
    }
}

void Parser::gradient(Cursor& c, bool fill, GradientType type) {
    std::vector<GradientStop> list;
    // A point right after the gradient type selects the positional form; otherwise the colour
    // stops come first and geometry follows them.
    if (is_point(c.peek())) {
        // the positional form: start, start and end offsets, [angle [scale x [scale y]]], colours
        Point start = need_point(c);
        const Cell* v = c.peek();
        if (!v || !v->is(T_INTEGER)) invalid(c, c.i);
        double from = number_of(v);
        ++c.i;
        v = c.peek();
        if (!v || !v->is(T_INTEGER)) invalid(c, c.i);
        double to = number_of(v);
        ++c.i;
        double extra[3] = {0, 1, 1};
        // Optional numbers fill angle, scale x and scale y in turn, defaulting to 0, 1 and 1; one
        // number sets only the angle.
        for (int k = 0; k < 3 && opt_number(c, &extra[k]); ++k) {}
        stops(c, list, c.i);
        cv_->pen_gradient_at(fill, type, start, from, to, extra[0], extra[1], extra[2], list);
        return;
    }
    stops(c, list, c.i);
    // Without geometry points the canvas gets geometry false and the zero points and radius.
    bool geometry = false, focal = false;
    Point a{}, b{}, f{};
    double radius = 0;
    if (type == GradientType::Linear) {
        if (opt_point(c, &a)) {
            b = need_point(c);
            geometry = true;
        }
    } else if (type == GradientType::Radial) {
        if (opt_point(c, &a)) {
            radius = need_number(c);
            focal = opt_point(c, &f);
            geometry = true;
        }
    } else if (opt_point(c, &a)) {
        b = need_point(c);
        focal = opt_point(c, &f);
        geometry = true;
        // the diamond's box gives the centre and the radius
        Point centre{(a.x + b.x) / 2, (a.y + b.y) / 2};
        // A box from 0x0 to 100x50 gives centre 50x25 and radius max(100, 50) / 2 = 50; the
        // diamond is then passed on as a radial gradient.
        radius = std::max(std::fabs(b.x - a.x), std::fabs(b.y - a.y)) / 2;
        a = centre;
        type = GradientType::Radial;
    }
    // Pad unless pad, repeat or reflect follows; any other word is left for the next command.
    Extend extend = Extend::Pad;
    if (c.peek() && c.peek()->is(T_WORD)) {
        Kw k = keyword_of(c.peek());
        if (k == Kw::Pad || k == Kw::Repeat || k == Kw::Reflect) {
            extend = k == Kw::Repeat ? Extend::Repeat : k == Kw::Reflect ? Extend::Reflect : Extend::Pad;
            ++c.i;
        }
    }
    cv_->pen_gradient(fill, type, list, geometry, a, b, radius, focal, f, extend);
}

// A pattern takes a size, optional start and end points, a mode and a block of commands drawn into
// its tile; a bitmap takes a word holding an image instead of size and block.
void Parser::tile_brush(Cursor& c, bool fill, bool pattern) {
    Point size{}, start{}, end{};
    uint32_t w = 0, h = 0;
    Rooted img;
    if (pattern) {
        size = need_point(c);
    } else {
        const Cell* v = c.peek();
        if (!v || !v->is(T_WORD)) invalid(c, c.i);
        const Cell* value = word_get(v);
        if (!value->is(T_IMAGE)) invalid(c, c.i);
        img.value = *value;
        ++c.i;
    }
    // An end point is read only after a start point.
    bool has_start = opt_point(c, &start), has_end = has_start && opt_point(c, &end);
    TileMode mode = TileMode::Tile;
    if (c.peek() && c.peek()->is(T_WORD)) {
        Kw k = keyword_of(c.peek());
        if (k >= Kw::Tile && k <= Kw::Clamp) {
            mode = TileMode(int(k) - int(Kw::Tile));
            ++c.i;
        }
    }
    cairo_surface_t* tile = nullptr;
    double tw = 0, th = 0;
    if (pattern) {
        const Cell* v = c.peek();
        if (!v || !v->is(T_BLOCK)) invalid(c, c.i);
        Cell block = *v;
        ++c.i;
        double scale = 1;
        // The tile is drawn at device resolution: the scale is the device length of one user unit
        // along x. With a scale of 2, a 10x10 pattern becomes a 20x20 pixel tile with device scale
        // 2; the floor of 1e-3 keeps the scale above zero.
        if (cairo_t* cr = cv_->cr()) {
            double sx = 1, sy = 0;
            cairo_user_to_device_distance(cr, &sx, &sy);
            scale = std::max(std::hypot(sx, sy), 1e-3);
        }
        tw = std::fabs(size.x);
        th = std::fabs(size.y);
        int pw = to_int(std::ceil(tw * scale)), ph = to_int(std::ceil(th * scale));
        // A size rounding to no pixels, or beyond 32767, tiles nothing: the block is still parsed
        // against a canvas without a cairo context, so its errors are raised, and then the pen or
        // fill is turned off.
        if (pw <= 0 || ph <= 0 || pw > 32767 || ph > 32767) {
            // nothing to tile: the block is still checked
            Canvas none(nullptr, 1, true);
            Canvas* outer = cv_;
            cv_ = &none;
            try {
                parse(block);
            } catch (...) {
                // The outer canvas is put back on both paths, so later commands never draw into
                // the discarded canvas.
                cv_ = outer;
                throw;
            }
            cv_ = outer;
            fill ? outer->fill_off() : outer->pen_off();
            return;
        }
        // The tile is drawn by commands of the block in user units; the device scale set below
        // maps them onto the larger pixel grid.
        tile = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
        cairo_surface_set_device_scale(tile, scale, scale);
        cairo_t* tcr = cairo_create(tile);
        Canvas* outer = cv_;
        {
            Canvas inner(tcr, 1, true);
            cv_ = &inner;
            try {
                parse(block);
            } catch (...) {
                cv_ = outer;
                cairo_destroy(tcr);
                cairo_surface_destroy(tile);
                throw;
            }
            cv_ = outer;
        }
        cairo_destroy(tcr);
        cairo_surface_flush(tile);
    } else {
        // An empty image or one without pixels turns the pen or fill off instead of raising.
        const uint32_t* px = platform_image_source(img.get(), true);
        w = image_width(img.get());
        h = image_height(img.get());
        if (!px || w == 0 || h == 0) {
            fill ? cv_->fill_off() : cv_->pen_off();
            return;
        }
        // A side above 32767 raises draw-image on the image.
        if (w > 32767 || h > 32767) fire_error(Err::DrawImage, img.get());
        tile = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(w), int(h));
        unsigned char* dst = cairo_image_surface_get_data(tile);
        int stride = cairo_image_surface_get_stride(tile);
        // Rows are copied one by one because the cairo stride may be wider than w * 4 bytes; the
        // source rows are exactly w pixels long.
        for (uint32_t y = 0; y < h; ++y) std::memcpy(dst + size_t(y) * stride, px + size_t(y) * w, size_t(w) * 4);
        cairo_surface_mark_dirty(tile);
        tw = w;
        th = h;
    }
    cv_->pen_tile(fill, tile, tw, th, has_start, start, has_end, end, mode);
}

// ---- shape -------------------------------------------------------------------------------------------

void Parser::shape(Cursor& c, bool draw, bool nested) {
    // The guard makes a shape block that holds itself raise draw-infinite. Only the top level
    // begins a path, so nested blocks extend the same path.
    CycleGuard guard(c);
    Canvas& cv = *cv_;
    if (!nested) cv.path_begin();
    while (!c.done()) {
        const Cell* v = c.peek();
        uint32_t start = c.i;
        // The nested block is rooted and parsed with nested true: it neither begins a new path nor
        // draws it.
        if (v->is(T_BLOCK)) {
            Cell inner = *v;
            ++c.i;
            Rooted held(inner);
            Cursor sub(held.value);
            shape(sub, draw, true);
            continue;
        }
        if (v->is(T_SET_WORD)) {
            set_word(c);
            continue;
        }
        if (!v->is(T_WORD) && !v->is(T_LIT_WORD)) invalid(c, start);
        // A lit-word makes the command relative: points are offsets from the current point at the
        // command's start.
        bool rel = v->is(T_LIT_WORD);
        Kw k = keyword_of(v);
        ++c.i;
        // The base is taken once; hline adds it to x and vline to y, so 'hline 10 moves ten units
        // right of the current point.
        Point base = rel ? cv.path_current() : Point{0, 0};
        auto at = [&](Point p) { return Point{p.x + base.x, p.y + base.y}; };
        switch (k) {
        case Kw::Move:
            cv.path_move(at(need_point(c)));
            break;
        case Kw::Line: {
            std::vector<Point> p;
            points(c, p);
            if (p.empty()) invalid(c, c.i);
            // each line is a segment of its own: a relative one starts where the one before ended
            for (Point q : p) {
                Point from = rel ? cv.path_current() : Point{0, 0};
                cv.path_line(Point{q.x + from.x, q.y + from.y});
            }
            break;
        }
        case Kw::Hline: {
            double x = need_number(c);
            Point cur = cv.path_current();
            cv.path_line(Point{x + base.x, cur.y});
            break;
        }
        case Kw::Vline: {
            double y = need_number(c);
            Point cur = cv.path_current();
            cv.path_line(Point{cur.x, y + base.y});
            break;
        }
        case Kw::Arc: {
            Point end = need_point(c);
            double rx = need_number(c), ry = need_number(c), rot = need_number(c);
            bool sweep = false, large = false;
            // Sweep and large may come in either order, each at most once; any other word, or a
            // repeat, ends the loop and is left for the next shape command.
            for (int n = 0; n < 2; ++n) {
                const Cell* w = c.peek();
                Kw f = w && w->is(T_WORD) ? keyword_of(w) : Kw::None;
                if (f == Kw::Sweep && !sweep) sweep = true;
                else if (f == Kw::Large && !large) large = true;
                else break;
                ++c.i;
            }
            cv.path_arc(at(end), rx, ry, rot, sweep, large);
            break;
        }
        case Kw::Curve:
        case Kw::Curv:
        case Kw::Qcurve:
        case Kw::Qcurv: {
            std::vector<Point> p;
            points(c, p);
            // Curve takes 3 points per segment, curv and qcurve 2, qcurv 1. Six points for curve
            // make two segments (i goes 0, 3, 6); points after the last whole segment are consumed
            // without drawing.
            size_t need = k == Kw::Curve ? 3 : k == Kw::Qcurv ? 1 : 2;   // points per segment
            if (p.size() < need) invalid(c, c.i);
            size_t i = 0;
            while (i + need <= p.size()) {
                // each segment's points are relative to the current point at its start
                Point b = rel ? cv.path_current() : Point{0, 0};
                auto q = [&](size_t j) { return Point{p[j].x + b.x, p[j].y + b.y}; };
                // The current point and last control are read per segment, since each drawn
                // segment moves them.
                Point cur = cv.path_current(), last = cv.path_last_control();
                Point reflected = cv.path_was_curve() ? Point{2 * cur.x - last.x, 2 * cur.y - last.y} : cur;
                if (k == Kw::Curve) cv.path_curve(q(i), q(i + 1), q(i + 2));
                else if (k == Kw::Curv) cv.path_curve(reflected, q(i), q(i + 1));
                else if (k == Kw::Qcurve) cv.path_qcurve(q(i), q(i + 1));
                else cv.path_qcurve(reflected, q(i));
                i += need;
            }
            break;
        }
        case Kw::Close:
            cv.path_close();
            break;
        default:
            invalid(c, start);
        }
    }
    // Only the top level ends the path, and it draws only when asked: a clip leaves the path for
    // path_clip.
    if (!nested && draw) cv.path_draw();
}

// ---- text and images ---------------------------------------------------------------------------------

void Parser::text(Cursor& c) {
    Point at = need_point(c);
    const Cell* v = c.peek();
    if (!v || !(v->is(T_STRING) || v->is(T_OBJECT))) invalid(c, c.i);
    // A string is drawn as plain text; an object goes to rich_text_draw.
    if (v->is(T_STRING)) {
        std::string utf8 = text_utf8(v);
        ++c.i;
        cv_->text(at, utf8);
        return;
    }
    // The object is rooted before drawing, since rich text drawing may allocate and move the
    // block's buffer.
    Rooted face(*v);
    ++c.i;
    rich_text_draw(*cv_, at, face.get());
}

// After the image come optional destination points, an optional key colour, then border or crop
// with its origin and size.
void Parser::image(Cursor& c, uint32_t) {
    const Cell* v = c.peek();
    if (v && v->is(T_WORD)) v = word_get(v);
    if (!v || !v->is(T_IMAGE)) invalid(c, c.i);
    Rooted img(*v);
    ++c.i;
    std::vector<Point> dest;
    // Any number of points is consumed; only the first four are passed to the canvas.
    points(c, dest);
    if (color_cell(c.peek())) ++c.i;   // the key colour: accepted, not drawn
    bool crop = false;
    Point crop_at{}, crop_size{};
    if (c.peek() && c.peek()->is(T_WORD)) {
        Kw k = keyword_of(c.peek());
        // `border` is consumed and draws nothing.
        if (k == Kw::Border) ++c.i;
        else if (k == Kw::Crop) {
            ++c.i;
            crop_at = need_point(c);
            crop_size = need_point(c);
            crop = true;
        }
    }
    if (dest.size() > 4) dest.resize(4);
    uint32_t w = image_width(img.get()), h = image_height(img.get());
    if (w > 32767 || h > 32767) {
        cycles_reset();
        fire_error(Err::DrawImage, img.get());
    }
    const uint32_t* px = platform_image_source(img.get(), true);
    if (!px) return;   // an image without pixels draws nothing
    std::vector<uint32_t> copy;
    // When the source is the target image, pending cairo drawing is flushed into its pixels first,
    // so the copy shows the image as it was before this command.
    if (target_ && series_node(img.get()) == target_) {
        // an image drawn into itself: what it was before this command
        if (cairo_t* cr = cv_->cr()) cairo_surface_flush(cairo_get_target(cr));
        copy.assign(px, px + size_t(w) * h);
        px = copy.data();
    }
    // A false result from the canvas raises draw-image on the image, after the cycle stack is
    // cleared.
    if (!cv_->image(px, w, h, dest, crop, crop_at, crop_size)) {
        cycles_reset();
        fire_error(Err::DrawImage, img.get());
    }
}

} // namespace

// ---- rich text ---------------------------------------------------------------------------------------

namespace {

// UTF-8 byte offsets of 1-based character positions, clamped to the text.
uint32_t byte_at(const std::vector<uint32_t>& offsets, int64_t index) {
    // offsets holds one byte offset per character plus the end. For a two-character text with
    // offsets {0, 1, 3}, index 3 gives 3 (the end), and index 0 is clamped to 1 and gives 0.
    int64_t n = int64_t(offsets.size()) - 1;   // characters
    index = std::clamp<int64_t>(index, 1, n + 1);
    return offsets[size_t(index - 1)];
}

} // namespace

// A pair selects a range; every colour, family, size or style word after it applies to that range
// until the next pair. Before any pair the range is empty (0..0).
void parse_text_styles(PangoLayout* layout, const Cell* styles, const std::vector<uint32_t>& offsets) {
    Rooted block(*styles);
    Cursor c(block.value);
    // The layout's own list is copied, or a new one made, so changes build up in a separate list
    // that is set on the layout only after the whole block has parsed.
    PangoAttrList* list = pango_layout_get_attributes(layout);
    list = list ? pango_attr_list_copy(list) : pango_attr_list_new();
    uint32_t from = 0, to = 0;
    auto add = [&](PangoAttribute* a) {
        a->start_index = from;
        a->end_index = to;
        pango_attr_list_change(list, a);
    };
    // Unreferences the list on every exit, errors included; the layout takes its own reference
    // when the list is set, so the final unref leaves the list alive.
    struct ListGuard {
        PangoAttrList*& l;
        ~ListGuard() {
            if (l) pango_attr_list_unref(l);
        }
    } guard{list};
    while (!c.done()) {
        const Cell* v = c.peek();
        uint32_t at = c.i;
        ++c.i;
        if (v->is(T_PAIR)) {
            // For a five-character text, 3x10 gives characters 3 to 5 (end clamped to 6); a
            // negative length gives an empty range at the start.
            int64_t start = pair_x(v), length = pair_y(v);
            int64_t n = int64_t(offsets.size()) - 1;
            start = std::clamp<int64_t>(start, 1, n + 1);
            int64_t end = std::clamp<int64_t>(start + std::max<int64_t>(length, 0), start, n + 1);
            from = byte_at(offsets, start);
            to = byte_at(offsets, end);
        } else if (v->is(T_TUPLE)) {
            uint32_t rgba = tuple_color(v);
            // Each colour byte times 257 maps 0..255 onto 0..65535 (255 * 257 = 65535).
            add(pango_attr_foreground_new(uint16_t((rgba & 0xFF) * 257), uint16_t(((rgba >> 8) & 0xFF) * 257),
                                          uint16_t(((rgba >> 16) & 0xFF) * 257)));
            // The fourth byte is transparency: 0 adds no alpha, 64 gives an alpha of (255 - 64) *
            // 257 = 49087.
            if (rgba >> 24) add(pango_attr_foreground_alpha_new(uint16_t((255 - (rgba >> 24)) * 257)));
        } else if (v->is(T_STRING)) {
            std::string family = text_utf8(v);
            add(pango_attr_family_new(family.c_str()));
        } else if (v->is(T_INTEGER) || v->is(T_FLOAT)) {
            // The size is clamped to 0..10000 before scaling to Pango units.
            add(pango_attr_size_new(to_int(std::clamp(number_of(v), 0.0, 10000.0) * PANGO_SCALE)));
        } else if (v->is(T_WORD)) {
            // Bold and italic take no arguments; underline, strike and border each consume an
            // optional tuple and an optional lit-word after them, and border adds no attribute.
            Kw k = keyword_of(v);
            if (k == Kw::Bold) add(pango_attr_weight_new(PANGO_WEIGHT_BOLD));
            else if (k == Kw::Italic) add(pango_attr_style_new(PANGO_STYLE_ITALIC));
            else if (k == Kw::Underline || k == Kw::Strike || k == Kw::Border) {
                // an optional colour and style word, accepted and not drawn
                if (c.peek() && c.peek()->is(T_TUPLE)) ++c.i;
                if (c.peek() && c.peek()->is(T_LIT_WORD)) ++c.i;
                if (k == Kw::Underline) add(pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
                else if (k == Kw::Strike) add(pango_attr_strikethrough_new(TRUE));
            } else if (k == Kw::Backdrop) {
                const Cell* color = color_cell(c.peek());
                if (!color) invalid(c, c.i);
                uint32_t rgba = tuple_color(color);
                ++c.i;
                add(pango_attr_background_new(uint16_t((rgba & 0xFF) * 257), uint16_t(((rgba >> 8) & 0xFF) * 257),
                                              uint16_t(((rgba >> 16) & 0xFF) * 257)));
                if (rgba >> 24) add(pango_attr_background_alpha_new(uint16_t((255 - (rgba >> 24)) * 257)));
            } else {
                invalid(c, at);
            }
        } else {
            invalid(c, at);
        }
    }
    pango_layout_set_attributes(layout, list);
}

// Each call makes a fresh Parser, so combine_mode_ and the canvas pointer start anew for every
// drawing.
void parse_draw(Canvas& canvas, const Cell* commands, Node target_image) {
    Parser p(canvas, target_image);
    p.parse(*commands);
}

} // namespace kel
