#!/usr/bin/env bash
# Views as they are made: a window of a negative size gets a content of 200x200; a vertical slider
# with data 0.25 and height 200 stands at 150 of its range, counted from the bottom; hiding a
# group box hides its frame; Ctrl-C (SIGINT) halts a script waiting in the event loop, which then
# ends with 130.
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
gui_run <<'KEL'
sl: face [type: 'slider offset: 10x10 size: 20x200 data: 0.25 extra: 'sl]
gb: face [type: 'group-box offset: 50x10 size: 100x100 text: "G" extra: 'gb]
w: face [type: 'window text: "creation" offset: 0x0 size: -10x-10 pane: reduce [sl gb]]
view-face w
on-event: func [e] [
    if all [e/type = 'key e/key = #"h"] [gb/visible?: false update-facets gb [visible?] print "hidden"]
    none
]
print "shown"
p/do-event-loop false
print "the loop ended"
KEL
wait_line '^shown'
wait_window creation
xdotool getwindowgeometry "$WID" | grep -q 'Geometry: 200x200' || fail "the window is not 200x200: $(xdotool getwindowgeometry "$WID")"
# the slider's fill runs from the bottom to its knob at 150
wait_pixel 27 185 53 132 228 30
pixel 27 120 | grep -q '^53 132 228$' && fail "the slider's fill reaches above its knob"
# the group box's frame, then hidden
background=$(pixel 180 60)
[ "$(pixel 50 60)" != "$background" ] || fail "the group box shows no frame"
xdotool key --window "$WID" h
wait_line '^hidden'
wait_pixel 50 60 $background 2
# Ctrl-C in the loop
kill -INT "$KEL_PID"
status=0
wait "$KEL_PID" || status=$?
[ "$status" = 130 ] || fail "kel ended with $status after SIGINT, not 130"
grep -q '^the loop ended' "$gui_tmp/out.txt" && fail "the script went on after the halt"
gui_end
