#!/usr/bin/env bash
# Ctrl-C while a blocking `reze` waits for its window: the console prints "(halted)", auto-sync?
# is back on (the window was opened with /no-sync), and the next input runs.
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
mkfifo "$gui_tmp/in"
(cd "$gui_tmp" && exec "$KEL" --cli <in >out.txt 2>&1) &
KEL_PID=$!
gui_pids+=($KEL_PID)
exec 3>"$gui_tmp/in"
wait_line '>> '
printf '%s\n' 'print "under way" reze/no-sync make face! [type: (quote window) text: "halt" size: 100x100]' >&3
wait_line 'under way'
wait_window halt
kill -INT "$KEL_PID"
wait_line '^\(halted\)|>> \(halted\)'
printf '%s\n' 'reduce [system/reze/auto-sync? 1 + 1]' >&3
wait_line '== \[true 2\]'
exec 3>&-
wait "$KEL_PID" || fail "kel ended with $?"
gui_end
