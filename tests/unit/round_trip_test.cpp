// The data notation's promise, over random text: whatever `transcode` accepts, `mold/all` writes
// as text that `transcode` reads back as a strict-equal? value, and that second value molds to the
// same text again (so a new-line marker or an escape cannot creep in on every round). The text is
// made of literals of every kind, joined by blanks and line breaks, then mutated byte by byte and
// character by character with digits, signs, delimiters, non-ASCII letters and the Unicode blanks.
// Seeded with a fixed seed, printed; KEL_ROUND_TRIP_SEED runs another and KEL_ROUND_TRIP_CASES sets
// how many texts are tried.
#include "program/startup.h"
#include "core/gc.h"
#include "datatypes/file.h"
#include "tests/unit/environment_fixture.h"
#include "tests/unit/test_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace kel;
using kel::test::env_number;

namespace {

// Literals of every kind, some at the edges of their forms.
const char* const LITERALS[] = {
    "0", "-1", "+7", "2147483647", "-2147483648", "2147483648", "1'000", "00012",
    "1.5", "-0.0", "1e10", "1.5E-3", "3,5", "1.#INF", "1e308", ".5",  // NaN is equal to nothing, itself neither
    "12%", "1.5%", "-0.25%", "1e3%", "2.1e75%", "1e400%", "21E7483647%",
    "$1", "-$2.50", "USD$3", "$12345678901234567.12345", "EUR$0.00001",
    "#\"a\"", "#\"^/\"", "#\"^(3000)\"", "#\"^(1F600)\"", "#\"\\\"", "#\"^^\"",
    "\"\"", "\"a b\"", "\"a^\"b\"", "\"é\"", "\"^(A0)x\"", "{a}", "{a\nb}", "{a{b}c}", "{^{}",
    "#{}", "#{00FF}", "#{00\n11}", "2#{01010101}", "64#{AAEC}", "#{0\n0\n1\n1\n2\n2}",
    "#a", "#abc-d", "#1", "#_", "##", "#a#b",
    "<a>", "<a b=\"c\">", "</x>",
    "http://a.b/c", "http://a/x%20y", "ftp://x", "a:b", ">:r", "^:r", "`x:y", "中:b", "hΩttp://a/x",
    "mailto:a@b", "a@b.c", "x@y",
    "%a", "%a/b.c", "%\"a b\"", "%a%20b", "%中",
    "@ref", "@a/b",
    "a", "a-b", "a?", "a!", "+", "-", "**", "<", ">", "<=", "<>", "=", "==", "=?", "a:", ":a", "'a",
    "/a", "/", "//", "a/b", "a/1", "a/b:", ":a/b", "'a/b", "a/(b)", "a/b/c",
    "1x2", "-1x-2", "1.5x2", "(1, 2)", "(1.5, 2, 3)",
    "1.2.3", "1.2.3.4", "255.255.255.255.255",
    "1-Jan-2000", "1-Feb-100", "1-Feb-0099", "31/Dec/-0001", "1-Jan-2020/10:00:00-0:30", "2020-01-02",
    "10:00", "-1:30:00", "0:0:0.5", "100:00",
    "[]", "[a b]", "[\n a\n]", "()", "(a)", "#(a: 1)", "#[none]", "#[true]", "#(map! [a 1])",
    "none", "true", "1 + 2",
    "\xC2\xA0", "\xE3\x80\x80", "\xC2\xA0" "1", "\xE3\x80\x80" "90.e", "\xE3\x80\x80" "a",
};

// What a mutation puts in: digits, signs, delimiters, letters and the Unicode blanks.
const char* const PIECES[] = {
    "0", "1", "7", "9", "e", "E", "x", "X", ".", ",", "'", "+", "-", "#", "$", "%", "@", ":", "/",
    "\\", "^", "`", "<", ">", "=", "?", "!", "(", ")", "[", "]", "{", "}", "\"", ";", " ", "\n",
    "a", "Z", "_", "é", "Ω", "中", "\xF0\x9F\x98\x80", "\xC2\xA0", "\xE3\x80\x80", "^/", "^(", "#{",
    "3#", "170",
};

// The UTF-8 text as a string literal that the lexer reads back as exactly it: every character
// but letters and digits written as ^(hex).
std::string kel_string_literal(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        uint8_t c = uint8_t(text[i]);
        uint32_t cp;
        size_t n;
        if (c < 0x80) cp = c, n = 1;
        else if (c < 0xE0) cp = c & 0x1F, n = 2;
        else if (c < 0xF0) cp = c & 0x0F, n = 3;
        else cp = c & 0x07, n = 4;
        for (size_t k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (uint8_t(text[i + k]) & 0x3F);
        i += n;
        if ((cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z')) {
            out += char(cp);
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "^(%X)", cp);
            out += buf;
        }
    }
    return out + "\"";
}

// Whole characters only: a mutation never cuts a UTF-8 sequence.
std::vector<std::string> characters(const std::string& text) {
    std::vector<std::string> cs;
    for (size_t i = 0; i < text.size();) {
        size_t n = 1;
        while (i + n < text.size() && (uint8_t(text[i + n]) & 0xC0) == 0x80) ++n;
        cs.push_back(text.substr(i, n));
        i += n;
    }
    return cs;
}

std::string random_text(std::mt19937_64& rng) {
    auto pick = [&](auto& table) { return std::string(table[rng() % std::size(table)]); };
    std::string text;
    const int n = 1 + int(rng() % 4);
    for (int i = 0; i < n; ++i) {
        if (i) text += rng() % 4 == 0 ? "\n" : rng() % 8 == 0 ? "\xE3\x80\x80" : " ";
        text += pick(LITERALS);
    }
    std::vector<std::string> cs = characters(text);
    const int mutations = int(rng() % 4);
    for (int m = 0; m < mutations; ++m) {
        size_t at = cs.empty() ? 0 : size_t(rng() % (cs.size() + 1));
        switch (rng() % 3) {
        case 0: cs.insert(cs.begin() + ptrdiff_t(at), pick(PIECES)); break;
        case 1: if (at < cs.size()) cs.erase(cs.begin() + ptrdiff_t(at)); break;
        default: if (at < cs.size()) cs[at] = pick(PIECES); break;
        }
    }
    text.clear();
    for (const std::string& c : cs) text += c;
    return text;
}

class RoundTrip : public test::EnvironmentTest {};

} // namespace

TEST_F(RoundTrip, AcceptedTextMoldsAndLoadsBackEqual) {
    const uint64_t seed = env_number("KEL_ROUND_TRIP_SEED", 22);
    // the first quarter of the same texts when every allocation collects
    const uint64_t cases = env_number("KEL_ROUND_TRIP_CASES", g_collector_stress ? 1000 : 4000);
    std::printf("round-trip seed %llu (KEL_ROUND_TRIP_SEED replays it)\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 rng(seed);

    // 'skip for text that does not load; 'ok when the mold loads back strict-equal? and molds the
    // same again; else a block that says what went wrong.
    run("round-trip: func [s /local v m w again] ["
        "  v: try [transcode s]"
        "  if error! = type? v [return 'skip]"
        "  m: mold/all v"
        "  w: try [transcode m]"
        "  if error! = type? w [return reduce ['no-load m]]"
        "  w: pick w 1"
        "  if not strict-equal? v w [return reduce ['differs m mold/all w]]"
        "  again: mold/all w"
        "  if not strict-equal? m again [return reduce ['molds-again m again]]"
        "  'ok"
        "]");
    uint64_t loaded = 0;
    for (uint64_t i = 0; i < cases; ++i) {
        const std::string text = random_text(rng);
        const std::string call = "mold round-trip " + kel_string_literal(text);
        Cell r = run(call.c_str());
        const std::string answer = string_utf8(&r);
        if (answer == "skip") continue;
        ++loaded;
        ASSERT_EQ(answer, "ok") << "text: [" << text << "] (seed " << seed << ", case " << i << ")";
    }
    // the generator must keep making text that loads, or the test would check nothing
    EXPECT_GT(loaded, cases / 4);
}
