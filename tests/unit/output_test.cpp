// Output primitives and hooks: hook order and growth, the UTF-8 writer and its buffering, the
// number printers, the console control sequences on a terminal, and the SGR and escape tables.
#include "core/output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace kel;

namespace {

// Redirects the output into a pipe for the lifetime of the object.
class PipeCapture {
public:
    // The read end is made non-blocking so that take() stops once the pipe is drained instead of
    // waiting. The pipe is widened to 1 MiB because nothing reads it until take(), and a smaller
    // pipe could fill up and block the writer. A failed pipe() only records a failure, so the
    // fixture still goes on with descriptors of -1.
    PipeCapture() {
        if (pipe(fds_) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
        // output_set_fd returns the descriptor it replaces; the destructor puts it back.
        previous_ = output_set_fd(fds_[1]);
    }
    // Output is switched back before the pipe is closed, so output never refers to a closed
    // descriptor, even for a moment.
    ~PipeCapture() {
        output_set_fd(previous_);
        close(fds_[0]);
        close(fds_[1]);
    }
    // Takes only what has already reached the pipe. The tests call it straight after each output
    // call, so they expect every call to have reached the descriptor by the time it returns. With
    // the write end still open, an empty pipe makes read return -1 rather than 0, and either ends
    // the loop.
    std::string take() {
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = read(fds_[0], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        return out;
    }

private:
    int fds_[2] = {-1, -1};
    int previous_ = STDOUT_FILENO;
};

// What the hooks saw, in order.
std::vector<std::string> g_calls;

template <int N>
void text_hook(const void* text, int64_t length, int unit) {
    std::string t = length < 0 ? std::string(static_cast<const char*>(text))
                               : std::string(static_cast<const char*>(text), size_t(length));
    g_calls.push_back(std::to_string(N) + ":" + std::to_string(unit) + ":" + t);
}

// Records "N:type:data1" and then ":nl" or ":-" for the newline flag, so both order and arguments
// can be compared as strings.
template <int N>
void value_hook(const Cell* value, bool newline) {
    g_calls.push_back(std::to_string(N) + ":" + std::to_string(value->type()) + ":" +
                      std::to_string(value->data1) + (newline ? ":nl" : ":-"));
}

class HooksTest : public ::testing::Test {
protected:
    // hooks_init runs both before and after each test, so hooks registered by one test never run
    // in another.
    void SetUp() override {
        hooks_init();
        g_calls.clear();
    }
    void TearDown() override { hooks_init(); }
};

// The list starts with room for five. The sixth add grows it by five, from 5 to 10.
TEST_F(HooksTest, TextHooksRunInOrderAndGrowPastFive) {
    EXPECT_EQ(text_hooks_info().capacity, 5u);
    hooks_add(nullptr, text_hook<0>);
    hooks_add(nullptr, text_hook<1>);
    hooks_add(nullptr, text_hook<2>);
    hooks_add(nullptr, text_hook<3>);
    hooks_add(nullptr, text_hook<4>);
    EXPECT_EQ(text_hooks_info().capacity, 5u);
    hooks_add(nullptr, text_hook<5>);
    EXPECT_EQ(text_hooks_info().count, 6u);
    EXPECT_EQ(text_hooks_info().capacity, 10u);
    // Adding with a null value callback leaves the value list empty.
    EXPECT_EQ(value_hooks_info().count, 0u);

    hooks_call_print("ab", 2, 0);
    std::vector<std::string> want = {"0:0:ab", "1:0:ab", "2:0:ab", "3:0:ab", "4:0:ab", "5:0:ab"};
    EXPECT_EQ(g_calls, want);

    g_calls.clear();
    hooks_call_print("nul-terminated", -1, 0);
    ASSERT_EQ(g_calls.size(), 6u);
    EXPECT_EQ(g_calls[5], "5:0:nul-terminated");
}

TEST_F(HooksTest, ValueHooksGetTheValueAndNewlineFlagInOrder) {
    // The callbacks alternate 0,1,0,1,... Eleven adds take the capacity 5 → 10 → 15.
    for (int i = 0; i < 11; ++i) {
        // the same callback added repeatedly fills the list past two growth steps
        hooks_add(i % 2 ? value_hook<1> : value_hook<0>, nullptr);
    }
    EXPECT_EQ(value_hooks_info().count, 11u);
    EXPECT_EQ(value_hooks_info().capacity, 15u);
    EXPECT_EQ(text_hooks_info().count, 0u);

    Cell v = make_cell(T_STRING, 7);
    hooks_call(&v, true);
    ASSERT_EQ(g_calls.size(), 11u);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(g_calls[size_t(i)], std::to_string(i % 2) + ":7:7:nl") << i;
    g_calls.clear();
    hooks_call(&v, false);
    EXPECT_EQ(g_calls[0], "0:7:7:-");
}

// Hooks may be registered more than once. Removal takes the earliest match and only from the list
// whose argument is non-null.
TEST_F(HooksTest, RemoveTakesTheFirstOccurrenceAndIgnoresAbsentOnes) {
    hooks_add(value_hook<1>, text_hook<1>);
    hooks_add(value_hook<2>, text_hook<2>);
    hooks_add(value_hook<1>, text_hook<1>);

    // Neither callback is registered, so nothing changes.
    hooks_remove(value_hook<3>, text_hook<3>);
    EXPECT_EQ(text_hooks_info().count, 3u);
    EXPECT_EQ(value_hooks_info().count, 3u);
    hooks_call_print("x", 1, 1);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"1:1:x", "2:1:x", "1:1:x"}));

    g_calls.clear();
    hooks_remove(nullptr, text_hook<1>);
    hooks_call_print("x", 1, 1);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"2:1:x", "1:1:x"}));
    EXPECT_EQ(value_hooks_info().count, 3u);  // the value list was not touched

    g_calls.clear();
    // The first value_hook<1> goes, and value_hook<2> then value_hook<1> remain in that order.
    hooks_remove(value_hook<1>, nullptr);
    Cell v = make_cell(T_STRING, 0);
    hooks_call(&v, false);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"2:7:0:-", "1:7:0:-"}));
}

// A hook that registers another one while the list is being called: the growth must not leave
// the calling loop reading a freed array.
void adding_hook(const void*, int64_t, int) {
    // Each call appends one text_hook<9>. The count limit only bounds the growth and is not
    // reached here: 5 adders make 10 hooks.
    g_calls.push_back("adder");
    if (text_hooks_info().count < 12) hooks_add(nullptr, text_hook<9>);
}

// The first add during the call grows the list from 5 to 10 while the loop is still running. The
// loop then also calls the five hooks appended meanwhile, which record "9:0:x" and add nothing,
// giving ten calls in all.
TEST_F(HooksTest, HookAddingHooksDuringACall) {
    for (int i = 0; i < 5; ++i) hooks_add(nullptr, adding_hook);
    hooks_call_print("x", 1, 0);
    EXPECT_EQ(text_hooks_info().count, 10u);
    EXPECT_EQ(g_calls.size(), 10u);  // the five adders and the five hooks they added
}

// Reusing HooksTest resets the hook lists around the output tests as well.
class OutputTest : public HooksTest {};

TEST_F(OutputTest, NumberPrintersWriteAndPassTheSameBytes) {
    hooks_add(nullptr, text_hook<0>);
    struct Case {
        void (*print)();
        const char* text;
    };
    // print_hex_byte pads to two digits but does not cut wider values: 0x1AB gives "1AB". -1 as a
    // dword gives eight F digits. The float printers give the shortest text that reads back the
    // same value: 0.1 as "0.1", 1/3 with 16 digits as a double and 7 as a float.
    const Case cases[] = {
        {[] { print_hex_dword(255); }, "000000FF"},
        {[] { print_hex_dword(-1); }, "FFFFFFFF"},
        {[] { print_hex_byte(10); }, "0A"},
        {[] { print_hex_byte(0x1AB); }, "1AB"},
        {[] { print_integer(-2147483647 - 1); }, "-2147483648"},
        {[] { print_integer(42); }, "42"},
        {[] { print_float(0.1); }, "0.1"},
        {[] { print_float(1.0 / 3.0); }, "0.3333333333333333"},
        {[] { print_float(1e300 * 1e300); }, "inf"},
        {[] { print_float32(0.1f); }, "0.1"},
        {[] { print_float32(1.0f / 3.0f); }, "0.3333333"},
    };
    for (const Case& c : cases) {
        // A fresh capture per case means each take() sees only that case's output.
        PipeCapture cap;
        g_calls.clear();
        c.print();
        EXPECT_EQ(cap.take(), c.text);
        // Each printer hands its whole text to the hooks in a single call with unit 0.
        ASSERT_EQ(g_calls.size(), 1u) << c.text;
        EXPECT_EQ(g_calls[0], std::string("0:0:") + c.text);
    }
}

TEST_F(OutputTest, PrintCstringWritesBytesAsTheyAre) {
    hooks_add(nullptr, text_hook<0>);
    PipeCapture cap;
    const char* text = "*** caf\xC3\xA9 \x1b[1m";
    // EXPECT_EQ on two const char* compares pointers, so print_cstring must return its own
    // argument.
    EXPECT_EQ(print_cstring(text), text);
    EXPECT_EQ(cap.take(), text);
    EXPECT_EQ(g_calls, (std::vector<std::string>{std::string("0:0:") + text}));
}

// Unit 0 copies UTF-8 bytes as they are, 1 widens Latin-1 bytes, 2 decodes UTF-16 and 4 decodes
// UCS-4. Lone surrogates, surrogate code points and values above 0x10FFFF each become U+FFFD (EF
// BF BD). Example: 0x7FF is the last two-byte form (DF BF) and 0x800 the first three-byte form (E0
// A0 80).
TEST_F(OutputTest, UnitsAreWrittenAsUtf8) {
    struct Case {
        const char* name;
        int unit;
        std::vector<uint32_t> units;
        bool newline;
        std::string want;
    };
    const Case cases[] = {
        {"ascii", 1, {'h', 'i'}, false, "hi"},
        {"latin-1 widens", 1, {'A', 0xE9, 0xFF}, true, "A\xC3\xA9\xC3\xBF\n"},
        {"utf-16 bmp", 2, {'A', 0x20AC, 0x7FF, 0x800}, false, "A\xE2\x82\xAC\xDF\xBF\xE0\xA0\x80"},
        {"utf-16 pair", 2, {0xD83D, 0xDE00, '!'}, false, "\xF0\x9F\x98\x80!"},
        {"utf-16 lone high", 2, {0xD83D, 'x'}, false, "\xEF\xBF\xBDx"},
        {"utf-16 lone low", 2, {0xDE00}, true, "\xEF\xBF\xBD\n"},
        {"utf-16 high at end", 2, {'a', 0xD800}, false, "a\xEF\xBF\xBD"},
        {"ucs-4", 4, {0x1F600, 0x10FFFF, 'z'}, false, "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBFz"},
        {"ucs-4 out of range", 4, {0x110000, 0xDC00}, false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"empty with newline", 1, {}, true, "\n"},
        {"utf-8 as it is", 0, {'A', 0xC3, 0xA9, 0xE2, 0x82, 0xAC}, true, "A\xC3\xA9\xE2\x82\xAC\n"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes;
        for (uint32_t u : c.units) {
            uint8_t b[4];
            // Assumes a little-endian host. Unit 0 takes one byte per listed value.
            std::memcpy(b, &u, 4);  // little-endian: the low bytes first
            bytes.insert(bytes.end(), b, b + (c.unit ? c.unit : 1));
        }
        PipeCapture cap;
        // The length is given in bytes, not in units.
        output_write_text(bytes.data(), bytes.size(), c.unit, c.newline);
        EXPECT_EQ(cap.take(), c.want) << c.name;
    }
}

TEST_F(OutputTest, EscapeSequencesPassThroughToAFile) {
    char path[] = "/tmp/kel-output-XXXXXX";
    // The file is unlinked at once, so it lasts only as long as fd.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    int previous = output_set_fd(fd);
    EXPECT_FALSE(output_is_console());

    const char seq[] = "\x1b[31mred\x1b[0m \x1b" "X";
    output_write_text(seq, sizeof seq - 1, 1, false);
    // Each byte is widened to one 16-bit unit, so the same sequence is also written as UTF-16.
    std::vector<uint16_t> wide(seq, seq + sizeof seq - 1);
    output_write_text(wide.data(), wide.size() * 2, 2, true);
    // console control does nothing when the output is not a terminal
    console_set_cursor(3, 3);
    console_clear(2);
    console_set_attribute(0x1F);
    console_set_attribute(ATTR_INITIAL);
    output_set_fd(previous);

    std::string got(128, '\0');
    // pread reads from offset 0, because the descriptor's own offset is left at the end of the
    // writes.
    ssize_t n = pread(fd, got.data(), got.size(), 0);
    close(fd);
    ASSERT_GE(n, 0);
    got.resize(size_t(n));
    // The console calls added nothing: the file holds only the two copies and the newline.
    EXPECT_EQ(got, std::string(seq) + seq + "\n");
}

// output_write_count is read before and after each call, so earlier writes do not count. Example:
// 1500 euro signs take 3 bytes each, 4500 bytes in all, and must go out in at most five writes.
TEST_F(OutputTest, LongTextsCostFewWrites) {
    struct Case {
        const char* name;
        int unit;
        uint32_t ch;
        size_t count;
        size_t bytes_per_char;
        uint64_t max_writes;
    };
    const Case cases[] = {
        {"2000 ascii", 1, 'k', 2000, 1, 2},
        {"2000 latin-1", 1, 0xE9, 2000, 2, 4},
        {"1500 utf-16 euro", 2, 0x20AC, 1500, 3, 5},
        {"1000 ucs-4 emoji", 4, 0x1F600, 1000, 4, 4},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> text;
        for (size_t i = 0; i < c.count; ++i) {
            uint8_t b[4];
            std::memcpy(b, &c.ch, 4);
            text.insert(text.end(), b, b + c.unit);
        }
        uint8_t one[4];
        size_t one_len;
        {
            PipeCapture cap;
            // One character is encoded first to learn its UTF-8 form, which also checks
            // bytes_per_char.
            output_write_text(text.data(), size_t(c.unit), c.unit, false);
            std::string s = cap.take();
            one_len = s.size();
            std::memcpy(one, s.data(), one_len);
        }
        ASSERT_EQ(one_len, c.bytes_per_char) << c.name;

        PipeCapture cap;
        uint64_t before = output_write_count();
        output_write_text(text.data(), text.size(), c.unit, true);
        uint64_t writes = output_write_count() - before;
        std::string got = cap.take();
        EXPECT_LE(writes, c.max_writes) << c.name;
        EXPECT_GE(writes, 1u) << c.name;
        std::string want;
        for (size_t i = 0; i < c.count; ++i) want.append(reinterpret_cast<char*>(one), one_len);
        want += '\n';
        EXPECT_EQ(got, want) << c.name;
    }
}

TEST_F(OutputTest, MixedTextAcrossBufferBoundaries) {
    // pairs and multi-byte characters land on every offset around the flush point
    std::vector<uint16_t> text;
    std::string want;
    // Each cycle of three adds 'a' (1 byte), a surrogate pair (4 bytes) and é (2 bytes), 7 bytes
    // in all. Over 700 entries the multi-byte forms fall at every offset, so a pair or a character
    // split at a flush would show in the output.
    for (int i = 0; i < 700; ++i) {
        switch (i % 3) {
        case 0: text.push_back('a'); want += 'a'; break;
        case 1: text.push_back(0xD83D); text.push_back(0xDE00); want += "\xF0\x9F\x98\x80"; break;
        case 2: text.push_back(0xE9); want += "\xC3\xA9"; break;
        }
    }
    PipeCapture cap;
    output_write_text(text.data(), text.size() * 2, 2, false);
    EXPECT_EQ(cap.take(), want);
}

TEST_F(OutputTest, WriteErrorsLoseOnlyThatText) {
    // With SIGPIPE ignored, writing to a pipe with no reader fails with EPIPE instead of ending
    // the process. The old action is restored afterwards.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);  // nobody reads: every write fails with EPIPE
    int previous = output_set_fd(fds[1]);
    std::string lost(3000, 'x');
    output_write_text(lost.data(), lost.size(), 1, true);
    print_integer(5);
    output_set_fd(-1);  // not a descriptor at all
    output_write_text("gone", 4, 1, false);
    output_set_fd(previous);
    close(fds[1]);
    sigaction(SIGPIPE, &old, nullptr);

    PipeCapture cap;
    output_write_text("after", 5, 1, true);
    EXPECT_EQ(cap.take(), "after\n");  // nothing of the failed texts is left in the buffer
}

TEST(OutputDeathTest, UnsupportedUnitEndsWithRuntimeError101) {
    // The threadsafe style runs the death test in a freshly started copy of the binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No unit size of 3 exists, so the process must exit with code 101.
    EXPECT_EXIT(output_write_text("abc", 3, 3, false), ::testing::ExitedWithCode(101), "");
}

// ---- console control on a terminal ----

class TerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A pseudo-terminal stands in for a console, and output_is_console reports it as one.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            GTEST_SKIP() << "no pseudo-terminal available";
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave_, 0);
        termios raw;
        ASSERT_EQ(tcgetattr(slave_, &raw), 0);
        // Raw mode keeps the terminal from turning "\n" into "\r\n", so bytes arrive exactly as
        // written.
        cfmakeraw(&raw);
        ASSERT_EQ(tcsetattr(slave_, TCSANOW, &raw), 0);
        previous_ = output_set_fd(slave_);
        // Resetting the attribute and saving it as the default fixes what later sequences are
        // relative to. read_terminal(0) then waits only for the short quiet period and discards
        // that output.
        console_set_attribute(ATTR_INITIAL);
        console_save_default_attribute();
        read_terminal(0);  // drop what the reset emitted
    }
    void TearDown() override {
        // When SetUp skipped, slave_ stays -1 and output was never switched. Otherwise the
        // attribute is reset while output still goes to the terminal.
        if (slave_ >= 0) {
            console_set_attribute(ATTR_INITIAL);
            output_set_fd(previous_);
            close(slave_);
        }
        if (master_ >= 0) close(master_);
    }
    // Reads what reached the terminal: waits up to a second for want bytes, then takes whatever
    // else arrives within a short quiet period.
    std::string read_terminal(size_t want) {
        std::string out;
        pollfd p{master_, POLLIN, 0};
        // Polls with a 1000 ms timeout while fewer than want bytes have arrived, then with 20 ms.
        // The loop ends on a timeout, a poll error or an event other than input.
        while (poll(&p, 1, out.size() < want ? 1000 : 20) > 0 && (p.revents & POLLIN)) {
            char buf[512];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        return out;
    }
    int master_ = -1;
    int slave_ = -1;
    int previous_ = STDOUT_FILENO;
};

// The cases run in order on one terminal and share its current attribute. "clear in colour" relies
// on "red" having been set before it, and "back to default" undoes it. Cursor arguments are
// zero-based column then row: (4, 2) gives row 3, column 5. Negatives clamp to 1, and INT_MAX + 1
// is printed without overflow.
TEST_F(TerminalTest, ControlOperationsEmitAnsiSequences) {
    EXPECT_TRUE(output_is_console());
    struct Case {
        const char* name;
        void (*op)();
        const char* want;
    };
    const Case cases[] = {
        {"cursor", [] { console_set_cursor(4, 2); }, "\x1b[3;5H"},
        {"cursor clamps", [] { console_set_cursor(-1, -3); }, "\x1b[1;1H"},
        {"cursor far away", [] { console_set_cursor(INT_MAX, INT_MAX); },
         "\x1b[2147483648;2147483648H"},
        {"save cursor", [] { console_save_cursor(); }, "\x1b[s"},
        {"clear 0", [] { console_clear(0); }, "\x1b[2K\x1b[J"},
        {"clear 1", [] { console_clear(1); }, "\x1b[1J"},
        {"clear 2", [] { console_clear(2); }, "\x1b[2J\x1b[H"},
        {"clear 3", [] { console_clear(3); }, "\x1b[2K\x1b[1G"},
        {"clear 4", [] { console_clear(4); }, "\x1b[K"},
        {"clear 5", [] { console_clear(5); }, "\x1b[1K\x1b[1G"},
        {"clear other", [] { console_clear(6); }, ""},
        {"red", [] { console_set_attribute(console_sgr_attribute(-1, 31)); }, "\x1b[0;31m"},
        // with a non-default attribute the erase uses the default colours, then restores
        {"clear in colour", [] { console_clear(4); }, "\x1b[0m\x1b[K\x1b[0;31m"},
        {"back to default", [] { console_set_attribute(console_sgr_attribute(-1, 0)); }, "\x1b[0m"},
        {"text passes through", [] { output_write_text("\x1b[7mA\xE9", 6, 1, true); },
         "\x1b[7mA\xC3\xA9\n"},
    };
    for (const Case& c : cases) {
        c.op();
        // With an empty expectation ("clear other"), read_terminal waits only for the quiet period
        // and must find nothing.
        EXPECT_EQ(read_terminal(std::strlen(c.want)), c.want) << c.name;
    }
}

// ---- pure tables ----

TEST(ConsoleAttributeTest, SgrCodesMapOntoAttributeBits) {
    // Saving ATTR_INITIAL as the default gives the base that code 0 and the -1 lookups use.
    console_set_attribute(ATTR_INITIAL);
    console_save_default_attribute();
    struct Case {
        int32_t attribute;
        int code;
        int32_t want;
    };
    // Code 7 swaps the two low nibbles: 0x1E becomes 0xE1. Codes with no entry (2, 38, 48, 90)
    // return the attribute unchanged, so 0x1234 stays 0x1234.
    const Case cases[] = {
        {0x1E, 0, 0x07},          {0x12, 1, 0x9A},          {0x07, 4, 0x8007},
        {0x1E, 7, 0xE1},          {0x80F2, 7, 0x2F},        {0x1F, 30, 0x18},
        {0x1F, 31, 0x1C},         {0x1F, 32, 0x1A},         {0x1F, 33, 0x1E},
        {0x1F, 34, 0x19},         {0x1F, 35, 0x1D},         {0x1F, 36, 0x1B},
        {0x8077, 37, 0x77},       {0x30, 39, 0x38},         {0xF7, 40, 0x87},
        {0xF7, 41, 0xC7},         {0x07, 42, 0x27},         {0x07, 43, 0x67},
        {0x07, 44, 0x17},         {0x07, 45, 0x57},         {0x07, 46, 0x37},
        {0x8007, 47, 0x77},       {0x07, 49, 0x87},         {0x1234, 2, 0x1234},
        {0x1234, 38, 0x1234},     {0x1234, 48, 0x1234},     {0x1234, 90, 0x1234},
    };
    for (const Case& c : cases)
        EXPECT_EQ(console_sgr_attribute(c.attribute, c.code), c.want)
            << std::hex << c.attribute << " code " << std::dec << c.code;

    console_set_attribute(0x4E);
    // After console_set_attribute(0x4E), code 1 on -1 gives 0xCE, and code 0 returns the saved
    // default 0x07.
    EXPECT_EQ(console_sgr_attribute(-1, 1), 0xCE);  // -1 takes the current attribute
    EXPECT_EQ(console_sgr_attribute(-1, 0), 0x07);
    console_set_attribute(ATTR_INITIAL);
}

// Every sequence starts with a 0 reset, and the default 0x07 adds nothing after it. Foreground and
// background codes follow it in that order, as 0x1E → "93;44" shows.
TEST(ConsoleAttributeTest, AttributesBecomeSgrSequences) {
    console_set_attribute(ATTR_INITIAL);
    console_save_default_attribute();
    struct Case {
        int32_t attribute;
        const char* want;
    };
    const Case cases[] = {
        {0x07, "\x1b[0m"},
        {0x04, "\x1b[0;31m"},
        {0x01, "\x1b[0;34m"},
        {0x0C, "\x1b[0;91m"},
        {0x0F, "\x1b[0;97m"},
        {0x47, "\x1b[0;41m"},
        {0xC7, "\x1b[0;101m"},
        {0x8007, "\x1b[0;4m"},
        {0x1E, "\x1b[0;93;44m"},
        {0x70, "\x1b[0;30;47m"},
    };
    for (const Case& c : cases) {
        char out[32];
        // Only the returned length is used, so out needs no terminating NUL.
        size_t n = console_attribute_sgr(c.attribute, out);
        EXPECT_EQ(std::string(out, n), c.want) << std::hex << c.attribute;
    }
}

// Gives the length in bytes of a complete ESC '[' sequence at the start of the text, or 0 when
// there is none or it is cut off. Any character other than a digit or ';' ends the sequence and is
// counted, even an unknown one such as 'Z'. Text after the sequence is not counted.
TEST(ConsoleEscapeTest, MeasuresControlSequences) {
    struct Case {
        const char* name;
        std::string text;
        size_t want_units;
    };
    const Case cases[] = {
        {"sgr", "\x1b[31m", 5},
        {"sgr list", "\x1b[1;31;44m", 10},
        {"sgr then text", "\x1b[0mword", 4},
        {"no parameters", "\x1b[s", 3},
        {"cursor", "\x1b[12;40Hx", 8},
        {"double semicolon", "\x1b[1;;2m", 7},
        {"unknown final", "\x1b[5Z", 4},
        {"not a sequence", "\x1bX[31m", 0},
        {"lone ESC", "\x1b", 0},
        {"cut off", "\x1b[31", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(console_escape(c.text.data(), c.text.size(), 1), c.want_units) << c.name;
        // Each character is widened to one unit, so the expected byte length scales with the unit
        // size.
        std::vector<uint16_t> wide(c.text.begin(), c.text.end());
        EXPECT_EQ(console_escape(wide.data(), wide.size() * 2, 2), c.want_units * 2) << c.name;
        std::vector<uint32_t> ucs(c.text.begin(), c.text.end());
        EXPECT_EQ(console_escape(ucs.data(), ucs.size() * 4, 4), c.want_units * 4) << c.name;
    }
    const uint16_t high_esc[] = {0x011B, '[', 'm'};  // ESC with a non-zero high byte
    EXPECT_EQ(console_escape(high_esc, sizeof high_esc, 2), 0u);
    // 0x0131 is not a digit, so it is taken as the final unit. The sequence then spans ESC, '['
    // and that unit: 3 units, 6 bytes, with the 'm' left out.
    const uint16_t wide_digit[] = {27, '[', 0x0131, 'm'};  // 0x31 in the low byte is no digit
    EXPECT_EQ(console_escape(wide_digit, sizeof wide_digit, 2), 6u);
}

} // namespace
