// The percent codec, the operating system's form of file names, and handle! values (their text
// forms, their comparison and the resource slot the collector keeps for them).
#include "core/extres.h"
#include "core/gc.h"
#include "core/roots.h"
#include "core/symbol.h"
#include "datatypes/file.h"
#include "datatypes/handle.h"
#include "datatypes/string.h"
#include "evaluator/actions.h"
#include "services/files.h"
#include "runtime_fixture.h"
#include "test_values.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

namespace kel {
namespace {

using test::keep;

// Runs percent_decode over the string's bytes and returns the code points. The success flag is
// reported only when ok is given.
std::vector<uint32_t> decode(const std::string& s, bool* ok = nullptr) {
    std::vector<uint32_t> out;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
    bool r = percent_decode(p, p + s.size(), out);
    if (ok) *ok = r;
    return out;
}

// Runs percent_encode over the bytes in the given mode and returns the encoded text.
std::string encode(const std::string& s, int32_t mode) {
    std::string out;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
    percent_encode(p, p + s.size(), mode, out);
    return out;
}

// Turns code points back into UTF-8. utf8_encode_char fills the 4-byte buffer and returns how many
// bytes it used.
std::string utf8_of(const std::vector<uint32_t>& cps) {
    std::string out;
    uint8_t buf[4];
    for (uint32_t c : cps) out.append(reinterpret_cast<char*>(buf), size_t(utf8_encode_char(int32_t(c), buf)));
    return out;
}

// Widens each char to a code point. It is used here only on ASCII text.
std::vector<uint32_t> cps_of(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

// Bad escapes stay as literal text. When escaped bytes fail to form UTF-8, the lead escape stays
// as its three characters and the bytes after it are decoded one by one. For example, "%E2%82"
// gives '%', 'E', '2', 0x82.
TEST(PercentCodec, Decodes) {
    struct Case { std::string in; std::vector<uint32_t> out; };
    const Case cases[] = {
        {"%41%42", {'A', 'B'}},
        {"%C3%A9", {0xE9}},
        {"%c3%a9x", {0xE9, 'x'}},
        {"%E2%82%AC", {0x20AC}},
        {"%F0%9F%98%80", {0x1F600}},
        {"a%4", cps_of("a%4")},                       // fewer than two hex digits
        {"%zz1", cps_of("%zz1")},                     // not hex digits
        {"%", cps_of("%")},
        {"%C3", cps_of("%C3")},                       // a lead escape alone stays text
        {"%C3x", cps_of("%C3x")},
        {"%E2%82", {'%', 'E', '2', 0x82}},            // incomplete: the lead stays text
        {"%C3%28", cps_of("%C3(")},                   // bad continuation
        {"%C0%80", {'%', 'C', '0', 0x80}},            // over-long
        {"%E0%80%80", {'%', 'E', '0', 0x80, 0x80}},   // over-long
        {"%ED%A0%80", {'%', 'E', 'D', 0xA0, 0x80}},   // a surrogate
        {"%F5%80%80%80", {'%', 'F', '5', 0x80, 0x80, 0x80}},
        {"%F4%90%80%80", {'%', 'F', '4', 0x90, 0x80, 0x80}},   // above U+10FFFF
        {"%80", {0x80}},                              // a lone escape below 0xC0 is that code point
        {"é%20", {0xE9, ' '}},                        // the text's own UTF-8
        {"%00", {0}},
    };
    for (const Case& c : cases) {
        bool ok = false;
        EXPECT_EQ(decode(c.in, &ok), c.out) << c.in;
        // Decoding still succeeds in all these cases, because only raw, unescaped text can make it
        // fail.
        EXPECT_TRUE(ok) << c.in;
    }
}

// Raw bytes that are not well-formed UTF-8 are refused. The failure message shows them
// percent-encoded so they can be read.
TEST(PercentCodec, RefusesIllFormedTextOutsideEscapes) {
    for (std::string bad : {std::string("a\x80"), std::string("\xC3"), std::string("\xC3("),
                            std::string("\xED\xA0\x80"), std::string("\xFF"), std::string("\xC0\x80")}) {
        bool ok = true;
        decode(bad, &ok);
        EXPECT_FALSE(ok) << encode(bad, PERCENT_URL);
    }
}

// PERCENT_URL keeps reserved characters. PERCENT_URL_MOLD also escapes parentheses.
// PERCENT_UNRESERVED keeps only letters, digits and -_.~ unescaped.
TEST(PercentCodec, EncodesByMode) {
    const std::string text = "a-b_c.d~e!#$&'()*+,/:=?@ \"%<>^{}|\\;[]`\x7F" "é";
    EXPECT_EQ(encode(text, PERCENT_URL),
              "a-b_c.d~e!#$&'()*+,/:=?@%20%22%25%3C%3E%5E%7B%7D%7C%5C%3B%5B%5D%60%7F%C3%A9");
    EXPECT_EQ(encode(text, PERCENT_URL_MOLD),
              "a-b_c.d~e!#$&'%28%29*+,/:=?@%20%22%25%3C%3E%5E%7B%7D%7C%5C%3B%5B%5D%60%7F%C3%A9");
    EXPECT_EQ(encode(text, PERCENT_UNRESERVED),
              "a-b_c.d~e%21%23%24%26%27%28%29%2A%2B%2C%2F%3A%3D%3F%40%20%22%25%3C%3E%5E%7B%7D%7C%5C%3B%5B%5D%60%7F%C3%A9");
    // The length argument keeps the leading NUL in the string.
    std::string controls("\x00\x01\n", 3);
    EXPECT_EQ(encode(controls, PERCENT_URL), "%00%01%0A");
}

// Whatever a decode gives, encoding its UTF-8 and decoding again gives the same code points; and
// any well-formed text survives an encode and a decode unchanged.
TEST(PercentCodec, RoundTrips) {
    // A fixed seed makes the 3000 rounds the same on every run.
    std::mt19937 rng(20261210);
    // The alphabet is heavy in '%' and hex digits, so escapes form often. Random picks can split
    // its raw UTF-8 pieces, and such inputs fail to decode and are skipped.
    const char alphabet[] = "%%%0123456789ABCDEFcfxz/ :\xC3\xA9\x80\xE2\x82\xAC\xF0\x9F\x98\x80";
    for (int round = 0; round < 3000; ++round) {
        std::string s;
        size_t n = rng() % 24;
        // sizeof - 1 leaves out the terminating NUL. n ranges from 0 to 23.
        for (size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
        bool ok = false;
        std::vector<uint32_t> once = decode(s, &ok);
        if (!ok) continue;
        for (int32_t mode : {PERCENT_URL, PERCENT_URL_MOLD, PERCENT_UNRESERVED}) {
            // The decoded code points are turned back into UTF-8 before encoding in each mode.
            std::string text = utf8_of(once);
            bool again_ok = false;
            EXPECT_EQ(decode(encode(text, mode), &again_ok), once) << s;
            EXPECT_TRUE(again_ok);
        }
    }
}

// utf8_strict_sequence returns the code point, or -1 for an over-long form, a surrogate, a value
// above U+10FFFF or a bad continuation byte.
TEST(PercentCodec, StrictSequences) {
    struct Case { std::vector<uint8_t> bytes; int32_t cp; };
    const Case cases[] = {
        {{0xC2, 0x80}, 0x80}, {{0xDF, 0xBF}, 0x7FF}, {{0xC1, 0xBF}, -1}, {{0xC3, 0x28}, -1},
        {{0xE0, 0xA0, 0x80}, 0x800}, {{0xE0, 0x9F, 0xBF}, -1}, {{0xED, 0x9F, 0xBF}, 0xD7FF},
        {{0xED, 0xA0, 0x80}, -1}, {{0xEF, 0xBF, 0xBF}, 0xFFFF}, {{0xF0, 0x90, 0x80, 0x80}, 0x10000},
        {{0xF0, 0x8F, 0xBF, 0xBF}, -1}, {{0xF4, 0x8F, 0xBF, 0xBF}, 0x10FFFF}, {{0xF4, 0x90, 0x80, 0x80}, -1},
        {{0xF5, 0x80, 0x80, 0x80}, -1}, {{0xE2, 0x82, 0x41}, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8_strict_sequence(c.bytes.data(), int(c.bytes.size())), c.cp) << std::hex << int(c.bytes[0]);
}

// ---- strings and files -------------------------------------------------------------------------

class FileNames : public test::RuntimeTest {};

// Pushes a string decoded from UTF-8 onto the data stack, retypes it (file!, url! or string!), and
// returns the pushed cell.
Cell& text(TypeId type, const std::string& utf8) {
    Cell* made = string_load_push(utf8.data(), int32_t(utf8.size()), TextEncoding::Utf8);
    set_cell_type(made, type);
    return *made;
}

// Converts a file value into a new string. With full set, relative names get the current directory
// prefixed.
std::string local_path(const Cell& file, bool full) {
    Cell* out = string_push_new(16);
    file_to_local_path(&file, out, full);
    return string_utf8(out);
}

TEST_F(FileNames, PercentCodecOnStrings) {
    Cell& out = keep(*string_push_new(4));
    url_percent_decode(&text(T_STRING, "a%20b%C3%A9%C3"), &out);
    // The trailing lone %C3 cannot complete a character, so it stays as text.
    EXPECT_EQ(string_utf8(&out), "a bé%C3");
    Cell& enc = keep(*string_push_new(4));
    url_percent_encode(&text(T_URL, "a b/é"), &enc, PERCENT_URL);
    EXPECT_EQ(string_utf8(&enc), "a%20b/%C3%A9");
}

// The full local path puts the current directory before a relative name only.
TEST_F(FileNames, FullLocalPath) {
    namespace fs = std::filesystem;
    // The working directory is saved to be restored. The new directory's name carries the process
    // id and an é.
    fs::path before = fs::current_path();
    fs::path dir = fs::temp_directory_path() / ("kel-file-test-" + std::to_string(getpid()) + "-é");
    fs::create_directories(dir);
    fs::current_path(dir);
    // The expected full paths start with the current directory followed by a slash.
    std::string cwd = fs::current_path().string() + "/";
    struct Case { std::string name; std::string full; std::string plain; };
    const Case cases[] = {
        {"a/b.txt", cwd + "a/b.txt", "a/b.txt"},
        {"", cwd, ""},
        {"../x y", cwd + "../x y", "../x y"},
        {"/c", "/c", "/c"},
        {"/c/", "/c/", "/c/"},
        {"/srv/share/f", "/srv/share/f", "/srv/share/f"},
        {"//x", "//x", "//x"},
        {"é/ü", cwd + "é/ü", "é/ü"},
    };
    for (const Case& c : cases) {
        Cell& f = text(T_FILE, c.name);
        EXPECT_EQ(local_path(f, true), c.full) << c.name;
        EXPECT_EQ(local_path(f, false), c.plain) << c.name;
    }
    EXPECT_EQ(file_current_dir_text(), cwd);
    EXPECT_EQ(string_utf8(file_get_current_dir()), cwd);
    // a name taken from its head, and a head past the tail counts as empty
    Cell& f = text(T_FILE, "/abs/x");
    Cell tail = f;
    // data1 is the head index here: "/abs/" is 5 characters, so the name read from there is "x",
    // now relative.
    tail.data1 = 5;
    EXPECT_EQ(local_path(tail, true), cwd + "x");
    tail.data1 = 99;
    EXPECT_EQ(local_path(tail, true), cwd);
    // The working directory is restored before the temporary one is removed.
    fs::current_path(before);
    fs::remove_all(dir);
}

TEST_F(FileNames, OsPathRefusesNul) {
    EXPECT_EQ(file_to_os_path(&text(T_FILE, "a\nb/é")), "a\nb/é");   // line feeds stay
    Cell& bad = text(T_FILE, std::string("a\0b", 3));
    // A name holding a NUL must raise Err::InvalidArg, with the file value itself, the very same
    // series, as the argument.
    auto r = test::raised_with_arg([&] { file_to_os_path(&bad); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->id, Err::InvalidArg);
    EXPECT_TRUE(r->arg1.is(T_FILE));
    EXPECT_EQ(series_node(&r->arg1), series_node(&bad));
}

// ---- I/O routing ----------------------------------------------------------------------------------

// Fake services that record what reaches them.
struct IoLog {
    // calls holds one line for each service call reached. answer_none makes the fake HTTP service
    // answer none.
    std::vector<std::string> calls;
    bool answer_none = false;
};
// The service hooks below capture nothing, so they reach the log through this global.
IoLog g_io;

// Builds a string from a symbol's name bytes and length.
std::string method_name(uint32_t sym) {
    uint32_t n = 0;
    const uint8_t* p = symbol_name(sym, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
}

class FileIo : public test::RuntimeTest {
protected:
    // Each test starts with an empty log and fresh fakes.
    void SetUp() override {
        RuntimeTest::SetUp();
        g_io = IoLog{};
        g_file_io.http_request = [](Cell* result, uint32_t method, const Cell* url, const Cell* headers,
                                    const Cell* data, bool binary, bool, bool) {
            g_io.calls.push_back("http " + method_name(method) + " " + string_utf8(url) + (headers ? " headers" : "") +
                                 (data ? std::string(" data:") + type_name(data->type()) : "") + (binary ? " binary" : ""));
            *result = g_io.answer_none ? make_none() : make_integer(200);
        };
        g_file_io.url_port = [](Cell* url) {
            g_io.calls.push_back("port " + string_utf8(url));
            *url = make_none();   // a value without read or write actions
        };
        g_file_io.read_file = [](Cell* file, const Cell*, const PortOpts& o) {
            g_io.calls.push_back("read " + string_utf8(file) + (o.part ? " part" : "") + (o.lines ? " lines" : ""));
            *file = make_integer(1);
        };
        g_file_io.write_file = [](Cell* file, const Cell* value, const PortOpts& o) {
            g_io.calls.push_back("write " + string_utf8(file) + " " + type_name(value->type()) + (o.append ? " append" : ""));
            *file = make_integer(1);
        };
    }
    void TearDown() override {
        // Restoring default services keeps the fakes out of later tests.
        g_file_io = FileIoServices{};
        RuntimeTest::TearDown();
    }
    // Calls the read or write action for the type directly and returns the raised error. The
    // expectations treat Err::Count_ as "nothing raised".
    Err run(Action a, TypeId type, const char* name, const Cell* arg2, const PortOpts& o) {
        Cell& target = text(type, name);
        return test::raised([&] {
            if (a == A_READ) action_impl<A_READ>(type)(&target, arg2, o);
            else action_impl<A_WRITE>(type)(&target, arg2, o);
        });
    }
};

TEST_F(FileIo, UrlReadRouting) {
    Cell one = make_integer(1);
    PortOpts plain, part, binary;
    part.part = &one;
    binary.binary = true;
    // The scheme is matched regardless of case: "HTTPS" takes the HTTP route.
    EXPECT_EQ(run(A_READ, T_URL, "http://a/x", nullptr, plain), Err::Count_);
    EXPECT_EQ(run(A_READ, T_URL, "HTTPS://a", nullptr, binary), Err::Count_);
    // A /part read is refused before any request, which is why the log has no line for it.
    EXPECT_EQ(run(A_READ, T_URL, "http://a", nullptr, part), Err::NotDone);   // checked before any request
    // An unknown scheme, and "http" without "://", go to url_port instead.
    EXPECT_EQ(run(A_READ, T_URL, "httpx://a", nullptr, plain), Err::NotDone);  // a port without read
    EXPECT_EQ(run(A_READ, T_URL, "http", nullptr, plain), Err::NotDone);
    g_io.answer_none = true;
    // A none answer from the service becomes Err::NoConnect.
    EXPECT_EQ(run(A_READ, T_URL, "http://gone", nullptr, plain), Err::NoConnect);
    EXPECT_EQ(g_io.calls, (std::vector<std::string>{"http get http://a/x", "http get HTTPS://a binary",
                                                   "port httpx://a", "port http", "http get http://gone"}));
}

// A block value gives the method, headers and data of the request; a non-block value is sent as
// the body of a post.
TEST_F(FileIo, UrlWriteChecksTheRequest) {
    Cell w_put = word_cell("put"), w_get = word_cell("get");
    Cell& headers = keep(test::block({}));
    Cell& body = text(T_STRING, "body");
    struct Case { Cell value; Err err; const char* call; };
    const Case cases[] = {   // every block is kept on the data stack as it is made
        {keep(test::block({})), Err::Count_, "http get http://h"},
        {keep(test::block({w_put})), Err::Count_, "http put http://h"},
        {keep(test::block({w_put, headers, body})), Err::Count_, "http put http://h headers data:string!"},
        {body, Err::Count_, "http post http://h data:string!"},
        {keep(test::block({make_integer(1)})), Err::InvalidArg, nullptr},
        {keep(test::block({w_get, make_integer(1)})), Err::InvalidArg, nullptr},
        {keep(test::block({w_get, headers, make_integer(1)})), Err::InvalidArg, nullptr},
        {make_integer(1), Err::InvalidArg, nullptr},
    };
    for (const Case& c : cases) {
        g_io.calls.clear();
        // Kept again so v is a stable reference to a cell on the stack.
        Cell& v = keep(c.value);
        EXPECT_EQ(run(A_WRITE, T_URL, "http://h", &v, PortOpts{}), c.err);
        // Only well-formed requests reach the service and log a line.
        EXPECT_EQ(g_io.calls, c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{});
    }
    Cell& v = keep(test::block({make_integer(1)}));
    g_io.calls.clear();
    EXPECT_EQ(run(A_WRITE, T_URL, "httpx://h", &v, PortOpts{}), Err::NotDone);   // not HTTP: no block checks
    EXPECT_EQ(g_io.calls, std::vector<std::string>{"port httpx://h"});
    Cell one = make_integer(1);
    PortOpts seek;
    seek.seek = &one;
    // /seek on an HTTP write is refused.
    EXPECT_EQ(run(A_WRITE, T_URL, "http://h", &body, seek), Err::NotDone);
}

TEST_F(FileIo, FileReadAndWrite) {
    Cell one = make_integer(1);
    PortOpts part, as, lines_append;
    part.part = &one;
    as.as = &one;
    lines_append.lines = true;
    lines_append.append = true;
    Cell& data = text(T_STRING, "x");
    // /part is passed through to the read and /append to the write. /as is refused for both.
    EXPECT_EQ(run(A_READ, T_FILE, "a b", nullptr, part), Err::Count_);
    EXPECT_EQ(run(A_READ, T_FILE, "a", nullptr, as), Err::NotDone);
    EXPECT_EQ(run(A_WRITE, T_FILE, "c", &data, lines_append), Err::Count_);
    EXPECT_EQ(run(A_WRITE, T_FILE, "c", &data, as), Err::NotDone);
    EXPECT_EQ(g_io.calls, (std::vector<std::string>{"read a b part", "write c string! append"}));
    Cell& f = text(T_FILE, "c");
    // The fake sets the file cell to 1, but the action itself answers unset.
    action_impl<A_WRITE>(T_FILE)(&f, &data, PortOpts{});
    EXPECT_TRUE(f.is(T_UNSET));   // write answers unset
}

// Text read from a file: a leading byte-order mark dropped, each CR LF made LF, any other CR kept.
using TextFromBytes = test::RuntimeTest;

// With skip_bom false, the leading mark is still expected to be dropped.
TEST_F(TextFromBytes, DropsTheCrOfEachCrLf) {
    struct Case { std::string in, out; bool skip_bom; };
    const Case cases[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"a\r\nb\r\n", "a\nb\n", true},
        {"\r\n\r\n", "\n\n", true},
        {"a\rb\r", "a\rb\r", true},                      // a CR alone stays
        {"a\r\r\nb", "a\r\nb", true},                    // only the CR right before the LF goes
        {"\r", "\r", true},
        {"\xEF\xBB\xBF" "a\r\nb", "a\nb", true},
        {"\xEF\xBB\xBF\r\nb", "\nb", true},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" "a", "a", true},        // the decoder drops a second mark
        {"\xEF\xBB\xBF" "a\r\n", "a\n", false},          // and a first one too
        {"long line of text\r\nand \xC3\xA9\r\nmore\r", "long line of text\nand \xC3\xA9\nmore\r", true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes(c.in.begin(), c.in.end());
        // The result cell is kept on the stack while the text value is built into it.
        Cell* result = &keep(make_none());
        files_text_value(result, bytes, c.skip_bom);
        ASSERT_TRUE(result->is(T_STRING)) << c.in;
        EXPECT_EQ(string_utf8(result), c.out) << c.in;
    }
}

// The ASCII test sees a byte from 0x80 wherever it lies in a run (the runs are scanned a word at
// a time): a text with one é at each place, before and after a CR LF, decodes as UTF-8.
TEST_F(TextFromBytes, FindsAWideByteAnywhereInARun) {
    // An é at every offset 0..39 in a 40-character run, so a wide byte lands at each position
    // within word-sized chunks.
    for (size_t at = 0; at < 40; ++at) {
        for (bool after_crlf : {false, true}) {
            std::string plain(40, 'a');
            std::string in = plain.substr(0, at) + "\xC3\xA9" + plain.substr(at);
            std::string out = in;
            if (after_crlf) {
                in = "x\r\n" + in;
                out = "x\n" + out;
            }
            std::vector<uint8_t> bytes(in.begin(), in.end());
            Cell* result = &keep(make_none());
            files_text_value(result, bytes, true);
            ASSERT_TRUE(result->is(T_STRING)) << at;
            // The length is in characters: one less than the byte count, because é takes two
            // bytes.
            EXPECT_EQ(string_rs_length(result), int32_t(out.size() - 1)) << at << " " << after_crlf;
            EXPECT_EQ(string_utf8(result), out) << at << " " << after_crlf;
        }
    }
}

// Whole files read as text and as bytes: the content goes into the value's own buffer (grown as
// the pieces come when the source has no size), which becomes the string itself when the text is
// ASCII and is decoded into a new one when it is not.
class FileRead : public test::RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        // files_init installs the real file services that read() calls below.
        files_init();
        // The directory name carries the process id.
        dir = std::filesystem::temp_directory_path() / ("kel-read-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        g_file_io = FileIoServices{};
        RuntimeTest::TearDown();
    }
    // read of the file at path, as text or bytes: the value made
    Cell& read(const std::string& path, bool binary) {
        // The read leaves its result in the file cell itself, which is returned.
        Cell& f = text(T_FILE, path);
        PortOpts o;
        o.binary = binary;
        g_file_io.read_file(&f, nullptr, o);
        return f;
    }
    std::filesystem::path dir;
};

TEST_F(FileRead, WholeContentAsTextAndBytes) {
    struct Case { std::string content, text; };
    // 200000 characters make the content larger than small buffers.
    const std::string long_line(200000, 'x');
    const Case cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"a\r\nb\r\n", "a\nb\n"},
        {"\xEF\xBB\xBF" "a\r\nb", "a\nb"},
        {"caf\xC3\xA9\r\n\x01", "caf\xC3\xA9\n\x01"},
        {"\xEF\xBB\xBF" "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {long_line + "\r\n" + long_line, long_line + "\n" + long_line},
    };
    std::string path = (dir / "file.txt").string();
    for (const Case& c : cases) {
        {
            // "wb" writes the content byte for byte, with no line-ending changes.
            std::FILE* f = std::fopen(path.c_str(), "wb");
            ASSERT_TRUE(f);
            std::fwrite(c.content.data(), 1, c.content.size(), f);
            std::fclose(f);
        }
        Cell& t = read(path, false);
        ASSERT_TRUE(t.is(T_STRING)) << c.text.substr(0, 20);
        // The text read must start at index 0 of its series.
        EXPECT_EQ(series_index(&t), 0u);
        EXPECT_EQ(string_utf8(&t), c.text) << c.text.substr(0, 20);
        Cell& b = read(path, true);
        ASSERT_TRUE(b.is(T_BINARY));
        Series* s = value_series(&b);
        // A binary read keeps every byte, including CR LF pairs and the byte-order mark.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(s->head_ptr()), s->used()), c.content);
    }
    // ill-formed UTF-8 is refused as it was when the text was decoded from a copy
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        // A lead byte followed by '(' is ill-formed UTF-8.
        std::fputs("ab\xC3(", f);
        std::fclose(f);
    }
    EXPECT_EQ(test::raised([&] { read(path, false); }), Err::InvalidUtf8);
}

// A source without a size (a pipe) is read in pieces into a buffer that grows as they come.
TEST_F(FileRead, PipeReadInPiecesKeepsEveryByte) {
    std::string path = (dir / "pipe").string();
    // A FIFO has no size, which forces the read in pieces.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string content;
    // Lines are added until the content reaches 300000 bytes, each ending in CR LF.
    for (int i = 0; content.size() < 300000; ++i) content += "line " + std::to_string(i) + "\r\n";
    // Opening a FIFO for writing blocks until a reader opens it, so the writer thread and the read
    // below run together.
    std::thread writer([&] {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return;
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    });
    Cell& b = read(path, true);
    // The read ends at end of file once the writer closes, and only then is the thread joined.
    writer.join();
    ASSERT_TRUE(b.is(T_BINARY));
    Series* s = value_series(&b);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s->head_ptr()), s->used()), content);
}

// ---- handle! -------------------------------------------------------------------------------------

class Handles : public test::RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        // The static list lives across tests, so it is cleared here.
        released().clear();
        // Registers a resource kind whose release callback records the released object.
        kind = extres_register_kind("handle-test", [](uint32_t, uint32_t, void* object) { released().push_back(object); });
    }
    // A function-local static lets the capture-free callback reach the list.
    static std::vector<void*>& released() {
        static std::vector<void*> list;
        return list;
    }
    uint32_t kind = 0;
};

// Molds the value (all selects the fuller form) or forms it, and returns the text.
std::string formed(const Cell& v, bool mold, bool all = false) {
    Cell* out = string_push_new(16);
    if (mold) mold_typed(&v, out, false, all, false, false, INT32_MAX, 0);
    else form_typed(&v, out, false, INT32_MAX);
    return string_utf8(out);
}

TEST_F(Handles, TextForms) {
    struct Case { int32_t value; uint32_t kind; const char* form; const char* mold_all; };
    // The value prints as eight hex digits followed by h. Plain mold gives only "handle!". Mold
    // with all names the kind, except for kind none and the unknown kind 9.
    const Case cases[] = {
        {255, HANDLE_WINDOW, "000000FFh", "#[handle! 000000FFh window]"},
        {0, HANDLE_NONE, "00000000h", "#[handle! 00000000h]"},
        {-1, HANDLE_RICH_TEXT, "FFFFFFFFh", "#[handle! FFFFFFFFh rich-text]"},
        {16, HANDLE_FD, "00000010h", "#[handle! 00000010h fd]"},
        {1, 9, "00000001h", "#[handle! 00000001h]"},
    };
    for (const Case& c : cases) {
        Cell& h = *handle_push(c.value, c.kind);
        EXPECT_EQ(formed(h, false), c.form);
        EXPECT_EQ(formed(h, true), "handle!");
        EXPECT_EQ(formed(h, true, true), c.mold_all);
    }
}

TEST_F(Handles, Compare) {
    Cell a = *handle_push(-5, HANDLE_FD);
    Cell b = *handle_push(3, HANDLE_WINDOW);
    Cell a2 = *handle_push(-5, HANDLE_MONITOR);
    Cell five = make_integer(-5);
    EXPECT_TRUE(compare_truth(&a, &a2, CMP_EQUAL));
    // Ordering uses the signed value, so -5 is less than 3.
    EXPECT_TRUE(compare_truth(&a, &b, CMP_LESSER));   // signed values
    EXPECT_TRUE(compare_truth(&b, &a, CMP_GREATER));
    // Equality ignores the kind, as a and a2 show, but a handle never equals an integer.
    EXPECT_FALSE(compare_truth(&a, &five, CMP_EQUAL));   // another type is never equal
    EXPECT_TRUE(compare_truth(&a, &five, CMP_NOT_EQUAL));
    // Ordering a handle against an integer raises Err::InvalidCompare.
    EXPECT_EQ(test::raised([&] { compare_truth(&a, &five, CMP_LESSER); }), Err::InvalidCompare);
}

// A handle on an operating-system object keeps its resource slot alive through collections, and the
// object is released once no value refers to it any more.
TEST_F(Handles, ResourceSlotKeptByTheCollector) {
    // These addresses are never dereferenced. The release callback only records them.
    void* object = reinterpret_cast<void*>(uintptr_t(0x5EED0));
    void* plain_object = reinterpret_cast<void*>(uintptr_t(0x5EED1));
    Rooted holder(make_series(T_BLOCK, alloc_cells(2)));   // made first: it may collect
    int32_t slot = extres_alloc(object, kind);
    int32_t unheld = extres_alloc(plain_object, kind);
    Cell h;
    // The kind is stored in data1 and the slot in both data2 and data3.
    handle_set_resource(&h, HANDLE_FONT, slot);
    EXPECT_EQ(h.data1, uint32_t(HANDLE_FONT));
    EXPECT_EQ(int32_t(h.data2), slot);
    EXPECT_EQ(int32_t(h.data3), slot);
    block_append(series_node(holder.get()), h);
    // data3 of -1 marks a handle with no slot link, so the collector does not keep its slot.
    handle_make_at(series_node(holder.get()), unheld, HANDLE_FD);   // a plain number: no slot
    EXPECT_EQ(int32_t(node_series(series_node(holder.get()))->cell_at(1)->data3), -1);

    // The linked slot survives several cycles while holder refers to it.
    for (int i = 0; i < 3; ++i) collector_cycle();
    EXPECT_TRUE(extres_in_use(slot));
    EXPECT_EQ(extres_object(slot), object);
    EXPECT_FALSE(extres_in_use(unheld));
    // Only the object whose slot no handle links to has been released.
    EXPECT_EQ(released(), std::vector<void*>{plain_object});

    // Dropping holder's value leaves nothing referring to the slot, so the next cycle releases its
    // object.
    holder.value = make_none();
    collector_cycle();
    EXPECT_FALSE(extres_in_use(slot));
    EXPECT_EQ(released(), (std::vector<void*>{plain_object, object}));
}

} // namespace
} // namespace kel
