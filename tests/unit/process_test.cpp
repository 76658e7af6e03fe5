// The command-line splitter undoes exactly the quoting the console writes for script arguments.
#include "services/process.h"

#include <gtest/gtest.h>

namespace kel {
namespace {

// Each case is an argument list that join_command_line quotes into one line; split_command_line
// must return the same list, with empty arguments, embedded quotes, trailing backslashes, tabs and
// non-ASCII text intact.
TEST(Process, SplitUndoesTheConsoleQuoting) {
    const std::vector<std::vector<std::string>> cases = {
        {"plain"},
        {"a b", "c"},
        {""},
        {"", "", "x"},
        {"say \"hi\""},
        {"trailing\\"},
        {"blank and trailing\\"},
        {"\\\"", "\\\\\"", "a\\\\b"},
        {"tab\there", "é"},
        {"\\", "\\\\"},
    };
    for (const auto& args : cases) {
        std::string line = join_command_line(args);
        EXPECT_EQ(split_command_line(line), args) << line;
    }
}

// Blanks and tabs between words count as one break, a line of only blanks gives no arguments, and
// a quoted stretch inside a word joins the text on both sides into one argument.
TEST(Process, SplitTakesRunsOfBlanksAsOneSeparator) {
    EXPECT_EQ(split_command_line("  a \t b  "), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(split_command_line(" \t ").empty());
    EXPECT_EQ(split_command_line("a\"b c\"d"), (std::vector<std::string>{"ab cd"}));
}

} // namespace
} // namespace kel
