/*
 * Turns transcript text into cases and checks a console run against them. parse reads the file
 * line by line into cases, each holding its inputs, the prompt each input answers and its expected
 * lines, and collects every malformed line as a problem. echo_answers puts typed answers back
 * after their declared prompts. split_output counts prompts through starts_with_prompt to give
 * each case its share of the output lines. compare then checks one case's lines against its
 * expected lines and passes over the tail of an error report.
 */
#include "tests/lang/transcript.h"

#include <algorithm>

namespace kel::transcript {
namespace {

// Only spaces and tabs count, and an empty line is blank too.
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// Trims spaces and tabs only; a line's trailing '\r' is removed earlier, in parse.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The declared prompt a transcript line answers, or null: the line starts with the prompt, or is
// the prompt without its trailing blanks (an empty answer). The longest prompt wins.
const std::string* answered_prompt(const std::vector<std::string>& prompts, std::string_view line) {
  // With prompts "x " and "x y ", the line "x y 1" starts with both; the longer one wins, so the
  // answer is "1", not "y 1".
  const std::string* best = nullptr;
  for (const auto& p : prompts) {
    std::string_view bare = p;
    while (!bare.empty() && bare.back() == ' ') bare.remove_suffix(1);
    if ((line.starts_with(p) || line == bare) && (!best || p.size() > best->size())) best = &p;
  }
  return best;
}

}  // namespace

// Inputs typed at ">>" record an empty prompt, so counting empty entries counts them.
std::size_t Case::console_inputs() const {
  return static_cast<std::size_t>(std::count(prompts.begin(), prompts.end(), std::string()));
}

// With out "name? done\n", inputs {"Bob"} and prompts {"name? "}, the result is "name?
// Bob\ndone\n". Each search starts after the previous prompt, and once a prompt is missing the
// rest of out is copied unchanged.
std::string echo_answers(std::string_view out, const std::vector<std::string>& inputs,
                         const std::vector<std::string>& prompts) {
  std::string r;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < inputs.size() && i < prompts.size(); ++i) {
    if (prompts[i].empty()) continue;
    const std::size_t at = out.find(prompts[i], pos);
    if (at == std::string_view::npos) break;
    const std::size_t end = at + prompts[i].size();
    r.append(out.substr(pos, end - pos));
    r += inputs[i];
    r += '\n';
    pos = end;
  }
  r.append(out.substr(pos));
  return r;
}

Transcript parse(std::string_view text) {
  Transcript t;
  auto problem = [&](int line, std::string message) { t.problems.push_back({line, std::move(message)}); };
  // Blank lines seen since the last output or input line of the current case: they become
  // expected empty lines only when another output line follows.
  std::vector<int> pending_blanks;
  // Reports a case that ended without any input line.
  auto close_case = [&] {
    if (!t.cases.empty() && t.cases.back().inputs.empty())
      problem(t.cases.back().line, "case \"" + t.cases.back().title + "\" has no input line");
  };

  int n = 0;
  std::size_t pos = 0;
  // A final '\n' moves pos to text.size() and ends the loop, so it adds no empty last line.
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++n;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const bool in_case = !t.cases.empty();
    if (is_blank(line)) {
      // Blanks before a case's first input are dropped; the rest wait for an output or answer
      // line, and a title or input line clears them.
      if (in_case && !t.cases.back().inputs.empty()) pending_blanks.push_back(n);
    } else if (line.starts_with("###")) {
      // "###" alone passes here and is then reported as a case without a title.
      if (line.size() > 3 && line[3] != ' ') {
        problem(n, "a title line is \"### \" followed by the title");
        continue;
      }
      close_case();
      pending_blanks.clear();
      Case c;
      c.title = std::string(trim(line.substr(3)));
      c.line = n;
      if (c.title.empty()) problem(n, "case without a title");
      t.cases.push_back(std::move(c));
    } else if (line.starts_with("#!")) {
      const std::string_view option = trim(line.substr(2));
      // The flag is set even when a problem is reported; the problem alone keeps the file from
      // running.
      if (in_case && option == "no-gc-stress") {
        if (t.shared_state)
          problem(n, "no case of a shared-state file can be left out");
        else if (!t.cases.back().inputs.empty())
          problem(n, "a case option comes before the case's first input");
        t.cases.back().no_gc_stress = true;
      } else if (in_case)
        problem(n, "file option after the first case");
      else if (option == "shared-state")
        t.shared_state = true;
      else if (option.starts_with("columns ") && option.size() > 8 &&
               option.find_first_not_of("0123456789", 8) == std::string_view::npos &&
               option.size() < 14 && std::stoi(std::string(option.substr(8))) > 0)
        t.columns = std::stoi(std::string(option.substr(8)));
      else if (option.starts_with("prompt ")) {
        const std::string_view quoted = trim(option.substr(7));
        // The text between the quotes: "\"> \"" gives "> ", and a quoted value under three
        // characters gives an empty view, which the check below refuses.
        const std::string_view text = quoted.size() >= 3 ? quoted.substr(1, quoted.size() - 2) : std::string_view{};
        if (quoted.size() < 3 || quoted.front() != '"' || quoted.back() != '"' ||
            text.find('"') != std::string_view::npos || is_blank(text))
          problem(n, "a prompt option is: #! prompt \"text\"");
        else if (text.starts_with("#") || text.starts_with(">>") || text.starts_with("\\") || text.starts_with("***"))
          problem(n, "a declared prompt cannot start like another kind of line");
        else
          t.prompts.emplace_back(text);
      } else
        problem(n, "unknown file option \"" + std::string(option) + "\"");
    } else if (const std::string* prompt = answered_prompt(t.prompts, line)) {
      // An answer must follow a console input of the same case.
      if (!in_case || t.cases.back().inputs.empty()) {
        problem(n, "an answer before the case's first input");
        continue;
      }
      Case& c = t.cases.back();
      for (int blank : pending_blanks) c.expected.push_back({"", blank, false});
      pending_blanks.clear();
      // A line equal to the prompt without its trailing blanks gives an empty answer.
      std::string_view answer = line.size() > prompt->size() ? line.substr(prompt->size()) : std::string_view{};
      c.inputs.emplace_back(answer);
      c.prompts.push_back(*prompt);
      // The expected line is rebuilt as the full prompt plus the answer, so "debug>" expects
      // "debug> ", the form echo_answers produces.
      c.expected.push_back({*prompt + std::string(answer), n, false});
    } else if (line.starts_with("#")) {
      // comment
    } else if (line.starts_with(">>")) {
      // Either ">>" alone, an empty input, or ">> " followed by the input.
      if (line.size() > 2 && line[2] != ' ') {
        problem(n, "an input line is \">> \" followed by the input");
        continue;
      }
      if (!in_case) {
        problem(n, "input line before the first case title");
        continue;
      }
      pending_blanks.clear();
      t.cases.back().inputs.emplace_back(line.size() > 2 ? line.substr(3) : std::string_view{});
      // An empty prompt marks an input typed at the console's own prompt.
      t.cases.back().prompts.emplace_back();
    } else {
      if (!in_case) {
        problem(n, "output line before the first case title");
        continue;
      }
      Case& c = t.cases.back();
      if (c.inputs.empty()) {
        problem(n, "output line before the first input of case \"" + c.title + "\"");
        continue;
      }
      for (int blank : pending_blanks) c.expected.push_back({"", blank, false});
      pending_blanks.clear();
      // The leading backslash is dropped and such a line is never a report, so "\" alone expects
      // an empty line.
      if (line.front() == '\\')
        c.expected.push_back({std::string(line.substr(1)), n, false});
      else
        c.expected.push_back({std::string(line), n, line.starts_with("*** ")});
    }
  }
  close_case();
  // An empty file is reported only when nothing else was.
  if (t.cases.empty() && t.problems.empty()) problem(1, "no case in the file");
  return t;
}

bool starts_with_prompt(std::string_view text, std::size_t* length) {
  if (text.starts_with(">> ")) {
    *length = 3;
    return true;
  }
  static constexpr std::string_view OPENERS = "[({/<";
  // A continuation prompt is an opener and four blanks, as in "[    ", which is 5 characters long.
  if (text.size() >= 5 && OPENERS.find(text[0]) != std::string_view::npos && text.substr(1, 4) == "    ") {
    *length = 5;
    return true;
  }
  return false;
}

ConsoleOutput split_output(std::string_view out, const std::vector<std::size_t>& inputs_per_case) {
  ConsoleOutput r;
  r.per_case.resize(inputs_per_case.size());
  std::vector<std::size_t> owner;  // case of each input line
  // owner[k] is the case of input k; a case with no inputs gets no entry and so no output.
  for (std::size_t c = 0; c < inputs_per_case.size(); ++c) owner.insert(owner.end(), inputs_per_case[c], c);
  if (owner.empty()) return r;

  // The banner ends where the first prompt starts a line.
  std::size_t pos = 0;
  // Skips the banner; without a line starting with ">> ", prompt_found stays false and every case
  // is empty.
  while (!out.substr(pos).starts_with(">> ")) {
    pos = out.find('\n', pos);
    if (pos == std::string_view::npos) return r;
    ++pos;
  }
  r.prompt_found = true;

  // One prompt per input plus the final one before end of input.
  std::size_t prompts_left = owner.size() + 1;
  std::size_t taken = 0;
  while (pos < out.size()) {
    std::size_t length = 0;
    // An input that prints nothing leaves the next prompt on the same line, so prompts are taken
    // in a row while the count allows.
    while (prompts_left > 0 && starts_with_prompt(out.substr(pos), &length)) {
      pos += length;
      ++taken;
      --prompts_left;
    }
    const std::size_t end = out.find('\n', pos);
    std::string_view line = out.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    const bool last_line = end == std::string_view::npos || out.find_first_not_of('\n', end) == std::string_view::npos;
    // A last prompt printed after unterminated text, with only line ends after it, is cut off
    // here.
    if (last_line && prompts_left > 0 && line.ends_with(">> ")) {
      line.remove_suffix(3);
      --prompts_left;
    }
    // An empty segment after the last line end is not a line.
    if (end == std::string_view::npos && line.empty()) break;
    // taken is at least 1, since pos starts at a prompt. The cap sends text after the final prompt
    // to the last input: with owner {0,1} and taken 3, the index is 1 and the text goes to case 1.
    const std::size_t input = std::min(taken, owner.size()) - 1;
    r.per_case[owner[input]].emplace_back(line);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return r;
}

Comparison compare(const std::vector<ExpectedLine>& expected, const std::vector<std::string>& actual) {
  std::size_t i = 0, j = 0;
  while (i < expected.size()) {
    if (j >= actual.size() || expected[i].text != actual[j]) return {false, i, j};
    const bool report = expected[i].report;
    ++i;
    ++j;
    if (!report) continue;
    // Skip the rest of the report: its "*** " lines, then the empty line after it, unless the
    // transcript lists them itself.
    bool blank_skipped = false;
    // Stops as soon as an actual line equals the next expected one, so a transcript that lists the
    // report's lines still matches them.
    while (j < actual.size() && !(i < expected.size() && expected[i].text == actual[j])) {
      if (!blank_skipped && actual[j].starts_with("*** ")) {
        ++j;
      } else if (!blank_skipped && actual[j].empty()) {
        blank_skipped = true;
        ++j;
      } else {
        break;
      }
    }
  }
  // Only empty lines may follow the expected output; any other line is a mismatch at index k.
  for (std::size_t k = j; k < actual.size(); ++k)
    if (!actual[k].empty()) return {false, i, k};
  return {};
}

}  // namespace kel::transcript
