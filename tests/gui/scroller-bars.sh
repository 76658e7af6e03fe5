#!/usr/bin/env bash
# A scroller! object's bar on a face is upright only when its vertical? is true (none gives the
# bar across the bottom), and shown only while its visible? is true (none hides it).
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
gui_run <<'KEL'
bs: face [type: 'base offset: 0x0 size: 100x100 color: 250.250.0 flags: [scrollable]]
w: face [type: 'window text: "bars" offset: 0x0 size: 100x100 pane: reduce [bs]]
view-face w
s: make object! [position: 1 page-size: 20 min-size: 1 max-size: 200 visible?: true vertical?: none parent: bs]
p/update-scroller s 3
print "shown"
loop 6000 [if exists? %hide [break] p/do-event-loop true wait 0.01]
s/visible?: none
p/update-scroller s 4
print "hidden"
p/do-event-loop false
KEL
wait_line '^shown'
wait_window bars
pixel_is_not() { [ "$(pixel "$1" "$2")" != "$3" ]; }
wait_until "the bar across the bottom" pixel_is_not 50 96 "250 250 0"
expect_pixel 96 50 250 250 0
touch "$gui_tmp/hide"
wait_line '^hidden'
wait_pixel 50 96 250 250 0
gui_end
