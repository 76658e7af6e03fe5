// String builders and writers: widening on append and on put, concatenation in its three modes
// (mixed units, shared buffers), loading UTF-8 and UTF-16 text, the hex helpers and the comparison
// core. Every test keeps its values on the data stack, so the suite also runs under
// KEL_GC_STRESS=1, where each allocation collects and moves buffers.
#include "datatypes/string.h"

#include "core/case-fold.h"
#include "core/context.h"
#include "core/ownership.h"
#include "core/symbol.h"
#include "core/errors.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/throw.h"
#include "core/unicode.h"
#include "datatypes/datatype.h"

#include "tests/unit/owner_notice_fixture.h"
#include "tests/unit/runtime_fixture.h"
#include "tests/unit/test_values.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace kel;
using test::code_points;
using test::keep;

namespace {

using test::Raised;
using test::raised_with_arg;

class StringTest : public test::RuntimeTest {};


// Reads the width in bytes of each character from the cell's buffer, not from the cell, so two
// cells that share one buffer always report the same width; the tests expect 1, 2 or 4.
uint32_t unit_of(const Cell& c) { return value_series(&c)->unit(); }

// Turns an ASCII C string into code points one byte at a time; the uint8_t cast keeps a byte of
// 0x80 or more from sign-extending into a huge value.
std::vector<uint32_t> cps(const char* ascii) {
    std::vector<uint32_t> v;
    for (const char* p = ascii; *p; ++p) v.push_back(uint8_t(*p));
    return v;
}

// Reserves room for 4 units before appending the literal, so any literal longer than four
// characters already makes the buffer grow once; keep puts the cell on the data stack and returns
// a reference to that slot, so the string lives for the whole test.
Cell& new_string(const char* ascii = "") {
    Cell& c = keep(make_none());
    string_make_at(&c, 4);
    string_concatenate_literal(&c, ascii);
    return c;
}

// A fresh string starts at index 0 with data3 zeroed and the requested width of 2, even though it
// holds no characters yet.
TEST_F(StringTest, MakeAtGivesAnEmptyStringOfTheUnit) {
    Cell& c = keep(make_none());
    string_make_at(&c, 0, 2);
    EXPECT_TRUE(c.is(T_STRING));
    EXPECT_EQ(series_index(&c), 0u);
    EXPECT_EQ(c.data3, 0u);
    EXPECT_EQ(unit_of(c), 2u);
    EXPECT_EQ(string_rs_length(&c), 0);
}

// Appending follows the append rule: a 1-byte buffer widens from 0x80 on, to 4 bytes from 0x10000.
TEST_F(StringTest, AppendCharWidensByTheAppendRule) {
    // start is the initial text, cp the code point appended and unit the width the buffer must
    // have afterwards: 0x7F keeps 1 byte, 0xE9 moves to 2, 0x20AC still fits in 2 and 0x1F600
    // needs 4.
    struct Case { const char* start; uint32_t cp; uint32_t unit; };
    const Case cases[] = {
        {"ab", 'c', 1}, {"ab", 0x7F, 1}, {"ab", 0xE9, 2}, {"ab", 0x20AC, 2}, {"ab", 0x1F600, 4},
    };
    for (const Case& k : cases) {
        Cell& s = new_string(k.start);
        Series* buf = string_append_char(value_series(&s), k.cp);
        // The returned Series must be the one the cell now refers to, so a caller may go on with
        // either the result or value_series after a widening.
        EXPECT_EQ(buf, value_series(&s));
        EXPECT_EQ(unit_of(s), k.unit) << std::hex << k.cp;
        std::vector<uint32_t> want = cps(k.start);
        want.push_back(k.cp);
        EXPECT_EQ(code_points(s), want);
    }
    // a 2-byte buffer widens to 4 and keeps its characters
    Cell& w = new_string("x");
    // Two widenings in a row, 1 to 2 and then 2 to 4, must carry the earlier characters over
    // unchanged.
    string_append_char(value_series(&w), 0x20AC);
    string_append_char(value_series(&w), 0x10FFFF);
    EXPECT_EQ(unit_of(w), 4u);
    EXPECT_EQ(code_points(w), (std::vector<uint32_t>{'x', 0x20AC, 0x10FFFF}));
}

TEST_F(StringTest, AppendCharGrowsAndKeepsEverything) {
    Cell& s = new_string();
    std::vector<uint32_t> want;
    // 5000 appends from a 4-unit start force many regrowths; the buffer is looked up again through
    // value_series on every pass because a regrowth, or a collection under GC stress, may move it.
    for (uint32_t i = 0; i < 5000; ++i) {
        uint32_t cp = 'a' + i % 26;
        string_append_char(value_series(&s), cp);
        want.push_back(cp);
    }
    EXPECT_EQ(code_points(s), want);
    EXPECT_EQ(unit_of(s), 1u);
}

// The buffer is made with room for exactly 64 units, so all 64 ASCII appends must fit without
// reallocating and return the pointer captured before the loop.
TEST_F(StringTest, AppendingAsciiToAOneByteStringWithRoomDoesNotAllocate) {
    Cell& s = keep(make_none());
    string_make_at(&s, 64);
    Series* before = value_series(&s);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(string_append_char(value_series(&s), 'z'), before);
    EXPECT_EQ(string_rs_length(&s), 64);
}

// Storing at a position keeps Latin-1 in 1-byte units; the put rule widens from 0x100 on.
TEST_F(StringTest, PutAndInsertWidenByThePutRule) {
    Cell& s = new_string("abc");
    // 0xE9 stays in 1-byte units when stored at a position, although appending it would widen; the
    // insert of 0x3A9 is at or above 0x100 and so widens to 2.
    string_put_char_at(value_series(&s), 1, 0xE9);
    EXPECT_EQ(unit_of(s), 1u);
    EXPECT_EQ(code_points(s), (std::vector<uint32_t>{'a', 0xE9, 'c'}));
    string_insert_char_at(value_series(&s), 0, 0x3A9);
    EXPECT_EQ(unit_of(s), 2u);
    EXPECT_EQ(code_points(s), (std::vector<uint32_t>{0x3A9, 'a', 0xE9, 'c'}));
    string_put_char_at(value_series(&s), 4, 0x1F600);  // at the tail: the string grows by one
    EXPECT_EQ(unit_of(s), 4u);
    EXPECT_EQ(code_points(s), (std::vector<uint32_t>{0x3A9, 'a', 0xE9, 'c', 0x1F600}));
    // Removes two characters from position 1: {0x3A9,'a',0xE9,'c',0x1F600} loses 'a' and 0xE9.
    string_remove_units(&s, 1, 2);
    EXPECT_EQ(code_points(s), (std::vector<uint32_t>{0x3A9, 'c', 0x1F600}));
    string_remove_units(&s, 7, 1);  // past the tail: nothing
    EXPECT_EQ(string_rs_length(&s), 3);
}

TEST_F(StringTest, LiteralsBytesAndUtf8) {
    Cell& s = new_string();
    // An empty literal and a zero byte count must both leave the string as it is.
    string_concatenate_literal(&s, "");
    EXPECT_EQ(string_rs_length(&s), 0);
    string_concatenate_literal(&s, "ab");
    const uint8_t latin[] = {0xE9, 'x'};
    // string_append_bytes takes each byte as a code point of its own (0xE9 stays 0xE9), whereas
    // string_append_utf8 below decodes sequences of bytes.
    string_append_bytes(&s, latin, 2);
    string_append_bytes(&s, latin, 0);
    EXPECT_EQ(code_points(s), (std::vector<uint32_t>{'a', 'b', 0xE9, 'x'}));
    const char* utf8 = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80!\xFF";
    string_append_utf8(&s, reinterpret_cast<const uint8_t*>(utf8), std::strlen(utf8));
    // The lone 0xFF byte at the end is not valid UTF-8 and comes out as 0xFFFD instead of stopping
    // the decode; the 4-byte character is what leaves the buffer at width 4.
    EXPECT_EQ(code_points(s), (std::vector<uint32_t>{'a', 'b', 0xE9, 'x', 0xE9, 0x20AC, 0x1F600, '!', 0xFFFD}));
    EXPECT_EQ(unit_of(s), 4u);
}

// Concatenation: the target widens to a wider source; a narrower source is read unit by unit and
// never changed.
TEST_F(StringTest, ConcatenateModesAndUnits) {
    // part is the number of source characters, with -1 meaning the whole source and 99 clipped to
    // its length; the expected texts show that mode 0 appends at the tail, mode 1 inserts at
    // offset, and mode 2 overwrites from offset and grows the target when the source runs past its
    // end ("abc" with XYZ from 1 gives "aXYZ").
    struct Case { int mode; int32_t part; int32_t offset; const char* want; };
    const Case cases[] = {
        {0, -1, 0, "abcXYZ"}, {0, 2, 0, "abcXY"}, {0, 0, 0, "abc"}, {0, 99, 0, "abcXYZ"},
        {1, -1, 1, "aXYZbc"}, {1, 1, 0, "Xabc"}, {1, -1, 3, "abcXYZ"},
        {2, -1, 1, "aXYZ"}, {2, 1, 0, "Xbc"}, {2, 2, 1, "aXY"},
    };
    for (const Case& k : cases) {
        Cell& t = new_string("abc");
        Cell& src = new_string("XYZ");
        string_concatenate(&t, &src, k.part, k.offset, true, k.mode);
        EXPECT_EQ(code_points(t), cps(k.want)) << k.mode << " " << k.part << " " << k.offset;
        // The source must keep its characters in every mode.
        EXPECT_EQ(code_points(src), cps("XYZ"));
    }
    // A 1-byte target that takes a 4-byte source must widen to 4 before the copy.
    Cell& narrow = new_string("ab");
    Cell& wide = keep(test::text_of(T_STRING, {0x1F600, 'z'}, 4));
    string_concatenate(&narrow, &wide, -1, 0, false, 0);
    EXPECT_EQ(unit_of(narrow), 4u);
    EXPECT_EQ(code_points(narrow), (std::vector<uint32_t>{'a', 'b', 0x1F600, 'z'}));
    // The 2-byte target takes a 1-byte source at offset 0; the source keeps its width of 1.
    Cell& target = keep(test::text_of(T_STRING, {0x20AC}, 2));
    Cell& latin = new_string("q");
    string_concatenate(&target, &latin, -1, 0, true, 1);
    EXPECT_EQ(code_points(target), (std::vector<uint32_t>{'q', 0x20AC}));
    EXPECT_EQ(unit_of(latin), 1u);
}

TEST_F(StringTest, ConcatenateIntoItsOwnBuffer) {
    Cell& s = new_string("abcd");
    Cell& tail = keep(s);
    // tail shares s's buffer, and moving its index to 2 makes the source "cd".
    tail.data1 = 2;  // "cd"
    // Inserting "cd" at offset 1 of "abcd" gives "a"+"cd"+"bcd"; this passes only if the source
    // range is read before the insertion shifts those very units.
    string_concatenate(&s, &tail, -1, 1, true, 1);
    EXPECT_EQ(code_points(s), cps("acdbcd"));
    Cell& s2 = new_string("xy");
    // Appending a string to itself must use the source length from before the growth, or the copy
    // would chase its own tail.
    string_concatenate(&s2, &s2, -1, 0, true, 0);
    EXPECT_EQ(code_points(s2), cps("xyxy"));
}

TEST_F(StringTest, HeadPastTheTailIsClipped) {
    Cell& s = new_string("abc");
    // later shares the buffer with its index at the tail, 3; once the buffer is emptied that index
    // lies past the new tail.
    Cell& later = keep(s);
    later.data1 = 3;
    string_rs_reset(&s);  // empties the buffer
    // Length clips to 0 rather than going negative, the tail test holds, and head brings the index
    // back to 0.
    EXPECT_EQ(string_rs_length(&later), 0);
    EXPECT_TRUE(string_rs_tail_q(&later));
    string_rs_head(&later);
    EXPECT_EQ(series_index(&later), 0u);
}

TEST_F(StringTest, ResetReturnsToOneByteUnits) {
    Cell& s = keep(test::text_of(T_STRING, {0x1F600}, 4));
    // Resetting from index 1 of a 4-byte buffer must bring back both width 1 and index 0, leaving
    // the buffer ready for appends.
    s.data1 = 1;
    string_rs_reset(&s);
    EXPECT_EQ(unit_of(s), 1u);
    EXPECT_EQ(series_index(&s), 0u);
    string_concatenate_literal(&s, "ok");
    EXPECT_EQ(code_points(s), cps("ok"));
}

TEST_F(StringTest, TruncateBuffer) {
    Cell& s = new_string("abcdef");
    // A length larger than the current 6 leaves the string alone; only a shorter length cuts it.
    string_truncate_buffer(value_series(&s), 10);
    EXPECT_EQ(string_rs_length(&s), 6);
    string_truncate_buffer(value_series(&s), 2);
    EXPECT_EQ(code_points(s), cps("ab"));
}

TEST_F(StringTest, LoadUtf8AndUtf16) {
    const char* text = "\xEF\xBB\xBFh\xC3\xA9";
    // The expected result shows the first three bytes of this UTF-8 input give no character at
    // all.
    Cell* a = string_load_push(text, int32_t(std::strlen(text)), TextEncoding::Utf8);
    EXPECT_EQ(code_points(*a), (std::vector<uint32_t>{'h', 0xE9}));
    const uint16_t units[] = {0xD83D, 0xDE00, 'a'};
    // For UTF-16 the count is in 16-bit units, and the surrogate pair 0xD83D 0xDE00 must combine
    // into the single code point 0x1F600.
    Cell* b = string_load_push(units, 3, TextEncoding::Utf16le);
    EXPECT_EQ(code_points(*b), (std::vector<uint32_t>{0x1F600, 'a'}));
    Cell& target = keep(make_none());
    // string_load writes the new string into a given cell, while string_load_in below adds a new
    // string to the end of a block, so two calls leave two items with the second at index 1.
    string_load("xy", 2, &target, TextEncoding::Utf8);
    EXPECT_TRUE(target.is(T_STRING));
    EXPECT_EQ(code_points(target), cps("xy"));
    Cell& blk = keep(test::block({}));
    string_load_in("q", 1, &blk, TextEncoding::Utf8);
    string_load_in("r", 1, &blk, TextEncoding::Utf8);
    Series* bs = value_series(&blk);
    ASSERT_EQ(bs->length(), 2u);
    EXPECT_EQ(code_points(*bs->cell_at(1)), cps("r"));
}

TEST_F(StringTest, FromUtf8CheckedNamesTheTrailingBytes) {
    Node n = alloc_bytes(8);
    Series* b = node_series(n);
    // 'a' followed by two bytes that begin a multi-byte sequence but never finish it.
    const uint8_t bytes[] = {'a', 0xE2, 0x82};
    std::memcpy(b->head_ptr(), bytes, 3);
    b->tail = b->head + 3;
    Cell& bin = keep(make_series(T_BINARY, n));
    auto r = raised_with_arg([&] { string_from_utf8_checked(&bin); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, Err::InvalidUtf8);
    // The error's first argument is a binary holding just the unfinished trailing bytes, not the
    // whole input.
    ASSERT_TRUE(r->arg1.is(T_BINARY));
    Series* a = value_series(&r->arg1);
    EXPECT_EQ(std::vector<uint8_t>(a->head_ptr(), a->tail_ptr()), (std::vector<uint8_t>{0xE2, 0x82}));
    // The buffer is found again through the cell because the raise and its allocations may have
    // moved it under GC stress.
    b = node_series(series_node(&bin));
    // With the tail cut to one byte only 'a' remains, and the checked conversion succeeds.
    b->tail = b->head + 1;
    Cell* ok = string_from_utf8_checked(&bin);
    EXPECT_EQ(code_points(*ok), cps("a"));
}

TEST_F(StringTest, HexHelpers) {
    // Without trim every value gives eight uppercase digits of its 32-bit pattern, so -1 gives
    // FFFFFFFF; the trimmed cases fix the exact shorter forms, such as "00" for 0 but "5" for 5.
    struct Case { int32_t v; bool trim; const char* want; };
    const Case cases[] = {
        {0, true, "00"}, {255, true, "FF"}, {255, false, "000000FF"}, {30, true, "1E"},
        {0x3000, true, "3000"}, {-1, false, "FFFFFFFF"}, {30, false, "0000001E"},
        {0x1F600, true, "1F600"}, {int32_t(0x80000000), true, "80000000"}, {5, true, "5"},
        {-1, true, "F"},
    };
    for (const Case& k : cases) EXPECT_STREQ(string_int_to_hex(k.v, k.trim), k.want) << k.v;
    EXPECT_STREQ(string_byte_to_hex(0xA5), "A5");
}

TEST_F(StringTest, CompareCore) {
    // Only the sign of the result is checked, since a nonzero result may have any size; CMP_EQUAL
    // ignores case while CMP_STRICT_EQUAL does not, and for "a" against "B" CMP_SORT folds case
    // (giving -1) while CMP_CASE_SORT compares raw codes (giving 1).
    struct Case { const char* a; const char* b; int32_t op; int32_t want; };
    const Case cases[] = {
        {"abc", "ABC", CMP_EQUAL, 0}, {"abc", "ABC", CMP_STRICT_EQUAL, 1},
        {"abc", "abd", CMP_LESSER, -1}, {"ab", "abc", CMP_LESSER, -1}, {"", "a", CMP_LESSER, -1},
        {"b", "a", CMP_SORT, 1}, {"a", "B", CMP_SORT, -1}, {"a", "B", CMP_CASE_SORT, 1},
        {"", "", CMP_EQUAL, 0}, {"ab", "abc", CMP_EQUAL, 1},
        // identical bytes past a whole word, then a difference of case only or a real one
        {"/shop/item17x", "/shop/item17X", CMP_EQUAL, 0}, {"/shop/item17a", "/shop/item17B", CMP_LESSER, -1},
        {"/shop/item17B", "/shop/item17a", CMP_SORT, 1}, {"/shop/item17B", "/shop/item17a", CMP_CASE_SORT, -1},
        {"abcdefghijklmnop", "abcdefghijklmnoP", CMP_EQUAL, 0}, {"abcdefgh", "abcdefgh", CMP_LESSER, 0},
        {"abcdefghi", "abcdefgh", CMP_SORT, 1}, {"aBcdefghij", "Abcdefghik", CMP_SORT, -1},
        {"abcdefghZ", "abcdefgha", CMP_SORT, 1},
    };
    for (const Case& k : cases) {
        Cell& a = new_string(k.a);
        Cell& b = new_string(k.b);
        // The last argument false asks for a whole comparison; the prefix form is tested further
        // down.
        int32_t r = string_compare_core(&a, &b, k.op, false);
        if (k.want == 0) EXPECT_EQ(r, 0) << k.a << " " << k.b;
        else EXPECT_EQ(r > 0 ? 1 : -1, k.want) << k.a << " " << k.b << " op " << k.op;
    }
    // mixed units fold through the case tables
    Cell& w = keep(test::text_of(T_STRING, {0x3C9, 'A'}, 2));
    Cell& l = keep(test::text_of(T_STRING, {0x3A9, 'a'}, 4));
    EXPECT_EQ(string_compare_core(&w, &l, CMP_EQUAL, false), 0);
    // prefix mode
    Cell& p = new_string("abcdef");
    Cell& q = new_string("ABC");
    // In prefix mode the second string must be a prefix of the first: "abcdef" begins with "ABC"
    // once case is ignored, but the reverse call is nonzero because the longer text cannot be a
    // prefix of the shorter.
    EXPECT_EQ(string_compare_core(&p, &q, CMP_EQUAL, true), 0);
    EXPECT_NE(string_compare_core(&q, &p, CMP_EQUAL, true), 0);
}

} // namespace

// ---- Actions ---------------------------------------------------------------------------------------

namespace {

class StringActions : public test::RuntimeTest {};

// A string! of UTF-8 text, kept on the data stack.
Cell& str(const char* utf8) {
    // The string stays on the data stack, and the reference returned is to that stack slot, so the
    // value survives collections made later in the test.
    Cell* c = string_load_push(utf8, int32_t(std::strlen(utf8)), TextEncoding::Utf8);
    return *c;
}

// The UTF-8 text of a string value from its head.
std::string text(const Cell& c) {
    // Encodes every code point from the buffer's head, then encodes the characters before the
    // index a second time just to measure their bytes and cut that many off the front; for "abc"
    // at index 1, out is "abc", head_part is "a" and "bc" comes back.
    std::string out;
    for (uint32_t cp : code_points(c)) {
        uint8_t buf[4];
        int n = utf8_encode_char(int32_t(cp), buf);
        out.append(reinterpret_cast<const char*>(buf), size_t(n));
    }
    Series* s = value_series(&c);
    uint32_t skip = series_index(&c);
    // code_points reads from the buffer's head: drop the characters before the value's index
    std::string head_part;
    // The bound clips the index to the buffer's length in units, so an index past the tail gives
    // an empty result rather than reading beyond the buffer.
    for (uint32_t i = 0; i < skip && i < (s->tail - s->head) / s->unit(); ++i) {
        uint8_t buf[4];
        int n = utf8_encode_char(int32_t(unit_get(s->head_ptr() + i * s->unit(), s->unit())), buf);
        head_part.append(reinterpret_cast<const char*>(buf), size_t(n));
    }
    return out.substr(head_part.size());
}

// The whole text of the value's buffer, whatever its index.
std::string whole(const Cell& c) {
    Cell h = c;
    // data1 holds the index, so zeroing it in the copy views the whole buffer without changing the
    // original cell.
    h.data1 = 0;
    return text(h);
}

// A char! keeps its code point in data2, which is where the tests read the char results of select,
// take and path access.
Cell chr(uint32_t cp) { return make_cell(T_CHAR, 0, cp, 0); }

std::string molded(const char* utf8, bool all = false, bool part = false, int32_t limit = INT32_MAX) {
    Cell& v = str(utf8);
    Cell& out = str("");
    // A negative result is the number of characters by which the output went past the limit, so
    // the output is cut back by that amount before being read.
    int32_t left = string_mold(&v, &out, false, all, false, part, limit, 0);
    if (left < 0) string_truncate_buffer(value_series(&out), uint32_t(string_rs_length(&out) + left));
    return text(out);
}

TEST_F(StringActions, MoldChoosesTheNotation) {
    std::string s49(49, 'x'), s50(50, 'x');
    struct Case { std::string in; std::string want; };
    // Short one-line text goes in double quotes; a double quote, three line breaks (two are not
    // enough) or 50 characters (49 are not enough) switch to braces; ^, tab, 0x7F, NUL, 0x1B and
    // other controls, including 0x85, become caret escapes, while 0xE9 stays as it is; inside
    // braces balanced braces stay and unbalanced ones are escaped.
    const Case cases[] = {
        {"abc", "\"abc\""},
        {"a\"b", "{a\"b}"},
        {"a\nb\nc", "\"a^/b^/c\""},
        {"a\nb\nc\nd", "{a^/b^/c^/d}"},
        {s49, "\"" + s49 + "\""},
        {s50, "{" + s50 + "}"},
        {"^", "\"^^\""},
        {"\t", "\"^-\""},
        {"\x7F", "\"^~\""},
        {"\x1E", "\"^(1E)\""},
        {"\xC2\x85", "\"^(85)\""},
        {"\xC3\xA9", "\"\xC3\xA9\""},
        {"", "\"\""},
        {std::string("\0", 1), "\"^@\""},
        {"\x1B", "\"^[\""},
        {"{a}\"", "{{a}\"}"},
        {"{\"", "{^{\"}"},
        {"\"}", "{\"^}}"},
        {"\"{{}{", "{\"^{^{^}^{}"},
        {"a^\"", "{a^^\"}"},
    };
    for (const Case& k : cases) {
        Cell& v = keep(make_none());
        string_load(k.in.data(), int32_t(k.in.size()), &v, TextEncoding::Utf8);
        Cell& out = str("");
        string_mold(&v, &out, false, false, false, false, INT32_MAX, 0);
        EXPECT_EQ(text(out), k.want) << k.in;
    }
    // With the all flag, even characters above ASCII are written as ^( ) hex escapes.
    EXPECT_EQ(molded("\xC3\xA9", true), "\"^(E9)\"");
    EXPECT_EQ(molded("\xF0\x9F\x98\x80", true), "\"^(1F600)\"");
}

// Molding and forming with a limit never give more characters than the limit, escapes included.
TEST_F(StringActions, MoldAndFormRespectThePartLimit) {
    for (int32_t limit = 0; limit < 12; ++limit) {
        // Each tab molds to the two characters ^-, so the limit must cut through an escape rather
        // than let it run over; the output is all ASCII, so its byte size equals its character
        // count.
        std::string m = molded("a\tb\tc", false, true, limit);
        EXPECT_LE(int32_t(m.size()), limit) << limit << " " << m;
    }
    // A limit of 4 gives the opening quote and three characters, with no closing quote.
    EXPECT_EQ(molded("abcdef", false, true, 4), "\"abc");
    Cell& v = str("abcdef");
    Cell& out = str("");
    // The result is the limit less the characters formed: 3−3 gives 0, and forming all six
    // characters under a limit of 10 gives 4.
    EXPECT_EQ(string_form(&v, &out, true, 3), 0);
    EXPECT_EQ(text(out), "abc");
    EXPECT_EQ(string_form(&v, &out, false, 10), 4);
}

TEST_F(StringActions, FormWidensTheBufferNotTheValue) {
    // Forming a 4-byte value into a 1-byte output widens the output, not the value.
    Cell& v = keep(test::text_of(T_STRING, {0x1F600}, 4));
    Cell& out = str("ab");
    string_form(&v, &out, false, INT32_MAX);
    EXPECT_EQ(unit_of(out), 4u);
    EXPECT_EQ(code_points(out), (std::vector<uint32_t>{'a', 'b', 0x1F600}));
    EXPECT_EQ(unit_of(v), 4u);
}

TEST_F(StringActions, AppendInsertChange) {
    {   // append a char widens
        Cell& s = str("ab");
        Cell c = chr(0xE9);
        // Appending 0xE9 follows the append rule and widens "ab" to 2 bytes per character.
        string_insert(&s, &c, -1, false, 1, true);
        EXPECT_EQ(text(s), "ab\xC3\xA9");
        EXPECT_EQ(unit_of(s), 2u);
    }
    {   // append/part and /dup
        Cell& s = str("ab");
        Cell& v = str("cdef");
        // A part of 2 takes only "cd" from "cdef", and a count of 3 in the next call appends "b"
        // three times.
        string_insert(&s, &v, 2, false, 1, true);
        EXPECT_EQ(text(s), "abcd");
        Cell& a = str("a");
        Cell& b = str("b");
        string_insert(&a, &b, -1, false, 3, true);
        EXPECT_EQ(text(a), "abbb");
    }
    {   // a tag brings its brackets
        Cell& s = str("ab");
        // A copy of a string retyped as a tag; appending it writes the angle brackets around its
        // text.
        Cell tag = str("x");
        set_cell_type(&tag, T_TAG);
        string_insert(&s, &tag, -1, false, 1, true);
        EXPECT_EQ(text(s), "ab<x>");
    }
    {   // insert returns the position after the insertion
        Cell& s = str("bc");
        Cell& v = str("a");
        // After the insert, s's index moves past the inserted "a", so the text from its index is
        // still "bc" while the buffer holds "abc".
        string_insert(&s, &v, -1, false, 1, false);
        EXPECT_EQ(text(s), "bc");
        EXPECT_EQ(whole(s), "abc");
        Cell& t = str("ab");
        t.data1 = 2;
        Cell& w = str("cd");
        // Two copies of "cd" go in at index 2, and the index lands at 2+2*2 = 6.
        string_insert(&t, &w, -1, false, 2, false);
        EXPECT_EQ(whole(t), "abcdcd");
        EXPECT_EQ(series_index(&t), 6u);
        Cell& z = str("xy");
        Cell& q = str("QQ");
        string_insert(&z, &q, 0, false, 1, false);   // a count of 0 inserts nothing
        EXPECT_EQ(whole(z), "xy");
        Cell& self = str("ab");
        // Inserting a string into itself must copy the source as it was before the shift.
        string_insert(&self, &self, -1, false, 1, false);
        EXPECT_EQ(whole(self), "abab");
    }
    {   // change
        Cell& s = str("abc");
        Cell& x = str("X");
        // Overwriting starts at the index, which then moves past the changed part: "X" over "abc"
        // gives "Xbc" with "bc" after the index.
        string_change(&s, &x, -1, false, 1);
        EXPECT_EQ(whole(s), "Xbc");
        EXPECT_EQ(text(s), "bc");
        Cell& t = str("abc");
        Cell& xy = str("XY");
        // A part of 1 replaces one character with the two of "XY", so the string grows to "XYbc".
        string_change(&t, &xy, 1, false, 1);
        EXPECT_EQ(whole(t), "XYbc");
        Cell& u = str("abc");
        Cell& long_ = str("WXYZ");
        // A replacement longer than the target overwrites all of it and extends it.
        string_change(&u, &long_, -1, false, 1);
        EXPECT_EQ(whole(u), "WXYZ");
        Cell& v = str("abcdef");
        Cell& q = str("Q");
        // A part of 4 swaps "abcd" for the single "Q", leaving "Qef".
        string_change(&v, &q, 4, false, 1);
        EXPECT_EQ(whole(v), "Qef");
        Cell& w = str("abc");
        Cell big = chr(0x20AC);
        // A char with a count of 2 overwrites two positions and widens the buffer to hold 0x20AC.
        string_change(&w, &big, -1, false, 2);
        EXPECT_EQ(whole(w), "\xE2\x82\xAC\xE2\x82\xAC" "c");
        Cell& z = str("abc");
        Cell& zz = str("Z");
        string_change(&z, &zz, 0, false, 1);  // /part 0 inserts
        EXPECT_EQ(whole(z), "Zabc");
    }
}

TEST_F(StringActions, Trim) {
    struct Case { const char* in; TrimOpts opts; const char* want; };
    // plain trims spaces at the start and end of each line and drops blanks after the last line
    // break; head or tail trims one side only; lines joins the lines and squeezes inner runs into
    // one space; all removes every space, tab, CR and LF.
    TrimOpts plain, head, tail, lines, all;
    head.head = true;
    tail.tail = true;
    lines.lines = true;
    all.all = true;
    const Case cases[] = {
        {"  a  \n  b  \n ", plain, "a\nb\n"},
        {"  a  ", head, "a  "},
        {"  a  ", tail, "  a"},
        {"  a  ", plain, "a"},
        {" a   b ", lines, "a b"},
        {" a \t\r\n b ", all, "ab"},
        {"", plain, ""},
        {"   ", plain, ""},
        {"a\x01", tail, "a"},
    };
    for (const Case& k : cases) {
        Cell& s = str(k.in);
        string_trim(&s, k.opts);
        EXPECT_EQ(text(s), k.want) << k.in;
    }
    Cell& s = str("abcab");
    Cell& set = str("ab");
    TrimOpts with;
    // With a set, every character found in it is removed wherever it stands, so "abcab" without a
    // and b leaves "c".
    with.with = &set;
    string_trim(&s, with);
    EXPECT_EQ(text(s), "c");
}

int32_t found(Cell& series, const Cell& value, FindOpts o = {}) {
    // The search writes its result into a copy: none when nothing is found, or otherwise a
    // position whose index, counted from the buffer's head, is returned.
    Cell r = series;
    string_find(&r, &value, o);
    return r.is(T_NONE) ? -1 : int32_t(series_index(&r));
}

TEST_F(StringActions, Find) {
    Cell& s = str("abcabc");
    Cell& bc = str("bc");
    EXPECT_EQ(found(s, bc), 1);
    FindOpts last;
    last.last = true;
    EXPECT_EQ(found(s, bc, last), 4);
    FindOpts tail;
    tail.tail = true;
    Cell& abc = str("abc");
    // With tail the position returned is the one after the match, so finding 'b' at 1 gives 2.
    EXPECT_EQ(found(abc, chr('b'), tail), 2);
    Cell& mixed = str("aBc");
    FindOpts cs;
    cs.case_ = true;
    EXPECT_EQ(found(mixed, chr('b'), cs), -1);
    EXPECT_EQ(found(mixed, chr('b')), 1);
    Cell& abcd = str("abcd");
    Cell two = make_integer(2);
    FindOpts skip;
    skip.skip = &two;
    // A skip of 2 tries only positions 0 and 2, so 'c' at 2 is found but 'b' at 1 is not.
    EXPECT_EQ(found(abcd, chr('c'), skip), 2);
    EXPECT_EQ(found(abcd, chr('b'), skip), -1);
    Cell& ab = str("ab");
    FindOpts match;
    match.match = true;
    // match tests only at the current position; with tail it returns the position after "ab", and
    // "bc" is not at the head, so it fails.
    EXPECT_EQ(found(abc, ab, match), 0);
    match.tail = true;
    EXPECT_EQ(found(abc, ab, match), 2);
    Cell& bcx = str("bc");
    FindOpts m2;
    m2.match = true;
    EXPECT_EQ(found(abc, bcx, m2), -1);
    FindOpts rev;
    rev.reverse = true;
    Cell at_end = s;
    at_end.data1 = 6;
    // A reverse search from the tail index 6 walks backward and meets the later "bc", at 4.
    EXPECT_EQ(found(at_end, bc, rev), 4);
    Cell& empty = str("");
    EXPECT_EQ(found(empty, chr('a')), -1);
    Cell zero = make_integer(0);
    FindOpts bad;
    bad.skip = &zero;
    // A skip of 0 raises, and any raises Err::NotDone rather than being ignored.
    EXPECT_TRUE(raised_with_arg([&] { found(abcd, chr('a'), bad); }));
    FindOpts any;
    any.any = true;
    auto r = raised_with_arg([&] { found(abcd, chr('a'), any); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, Err::NotDone);
    Cell part = make_integer(2);
    FindOpts p;
    p.part = &part;
    // A part of 2 limits the search to the first two characters, so 'c' is out of reach while 'b'
    // is found.
    EXPECT_EQ(found(abcd, chr('c'), p), -1);
    EXPECT_EQ(found(abcd, chr('b'), p), 1);
}

// Every place of a one-character needle (a char! and a text of one character), from every
// position of texts whose separators lie dense, sparse (gaps past the 128 bytes read before the
// search looks further), at the ends and sparse, or nowhere, in byte-wide and in wide text: the
// places a character-by-character scan finds.
TEST_F(StringActions, FindAllOneCharacter) {
    Cell& comma_text = str(",");
    const Cell comma = chr(',');
    uint32_t seed = 7;
    // Fixed-seed linear congruential generator, returning the high bits; each run builds the same
    // texts.
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    std::vector<uint32_t> at;
    // a euro sign first makes the text two bytes a character, an emoji four
    for (const char* prefix : {"", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
        // Width 1 with no prefix, 2 for the 3-byte prefix and 4 for the 4-byte prefix; the prefix
        // character also shifts every expected position by one.
        const uint32_t unit = !*prefix ? 1 : std::strlen(prefix) == 3 ? 2 : 4;
        const uint32_t skip = *prefix ? 1 : 0;
        // The lengths straddle 16-, 32- and 64-character boundaries, and 150 and 300 go beyond the
        // 128 bytes read ahead.
        for (uint32_t len : {0u, 1u, 15u, 16u, 17u, 31u, 33u, 63u, 64u, 65u, 80u, 150u, 300u}) {
            // An every of 1 makes each character a comma (any number mod 1 is 0), 3 gives dense
            // random commas, 17 and 90 sparse ones, and 0 gives none.
            for (uint32_t every : {1u, 3u, 17u, 90u, 0u}) {
                std::string t(len, 'a');
                for (uint32_t i = 0; i < len; ++i)
                    if (every && next() % every == 0) t[i] = ',';
                // For the sparse case, commas are forced at both ends so a hit in the first or
                // last character is always checked.
                if (every == 90 && len) t[0] = t[len - 1] = ',';
                std::string utf8 = prefix + t;
                Cell& text = str(utf8.c_str());
                ASSERT_EQ(value_series(&text)->unit(), unit);
                for (uint32_t start = 0; start <= len; ++start) {
                    std::vector<uint32_t> want;
                    for (uint32_t i = start; i < len; ++i)
                        if (t[i] == ',') want.push_back(i + skip);
                    for (const Cell* needle : {&comma, static_cast<const Cell*>(&comma_text)}) {
                        Cell from = text;
                        from.data1 = start + skip;
                        uint32_t found_len = 0;
                        // at is reused from call to call, so the equality check also proves each
                        // call replaces its old contents; found_len is the needle's length in
                        // characters, 1 here.
                        string_find_all(&from, needle, at, &found_len);
                        EXPECT_EQ(at, want) << "length " << len << " every " << every << " from " << start
                                            << " unit " << unit;
                        EXPECT_EQ(found_len, 1u);
                    }
                }
            }
        }
    }
}

// A character that other code points fold to matches all of them, in text of every width, unless
// the search is case-sensitive; one that none folds to matches itself alone.
TEST_F(StringActions, FindAllOneCharacterFolds) {
    struct Case {
        const char* text;
        const char* needle;
        // When case_ is true it is passed to string_find_all and the search becomes
        // case-sensitive; places are character indexes from the head.
        bool case_;
        std::vector<uint32_t> places;
    };
    const Case cases[] = {
        {"sS\xC5\xBFx s", "s", false, {0, 1, 2, 5}},        // the long s folds to S
        {"sS\xC5\xBFx s", "S", true, {1}},
        {"sS\xC5\xBFx s", "\xC5\xBF", false, {0, 1, 2, 5}},
        {"sS\xC5\xBFx s", "\xC5\xBF", true, {2}},
        {"a1\xE2\x82\xAC" "1b1", "1", false, {1, 3, 5}},
        {"\xF0\x9F\x98\x80,\xF0\x90\x90\xA8,\xF0\x90\x90\x80", "\xF0\x90\x90\x80", false, {2, 4}},   // Deseret letters
        {"\xF0\x9F\x98\x80,\xF0\x90\x90\xA8,\xF0\x90\x90\x80", ",", false, {1, 3}},
        {"\xE2\x82\xAC kK\xE2\x84\xAA", "k", false, {2, 3}},   // the Kelvin sign is its own fold
        {"\xE2\x82\xAC kK\xE2\x84\xAA", "\xE2\x84\xAA", false, {4}},
    };
    std::vector<uint32_t> at;
    for (const Case& c : cases) {
        Cell& text = str(c.text);
        Cell& needle = str(c.needle);
        uint32_t len = 0;
        string_find_all(&text, &needle, at, &len, c.case_);
        EXPECT_EQ(at, c.places) << c.text << " / " << c.needle << " case " << c.case_;
    }
}

TEST_F(StringActions, Select) {
    Cell& s = str("abc");
    Cell r = s;
    Cell a = chr('a');
    // Select returns the character after the one found, so 'a' gives 'b', and 'c', being last,
    // gives none.
    string_select(&r, &a, {});
    ASSERT_TRUE(r.is(T_CHAR));
    EXPECT_EQ(r.data2, uint32_t('b'));
    Cell r2 = s;
    Cell c = chr('c');
    string_select(&r2, &c, {});
    EXPECT_TRUE(r2.is(T_NONE));
}

std::string sorted(const char* in, SortOpts o = {}) {
    // Sorts the characters in place and returns the whole buffer.
    Cell& s = str(in);
    string_sort(&s, o);
    return whole(s);
}

TEST_F(StringActions, Sort) {
    SortOpts cs;
    cs.case_ = true;
    SortOpts stable;
    stable.stable = true;
    // The default sort folds case, so 'B' goes between 'a' and 'c'; with case_ raw codes put 'B'
    // before 'a'.
    EXPECT_EQ(sorted("cBa"), "aBc");
    EXPECT_EQ(sorted("cBa", cs), "Bac");
    // a byte-wide text folds only A-Z, to lower case: É stays before é, "_" before the letters
    EXPECT_EQ(sorted("\xC3\xA9\xC3\x89", stable), "\xC3\x89\xC3\xA9");
    EXPECT_EQ(sorted("_a"), "_a");
    SortOpts rev;
    rev.reverse = true;
    EXPECT_EQ(sorted("abc", rev), "cba");
    Cell two = make_integer(2);
    SortOpts skip;
    skip.skip = &two;
    // A skip of 2 sorts two-character records by their first character: "b1" and "a2" swap places.
    EXPECT_EQ(sorted("b1a2", skip), "a2b1");
    Cell& odd = str("abc");
    // A length of 3 is not a whole number of 2-character records and raises Err::InvalidRefineArg;
    // all without further options raises Err::BadRefines, and neither error changes the text.
    auto r = raised_with_arg([&] { string_sort(&odd, skip); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, Err::InvalidRefineArg);
    SortOpts all;
    all.all = true;
    r = raised_with_arg([&] { string_sort(&odd, all); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, Err::BadRefines);
    EXPECT_EQ(whole(odd), "abc");
    Cell part = make_integer(2);
    SortOpts p;
    p.part = &part;
    // A part of 2 sorts only "cb", leaving "az" where they stand.
    EXPECT_EQ(sorted("cbaz", p), "bcaz");
    // records with equal keys keep their order under /stable, with /case too
    SortOpts stable_case;
    stable_case.stable = stable_case.case_ = true;
    stable_case.skip = &two;
    // The keys compare by code, B before a before b, and the two b records stay in input order, b2
    // then b1.
    EXPECT_EQ(sorted("b2a1b1B0", stable_case), "B0a1b2b1");
    // enough records that an unstable sort would reorder equal keys
    std::string in, want_a, want_b;
    for (int i = 0; i < 300; ++i) {
        // The key is 'a' exactly when i is a multiple of 3 (7 shares no factor with 3), otherwise
        // 'b'; the expected text is every 'a' record followed by every 'b' record, each in input
        // order.
        char key = "ba"[(i * 7) % 3 == 0];
        char tag = char('0' + i % 10);
        in += key;
        in += tag;
        (key == 'a' ? want_a : want_b) += std::string{key, tag};
    }
    EXPECT_EQ(sorted(in.c_str(), stable_case), want_a + want_b);
}

std::string set_op(const char* a, const char* b, int32_t op, bool case_ = false) {
    Cell& x = str(a);
    Cell& y = str(b);
    // The operation is applied to x in place, so its text is the result; the last argument is null
    // in each call here.
    string_set_operation(&x, &y, op, case_, nullptr);
    return text(x);
}

TEST_F(StringActions, SetOperations) {
    // The expected texts fix each numbered operation: 8 with an empty second string leaves one of
    // each character, 12 keeps the characters found in only one string, 10 keeps the shared ones
    // (case-sensitive only with case_), 9 joins both without repeats and 11 keeps those of the
    // first not in the second.
    EXPECT_EQ(set_op("aabbc", "", 8), "abc");
    EXPECT_EQ(set_op("abc", "bcd", 12), "ad");
    EXPECT_EQ(set_op("aB", "ab", 10, true), "a");
    EXPECT_EQ(set_op("aB", "ab", 10), "aB");
    EXPECT_EQ(set_op("abc", "bcd", 9), "abcd");
    EXPECT_EQ(set_op("abc", "bcd", 11), "a");
}

TEST_F(StringActions, SwapAndTake) {
    Cell& a = str("ab");
    Cell& b = str("cd");
    // Only the characters at each index trade places: "ab" and "cd" become "cb" and "ad".
    string_swap(&a, &b);
    EXPECT_EQ(text(a), "cb");
    EXPECT_EQ(text(b), "ad");
    Cell& e = str("");
    // With an empty string there is nothing to trade, so a stays "cb".
    string_swap(&a, &e);
    EXPECT_EQ(text(a), "cb");
    Cell& w = str("x");
    Cell euro = str("\xE2\x82\xAC");
    // The 1-byte w takes a character that needs 2 bytes and widens to hold it.
    string_swap(&w, &euro);
    EXPECT_EQ(text(w), "\xE2\x82\xAC");

    Cell& s = str("abc");
    Cell r = s;
    // Take removes the character at the index and returns it as a char; with the last flag it
    // takes the final character, 'c' of what is now "bc".
    string_take(&r, nullptr, false, false);
    ASSERT_TRUE(r.is(T_CHAR));
    EXPECT_EQ(r.data2, uint32_t('a'));
    EXPECT_EQ(text(s), "bc");
    Cell r2 = s;
    string_take(&r2, nullptr, false, true);
    EXPECT_EQ(r2.data2, uint32_t('c'));
    Cell two = make_integer(2);
    Cell& t = str("wxyz");
    Cell r3 = t;
    // With a count, take returns a new string, "wx", and keeps the rest, "yz"; keep holds the
    // result on the stack before it is read.
    string_take(&r3, &two, false, false);
    EXPECT_EQ(keep(r3).is(T_STRING), true);
    EXPECT_EQ(text(r3), "wx");
    EXPECT_EQ(text(t), "yz");
    Cell zero = make_integer(0);
    Cell r4 = t;
    // A count of 0 returns an empty string and removes nothing, and taking from an empty string
    // gives none.
    string_take(&r4, &zero, false, false);
    EXPECT_EQ(text(keep(r4)), "");
    EXPECT_EQ(text(t), "yz");
    Cell& none_left = str("");
    Cell r5 = none_left;
    string_take(&r5, nullptr, false, false);
    EXPECT_TRUE(r5.is(T_NONE));
}

TEST_F(StringActions, CompareAcrossTypes) {
    Cell& a = str("abc");
    Cell f = str("ABC");
    set_cell_type(&f, T_FILE);
    // A string and a file compare as equal whatever their case, but ordering across the two types
    // and any comparison with an integer give CMP_NOT_COMPARABLE.
    EXPECT_EQ(string_compare(&a, &f, CMP_EQUAL), 0);
    EXPECT_EQ(string_compare(&a, &f, CMP_LESSER), CMP_NOT_COMPARABLE);
    Cell i = make_integer(1);
    EXPECT_EQ(string_compare(&a, &i, CMP_EQUAL), CMP_NOT_COMPARABLE);
    Cell& b = str("ABC");
    EXPECT_EQ(string_compare(&a, &b, CMP_EQUAL), 0);
    EXPECT_NE(string_compare(&a, &b, CMP_STRICT_EQUAL), 0);
}

TEST_F(StringActions, MakeAndTo) {
    Cell& proto = keep(make_datatype(T_STRING));
    Cell spec = make_integer(-1);
    // A negative size raises Err::OutOfRange; a size of 0 turns the datatype cell into an empty
    // string.
    auto r = raised_with_arg([&] { string_make(&proto, &spec, T_STRING); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, Err::OutOfRange);
    Cell zero = make_integer(0);
    Cell& p2 = keep(make_datatype(T_STRING));
    string_make(&p2, &zero, T_STRING);
    EXPECT_TRUE(p2.is(T_STRING));
    EXPECT_EQ(string_rs_length(&p2), 0);
    Cell& p3 = keep(make_datatype(T_STRING));
    Cell& src = str("hi");
    // Converting to a file copies into a new buffer, so the two nodes must differ.
    string_to(&p3, &src, T_FILE);
    EXPECT_TRUE(p3.is(T_FILE));
    EXPECT_EQ(text(p3), "hi");
    EXPECT_NE(series_node(&p3), series_node(&src));
    Cell none = make_none();
    Cell& p4 = keep(make_datatype(T_STRING));
    // none cannot be converted and raises Err::BadToArg; a block of strings is joined without
    // separators.
    r = raised_with_arg([&] { string_to(&p4, &none, T_STRING); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, Err::BadToArg);
    Cell& p5 = keep(make_datatype(T_STRING));
    Cell& blk = keep(test::block({str("a"), str("b")}));
    string_to(&p5, &blk, T_STRING);
    EXPECT_EQ(text(p5), "ab");
}

} // namespace

// ---- Owner notification -----------------------------------------------------------------------------

namespace {

// One record for each owner notification: the action word's name and the index and part that come
// with it.
struct Notice {
    std::string action;
    int32_t index;
    int32_t part;
};
// Global because the recorder is a plain function given as a template argument, with no object to
// hold state.
std::vector<Notice> g_notices;

void record_notice(const Cell*, const Cell*, const Cell*, const Cell* action, const Cell*,
                   int32_t index, int32_t part) {
    uint32_t len = 0;
    // The action arrives as a word cell whose data2 is its symbol id; symbol_name gives the bytes
    // and length of its name.
    const uint8_t* name = symbol_name(action->data2, &len);
    g_notices.push_back({std::string(reinterpret_cast<const char*>(name), len), index, part});
    stack_push(make_integer(0));
}

// Installs record_notice as the owner's change handler through the fixture template, so every
// notification lands in g_notices.
class StringOwner : public test::OwnerNoticeTest<record_notice, g_notices> {
protected:
    // A string owned by a reactive object (a change-handler record is present).
    Cell& owned(const char* utf8) {
        Cell& obj = test::reactive_owner();
        Cell& s = str(utf8);
        Cell w = word_cell("field");
        // Links the string, and whatever it holds, to the reactive object under the word field, so
        // that edits to the string notify it.
        set_owner_deep(&s, &obj, &w);
        return s;
    }
};

// Each editing action reports its word before the change and its past-tense word after it, with
// the position and the number of characters concerned.
TEST_F(StringOwner, EditingActionsReportBeforeAndAfter) {
    struct Case {
        const char* name;
        std::function<void(Cell&)> run;
        std::vector<std::string> words;
        int32_t index, part_after;
    };
    // For "cab": the append reports index 3 and part 2 for "xy", taking the last character reports
    // index 2 and part 1, and trim and sort report the whole three characters from 0.
    const std::vector<Case> cases = {
        {"append", [](Cell& s) { Cell& v = str("xy"); string_insert(&s, &v, -1, false, 1, true); },
         {"append", "appended"}, 3, 2},
        {"insert", [](Cell& s) { Cell& v = str("xy"); string_insert(&s, &v, -1, false, 1, false); },
         {"insert", "inserted"}, 0, 2},
        {"change", [](Cell& s) { Cell c = chr('Z'); string_change(&s, &c, -1, false, 1); },
         {"change", "changed"}, 0, 1},
        {"swap", [](Cell& s) { Cell& o = str("q"); string_swap(&s, &o); }, {"swap", "swaped"}, 0, 1},
        {"take", [](Cell& s) { Cell r = s; string_take(&r, nullptr, false, true); }, {"take", "taken"}, 2, 1},
        {"trim", [](Cell& s) { string_trim(&s, TrimOpts{}); }, {"trim", "trimmed"}, 0, 3},
        {"sort", [](Cell& s) { string_sort(&s, SortOpts{}); }, {"sort", "sorted"}, 0, 3},
    };
    for (const Case& k : cases) {
        g_notices.clear();
        Cell& s = owned("cab");
        k.run(s);
        // Each editing action must give exactly two notices, the first with the action word and
        // the second with its past-tense word.
        ASSERT_EQ(g_notices.size(), 2u) << k.name;
        EXPECT_EQ(g_notices[0].action, k.words[0]);
        EXPECT_EQ(g_notices[1].action, k.words[1]);
        EXPECT_EQ(g_notices[1].index, k.index) << k.name;
        EXPECT_EQ(g_notices[1].part, k.part_after) << k.name;
    }
}

} // namespace

namespace {

TEST_F(StringActions, PathAccess) {
    Cell& s = str("abc");
    Cell two = make_integer(2);
    Cell r = s;
    // The first field is the selector and the second the value to store, left null for a read; an
    // integer selector counts from 1, so 2 picks 'b'.
    PathStep get{&two, nullptr, nullptr, nullptr, nullptr, 1, true, false, true};
    string_eval_path(&r, get);
    ASSERT_TRUE(r.is(T_CHAR));
    EXPECT_EQ(r.data2, uint32_t('b'));
    Cell x = chr('X');
    Cell target = s;
    PathStep set{&two, &x, nullptr, nullptr, nullptr, 1, true, false, true};
    string_eval_path(&target, set);
    EXPECT_EQ(text(s), "aXc");
    Cell a = chr('a');
    Cell y = chr('Y');
    Cell t2 = s;
    // A char selector finds that character and writes to the position after it, so 'a' leads to
    // the 'X' being replaced by 'Y'.
    PathStep by_key{&a, &y, nullptr, nullptr, nullptr, 1, true, false, true};
    string_eval_path(&t2, by_key);
    EXPECT_EQ(text(s), "aYc");
    Cell q = chr('q');
    Cell t3 = s;
    PathStep absent{&q, &y, nullptr, nullptr, nullptr, 1, true, false, true};
    // A char that is not in the string raises Err::BadPathSet, and a word selector raises
    // Err::InvalidPath.
    auto e = raised_with_arg([&] { string_eval_path(&t3, absent); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, Err::BadPathSet);
    Cell w = word_cell("foo");
    Cell t4 = s;
    PathStep word{&w, nullptr, nullptr, nullptr, nullptr, 1, true, false, true};
    e = raised_with_arg([&] { string_eval_path(&t4, word); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, Err::InvalidPath);
}

TEST_F(StringActions, ToStringFormsEachItem) {
    Cell& p = keep(make_datatype(T_STRING));
    Cell& blk = keep(test::block({word_cell("a"), str("b"), make_integer(1), chr('c')}));
    // Each block item is formed and the results joined with nothing between them: word a, "b", 1
    // and 'c' give "ab1c".
    string_to(&p, &blk, T_STRING);
    EXPECT_EQ(text(p), "ab1c");
    Cell& appended = str("n=");
    Cell n = make_integer(12);
    // An integer appended to a string is formed into its digits, and find looks for the digits
    // "12" of an integer needle.
    string_insert(&appended, &n, -1, false, 1, true);
    EXPECT_EQ(text(appended), "n=12");
    Cell& f = str("a12");
    EXPECT_EQ(found(f, make_integer(12)), 1);
}

} // namespace

namespace {

// The matching tests that PARSE uses at a string's head.
TEST_F(StringActions, MatchAtHead) {
    Cell& s = str("Abc<b>x");
    Cell a = chr('a');
    // A char or a string matches the head while ignoring case under CMP_EQUAL but not under
    // CMP_STRICT_EQUAL; a needle longer than the text, or an integer, never matches.
    EXPECT_TRUE(string_match(&s, &a, CMP_EQUAL));
    EXPECT_FALSE(string_match(&s, &a, CMP_STRICT_EQUAL));
    Cell& pre = str("aB");
    EXPECT_TRUE(string_match(&s, &pre, CMP_EQUAL));
    EXPECT_FALSE(string_match(&s, &pre, CMP_STRICT_EQUAL));
    Cell& longer = str("abcdefghij");
    EXPECT_FALSE(string_match(&s, &longer, CMP_EQUAL));
    Cell i = make_integer(1);
    EXPECT_FALSE(string_match(&s, &i, CMP_EQUAL));
    Cell at_tag = s;
    at_tag.data1 = 3;
    Cell tag = str("b");
    set_cell_type(&tag, T_TAG);
    keep(tag);
    // At index 3 the text starts with "<b>", which matches the tag together with its brackets; at
    // index 0 it does not.
    EXPECT_TRUE(string_tag_at_head(&at_tag, &tag));
    EXPECT_TRUE(string_match(&at_tag, &tag, CMP_EQUAL));
    EXPECT_FALSE(string_tag_at_head(&s, &tag));
    // string_starts_with compares case by case, so "abc" does not match "Abc".
    EXPECT_TRUE(string_starts_with(&s, "Abc"));
    EXPECT_FALSE(string_starts_with(&s, "abc"));
    EXPECT_EQ(string_find_char(&s, '<'), 3);
    EXPECT_EQ(string_find_char(&s, 'z'), -1);
    // The last argument makes the test case-sensitive, so 'B' no longer matches the 'b' at
    // position 1.
    EXPECT_TRUE(string_has_char(&s, 'B', 1, false));
    EXPECT_FALSE(string_has_char(&s, 'B', 1, true));
}

// Bit (0x80 >> (c & 7)) of byte (c >> 3); beyond the bitset's bits the complement flag answers.
TEST_F(StringActions, CharInBitset) {
    Node n = alloc_bytes(16);
    Series* b = node_series(n);
    std::memset(b->head_ptr(), 0, 16);
    // 'a' is 0x61, so by the rule above it goes to byte 12, bit 0x80>>1 = 0x40.
    b->head_ptr()['a' >> 3] |= uint8_t(0x80 >> ('a' & 7));
    b->tail = b->head + 16;   // 128 bits
    Cell& bits = keep(make_series(T_BITSET, n));
    Cell& a = str("a");
    Cell& c = str("c");
    Cell& wide = keep(test::text_of(T_STRING, {0x3A9}, 2));
    EXPECT_TRUE(string_char_in_bitset(&a, &bits));
    EXPECT_FALSE(string_char_in_bitset(&c, &bits));
    // 0x3A9 lies beyond the 128 bits, so plainly it is absent, and with the complement flag set it
    // counts as present.
    EXPECT_FALSE(string_char_in_bitset(&wide, &bits));
    node_series(series_node(&bits))->flags |= 0x80000;   // complemented
    EXPECT_TRUE(string_char_in_bitset(&wide, &bits));
}

TEST_F(StringActions, TrimAllWithSets) {
    struct Case { const char* in; Cell with; const char* want; };
    Cell& set = str("xy");
    Cell& empty = str("");
    // The set may be a string, a char or an integer code; each removes its characters everywhere,
    // and an empty string removes nothing.
    const Case cases[] = {
        {"axbyc", set, "abc"}, {"a-b", chr('-'), "ab"}, {"a1b", make_integer('1'), "ab"},
        {"abc", empty, "abc"},
    };
    for (const Case& k : cases) {
        Cell& s = str(k.in);
        string_trim_all(&s, &k.with);
        EXPECT_EQ(text(s), k.want) << k.in;
    }
    Cell& d = str(" a\tb\r\nc ");
    // With no set, trim_all removes spaces, tabs, CR and LF throughout.
    string_trim_all(&d, nullptr);
    EXPECT_EQ(text(d), "abc");
}

} // namespace
