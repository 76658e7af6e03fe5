// The text front end of the console engine (see gui-console/console.h).
//
// Start-up hands the process to console_main once the environment is evaluated. It installs the
// print hook (print and prin write their text to standard output) and evaluates
// system/console/launch, which runs a script named on the command line and then, or at once, the
// read-eval-print cycle. The cycle reads every line through `ask` (console.kel), which keeps the
// history and reads through the read-line routine below.
//
// read-line reads one line from standard input (gui-console/line-editor.h): on a terminal through
// the line editor, with the history block under Up and Tab completing; a hidden question on a
// terminal with its echo off; otherwise plain lines (CR LF read as LF; nothing is echoed) behind
// the question written as it is. Before a script named on the command line runs, before each
// prompt and again once its line is read, system/console/size is set from $COLUMNS and $LINES
// when they are positive integers, else the terminal's size, else 80x24. A line that is not UTF-8
// raises invalid-utf8 (the cycle reports it at its own prompt and drops the line).
//
// Ctrl-C: while a script runs (before the cycle), SIGINT ends the process with 130. (The window
// console's Ctrl+C is input: gui-console/halt-poll.cpp.) Once the
// cycle has shown its first prompt, SIGINT requests a halt: the evaluation under way, a user's
// `ask` included, stops with the runtime's halt throw, which no Kel catch or try stops; it arrives
// here, "(halted)" is printed, the engine's input state is reset and the cycle starts again without
// its banner. Ctrl-C at the cycle's own prompt drops the pending input ("(escape)") on a terminal
// and ends the process with 130 on a pipe. The cycle's own prompt is told from a user's `ask` by
// the try/all frame every evaluation of the engine runs under.
//
// At the end of input read-line answers none: the cycle then ends the process with status 0, after
// reporting an input left incomplete; a user's `ask` (a script's, a typed expression's) answers
// none and prints nothing, so the code after its reading loop still runs.
#include "gui-console/console.h"
#include "gui-console/line-editor.h"

#include "core/context.h"
#include "core/output.h"
#include "core/roots.h"
#include "core/runtime.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "core/unicode.h"
#include "datatypes/block.h"
#include "datatypes/compound.h"
#include "datatypes/datatype.h"
#include "datatypes/function.h"
#include "datatypes/object.h"
#include "datatypes/string.h"
#include "datatypes/words.h"
#include "datatypes/dispatch.h"
#include "evaluator/actions.h"
#include "evaluator/callbacks.h"
#include "evaluator/interpreter.h"
#include "evaluator/lexer.h"
#include "gui/gtk/views.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kel {

namespace {

Cell* arg(uint32_t i) { return stack_arg(i); }

void eval_text(const char* text) { console_eval_text(text); }


// The UTF-8 of a string from its position on.
std::string utf8_of(const Cell* str) {
    std::string out;
    Series* b = value_series(str);
    for (uint32_t i = series_index(str); i < b->length(); ++i) {
        uint8_t buf[4];
        int n = utf8_encode_char(int32_t(string_get_char(b->head_ptr() + i * b->unit(), b->unit())), buf);
        out.append(reinterpret_cast<char*>(buf), size_t(n));
    }
    return out;
}

// ---- Output ---------------------------------------------------------------------------------------

// ---- Size -----------------------------------------------------------------------------------------

// A positive integer from the environment variable, else 0.
int env_size(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return 0;
    long n = 0;
    for (const char* p = v; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        n = n * 10 + (*p - '0');
        if (n > 1000000) return 0;
    }
    return int(n);
}

void update_console_size() {
    int cols = env_size("COLUMNS");
    int rows = env_size("LINES");
    if (!cols || !rows) {
        winsize ws{};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
            if (!cols) cols = ws.ws_col;
            if (!rows) rows = ws.ws_row;
        }
    }
    if (cols < 1) cols = 80;
    if (rows < 1) rows = 24;
    system_set_field({"console", "size"}, make_pair(cols, rows));
}

// ---- Input ----------------------------------------------------------------------------------------

// Tracing stays off while ask waits and is back as it was afterwards, whichever way ask ends.
struct TracingOff {
    uint32_t saved = g_interp.tracing;
    TracingOff() { g_interp.tracing = 0; }
    ~TracingOff() { g_interp.tracing = saved; }
};

[[noreturn]] void end_process(int status) {
    quit_cleanup();
    std::exit(status);
}

// system/console/read-line question hide history: the text front end's line; `ask` (console.kel)
// keeps the history. The history block serves the line editor's Up.
void routine_read_line(bool, const int32_t*) {
    bool hide = truthy(arg(1));
    Rooted history(*arg(2));
    // an `ask` inside an evaluation of the engine is a user's, not the cycle's own prompt
    bool cycle_prompt = !evaluation_under_way(g_calls.bottom);
    // the cycle has started: from here on Ctrl-C halts evaluations instead of ending the process
    if (cycle_prompt) g_interrupt_halts = 1;
    update_console_size();
    std::string question = utf8_of(arg(0));
    std::string line;
    ReadResult r;
    {
        TracingOff off;
        if (hide && isatty(STDIN_FILENO)) {
            r = read_hidden_line(question, line);
        } else if (line_editor_wanted()) {
            r = line_editor_read(question, history.get(), line);
        } else {
            output_write_text(question.data(), question.size(), 0, false);
            r = stdin_reader().read_line(line);
        }
    }
    // a terminal resized while the question was open cuts this line's results to its new width
    update_console_size();
    if (r == ReadResult::End) {
        Cell none = make_none();
        stack_set_result(&none);
        return;
    }
    if (r == ReadResult::Interrupted) {
        if (!cycle_prompt) interp_halt();
        g_halt_requested = 0;
        if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) end_process(130);
        line = "\x1b";   // the engine drops the pending input on a line ending in escape
    }
    // a line that is not UTF-8 raises invalid-utf8 (the cycle reports it and drops the line)
    Cell str = make_series(T_STRING, string_from_utf8(reinterpret_cast<const uint8_t*>(line.data()),
                                                      uint32_t(line.size())));
    stack_set_result(&str);
}

// system/console/init: the title of the terminal window (OSC 0), only on a terminal.
void routine_console_init(bool, const int32_t*) {
    if (!isatty(STDOUT_FILENO)) {
        stack_set_result(&g_unset_cell);
        return;
    }
    Cell* s = arg(0);
    Series* b = value_series(s);
    uint32_t unit = b->unit();
    uint32_t from = series_index(s) * unit;
    uint32_t used = b->used() > from ? b->used() - from : 0;
    output_write_text("\x1b]0;", 4, 1, false);
    // control characters would end the sequence early: they are written as blanks
    Rooted clean(make_unset());
    string_make_at(clean.get(), int32_t(used / unit), int(unit));
    for (uint32_t i = from; i < from + used; i += unit) {
        uint32_t c = unit == 1 ? b->head_ptr()[i]
                   : unit == 2 ? uint32_t(b->head_ptr()[i] | b->head_ptr()[i + 1] << 8)
                               : uint32_t(b->head_ptr()[i] | b->head_ptr()[i + 1] << 8 |
                                          b->head_ptr()[i + 2] << 16 | uint32_t(b->head_ptr()[i + 3]) << 24);
        string_append_char(value_series(clean.get()), c < 0x20 || c == 0x7F ? ' ' : c);
        b = value_series(s);
    }
    Series* cb = value_series(clean.get());
    output_write_text(cb->head_ptr(), cb->used(), int(cb->unit()), false);
    output_write_text("\x07", 1, 1, false);
    stack_set_result(&g_unset_cell);
}

// gui-console-ctx/report-failure: a script's failure report (an error or a message) goes to
// standard error.
void routine_report_failure(bool, const int32_t*) {
    Rooted value(*arg(0));
    Rooted buf(make_unset());
    string_make_at(buf.get(), 128, 1);
    form_typed(value.get(), buf.get(), false, INT32_MAX);
    Series* b = value_series(buf.get());
    int previous = output_set_fd(STDERR_FILENO);
    output_write_text(b->head_ptr(), b->used(), int(b->unit()), true);
    output_set_fd(previous);
}

// gui-console-ctx/write-stderr: a line of text to standard error.
void routine_write_stderr(bool, const int32_t*) {
    Cell* v = arg(0);
    Series* b = value_series(v);
    uint32_t unit = b->unit();
    uint32_t from = series_index(v) * unit;
    uint32_t used = b->used() > from ? b->used() - from : 0;
    int previous = output_set_fd(STDERR_FILENO);
    output_write_text(b->head_ptr() + from, used, int(unit), true);
    output_set_fd(previous);
}

// gui-console-ctx/write-private: replaces the file by the bytes, through a temporary file beside
// it that only its owner may read, renamed over the old one once it is written whole; the folder
// is made readable by its owner only. Answers true, or the system's message (the old file stays).
void routine_write_private(bool, const int32_t*) {
    std::string path = utf8_of(arg(0));
    std::string data;
    {
        Cell* d = arg(1);
        Series* b = value_series(d);
        data.assign(reinterpret_cast<const char*>(b->head_ptr()) + series_index(d), b->length() - series_index(d));
    }
    std::string failure;
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    std::string temp = path + ".tmp" + std::to_string(getpid());
    if (::chmod(folder.c_str(), 0700) != 0) failure = std::strerror(errno);
    int fd = failure.empty() ? ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    if (failure.empty() && fd < 0) failure = std::strerror(errno);
    if (fd >= 0) {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failure = std::strerror(n < 0 ? errno : ENOSPC);
                break;
            }
            done += size_t(n);
        }
        if (failure.empty() && ::fsync(fd) != 0) failure = std::strerror(errno);
        if (::close(fd) != 0 && failure.empty()) failure = std::strerror(errno);
        if (failure.empty() && ::rename(temp.c_str(), path.c_str()) != 0) failure = std::strerror(errno);
        if (!failure.empty()) ::unlink(temp.c_str());
    }
    if (failure.empty()) {
        Cell t = make_logic(true);
        stack_set_result(&t);
        return;
    }
    Cell str = make_series(T_STRING, string_from_utf8(reinterpret_cast<const uint8_t*>(failure.data()),
                                                      uint32_t(failure.size())));
    stack_set_result(&str);
}

} // namespace

void console_eval_text(const char* text) {
    Cell* base = g_stack.top;
    Rooted code(make_none());
    lexer_scan(code.get(), reinterpret_cast<const uint8_t*>(text), uint32_t(std::strlen(text)),
               LexerCall{});
    eval(code.get(), false);
    g_stack.top = base;
}

void console_write_stdout(const Cell* value, bool newline) {
    if (!is_any_string(value->type())) return;
    Series* b = value_series(value);
    uint32_t unit = b->unit();
    uint32_t from = series_index(value) * unit;
    uint32_t used = b->used() > from ? b->used() - from : 0;
    output_write_text(b->head_ptr() + from, used, int(unit), newline);
}

void console_routines_init() {
    print_hooks_routines_init();
    paint_lines_routines_init();
}

void console_routines_attach() {
    print_hooks_routines_attach();
    store_routine("system/console/init:", "console-init", routine_console_init, "str [string!]", -1);
    store_routine("system/console/read-line:", "read-line", routine_read_line,
                  "question [string!] hide [logic!] history [block!] return: [string! none!]", -1);
    store_routine("gui-console-ctx/report-failure:", "report-failure", routine_report_failure,
                  "value [any-type!]", -1);
    store_routine("gui-console-ctx/write-stderr:", "write-stderr", routine_write_stderr,
                  "text [string!]", -1);
    store_routine("gui-console-ctx/write-private:", "write-private", routine_write_private,
                  "path [file!] data [binary!]", -1);
}

bool evaluation_under_way(const CallFrame* from) {
    for (CallFrame* f = g_calls.top; f > from;) {
        --f;
        if (f->kind() == FRAME_TRY_ALL) return true;
    }
    return false;
}

[[noreturn]] void console_main() {
    // with a display, the window console unless the text console was asked for
    bool window = gui_toolkit_running() && !gui_text_console_asked();
    // until the window console routes prints to its terminal, they go to standard output
    hooks_add(console_write_stdout, nullptr);
    // the text console: a script runs with Ctrl-C ending the process; the cycle's first prompt
    // turns halts on. The window console halts its evaluations from the start; Ctrl-C outside
    // them ends the process.
    g_interrupt_halts = window ? 1 : 0;
    if (window) window_halt_poll_start();
    bool first = true;
    while (true) {
        Cell* saved_top = g_stack.top;
        Cell* saved_args = g_stack.arguments;
        CallFrame* saved_calls = stack_call_top();
        try {
            if (first) {
                first = false;
                // a script run before the first prompt sees the width its output is cut to
                if (!window) update_console_size();
                eval_text(window ? "system/console/gui?: true gui-console-ctx/launch"
                                 : "system/console/launch");
                end_process(0);   // the script returned and the console stays closed
            }
            eval_text("system/console/run/no-banner");
        } catch (KelThrow& t) {
            if (t.code != THROW_HALT) throw;
            bool evaluating = evaluation_under_way(saved_calls);
            g_stack.top = saved_top;
            g_stack.arguments = saved_args;
            stack_set_call_top(saved_calls);
            g_halt_requested = 0;
            if (window && !evaluating) end_process(130);
            if (window) eval_text("print \"(halted)\"");
            else output_write_text("(halted)", 8, 1, true);
            eval_text("system/console/buffer: clear system/console/buffer "
                      "system/console/mode: 'mono system/console/cue: none "
                      "clear system/console/delimiters");
        }
    }
}

} // namespace kel
