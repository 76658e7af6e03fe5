// The natives of the process service, which call_init puts in the natives table at start-up.
//
// call runs a command (services/process.h) with its standard streams fed from and captured into
// values, and puts what it captured where the caller asked. A file! command names one program: its
// path is quoted as one argument, so that blanks in it do not split it.
//
// browse starts the desktop's opener (xdg-open) with the text as its only argument, never through
// a shell, with its standard streams on /dev/null; it is reaped, so no zombie is left. Its
// failures are not reported.
#include "services/process.h"

#include "core/errors.h"
#include "core/unicode.h"
#include "core/stack.h"
#include "datatypes/binary.h"
#include "datatypes/dispatch.h"
#include "datatypes/scalars.h"
#include "datatypes/string.h"
#include "evaluator/callbacks.h"
#include "evaluator/natives.h"

#include <fcntl.h>
#include <spawn.h>

#include <optional>
#include <string>

extern char** environ;

namespace kel {

namespace {

using namespace native_frame;

// call: a file! or string! command; /input from a string or binary (from its position) or a
// file; /output and /error into a string or binary (inserted at its position) or appended to a
// file.
CallStream call_stream(Cell* target, bool input) {
    CallStream s;
    if (!target) return s;
    switch (target->type()) {
    case T_FILE:
        if (std::optional<std::string> path = text_of(target)) s.path = *path;
        else fire_error(Err::InvalidArg, target);   // a path holding NUL names no file
        s.kind = CallStream::Kind::File;
        break;
    case T_STRING:
        if (input) {
            s.kind = CallStream::Kind::Bytes;
            int32_t count = -1;
            const char* p = string_to_utf8(target, &count);
            s.bytes.assign(p, size_t(count));
        } else {
            s.kind = CallStream::Kind::Capture;
        }
        break;
    case T_BINARY:
        if (input) {
            s.kind = CallStream::Kind::Bytes;
            s.bytes.assign(reinterpret_cast<const char*>(binary_rs_head(target)), size_t(binary_rs_length(target)));
        } else {
            s.kind = CallStream::Kind::Capture;
        }
        break;
    default: fire_error(Err::InvalidArg, target);
    }
    return s;
}

// Captured output text: UTF-8 without a leading byte-order mark, CR LF as LF.
std::string captured_text(const std::string& bytes) {
    size_t from = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::string text;
    text.reserve(bytes.size() - from);
    for (size_t i = from; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        text += bytes[i];
    }
    return text;
}

// Captured bytes go into a binary as they are, into a string as text.
void insert_captured(Cell* target, const std::string& bytes) {
    if (bytes.empty()) return;
    if (target->is(T_BINARY)) {
        Cell* b = binary_load(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        insert_typed(target, b, -1, false, 1, false);
        stack_pop();
        return;
    }
    std::string text = captured_text(bytes);
    Cell* s = string_load_push("", 0, TextEncoding::Utf8);
    string_append_utf8(s, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    insert_typed(target, s, -1, false, 1, false);
    stack_pop();
}

void native_call(bool, const int32_t* r) {
    if (flag(r, 2)) fire_error(Err::NotDone);   // /console
    Cell* input = ref(r, 4);
    Cell* output = ref(r, 5);
    Cell* error = ref(r, 6);
    std::optional<std::string> command = text_of(arg(0));
    if (!command) fire_error(Err::InvalidArg, arg(0));
    if (arg(0)->is(T_FILE)) command = join_command_line({*command});
    CallStream in = call_stream(input, true), out = call_stream(output, false), err = call_stream(error, false);
    CallResult result = call_process(*command, flag(r, 0), flag(r, 3), in, out, err);
    if (result.halted) interp_halt();
    if (out.kind == CallStream::Kind::Capture) insert_captured(output, out.bytes);
    if (err.kind == CallStream::Kind::Capture) insert_captured(error, err.bytes);
    Cell v = make_integer(int32_t(result.value));
    stack_set_result(&v);
}


void native_browse(bool, const int32_t*) {
    std::optional<std::string> text = text_of(arg(0));
    if (text) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd = 0; fd < 3; ++fd)
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        char program[] = "xdg-open";
        char* argv[] = {program, text->data(), nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, program, &actions, nullptr, argv, environ) == 0) reap_child_later(pid);
        posix_spawn_file_actions_destroy(&actions);
    }
    Cell unset = make_unset();
    stack_set_result(&unset);
}

} // namespace

void call_init() {
    KEL_NATIVE_SLOT("call", native_call);
    KEL_NATIVE_SLOT("browse", native_browse);
}

} // namespace kel
