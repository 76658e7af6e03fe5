#!/usr/bin/env bash
# The window console's mouse and clipboard, at the console's own character width and row height:
# a click selects nothing; a drag selects, Ctrl+C copies it; the context menu's Copy and Paste;
# the right button in mouse-paste mode; lines pasted with CR LF run one by one, the last stays
# typed; keys typed while a paste waits for a slow clipboard land after it; a drag held above the
# face scrolls until the pointer comes back; a hidden answer shows as "*", and neither the
# history, the configuration file nor the clipboard get it.
source "$(dirname "$0")/console-lib.sh"
CONSOLE_MOLD=mold/all/flat
console_begin "$1"

# the clipboard's text (a reader that gets no answer gives up), set by xclip; waits on it
clip() { timeout 10 xclip -o -selection clipboard 2>/dev/null; }
clip_holds() { [ "$(clip)" = "$1" ]; }
set_clip() {
  printf '%b' "$1" | xclip -i -selection clipboard >/dev/null 2>&1
  wait_until "the clipboard" clip_holds "$(printf '%b' "$1")"
}
clip_is() { wait_until "the clipboard to hold [$1]" clip_holds "$1"; }

# The state of the terminal, written at each tick of the console's timer.
console_script start.kel <<'K'
t: gui-console-ctx/terminal
ticks: 0
insert-event-func 'report func [face event] [
    if all [event/type = 'time same? event/face gui-console-ctx/console] [
        ticks: ticks + 1
        write %state.txt mold/flat reduce [
            'ticks ticks 'top t/top 'scrolling t/scrolling 'ask t/ask? 'line t/line 'sel t/selects
            'line-y t/line-y 'tail copy skip tail t/lines -5
        ]
    ]
    none
]
print "hello world"
K
console_start start.kel
console_window
console_activate
# the state as last written whole (a read may meet the timer writing it)
state() {
  local s i
  for ((i = 0; i < 100; ++i)); do
    s=$(cat "$gui_tmp/state.txt" 2>/dev/null)
    [[ $s == *"]]" ]] && break
    sleep 0.02
  done
  printf '%s' "$s"
}
state_has() { state | grep -Fq -- "$1"; }
wait_state() { wait_until "the state [$1]" state_has "$1"; }
ticks() { state | sed -E 's/.*ticks ([0-9]+).*/\1/'; }

# metrics: character width, row height, the face's height and the row of "hello world"; the
# face's top in the window (below the menu bar, when there is one)
console_eval 'reduce [t/char-width t/line-h gui-console-ctx/console/size/y index? find t/lines "hello world"]' metrics.txt
read -r CW LH FH HELLO <<<"$(tr -d '[]' <<<"$REPLY")"
WH=$(xdotool getwindowgeometry "$WID" | sed -nE 's/.*Geometry: [0-9]+x([0-9]+).*/\1/p')
TOP=$((WH - FH))
# the window point just right of the left edge of column c (0-based), and the middle of buffer
# row r (1-based) while nothing is scrolled
px() { awk -v c="$1" -v w="$CW" 'BEGIN { printf "%d", 3 + c * w + 1 }'; }
py() { echo $((TOP + ($1 - 1) * LH + LH / 2)); }
drag() { xdotool mousemove --window "$WID" "$1" "$2" mousedown 1 mousemove --window "$WID" "$3" "$4" mouseup 1; }
y=$(py "$HELLO")

# a click selects nothing: Ctrl+C then copies the input
set_clip zzz
xdotool type --delay 5 abc
xdotool mousemove --window "$WID" "$(px 7)" "$y" click 1
xdotool key ctrl+c
clip_is abc
# a drag over "world"
drag "$(px 6)" "$y" "$(px 11)" "$y"
xdotool key ctrl+c
clip_is world

# the context menu: Copy, then Paste into the input
set_clip zzz
xdotool mousemove --window "$WID" 100 100 click 3
xdotool key Down Return
clip_is world
xdotool mousemove --window "$WID" 100 100 click 3
xdotool key Down Down Return
wait_state 'line "abcworld"'

# mouse-paste mode: the right button copies a selection (and drops it), or else pastes
xdotool key ctrl+k
console_type "gui-console-ctx/cfg/mouse-paste?: 'true  gui-console-ctx/toggle-mouse-mode"
wait_state 'line ""'
drag "$(px 6)" "$y" "$(px 9)" "$y"
xdotool click 3
clip_is wor
wait_state 'sel []'
xdotool click 3
wait_state 'line "wor"'
xdotool key ctrl+k

# three lines with CR LF: the first two run, the third stays typed
set_clip 'print 10 + 1\r\nprint 20 + 2\r\nprint 30 + 3'
xdotool key ctrl+v
wait_state 'line "print 30 + 3" sel [] line-y'
wait_state 'tail [">> print 10 + 1" "11" ">> print 20 + 2" "22" ">> print 30 + 3"]'
xdotool key ctrl+k

# keys typed while a paste waits for its clipboard land after it: the owner, another kel, answers
# only once they are typed
slow_clipboard_owner "pasted"
xdotool key ctrl+v
xdotool type --delay 20 123
touch "$gui_tmp/owner/go"
wait_state 'line "pasted123"'
xdotool key ctrl+k

# a drag held above the face scrolls a row each tick until the pointer comes back
top_now() { state | sed -nE 's/.* top ([0-9]+) .*/\1/p'; }
top_at_most() { [ "$(top_now)" -le "$1" ]; }
ticks_at_least() { [ "$(ticks)" -ge "$1" ]; }
console_type 'loop 60 [print "x"]'
wait_state '"x" ">> "]'
t0=$(top_now)
xdotool mousemove --window "$WID" "$(px 3)" $((TOP + 5 * LH + LH / 2)) mousedown 1
xdotool mousemove --window "$WID" "$(px 3)" -40
wait_state 'scrolling 1'
wait_until "the view to scroll on (from top $t0)" top_at_most $((t0 - 4))
xdotool mousemove --window "$WID" "$(px 3)" $((TOP + 5 * LH + LH / 2))
wait_state 'scrolling 0'
t1=$(top_now) n=$(ticks)
wait_until "five ticks" ticks_at_least $((n + 5))
[ "$(top_now)" = "$t1" ] || fail "the view scrolled on after the pointer came back: $t1, then $(top_now)"
xdotool mouseup 1

# a hidden answer: painted as "*" (as the printed line above it), copied as painted, Ctrl+C
# without a selection copies nothing; the history and the saved configuration never see it
console_type 'print "pw: ****"'
console_type 'x: ask/hide "pw: "'
wait_state '"pw: "]'
set_clip zzz
xdotool type --delay 5 abc
wait_state 'line "abc"'
xdotool key ctrl+c
xdotool type d
wait_state 'line "abcd"'
[ "$(clip)" = zzz ] || fail "Ctrl+C copied a hidden answer: $(clip)"
ly=$(state | sed -nE 's/.* line-y ([0-9]+) .*/\1/p')
w=$(awk -v w="$CW" 'BEGIN { printf "%d", 3 + 8 * w - 1 }')
console_shot hidden
convert "$gui_tmp/hidden.png" -crop "${w}x$LH+0+$((TOP + ly))" +repage "$gui_tmp/typed.png"
convert "$gui_tmp/hidden.png" -crop "${w}x$LH+0+$((TOP + ly - 2 * LH))" +repage "$gui_tmp/printed.png"
diff=$(compare -metric AE -fuzz 10% "$gui_tmp/typed.png" "$gui_tmp/printed.png" null: 2>&1)
[ "$diff" = 0 ] || fail "the hidden answer is not painted as \"pw: ****\" ($diff pixels differ)"
drag "$(px 4)" $((TOP + ly + LH / 2)) "$(px 8)" $((TOP + ly + LH / 2))
xdotool key ctrl+c
clip_is '****'
xdotool key Return
console_eval 'reduce [x find system/console/history x]' hidden.txt
[ "$REPLY" = '["abcd" #(none)]' ] || fail "after the hidden answer: $REPLY"
console_type quit
console_wait_end
[ -s "$CFG_FILE" ] || fail "no configuration saved"
! grep -q abcd "$CFG_FILE" || fail "the configuration holds the hidden answer: $(grep abcd "$CFG_FILE")"

gui_end
