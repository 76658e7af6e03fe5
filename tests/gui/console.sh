#!/usr/bin/env bash
# The GUI from the text console (kel --cli) on a display: the screens and the DPI are there at
# start-up; Ctrl-C halts a blocking event loop and the console goes on.
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
mkfifo "$gui_tmp/in"
(cd "$gui_tmp" && exec "$KEL" --cli <in >out.txt 2>&1) &
KEL_PID=$!
gui_pids+=($KEL_PID)
exec 7>"$gui_tmp/in"
say() { printf '%s\n' "$*" >&7; }
say 's: system/reze/screens reduce [length? s s/1/type s/1/offset s/1/size s/1/data]'
wait_line '^>> == \[1 screen 0x0 1280x1024 1\.0\]'
say 'reduce [system/reze/metrics/dpi system/reze/metrics/screen-size type? s/1/state/1]'
wait_line '^>> == \[96 1280x1024 handle!\]'
say 'c: system/reze/metrics/colors reduce [type? c/text type? c/window type? c/panel]'
wait_line '^>> == \[tuple! tuple! tuple!\]'
say 'm: read %/proc/self/maps reduce [not not find m "libgtk-3" find m "libGLX"]'
wait_line '^>> == \[true none\]'
say 'reduce [system/reze/platform/get-screen-size 0 type? system/reze/platform/get-current-screen]'
wait_line '^>> == \[1280x1024 handle!\]'
say 'print "looping" system/reze/platform/do-event-loop false'
wait_line '^>> looping'
kill -INT "$KEL_PID"
wait_line '^\(halted\)'
say '1 + 1'
wait_line '== 2$'
exec 7>&-
wait "$KEL_PID" || fail "kel --cli ended with $?"
gui_end
