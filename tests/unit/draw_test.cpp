// Drawing on image surfaces: Draw blocks drawn into images compared, pixel by pixel within a
// per-channel tolerance, with the same scene drawn by plain Cairo calls, or probed at pixels
// whose colour the geometry decides. Each result is also written as a PNG under
// $TMPDIR/kel-draw/ for a person to look at.
#include "core/roots.h"
#include "core/throw.h"
#include "program/startup.h"
#include "core/errors.h"
#include "datatypes/image-store.h"
#include "datatypes/image.h"
#include "environment_fixture.h"
#include "gui/gtk/draw/canvas.h"
#include "gui/gtk/draw/draw.h"
#include "gui/gtk/draw/parser.h"
#include "gui/gtk/loop.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kel::test {
namespace {

// Degrees in the draw commands become the radians that Cairo's arc calls take in the reference
// scenes, so 360 becomes 2 * PI and -90 becomes -PI / 2.
constexpr double PI = 3.14159265358979323846;

// Builds the PNG path under $TMPDIR/kel-draw, or under /tmp when TMPDIR is unset or empty. The
// directory is made on every call. mkdir's result is not checked, so an existing directory is no
// obstacle, and a failed PNG write later goes unreported.
std::string png_path(const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    // The `*tmp` check treats an empty TMPDIR like an unset one.
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kel-draw";
    mkdir(dir.c_str(), 0755);
    return dir + "/" + name + ".png";
}

// ARGB words (opaque here, so straight and premultiplied agree).
struct Picture {
    // px holds w*h ARGB words row after row with no padding, unlike a Cairo surface, whose rows
    // lie a stride apart.
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    // There is no bounds check. The size_t cast keeps y * w from overflowing int on large
    // pictures.
    uint32_t at(int x, int y) const { return px[size_t(y) * w + x]; }
    // Writes the picture as a PNG by copying it row by row into a fresh ARGB32 surface, because
    // that surface's stride may exceed w words.
    void save(const std::string& name) const {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        auto* d = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s));
        // Cairo gives the stride in bytes, and ARGB32 strides are multiples of 4, so dividing by 4
        // gives words per row.
        int stride = cairo_image_surface_get_stride(s) / 4;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) d[size_t(y) * stride + x] = at(x, y);
        // Marking the surface dirty tells Cairo its data was written directly before it encodes
        // the PNG.
        cairo_surface_mark_dirty(s);
        cairo_surface_write_to_png(s, png_path(name).c_str());
        cairo_surface_destroy(s);
    }
};

// Byte k of an ARGB word: 0 is blue, 1 green, 2 red and 3 alpha. For example, channel(0xFF804020,
// 1) is 0x40.
int channel(uint32_t p, int k) { return int((p >> (8 * k)) & 0xFF); }

// The largest difference of any channel between two pictures, and where.
int max_difference(const Picture& a, const Picture& b, int* where_x, int* where_y) {
    // Both pictures must share a's size. When they are identical, worst stays 0 and the location
    // outputs are left untouched, so callers set them first.
    int worst = 0;
    for (int y = 0; y < a.h; ++y)
        for (int x = 0; x < a.w; ++x)
            for (int k = 0; k < 4; ++k) {
                // All four channels count, alpha included.
                int d = std::abs(channel(a.at(x, y), k) - channel(b.at(x, y), k));
                // The strict comparison keeps the first place, in row order, where the worst
                // difference occurs.
                if (d > worst) {
                    worst = d;
                    *where_x = x;
                    *where_y = y;
                }
            }
    return worst;
}

// Renders the scene with plain Cairo on a white ARGB32 surface, with a black source, line width 1
// and miter limit 5 set first. The scene starts from these as its defaults, and the result is
// copied into an unpadded Picture.
Picture reference(int w, int h, const std::function<void(cairo_t*)>& scene) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    // Cairo's own default miter limit is 10. The sharp zigzag in the miter-limit-and-bevel scene
    // is drawn against 5.
    cairo_set_miter_limit(cr, 5);
    scene(cr);
    // The context is destroyed and the surface flushed before its data is read, so all drawing has
    // landed in memory.
    cairo_destroy(cr);
    cairo_surface_flush(s);
    Picture p{w, h, std::vector<uint32_t>(size_t(w) * h)};
    auto* d = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s));
    int stride = cairo_image_surface_get_stride(s) / 4;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p.px[size_t(y) * w + x] = d[size_t(y) * stride + x];
    cairo_surface_destroy(s);
    return p;
}

// Builds an opaque ARGB word with shifts done on uint32_t. For example, rgb(255, 0, 0) is
// 0xFFFF0000.
uint32_t rgb(int r, int g, int b) { return 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b); }

class DrawTest : public EnvironmentTest {
protected:
    // Runs the body in a try frame: true when it finished, false when an error arrived (kept in
    // last_error_).
    template <class Body>
    bool caught(Body&& body) {
        // The stack top and argument pointer are saved so both can be put back whether the body
        // returned or raised.
        Cell* base = g_stack.top;
        Cell* args = g_stack.arguments;
        const Cell word{T_WORD, 0, 0, 0};
        bool finished = stack_try(&word, false, body);
        // The raised error sits on the stack top and is copied out before the top is reset below.
        if (!finished) last_error_ = *stack_top();
        g_stack.top = base;
        g_stack.arguments = args;
        return finished;
    }
    // Meaningful only after caught has returned false.
    Cell last_error_{};

    // DefaultFontFollowsTheDpi sets g_dpi_scale to 1.5. Resetting it here keeps later tests from
    // drawing at that scale.
    void TearDown() override {
        g_dpi_scale = 1.0;
        EnvironmentTest::TearDown();
    }

    // Draws the commands (Kel source of a block's contents) into a new white image; the setup
    // source runs first (to define images the commands use).
    Picture draw(int w, int h, const std::string& commands, const std::string& setup = "") {
        // The setup source runs before the image is made, so images it defines can be named in the
        // commands.
        if (!setup.empty()) run(setup.c_str());
        // For draw(40, 30, ...) this is "make image! [40x30 255.255.255]", a white canvas.
        std::string make = "make image! [" + std::to_string(w) + "x" + std::to_string(h) + " 255.255.255]";
        // Rooted keeps the image from being collected while the command block is loaded and drawn.
        Rooted image(run(make.c_str()));
        // Bracketing the commands makes run return the block itself as a value, ready to be drawn.
        Rooted block(run(("[" + commands + "]").c_str()));
        draw_into_image(image.get(), block.get());
        Picture p{w, h, std::vector<uint32_t>(size_t(w) * h)};
        // The pixel store is read after drawing and copied, on the assumption that it holds w*h
        // words without padding.
        const uint32_t* px = platform_image_pixels(series_node(image.get()));
        p.px.assign(px, px + size_t(w) * h);
        return p;
    }
};

// ---- scenes against plain Cairo ------------------------------------------------------------------

struct Scene {
    // The scene's name is used for the trace and for the names of both PNG files.
    const char* name;
    int w, h;
    const char* commands;
    std::function<void(cairo_t*)> reference;
    // Tolerance is the largest per-channel difference allowed. It is wider (8) for arcs, whose
    // antialiased edges may differ more from Cairo's own.
    int tolerance;
};

TEST_F(DrawTest, ScenesMatchPlainCairo) {
    const Scene scenes[] = {
        {"default-pen", 40, 40, "box 10x10 30x30",
         [](cairo_t* cr) {
             // "box 10x10 30x30" gives two corners, while Cairo takes a width and height: 30 - 10
             // = 20.
             cairo_rectangle(cr, 10, 10, 20, 20);
             cairo_stroke(cr);
         },
         2},
        {"width-zero-then-two", 40, 30, "line-width 0 line 0x10 40x10 line-width 2 line 0x20 40x20",
         [](cairo_t* cr) {
             // A width-0 line is expected to draw nothing, so the reference holds only the second
             // line at width 2.
             cairo_set_line_width(cr, 2);
             cairo_move_to(cr, 0, 20);
             cairo_line_to(cr, 40, 20);
             cairo_stroke(cr);
         },
         2},
        {"fitted-gradients", 100, 40, "pen off fill-pen linear 255.0.0 0.0.255 box 0x0 50x20 box 50x20 100x40",
         [](cairo_t* cr) {
             // Each box gets a gradient fitted to itself, running from its own left edge to its
             // own right edge. For k = 0 the gradient spans x 0 to 50 over rows 0 to 20; for k = 1
             // it spans x 50 to 100 over rows 20 to 40.
             for (int k = 0; k < 2; ++k) {
                 cairo_pattern_t* p = cairo_pattern_create_linear(50 * k, 0, 50 * k + 50, 0);
                 cairo_pattern_add_color_stop_rgb(p, 0, 1, 0, 0);
                 cairo_pattern_add_color_stop_rgb(p, 1, 0, 0, 1);
                 cairo_set_source(cr, p);
                 cairo_rectangle(cr, 50 * k, 20 * k, 50, 20);
                 cairo_fill(cr);
                 cairo_pattern_destroy(p);
             }
         },
         3},
        {"stops-gold-green-blue", 100, 10, "pen off fill-pen linear 255.215.0 0.2 0.128.0 0.0.255 box 0x0 100x10",
         [](cairo_t* cr) {
             cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 100, 0);
             // In the reference, gold and green share offset 0.2, which makes a hard step at x 20
             // of the 100. Blue sits at 0.7, so x 70 to 100 is solid blue.
             cairo_pattern_add_color_stop_rgb(p, 0.2, 1, 215 / 255.0, 0);
             cairo_pattern_add_color_stop_rgb(p, 0.2, 0, 128 / 255.0, 0);
             cairo_pattern_add_color_stop_rgb(p, 0.7, 0, 0, 1);
             cairo_set_source(cr, p);
             cairo_rectangle(cr, 0, 0, 100, 10);
             cairo_fill(cr);
             cairo_pattern_destroy(p);
         },
         3},
        {"joins-caps-dashes", 60, 50,
         "line-width 6 line-join round line-cap round line-cap flat line-pattern 2 1 line 10x10 50x10 50x40",
         [](cairo_t* cr) {
             // Of the two cap commands, the later one, flat, wins, and it matches
             // CAIRO_LINE_CAP_BUTT. The pattern "2 1" becomes dashes of 12 and 6, which is 2 and 1
             // times the line width of 6.
             cairo_set_line_width(cr, 6);
             cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
             cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
             double dashes[] = {12, 6};
             cairo_set_dash(cr, dashes, 2, 0);
             cairo_move_to(cr, 10, 10);
             cairo_line_to(cr, 50, 10);
             cairo_line_to(cr, 50, 40);
             cairo_stroke(cr);
         },
         3},
        {"miter-limit-and-bevel", 80, 60, "line-width 8 line 10x50 20x10 30x50 line-join bevel line 50x50 60x10 70x50",
         [](cairo_t* cr) {
             // The first zigzag keeps the default miter join. The join switches to bevel only
             // before the second one.
             cairo_set_line_width(cr, 8);
             cairo_move_to(cr, 10, 50);
             cairo_line_to(cr, 20, 10);
             cairo_line_to(cr, 30, 50);
             cairo_stroke(cr);
             cairo_set_line_join(cr, CAIRO_LINE_JOIN_BEVEL);
             cairo_move_to(cr, 50, 50);
             cairo_line_to(cr, 60, 10);
             cairo_line_to(cr, 70, 50);
             cairo_stroke(cr);
         },
         3},
        {"invalid-dashes-draw-solid", 40, 20, "line-width 2 line-pattern 0 0 line 0x10 40x10",
         [](cairo_t* cr) {
             // A pattern made only of zeros is expected to draw a solid line.
             cairo_set_line_width(cr, 2);
             cairo_move_to(cr, 0, 10);
             cairo_line_to(cr, 40, 10);
             cairo_stroke(cr);
         },
         2},
        {"arc-360", 80, 60, "pen off fill-pen 0.0.0 arc 40x30 30x20 0 360",
         [](cairo_t* cr) {
             // The 30x20 radii are drawn as a unit circle under a scale about the centre. The
             // matrix is restored before the fill, and 360 degrees becomes a full 2 * PI turn.
             cairo_save(cr);
             cairo_translate(cr, 40, 30);
             cairo_scale(cr, 30, 20);
             cairo_arc(cr, 0, 0, 1, 0, 2 * PI);
             cairo_restore(cr);
             cairo_fill(cr);
         },
         3},
        {"arc-minus-90", 80, 80, "arc 40x40 30x30 0 -90",
         [](cairo_t* cr) {
             // A negative sweep runs counter-clockwise, from 0 to -PI / 2.
             cairo_arc_negative(cr, 40, 40, 30, 0, -PI / 2);
             cairo_stroke(cr);
         },
         8},
        {"pie", 80, 80, "pen off fill-pen 0.0.0 arc 40x40 30x30 0 90 closed",
         [](cairo_t* cr) {
             // "closed" makes a pie slice: the path runs from the centre to the arc's start, along
             // the arc, and back to the centre.
             cairo_move_to(cr, 40, 40);
             cairo_arc(cr, 40, 40, 30, 0, PI / 2);
             cairo_close_path(cr);
             cairo_fill(cr);
         },
         8},
        {"rotate-about-centre", 60, 60, "pen off fill-pen 0.0.0 rotate 45 30x30 box 20x20 40x40",
         [](cairo_t* cr) {
             // "rotate 45 30x30" turns about the point 30x30. The box corners 20x20 and 40x40
             // become -10..10 around that centre.
             cairo_translate(cr, 30, 30);
             cairo_rotate(cr, PI / 4);
             cairo_rectangle(cr, -10, -10, 20, 20);
             cairo_fill(cr);
         },
         3},
        {"shape-path", 60, 60, "pen 0.0.0 fill-pen 255.0.0 shape [move 10x10 line 50x10 'line 0x40 hline 10 close]",
         [](cairo_t* cr) {
             // The quoted 'line is relative: from 50x10 it moves by 0x40 to 50x50. "hline 10" then
             // goes to x 10, ending at 10x50.
             cairo_move_to(cr, 10, 10);
             cairo_line_to(cr, 50, 10);
             cairo_line_to(cr, 50, 50);
             cairo_line_to(cr, 10, 50);
             cairo_close_path(cr);
             // The fill is red and the stroke black along the same path. fill_preserve keeps the
             // path for the stroke.
             cairo_set_source_rgb(cr, 1, 0, 0);
             cairo_fill_preserve(cr);
             cairo_set_source_rgb(cr, 0, 0, 0);
             cairo_stroke(cr);
         },
         3},
        {"quadratic-curve", 60, 60, "curve 10x50 30x0 50x50",
         [](cairo_t* cr) {
             // A quadratic curve becomes a cubic one whose control points lie 2/3 of the way from
             // each end toward the middle point. For example, x is 10 + 2/3 * (30 - 10) = 10 +
             // 40/3, and y is 50 + 2/3 * (0 - 50) = 50 - 100/3.
             cairo_move_to(cr, 10, 50);
             cairo_curve_to(cr, 10 + 40 / 3.0, 50 - 100 / 3.0, 50 - 40 / 3.0, 50 - 100 / 3.0, 50, 50);
             cairo_stroke(cr);
         },
         3},
    };
    // Each scene is drawn through the draw dialect and through plain Cairo, both results are
    // saved, and the worst channel difference is checked.
    for (const Scene& s : scenes) {
        SCOPED_TRACE(s.name);
        Picture ours = draw(s.w, s.h, s.commands);
        Picture ref = reference(s.w, s.h, s.reference);
        ours.save(s.name);
        ref.save(std::string(s.name) + "-reference");
        // Zeroing x and y keeps the failure message defined even when no difference was found.
        int x = 0, y = 0;
        EXPECT_LE(max_difference(ours, ref, &x, &y), s.tolerance) << "at " << x << "," << y;
    }
}

// ---- probed scenes -----------------------------------------------------------------------------------

struct Probe {
    int x, y;
    uint32_t color;
};

TEST_F(DrawTest, ProbedScenes) {
    // The 2x2 image used by the image cases. The probes read its pixels, in row order, as red,
    // green, blue and yellow.
    run("quad: make image! [2x2 #{FF0000 00FF00 0000FF FFFF00}]");
    struct Case {
        const char* name;
        int w, h;
        const char* commands;
        std::vector<Probe> probes;
    };
    const uint32_t white = rgb(255, 255, 255), red = rgb(255, 0, 0), green = rgb(0, 255, 0),
                   blue = rgb(0, 0, 255), yellow = rgb(255, 255, 0), black = rgb(0, 0, 0);
    // For translate-rotate, a 90-degree turn maps (x, y) to (-y, x), so the 10x2 box at 50x50
    // covers x 48..50 and y 50..60. The flat scale hides the first box, and reset-matrix brings
    // the second back. The bitmap brush repeats every 2 pixels, and flip-x mirrors every other
    // pattern tile.
    const Case cases[] = {
        {"translate-rotate", 100, 100, "pen off fill-pen 0.0.0 translate 50x50 rotate 90 box 0x0 10x2",
         {{49, 55, black}, {46, 55, white}, {51, 55, white}}},
        {"flat-matrix-then-reset", 20, 20, "pen off fill-pen 0.0.0 scale 0 0 box 0x0 20x20 reset-matrix box 10x10 20x20",
         {{5, 5, white}, {15, 15, black}}},
        {"image-natural", 10, 10, "image quad 4x4", {{4, 4, red}, {5, 4, green}, {4, 5, blue}, {5, 5, yellow}, {3, 3, white}}},
        {"image-stretched", 40, 40, "image quad 0x0 40x40", {{5, 5, red}, {34, 5, green}, {5, 34, blue}, {34, 34, yellow}}},
        {"image-cropped", 10, 10, "image quad 2x2 crop 1x1 1x1", {{2, 2, yellow}, {3, 2, white}, {2, 3, white}}},
        // the four corners of a trapezoid: the image's middle line stays in the middle
        {"image-perspective", 40, 40, "image quad 10x0 30x0 40x40 0x40",
         {{12, 5, red}, {27, 5, green}, {5, 35, blue}, {34, 35, yellow}, {3, 3, white}, {36, 3, white}}},
        {"image-three-points", 40, 40, "image quad 0x0 40x0 40x40", {{5, 5, red}, {34, 34, yellow}, {5, 34, blue}}},
        {"pattern-tiles", 20, 20, "pen off fill-pen pattern 10x10 [pen off fill-pen 255.0.0 box 0x0 5x10] box 0x0 20x20",
         {{2, 2, red}, {7, 2, white}, {12, 12, red}, {17, 17, white}}},
        {"pattern-flip-x", 20, 10, "pen off fill-pen pattern 10x10 flip-x [pen off fill-pen 255.0.0 box 0x0 5x10] box 0x0 20x10",
         {{2, 2, red}, {7, 2, white}, {12, 2, white}, {17, 2, red}}},
        {"bitmap-brush", 8, 8, "pen off fill-pen bitmap quad box 0x0 8x8", {{0, 0, red}, {1, 0, green}, {2, 0, red}, {3, 3, yellow}}},
        {"radial-fitted", 40, 40, "pen off fill-pen radial 255.0.0 0.0.255 box 0x0 40x40",
         {{20, 20, red}, {0, 0, blue}, {39, 39, blue}}},
        {"pen-brush-rotated-only", 40, 20,
         "pen off fill-pen linear 255.0.0 0.0.255 0x0 40x0 rotate 'fill-pen 180 20x10 box 0x0 40x20",
         {{1, 10, blue}, {38, 10, red}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Picture p = draw(c.w, c.h, c.commands);
        p.save(c.name);
        // Only the three colour channels are checked, each within 24. Alpha is not compared.
        for (const Probe& q : c.probes) {
            uint32_t got = p.at(q.x, q.y);
            for (int k = 0; k < 3; ++k)
                EXPECT_LE(std::abs(channel(got, k) - channel(q.color, k)), 24)
                    << "pixel " << q.x << "," << q.y << " is " << std::hex << got << " not " << q.color;
        }
    }
}

// Shadows: a Gaussian of the shape's coverage, in the shadow's colour, at its offset; the shape on top.
TEST_F(DrawTest, ShadowsBlurAtTheirOffset) {
    // The shadow is offset 6x6 with blur 4, spread 0 and red colour. The black box covers 10..30,
    // and its shadow is centred on 16..36.
    Picture p = draw(50, 50, "pen off fill-pen 0.0.0 shadow 6x6 4 0 255.0.0 box 10x10 30x30");
    p.save("shadow");
    EXPECT_EQ(p.at(20, 20), rgb(0, 0, 0));           // the shape
    uint32_t inside = p.at(32, 32);                  // within the offset box, off the shape
    // Red shadow on white keeps the red channel at 255, so shadow strength shows as the green
    // channel falling.
    EXPECT_EQ(channel(inside, 2), 255);
    EXPECT_LT(channel(inside, 1), 100);              // strongly red
    // x 36 lies on the shadow's edge and x 44 lies well outside it.
    uint32_t edge = p.at(36, 25), far = p.at(44, 25);
    EXPECT_GT(channel(edge, 1), channel(inside, 1)); // fading outwards
    EXPECT_GT(channel(far, 1), channel(edge, 1));
    EXPECT_EQ(p.at(3, 3), rgb(255, 255, 255));       // nothing before the offset
    // across a long straight edge the shadow is the Gaussian's integral: with blur 9, sigma is
    // 4.787, so half strength at the edge (x 100) and 17 % at 4.5 pixels out
    Picture g = draw(140, 100, "pen off fill-pen 0.0.0 shadow 40x0 9 0 255.0.0 box 10x10 60x90");
    g.save("shadow-profile");
    EXPECT_NEAR(channel(g.at(99, 50), 1), 117, 6);
    EXPECT_NEAR(channel(g.at(104, 50), 1), 211, 6);
    EXPECT_NEAR(channel(g.at(94, 50), 1), 32, 6);
    // a spread grows the shadow: without blur it covers the shape's box grown by the spread
    Picture s = draw(50, 50, "pen off fill-pen 0.0.0 shadow 0x0 0 4 0.0.255 box 10x10 30x30");
    s.save("shadow-spread");
    EXPECT_EQ(s.at(7, 20), rgb(0, 0, 255));
    EXPECT_EQ(s.at(3, 20), rgb(255, 255, 255));
}

// An opaque image is drawn in place: the target is the image's own pixel store.
TEST_F(DrawTest, OpaqueTargetDrawnInPlace) {
    Rooted image(run("make image! [20x20 255.255.255]"));
    // Comparing the pixel pointer before and after drawing shows whether drawing replaced the
    // store.
    const uint32_t* before = platform_image_pixels(series_node(image.get()));
    Rooted block(run("[pen off fill-pen 0.0.0 box 0x0 10x10]"));
    draw_into_image(image.get(), block.get());
    const uint32_t* after = platform_image_pixels(series_node(image.get()));
    EXPECT_EQ(before, after);
    // Pixel 0 is inside the 10x10 box. Pixel 15 is on the same row at x 15, outside it.
    EXPECT_EQ(after[0], rgb(0, 0, 0));
    EXPECT_EQ(after[15], rgb(255, 255, 255));
}

// A transparent image stays straight after drawing: half-covered pixels come back unpremultiplied.
TEST_F(DrawTest, TransparentTargetGivesStraightPixels) {
    // The test reads this fourth value of 255 as full transparency: the undrawn pixel 3 is
    // expected to come back with alpha 0.
    Rooted image(run("make image! [4x1 0.0.0.255]"));
    Rooted block(run("[pen off fill-pen 255.0.0.128 box 0x0 2x1]"));
    draw_into_image(image.get(), block.get());
    const uint32_t* px = platform_image_pixels(series_node(image.get()));
    EXPECT_NEAR(int(px[0] >> 24), 127, 1);
    EXPECT_NEAR(int((px[0] >> 16) & 0xFF), 255, 2);   // full red, not darkened by premultiplying
    EXPECT_EQ(px[3] >> 24, 0u);
}

// The default font (no size) is 9 points: 12 pixels at 96 DPI, 18 at 144; the letter H's height
// follows in proportion.
TEST_F(DrawTest, DefaultFontFollowsTheDpi) {
    // Sets the scale, draws "H", and returns the count of rows between the first and last row
    // holding a pixel whose blue channel is below 128. With no ink, this is -1 - -1 + 1 = 1.
    auto ink_rows = [&](double scale) {
        g_dpi_scale = scale;
        Picture p = draw(60, 40, "text 2x2 \"H\"");
        // The file name is decided by the scale alone, so only 1.0 and 1.5 get distinct names.
        p.save(scale == 1.0 ? "font-96" : "font-144");
        int top = -1, bottom = -1;
        for (int y = 0; y < p.h; ++y)
            for (int x = 0; x < p.w; ++x)
                if (channel(p.at(x, y), 0) < 128) {
                    if (top < 0) top = y;
                    bottom = y;
                }
        return bottom - top + 1;
    };
    // g_dpi_scale is left at 1.5 after this, and TearDown resets it.
    int at96 = ink_rows(1.0), at144 = ink_rows(1.5);
    // DejaVu Sans's capital height is 0.729 of the em: 8.75 pixels of a 12-pixel em, 13.1 of 18
    EXPECT_NEAR(at96, 9, 1);
    EXPECT_NEAR(at144, 13, 1);
}

// A plain line of rich text (printable ASCII in a font that shapes it a glyph a character) is
// drawn from glyphs kept per character: pixel for pixel what its layout draws, with grey and
// subpixel antialiasing, at two scales; text that needs shaping or a layout (proportional or
// fallback fonts, combining, wide and right-to-left characters, tabs, styles, wrapping,
// alignment) is laid out as before.
TEST_F(DrawTest, PlainLinesDrawAsTheirLayouts) {
    // Builds the 95 printable ASCII characters, with '"' and '^' replaced by '.' because both are
    // special inside the Kel string literal the text is spliced into; '^' introduces escapes such
    // as ^(e9).
    const std::string ascii = [] {
        std::string s;
        for (char c = 0x20; c < 0x7F; ++c) s += c == '"' || c == '^' ? '.' : c;
        return s;
    }();
    struct Case {
        const char* face;   // the fields of a rich-text face
        std::string text;
        const char* draw;   // before the text
        bool plain;         // drawn from glyphs
    };
    // A face prefix shared by most cases: a monospaced font at size 11 with line spacing 17.
    const char* mono = "font: make font! [name: \"DejaVu Sans Mono\" size: 11 color: 0.0.0] line-spacing: 17 ";
    const Case cases[] = {
        {mono, ascii.substr(0, 48), "", true},
        {mono, ascii.substr(48), "", true},
        {mono, "   ", "", true},
        {"font: make font! [name: \"DejaVu Sans Mono\" size: 14 style: [bold italic] color: 200.10.10.100] ",
         "fi ffl -> == != www Typo AV", "", true},
        {"font: make font! [name: \"DejaVu Sans Mono\" size: 9] line-spacing: 25 ", "a taller line", "pen 0.0.200",
         true},
        {"font: make font! [name: \"DejaVu Sans Mono\" size: 10] color: 255.255.200 ", "on a backdrop", "", true},
        {"font: make font! [name: \"DejaVu Sans\" size: 11] ", "AVAWAY To fi", "", false},
        {mono, "caf^(e9) na^(EF)ve", "", false},
        {mono, "e^(301) combining", "", false},
        {mono, "wide ^(4E2D)^(6587)", "", false},
        {mono, "^(5D0)^(5D1)^(5D2) rtl", "", false},
        {mono, "a^-tab", "", false},
        {"font: make font! [name: \"DejaVu Sans Mono\" size: 11 style: 'underline] ", "underlined", "", false},
        {"font: make font! [name: \"DejaVu Sans Mono\" size: 11] para: make para! [align: 'center] ", "centred", "",
         false},
        {"font: make font! [name: \"DejaVu Sans Mono\" size: 11] data: [1x3 bold] ", "styled", "", false},
        {"font: make font! [name: \"DejaVu Sans Mono\" size: 11] size: 60x40 para: make para! [wrap?: true] ",
         "a line that wraps at sixty pixels", "", false},
    };
    // the face drawn at a fractional place on an opaque image, glyph lines on or off
    auto paint = [&](const Case& c, bool grey, double scale, bool glyphs) {
        // Switches the glyph-line path on or off for this drawing. An argument of -1 reads a
        // counter that changes whenever a line is drawn from glyphs.
        rich_text_glyph_lines(glyphs);
        // Makes the rich-text face f at 400x40 with wrapping off, splicing in the case's face
        // fields and text.
        run(("f: make face! [type: 'rich-text size: 400x40 para: make para! [wrap?: false] " + std::string(c.face) +
             " text: \"" + c.text + "\"]")
                .c_str());
        // compose puts the face value into the block. The fractional position 3.5, 2.25 makes
        // glyphs land between pixels.
        Rooted commands(run(("compose [" + std::string(c.draw) + " text (3.5, 2.25) (f)]").c_str()));
        // The surface is 420x50 at scale 1.0 and 630x75 at scale 1.5.
        int w = int(420 * scale), h = int(50 * scale);
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
        cairo_t* cr = cairo_create(s);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        uint64_t before = rich_text_glyph_lines(-1);
        {
            // The Canvas is scoped so it is destroyed before the surface is read. grey chooses
            // grey rather than subpixel antialiasing.
            Canvas canvas(cr, scale, grey);
            parse_draw(canvas, commands.get(), 0);
        }
        // A changed counter means this drawing took the glyph path.
        bool drawn_plain = rich_text_glyph_lines(-1) != before;
        cairo_surface_flush(s);
        Picture p{w, h, std::vector<uint32_t>(size_t(w) * h)};
        auto* d = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s));
        int stride = cairo_image_surface_get_stride(s) / 4;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) p.px[size_t(y) * w + x] = d[size_t(y) * stride + x] | 0xFF000000u;
        cairo_destroy(cr);
        cairo_surface_destroy(s);
        return std::make_pair(p, drawn_plain);
    };
    int k = 0;
    // Each case is drawn in every mix of grey or subpixel and scale 1.0 or 1.5, once with glyph
    // lines on and once with them off.
    for (const Case& c : cases)
        for (bool grey : {true, false})
            for (double scale : {1.0, 1.5}) {
                auto [glyphs, plain] = paint(c, grey, scale, true);
                auto [layout, laid_out_plain] = paint(c, grey, scale, false);
                EXPECT_EQ(plain, c.plain) << c.text;
                // With glyph lines off, no drawing may count as a glyph line.
                EXPECT_FALSE(laid_out_plain);
                int x = 0, y = 0;
                // The glyph drawing must match the layout drawing exactly, with no tolerance.
                EXPECT_EQ(max_difference(glyphs, layout, &x, &y), 0)
                    << c.text << " at " << x << "," << y << (grey ? " grey" : " subpixel") << " scale " << scale;
                // the text is there at all
                int inked = 0;
                // Counts pixels that are not pure white. Text made only of spaces must leave none.
                for (uint32_t px : glyphs.px) inked += (px & 0xFFFFFF) != 0xFFFFFF;
                EXPECT_EQ(inked > 0, c.text.find_first_not_of(' ') != std::string::npos) << c.text;
                // k counts only saved pictures, so the file names run without gaps.
                if (grey && scale == 1.0) glyphs.save("plain-line-" + std::to_string(k++));
            }
    // Leaves glyph lines switched on after the test.
    rich_text_glyph_lines(1);
}

// Errors inside nested blocks leave the canvas balanced: no saved state, no clip, no matrix.
TEST_F(DrawTest, StateAndClipsBalancedAfterErrors) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 30, 30);
    cairo_t* cr = cairo_create(s);
    {
        Canvas canvas(cr, 1, true);
        // The innermost command is expected to raise inside a clip, a push and two transforms,
        // which checks that all of these are undone on the way out.
        Rooted bad(run("[clip 0x0 10x10 [push [rotate 30 translate 5x5 [pen 0.0.0 line 1x1]]]]"));
        EXPECT_FALSE(caught([&] { parse_draw(canvas, bad.get(), 0); }));
        // The canvas is expected to report no open saved state and no clips.
        EXPECT_EQ(canvas.depth(), 0);
        EXPECT_EQ(canvas.state().clips, 0);
        double x0, y0, x1, y1;
        // The clip extents must cover the full 30-pixel width again.
        cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
        EXPECT_EQ(x1 - x0, 30);
        cairo_matrix_t m;
        cairo_get_matrix(cr, &m);
        EXPECT_EQ(m.xx, 1);
        EXPECT_EQ(m.xy, 0);
        EXPECT_EQ(m.x0, 0);
        // A box over the whole surface, drawn after the error, shows the canvas still works.
        Rooted good(run("[pen off fill-pen 0.0.0 box 0x0 30x30]"));
        parse_draw(canvas, good.get(), 0);
    }
    EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
    cairo_surface_flush(s);
    auto* px = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s));
    // The bottom-right pixel is black only if no clip was left behind.
    EXPECT_EQ(px[29 * 30 + 29], 0xFF000000u);   // the whole surface, no clip left
    cairo_destroy(cr);
    cairo_surface_destroy(s);
}

// No input leaves the context in an error state: flat matrices, inverted flat matrices, flat
// brushes, huge and negative sizes.
TEST_F(DrawTest, HostileNumbersKeepTheContextUsable) {
    // Each block feeds flat or inverted-flat matrices, zero or negative sizes, zero-size patterns
    // or a huge blur. Only the context's status is checked afterwards, not the pixels.
    const char* blocks[] = {
        "[scale 0 0 invert-matrix box 0x0 10x10 text 0x0 \"a\" image quad 0x0 5x5]",
        "[matrix [0 0 0 0 0 0] circle 5x5 3 clip 0x0 4x4 shape [move 0x0 line 4x4]]",
        "[fill-pen linear 255.0.0 0.0.255 scale 'fill-pen 0 0 box 0x0 10x10]",
        "[line-width -3 line-pattern 5 -2 line 0x0 10x10 circle 5x5 -4 ellipse 0x0 -5x-5]",
        "[box 0x0 2147483647x2147483647 arc 5x5 0x0 0 90 closed spline 0x0 1x1]",
        "[fill-pen pattern 0x0 [box 0x0 1x1] box 0x0 10x10 shadow 2x2 1000 0 0.0.0 box 0x0 4x4]",
    };
    // quad is defined for the image command in the first block.
    run("quad: make image! [2x2 #{FF0000 00FF00 0000FF FFFF00}]");
    for (const char* text : blocks) {
        SCOPED_TRACE(text);
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 20, 20);
        cairo_t* cr = cairo_create(s);
        {
            Canvas canvas(cr, 1, true);
            Rooted block(run(text));
            parse_draw(canvas, block.get(), 0);
        }
        // Any Cairo error would stay latched in the context's status, so checking for success
        // shows no input broke it.
        EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
        cairo_destroy(cr);
        cairo_surface_destroy(s);
    }
}

// An image with a side above what Cairo takes cannot be a source: internal draw-image.
TEST_F(DrawTest, OversizeSourceRaisesInternalError) {
    // Cairo image surfaces take at most 32767 pixels a side, so this 32768-wide image cannot
    // become a Cairo source.
    run("big: make image! [32768x1 255.255.255]");
    Rooted image(run("make image! [4x4 255.255.255]"));
    Rooted block(run("[image big]"));
    EXPECT_FALSE(caught([&] { draw_into_image(image.get(), block.get()); }));
    // The error raised is expected to carry Err::DrawImage.
    EXPECT_EQ(error_id_of(&last_error_), Err::DrawImage);
}

} // namespace
} // namespace kel::test
