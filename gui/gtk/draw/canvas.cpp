// The Draw backend on Cairo (see canvas.h).
#include "gui/gtk/draw/canvas.h"

#include "gui/gtk/text.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace kel {

namespace {

constexpr double k_pi = 3.14159265358979323846;

double radians(double degrees) { return degrees * k_pi / 180.0; }

bool invertible(const cairo_matrix_t& m) {
    // Inverts a copy, so the matrix itself is left untouched; Cairo reports failure for a matrix
    // whose determinant is zero, which is what marks a transformation that squeezes the plane
    // flat.
    cairo_matrix_t copy = m;
    return cairo_matrix_invert(&copy) == CAIRO_STATUS_SUCCESS;
}

// t applied first, then m: what a transformation added to those in force does.
cairo_matrix_t before(const cairo_matrix_t& t, const cairo_matrix_t& m) {
    cairo_matrix_t r;
    // cairo_matrix_multiply(r, a, b) gives a followed by b, so the argument order here matches the
    // name: the result maps a point through t, then through m.
    cairo_matrix_multiply(&r, &t, &m);
    return r;
}

// A transformation about a centre: -c, t, +c.
cairo_matrix_t about(const cairo_matrix_t& t, Point c) {
    // A centre at the origin needs no shift. Otherwise, for a 90° rotation about (10, 0), the
    // point (10, 0) goes to (0, 0), stays there under the rotation, and comes back to (10, 0): the
    // centre is the fixed point.
    if (c.x == 0 && c.y == 0) return t;
    cairo_matrix_t to, back;
    cairo_matrix_init_translate(&to, -c.x, -c.y);
    cairo_matrix_init_translate(&back, c.x, c.y);
    return before(before(to, t), back);
}

void add_stops(cairo_pattern_t* p, const std::vector<GradientStop>& stops) {
    // Offsets outside 0..1 are clamped, so a stop at 1.5 sits on the end of the gradient and one
    // at -0.2 on its start.
    for (const GradientStop& s : stops) {
        double r, g, b, a;
        color_rgba(s.color, &r, &g, &b, &a);
        cairo_pattern_add_color_stop_rgba(p, std::clamp(s.offset, 0.0, 1.0), r, g, b, a);
    }
}

void release(Paint& p) {
    // The pointer is cleared so a second release of the same paint does nothing; release pairs
    // with retain, which save() uses so that a saved state and the live one each own a reference.
    if (p.pattern) cairo_pattern_destroy(p.pattern);
    p.pattern = nullptr;
}

void retain(Paint& p) {
    // Only a gradient or tile paint holds a pattern; a plain colour has none, so there is nothing
    // to count.
    if (p.pattern) cairo_pattern_reference(p.pattern);
}

} // namespace

// A canvas may be made without a context: the drawing state is still kept and the path commands
// still track their points, but nothing reaches Cairo.
Canvas::Canvas(cairo_t* cr, double scale, bool grey_text) : cr_(cr), scale_(scale), grey_text_(grey_text) {
    cairo_matrix_init_identity(&st_.matrix);
    cairo_matrix_init_identity(&st_.pen.own);
    cairo_matrix_init_identity(&st_.fill.own);
    st_.pen.kind = 1;   // a black pen, no fill
    st_.pen.color = 0;
    cairo_matrix_init_identity(&base_);
    if (cr_) {
        cairo_save(cr_);   // the caller's state comes back at the end
        // The caller's matrix becomes base_, and every matrix the canvas sets afterwards is
        // composed after it, so drawing lands where the caller's transformation puts it.
        cairo_get_matrix(cr_, &base_);
        apply_matrix();
        cairo_set_miter_limit(cr_, 5.0);   // 10 against half the width
        cairo_set_line_join(cr_, CAIRO_LINE_JOIN_MITER);
        cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
        cairo_set_line_width(cr_, 1.0);
        cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
    }
}

Canvas::~Canvas() {
    while (!saved_.empty()) restore();
    release(st_.pen);
    release(st_.fill);
    if (cr_) {
        // The path is not part of what cairo_save keeps, so a half-built path would otherwise
        // survive into the caller's drawing.
        cairo_new_path(cr_);
        cairo_restore(cr_);
    }
}

// ---- state ---------------------------------------------------------------------------------------

void Canvas::apply_matrix() {
    if (!cr_) return;
    // With a matrix that cannot be inverted, the context keeps its previous matrix and only the
    // singular flag is set; text_item and the clip commands test that flag. Cairo would put the
    // context into an error state if given such a matrix. For example, a scale of (0, 1) makes the
    // matrix singular.
    st_.singular = !invertible(st_.matrix);
    if (st_.singular) return;
    cairo_matrix_t m = st_.matrix;
    cairo_matrix_t s;
    cairo_matrix_init_scale(&s, scale_, scale_);
    // A point goes through the canvas's own matrix, then the uniform scale, then the caller's
    // base. With scale_ 2 and a translation by (5, 0), the point (1, 1) becomes (6, 1), then (12,
    // 2), and then goes through base_.
    cairo_matrix_t full = before(before(m, s), base_);
    cairo_set_matrix(cr_, &full);
}

void Canvas::pen_color(uint32_t color) {
    // The text colour follows the pen unless the current font brings a colour of its own.
    if (!st_.font_color) st_.text_color = color;
    // Any gradient or tile the pen held is dropped, even while the pen is parked.
    release(st_.pen);
    st_.pen.color = color;
    // With a line width of 0 the pen stays off: only the kind it should take is parked, so that
    // the next non-zero width turns the colour pen back on.
    if (st_.width == 0) st_.parked_pen = 1;
    else st_.pen.kind = 1;
}

void Canvas::pen_off() {
    release(st_.pen);
    st_.pen.kind = 0;
    // -1 means nothing is parked, so giving a width again keeps the pen off.
    st_.parked_pen = -1;
}

void Canvas::fill_color(uint32_t color) {
    release(st_.fill);
    st_.fill.color = color;
    st_.fill.kind = 1;
}

void Canvas::fill_off() {
    release(st_.fill);
    st_.fill.kind = 0;
}

// Paint kinds used across the canvas: 0 off, 1 a plain colour, 2 a gradient placed in user
// coordinates, 3 a unit gradient fitted to each shape's box, 4 a tile.
void Canvas::pen_gradient(bool fill, GradientType type, const std::vector<GradientStop>& stops,
                          bool has_geometry, Point a, Point b, double radius, bool has_focal, Point focal,
                          Extend extend) {
    Paint& p = fill ? st_.fill : st_.pen;
    release(p);
    cairo_pattern_t* pattern;
    if (type == GradientType::Linear) {
        // Without geometry, the linear gradient runs along x from 0 to 1 and the radial one fills
        // the unit square from its centre; set_paint_source scales both to the shape's box.
        pattern = has_geometry ? cairo_pattern_create_linear(a.x, a.y, b.x, b.y)
                               : cairo_pattern_create_linear(0, 0, 1, 0);
    } else if (has_geometry) {
        // Without a focal point the gradient's inner circle sits at its centre a.
        Point f = has_focal ? focal : a;
        // A diamond is drawn as a radial gradient whose radius is half the larger side of the box
        // a..b; for a = (0, 0) and b = (40, 20) the radius is 20.
        if (type == GradientType::Diamond) radius = std::max(std::fabs(b.x - a.x), std::fabs(b.y - a.y)) / 2;
        pattern = cairo_pattern_create_radial(f.x, f.y, 0, a.x, a.y, radius);
    } else {
        pattern = cairo_pattern_create_radial(0.5, 0.5, 0, 0.5, 0.5, 0.5);
    }
    add_stops(pattern, stops);
    cairo_pattern_set_extend(pattern, extend == Extend::Repeat    ? CAIRO_EXTEND_REPEAT
                                      : extend == Extend::Reflect ? CAIRO_EXTEND_REFLECT
                                                                  : CAIRO_EXTEND_PAD);
    p.pattern = pattern;
    p.gradient = type;
    // A new gradient starts without any transformation of its own; rotate, scale and the like then
    // combine into p.own.
    cairo_matrix_init_identity(&p.own);
    int kind = has_geometry ? 2 : 3;
    // As with pen_color, a pen set while the width is 0 is parked rather than made active; a fill
    // is never parked.
    if (!fill && st_.width == 0) st_.parked_pen = kind;
    else p.kind = kind;
}

void Canvas::pen_gradient_at(bool fill, GradientType type, Point start, double from, double to,
                             double angle, double sx, double sy, const std::vector<GradientStop>& stops) {
    Paint& p = fill ? st_.fill : st_.pen;
    release(p);
    // The linear gradient runs along the x axis from `from` to `to`; the radial one is two circles
    // at the origin, with both radii clamped to be at least 0.
    cairo_pattern_t* pattern = type == GradientType::Linear
                                   ? cairo_pattern_create_linear(from, 0, to, 0)
                                   : cairo_pattern_create_radial(0, 0, std::max(from, 0.0), 0, 0, std::max(to, 0.0));
    add_stops(pattern, stops);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    // the brush: scaled, rotated, then moved to the start point
    cairo_matrix_t s, r, t;
    cairo_matrix_init_scale(&s, sx, sy);
    cairo_matrix_init_rotate(&r, radians(angle));
    cairo_matrix_init_translate(&t, start.x, start.y);
    // The brush is scaled, then rotated, then moved. For a start of (100, 50), an angle of 90 and
    // from 0 to 10, the gradient's axis (0, 0)..(10, 0) turns to (0, 0)..(0, 10) and lands on
    // (100, 50)..(100, 60), running downwards.
    p.own = before(before(s, r), t);
    p.pattern = pattern;
    p.gradient = type;
    if (!fill && st_.width == 0) st_.parked_pen = 2;
    else p.kind = 2;
}

void Canvas::pen_tile(bool fill, cairo_surface_t* tile, double w, double h, bool has_start, Point start,
                      bool has_end, Point end, TileMode mode) {
    Paint& p = fill ? st_.fill : st_.pen;
    release(p);
    // the source rectangle: from the start (0x0) to the end (at most the tile's size)
    double x0 = has_start ? std::clamp(start.x, 0.0, w) : 0, y0 = has_start ? std::clamp(start.y, 0.0, h) : 0;
    double x1 = has_end ? std::clamp(end.x, 0.0, w) : w, y1 = has_end ? std::clamp(end.y, 0.0, h) : h;
    // A source rectangle that clamps to nothing turns the paint off instead of leaving an empty
    // pattern.
    if (x1 <= x0 || y1 <= y0) {
        cairo_surface_destroy(tile);
        p.kind = 0;
        return;
    }
    double sx, sy;
    cairo_surface_get_device_scale(tile, &sx, &sy);
    // The rectangle is given in the tile's device pixels, so the user-unit corners are multiplied
    // by the tile's device scale.
    cairo_surface_t* part = cairo_surface_create_for_rectangle(tile, x0 * sx, y0 * sy, (x1 - x0) * sx, (y1 - y0) * sy);
    cairo_surface_destroy(tile);
    double pw = x1 - x0, ph = y1 - y0;
    cairo_pattern_t* pattern;
    if (mode == TileMode::FlipX || mode == TileMode::FlipY) {
        // a mirrored tile: the part and its mirror side by side, repeated
        bool fx = mode == TileMode::FlipX;
        // iw and ih are the part's size in device pixels, rounded up. The doubled surface must
        // stay within 2^26 pixels.
        int iw = to_int(std::ceil(pw * sx)), ih = to_int(std::ceil(ph * sy));
        if (int64_t(iw) * ih * 2 > (int64_t(1) << 26)) {   // a tile beyond any screen
            cairo_surface_destroy(part);
            p.kind = 0;
            return;
        }
        cairo_surface_t* twice = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, fx ? 2 * iw : iw, fx ? ih : 2 * ih);
        cairo_t* t = cairo_create(twice);
        cairo_set_source_surface(t, part, 0, 0);
        cairo_paint(t);
        // Moving to twice the width and then flipping x maps 0..iw onto 2iw..iw, so the second
        // copy fills the right half as a mirror image of the first; FlipY does the same downwards.
        cairo_translate(t, fx ? 2 * iw : 0, fx ? 0 : 2 * ih);
        cairo_scale(t, fx ? -1 : 1, fx ? 1 : -1);
        cairo_set_source_surface(t, part, 0, 0);
        cairo_paint(t);
        cairo_destroy(t);
        cairo_surface_set_device_scale(twice, sx, sy);
        pattern = cairo_pattern_create_for_surface(twice);
        cairo_surface_destroy(twice);
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
    } else {
        pattern = cairo_pattern_create_for_surface(part);
        // Cairo's reflect mirrors in both directions at once, which gives FlipXY directly; Clamp
        // repeats the edge pixels; any other mode repeats the part as it is.
        cairo_pattern_set_extend(pattern, mode == TileMode::FlipXY ? CAIRO_EXTEND_REFLECT
                                          : mode == TileMode::Clamp ? CAIRO_EXTEND_PAD
                                                                    : CAIRO_EXTEND_REPEAT);
    }
    cairo_surface_destroy(part);
    p.pattern = pattern;
    // The tile's size is kept in user units, the size of the source rectangle.
    p.tile_w = pw;
    p.tile_h = ph;
    cairo_matrix_init_identity(&p.own);
    if (!fill && st_.width == 0) st_.parked_pen = 4;
    else p.kind = 4;
}

void Canvas::line_width(double width) {
    // Setting the same width again returns early. Otherwise a second 0 would park the pen kind
    // that the first 0 had already set to off, and the pen would be lost.
    if (width == st_.width) return;
    if (width == 0) {
        // The pen's kind is parked and the pen turned off. For example, a gradient pen (kind 2) at
        // width 0 parks 2, and the next width of 1 brings kind 2 back.
        st_.parked_pen = st_.pen.kind;
        st_.pen.kind = 0;
    } else if (st_.width == 0) {
        if (st_.parked_pen >= 0) st_.pen.kind = st_.parked_pen;
        st_.parked_pen = -1;
    }
    st_.width = width;
}

void Canvas::line_join(int join) { st_.join = join; }
void Canvas::line_cap(int cap) { st_.cap = cap; }
// Dashes are kept as given; stroke_setup checks them and scales them by the width each time a
// shape is stroked.
void Canvas::line_pattern(const std::vector<double>& dashes) { st_.dashes = dashes; }
void Canvas::anti_alias(bool on) { st_.antialias = on; }

void Canvas::font(const Cell* font) {
    // The description is freed with Pango's own call when the last holder lets it go.
    st_.font.reset(text_font_description(font), pango_font_description_free);
    FontExtras x = text_font_extras(font);
    st_.font_extras = x;
    st_.font_color = x.has_color;
    // A font without a colour hands the text colour back to the pen's colour.
    st_.text_color = x.has_color ? x.color : st_.pen.color;
}

// ---- transformations -------------------------------------------------------------------------------

void Canvas::combine(int target, const cairo_matrix_t& t) {
    // Target 0 is the canvas's matrix, 1 the pen's paint and any other value the fill's paint. The
    // new transformation is applied before those already in force, so the one called last acts
    // first on the coordinates, as with Cairo's own cairo_transform.
    if (target == 0) {
        st_.matrix = before(t, st_.matrix);
        apply_matrix();
        return;
    }
    Paint& p = target == 1 ? st_.pen : st_.fill;
    // A plain colour has nothing to transform, so only gradients and tiles (kind 2 and above) take
    // a transformation of their own.
    if (p.kind > 1) p.own = before(t, p.own);
}

void Canvas::rotate(int target, double degrees, Point centre) {
    cairo_matrix_t r;
    cairo_matrix_init_rotate(&r, radians(degrees));
    combine(target, about(r, centre));
}

void Canvas::scale(int target, double sx, double sy, Point centre) {
    cairo_matrix_t s;
    cairo_matrix_init_scale(&s, sx, sy);
    combine(target, about(s, centre));
}

void Canvas::translate(int target, Point by) {
    cairo_matrix_t t;
    cairo_matrix_init_translate(&t, by.x, by.y);
    combine(target, t);
}

void Canvas::skew(int target, double ax, double ay, Point centre) {
    cairo_matrix_t k;
    // The skew gives x' = x + tan(ax)·y and y' = tan(ay)·x + y; with ax = 45, the point (0, 10)
    // goes to (10, 10).
    cairo_matrix_init(&k, 1, std::tan(radians(ay)), std::tan(radians(ax)), 1, 0, 0);
    combine(target, about(k, centre));
}

void Canvas::transform(int target, Point centre, double degrees, double sx, double sy, Point by) {
    cairo_matrix_t r, s, t;
    cairo_matrix_init_rotate(&r, radians(degrees));
    cairo_matrix_init_scale(&s, sx, sy);
    cairo_matrix_init_translate(&t, by.x, by.y);
    // A point is rotated about the centre, then scaled about the same centre, then moved by `by`.
    combine(target, before(before(about(r, centre), about(s, centre)), t));
}

void Canvas::matrix(int target, const double m[6]) {
    cairo_matrix_t t;
    // The six numbers are taken in Cairo's order: xx, yx, xy, yy, x0, y0.
    cairo_matrix_init(&t, m[0], m[1], m[2], m[3], m[4], m[5]);
    combine(target, t);
}

void Canvas::reset_matrix(int target) {
    if (target == 0) {
        cairo_matrix_init_identity(&st_.matrix);
        apply_matrix();
        return;
    }
    Paint& p = target == 1 ? st_.pen : st_.fill;
    if (p.kind > 1) cairo_matrix_init_identity(&p.own);
}

void Canvas::invert_matrix(int target) {
    cairo_matrix_t* m = target == 0 ? &st_.matrix : target == 1 ? &st_.pen.own : &st_.fill.own;
    // Plain-colour paints have no matrix to invert, so the call does nothing for them.
    if (target != 0 && (target == 1 ? st_.pen.kind : st_.fill.kind) <= 1) return;
    cairo_matrix_t copy = *m;
    // A matrix that cannot be inverted is left as it is.
    if (cairo_matrix_invert(&copy) == CAIRO_STATUS_SUCCESS) *m = copy;
    if (target == 0) apply_matrix();
}

// ---- painting ----------------------------------------------------------------------------------------

void Canvas::set_paint_source(const Paint& p, double x0, double y0, double x1, double y1) {
    // x0..x1 and y0..y1 are the shape's box in user coordinates, from path_bbox; only kinds 3 and
    // 4 use it.
    if (p.kind == 1) {
        double r, g, b, a;
        color_rgba(p.color, &r, &g, &b, &a);
        cairo_set_source_rgba(cr_, r, g, b, a);
        return;
    }
    cairo_matrix_t to_user = p.own;
    if (p.kind == 3) {
        // fitted to the shape's box: the unit gradient scaled to the box, the brush's own
        // transformation, then moved to the box's top-left corner
        double w = std::max(x1 - x0, 1e-6), h = std::max(y1 - y0, 1e-6);
        cairo_matrix_t s, t;
        cairo_matrix_init_scale(&s, w, h);
        cairo_matrix_init_translate(&t, x0, y0);
        to_user = before(before(s, p.own), t);
    } else if (p.kind == 4) {
        cairo_matrix_t t;
        cairo_matrix_init_translate(&t, x0, y0);
        // A tile starts at the shape's top-left corner rather than at the origin.
        to_user = before(p.own, t);
    }
    cairo_matrix_t inverse = to_user;
    if (cairo_matrix_invert(&inverse) != CAIRO_STATUS_SUCCESS) {
        cairo_set_source_rgba(cr_, 0, 0, 0, 0);   // a brush squeezed flat paints nothing
        return;
    }
    // A Cairo pattern matrix maps user space to pattern space, hence the inverse. The pattern is
    // shared with any saved state, so its matrix is set anew before each use.
    cairo_pattern_set_matrix(p.pattern, &inverse);
    cairo_set_source(cr_, p.pattern);
}

void Canvas::stroke_setup() {
    cairo_set_line_width(cr_, st_.width);
    static const cairo_line_join_t joins[] = {CAIRO_LINE_JOIN_MITER, CAIRO_LINE_JOIN_BEVEL,
                                              CAIRO_LINE_JOIN_ROUND, CAIRO_LINE_JOIN_MITER};
    static const cairo_line_cap_t caps[] = {CAIRO_LINE_CAP_BUTT, CAIRO_LINE_CAP_SQUARE, CAIRO_LINE_CAP_ROUND};
    cairo_set_line_join(cr_, joins[st_.join & 3]);
    cairo_set_line_cap(cr_, caps[std::clamp(st_.cap, 0, 2)]);
    bool valid = !st_.dashes.empty();
    double sum = 0;
    for (double d : st_.dashes) {
        // A dash that is negative, NaN or infinite makes the whole pattern unusable; so does a
        // pattern whose dashes add up to 0.
        if (!(d >= 0) || !std::isfinite(d)) valid = false;
        sum += d;
    }
    if (valid && sum > 0) {
        std::vector<double> lengths(st_.dashes.size());
        // Dashes are multiples of the line width: {2, 1} at width 3 gives 6 on and 3 off.
        for (size_t i = 0; i < lengths.size(); ++i) lengths[i] = st_.dashes[i] * st_.width;
        cairo_set_dash(cr_, lengths.data(), int(lengths.size()), 0);
    } else {
        cairo_set_dash(cr_, nullptr, 0, 0);   // no dashes, or a pattern that cannot be drawn: solid
    }
}

void Canvas::path_bbox(double* x0, double* y0, double* x1, double* y1, bool) {
    // The extents are those of the path alone in user coordinates, without the stroke's width; the
    // flag is not used.
    cairo_path_extents(cr_, x0, y0, x1, y1);
}

// Fills then strokes the path on the context, then clears it.
void Canvas::fill_and_stroke(bool fill, bool stroke) {
    cairo_set_antialias(cr_, st_.antialias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
    double x0, y0, x1, y1;
    // The box is taken once, before filling, so a fitted fill and a fitted pen both use the same
    // box.
    path_bbox(&x0, &y0, &x1, &y1, false);
    if (fill && st_.fill.kind) {
        set_paint_source(st_.fill, x0, y0, x1, y1);
        // The preserving calls keep the path for the stroke; the path is cleared only at the end.
        cairo_fill_preserve(cr_);
    }
    if (stroke && st_.pen.kind) {
        stroke_setup();
        set_paint_source(st_.pen, x0, y0, x1, y1);
        cairo_stroke_preserve(cr_);
    }
    cairo_new_path(cr_);
}

// ---- shapes ----------------------------------------------------------------------------------------

void Canvas::line(const std::vector<Point>& points) {
    // points must hold at least one point. With more than two points the open line is also filled,
    // and Cairo closes it implicitly for the fill.
    if (!can_draw()) return;
    cairo_new_path(cr_);
    cairo_move_to(cr_, points[0].x, points[0].y);
    for (size_t i = 1; i < points.size(); ++i) cairo_line_to(cr_, points[i].x, points[i].y);
    fill_and_stroke(points.size() > 2, true);
}

void Canvas::polygon(const std::vector<Point>& points) {
    if (!can_draw()) return;
    cairo_new_path(cr_);
    cairo_move_to(cr_, points[0].x, points[0].y);
    for (size_t i = 1; i < points.size(); ++i) cairo_line_to(cr_, points[i].x, points[i].y);
    // Closing makes the stroke join the last point back to the first with a proper join.
    cairo_close_path(cr_);
    fill_and_stroke(true, true);
}

void Canvas::box(Point a, Point b, double radius) {
    if (!can_draw()) return;
    double x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    double x1 = std::max(a.x, b.x), y1 = std::max(a.y, b.y);
    cairo_new_path(cr_);
    // The radius's sign is ignored and the radius is limited to half the shorter side: a 100 × 40
    // box with radius 30 gets corners of radius 20.
    double r = std::min({std::fabs(radius), (x1 - x0) / 2, (y1 - y0) / 2});
    if (radius != 0 && r > 0) {
        cairo_new_sub_path(cr_);
        // The four arcs run clockwise from the top-right corner, and each one's start joins the
        // previous one with a straight edge.
        cairo_arc(cr_, x1 - r, y0 + r, r, -k_pi / 2, 0);
        cairo_arc(cr_, x1 - r, y1 - r, r, 0, k_pi / 2);
        cairo_arc(cr_, x0 + r, y1 - r, r, k_pi / 2, k_pi);
        cairo_arc(cr_, x0 + r, y0 + r, r, k_pi, 3 * k_pi / 2);
        cairo_close_path(cr_);
    } else {
        cairo_rectangle(cr_, x0, y0, x1 - x0, y1 - y0);
    }
    // Shadows are drawn from the path before the shape is filled, so the shape covers them;
    // draw_shadows leaves the path on the context.
    if (!st_.shadows.empty()) draw_shadows();
    fill_and_stroke(true, true);
}

void Canvas::circle(Point centre, double rx, double ry) {
    if (!can_draw()) return;
    cairo_new_path(cr_);
    if (rx >= 1e-6 && ry >= 1e-6) {   // a smaller radius would make a flat matrix
        // Cairo keeps the path in device space, so the scaled unit circle keeps its elliptical
        // shape after the restore, and the scale affects nothing else.
        cairo_save(cr_);
        cairo_translate(cr_, centre.x, centre.y);
        cairo_scale(cr_, rx, ry);
        cairo_arc(cr_, 0, 0, 1, 0, 2 * k_pi);
        cairo_close_path(cr_);
        cairo_restore(cr_);
    } else {
        // a flat ellipse is its axis
        cairo_move_to(cr_, centre.x - std::fabs(rx), centre.y - std::fabs(ry));
        cairo_line_to(cr_, centre.x + std::fabs(rx), centre.y + std::fabs(ry));
    }
    if (!st_.shadows.empty()) draw_shadows();
    fill_and_stroke(true, true);
}

void Canvas::ellipse(Point top_left, Point size) {
    // Halving the size gives the centre, and fabs makes a negative size mirror into the same
    // ellipse.
    circle(Point{top_left.x + size.x / 2, top_left.y + size.y / 2}, std::fabs(size.x / 2), std::fabs(size.y / 2));
}

void Canvas::arc(Point centre, Point radii, double start, double sweep, bool closed) {
    if (!can_draw()) return;
    double rx = radii.x, ry = radii.y;
    float a0 = float(radians(start)), s = float(radians(sweep));
    cairo_new_path(cr_);
    // Radii this small produce nothing: the path is left empty and nothing is filled, stroked or
    // shadowed.
    if (!(rx >= 1e-6 && ry >= 1e-6)) return;
    // the parameter of the ellipse's point at a polar angle
    auto param = [&](double a) { return rx == ry ? a : std::atan2(std::sin(a) * rx, std::cos(a) * ry); };
    cairo_save(cr_);
    cairo_translate(cr_, centre.x, centre.y);
    cairo_scale(cr_, rx, ry);
    if (sweep >= 359.999 || sweep <= -359.999) {
        cairo_arc(cr_, 0, 0, 1, 0, 2 * k_pi);
        cairo_close_path(cr_);
    } else {
        double t0 = param(a0), t1 = param(double(a0) + s);
        // A closed arc starts at the centre, which makes it a pie slice.
        if (closed) cairo_move_to(cr_, 0, 0);
        if (s >= 0) {
            while (t1 < t0) t1 += 2 * k_pi;
            if (sweep >= 180 && t1 - t0 < k_pi) t1 += 2 * k_pi;
            cairo_arc(cr_, 0, 0, 1, t0, t1);
        } else {
            while (t1 > t0) t1 -= 2 * k_pi;
            if (sweep <= -180 && t0 - t1 < k_pi) t1 -= 2 * k_pi;
            cairo_arc_negative(cr_, 0, 0, 1, t0, t1);
        }
        if (closed) cairo_close_path(cr_);
    }
    cairo_restore(cr_);
    // Only a closed slice or a full ellipse is filled; an open arc is only stroked.
    fill_and_stroke(closed || sweep >= 359.999 || sweep <= -359.999, true);
}

void Canvas::curve(const std::vector<Point>& p) {
    if (!can_draw()) return;
    cairo_new_path(cr_);
    cairo_move_to(cr_, p[0].x, p[0].y);
    // Four points make a cubic curve. With three, the quadratic curve is raised to a cubic one
    // with controls two thirds of the way towards the middle point: for (0, 0), (3, 3) and (6, 0)
    // the controls are (2, 2) and (4, 2).
    if (p.size() == 4) {
        cairo_curve_to(cr_, p[1].x, p[1].y, p[2].x, p[2].y, p[3].x, p[3].y);
    } else {
        cairo_curve_to(cr_, (p[0].x + 2 * p[1].x) / 3, (p[0].y + 2 * p[1].y) / 3, (p[2].x + 2 * p[1].x) / 3,
                       (p[2].y + 2 * p[1].y) / 3, p[2].x, p[2].y);
    }
    // A curve is stroked and never filled.
    fill_and_stroke(false, true);
}

void Canvas::spline(const std::vector<Point>& p, bool closed) {
    if (!can_draw()) return;
    // Two points make a straight line; otherwise the code needs at least three.
    if (p.size() == 2) return line(p);
    size_t n = p.size();
    cairo_new_path(cr_);
    cairo_move_to(cr_, p[0].x, p[0].y);
    auto segment = [&](Point p0, Point p1, Point p2, Point p3) {
        // Each segment is a Catmull-Rom piece from p1 to p2, drawn as 25 straight steps at t =
        // 0.04 .. 1.0; f returns b at t = 0 and c at t = 1.
        for (int k = 1; k <= 25; ++k) {
            double t = k * 0.04, t2 = t * t, t3 = t2 * t;
            auto f = [&](double a, double b, double c, double d) {
                return 0.5 * (2 * b + (c - a) * t + (2 * a - 5 * b + 4 * c - d) * t2 + (3 * (b - c) + d - a) * t3);
            };
            cairo_line_to(cr_, f(p0.x, p1.x, p2.x, p3.x), f(p0.y, p1.y, p2.y, p3.y));
        }
    };
    // The first segment runs from p[0] to p[1]. An open spline uses p[0] as its own predecessor
    // there, and a closed one uses the last point.
    segment(closed ? p[n - 1] : p[0], p[0], p[1], p[2]);
    for (size_t i = 0; i + 3 < n; ++i) segment(p[i], p[i + 1], p[i + 2], p[i + 3]);
    if (closed) {
        segment(p[n - 3], p[n - 2], p[n - 1], p[0]);
        segment(p[n - 2], p[n - 1], p[0], p[1]);
        cairo_close_path(cr_);
    } else {
        // The open end repeats the last point as its successor, so the final segment from p[n-2]
        // ends exactly on p[n-1].
        segment(p[n - 3], p[n - 2], p[n - 1], p[n - 1]);
    }
    fill_and_stroke(true, true);
}

void Canvas::text(Point at, const std::string& utf8) {
    if (!can_draw()) return;
    // The layout uses the canvas's current font and extras; the text is placed at `at` without a
    // box behind it.
    PangoLayout* layout = text_layout_of(utf8);
    if (!layout) return;
    text_layout(at, layout, false, 0, Point{0, 0});
    g_object_unref(layout);
}

PangoLayout* Canvas::text_layout_of(const std::string& utf8) {
    return text_layout_with(utf8, st_.font.get(), st_.font_extras);
}

namespace {

// Shows a line of glyphs from the current point as the renderer of a layout shows a run of them
// (placed on the baseline from the current point, in the run's font, in the foreground attribute
// when there is one, else in the source) with the same arithmetic, so the glyphs land on the
// same pixels. (Pango's own call for a glyph string keeps a shared renderer's alpha from the last
// layout it drew.)
void glyph_line_show(cairo_t* cr, const GlyphLine& line) {
    cairo_scaled_font_t* font = pango_cairo_font_get_scaled_font(reinterpret_cast<PangoCairoFont*>(line.font));
    if (!font || cairo_scaled_font_status(font) != CAIRO_STATUS_SUCCESS) return;
    double x0, y0;
    cairo_get_current_point(cr, &x0, &y0);
    double base_x = x0, base_y = y0 + double(line.baseline) / PANGO_SCALE;
    // Up to 256 glyphs are placed in an array on the stack; longer lines use the heap.
    constexpr int STACK = 256;
    cairo_glyph_t stack[STACK];
    std::vector<cairo_glyph_t> heap;
    cairo_glyph_t* out = stack;
    if (line.glyphs->num_glyphs > STACK) {
        heap.resize(size_t(line.glyphs->num_glyphs));
        out = heap.data();
    }
    int count = 0, x_position = 0;
    for (int i = 0; i < line.glyphs->num_glyphs; ++i) {
        const PangoGlyphInfo& gi = line.glyphs->glyphs[i];
        // Empty glyphs are not shown, but their width still moves the position on.
        if (gi.glyph != PANGO_GLYPH_EMPTY) {
            out[count].index = gi.glyph;
            out[count].x = base_x + double(x_position + gi.geometry.x_offset) / PANGO_SCALE;
            out[count].y = gi.geometry.y_offset == 0 ? base_y : base_y + double(gi.geometry.y_offset) / PANGO_SCALE;
            ++count;
        }
        x_position += gi.geometry.width;
    }
    cairo_save(cr);
    if (line.has_fg)
        cairo_set_source_rgba(cr, line.fg[0] / 65535., line.fg[1] / 65535., line.fg[2] / 65535.,
                              line.fg_alpha ? line.fg_alpha / 65535. : 1.);
    cairo_set_scaled_font(cr, font);
    cairo_show_glyphs(cr, out, count);
    cairo_restore(cr);
}

} // namespace

void text_item_draw(cairo_t* cr, const TextItem& item, const std::function<void(double, double, double, double)>& paint) {
    // The item's matrix goes on top of the context's current one; callers set that to base_ first.
    cairo_save(cr);
    cairo_transform(cr, &item.matrix);
    double r, g, b, a;
    if (item.has_box) {
        color_rgba(item.box_color, &r, &g, &b, &a);
        cairo_set_source_rgba(cr, r, g, b, a);
        // The box starts at the item's position without the shift, and is filled beneath the text.
        cairo_rectangle(cr, item.at.x, item.at.y, item.box.x, item.box.y);
        cairo_fill(cr);
    }
    double x = item.at.x + item.shift.x, y = item.at.y + item.shift.y;
    if (paint) {
        int ink[4], logical[4];
        text_item_extents(item, ink, logical);
        // The callback receives the text's logical box in the item's coordinates, converted from
        // Pango units; it is expected to set the source.
        paint(x + double(logical[0]) / PANGO_SCALE, y + double(logical[1]) / PANGO_SCALE,
              x + double(logical[0] + logical[2]) / PANGO_SCALE, y + double(logical[1] + logical[3]) / PANGO_SCALE);
    } else {
        color_rgba(item.color, &r, &g, &b, &a);
        cairo_set_source_rgba(cr, r, g, b, a);
    }
    cairo_font_options_t* options = cairo_font_options_create();
    // Hinting is turned off so glyph positions scale smoothly with the matrix rather than snapping
    // to pixels; grey items use greyscale instead of subpixel antialiasing.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(options, item.grey ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_SUBPIXEL);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
    cairo_move_to(cr, x, y);
    if (item.layout) {
        pango_cairo_show_layout(cr, item.layout);
    } else if (item.glyphs) {
        glyph_line_show(cr, *item.glyphs);
    }
    cairo_new_path(cr);
    cairo_restore(cr);
}

void glyph_line_unref(GlyphLine* line) {
    // A null line is accepted. The glyphs and the font reference are freed only when the last
    // holder lets go.
    if (!line || --line->refs > 0) return;
    if (line->glyphs) pango_glyph_string_free(line->glyphs);
    if (line->font) g_object_unref(line->font);
    delete line;
}

bool glyph_lines_same(const GlyphLine* a, const GlyphLine* b) {
    if (a == b) return true;
    // The hash and the scalar fields reject most different lines before any glyph is compared.
    if (!a || !b || a->hash != b->hash || a->font != b->font || a->baseline != b->baseline ||
        a->has_fg != b->has_fg || a->fg_alpha != b->fg_alpha || a->glyphs->num_glyphs != b->glyphs->num_glyphs)
        return false;
    // The foreground colour counts only when the line has one.
    if (a->has_fg && (a->fg[0] != b->fg[0] || a->fg[1] != b->fg[1] || a->fg[2] != b->fg[2])) return false;
    for (int i = 0; i < a->glyphs->num_glyphs; ++i) {
        const PangoGlyphInfo &g = a->glyphs->glyphs[i], &h = b->glyphs->glyphs[i];
        if (g.glyph != h.glyph || g.geometry.width != h.geometry.width || g.geometry.x_offset != h.geometry.x_offset ||
            g.geometry.y_offset != h.geometry.y_offset)
            return false;
    }
    return true;
}

void text_item_hold(const TextItem& item) {
    // Each recorded copy of an item holds its own reference to the layout and the glyph line;
    // text_item_release gives both back.
    if (item.layout) g_object_ref(item.layout);
    if (item.glyphs) ++item.glyphs->refs;
}

void text_item_release(const TextItem& item) {
    if (item.layout) g_object_unref(item.layout);
    glyph_line_unref(item.glyphs);
}

void text_item_extents(const TextItem& item, int ink[4], int logical[4]) {
    // Extents are in Pango units; an item with neither a layout nor glyphs reports all zeros.
    if (item.layout) {
        PangoRectangle i, l;
        pango_layout_get_extents(item.layout, &i, &l);
        ink[0] = i.x, ink[1] = i.y, ink[2] = i.width, ink[3] = i.height;
        logical[0] = l.x, logical[1] = l.y, logical[2] = l.width, logical[3] = l.height;
    } else if (item.glyphs) {
        std::copy(item.glyphs->ink, item.glyphs->ink + 4, ink);
        std::copy(item.glyphs->logical, item.glyphs->logical + 4, logical);
    } else {
        std::fill(ink, ink + 4, 0);
        std::fill(logical, logical + 4, 0);
    }
}

bool text_items_alike(const TextItem& a, const TextItem& b) {
    const cairo_matrix_t &m = a.matrix, &n = b.matrix;
    // Layouts are compared by pointer; the box's colour and size count only when there is a box.
    return a.layout == b.layout && glyph_lines_same(a.glyphs, b.glyphs) && a.color == b.color &&
           a.has_box == b.has_box && a.grey == b.grey &&
           (!a.has_box || (a.box_color == b.box_color && a.box.x == b.box.x && a.box.y == b.box.y)) &&
           a.at.x == b.at.x && a.shift.x == b.shift.x && a.shift.y == b.shift.y && m.xx == n.xx && m.yx == n.yx &&
           m.xy == n.xy && m.yy == n.yy && m.x0 == n.x0 &&
           m.y0 == n.y0;
}

bool Canvas::clipped() const {
    // save() resets the clip count for each level, so the clips are searched through every saved
    // level as well.
    if (st_.clips) return true;
    for (const DrawState& s : saved_)
        if (s.clips) return true;
    return false;
}

void Canvas::spill() {
    std::vector<TextItem>* items = record_;
    // The list is detached first, so that any text drawn from here on is drawn at once rather than
    // recorded.
    record_ = nullptr;
    for (TextItem& item : *items) {
        if (cr_) {
            // the item's matrix goes after the context's own, as when it was recorded
            cairo_save(cr_);
            // A recorded matrix already holds the canvas matrix and the scale, so it is drawn
            // under the caller's base alone, as in text_item.
            cairo_set_matrix(cr_, &base_);
            text_item_draw(cr_, item);
            cairo_restore(cr_);
        }
        text_item_release(item);
    }
    // The list is emptied but stays with its owner, and each item's references have been given
    // back.
    items->clear();
}

void Canvas::text_layout(Point at, PangoLayout* layout, bool has_box_color, uint32_t box_color, Point box,
                         Point shift) {
    // The colour and matrix left at zero here are filled in by text_item.
    text_item({layout, cairo_matrix_t{}, at, 0, has_box_color, box_color, box, grey_text_, shift});
}

void Canvas::text_glyphs(Point at, GlyphLine* line, bool has_box_color, uint32_t box_color, Point box, Point shift) {
    text_item({nullptr, cairo_matrix_t{}, at, 0, has_box_color, box_color, box, grey_text_, shift, line});
}

// Records or draws a text: the item's matrix and colour are the canvas's own.
void Canvas::text_item(TextItem item) {
    // text whose colour follows a gradient or pattern pen is painted with that pen, fitted to
    // the text as a shape is: such text is drawn now, never kept as a recorded item
    bool pen_paint = !st_.font_color && st_.pen.kind >= 2 && st_.pen.pattern;
    item.color = st_.text_color;
    // Text is kept for later only when there is a list to keep it in and a context, the matrix is
    // not flat, no clip is in force at any level, and the text does not take the pen's paint. The
    // kept items are drawn later without any clip, so clipped text must be drawn now.
    if (record_ && cr_ && !st_.singular && !clipped() && !pen_paint) {
        cairo_matrix_t s;
        cairo_matrix_init_scale(&s, scale_, scale_);
        item.matrix = before(st_.matrix, s);
        text_item_hold(item);
        record_->push_back(item);
        return;
    }
    if (!can_draw()) return;
    cairo_matrix_t s;
    cairo_matrix_init_scale(&s, scale_, scale_);
    item.matrix = before(st_.matrix, s);
    cairo_save(cr_);
    cairo_set_matrix(cr_, &base_);
    // The callback fits the pen's gradient or tile to the text's logical box, as a shape's paint
    // is fitted to the shape's box.
    if (pen_paint) text_item_draw(cr_, item, [&](double x0, double y0, double x1, double y1) {
        set_paint_source(st_.pen, x0, y0, x1, y1);
    });
    else text_item_draw(cr_, item);
    cairo_restore(cr_);
}

bool Canvas::image(const uint32_t* pixels, uint32_t w, uint32_t h, const std::vector<Point>& points, bool crop,
                   Point crop_at, Point crop_size) {
    // false only for an image too large for Cairo's sizes; every other case returns true,
    // including when nothing is drawn.
    if (w > 32767 || h > 32767) return false;
    if (!can_draw() || w == 0 || h == 0) return true;
    double sx = 0, sy = 0, sw = w, sh = h;   // the source rectangle
    Point at = points.empty() ? Point{0, 0} : points[0];
    if (crop) {
        // The crop rectangle is normalised and cut to the image. For crop_at (-10, 0) and size 50
        // × 20 on a 30 × 30 image, x runs from 0 to 30, and a single point moves 10 to the right
        // so the part sits where it would inside the whole crop.
        double x0 = std::min(crop_at.x, crop_at.x + crop_size.x), x1 = std::max(crop_at.x, crop_at.x + crop_size.x);
        double y0 = std::min(crop_at.y, crop_at.y + crop_size.y), y1 = std::max(crop_at.y, crop_at.y + crop_size.y);
        double cx0 = std::max(x0, 0.0), cy0 = std::max(y0, 0.0);
        double cx1 = std::min(x1, double(w)), cy1 = std::min(y1, double(h));
        if (cx1 <= cx0 || cy1 <= cy0) return true;   // nothing of the image remains
        if (points.size() < 2) {
            // the part of the rectangle before the image's left or top edge stays empty
            at.x += cx0 - x0;
            at.y += cy0 - y0;
        }
        sx = cx0;
        sy = cy0;
        sw = cx1 - cx0;
        sh = cy1 - cy0;
    }
    cairo_surface_t* src = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(pixels)), CAIRO_FORMAT_ARGB32, int(w), int(h),
        int(w * 4));
    cairo_set_antialias(cr_, st_.antialias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
    if (points.size() <= 2) {
        double dw = sw, dh = sh;
        if (points.size() == 2) {
            // With two points the source rectangle is stretched onto the rectangle between them; a
            // negative width or height mirrors it, and a zero one draws nothing.
            dw = points[1].x - at.x;
            dh = points[1].y - at.y;
        }
        if (dw != 0 && dh != 0) {
            cairo_save(cr_);
            cairo_translate(cr_, at.x, at.y);
            cairo_scale(cr_, dw / sw, dh / sh);
            cairo_set_source_surface(cr_, src, -sx, -sy);
            cairo_pattern_t* pat = cairo_get_source(cr_);
            cairo_pattern_set_filter(pat, CAIRO_FILTER_BEST);
            // Padding repeats the edge pixels, so the filter does not fade the image's border into
            // transparency.
            cairo_pattern_set_extend(pat, CAIRO_EXTEND_PAD);
            cairo_rectangle(cr_, 0, 0, sw, sh);
            cairo_fill(cr_);
            cairo_restore(cr_);
        }
    } else {
        Point q[4] = {points[0], points[1], points[2],
                      points.size() > 3 ? points[3] : Point{points[0].x, points[2].y}};
        perspective(pixels, w, sx, sy, sw, sh, q);
    }
    cairo_surface_destroy(src);
    return true;
}

// The image's source rectangle mapped onto the quadrilateral (upper-left, upper-right,
// lower-right, lower-left) by the projective transformation through those corners: each device
// pixel of the quadrilateral's box is mapped back into the image and sampled bilinearly.
void Canvas::perspective(const uint32_t* pixels, uint32_t stride_px, double sx, double sy, double sw, double sh,
                         const Point quad[4]) {
    Point d[4];
    for (int i = 0; i < 4; ++i) {
        d[i] = quad[i];
        // The corners go to device space, so the mapping below is computed directly in device
        // pixels.
        cairo_user_to_device(cr_, &d[i].x, &d[i].y);
    }
    // the unit square onto d (square-to-quadrilateral mapping)
    double dx1 = d[1].x - d[2].x, dx2 = d[3].x - d[2].x, dx3 = d[0].x - d[1].x + d[2].x - d[3].x;
    double dy1 = d[1].y - d[2].y, dy2 = d[3].y - d[2].y, dy3 = d[0].y - d[1].y + d[2].y - d[3].y;
    double den = dx1 * dy2 - dx2 * dy1;
    // A zero denominator means the quadrilateral has collapsed, and nothing is drawn.
    if (den == 0) return;
    double g = (dx3 * dy2 - dx2 * dy3) / den, hh = (dx1 * dy3 - dx3 * dy1) / den;
    // With these coefficients the unit square's corner (0, 0) lands on d[0], (1, 0) on d[1] and
    // (0, 1) on d[3], so u runs along the image's width and v down its height.
    double a = d[1].x - d[0].x + g * d[1].x, b = d[3].x - d[0].x + hh * d[3].x, c = d[0].x;
    double dd = d[1].y - d[0].y + g * d[1].y, e = d[3].y - d[0].y + hh * d[3].y, f = d[0].y;
    // its inverse (the adjugate; the scale cancels in the division)
    double A = e - f * hh, B = c * hh - b, C = b * f - c * e;
    double D = f * g - dd, E = a - c * g, F = c * dd - a * f;
    double G = dd * hh - e * g, H = b * g - a * hh, I = a * e - b * dd;
    double bx0 = d[0].x, bx1 = d[0].x, by0 = d[0].y, by1 = d[0].y;
    for (const Point& p : d) {
        bx0 = std::min(bx0, p.x);
        bx1 = std::max(bx1, p.x);
        by0 = std::min(by0, p.y);
        by1 = std::max(by1, p.y);
    }
    double cx0, cy0, cx1, cy1;   // only what the clip lets through
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    // Under the identity matrix the clip's extents come out in device pixels, the same space as d.
    cairo_clip_extents(cr_, &cx0, &cy0, &cx1, &cy1);
    int x0 = to_int(std::floor(std::max(bx0, cx0))), y0 = to_int(std::floor(std::max(by0, cy0)));
    int x1 = to_int(std::ceil(std::min(bx1, cx1))), y1 = to_int(std::ceil(std::min(by1, cy1)));
    // An empty box, or one larger than 2^28 pixels, draws nothing.
    if (x1 <= x0 || y1 <= y0 || (int64_t(x1 - x0) * (y1 - y0)) > (int64_t(1) << 28)) {
        cairo_restore(cr_);
        return;
    }
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, x1 - x0, y1 - y0);
    auto* dst = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(out));
    int dstride = cairo_image_surface_get_stride(out) / 4;
    int iw = int(sw), ih = int(sh);
    auto texel = [&](int x, int y) -> uint32_t {
        // Samples are clamped inside the source rectangle, so the edges repeat their outermost
        // pixels instead of reading beyond the crop.
        x = std::clamp(x, 0, iw - 1);
        y = std::clamp(y, 0, ih - 1);
        return pixels[size_t(int(sy) + y) * stride_px + size_t(int(sx) + x)];
    };
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            // Each device pixel is sampled at its centre; when the weight w is 0 the point maps to
            // infinity, and points outside the unit square stay transparent.
            double px = x + 0.5, py = y + 0.5;
            double w = G * px + H * py + I;
            if (w == 0) continue;
            double u = (A * px + B * py + C) / w, v = (D * px + E * py + F) / w;
            if (u < 0 || u > 1 || v < 0 || v > 1) continue;
            // Subtracting half a texel aligns the image's texel centres with the sample grid
            // before the bilinear weights are taken.
            double fx = u * sw - 0.5, fy = v * sh - 0.5;
            int ix = int(std::floor(fx)), iy = int(std::floor(fy));
            double tx = fx - ix, ty = fy - iy;
            uint32_t p00 = texel(ix, iy), p10 = texel(ix + 1, iy), p01 = texel(ix, iy + 1), p11 = texel(ix + 1, iy + 1);
            uint32_t result = 0;
            // Each 8-bit channel, alpha included, is blended on its own and rounded; the pixels
            // are premultiplied, so blending them channel by channel stays consistent.
            for (int k = 0; k < 32; k += 8) {
                double top = ((p00 >> k) & 0xFF) * (1 - tx) + ((p10 >> k) & 0xFF) * tx;
                double bottom = ((p01 >> k) & 0xFF) * (1 - tx) + ((p11 >> k) & 0xFF) * tx;
                result |= uint32_t(top * (1 - ty) + bottom * ty + 0.5) << k;
            }
            dst[size_t(y - y0) * dstride + (x - x0)] = result;
        }
    }
    cairo_surface_mark_dirty(out);
    // The context's matrix is still the identity here, so the result lands at its device position,
    // inside the clip.
    cairo_set_source_surface(cr_, out, x0, y0);
    cairo_paint(cr_);
    cairo_restore(cr_);
    cairo_surface_destroy(out);
}

void Canvas::shadow_off() { st_.shadows.clear(); }
void Canvas::shadow_add(const Shadow& s) { st_.shadows.push_back(s); }

// Shadows of the shape on the context's path: the shape's coverage in device pixels, for each
// shadow grown by its spread, blurred with a Gaussian (sigma = blur / 1.8799711), painted in the
// shadow's colour at the shadow's offset; the shape itself is drawn afterwards by the caller.
void Canvas::draw_shadows() {
    double x0, y0, x1, y1;
    cairo_path_t* path = cairo_copy_path(cr_);
    // With a pen, the stroke's extents include its width; without one, the path's own extents are
    // used instead.
    cairo_stroke_extents(cr_, &x0, &y0, &x1, &y1);
    if (!st_.pen.kind) cairo_path_extents(cr_, &x0, &y0, &x1, &y1);
    // the shape's box in device pixels
    double corners[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    double dx0 = 1e300, dy0 = 1e300, dx1 = -1e300, dy1 = -1e300;
    for (auto& c : corners) {
        // All four corners are mapped, so the device box still encloses the shape under a rotated
        // matrix.
        cairo_user_to_device(cr_, &c[0], &c[1]);
        dx0 = std::min(dx0, c[0]);
        dy0 = std::min(dy0, c[1]);
        dx1 = std::max(dx1, c[0]);
        dy1 = std::max(dy1, c[1]);
    }
    int bw = to_int(std::ceil(dx1) - std::floor(dx0)), bh = to_int(std::ceil(dy1) - std::floor(dy0));
    // An empty box, or a mask beyond 2^24 pixels, gives no shadows.
    if (bw <= 0 || bh <= 0 || int64_t(bw) * bh > (int64_t(1) << 24)) {
        cairo_path_destroy(path);
        return;
    }
    double ox = std::floor(dx0), oy = std::floor(dy0);
    // the shape's coverage (fill and stroke as drawn)
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, bw, bh);
    cairo_t* m = cairo_create(mask);
    cairo_matrix_t ctm;
    cairo_get_matrix(cr_, &ctm);
    cairo_translate(m, -ox, -oy);
    // The mask is drawn at device resolution with its origin on the box's corner, so the shape's
    // pixels line up with the screen.
    cairo_transform(m, &ctm);
    cairo_append_path(m, path);
    if (st_.fill.kind) cairo_fill_preserve(m);
    if (st_.pen.kind) {
        // The mask's stroke uses only the width; joins, caps and dashes keep Cairo's defaults.
        cairo_set_line_width(m, st_.width);
        cairo_stroke_preserve(m);
    }
    cairo_destroy(m);
    cairo_surface_flush(mask);
    cairo_path_destroy(path);
    for (const Shadow& s : st_.shadows) {
        double sdx = s.dx, sdy = s.dy, spread = s.spread, unused = 0;
        cairo_user_to_device_distance(cr_, &sdx, &sdy);
        // The offset and spread become device distances; the spread takes only the x component.
        cairo_user_to_device_distance(cr_, &spread, &unused);
        double sigma = s.blur / 1.8799711 * scale_;
        if (!(sigma < 4096) || !(std::fabs(spread) < 32768)) continue;   // a shadow beyond any screen
        // Three sigmas hold nearly all of a Gaussian, so the margin keeps the blur from being cut
        // off at the surface's edge.
        int margin = to_int(std::ceil(3 * sigma)) + 1;
        int sw = to_int(std::ceil(bw + 2 * std::fabs(spread))) + 2 * margin;
        int sh = to_int(std::ceil(bh + 2 * std::fabs(spread))) + 2 * margin;
        if (int64_t(sw) * sh > (int64_t(1) << 24)) continue;
        cairo_surface_t* grown = cairo_image_surface_create(CAIRO_FORMAT_A8, sw, sh);
        cairo_t* gc = cairo_create(grown);
        cairo_translate(gc, margin, margin);
        // The mask is stretched so it grows by the spread on each side: a 100-pixel box with a
        // spread of 5 is scaled by 110/100. A negative spread shrinks it.
        cairo_scale(gc, (bw + 2 * spread) / bw, (bh + 2 * spread) / bh);
        cairo_set_source_surface(gc, mask, 0, 0);
        cairo_paint(gc);
        cairo_destroy(gc);
        cairo_surface_flush(grown);
        if (sigma > 0) blur_alpha(grown, sigma);
        double r, g, b, a;
        color_rgba(s.color, &r, &g, &b, &a);
        cairo_save(cr_);
        cairo_identity_matrix(cr_);
        cairo_set_source_rgba(cr_, r, g, b, a);
        // The grown mask sits at the shape's corner plus the offset, moved back by the spread and
        // the margin, so the shadow is centred on the shape.
        cairo_mask_surface(cr_, grown, ox + sdx - spread - margin, oy + sdy - spread - margin);
        cairo_restore(cr_);
        cairo_surface_destroy(grown);
    }
    cairo_surface_destroy(mask);
}

// A Gaussian blur of an A8 surface, as three box blurs in each direction (their widths chosen so
// that the three together have the Gaussian's variance): linear in the pixels whatever sigma is.
void Canvas::blur_alpha(cairo_surface_t* surface, double sigma) {
    int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
    int stride = cairo_image_surface_get_stride(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    // For sigma 2, the ideal width is floor(sqrt(17)) = 4. That gives odd widths of 3 and 5, m =
    // (48 − 27 − 36 − 9)/−16 = 1.5, which rounds to 2, and so radii of 1, 1 and 2.
    int ideal = to_int(std::floor(std::sqrt(12 * sigma * sigma / 3 + 1)));
    int lower = ideal % 2 ? ideal : ideal - 1, upper = lower + 2;
    double m = (12 * sigma * sigma - 3.0 * lower * lower - 12.0 * lower - 9) / (-4.0 * lower - 4);
    int radius[3];
    for (int k = 0; k < 3; ++k) radius[k] = ((k < std::lround(m) ? lower : upper) - 1) / 2;
    std::vector<double> in(size_t(std::max(w, h))), out(in.size());
    // one line: `count` values `step` bytes apart
    auto blur_line = [&](unsigned char* p, int count, size_t step) {
        // Each line is copied into doubles, so the three passes add up without rounding between
        // them.
        for (int i = 0; i < count; ++i) in[size_t(i)] = p[size_t(i) * step];
        for (int r : radius) {
            if (r <= 0) continue;
            double sum = 0, scale = 1.0 / (2 * r + 1);
            // Values beyond the ends count as 0 while the divisor stays 2r + 1, so the blur fades
            // out towards the surface's edges.
            for (int i = 0; i <= std::min(r, count - 1); ++i) sum += in[size_t(i)];
            for (int i = 0; i < count; ++i) {
                // The running sum covers in[i − r .. i + r]: the next value enters and the oldest
                // leaves after each output.
                out[size_t(i)] = sum * scale;
                if (i + r + 1 < count) sum += in[size_t(i + r + 1)];
                if (i - r >= 0) sum -= in[size_t(i - r)];
            }
            // After each pass the result is swapped back into `in`, so the next pass and the final
            // store read it there.
            std::swap(in, out);
        }
        for (int i = 0; i < count; ++i) p[size_t(i) * step] = (unsigned char)std::min(255.0, in[size_t(i)] + 0.5);
    };
    // Rows are blurred first and then columns; both reuse the same buffers, which are sized for
    // the longer side.
    for (int y = 0; y < h; ++y) blur_line(data + size_t(y) * stride, w, 1);
    for (int x = 0; x < w; ++x) blur_line(data + x, h, size_t(stride));
    cairo_surface_mark_dirty(surface);
}

// ---- shape paths ----------------------------------------------------------------------------------

void Canvas::path_begin() {
    // The points are tracked even without a context, so a path's current point and figure start
    // stay right.
    current_ = last_control_ = figure_start_ = Point{0, 0};
    was_curve_ = figure_open_ = false;
    if (cr_) cairo_new_path(cr_);
}

void Canvas::path_move(Point p) {
    if (cr_) cairo_move_to(cr_, p.x, p.y);
    current_ = last_control_ = figure_start_ = p;
    figure_open_ = true;
    // last_control_ and was_curve_ record the previous segment's last control point and whether
    // that segment was a curve.
    was_curve_ = false;
}

void Canvas::open_figure() {
    if (figure_open_) return;
    // After a close, or before any move, the next segment starts a new figure at the current point
    // with an explicit move.
    if (cr_) cairo_move_to(cr_, current_.x, current_.y);
    figure_start_ = current_;
    figure_open_ = true;
}

void Canvas::path_line(Point p) {
    open_figure();
    if (cr_) cairo_line_to(cr_, p.x, p.y);
    current_ = last_control_ = p;
    was_curve_ = false;
}

void Canvas::path_curve(Point c1, Point c2, Point end) {
    open_figure();
    if (cr_) cairo_curve_to(cr_, c1.x, c1.y, c2.x, c2.y, end.x, end.y);
    current_ = end;
    last_control_ = c2;
    was_curve_ = true;
}

void Canvas::path_qcurve(Point c, Point end) {
    open_figure();
    Point s = current_;
    if (cr_) {
        // The quadratic curve is raised to a cubic one, with controls two thirds of the way from
        // each end towards c.
        cairo_curve_to(cr_, (s.x + 2 * c.x) / 3, (s.y + 2 * c.y) / 3, (end.x + 2 * c.x) / 3, (end.y + 2 * c.y) / 3,
                       end.x, end.y);
    }
    current_ = end;
    last_control_ = c;
    was_curve_ = true;
}

// An elliptical arc from the current point to `end` (the endpoint form: radii, rotation, the
// sweep direction and the large-arc choice), turned into its centre form.
void Canvas::path_arc(Point end, double rx, double ry, double rotation, bool sweep, bool large) {
    open_figure();
    Point s = current_;
    current_ = last_control_ = end;
    was_curve_ = false;
    if (!cr_) return;
    rx = std::fabs(rx);
    ry = std::fabs(ry);
    // Radii that are too small, or an end equal to the start, give a straight line to the end, as
    // for an SVG arc.
    if (!(rx >= 1e-6 && ry >= 1e-6) || (s.x == end.x && s.y == end.y)) {
        cairo_line_to(cr_, end.x, end.y);
        return;
    }
    double phi = radians(rotation), cp = std::cos(phi), sp = std::sin(phi);
    double mx = (s.x - end.x) / 2, my = (s.y - end.y) / 2;
    double x1 = cp * mx + sp * my, y1 = -sp * mx + cp * my;
    double lambda = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
    // Radii too small to reach both points are scaled up until the ellipse passes through them.
    // Going from (0, 0) to (20, 0) with radius 10, lambda is exactly 1 and the centre is (10, 0).
    if (lambda > 1) {
        rx *= std::sqrt(lambda);
        ry *= std::sqrt(lambda);
    }
    double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
    double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
    // The clamp keeps rounding from taking the root of a small negative number; of the two
    // possible centres, large == sweep picks the one on the other side.
    double k = std::sqrt(std::max(0.0, num / den)) * (large == sweep ? -1 : 1);
    double cx1 = k * rx * y1 / ry, cy1 = -k * ry * x1 / rx;
    double cx = cp * cx1 - sp * cy1 + (s.x + end.x) / 2, cy = sp * cx1 + cp * cy1 + (s.y + end.y) / 2;
    double t0 = std::atan2((y1 - cy1) / ry, (x1 - cx1) / rx);
    double t1 = std::atan2((-y1 - cy1) / ry, (-x1 - cx1) / rx);
    double dt = t1 - t0;
    // The angle is unwrapped to run in the chosen direction. In the example above, t0 = π, t1 = 0,
    // and a positive sweep turns dt from −π into π, through (10, −10).
    if (sweep && dt < 0) dt += 2 * k_pi;
    else if (!sweep && dt > 0) dt -= 2 * k_pi;
    cairo_save(cr_);
    cairo_translate(cr_, cx, cy);
    cairo_rotate(cr_, phi);
    cairo_scale(cr_, rx, ry);
    if (dt >= 0) cairo_arc(cr_, 0, 0, 1, t0, t0 + dt);
    else cairo_arc_negative(cr_, 0, 0, 1, t0, t0 + dt);
    cairo_restore(cr_);
}

void Canvas::path_close() {
    if (figure_open_ && cr_) cairo_close_path(cr_);
    // The current point returns to the figure's start, where a following segment begins its new
    // figure.
    current_ = figure_start_;
    figure_open_ = false;
    was_curve_ = false;
}

void Canvas::path_draw() {
    if (!can_draw()) {
        // A path that cannot be drawn is discarded, so it does not join the next shape.
        if (cr_) cairo_new_path(cr_);
        return;
    }
    fill_and_stroke(true, true);
}

void Canvas::path_clip() {
    // Text kept so far was recorded before this clip and must be drawn without it, so it is drawn
    // now.
    if (record_) spill();
    if (!cr_) return;
    ++st_.clips;
    if (st_.singular) {
        // a clip under a flat matrix lets nothing through
        cairo_new_path(cr_);
        cairo_save(cr_);
        cairo_identity_matrix(cr_);
        cairo_rectangle(cr_, 0, 0, 0, 0);
        cairo_restore(cr_);
    }
    // cairo_clip consumes the path.
    cairo_clip(cr_);
}

// ---- clips and the state stack ------------------------------------------------------------------

void Canvas::clip_rect(Point a, Point b) {
    if (record_) spill();   // what was kept draws without the clip
    if (!cr_) return;
    cairo_new_path(cr_);
    if (!st_.singular) {
        // The rectangle is normalised, so corners may be given in any order.
        cairo_rectangle(cr_, std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(b.x - a.x), std::fabs(b.y - a.y));
    } else {
        cairo_save(cr_);
        cairo_identity_matrix(cr_);
        cairo_rectangle(cr_, 0, 0, 0, 0);
        cairo_restore(cr_);
    }
    cairo_clip(cr_);
    ++st_.clips;
}

void Canvas::save() {
    // The saved copy shares the pen's and fill's patterns, so each gets one more reference. The
    // new level's clip count starts at 0, so clipped() can tell which levels clip.
    saved_.push_back(st_);
    retain(st_.pen);
    retain(st_.fill);
    st_.clips = 0;
    if (cr_) cairo_save(cr_);
}

void Canvas::restore() {
    // A restore without a matching save does nothing.
    if (saved_.empty()) return;
    // The live state's own references go before the saved state, and the references it holds, take
    // its place.
    release(st_.pen);
    release(st_.fill);
    st_ = saved_.back();   // the saved references pass back to the state
    saved_.pop_back();
    if (cr_) cairo_restore(cr_);
}

} // namespace kel
