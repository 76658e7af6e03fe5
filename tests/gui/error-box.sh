#!/usr/bin/env bash
# A fatal runtime error once the GUI runs: the report goes to stderr and into a message dialog
# titled "Kel App Error"; the process ends with its number when the dialog is closed. Under
# --cli the report goes to stderr only.
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
(cd "$gui_tmp" && KEL_TEST_HOOK=unknown-after-start exec "$KEL" --cli >out.txt 2>err.txt)
status=$?
[ "$status" = 77 ] || fail "--cli ended with $status, want 77"
grep -q '^\*\*\* Runtime Error 77' "$gui_tmp/err.txt" || fail "no report on stderr under --cli"
(cd "$gui_tmp" && KEL_TEST_HOOK=unknown-after-start exec "$KEL" >out.txt 2>err.txt) &
KEL_PID=$!
gui_pids+=($KEL_PID)
wait_window 'Kel App Error'
grep -q '^\*\*\* Runtime Error 77' "$gui_tmp/err.txt" || fail "no report on stderr before the dialog"
xdotool windowfocus --sync "$WID" key Return
wait "$KEL_PID"
status=$?
[ "$status" = 77 ] || fail "the process ended with $status, want 77"
gui_end
