#!/usr/bin/env bash
# Keys and the mouse through the engine's global event functions: Tab and Shift+Tab over three
# fields and a `next` option, Tab in areas, Enter, a radio group, typed "12" loaded as data 12, a
# drag within bounds dropped once, and a detect actor stopping a down event.
source "$(dirname "$0")/lib.sh"
gui_begin "$1" --wm
gui_run_bare <<'KEL'
Kel []
acts: object [
    on-change: func [f e] [print ["change" f/extra mold f/text mold f/data]]
    on-enter: func [f e] [print ["enter" f/extra]]
    on-click: func [f e] [print ["click" f/extra]]
    on-down: func [f e] [print ["down" f/extra]]
    on-drop: func [f e] [print ["drop" f/extra mold f/offset]]
]
fld: func [x o] [make face! [type: 'field offset: o size: 80x24 flags: 'focusable extra: x actors: acts]]
w: make face! [
    type: 'window text: "input" size: 400x300 offset: 100x100
    pane: reduce [
        f1: fld 'f1 10x10  f2: fld 'f2 100x10  f3: fld 'f3 190x10
        ar: make face! [type: 'area offset: 10x50 size: 120x60 extra: 'ar actors: acts]
        btn: make face! [type: 'button text: "OK" offset: 150x50 size: 60x30 extra: 'btn actors: acts]
        make face! [
            type: 'panel offset: 10x130 size: 200x40 extra: 'pan
            pane: reduce [
                r1: make face! [type: 'radio text: "a" offset: 0x0 size: 60x24 data: true extra: 'r1 actors: acts]
                r2: make face! [type: 'radio text: "b" offset: 80x0 size: 60x24 extra: 'r2 actors: acts]
            ]
        ]
        dr: make face! [
            type: 'base offset: 250x150 size: 30x30 color: 255.0.0 extra: 'dr actors: acts
            options: reduce ['drag-on 'down 'bounds make object! [min: 200x100 max: 300x200]]
        ]
        det: make face! [type: 'base offset: 300x50 size: 40x40 color: 0.0.255 extra: 'det actors: acts]
    ]
]
det/actors: object [on-down: func [f e] [print "det down"]]
w/actors: object [on-detect: func [f e] [if all [e/type = 'down same? e/face det] ['stop]]]
insert-event-func 'sel [
    if event/type = 'key-up [print ["sel" all [object? w/selected w/selected/extra]]]
    none
]
f1/options: reduce ['next f3]
reze/no-wait w
system/reze/capturing?: true
print "ready"
do-events
KEL
wait_line '^ready'
wait_window input
xdotool windowactivate --sync "$WID"
click() { xdotool mousemove --window "$WID" "$1" "$2" click 1; }
# typed "12" loads as 12
click 40 20
xdotool type --delay 30 12
wait_line '^change f1 "12" 12'
# Tab follows f1's next option to f3, then wraps round the window to f1
for want in f3 f1; do
  n=$(count_lines "^sel $want")
  xdotool key Tab
  wait_until "the focus on $want" lines_at_least "^sel $want" $((n + 1))
done
# Shift+Tab from f2 goes back to f1; from f1, the window's first face, it stays
# (each Shift+Tab has two key-ups: Tab's and Shift's)
click 130 20
wait_line '^down f2'
for from in f2 f1; do
  n=$(count_lines '^sel ')
  xdotool key shift+Tab
  wait_until "the key-ups of Shift+Tab from $from" lines_at_least '^sel ' $((n + 2))
  [ "$(tail -1 "$gui_tmp/out.txt")" = "sel f1" ] || fail "Shift+Tab from $from: $(tail -1 "$gui_tmp/out.txt")"
done
xdotool type x
wait_line '^change f1 "x" x'
# Enter in a field is enter
xdotool key Return
wait_line '^enter f1'
# an area not flagged focusable takes its Tab itself
click 50 80
xdotool key Tab
wait_line '^change ar "\^-" none'
# the radio group
click 100 142
wait_line '^change r2'
# a drag within its bounds, dropped once
xdotool mousemove --window "$WID" 265 165 mousedown 1
xdotool mousemove --window "$WID" 280 175
xdotool mousemove --window "$WID" 390 290
xdotool mouseup 1
wait_line '^drop dr 300x200'
# detect stops the down on det
click 320 70
click 170 62
wait_line '^click btn'
# Enter on the button is a click
xdotool key Return
wait_until "a second click" lines_at_least '^click btn' 2
[ "$(count_lines '^det down')" = 0 ] || fail "the down reached det through a detect stop"
[ "$(count_lines '^drop ')" = 1 ] || fail "more than one drop"
grep -q '^change r1' "$gui_tmp/out.txt" && fail "the other radio had a change event"
kill "$KEL_PID"
gui_end
