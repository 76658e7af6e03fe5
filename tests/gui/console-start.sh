#!/usr/bin/env bash
# The window console's start: banner and prompt; closing it; a script that only computes ends with 0 and no window or file; a
# script that prints shows the console and stays; `input` shows it; quit/return gives its status;
# the console's faces, timers and logo; unview/all leaves the console; text printed once the
# console's window is gone goes to standard output; a question whose window closes answers "quit";
# Ctrl-C.
source "$(dirname "$0")/console-lib.sh"
console_begin "$1"

# without arguments: the window shows the banner and the prompt; the screen's list of windows
# leaves the console out. Closing the console closes a script's window too, ends with 0 and
# saves the configuration.
console_start
console_window
console_eval 'c: gui-console-ctx reduce [copy/part c/terminal/lines 4 length? c/win/parent/pane]' banner.txt
version=$(echo 'print system/version' | env -u DISPLAY "$KEL" --cli | sed -n 's/^>> \([0-9.]*\)$/\1/p')
want='[["--== Kel '$version' ==-- " "Type HELP for starting information. " "" {>> write %banner.txt mold/flat (c: gui-console-ctx reduce [copy/part c/terminal/lines 4 length? c/win/parent/pane])}] 0]'
[ "$REPLY" = "$want" ] || fail "the first lines: $REPLY, want $want"
console_type 'reze/no-wait [title "Script window" button "b"]'
wait_until "the script's window" xdotool search --onlyvisible --name '^Script window$'
console_activate
xdotool key alt+F4
console_wait_end
[ "$STATUS" = 0 ] || fail "closing the console ended with $STATUS"
[ -s "$CFG_FILE" ] || fail "closing the console saved no configuration"
rm -f "$CFG_FILE"

# only computes
console_script compute.kel <<'K'
x: 0 loop 1000 [x: x + 1]
K
console_start compute.kel
console_wait_end
[ "$STATUS" = 0 ] || fail "a computing script ended with $STATUS"
[ ! -e "$CFG_FILE" ] || fail "a computing script wrote the configuration"
[ ! -s "$gui_tmp/out.txt" ] || fail "a computing script printed: $(cat "$gui_tmp/out.txt")"

# --catch keeps the console after a script that only computes: the window shows
console_start --catch compute.kel
console_window
kill "$KEL_PID"
console_wait_end

# prints: the window shows and the cycle runs; the faces and timers as launch left them
console_script prints.kel <<'K'
c: gui-console-ctx
logo: load/as c/ruze-logo 'png
print "printed"
write %faces.txt mold/flat reduce [
    c/terminal/lines c/win/visible?
    collect [foreach f c/win/pane [keep case [same? f c/console ['console] same? f c/caret ['caret] same? f c/tips ['tips]]]]
    tail? c/win/parent/pane same? c/win first head c/win/parent/pane
    c/console/rate c/caret/rate c/caret/enabled? c/tips/visible? system/console/gui?
    logo/size
]
K
console_start prints.kel
console_window
console_wait_file faces.txt
want='[["printed"] true [console caret tips] true true 10 0:00:00.5 false false true 62x63]'
[ "$(cat "$gui_tmp/faces.txt")" = "$want" ] || fail "after a print: $(cat "$gui_tmp/faces.txt"), want $want"
kill "$KEL_PID"
console_wait_end

# the caret's rate from the toolkit's blink settings: a whole cycle in milliseconds, or no blink
for case in "gtk-cursor-blink-time=300:0:00:00.15" "gtk-cursor-blink=false:none"; do
  console_gtk_settings "${case%%:*}"
  console_script rate.kel <<'K'
write %rate.txt mold gui-console-ctx/caret/rate
K
  rm -f "$gui_tmp/rate.txt"
  console_start rate.kel
  console_wait_end
  [ "$(cat "$gui_tmp/rate.txt")" = "${case#*:}" ] || fail "${case%%:*}: caret rate $(cat "$gui_tmp/rate.txt")"
done
console_gtk_settings "gtk-cursor-blink-time=1000"

# input shows the window
console_script input.kel <<'K'
write %asked.txt "yes"
input
K
console_start input.kel
console_window
console_wait_file asked.txt
kill "$KEL_PID"
console_wait_end

# quit/return
console_script quit.kel <<'K'
quit/return 3
K
console_start quit.kel
console_wait_end
[ "$STATUS" = 3 ] || fail "quit/return 3 ended with $STATUS"

# unview/all closes the script's windows and leaves the console; once the console's window is
# gone, prints go to standard output and the script's end ends the process
console_script unview.kel <<'K'
c: gui-console-ctx
reze/no-wait [title "Other" button "b"]
n: length? c/win/parent/pane
unview/all
write %unview.txt mold/flat reduce [n tail? c/win/parent/pane same? c/win first head c/win/parent/pane block? c/console/state]
unview/only c/win
print "to stdout"
K
console_start unview.kel
console_wait_end
[ "$STATUS" = 0 ] || fail "the unview script ended with $STATUS"
[ "$(cat "$gui_tmp/unview.txt")" = "[1 true true true]" ] || fail "unview/all: $(cat "$gui_tmp/unview.txt")"
grep -qx "to stdout" "$gui_tmp/out.txt" || fail "a print without the console's window: [$(cat "$gui_tmp/out.txt")]"

# the console's window closed while a question waits (here by a script window's timer): the
# question answers "quit", and the script goes on
console_script closed.kel <<'K'
reze/no-wait [
    title "Closer" base 10x10 rate 20 on-time [
        if gui-console-ctx/terminal/ask? [unview/only face/parent unview/only gui-console-ctx/win]
    ]
]
answer: ask "? "
write %answer.txt mold answer
K
console_start closed.kel
console_wait_end
[ "$STATUS" = 0 ] || fail "the script whose question lost its window ended with $STATUS"
[ "$(cat "$gui_tmp/answer.txt")" = '"quit"' ] || fail "a question whose window closed answered $(cat "$gui_tmp/answer.txt")"

# Ctrl-C halts an evaluation (here the script's loop, which lets the window show) and the cycle
# goes on; at the cycle's own prompt it ends the process with 130. A timer of the script's window
# reports the console's lines.
console_script loop.kel <<'K'
reze/no-wait [
    title "Timer" base 10x10 rate 20 on-time [
        write %lines.txt mold/flat gui-console-ctx/terminal/lines
    ]
]
print "looping"
forever [do-events/no-wait]
K
console_start loop.kel
console_window
wait_until "the loop's line" grep -q looping "$gui_tmp/lines.txt"
kill -INT "$KEL_PID"
wait_until "the halt" grep -q '(halted)' "$gui_tmp/lines.txt"
kill -INT "$KEL_PID"
console_wait_end
[ "$STATUS" = 130 ] || fail "Ctrl-C at the prompt ended with $STATUS"

gui_end
