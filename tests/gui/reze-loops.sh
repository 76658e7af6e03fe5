#!/usr/bin/env bash
# Event loops of the GUI engine: a blocking `reze` returns when its window is closed from
# outside while another window stays; a nested blocking `reze` ends only its own loop; on-close
# answering continue keeps the window; an actor's error is printed and the loop goes on. Also the
# screens: one screen face of the display's size, and their refresh by a scripted monitor list.
source "$(dirname "$0")/lib.sh"
gui_begin "$1" --wm
gui_run_bare <<'KEL'
Kel []
s: system/reze/screens
print ["screens" length? s mold s/1/size s/1/data mold s/1/offset]
other: reze/no-wait make face! [type: 'window text: "other" size: 100x60 offset: 400x400]
closes: 0
outer: make face! [
    type: 'window text: "outer" size: 200x100 offset: 100x100
    actors: object [
        on-close: func [face event] [
            closes: closes + 1
            print ["close" closes]
            if closes = 1 ['continue]
        ]
        on-key: func [face event] [
            switch event/key [
                #"e" [print "erring" 1 / 0]
                #"n" [
                    print "nested"
                    reze make face! [type: 'window text: "inner" size: 100x60 offset: 100x300]
                    print "inner returned"
                ]
            ]
        ]
    ]
]
print "outer opens"
reze outer
print ["outer returned" system/reze/platform/all-windows-closed? length? s/1/pane same? s/1/pane/1 other]
; the monitors as a script gives them: the same screen face, the windows moved from a gone one
fetch: :system/reze/platform/fetch-all-screens
mons: fetch
print ["monitor" mold mons/1/1 mold mons/1/2 mons/1/3 handle? mons/1/4]
first-screen: s/1
system/reze/platform/fetch-all-screens: func [] [append/only copy mons reduce [1280x0 640x480 1.0 none]]
system/reze/platform/refresh-screens
print ["two screens" length? s same? s/1 first-screen]
win: make face! [type: 'window text: "gone" parent: s/2]
append s/2/pane win
system/reze/platform/fetch-all-screens: :fetch
system/reze/platform/refresh-screens
print ["one screen" length? s same? s/1 first-screen same? win/parent s/1 length? s/1/pane]
KEL
wait_line '^screens 1 1280x1024 1.0 \(0, 0\)|^screens 1 1280x1024 1.0 0x0'
wait_line '^outer opens'
wait_window outer
xdotool windowactivate --sync "$WID"
xdotool key e
wait_line '^\*\*\* Math Error: attempt to divide by zero'
# a continue answered to close keeps the window
xdotool windowactivate --sync "$WID"
xdotool key alt+F4
wait_line '^close 1'
xdotool search --onlyvisible --name '^outer$' >/dev/null || fail "on-close continue did not keep the window"
# a nested blocking reze ends only its own loop
xdotool windowactivate --sync "$WID"
xdotool key n
wait_line '^nested'
wait_window inner
inner=$WID
xdotool windowactivate --sync "$inner"
xdotool key alt+F4
wait_line '^inner returned'
[ "$(count_lines '^outer returned')" = 0 ] || fail "the outer loop ended with the inner window"
# closing the outer window from outside ends its blocking reze, the other window staying
wait_window outer
xdotool windowactivate --sync "$WID"
xdotool key alt+F4
wait_line '^close 2'
wait_line '^outer returned false 1 true'
wait_line '^monitor'
wait_line '^two screens 2 true'
wait_line '^one screen 1 true true 2'
wait "$KEL_PID" || fail "kel ended with $?"
gui_end
