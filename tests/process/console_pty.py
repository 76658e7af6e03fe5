#!/usr/bin/env python3
"""The console on a terminal (a pseudo-terminal of its own, TERM set): line editing, history,
completion, hidden answers, Ctrl-C and Ctrl-D, the width results are cut to, pasted blocks. Each
step waits for the console's output with a deadline, never a fixed sleep; a marker the evaluation
builds (rejoin of two halves) is awaited where the terminal's echo of the typed line would show the
text itself. Usage: console_pty.py <kel>"""
import fcntl
import os
import select
import signal
import struct
import sys
import tempfile
import termios
import time

kel = sys.argv[1]
DEADLINE = 60.0
UP, LEFT, RIGHT = b"\x1b[A", b"\x1b[D", b"\x1b[C"
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


def set_size(fd, cols, rows):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


class Console:
    """kel --cli on a terminal of cols x rows."""

    def __init__(self, cols=80, rows=24, env_extra=None):
        self.pid, self.fd = os.forkpty()
        if self.pid == 0:
            set_size(0, cols, rows)
            env = {k: v for k, v in os.environ.items()
                   if k not in ("KEL_TEST_HOOK", "COLUMNS", "LINES")}
            env["TERM"] = "xterm"
            env["LANG"] = "C.UTF-8"
            env.update(env_extra or {})
            os.execve(kel, [kel, "--cli"], env)
        self.seen = b""

    def send(self, data):
        os.write(self.fd, data)

    def wait_for(self, text, what):
        """Reads until the output holds text; answers the output before it (None at the deadline)
        and drops both."""
        end = time.monotonic() + DEADLINE
        while text not in self.seen:
            left = end - time.monotonic()
            ready = left > 0 and select.select([self.fd], [], [], left)[0]
            chunk = b""
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    pass
            if not chunk:
                failures.append("%s: %r not seen (output: %r)" % (what, text, self.seen))
                return None
            self.seen += chunk
        at = self.seen.index(text)
        before = self.seen[:at]
        self.seen = self.seen[at + len(text):]
        return before

    def prompt(self, what="prompt"):
        """Waits for the prompt, then for the editor to take the terminal (out of line mode):
        keys sent before that would be edited by the terminal's own line discipline."""
        self.wait_for(b">> ", what)
        end = time.monotonic() + DEADLINE
        while self.modes() & termios.ICANON and time.monotonic() < end:
            select.select([], [], [], 0.01)
        check(not self.modes() & termios.ICANON, what + ": the editor did not take the terminal")

    def line_after(self, text, what):
        """The rest of the output line that follows text."""
        if self.wait_for(text, what) is None:
            return None
        rest = self.wait_for(b"\r\n", what)
        return None if rest is None else text + rest

    def modes(self):
        """The local modes of the terminal (asked of its master side, which answers with them
        also once the process has ended)."""
        return termios.tcgetattr(self.fd)[3]

    def end(self, what):
        """Ctrl-D at the prompt: the process ends with 0 and the terminal is back in its modes."""
        self.send(b"\x04")
        status = None
        end = time.monotonic() + DEADLINE
        while status is None and time.monotonic() < end:
            done, st = os.waitpid(self.pid, os.WNOHANG)
            if done:
                status = st
            elif select.select([self.fd], [], [], 0.1)[0]:
                try:
                    os.read(self.fd, 4096)
                except OSError:
                    pass
        if status is None:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
            failures.append(what + ": Ctrl-D did not end the console")
        else:
            check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0,
                  "%s: Ctrl-D gave status %r, not an exit with 0" % (what, status))
            lflag = self.modes()
            check(lflag & termios.ICANON and lflag & termios.ECHO,
                  "%s: the terminal was left without line mode or echo" % what)
        os.close(self.fd)


# Ctrl-C at a continuation prompt and at the prompt drops the input; during forever [] it halts;
# the terminal is in line mode with echo while an evaluation runs, in the editor's while it waits
c = Console()
c.prompt("start")
c.send(b"[1 2\r")
c.wait_for(b"[    ", "continuation prompt")
c.send(b"\x03")
c.wait_for(b"(escape)", "Ctrl-C at the continuation prompt")
c.send(b"1 + 2\r")
c.wait_for(b"== 3", "the input after the escape (the pending one was kept?)")
c.prompt("prompt after the answer")
c.send(b"\x03")
c.wait_for(b"(escape)", "Ctrl-C at the prompt")
c.send(b'print rejoin ["under" "-way"] forever []\r')
c.wait_for(b"under-way", "the loop did not start")
lflag = c.modes()
check(lflag & termios.ICANON and lflag & termios.ECHO,
      "the terminal's modes did not come back while the evaluation runs")
c.send(b"\x03")
c.wait_for(b"(halted)", "Ctrl-C in forever []")
c.prompt("prompt after the halt")
c.end("Ctrl-C session")

# History: Up gives the newest line first, and a line entered twice in a row is kept once, so
# three Ups from 20 reach 30 (20, 10, 30), not the second 10
c = Console()
for line in (b"30", b"10", b"10", b"20"):
    c.prompt()
    c.send(line + b"\r")
    c.wait_for(b"== " + line, "answer to " + line.decode())
c.prompt()
c.send(UP + b"\r")
c.wait_for(b"== 20", "Up gives the newest line")
c.prompt()
c.send(UP + UP + UP + b"\r")
c.wait_for(b"== 30", "a repeated line kept once")
# A hidden answer is not echoed and never enters the history: two Ups reach the ask line again
c.prompt()
c.send(b'length? ask/hide rejoin ["Sec" "ret: "]\r')
c.wait_for(b"Secret: ", "the hidden question")
c.send(b"hunter2\r")
shown = c.wait_for(b"== 7", "the hidden answer's length")
check(shown is not None and b"hunter2" not in shown, "the hidden answer was echoed: %r" % shown)
c.prompt()
c.send(b"1\r")
c.prompt()
c.send(UP + UP + b"\r")
c.wait_for(b"Secret: ", "two Ups reach the ask again (the hidden answer entered the history?)")
c.send(b"\r")
c.prompt()
c.end("history session")

# Editing over characters of two and three bytes, one of them two columns wide
c = Console()
c.prompt()
c.send('"é字x"'.encode() + LEFT + LEFT + b"\x7f\r")
c.wait_for('== "éx"'.encode(), "Backspace over a wide character")
c.prompt()
c.send('"é字"'.encode() + b"\x01" + RIGHT + RIGHT + b"\x7f\r")
c.wait_for('== "字"'.encode(), "Backspace over é after Ctrl-A")
# Tab: a word with one completion, a refinement, several candidates listed then completed
c.prompt()
c.send(b"uppe\t")
c.wait_for(b"rcase", "Tab completes uppe")
c.send(b' "a"\r')
c.wait_for(b'== "A"', "the completed word runs")
c.prompt()
c.send(b"append/on\t")
c.wait_for(b"ly", "Tab completes append/on")
c.send(b" [] [1]\r")
c.wait_for(b"== [[1]]", "the completed refinement runs")
c.prompt()
c.send(b"pri\t")
c.wait_for(b">> prin print\r\n", "several candidates listed behind the prompt")
c.send(b"t rejoin [\"list\" \"ed\"]\r")
c.wait_for(b"listed", "the line completed to the common beginning")
# A pasted block: lines after the first wait in the input and are taken in turn
c.prompt()
c.send(b'b: [1\r2]\rprint rejoin ["pas" "ted" length? b]\r')
c.wait_for(b"pasted2", "a pasted block")
c.prompt()
c.end("editing session")

# The width results are cut to: the terminal's, read again after a resize; 0x0 means 80
long_string = b'append/dup "" "x" 100\r'
for cols in (40, 0):
    c = Console(cols=cols)
    expected = cols or 80
    c.prompt()
    c.send(long_string)
    line = c.line_after(b"== ", "a long result")
    check(line is not None and line.endswith(b"...") and len(line) == expected - 1,
          "at %d columns the result was cut to %r" % (cols, line))
    if cols == 40:
        # resized while the question is open: this very line is cut to the new width
        c.prompt()
        set_size(c.fd, 60, 24)
        c.send(long_string)
        line = c.line_after(b"== ", "a long result after the resize")
        check(line is not None and line.endswith(b"...") and len(line) == 59,
              "after a resize to 60 columns the result was cut to %r" % line)
    c.prompt()
    c.end("%d columns" % cols)

# Without the editing library (an empty file under its name) lines are read plainly
with tempfile.TemporaryDirectory() as libs:
    open(os.path.join(libs, "libedit.so.2"), "w").close()
    c = Console(env_extra={"LD_LIBRARY_PATH": libs})
    c.wait_for(b"*** Cannot load libedit", "the library's failure reported")
    c.wait_for(b">> ", "prompt without the editor")
    c.send(b"1 + 2\r")
    c.wait_for(b"== 3", "a line read plainly without the editor")
    c.wait_for(b">> ", "prompt without the editor")
    c.end("without the editor")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
