// Shared pieces of the fuzz targets of the environment's text codecs (JSON and CSV): the runtime
// and the environment start once, on a thread with the runtime's large stack (the decoders are
// PARSE grammars and the encoders recursive functions, run by the interpreter), and each input
// is handed to that thread as a string. The target's check is a Kel function of the environment
// given at start-up: it answers true for an accepted outcome (a value, an error value or a listed
// error) and anything else (false, another error) is a fault the target traps on.
#pragma once

#include "program/startup.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/gc.h"
#include "core/output.h"
#include "core/roots.h"
#include "core/runtime.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "datatypes/block.h"
#include "datatypes/string.h"
#include "datatypes/words.h"
#include "evaluator/interpreter.h"
#include "evaluator/lexer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

// The runtime lives for the whole process: what it holds at exit is not a leak.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace kel_text_fuzz {

using namespace kel;

// Evaluates Kel source text; the result is left in *result (an error raised inside is the error).
inline bool eval_text(const char* text, size_t size, Cell* result) {
    Cell* top = g_stack.top;
    Cell* args = g_stack.arguments;
    const Cell word{T_WORD, 0, 0, 0};
    bool finished = stack_try(&word, true, [&] {
        Rooted block(make_unset());
        lexer_scan(block.get(), reinterpret_cast<const uint8_t*>(text), uint32_t(size), LexerCall{});
        eval(block.get(), false);
    });
    *result = *stack_top();
    g_stack.top = top;
    g_stack.arguments = args;
    return finished;
}

// Calls the global function `check_name` with the input bytes as a string (UTF-8; a bad sequence
// becomes U+FFFD) and the first byte as an integer; traps unless it answers true.
inline void check_input(const char* check_name, const uint8_t* data, size_t size) {
    Cell* top = g_stack.top;
    Cell* args = g_stack.arguments;
    Rooted code(*block_push_only(3));
    Rooted text(*string_push_new(uint32_t(size)));
    string_append_utf8(text.get(), data, size);
    block_append_value(code.get(), word_push_symbol(symbol_make(check_name)));
    block_append_value(code.get(), text.get());
    Cell first = make_integer(size ? int32_t(data[0]) : 0);
    block_append_value(code.get(), &first);
    const Cell word{T_WORD, 0, 0, 0};
    bool finished = stack_try(&word, true, [&] { eval(code.get(), false); });
    Cell answer = *stack_top();
    g_stack.top = top;
    g_stack.arguments = args;
    if (!finished || !answer.is(T_LOGIC) || !answer.data1) {
        std::fprintf(stderr, "%s refused its outcome (%s)\n", check_name,
                     finished ? "a value other than true" : "an error it does not list");
        __builtin_trap();
    }
}

struct Worker {
    std::mutex mutex;
    std::condition_variable cv;
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool pending = false;
    const char* check = nullptr;
    const char* setup = nullptr;
};
inline Worker& worker() {
    static Worker& w = *new Worker;   // never destroyed: the thread waits on it until the end
    return w;
}

inline void* worker_main(void*) {
    Worker& w = worker();
    runtime_init();
    environment_init();
    g_root_collect = false;
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) output_set_fd(null_fd);
    Cell ignored;
    if (!eval_text(w.setup, std::strlen(w.setup), &ignored)) __builtin_trap();
    uint32_t runs = 0;
    for (;;) {
        std::unique_lock<std::mutex> lock(w.mutex);
        w.cv.wait(lock, [&] { return w.pending; });
        check_input(w.check, w.data, w.size);
        if (++runs % 64 == 0) collector_cycle();
        w.pending = false;
        w.cv.notify_all();
    }
}

// Hands one input to the runtime's thread (started on the first call) and waits for its check.
inline void run_input(const char* check, const char* setup, const uint8_t* data, size_t size) {
    Worker& w = worker();
    static bool started = false;
    if (!started) {
        w.check = check;
        w.setup = setup;
        size_t total = RUNTIME_STACK_BYTES + RUNTIME_STACK_GUARD_BYTES;
        void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (p == MAP_FAILED || mprotect(p, RUNTIME_STACK_GUARD_BYTES, PROT_NONE) != 0) __builtin_trap();
        uintptr_t base = reinterpret_cast<uintptr_t>(p);
        g_runtime_stack.guard_low = base;
        g_runtime_stack.low = base + RUNTIME_STACK_GUARD_BYTES;
        g_runtime_stack.high = base + total;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_t thread;
        if (pthread_attr_setstack(&attr, reinterpret_cast<void*>(g_runtime_stack.low), RUNTIME_STACK_BYTES) != 0 ||
            pthread_create(&thread, &attr, worker_main, nullptr) != 0)
            __builtin_trap();
        pthread_attr_destroy(&attr);
        started = true;
    }
    std::unique_lock<std::mutex> lock(w.mutex);
    w.data = data;
    w.size = size;
    w.pending = true;
    w.cv.notify_all();
    w.cv.wait(lock, [&] { return !w.pending; });
}

} // namespace kel_text_fuzz
