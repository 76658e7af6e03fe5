// The Draw backend on Cairo: one Canvas per drawing, below the dialect's parser.
//
// A Canvas paints on a cairo_t that its target gives it: an image (an ARGB32 surface over the
// image's premultiplied pixels, the store itself when opaque), a window's context in face units,
// or a tile surface. The parser calls one operation per command with plain C++ values; the
// Canvas keeps the drawing state:
//  - pen and fill: a kind (0 none, 1 solid, 2 gradient in user space, 3 gradient fitted to each
//    shape's box, 4 pattern or bitmap anchored at each shape's top-left) and a Cairo pattern;
//  - stroke: width (0 parks the pen kind until a width other than 0), join, cap, dashes counted
//    in pen widths (a pattern Cairo would refuse, all zeros or a negative length, draws solid);
//  - the matrix, kept here and not only in Cairo: a transformation applies before those in
//    force, and a singular matrix stays in the state, drawing nothing until it is replaced, so
//    no input puts the cairo_t in an error state;
//  - the clip count, shadows, the font and the text colour.
// save/restore keep state and clips balanced: StateScope restores on every way out, errors
// included.
#pragma once

#include "core/cell.h"
#include "gui/gtk/text.h"

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _PangoLayout PangoLayout;
typedef struct _PangoFont PangoFont;
typedef struct _PangoGlyphString PangoGlyphString;

namespace kel {

struct Point {
    double x, y;
};

enum class GradientType : uint8_t { Linear, Radial, Diamond };
enum class Extend : uint8_t { Pad, Repeat, Reflect };
enum class TileMode : uint8_t { Tile, FlipX, FlipY, FlipXY, Clamp };

struct GradientStop {
    uint32_t color;   // R | G << 8 | B << 16 | transparency << 24
    double offset;
};

struct Shadow {
    double dx, dy, blur, spread;
    uint32_t color;
    bool inset;
};

// One row of text given as its glyphs in one font, each with its place, as a one-row layout of
// the same text would hold them after shaping (rich-text.cpp makes these for plain lines): drawn
// through the same renderer, it gives the layout's pixels without laying anything out. Counted
// references; `ink` and `logical` are the extents the layout would report, `baseline` its
// baseline from the top; `fg` the layout's foreground attribute (16 bits a channel) when
// `has_fg`, and its alpha attribute when `fg_alpha` is not 0.
struct GlyphLine {
    int refs = 1;
    PangoFont* font = nullptr;
    PangoGlyphString* glyphs = nullptr;
    int baseline = 0;
    int ink[4] = {0, 0, 0, 0}, logical[4] = {0, 0, 0, 0};   // x, y, width, height in Pango units
    bool has_fg = false;
    uint16_t fg[3] = {0, 0, 0};
    uint16_t fg_alpha = 0;
    uint64_t hash = 0;   // of the font, glyphs, baseline and colour: lines alike share it
};
void glyph_line_unref(GlyphLine* line);
// Whether two lines draw the same pixels at the same place.
bool glyph_lines_same(const GlyphLine* a, const GlyphLine* b);

// A laid-out rich text as a canvas draws it: its backdrop box (when it has one), then its text in
// the text colour, under `matrix` (the drawing's transformation in face units, without the
// target's own). The text is a layout, or (layout null) a line of glyphs. A recording canvas
// keeps these instead of drawing them (Canvas::record); a kept item holds a reference to its
// layout or glyph line (text_item_hold, text_item_release).
struct TextItem {
    PangoLayout* layout;
    cairo_matrix_t matrix;
    Point at;
    uint32_t color;       // the text colour
    bool has_box;
    uint32_t box_color;
    Point box;
    bool grey;            // grey antialiasing (else subpixel)
    Point shift{0, 0};    // where the text sits from `at` (the box stays at `at`)
    GlyphLine* glyphs = nullptr;   // the text when there is no layout
};
void text_item_hold(const TextItem& item);
void text_item_release(const TextItem& item);
// The ink and logical extents of the item's text, in Pango units from its position.
void text_item_extents(const TextItem& item, int ink[4], int logical[4]);

// Draws the item on the context, whose transformation is the target's own (the item's matrix
// goes after it); the context's state is kept. `paint`, when given, sets the text's source from
// the box of its laid-out text (x0, y0, x1, y1 in the item's space) in place of its colour.
void text_item_draw(cairo_t* cr, const TextItem& item,
                    const std::function<void(double, double, double, double)>& paint = nullptr);
// Whether two items draw the same pixels but for a vertical move of their position.
bool text_items_alike(const TextItem& a, const TextItem& b);

// A pen or fill paint.
struct Paint {
    int kind = 0;
    uint32_t color = 0;                 // solid colour
    cairo_pattern_t* pattern = nullptr; // kinds 2 to 4 (owned)
    cairo_matrix_t own;                 // the brush's own transformation (kinds 2 to 4)
    GradientType gradient = GradientType::Linear;
    double tile_w = 0, tile_h = 0;      // kind 4: the pattern's size
};

struct DrawState {
    Paint pen, fill;
    int parked_pen = -1;       // the pen kind while the width is 0
    double width = 1.0;
    int join = 0, cap = 0;     // join: 0 miter, 1 bevel, 2 round, 3 miter-bevel; cap: 0 flat, 1 square, 2 round
    std::vector<double> dashes;
    bool antialias = true;
    cairo_matrix_t matrix;
    bool singular = false;
    uint32_t text_color = 0;
    bool font_color = false;   // the font's colour fixes the text colour
    std::shared_ptr<PangoFontDescription> font;   // null: the default font
    FontExtras font_extras;
    std::vector<Shadow> shadows;
    int clips = 0;
};

class Canvas {
public:
    // cr: the context (owned by the caller); scale: device units per user unit; grey: grey text.
    Canvas(cairo_t* cr, double scale, bool grey_text);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // A canvas that draws nothing (a target that could not be made): commands are still checked.
    bool live() const { return cr_ != nullptr; }

    // Recording: laid-out texts drawn with no clip in force go to `into` (each with a reference
    // to its layout), in order, instead of onto the context. The first other drawing, or a text
    // under a clip, ends the recording: the kept items are drawn first, then everything draws
    // as it comes. recording() tells whether every drawing so far was kept.
    void record(std::vector<TextItem>* into) { record_ = into; }
    bool recording() const { return record_ != nullptr; }
    cairo_t* cr() const { return cr_; }

    // ---- state -----------------------------------------------------------------------------
    void pen_color(uint32_t color);
    void pen_off();
    void fill_color(uint32_t color);
    void fill_off();
    void pen_gradient(bool fill, GradientType type, const std::vector<GradientStop>& stops,
                      bool has_geometry, Point a, Point b, double radius, bool has_focal, Point focal,
                      Extend extend);
    // The positional form: start point, start and end offsets, angle and scales.
    void pen_gradient_at(bool fill, GradientType type, Point start, double from, double to,
                         double angle, double sx, double sy, const std::vector<GradientStop>& stops);
    // A tile surface (taken over) or an image's pixels as a pattern brush.
    void pen_tile(bool fill, cairo_surface_t* tile, double w, double h, bool has_start, Point start,
                  bool has_end, Point end, TileMode mode);
    void line_width(double width);
    void line_join(int join);
    void line_cap(int cap);
    void line_pattern(const std::vector<double>& dashes);
    void anti_alias(bool on);
    void font(const Cell* font);

    // ---- transformations (target 0 the drawing, 1 the pen, 2 the fill-pen) -------------------
    void rotate(int target, double degrees, Point centre);
    void scale(int target, double sx, double sy, Point centre);
    void translate(int target, Point by);
    void skew(int target, double ax, double ay, Point centre);
    void transform(int target, Point centre, double degrees, double sx, double sy, Point by);
    void matrix(int target, const double m[6]);
    void reset_matrix(int target);
    void invert_matrix(int target);

    // ---- shapes ----------------------------------------------------------------------------
    void line(const std::vector<Point>& points);
    void box(Point a, Point b, double radius);
    void polygon(const std::vector<Point>& points);   // triangle too
    void circle(Point centre, double rx, double ry);
    void ellipse(Point top_left, Point size);
    void arc(Point centre, Point radii, double start, double sweep, bool closed);
    void curve(const std::vector<Point>& points);     // 3 or 4
    void spline(const std::vector<Point>& points, bool closed);
    void text(Point at, const std::string& utf8);
    // A laid-out rich text (the layout is the caller's); backdrops fill before the text. The box
    // fills at `at`, the text draws at `at` + shift.
    void text_layout(Point at, PangoLayout* layout, bool has_box_color, uint32_t box_color, Point box,
                     Point shift = Point{0, 0});
    // The same for a line of glyphs (the line is the caller's).
    void text_glyphs(Point at, GlyphLine* line, bool has_box_color, uint32_t box_color, Point box, Point shift);
    // An image: pixels premultiplied, rows w × 4 bytes. points: 0 to 4 destination points.
    // crop: offset and size in the image. Returns false when the image cannot be drawn.
    bool image(const uint32_t* pixels, uint32_t w, uint32_t h, const std::vector<Point>& points,
               bool crop, Point crop_at, Point crop_size);
    void shadow_off();
    void shadow_add(const Shadow& s);

    // ---- shape paths (the `shape` sub-dialect) ----------------------------------------------
    void path_begin();
    void path_move(Point p);
    void path_line(Point p);
    void path_arc(Point end, double rx, double ry, double rotation, bool sweep, bool large);
    void path_curve(Point c1, Point c2, Point end);
    void path_qcurve(Point c, Point end);
    void path_close();
    Point path_current() const { return current_; }
    Point path_last_control() const { return last_control_; }
    bool path_was_curve() const { return was_curve_; }
    void path_draw();   // fill then stroke the path
    void path_clip();   // the path as a clip

    // ---- clips and the state stack ------------------------------------------------------------
    void clip_rect(Point a, Point b);
    void save();
    void restore();
    int depth() const { return int(saved_.size()); }
    const DrawState& state() const { return st_; }

private:
    // Whether something may be drawn now (a recording ends here: see record).
    bool can_draw() {
        if (record_) spill();
        return cr_ && !st_.singular;
    }
    void spill();
    bool clipped() const;
    void apply_matrix();
    void combine(int target, const cairo_matrix_t& t);
    void set_paint_source(const Paint& p, double x0, double y0, double x1, double y1);
    void fill_and_stroke(bool fill, bool stroke);
    void stroke_setup();
    void path_bbox(double* x0, double* y0, double* x1, double* y1, bool stroke);
    void draw_shadows();
    static void blur_alpha(cairo_surface_t* surface, double sigma);
    void perspective(const uint32_t* pixels, uint32_t stride_px, double sx, double sy, double sw, double sh,
                     const Point quad[4]);
    void open_figure();
    PangoLayout* text_layout_of(const std::string& utf8);
    void text_item(TextItem item);

    cairo_t* cr_;
    cairo_matrix_t base_;   // the context's transformation when the canvas began
    double scale_;
    bool grey_text_;
    DrawState st_;
    std::vector<DrawState> saved_;
    // the shape path being built
    cairo_path_t* path_ = nullptr;
    Point current_{0, 0}, last_control_{0, 0}, figure_start_{0, 0};
    bool was_curve_ = false, figure_open_ = false;
    std::vector<TextItem>* record_ = nullptr;
};

// Restores the canvas state on every way out of a scope (errors included).
class StateScope {
public:
    explicit StateScope(Canvas& c) : c_(c) { c_.save(); }
    ~StateScope() { c_.restore(); }
    StateScope(const StateScope&) = delete;
    StateScope& operator=(const StateScope&) = delete;

private:
    Canvas& c_;
};

// A coordinate or size as an integer: clamped to +-2^30, NaN as 0 (inputs may be anything).
inline int to_int(double v) {
    if (!(v == v)) return 0;
    return v > 1073741824.0 ? 1073741824 : v < -1073741824.0 ? -1073741824 : int(v);
}

// Colour conversion: a language colour (R lowest, transparency in the high byte, 255 clear).
inline void color_rgba(uint32_t c, double* r, double* g, double* b, double* a) {
    *r = (c & 0xFF) / 255.0;
    *g = ((c >> 8) & 0xFF) / 255.0;
    *b = ((c >> 16) & 0xFF) / 255.0;
    *a = (255 - (c >> 24)) / 255.0;
}

} // namespace kel
