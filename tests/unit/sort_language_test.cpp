// `sort` as the language runs it, against a plain model: random blocks of integers and of
// strings and random strings, with many repeated values, through the plain sort, /stable,
// /reverse, /skip, /compare with a function (answering false for both orders of equal values,
// as `>` and `<` do) and their combinations. Seeded: the seed is printed, KEL_SORT_SEED replays
// one and KEL_SORT_ROUNDS makes the run longer.
#include "program/startup.h"
#include "core/gc.h"
#include "datatypes/file.h"
#include "tests/unit/environment_fixture.h"
#include "tests/unit/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace kel;
using kel::test::env_number;

namespace {

// A record: its key (the value sorted on) and, for records of two values, a tag that tells apart
// records with the same key (the stable sorts must keep their order).
struct Record {
    int key;
    int tag;
};

std::string mold_key(int key, bool text) {
    return text ? "\"" + std::string(1, char('a' + key)) + "\"" : std::to_string(key);
}

// The records as the text of a block: one value each, or key and tag with /skip 2.
std::string block_text(const std::vector<Record>& recs, bool text, bool pairs) {
    std::string s = "[";
    for (size_t i = 0; i < recs.size(); ++i) {
        if (i) s += ' ';
        s += mold_key(recs[i].key, text);
        if (pairs) s += ' ' + std::to_string(recs[i].tag);
    }
    return s + "]";
}

// The values of a molded block of integers and one-letter strings, as their texts.
std::vector<std::string> split_molded(const std::string& molded) {
    std::vector<std::string> words;
    std::string w;
    for (char c : molded.substr(1, molded.size() - 2)) {
        if (c == ' ') {
            words.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty()) words.push_back(w);
    return words;
}

class SortLanguage : public test::EnvironmentTest {
protected:
    std::string eval_text(const std::string& code) {
        Cell v = run(code.c_str());
        return string_utf8(&v);
    }
};

} // namespace

TEST_F(SortLanguage, MatchesAModelOverRandomBlocksAndStrings) {
    uint64_t seed = env_number("KEL_SORT_SEED", uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    // a quarter of the rounds when every allocation collects
    const uint64_t rounds = env_number("KEL_SORT_ROUNDS", g_collector_stress ? 30 : 120);
    std::printf("sort seed %llu (KEL_SORT_SEED replays it)\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 rng(seed);

    // The variants: the refinements, the order they give, whether equal keys keep their order.
    struct Variant {
        const char* call;   // the sort call before the series
        const char* after;  // what follows the series (the function of /compare)
        bool descending;
        bool stable;
    };
    const Variant variants[] = {
        {"sort", "", false, false},
        {"sort/stable", "", false, true},
        {"sort/reverse", "", true, false},
        {"sort/stable/reverse", "", true, true},
        {"sort/compare", " func [a b] [a > b]", true, false},
        {"sort/compare", " func [a b] [a < b]", false, false},
        {"sort/stable/compare", " func [a b] [a > b]", true, true},
        {"sort/stable/compare", " func [a b] [a < b]", false, true},
        {"sort/reverse/compare", " func [a b] [a < b]", true, false},
    };

    for (uint64_t round = 0; round < rounds; ++round) {
        const bool text = rng() % 2;
        const bool pairs = rng() % 3 == 0;
        const int distinct = 1 + int(rng() % 5);
        const size_t n = size_t(rng() % 60);
        std::vector<Record> recs(n);
        for (size_t i = 0; i < n; ++i) recs[i] = Record{int(rng() % uint64_t(distinct)), int(i)};

        for (const Variant& v : variants) {
            std::string call = v.call;
            if (pairs) call.insert(4, "/skip");   // its size comes first, after the series
            std::string code = "mold " + call + " " + block_text(recs, text, pairs);
            if (pairs) code += " 2";
            code += v.after;

            std::vector<Record> want = recs;
            std::stable_sort(want.begin(), want.end(), [&](const Record& a, const Record& b) {
                return v.descending ? a.key > b.key : a.key < b.key;
            });
            std::string got = eval_text(code);
            if (v.stable || !pairs) {
                ASSERT_EQ(got, block_text(want, text, pairs)) << code << " (seed " << seed << ")";
            } else {
                // Unstable records of two values: the keys in order, the records a permutation.
                std::vector<std::string> words = split_molded(got);
                ASSERT_EQ(words.size(), 2 * n) << code << " gave " << got;
                std::vector<Record> out(n);
                for (size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(words[2 * i], mold_key(want[i].key, text)) << code << " gave " << got;
                    out[i] = Record{want[i].key, std::stoi(words[2 * i + 1])};
                }
                auto by_tag = [](const Record& a, const Record& b) { return a.tag < b.tag; };
                std::sort(out.begin(), out.end(), by_tag);
                for (size_t i = 0; i < n; ++i)
                    ASSERT_TRUE(out[i].tag == recs[i].tag && out[i].key == recs[i].key)
                        << code << " gave " << got << " (seed " << seed << ")";
            }
        }

        // A string of the same keys, sorted as characters.
        if (!pairs) {
            std::string chars;
            for (const Record& r : recs) chars += char('a' + r.key);
            std::string up = chars, down = chars;
            std::sort(up.begin(), up.end());
            std::sort(down.rbegin(), down.rend());
            const std::pair<std::string, std::string> cases[] = {
                {"sort", up},
                {"sort/reverse", down},
                {"sort/stable", up},
                {"sort/compare", down},
                {"sort/stable/compare", down},
            };
            for (const auto& [call, want] : cases) {
                std::string code = call + " \"" + chars + "\"";
                if (call.find("compare") != std::string::npos) code += " func [a b] [a > b]";
                ASSERT_EQ(eval_text(code), want) << code << " (seed " << seed << ")";
            }
        }
    }
}
