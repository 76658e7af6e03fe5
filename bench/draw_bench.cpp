// Drawing and text measurement against the libraries underneath: a scene of 10^4 primitives
// (boxes, lines, circles, with pen and fill changes) drawn into a 1024x768 image through the
// Draw dialect, and the same scene by direct Cairo calls; size-text of a face against a plain
// Pango layout measured the same way.
#include "core/context.h"
#include "core/gc.h"
#include "core/roots.h"
#include "core/runtime.h"
#include "core/stack.h"
#include "datatypes/image.h"
#include "evaluator/interpreter.h"
#include "evaluator/lexer.h"
#include "gui/gtk/draw/draw.h"
#include "gui/gtk/text.h"
#include "program/startup.h"

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <cstring>
#include <string>

namespace {

using namespace kel;

constexpr int PRIMITIVES = 10000;

// Brings the runtime and environment up once per process; the static flag lets every benchmark
// call it first, in any order.
void setup() {
    static bool started = false;
    if (started) return;
    runtime_init();
    environment_init();
    g_root_collect = false;
    started = true;
}

// Scans text into a block and evaluates it, copies the result off the data stack and restores the
// stack top, so repeated loads leave the stack unchanged; callers root the result.
Cell load(const std::string& text) {
    Rooted block(make_unset());
    LexerCall call;
    lexer_scan(block.get(), reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()), call);
    Cell* base = g_stack.top;
    eval(block.get(), false);
    Cell v = *stack_top();
    g_stack.top = base;
    return v;
}

// Primitive i of the scene: its kind and coordinates.
struct Prim {
    // kind 0 is a filled box, 1 a line, 2 a circle; s sizes the primitive and r, g, b are colour
    // bytes.
    int kind, x, y, s, r, g, b;
};
Prim prim(int i) {
    return Prim{i % 3, (i * 37) % 1000, (i * 53) % 740, 4 + (i * 7) % 24, (i * 11) % 256, (i * 29) % 256, (i * 3) % 256};
}

std::string scene_text() {
    std::string t = "[";
    for (int i = 0; i < PRIMITIVES; ++i) {
        Prim p = prim(i);
        std::string color = std::to_string(p.r) + "." + std::to_string(p.g) + "." + std::to_string(p.b);
        // Boxes set the fill pen and lines set the pen, so circles take whatever pen and fill the
        // preceding primitives left.
        if (p.kind == 0) {
            t += "fill-pen " + color + " box " + std::to_string(p.x) + "x" + std::to_string(p.y) + " " +
                 std::to_string(p.x + p.s) + "x" + std::to_string(p.y + p.s) + " ";
        } else if (p.kind == 1) {
            t += "pen " + color + " line " + std::to_string(p.x) + "x" + std::to_string(p.y) + " " +
                 std::to_string(p.x + p.s) + "x" + std::to_string(p.y + p.s / 2) + " ";
        } else {
            t += "circle " + std::to_string(p.x) + "x" + std::to_string(p.y) + " " + std::to_string(p.s / 2) + " ";
        }
    }
    return t + "]";
}

void BM_DrawSceneDialect(benchmark::State& state) {
    setup();
    Rooted image(load("make image! [1024x768 255.255.255]"));
    // The image and the parsed scene are made once; each pass draws the whole scene over the same
    // image, which is not cleared between frames.
    Rooted scene(load(scene_text()));
    for (auto _ : state) draw_into_image(image.get(), scene.get());
    // kIsRate divides the iteration count by the elapsed time, giving frames per second.
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrawSceneDialect)->Unit(benchmark::kMillisecond);

void BM_DrawSceneCairo(benchmark::State& state) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1024, 768);
    for (auto _ : state) {
        // A fresh context per frame starts Cairo from its default state, and the pen, fill and
        // filled flags restart with it.
        cairo_t* cr = cairo_create(s);
        cairo_set_line_width(cr, 1);
        double pen[3] = {0, 0, 0}, fill[3] = {0, 0, 0};
        bool filled = false;
        for (int i = 0; i < PRIMITIVES; ++i) {
            Prim p = prim(i);
            if (p.kind == 0) {
                fill[0] = p.r / 255.0, fill[1] = p.g / 255.0, fill[2] = p.b / 255.0;
                filled = true;
                cairo_rectangle(cr, p.x, p.y, p.s, p.s);
            } else if (p.kind == 1) {
                pen[0] = p.r / 255.0, pen[1] = p.g / 255.0, pen[2] = p.b / 255.0;
                cairo_move_to(cr, p.x, p.y);
                cairo_line_to(cr, p.x + p.s, p.y + p.s / 2);
                cairo_set_source_rgb(cr, pen[0], pen[1], pen[2]);
                cairo_stroke(cr);
                // Lines are stroked at once with their new pen and skip the shared fill-and-stroke
                // below.
                continue;
            } else {
                cairo_new_sub_path(cr);
                // A full circle of radius s / 2, integer-halved as in the dialect text;
                // new_sub_path keeps the arc from starting with a line from any current point.
                cairo_arc(cr, p.x, p.y, p.s / 2, 0, 6.283185307179586);
            }
            // No fill applies until the first box has set one; from then on boxes and circles are
            // filled, fill_preserve keeping the path for the outline stroke.
            if (filled) {
                cairo_set_source_rgb(cr, fill[0], fill[1], fill[2]);
                cairo_fill_preserve(cr);
            }
            cairo_set_source_rgb(cr, pen[0], pen[1], pen[2]);
            cairo_stroke(cr);
        }
        cairo_destroy(cr);
        // Flushing after the context is gone makes sure the frame's drawing is finished on the
        // surface before the pass ends.
        cairo_surface_flush(s);
    }
    cairo_surface_destroy(s);
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrawSceneCairo)->Unit(benchmark::kMillisecond);

void BM_SizeText(benchmark::State& state) {
    setup();
    Rooted face(load("make object! [type: 'text text: \"The quick brown fox jumps\" font: make object! "
                     "[name: \"DejaVu Sans\" size: 10]]"));
    Rooted text(load("\"The quick brown fox jumps\""));
    double w = 0, h = 0;
    for (auto _ : state) {
        text_measure(face.get(), text.get(), &w, &h);
        benchmark::DoNotOptimize(w);
    }
    state.counters["calls/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SizeText);

void BM_SizeTextPango(benchmark::State& state) {
    PangoFontMap* map = pango_cairo_font_map_new();
    pango_cairo_font_map_set_resolution(reinterpret_cast<PangoCairoFontMap*>(map), 96.0);
    PangoContext* context = pango_font_map_create_context(map);
    double w = 0;
    for (auto _ : state) {
        // A new layout and font description each pass, so every measurement pays the setup that a
        // one-off size query would.
        PangoLayout* layout = pango_layout_new(context);
        PangoFontDescription* d = pango_font_description_from_string("DejaVu Sans 10");
        pango_layout_set_font_description(layout, d);
        pango_font_description_free(d);
        pango_layout_set_text(layout, "The quick brown fox jumps", -1);
        PangoRectangle logical;
        pango_layout_get_extents(layout, nullptr, &logical);
        w = logical.width;
        benchmark::DoNotOptimize(w);
        g_object_unref(layout);
    }
    g_object_unref(context);
    g_object_unref(map);
    state.counters["calls/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SizeTextPango);

} // namespace
