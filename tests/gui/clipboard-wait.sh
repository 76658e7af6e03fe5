#!/usr/bin/env bash
# A clipboard read waits for the owner's answer in the toolkit's own loop: keys typed meanwhile,
# timer ticks and paints reach no handler until the read is over, and then come in order. The
# owner here is a second kel that answers only once the keys are typed.
source "$(dirname "$0")/lib.sh"
gui_begin "$1" --wm
# the owner: it takes the clipboard, then turns no loop (so answers nothing) until told to
slow_clipboard_owner "abc"
gui_run_bare <<'KEL'
Kel []
busy?: false
ticks: 0
; a handler run while the read waits is a fault
inside: func [what] [if busy? [print ["inside the read:" what]]]
b: make face! [
    type: 'base offset: 10x10 size: 100x100 color: 200.200.200 flags: 'focusable
    actors: object [
        on-key: func [f e] [
            inside 'key
            either e/key = #"^V" [
                print "reading"
                busy?: true
                got: read-clipboard
                busy?: false
                print ["pasted" mold got "ticks" ticks]
            ] [
                print ["key" mold e/key]
                if e/key = #"e" [quit]
            ]
        ]
        ; each tick repaints the face
        on-time: func [f e] [inside 'time ticks: ticks + 1 f/color: either odd? ticks [255.0.0] [0.0.255]]
        on-drawing: func [f e] [inside 'drawing]
    ]
]
w: make face! [type: 'window text: "reader" size: 200x200 offset: 100x100 pane: reduce [b]]
b/rate: 50
w/selected: b
reze/no-wait w
print "ready"
do-events
KEL
wait_line '^ready'
wait_window reader
xdotool windowactivate --sync "$WID"
xdotool key ctrl+v
wait_line '^reading'
xdotool type --delay 30 de
touch "$gui_tmp/owner/go"
wait_line '^key #"e"'
wait "$KEL_PID"
status=$?
[ "$status" = 0 ] || fail "the reader ended with $status"
grep -q '^inside the read' "$gui_tmp/out.txt" && fail "a handler ran while the read waited"
order=$(grep -E '^(pasted|key)' "$gui_tmp/out.txt" | sed 's/ ticks.*//' | tr '\n' '|')
[ "$order" = 'pasted "abc"|key #"d"|key #"e"|' ] || fail "order: $order"
gui_end
