#!/usr/bin/env bash
# A window's own events under a window manager: `close` answered with `stop` ends the window's
# loop, any other answer keeps the window open; minimizing gives `minimize` and no `move`,
# restoring gives `restore`; moving by a script gives `move` with the new offset in the face.
source "$(dirname "$0")/lib.sh"
gui_begin "$1" --wm
gui_run <<'KEL'
w: face [type: 'window text: "windows" offset: 100x100 size: 200x100 extra: 'win]
view-face w
closes: 0
on-event: func [e] [
    if e/type = 'close [
        closes: closes + 1
        print ["closes" closes]
        if closes = 2 [return 'stop]
    ]
    if e/type = 'minimize [print ["offset" mold w/offset]]
    none
]
print "shown"
p/do-event-loop false
print ["loop ended" mold w/offset mold w/size]
p/destroy-reze w false
print ["destroyed" mold w/state]
KEL
wait_line '^shown'
wait_window windows
wait_line '^event move none \(100, 100\)'
xdotool windowactivate --sync "$WID"
# minimize and restore
moves=$(count_lines '^event move ')
xdotool windowminimize --sync "$WID"
wait_line '^event minimize none'
xdotool windowactivate --sync "$WID"
wait_line '^event restore none'
[ "$(count_lines '^event move ')" = "$moves" ] || fail "minimizing or restoring moved the window"
# close without stop: the window stays
xdotool windowactivate --sync "$WID"
xdotool key alt+F4
wait_line '^closes 1'
xdotool search --onlyvisible --name '^windows$' >/dev/null || fail "the window went on a close answered with none"
# close with stop: the loop ends
xdotool windowactivate --sync "$WID"
xdotool key alt+F4
wait_line '^loop ended \(100, 100\) 200x100'
wait_line '^destroyed none'
wait_until "the window to go" bash -c "! xdotool search --onlyvisible --name '^windows\$'"
wait "$KEL_PID" || fail "kel ended with $?"
gui_end
