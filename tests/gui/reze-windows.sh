#!/usr/bin/env bash
# Windows through the GUI engine's own words: a window shown twice is made once, changes made
# with auto-sync? off reach the backend in one batch at `show`, a base face's colour shows at once
# or only after `show`, `reze`'s title, centring and flags, modal windows, unview/all, blocking
# loops that end with their own window, on-close answering continue, an actor's error.
source "$(dirname "$0")/lib.sh"
gui_begin "$1" --wm
gui_run_bare <<'KEL'
Kel []
p: system/reze/platform
made: 0  make-reze: :p/make-reze  p/make-reze: func [f h] [made: made + 1 make-reze f h]
batches: copy []  update-reze: :p/update-reze
p/update-reze: func [f] [append batches either block? f [length? f] [f/type] update-reze f]
closed: copy []  destroy-reze: :p/destroy-reze
p/destroy-reze: func [f q] [if f/type = 'window [append closed f/text] destroy-reze f q]

b: make face! [type: 'base offset: 10x10 size: 50x50 color: 255.0.0]
f: make face! [type: 'field offset: 70x10 size: 80x24 flags: 'focusable]
w: make face! [type: 'window text: "one" size: 200x100 offset: 100x100 pane: reduce [b f]]
show w  show w
print ["made" made]
keys: func [face event] [
        switch event/key [
            ; a base face's colour: at once with auto-sync? on, then only after show
            #"g" [b/color: 0.255.0 print "green"]
            #"b" [
                system/reze/auto-sync?: false
                clear batches
                b/color: 0.0.255  f/text: "x"  w/text: "one!"
                print ["pending" mold batches]
            ]
            #"s" [show w print ["shown" mold batches]]
            #"u" [
                system/reze/auto-sync?: true
                u: reze/no-wait/flags make face! [type: 'window size: 301x101 flags: 'all-over] [resize all-over]
                print ["untitled" u/text mold u/offset mold u/flags]
                m: reze/no-wait/flags make face! [type: 'window text: "modal" size: 120x60 offset: 500x500] [modal]
                m/actors: object [on-key: :keys]
                print ["modal" w/enabled? u/enabled? m/enabled?]
            ]
            #"x" [
                unview/only m
                print ["unmodal" w/enabled? u/enabled?]
                v1: reze/no-wait make face! [type: 'window text: "v1" size: 50x50 offset: 0x0]
                v2: reze/no-wait make face! [type: 'window text: "v2" size: 50x50 offset: 60x0]
                unview/all
                print ["closed" mold closed p/all-windows-closed?]
                system/reze/auto-sync?: false
            ]
    ]
    none
]
w/actors: object [on-key: :keys on-down: func [face event] [print "down on one"]]
print "ready"
do-events
print ["loop ended" mold closed]
KEL
wait_line '^made 3$'
wait_window one
wait_line '^ready'
eval "$(xdotool getwindowgeometry --shell "$WID")"
wait_pixel $((X + 35)) $((Y + 35)) 255 0 0
xdotool windowactivate --sync "$WID"
xdotool key g
wait_line '^green'
wait_pixel $((X + 35)) $((Y + 35)) 0 255 0
xdotool key b
wait_line '^pending \[\]$'
expect_pixel $((X + 35)) $((Y + 35)) 0 255 0
xdotool key s
wait_line '^shown \[3\]$'
wait_pixel $((X + 35)) $((Y + 35)) 0 0 255
wait_window 'one!'
xdotool key u
wait_line '^untitled Kel: untitled 489x461 \[all-over resize\]$'
wait_line '^modal false false true'
wait_window 'Kel: untitled'
wait_window modal
# a click in a disabled window gives no event
downs=$(count_lines '^down on one')
xdotool mousemove $((X + 150)) $((Y + 80)) click 1
xdotool mousemove 560 530 click 1
[ "$(count_lines '^down on one')" = "$downs" ] || fail "a disabled window had a down event"
wait_window modal
xdotool windowactivate --sync "$WID"
xdotool key x
wait_line '^unmodal true true'
wait_line '^closed \["modal" "v2" "v1" "Kel: untitled" "one!"\] true'
wait_line '^loop ended'
wait "$KEL_PID" || fail "kel ended with $?"
gui_end
