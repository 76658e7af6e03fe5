// The window console's print hooks against a stand-in terminal: a Kel object whose vprint keeps
// what it is handed (the text, the new-line flag, whether tracing was on).
#include "environment_fixture.h"

#include "core/array.h"
#include "core/output.h"
#include "core/series-memory.h"
#include "core/unicode.h"
#include "datatypes/string.h"
#include "program/startup.h"

#include <gtest/gtest.h>

#include <string>

namespace kel::test {
namespace {

class ConsolePrintTest : public EnvironmentTest {
protected:
    void SetUp() override {
        EnvironmentTest::SetUp();
        // the console face has a native window: its state starts with a handle
        run("gui-console-ctx/terminal: make object! ["
            "    out: copy []"
            "    vprint: func [str lf?] [append out reduce [copy str lf? tracing?]]"
            "]"
            "gui-console-ctx/console: make object! [state: reduce [system/reze/platform/make-null-handle 0 none false]]"
            "gui-console-ctx/add-gui-print");
    }

    // The molded record of what the terminal received.
    std::string received() {
        Rooted s(run("mold gui-console-ctx/terminal/out"));
        Series* b = value_series(s.get());
        std::string out;
        for (uint32_t i = 0; i < b->length(); ++i) {
            uint8_t bytes[4];
            int n = utf8_encode_char(int32_t(string_get_char(b->head_ptr() + i * b->unit(), b->unit())), bytes);
            out.append(reinterpret_cast<const char*>(bytes), size_t(n));
        }
        return out;
    }
};

TEST_F(ConsolePrintTest, PrintAndLowLevelPrintersReachTheTerminal) {
    run("print [1 \"é\"] prin \"a\"");
    print_cstring("low ");
    print_integer(5);
    EXPECT_EQ(received(), R"(["1 é" true false "a" false false "low " false false "5" false false])");
}

TEST_F(ConsolePrintTest, WithoutTheConsolesWindowPrintsGoToStandardOutput) {
    for (const char* state : {"none", "[none 0 none false]"}) {
        run((std::string("gui-console-ctx/console/state: ") + state).c_str());
        testing::internal::CaptureStdout();
        run("print \"gone\" prin \"x\"");
        print_cstring("low");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "gone\nxlow") << state;
        EXPECT_EQ(received(), "[]") << state;
    }
}

TEST_F(ConsolePrintTest, TracingIsOffInTheTerminalAndBackAfterwards) {
    run("after: none do/trace [print 1 after: tracing?] func [e c p w v r] [true]");
    EXPECT_EQ(received(), R"(["1" true false])");
    Cell after = run("after");
    ASSERT_TRUE(after.is(T_LOGIC));
    EXPECT_EQ(after.data1, 1u);
}

TEST_F(ConsolePrintTest, LowLevelPrintsReuseOneStringCell) {
    print_cstring("first");
    Rooted kept(run("first gui-console-ctx/terminal/out"));
    print_cstring("second");
    // the terminal copied each text; the carrier is one string, emptied and refilled
    EXPECT_EQ(received(), R"(["first" false false "second" false false])");
    // no new string is kept for the prints that follow
    auto strings_kept = [] {
        uint32_t n = 0;
        for (uint32_t i = 1; i <= slot_list_capacity(); ++i)
            if (slot_list_get(i)->is(T_STRING)) ++n;
        return n;
    };
    uint32_t strings_before = strings_kept();
    for (int i = 0; i < 5; ++i) print_cstring("more");
    uint32_t strings_after = strings_kept();
    EXPECT_EQ(strings_after, strings_before);
}

TEST_F(ConsolePrintTest, CaretBlinkTimeIs500) {
    Cell t = run("get-caret-blink-time");
    ASSERT_TRUE(t.is(T_INTEGER));
    EXPECT_EQ(int32_t(t.data2), 500);
}

} // namespace
} // namespace kel::test
