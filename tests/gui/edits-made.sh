#!/usr/bin/env bash
# Fields, areas and text lists as they are made: framed unless their flags hold no-border (on a
# red window the left edge of each shows its frame, or its white); an area shows the selection
# its `selected` names.
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
gui_run <<'KEL'
f1: face [type: 'field offset: 10x10 size: 100x24 text: "framed"]
f2: face [type: 'field offset: 10x40 size: 100x24 text: "bare" flags: [no-border]]
a1: face [type: 'area offset: 120x10 size: 100x50 text: "framed"]
a2: face [type: 'area offset: 120x70 size: 100x50 text: "bare" flags: [no-border]]
l1: face [type: 'text-list offset: 230x10 size: 80x50 data: ["framed"]]
l2: face [type: 'text-list offset: 230x70 size: 80x50 data: ["bare"] flags: 'no-border]
a3: face [type: 'area offset: 10x70 size: 100x50 text: "ab^/cd" selected: 4x5]
w: face [type: 'window text: "borders" offset: 0x0 size: 320x130 color: 200.0.0 pane: reduce [f1 f2 a1 a2 l1 l2 a3]]
view-face w
print "shown"
p/do-event-loop false
KEL
wait_line '^shown'
wait_window borders
wait_pixel 170 100 255 255 255
read -r r g _ < <(pixel 10 22)
(( (r < 150 || g > 50) && (r < 240 || g < 240) )) || fail "the field has no frame"
expect_pixel 10 52 255 255 255
expect_pixel 120 30 205 199 194 12
expect_pixel 120 90 255 255 255
expect_pixel 230 30 205 199 194 12
expect_pixel 230 90 255 255 255
# the second line of the third area, "cd", on the selection's colour
read -r r _ b < <(pixel 16 93)
(( b > r + 60 )) || fail "the area's selection at creation is not shown"
gui_end
