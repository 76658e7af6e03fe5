#!/usr/bin/env bash
# Stopping an evaluation that never ends from the console window: Ctrl+C pressed in the window
# halts it with "(halted)" and the console answers the next line.
# A request to close the window while an evaluation computes halts it and the window closes.
source "$(dirname "$0")/console-lib.sh"
console_begin "$1"

console_start
console_window
console_activate
# the loop runs once its first file is written; the key comes while it computes
console_type 'write %running.txt "x" n: 0 forever [n: n + 1]'
console_wait_file running.txt
xdotool key ctrl+c
console_eval 'reduce [n > 0 to-logic find gui-console-ctx/terminal/lines "(halted)"]' after.txt
[ "$REPLY" = '[true true]' ] || fail "after Ctrl+C in a running loop: $REPLY"

# closing the window during a loop halts it, then the window closes and kel ends as a close does
console_type 'write %closing.txt "x" forever []'
console_wait_file closing.txt
xdotool key alt+F4
console_wait_end
[ "$STATUS" = 0 ] || fail "closing the window during a loop ended kel with $STATUS"

gui_end
