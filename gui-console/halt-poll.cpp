// The window console's Ctrl+C: a halt asked for by a key pressed in its window.
//
// In a terminal Ctrl-C is a signal; in the window it is input, and input waits in the toolkit's
// queue while an evaluation computes. So a timer on the runtime thread's processor time fires
// every few milliseconds of computation (never while the process waits) and marks the halt flag
// (HALT_POLL, core/runtime.h); the next place that polls the flag asks window_halt_poll below.
// That looks at the pending input without dispatching it (gui_take_halt_input): Ctrl+C pressed in
// the console window halts the evaluation, as SIGINT does in the text console; a request to close
// the window halts it too and stays queued, so the window then closes as usual.
//
// Only an evaluation of the console engine is halted this way, and only while no loop dispatches
// input: at the console's own prompt, in a script's `view` and in an `ask`, the key reaches its
// face as any key does (at the prompt, Ctrl+C copies).
#include "gui-console/console.h"

#include "core/context.h"
#include "core/runtime.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "datatypes/object.h"
#include "datatypes/words.h"
#include "gui/gtk/loop.h"
#include "gui/gtk/views.h"

#include <csignal>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

namespace kel {

namespace {

constexpr long HALT_POLL_PERIOD_NS = 5'000'000;   // 5 ms of the runtime thread's processor time

uint32_t g_sym_ctx = 0, g_sym_win = 0;

// The view of the console's window, 0 when it has none (no lookup allocates).
uint32_t console_window() {
    Cell w = *context_global_word(g_sym_ctx);
    if (int32_t(word_index(&w)) < 0) return 0;
    const Cell* ctx = word_value_in(&w, g_global_context);
    if (!ctx->is(T_OBJECT)) return 0;
    int32_t i = context_find_word(object_context(ctx), g_sym_win, true);
    return i < 0 ? 0 : gui_view_of_face(context_value_at(object_context(ctx), uint32_t(i)));
}

bool window_halt_poll() {
    if (g_loop.waiting > 0 || !evaluation_under_way(g_calls.bottom)) return false;
    return gui_take_halt_input(console_window());
}

// The timer's signal: marks the flag unless a halt is already asked for.
void on_poll_timer(int) {
    sig_atomic_t idle = 0;
    __atomic_compare_exchange_n(const_cast<sig_atomic_t*>(&g_halt_requested), &idle, HALT_POLL, false,
                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

} // namespace

void window_halt_poll_start() {
    g_sym_ctx = symbol_make("gui-console-ctx");
    g_sym_win = symbol_make("win");
    g_halt_poll = window_halt_poll;
    int signo = SIGRTMIN;
    struct sigaction sa {};
    sa.sa_handler = on_poll_timer;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(signo, &sa, nullptr);
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = signo;
    ev._sigev_un._tid = pid_t(syscall(SYS_gettid));
    timer_t timer;
    if (timer_create(CLOCK_THREAD_CPUTIME_ID, &ev, &timer) != 0) return;   // Ctrl+C then only copies
    itimerspec period{};
    period.it_interval.tv_nsec = HALT_POLL_PERIOD_NS;
    period.it_value.tv_nsec = HALT_POLL_PERIOD_NS;
    timer_settime(timer, 0, &period, nullptr);
}

} // namespace kel
