#!/usr/bin/env python3
"""The console on a terminal (a pseudo-terminal of its own): Ctrl-C at the prompt drops the
pending input with "(escape)" and the console goes on; Ctrl-C during an evaluation halts it;
Ctrl-D at the prompt ends the process with 0. Each step waits for the console's output with a
deadline, never a fixed sleep. Usage: console_pty.py <kel>"""
import os
import pty
import select
import signal
import sys
import time

kel = sys.argv[1]
DEADLINE = 60.0

pid, fd = pty.fork()
if pid == 0:
    env = {k: v for k, v in os.environ.items() if k not in ("KEL_TEST_HOOK", "COLUMNS", "LINES")}
    env["TERM"] = "xterm"
    os.execve(kel, [kel, "--cli"], env)

seen = b""


def wait_for(text):
    """Reads until the output since the last call holds text; False at the deadline."""
    global seen
    end = time.monotonic() + DEADLINE
    while text not in seen:
        left = end - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                return False
            if not chunk:
                return False
            seen += chunk
    seen = seen[seen.index(text) + len(text):]
    return True


failures = []


def check(ok, what):
    if not ok:
        failures.append(what + " (output: %r)" % seen)


def interrupt():
    # the terminal's interrupt character, as a user's Ctrl-C
    os.write(fd, b"\x03")


check(wait_for(b">> "), "no first prompt")
os.write(fd, b"[1 2\r")
check(wait_for(b"[    "), "no continuation prompt")
interrupt()
check(wait_for(b"(escape)"), "Ctrl-C at the continuation prompt gave no (escape)")
check(wait_for(b">> "), "no prompt after the escape")
os.write(fd, b"1 + 2\r")
check(wait_for(b"== 3"), "the input after the escape was not answered (the pending one was kept?)")
check(wait_for(b">> "), "no prompt after the answer")
interrupt()
check(wait_for(b"(escape)"), "Ctrl-C at the prompt gave no (escape)")
# the marker is built by the evaluation, so the terminal's echo of the line does not show it
os.write(fd, b'print rejoin ["under" "-way"] forever []\r')
check(wait_for(b"under-way"), "the loop did not start")
interrupt()
check(wait_for(b"(halted)"), "Ctrl-C in forever [] did not halt it")
check(wait_for(b">> "), "no prompt after the halt")
os.write(fd, b"\x04")
status = None
end = time.monotonic() + DEADLINE
while status is None and time.monotonic() < end:
    done, st = os.waitpid(pid, os.WNOHANG)
    if done:
        status = st
    else:
        select.select([fd], [], [], 0.1)
        try:
            os.read(fd, 4096)
        except OSError:
            pass
if status is None:
    os.kill(pid, signal.SIGKILL)
    failures.append("Ctrl-D did not end the console")
elif not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0):
    failures.append("Ctrl-D: status %r, expected an exit with 0" % status)

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
