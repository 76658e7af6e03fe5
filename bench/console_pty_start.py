#!/usr/bin/env python3
"""Start-up of the console on a pseudo-terminal: the median time from the start of `kel --cli`
until its first prompt is shown and the line editor has the terminal (out of line mode), over 21
runs; each run then ends with Ctrl-D. Usage: console_pty_start.py <kel>"""
import os
import select
import sys
import termios
import time

times = []
for _ in range(21):
    start = time.monotonic()
    pid, fd = os.forkpty()
    if pid == 0:
        os.environ["TERM"] = "xterm"
        os.execv(sys.argv[1], [sys.argv[1], "--cli"])
    seen = b""
    while b">> " not in seen or termios.tcgetattr(fd)[3] & termios.ICANON:
        ready = select.select([fd], [], [], 0.0005 if b">> " in seen else 10)[0]
        if ready:
            seen += os.read(fd, 4096)
    times.append(time.monotonic() - start)
    os.write(fd, b"\x04")
    os.waitpid(pid, 0)
    os.close(fd)
print("%.4f" % sorted(times)[len(times) // 2])
