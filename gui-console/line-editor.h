// Standard input of the text console: the bytes read from descriptor 0, cut into lines either
// plainly (pipes, files, dumb terminals) or through the line editor on a terminal.
//
// Both ways take their bytes from one reader, so lines pasted or typed ahead are never lost when
// the console passes from one way to the other (a hidden question reads plainly on a terminal).
#pragma once

#include "core/cell.h"

#include <string>

namespace kel {

enum class ReadResult { Line, End, Interrupted };

// The bytes of standard input not yet cut into lines, read in chunks.
struct StdinReader {
    std::string pending;
    size_t at = 0;   // the first byte of pending not yet taken
    bool eof = false;

    // Reads at least one more byte into pending: Line when bytes came, End at the end of input
    // (or a read error), Interrupted when a halt request (Ctrl-C) arrived before or while waiting.
    // A request that comes between the check and the wait is never lost: it is blocked until the
    // wait begins.
    ReadResult fill();
    // One line without its line end (CR LF read as LF); a last line without a line end is a line.
    ReadResult read_line(std::string& line);
};

StdinReader& stdin_reader();

// Whether lines are edited: standard input and output are terminals, TERM is set and not "dumb",
// and the editing library could be opened (checked once, on the first question).
bool line_editor_wanted();

// Shows the question and edits one line, with the history block's strings (newest first) under
// Up and Down, and Tab completing through the console engine. The line comes back in UTF-8 with
// no line end; bytes that were not UTF-8 come back as they were read.
ReadResult line_editor_read(const std::string& question, const Cell* history, std::string& line);

// Shows the question and reads one line with the terminal's echo off; the modes come back as they
// were, and the line end the user typed is written.
ReadResult read_hidden_line(const std::string& question, std::string& line);

} // namespace kel
