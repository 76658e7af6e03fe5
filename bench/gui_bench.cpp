// The GUI's costs (a binary of its own, kel_bench_gui, since it starts the whole environment):
//  - one event record through the dispatcher into a Kel `awake` that answers none, beside a plain
//    call of the same function with an event;
// and, when DISPLAY names a display:
//  - 1000 buttons made in a shown window by make-reze, one call a face as the language side makes
//    them, beside the same GTK calls made from C++;
//  - 1000 buttons of a window moved by one update-reze, beside the same GTK calls made from C++;
//  - a window of 1000 faces redrawn (frames per second: items per second of BM_Redraw1000Faces).
#include "program/startup.h"
#include "core/roots.h"
#include "core/runtime.h"
#include "core/stack.h"
#include "datatypes/datatype.h"
#include "datatypes/event.h"
#include "evaluator/interpreter.h"
#include "evaluator/lexer.h"
#include "gui/gtk/loop.h"
#include "gui/gtk/views.h"

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <cstring>
#include <vector>

namespace {

using namespace kel;

Cell run(const char* text) {
    Rooted block(make_unset());
    LexerCall call;
    lexer_scan(block.get(), reinterpret_cast<const uint8_t*>(text), uint32_t(std::strlen(text)), call);
    Cell* base = g_stack.top;
    eval(block.get(), false);
    Cell v = *stack_top();
    g_stack.top = base;
    return v;
}

void setup() {
    static bool up = false;
    if (up) return;
    up = true;
    runtime_init();
    environment_init();
    run("system/reze/awake: func [event /with face] [none]");
}

void BM_DispatchThroughAwake(benchmark::State& state) {
    setup();
    EventRecord r;
    r.kind = InputKind::Plain;
    r.type = ET_TIME;
    for (auto _ : state) benchmark::DoNotOptimize(gui_translate(r));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchThroughAwake);

void BM_PlainCallOfAwake(benchmark::State& state) {
    setup();
    Rooted fn(run(":system/reze/awake"));
    Cell event{T_EVENT, ET_TIME, 0, 0};
    for (auto _ : state) {
        Cell* base = g_stack.top;
        call_with_args(fn.get(), &event, 1);
        benchmark::DoNotOptimize(*(g_stack.top - 1));
        g_stack.top = base;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainCallOfAwake);

constexpr int FACES = 1000;

// The face maker of the GUI tests: a face object with every facet, the given ones set.
constexpr const char* FACE_MAKER =
    "p: system/reze/platform "
    "face: func [spec] [make object! append copy [type: 'base offset: 0x0 size: 10x10 "
    "text: none image: none color: none menu: none data: none enabled?: true visible?: true "
    "selected: none flags: none options: none parent: none pane: none state: none rate: none "
    "edge: none para: none font: none actors: none extra: none draw: none] spec] ";

// A window of 1000 faces of the type, 25 to a row.
void make_window(const char* type) {
    run(FACE_MAKER);
    char text[1024];
    std::snprintf(text, sizeof text,
                  "faces: copy [] repeat row %d [repeat col 25 [append faces face [type: '%s "
                  "offset: as-pair col - 1 * 30 row - 1 * 20 size: 28x18 text: \"b\" color: 200.0.0]]] "
                  "w: face [type: 'window text: \"bench\" size: 750x800 pane: faces] "
                  "w/state: reduce [p/make-reze w p/make-null-handle 0 none false] "
                  "foreach f faces [f/state: reduce [p/make-reze f w/state/1 0 none false]] "
                  "p/show-window w/state/1",
                  FACES / 25, type);
    run(text);
    while (g_main_context_iteration(nullptr, FALSE)) {}
}

// Runs the loop's posted work and the toolkit's pending work (destructions, drawing).
void settle() {
    while (gui_do_events(true) || g_main_context_iteration(nullptr, FALSE)) {}
}

void BM_MakeReze1000Buttons(benchmark::State& state) {
    setup();
    if (!gui_toolkit_running()) return state.SkipWithError("no display");
    run(FACE_MAKER);
    run("made: copy [] repeat i 1000 [append made face [type: 'button offset: as-pair i - 1 // 25 * 30 "
        "i - 1 / 25 * 20 size: 28x18 text: \"b\"]] "
        "mw: face [type: 'window text: \"make\" size: 750x800] "
        "mw/state: reduce [p/make-reze mw p/make-null-handle 0 none false] p/show-window mw/state/1");
    settle();
    for (auto _ : state) {
        run("foreach f made [f/state: reduce [p/make-reze f mw/state/1 0 none false]]");
        state.PauseTiming();
        run("foreach f made [p/destroy-reze f false]");
        settle();
        state.ResumeTiming();
    }
    run("p/destroy-reze mw false");
    settle();
    state.SetItemsProcessed(state.iterations() * FACES);
}
BENCHMARK(BM_MakeReze1000Buttons)->Unit(benchmark::kMillisecond);

void BM_GtkMake1000Buttons(benchmark::State& state) {
    setup();
    if (!gui_toolkit_running()) return state.SkipWithError("no display");
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* layout = gtk_layout_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(win), layout);
    gtk_widget_show_all(win);
    settle();
    std::vector<GtkWidget*> buttons(FACES);
    for (auto _ : state) {
        for (int i = 0; i < FACES; ++i) {
            GtkWidget* b = gtk_button_new();
            gtk_button_set_label(GTK_BUTTON(b), "b");
            gtk_widget_set_size_request(b, 28, 18);
            gtk_layout_put(GTK_LAYOUT(layout), b, i % 25 * 30, i / 25 * 20);
            gtk_widget_show(b);
            buttons[i] = b;
        }
        state.PauseTiming();
        for (GtkWidget* b : buttons) gtk_widget_destroy(b);
        settle();
        state.ResumeTiming();
    }
    gtk_widget_destroy(win);
    settle();
    state.SetItemsProcessed(state.iterations() * FACES);
}
BENCHMARK(BM_GtkMake1000Buttons)->Unit(benchmark::kMillisecond);

void BM_UpdateReze1000Buttons(benchmark::State& state) {
    setup();
    if (!gui_toolkit_running()) return state.SkipWithError("no display");
    static bool made = false;
    if (!made) make_window("button");
    made = true;
    run("odd: false");
    for (auto _ : state) {
        Cell* base = g_stack.top;
        // the moves and the batch update; the facet writes are made beforehand
        state.PauseTiming();
        run("foreach f faces [f/offset: f/offset + either odd [-1x0] [1x0] f/state/2: 2] odd: not odd");
        state.ResumeTiming();
        run("p/update-reze faces");
        g_stack.top = base;
    }
    state.SetItemsProcessed(state.iterations() * FACES);
}
BENCHMARK(BM_UpdateReze1000Buttons)->Unit(benchmark::kMicrosecond);

void BM_GtkMove1000Buttons(benchmark::State& state) {
    setup();
    if (!gui_toolkit_running()) return state.SkipWithError("no display");
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* layout = gtk_layout_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(win), layout);
    std::vector<GtkWidget*> buttons;
    for (int i = 0; i < FACES; ++i) {
        GtkWidget* b = gtk_button_new();
        gtk_button_set_label(GTK_BUTTON(b), "b");
        gtk_widget_set_size_request(b, 28, 18);
        gtk_layout_put(GTK_LAYOUT(layout), b, i % 25 * 30, i / 25 * 20);
        buttons.push_back(b);
    }
    gtk_widget_show_all(win);
    while (g_main_context_iteration(nullptr, FALSE)) {}
    int d = 1;
    for (auto _ : state) {
        for (int i = 0; i < FACES; ++i) gtk_layout_move(GTK_LAYOUT(layout), buttons[i], i % 25 * 30 + d, i / 25 * 20);
        d = 1 - d;
    }
    gtk_widget_destroy(win);
    state.SetItemsProcessed(state.iterations() * FACES);
}
BENCHMARK(BM_GtkMove1000Buttons)->Unit(benchmark::kMicrosecond);

void BM_Redraw1000Faces(benchmark::State& state) {
    setup();
    if (!gui_toolkit_running()) return state.SkipWithError("no display");
    static bool made = false;
    if (!made) {
        make_window("base");
        run("bw: w");
    }
    made = true;
    for (auto _ : state) run("p/redraw bw");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Redraw1000Faces)->Unit(benchmark::kMillisecond);

} // namespace
