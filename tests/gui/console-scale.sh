#!/usr/bin/env bash
# The window console under GDK_SCALE=2: the same configured window is twice as many device pixels
# wide and high, and the console measures the same columns and rows (system/console/size) and the
# same face sizes as at scale 1.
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
[ "${geometry[1]}" = 400x300 ] || fail "the window at scale 1 is ${geometry[1]}"
[ "${geometry[2]}" = 800x600 ] || fail "the window at scale 2 is ${geometry[2]}"
case "${size[1]}" in "[0x0"* | "[1x1"*) fail "no console size: ${size[1]}" ;; esac
[ "${size[1]}" = "${size[2]}" ] || fail "scale 1 measures ${size[1]}, scale 2 ${size[2]}"

gui_end
