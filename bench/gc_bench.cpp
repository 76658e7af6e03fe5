// Collection times: a full cycle over a heap of N live items (each a block of three strings, a
// nested block and an object with its context: nine nodes), with and without N dead items made
// since the previous cycle, and a block nested deep.
#include "core/extres.h"
#include "core/gc.h"
#include "core/memory.h"
#include "core/roots.h"
#include "core/series-memory.h"
#include "core/stack.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

using namespace kel;

// Makes a string series of text's bytes with its tail at their count; no terminator is copied.
Node new_string(const char* text) {
    size_t n = std::strlen(text);
    Node s = alloc_units(n, 1);
    std::memcpy(node_series(s)->data(), text, n);
    node_series(s)->tail = uint32_t(n);
    return s;
}

// Builds one item in the block (collection is off while benchmarks build, so no rooting needed).
void add_item(Node top) {
    // Nine nodes per item: this block, its three strings, the inner block and its string, the
    // values block and its string, and ctx.
    Node item = alloc_cells(6);
    for (int j = 0; j < 3; ++j) block_append(item, make_series(T_STRING, new_string("a string of the item")));
    Node inner = alloc_cells(1);
    block_append(inner, make_series(T_STRING, new_string("deep")));
    block_append(item, make_series(T_BLOCK, inner));
    Node values = alloc_cells(1);
    block_append(values, make_series(T_STRING, new_string("value")));
    // ctx holds a context cell for values and an object cell referring back to ctx, so each item
    // carries a cycle.
    Node ctx = alloc_cells(2);
    block_append(ctx, make_cell(T_CONTEXT, 0, values, 0));
    block_append(ctx, make_cell(T_OBJECT, ctx, 0, 0));
    block_append(item, make_cell(T_OBJECT, ctx, 0, 0));
    block_append(top, make_series(T_BLOCK, item));
}

struct Runtime {
    Runtime() {
        memory_init();
        extres_init();
        memory_frames_init();
        root_blocks_init();
        stack_init();
        collector_init();
        // Collection stays off so that building unrooted nodes triggers none; the benchmarks
        // collect through explicit collector_cycle calls.
        g_collector_enabled = false;
        g_collector_stress = false;
    }
    // Frees the root block and both stacks, then releases all memory and external resources, so
    // each benchmark call starts from an empty heap.
    ~Runtime() {
        free_unmanaged_series(g_root_block);
        free_unmanaged_series(g_data_stack_node);
        free_unmanaged_series(g_call_stack_node);
        memory_release_all();
        extres_release_all();
    }
};

void BM_CollectLive(benchmark::State& state) {
    Runtime rt;
    Rooted top(make_series(T_BLOCK, alloc_cells(16)));
    for (int64_t i = 0; i < state.range(0); ++i) add_item(series_node(top.get()));
    // One untimed cycle first, so the timed ones see only the live heap.
    collector_cycle();
    for (auto _ : state) collector_cycle();
    // Counts item nodes only: 10000 items give 90000, the top block not included.
    state.counters["live_nodes"] = double(state.range(0) * 9);
}
BENCHMARK(BM_CollectLive)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_CollectLiveAndDead(benchmark::State& state) {
    Runtime rt;
    Rooted top(make_series(T_BLOCK, alloc_cells(16)));
    Rooted dead(make_series(T_BLOCK, alloc_cells(16)));
    for (int64_t i = 0; i < state.range(0); ++i) add_item(series_node(top.get()));
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh batch of N items is built untimed, then unrooted by setting dead to none, so
        // each timed cycle must reclaim them beside the live heap.
        dead.value = make_series(T_BLOCK, alloc_cells(16));
        for (int64_t i = 0; i < state.range(0); ++i) add_item(series_node(dead.get()));
        dead.value = make_cell(T_NONE);
        state.ResumeTiming();
        collector_cycle();
    }
}
BENCHMARK(BM_CollectLiveAndDead)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_CollectDeepBlock(benchmark::State& state) {
    Runtime rt;
    Node inner = alloc_cells(1);
    // The first block is made before the loop, so a range of 1000000 yields exactly 1000000 nested
    // blocks, only the outermost rooted.
    for (int64_t i = 1; i < state.range(0); ++i) {
        Node outer = alloc_cells(1);
        block_append(outer, make_series(T_BLOCK, inner));
        inner = outer;
    }
    Rooted top(make_series(T_BLOCK, inner));
    for (auto _ : state) collector_cycle();
}
BENCHMARK(BM_CollectDeepBlock)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace
