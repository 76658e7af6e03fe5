// Tracing: the events of a do/trace run, and the evaluators that run while it is on.
//
// trace_begin stores the callback and the events it asked for (the event words of the block that
// starts its body: trace_event_mask); from then on g_interp.tracing is set, and each step of the
// interpreter that has an event calls fire_event. That hands the callback six values: the event
// word, the code block, the position in it, the value, the word or path concerned, and the span of
// the current frame on the data stack (a pair of stack indices). The callback runs with tracing
// switched off (TraceOff), and the data and call stacks are put back as they were afterwards, so an
// event leaves the evaluation as it found it. Errors reach the callback through the error raiser's
// hook, set at start-up (trace_init).
//
// Two evaluations change as a whole while tracing is on and are kept here, apart from the
// interpreter's untraced hot paths: the expressions of a block in its frame (enter and exit
// events, each value going through the frame's result cell), and a function's body (prolog and
// epilog events, the call and return events of a flagged callback, the trace and no-trace
// attributes). The interpreter hands them over through evaluator/interpreter-internal.h; its other
// events are single tests in its own paths.
#include "evaluator/interpreter.h"

#include "core/context.h"
#include "core/errors.h"
#include "core/gc.h"
#include "core/roots.h"
#include "core/runtime.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "datatypes/datatype.h"
#include "datatypes/object.h"
#include "datatypes/scalars.h"
#include "evaluator/interpreter-internal.h"

namespace kel {

namespace {

Cell s_trace_callback{T_NONE, 0, 0, 0};

// Library functions open during the trace run, and how many were open when it began: the user
// code runs at that depth. A library function that sets the user code's tracing (set_caller_
// tracing, for `trace` with a logic!) leaves it in s_caller_tracing, which the outermost library
// call left for user code applies instead of the tracing it saved.
uint32_t s_library_depth = 0;
uint32_t s_user_depth = 0;
int32_t s_caller_tracing = -1;
// Trace callbacks running: nothing they call is traced, user functions included.
uint32_t s_callback_depth = 0;

void mark_trace_callback() {
    collector_mark_cells(&s_trace_callback, &s_trace_callback + 1);
}

} // namespace

Cell* interp_trace_callback() { return &s_trace_callback; }

// The trace event of a raised error; the throw under way (if any) is kept aside while the
// callback runs.
static void trace_raised_error(const Cell* error) {
    if (!interp_tracing()) return;
    uint32_t thrown = g_process ? g_process->thrown_code : 0;
    if (g_process) g_process->thrown_code = 0;
    fire_event(EV_ERROR, nullptr, -1, nullptr, error);
    if (g_process) g_process->thrown_code = thrown;
}

void trace_init() {
    g_error_hooks.raised = trace_raised_error;
    s_trace_callback = make_none();
    static bool registered = false;
    if (!registered) registered = collector_register(mark_trace_callback);
}

// ---- Events ---------------------------------------------------------------------------------------

uint32_t trace_event_mask(const Cell* callback) {
    if (!callback->is(T_FUNCTION)) return TRACE_DEFAULT_MASK;
    Node more = fn_more(callback);
    if (!more) return TRACE_DEFAULT_MASK;
    const Cell* body = node_series(more)->cell_at(0);
    if (!body->is(T_BLOCK)) return TRACE_DEFAULT_MASK;
    Series* b = node_series(series_node(body));
    if (series_index(body) >= b->length()) return TRACE_DEFAULT_MASK;
    const Cell* first = b->cell_at(series_index(body));
    if (!first->is(T_BLOCK)) return TRACE_DEFAULT_MASK;
    static const char* const names[] = {"init", "end", "prolog", "epilog", "enter", "exit",
                                        "open", "return", "fetch", "push", "set", "call",
                                        "error", "throw", "catch", "expr"};
    uint32_t mask = 0;
    Series* evs = node_series(series_node(first));
    for (uint32_t i = series_index(first); i < evs->length(); ++i) {
        const Cell* w = node_series(series_node(first))->cell_at(i);
        if (!w->is(T_WORD)) continue;
        uint32_t sym = symbol_resolve(word_symbol(w));
        for (uint32_t k = 0; k < 16; ++k)
            if (symbol_resolve(symbol_make(names[k])) == sym) mask |= 1u << k;
    }
    return mask;
}

namespace {
const char* event_name(uint32_t ev) {
    static const char* const names[] = {"init", "end", "prolog", "epilog", "enter", "exit",
                                        "open", "return", "fetch", "push", "set", "call",
                                        "error", "throw", "catch", "expr"};
    for (uint32_t k = 0; k < 16; ++k)
        if (ev == (1u << k)) return names[k];
    return "expr";
}

// Tracing is switched off while the callback runs and back on afterwards, exits included.
struct TraceOff {
    uint32_t saved;
    TraceOff() : saved(g_interp.tracing) { g_interp.tracing = 0, ++s_callback_depth; }
    ~TraceOff() { g_interp.tracing = saved, --s_callback_depth; }
};
} // namespace

void fire_event(uint32_t event, const Cell* code, int32_t pos, const Cell* ref, const Cell* value) {
    if (!g_interp.tracing || !(g_interp.trace_mask & event)) return;
    Cell* saved_top = g_stack.top;
    CallFrame* saved_calls = stack_call_top();
    Cell args[6];
    Cell ev{T_WORD, g_global_context, symbol_make(event_name(event)), 0xFFFFFFFF};
    args[0] = *context_global_word(word_symbol(&ev));
    args[1] = code ? *code : make_none();
    if (code) series_set_index(&args[1], series_index(code));
    args[2] = make_integer(pos);
    args[3] = value ? *value : make_none();
    args[4] = ref ? *ref : make_none();
    args[5] = Cell{T_PAIR, 0, stack_index(g_stack.arguments), stack_index(g_stack.top)};
    Cell cb = s_trace_callback;
    {
        TraceOff off;
        call_with_args(&cb, args, 6, nullptr);
    }
    g_stack.top = saved_top;
    stack_set_call_top(saved_calls);
}

static void trace_switch_off() {
    g_interp.tracing = 0;
    g_interp.trace_run = 0;
    s_trace_callback = make_none();
}

bool trace_begin(const Cell* callback) {
    if (g_interp.trace_run) return false;
    s_user_depth = s_library_depth;
    s_caller_tracing = -1;
    s_trace_callback = *callback;
    g_interp.trace_mask = trace_event_mask(callback);
    g_interp.trace_run = 1;
    g_interp.tracing = 1;
    // the caller's guard exists only once this returns: an exit from the init event (the callback
    // raising an error, a throw, a halt) must not leave tracing on for whatever runs next
    try {
        fire_event(EV_INIT, nullptr, -1, nullptr, nullptr);
    } catch (...) {
        trace_switch_off();
        throw;
    }
    return true;
}

void trace_end() {
    fire_event(EV_END, nullptr, -1, nullptr, nullptr);
    trace_switch_off();
}

// ---- Traced evaluation ----------------------------------------------------------------------------

// eval_in_frame while tracing is on: each expression's value goes through the frame's result cell
// as the events report it.
void eval_in_frame_traced(const Cell* block) {
    Rooted code(*block);
    Rooted current(*block);
    CodeGuard guard(current.get());
    int32_t pos = int32_t(series_index(code.get()));
    fire_event(EV_ENTER, code.get(), pos, nullptr, nullptr);
    int32_t lim = code_limit(code.get(), -1);
    if (pos >= lim) {
        stack_set_result(&g_unset_cell);
    } else {
        while (pos < lim) {
            series_set_index(current.get(), uint32_t(pos));
            pos = eval_expression(code.get(), pos, -1, false, false, false);
            lim = code_limit(code.get(), -1);
            if (pos < lim) stack_reset();
        }
    }
    fire_event(EV_EXIT, code.get(), lim, nullptr, g_stack.arguments);
}

void trace_set_caller_tracing(bool on) {
    if (!g_interp.trace_run) return;
    if (s_library_depth == s_user_depth) g_interp.tracing = on;   // called from user code itself
    else s_caller_tracing = on;
}

bool trace_running() { return g_interp.trace_run != 0; }

namespace {

// The trace flags switched on in system/state/callbacks/bits; 0 when a step of the path is
// missing or the bits are not an integer.
uint32_t enabled_trace_flags() {
    const Cell* v = system_field({"state", "callbacks", "bits"});
    return v && v->is(T_INTEGER) ? uint32_t(cell_integer(v)) : 0;
}

} // namespace

static void run_library_body_traced(Cell* fn, const CallFrame* marked_top);
// Data cells left free for a trace callback's call (its arguments, frame and a small body)
constexpr ptrdiff_t TRACE_EVENT_ROOM = 256;

// run_function_body during a trace run. Outside a trace run tracing stays off whatever the
// function's flags say. In one: a flagged callback (a change handler) is traced only when its
// flag is switched on, and then between call and return events; library functions run untraced;
// the trace and no-trace attributes switch it to the run's state or off.
[[gnu::noinline]] void run_traced_function_body(Cell* fn, const Cell* name, uint32_t trace_flags,
                                                bool library, const CallFrame* marked_top) {
    if (library) return run_library_body_traced(fn, marked_top);
    // A user function called below a library function (an actor, a callback) is user code: it is
    // traced again, and a `trace` with a logic! inside it acts on its own tracing.
    struct Restore {
        uint32_t v, user_depth;
        ~Restore() { g_interp.tracing = v, s_user_depth = user_depth; }
    } restore{g_interp.tracing, s_user_depth};
    bool below_library = s_library_depth > s_user_depth;
    s_user_depth = s_library_depth;
    bool flagged_trace = false;
    if (trace_flags && g_interp.tracing) {
        if (trace_flags & enabled_trace_flags()) flagged_trace = true;
        else g_interp.tracing = 0;
    }
    if (fn->header & 0x400) g_interp.tracing = g_interp.trace_run;
    else if (fn->header & 0x200) g_interp.tracing = 0;
    else if (below_library && !trace_flags && !s_callback_depth) g_interp.tracing = g_interp.trace_run;
    // rooted: the events' callbacks may renumber the body's node
    Rooted body(function_body(fn));
    flagged_trace = flagged_trace && g_interp.tracing && body->is(T_BLOCK);
    if (flagged_trace) fire_event(EV_CALL, nullptr, -1, name, fn);
    if (g_interp.tracing) fire_event(EV_PROLOG, body.get(), -1, name, fn);
    if (!body->is(T_BLOCK)) {
        stack_set_result(&g_unset_cell);
        return;
    }
    eval_function_body_traced(body.get(), library, marked_top);
    if (g_interp.tracing) fire_event(EV_EPILOG, body.get(), -1, name, fn);
    if (flagged_trace) fire_event(EV_RETURN, nullptr, -1, name, stack_top());
}

// A library function's body during a trace run: untraced. Left for the user code, the tracing
// it saved comes back (or the one `trace` set for that code meanwhile), and an error or a throw
// that leaves it fires its event there, as one raised by a native would.
static void run_library_body_traced(Cell* fn, const CallFrame* marked_top) {
    struct Leave {
        uint32_t v;
        ~Leave() {
            --s_library_depth;
            if (s_caller_tracing >= 0 && s_library_depth == s_user_depth) {
                v = uint32_t(s_caller_tracing);
                s_caller_tracing = -1;
            }
            g_interp.tracing = v;
        }
    };
    Rooted thrown(make_none());
    try {
        Leave leave{g_interp.tracing};
        ++s_library_depth;
        g_interp.tracing = 0;
        Rooted body(function_body(fn));
        if (!body->is(T_BLOCK)) {
            stack_set_result(&g_unset_cell);
            return;
        }
        eval_function_body_traced(body.get(), true, marked_top);
        return;
    } catch (KelThrow& t) {
        if (!g_interp.tracing || (t.code != THROW_ERROR && t.code != THROW_VALUE)) throw;
        // The frames up to the try that takes the error are gone already, but the data top stays
        // where the throw left it: an error thrown with the data stack (nearly) full, as a
        // stack-overflow is, leaves no room for the callback's call, whose own overflow would
        // find no try left to take it. Its event is not sent then.
        if (g_stack.top + TRACE_EVENT_ROOM >= g_stack.limit) throw;
        thrown.value = t.value;
        // the exception goes on below, unchanged, once the event has been sent
        fire_event(t.code == THROW_ERROR ? EV_ERROR : EV_THROW, nullptr, -1, nullptr, thrown.get());
        throw;
    }
}

} // namespace kel
