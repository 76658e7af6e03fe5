#!/usr/bin/env bash
# The window console under GDK_SCALE=2: the same configured window is twice as many device pixels
# wide and high, and the console measures the same columns and rows (system/console/size) and the
# same face sizes as at scale 1; a click lands on the same character.
source "$(dirname "$0")/console-lib.sh"
console_begin "$1"

measure='c: gui-console-ctx reduce [system/console/size c/win/size c/console/size c/terminal/page-cnt]'
declare -A size geometry
for scale in 1 2; do
  mkdir -p "$(dirname "$CFG_FILE")"
  printf 'Kel []\nwin-pos: (10.0, 10.0)\nwin-size: 400x300\nmenu-bar?: false\n' >"$CFG_FILE"
  GDK_SCALE=$scale console_start
  console_window
  console_eval "$measure" "scale$scale.txt"
  size[$scale]=$REPLY
  geometry[$scale]=$(xdotool getwindowgeometry "$WID" | sed -n 's/.*Geometry: //p')
  xdotool key alt+F4
  console_wait_end
done

# A click on the edit line puts the caret on the same character at both scales: a script's
# console reports its metrics and caret at each tick; the click goes to the device pixel of the
# left part of column 7 (0-based, the prompt included), which is the caret position 4 of "abcdefgh".
console_script click.kel <<'K'
t: gui-console-ctx/terminal
insert-event-func 'report func [face event] [
    if all [event/type = 'time same? event/face gui-console-ctx/console] [
        write %state.txt form reduce [
            t/char-width t/line-h gui-console-ctx/console/size/y t/line-y t/pos t/line "end"
        ]
    ]
    none
]
print "ready"
K
# The timer rewrites state.txt on every tick (truncated, then written): the line that matched is
# kept in STATE rather than read again.
state_is() {
  local line
  line=$(cat "$gui_tmp/state.txt") && [[ $line =~ $1\ end$ ]] && STATE=$line
}
declare -A caret
for scale in 1 2; do
  printf 'Kel []\nwin-pos: (10.0, 10.0)\nwin-size: 400x300\nmenu-bar?: false\n' >"$CFG_FILE"
  rm -f "$gui_tmp/state.txt"
  GDK_SCALE=$scale console_start click.kel
  console_window
  console_activate
  xdotool type --delay 5 abcdefgh
  wait_until "the typed line at scale $scale" state_is ' 8 abcdefgh'
  read -r cw lh fh ly _ <<<"$STATE"
  wh=$(xdotool getwindowgeometry "$WID" | sed -nE 's/.*Geometry: [0-9]+x([0-9]+).*/\1/p')
  read -r x y <<<"$(awk -v s="$scale" -v cw="$cw" -v lh="$lh" -v fh="$fh" -v ly="$ly" -v wh="$wh" \
    'BEGIN { printf "%d %d", (3 + 7 * cw + 1) * s, (wh / s - fh + ly + lh / 2) * s }')"
  xdotool mousemove --window "$WID" "$x" "$y" click 1
  wait_until "the caret to move at scale $scale" state_is ' [0-7] abcdefgh'
  caret[$scale]=$(sed -E 's/.* ([0-9]+) abcdefgh end$/\1/' <<<"$STATE")
  kill "$KEL_PID"
  console_wait_end
done
[ "${caret[1]}" = 4 ] || fail "a click on column 7 at scale 1 puts the caret at ${caret[1]}"
[ "${caret[2]}" = 4 ] || fail "a click on column 7 at scale 2 puts the caret at ${caret[2]}"

[ "${geometry[1]}" = 400x300 ] || fail "the window at scale 1 is ${geometry[1]}"
[ "${geometry[2]}" = 800x600 ] || fail "the window at scale 2 is ${geometry[2]}"
case "${size[1]}" in "[0x0"* | "[1x1"*) fail "no console size: ${size[1]}" ;; esac
[ "${size[1]}" = "${size[2]}" ] || fail "scale 1 measures ${size[1]}, scale 2 ${size[2]}"

gui_end
