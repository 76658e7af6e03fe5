#!/usr/bin/env bash
# The input method of a base face: a plain key gives key-down then key; a composition (the
# toolkit's own method: Ctrl+Shift+U, hexadecimal digits, space) gives no key-down, `ime` events
# with the text composed so far, "" when it ends, and the committed character as one `key`.
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
export GTK_IM_MODULE=gtk-im-context-simple
gui_run <<'KEL'
caret: face [type: 'base offset: 20x10 size: 1x12 extra: 'caret]
b: face [type: 'base offset: 0x0 size: 200x100 color: 0.0.200 extra: 'b options: reduce [quote caret: caret]]
w: face [type: 'window text: "ime" offset: 0x0 size: 200x100 pane: reduce [b]]
view-face w
on-event: func [e] [
    if e/type = 'ime [print ["ime" mold e/picked]]
    none
]
print "shown"
p/do-event-loop false
KEL
wait_line '^shown'
wait_window ime
xdotool mousemove 100 50 click 1
wait_line '^event up none .* b'
xdotool key a
wait_line '^event key #"a" .* b'
grep -q '^event key-down #"A" .* b' "$gui_tmp/out.txt" || fail "a plain key gave no key-down"
n=$(count_lines '^event key-down #')
xdotool key ctrl+shift+u e 9
wait_line '^ime "ue9"$'
xdotool key space
wait_line '^event key #"é" .* b'
wait_line '^ime ""$'
grep -q '^ime "u"$' "$gui_tmp/out.txt" || fail "the composition's start gave no ime"
[ "$(count_lines '^event key-down #')" = "$n" ] || fail "a composed key gave key-down"
gui_end
