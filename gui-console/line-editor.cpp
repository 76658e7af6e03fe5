// Standard input of the text console (see line-editor.h): the byte reader, plain lines, hidden
// lines and the line editor.
//
// The editor is the system's editing library (emacs keys), opened at the first question on a
// terminal. It never reads the terminal itself: its character function takes the bytes from the
// console's reader, which waits for input in a way a Ctrl-C always cuts short, and decodes them as
// UTF-8 whatever the locale says. A byte that does not begin or continue a well-formed sequence
// travels through the editor as the code point 0xDC00 + byte and comes back out as that byte, so a
// line that is not UTF-8 reaches the console as it was typed and is refused there.
//
// The history is the console's block: before every question the editor's list is emptied and
// refilled from the block, oldest first, so Up gives the newest entry; the editor's list is never
// written to the block (the console does that when a line comes back). Tab calls the engine's
// kel-complete-ctx/complete-input on the line and the caret: one answer replaces the line and
// places the caret; several write the question and the other candidates on a line of their own,
// then the line is redrawn completed to their common beginning. The engine runs inside a try frame
// and a C++ catch, so no error or throw crosses the library's frames: an error leaves the line as it
// was, and a halt (Ctrl-C while completing) cuts the question short as a Ctrl-C at the prompt does.
//
// The library restores the terminal's modes before it returns, whichever way the line ended; it
// only changes them while it waits in el_wgets.
#include "gui-console/line-editor.h"

#include "core/output.h"
#include "core/roots.h"
#include "core/runtime.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "datatypes/block.h"
#include "datatypes/dispatch.h"
#include "datatypes/string.h"
#include "evaluator/callbacks.h"
#include "evaluator/interpreter.h"
#include "evaluator/lexer.h"
#include "services/lazy-libraries.h"

#include <cerrno>
#include <clocale>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <histedit.h>
#include <langinfo.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

namespace kel {

// ---- Bytes --------------------------------------------------------------------------------------

StdinReader& stdin_reader() {
    static StdinReader reader;
    return reader;
}

ReadResult StdinReader::fill() {
    if (eof) return ReadResult::End;
    if (at == pending.size()) {
        pending.clear();
        at = 0;
    } else if (at > (1u << 16)) {
        pending.erase(0, at);
        at = 0;
    }
    // SIGINT stays blocked from the check of the flag until ppoll waits with it unblocked
    sigset_t interrupt, previous;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
    ReadResult result = ReadResult::Line;
    while (true) {
        if (g_halt_requested) {
            result = ReadResult::Interrupted;
            break;
        }
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (ppoll(&p, 1, nullptr, &previous) < 0 && errno == EINTR) continue;
        char chunk[65536];
        ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            eof = true;
            result = ReadResult::End;
        } else {
            pending.append(chunk, size_t(n));
        }
        break;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

ReadResult StdinReader::read_line(std::string& line) {
    size_t from = at;   // where the search for the line end goes on
    while (true) {
        size_t nl = pending.find('\n', from);
        if (nl != std::string::npos || eof) {
            if (nl == std::string::npos) {
                if (at == pending.size()) return ReadResult::End;
                nl = pending.size();
            }
            line.assign(pending, at, nl - at);
            at = nl < pending.size() ? nl + 1 : nl;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return ReadResult::Line;
        }
        from = pending.size() - at;   // fill may move the bytes to the buffer's start
        ReadResult r = fill();
        if (r == ReadResult::Interrupted) return r;
        from += at;
    }
}

namespace {

// Decodes one character of UTF-8 at p (avail bytes): the bytes used, or 0 when avail ends inside
// a sequence that may still be completed. An ill-formed byte gives 0xDC00 + the byte.
size_t decode_one(const uint8_t* p, size_t avail, wchar_t* out) {
    uint8_t b = p[0];
    size_t len = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
               : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (len == 1) {
        *out = b;
        return 1;
    }
    uint32_t cp = len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < len; ++k) {
        if (k >= avail) return 0;
        uint8_t c = p[k];
        uint8_t low = 0x80, high = 0xBF;
        if (k == 1) {
            if (b == 0xE0) low = 0xA0;
            else if (b == 0xED) high = 0x9F;
            else if (b == 0xF0) low = 0x90;
            else if (b == 0xF4) high = 0x8F;
        }
        if (c < low || c > high) {
            len = 0;
            break;
        }
        cp = cp << 6 | (c & 0x3F);
    }
    if (len == 0) {
        *out = wchar_t(0xDC00 | b);
        return 1;
    }
    *out = wchar_t(cp);
    return len;
}

std::wstring wide_of(const std::string& text) {
    std::wstring w;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        wchar_t c;
        size_t used = decode_one(p + i, n - i, &c);
        if (used == 0) {   // cut at the end
            c = wchar_t(0xDC00 | p[i]);
            used = 1;
        }
        w.push_back(c);
        i += used;
    }
    return w;
}

// UTF-8 of the characters; 0xDC80-0xDCFF give back the bytes they stand for.
void append_utf8(std::string& out, const wchar_t* from, const wchar_t* to) {
    for (; from < to; ++from) {
        uint32_t c = uint32_t(*from);
        if (c >= 0xDC80 && c <= 0xDCFF) {
            out.push_back(char(c & 0xFF));
        } else if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | c >> 6));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | c >> 12));
            out.push_back(char(0x80 | (c >> 6 & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | c >> 18));
            out.push_back(char(0x80 | (c >> 12 & 0x3F)));
            out.push_back(char(0x80 | (c >> 6 & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
}

// The characters of a string from its position on.
std::wstring wide_of_string(const Cell* str, uint32_t from) {
    std::wstring w;
    Series* s = value_series(str);
    for (uint32_t i = from; i < s->length(); ++i)
        w.push_back(wchar_t(string_get_char(s->head_ptr() + i * s->unit(), s->unit())));
    return w;
}

// ---- The editor ---------------------------------------------------------------------------------

struct Editor {
    EditLine* el = nullptr;
    HistoryW* history = nullptr;
    std::wstring prompt;      // the question's last line, which the editor draws
    std::string question;     // the whole question, shown again above a list of candidates
    bool interrupted = false;
};
Editor g_editor;

wchar_t* editor_prompt(EditLine*) { return g_editor.prompt.data(); }

// The editor's character source: 1 with a character, 0 at the end of input, -1 on Ctrl-C.
int editor_getc(EditLine*, wchar_t* out) {
    StdinReader& r = stdin_reader();
    while (true) {
        size_t avail = r.pending.size() - r.at;
        if (avail > 0) {
            size_t used = decode_one(reinterpret_cast<const uint8_t*>(r.pending.data()) + r.at, avail, out);
            if (used > 0 || r.eof) {
                if (used == 0) {
                    *out = wchar_t(0xDC00 | uint8_t(r.pending[r.at]));
                    used = 1;
                }
                r.at += used;
                return 1;
            }
        }
        ReadResult got = r.fill();
        if (got == ReadResult::Interrupted) {
            g_editor.interrupted = true;
            return -1;
        }
        if (got == ReadResult::End && r.pending.size() == r.at) return 0;
    }
}

// Tab: the engine's completion of the line at the caret.
unsigned char editor_complete(EditLine* el, int) {
    const LineInfoW* info = el_wline(el);
    if (info->buffer == info->lastchar) return CC_NORM;
    int caret = int(info->cursor - info->buffer);
    Cell* saved_top = g_stack.top;
    Cell* saved_args = g_stack.arguments;
    CallFrame* saved_calls = stack_call_top();
    std::wstring line;
    int line_caret = 0;
    std::string others;
    size_t candidates = 0;
    try {
        Rooted input(make_unset());
        string_make_at(input.get(), uint32_t(info->lastchar - info->buffer), 1);
        for (const wchar_t* p = info->buffer; p < info->lastchar; ++p)
            string_append_char(value_series(input.get()), uint32_t(*p));
        Rooted code(make_none());
        static constexpr char text[] = "kel-complete-ctx/complete-input at";
        lexer_scan(code.get(), reinterpret_cast<const uint8_t*>(text), sizeof text - 1, LexerCall{});
        block_append_value(code.get(), input.get());
        Cell index = make_integer(caret + 1);
        block_append_value(code.get(), &index);
        Cell yes = make_logic(true);
        block_append_value(code.get(), &yes);
        Rooted answer(make_none());
        Cell word{T_WORD, 0, g_sym_body, 0};
        bool ok = stack_try(&word, false, [&] {
            eval(code.get(), false);
            answer.value = *stack_top();
        });
        if (ok && answer->is(T_BLOCK)) {
            Series* b = value_series(answer.get());
            uint32_t from = series_index(answer.get());
            candidates = b->length() > from ? b->length() - from : 0;
            if (candidates > 0 && b->cell_at(from)->is(T_STRING)) {
                const Cell* first = b->cell_at(from);
                line = wide_of_string(first, 0);
                line_caret = int(series_index(first));
                // the other candidates, formed (names of files are file! values)
                for (uint32_t i = from + 1; i < b->length(); ++i) {
                    Rooted item(*value_series(answer.get())->cell_at(i));
                    Rooted formed(make_unset());
                    string_make_at(formed.get(), 16, 1);
                    form_typed(item.get(), formed.get(), false, INT32_MAX);
                    if (!others.empty()) others.push_back(' ');
                    std::wstring w = wide_of_string(formed.get(), series_index(formed.get()));
                    append_utf8(others, w.data(), w.data() + w.size());
                }
            } else {
                candidates = 0;
            }
        }
    } catch (KelThrow& t) {
        // a Ctrl-C while completing ends the question as one at the prompt does
        if (t.code == THROW_HALT) g_halt_requested = 1;
        candidates = 0;
    } catch (...) {
        candidates = 0;
    }
    g_stack.top = saved_top;
    g_stack.arguments = saved_args;
    stack_set_call_top(saved_calls);
    if (candidates == 0 || line.empty()) return CC_NORM;
    el_wreplacestr(el, line.c_str());
    el_cursor(el, line_caret - el_cursor(el, 0));
    if (candidates == 1) return CC_REFRESH;
    std::string list = "\n" + g_editor.question + others;
    output_write_text(list.data(), list.size(), 0, true);
    return CC_REDISPLAY;
}

// Opens the library and makes the editor; false when it cannot be had (lines are then read plainly).
bool open_editor() {
    if (!lazy_library_open(LazyLibrary::Edit)) return false;
    // the character type alone follows the environment, when it is UTF-8
    const char* locale = std::setlocale(LC_CTYPE, "");
    if (!locale || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
    EditLine* el = el_init("kel", stdin, stdout, stderr);
    if (!el) return false;
    HistoryW* history = history_winit();
    if (!history) {
        el_end(el);
        return false;
    }
    HistEventW event;
    history_w(history, &event, H_SETSIZE, INT_MAX);
    el_wset(el, EL_EDITOR, L"emacs");
    el_wset(el, EL_HIST, history_w, history);
    el_wset(el, EL_PROMPT, editor_prompt);
    el_wset(el, EL_GETCFN, editor_getc);
    el_wset(el, EL_ADDFN, L"kel-complete", L"Complete the word before the cursor", editor_complete);
    el_wset(el, EL_BIND, L"^I", L"kel-complete", nullptr);
    g_editor.el = el;
    g_editor.history = history;
    return true;
}

} // namespace

bool line_editor_wanted() {
    static int wanted = -1;
    if (wanted < 0) {
        const char* term = std::getenv("TERM");
        wanted = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && term && *term &&
                 std::strcmp(term, "dumb") != 0 && open_editor();
    }
    return wanted == 1;
}

ReadResult line_editor_read(const std::string& question, const Cell* history, std::string& line) {
    Editor& e = g_editor;
    // the question's lines before its last one are written here: the editor draws one line
    size_t last_nl = question.rfind('\n');
    if (last_nl != std::string::npos) output_write_text(question.data(), last_nl + 1, 0, false);
    e.prompt = wide_of(last_nl == std::string::npos ? question : question.substr(last_nl + 1));
    e.question = question.substr(last_nl == std::string::npos ? 0 : last_nl + 1);
    e.interrupted = false;

    HistEventW event;
    history_w(e.history, &event, H_CLEAR);
    if (history->is(T_BLOCK)) {
        Series* h = value_series(history);
        for (uint32_t i = h->length(); i > series_index(history);) {
            --i;
            const Cell* entry = value_series(history)->cell_at(i);
            if (!entry->is(T_STRING)) continue;
            std::wstring w = wide_of_string(entry, series_index(entry));
            history_w(e.history, &event, H_ENTER, w.c_str());
        }
    }
    el_resize(e.el);
    int count = 0;
    const wchar_t* got = el_wgets(e.el, &count);
    if (!got) {
        if (e.interrupted || g_halt_requested) {
            output_write_text("", 0, 1, true);   // the cursor leaves the edited line
            return ReadResult::Interrupted;
        }
        return ReadResult::End;
    }
    const wchar_t* end = got + count;
    if (end > got && end[-1] == L'\n') --end;
    line.clear();
    append_utf8(line, got, end);
    return ReadResult::Line;
}

ReadResult read_hidden_line(const std::string& question, std::string& line) {
    // Echo goes off before the question shows: keys typed as soon as it appears are not echoed.
    termios saved{};
    bool have = tcgetattr(STDIN_FILENO, &saved) == 0;
    struct Restore {
        bool have;
        const termios& modes;
        ~Restore() {
            if (have) tcsetattr(STDIN_FILENO, TCSANOW, &modes);
        }
    } restore{have, saved};
    if (have) {
        termios quiet = saved;
        quiet.c_lflag &= tcflag_t(~ECHO);
        quiet.c_lflag |= ECHONL;   // the line end is still shown
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    output_write_text(question.data(), question.size(), 0, false);
    return stdin_reader().read_line(line);
}

} // namespace kel
