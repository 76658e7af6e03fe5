// Console transcripts: parsing a transcript file, splitting what `kel --cli` printed into the
// output of each case, and comparing it with the expected output.
//
// A transcript file is a sequence of cases:
//
//   ### integer overflow becomes float        a case starts with its title
//   >> 2147483647 + 1                         one or more lines typed at the prompt
//   == 2147483648.0                           the output they give
//
// Line kinds, by their first characters:
//   "### title"   starts a case.
//   ">> text"     an input line (">>" alone types an empty line). Input and output lines may
//                 alternate within a case; the case's output is compared as a whole.
//   "#! option"   a file option, before the first case. "#! shared-state" runs all cases of the
//                 file in one console, in order, so that a case sees what earlier ones defined.
//                 "#! columns N" gives the console N columns ($COLUMNS; 80 otherwise).
//                 "#! prompt "debug> "" declares a prompt other than the console's own, printed
//                 by code that reads a line (ask): a line that starts with it is an answer, a
//                 line typed at that prompt, written as the console shows it once the answer is
//                 echoed (the prompt alone, its trailing blanks optional, types an empty line).
//   "#! no-gc-stress"  a case option, after its title and before its first input: the runner
//                 leaves the case out when KEL_GC_STRESS=1 is set (where every allocation collects
//                 first). For cases that force collections and renumbering themselves or repeat one
//                 operation thousands of times over a large heap: under stress they cost time
//                 quadratic in the heap and check nothing the plain and sanitized runs do not.
//                 Not allowed in a shared-state file, whose later cases may need the case's state.
//   "#..."        any other line starting with '#' is a comment.
//   "*** text"    the first line of an error report: the report's further "*** " lines and the
//                 one empty line the console prints after it are not compared.
//   "\text"       the output line "text" taken literally (for output that starts with '#', '>>',
//                 '\' or "*** " but is to be compared as it is; "\" alone is an empty line).
//   anything else is an output line, compared exactly ("== molded result", printed text).
// Blank lines before a case's first input, before an input line and at the end of a case only
// separate; blank lines between two output lines are expected empty output lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kel::transcript {

struct ExpectedLine {
  std::string text;
  int line = 0;         // line number in the transcript file
  bool report = false;  // first line of an error report
};

struct Case {
  std::string title;
  int line = 0;                        // line of the title
  std::vector<std::string> inputs;     // lines typed, at the console's prompt or as answers, in order
  std::vector<std::string> prompts;    // per input: empty for the console's prompt, else the
                                       // declared prompt it answers
  std::vector<ExpectedLine> expected;  // the output of all the inputs, in order (answers included)
  bool no_gc_stress = false;           // left out under KEL_GC_STRESS=1 ("#! no-gc-stress")

  std::size_t console_inputs() const;  // the inputs typed at the console's own prompt
};

struct Problem {
  int line = 0;  // 1-based line of the transcript file
  std::string message;
};

struct Transcript {
  bool shared_state = false;
  int columns = 80;                    // the console's width ($COLUMNS)
  std::vector<std::string> prompts;    // declared answer prompts
  std::vector<Case> cases;
  std::vector<Problem> problems;  // a file with problems is malformed and is not run
};

Transcript parse(std::string_view text);

// The prompts the console prints before reading a line: ">> ", and while an input is
// incomplete, the last open delimiter followed by four blanks.
bool starts_with_prompt(std::string_view text, std::size_t* length);

// What the console printed, split per case. The console prints a prompt before reading each
// input line and once more before it meets the end of its input, so the output holds
// (number of input lines + 1) prompts. Everything before the first prompt (the banner) is
// dropped. A prompt is recognised at the start of a line only, and several in a row are taken
// while the count allows (an input that prints nothing leaves the next prompt on the same line);
// the last prompt is also recognised after text that did not end its line when only line ends
// follow it. The lines after the k-th prompt are the output of input line k; what follows the
// last prompt goes to the last case.
// Input is not echoed on a pipe, so an answer leaves only its prompt in the output. This puts
// each answer and a line end back after its prompt: the answers (inputs with a prompt, in the
// order they were typed) are found one after the other, each at the next occurrence of its
// prompt. Inputs typed at the console's prompt are passed over.
std::string echo_answers(std::string_view out, const std::vector<std::string>& inputs,
                         const std::vector<std::string>& prompts);

struct ConsoleOutput {
  bool prompt_found = false;
  std::vector<std::vector<std::string>> per_case;
};
ConsoleOutput split_output(std::string_view out, const std::vector<std::size_t>& inputs_per_case);

// Compares one case's output with its expected lines. Empty lines at the end of the actual
// output are allowed. On a mismatch, expected_index is the first expected line that did not
// match (expected.size() when the output goes on past the expected lines) and actual_index the
// actual line it was compared with (actual.size() when the output ended too soon).
struct Comparison {
  bool match = true;
  std::size_t expected_index = 0;
  std::size_t actual_index = 0;
};
Comparison compare(const std::vector<ExpectedLine>& expected, const std::vector<std::string>& actual);

}  // namespace kel::transcript
