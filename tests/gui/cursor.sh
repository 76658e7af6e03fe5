#!/usr/bin/env bash
# A face's `cursor:` option shows over the face and nowhere else, and goes when the option is
# taken out of its options (the server's own cursor under the pointer, read by cursor-name.py).
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
gui_run <<'KEL'
b: face [type: 'base offset: 0x0 size: 100x100 color: 255.255.255 options: [cursor: I-beam]]
w: face [type: 'window text: "cursor" offset: 0x0 size: 200x200 pane: reduce [b]]
view-face w
print "shown"
on-event: func [e] [
    if e/type = 'key [b/options: [] update-facets b [options] print "cleared"]
    none
]
p/do-event-loop false
KEL
wait_line '^shown'
wait_window cursor
cursor_is() { [ "$(python3 "$GUI_DIR/cursor-name.py")" = "$1" ]; }
xdotool mousemove 50 50
wait_until "the I-beam over the face" cursor_is text
xdotool mousemove 150 150
cursor_is - || fail "the face's cursor shows outside the face"
xdotool key a
wait_line '^cleared'
xdotool mousemove 50 50
cursor_is - || fail "the cursor stayed after the option was taken out ($(python3 "$GUI_DIR/cursor-name.py"))"
gui_end
