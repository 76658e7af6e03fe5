#!/usr/bin/env bash
# Faces taken out of a pane and put back: the removed one leaves its place to the panel's colour,
# the inserted one shows again; a moved face paints at its new offset; a timer ticks; an update
# that fails on a bad rate keeps its change flags for the next update.
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
gui_run <<'KEL'
red: face [type: 'base offset: 10x10 size: 40x40 color: 200.0.0 extra: 'red]
blue: face [type: 'base offset: 60x10 size: 40x40 color: 0.0.200 extra: 'blue]
pan: face [type: 'panel offset: 0x0 size: 200x100 color: 0.128.0 pane: reduce [blue red] extra: 'pan]
rt: face [type: 'rich-text offset: 150x0 size: 40x40 handles: reduce [1 false] extra: 'rt]
rt2: face [type: 'rich-text offset: 150x50 size: 40x40 handles: reduce [false 1] extra: 'rt2]
w: face [type: 'window text: "panes" offset: 0x0 size: 200x100 pane: reduce [pan rt rt2]]
view-face w
ticks: 0
; each step runs when its key is pressed in the window
steps: [
    #"r" [
        p/on-change-facet pan 'pane at pan/pane 2 'remove none 1 1
        remove at pan/pane 2
        print ["removed" red/visible? length? pan/pane]
    ]
    #"i" [
        insert at pan/pane 2 red
        p/on-change-facet pan 'pane at pan/pane 2 'inserted red 1 1
        print ["inserted" red/visible? length? pan/pane]
    ]
    #"m" [
        blue/offset: 120x50
        update-facets blue [offset]
        print "moved"
    ]
    #"t" [
        blue/rate: 50
        update-facets blue [rate]
    ]
    #"s" [
        print ["sent" send-event-os make event! [type: 'down face: red offset: 5x6 flags: [control]] false]
        print ["posted" send-event-os make event! [type: 'key-down face: red key: #"q"] true]
        print ["not sent" send-event-os make event! [type: 'down] false
            send-event-os make event! [type: 'close face: red] false]
    ]
    #"h" [
        update-facets rt [text]
        update-facets rt2 [text]
        print ["handles" mold rt/handles mold rt2/handles]
    ]
    #"b" [
        blue/rate: -1
        blue/state/2: shift/left 1 16
        print ["update" mold try [p/update-reze blue] "flags" blue/state/2]
        blue/rate: none
        p/update-reze blue
        print ["flags" blue/state/2]
    ]
]
on-event: func [e /local step] [
    if e/type = 'time [
        ticks: ticks + 1
        if ticks = 3 [print "three ticks" blue/rate: none update-facets blue [rate]]
    ]
    if all [e/type = 'key step: select steps e/key] [do step print ["done" e/key]]
    none
]
print "shown"
p/do-event-loop false
KEL
wait_line '^shown'
wait_window panes
wait_pixel 30 30 200 0 0
expect_pixel 80 30 0 0 200
step() {
  xdotool key --window "$WID" "$1"
  wait_line "^done $2"
}
step r r
grep -q '^removed false 1' "$gui_tmp/out.txt" || fail "the removed face is still visible"
wait_pixel 30 30 0 128 0
step i i
grep -q '^inserted true 2' "$gui_tmp/out.txt" || fail "the inserted face is not visible"
wait_pixel 30 30 200 0 0
step m m
wait_pixel 140 70 0 0 200
expect_pixel 80 30 0 128 0
step t t
wait_line '^three ticks'
step s s
grep -q '^sent true' "$gui_tmp/out.txt" || fail "send-event-os did not answer true"
grep -q '^event down none (5, 6) \[down control\] red none' "$gui_tmp/out.txt" || fail "no down sent to red"
grep -q '^not sent false false' "$gui_tmp/out.txt" || fail "send-event-os sent what it cannot"
wait_line '^event key-down #"Q" .* red 81'
step h h
grep -q '^handles \[1 true\] \[false 1\]' "$gui_tmp/out.txt" || fail "a rich-text update marked the wrong handles"
step b b
grep -q "id: 'bad-rate" "$gui_tmp/out.txt" || fail "a bad rate raised no bad-rate"
grep -q '^\] flags 65536' "$gui_tmp/out.txt" || fail "a failed update lost its change flags"
grep -q '^flags 0' "$gui_tmp/out.txt" || fail "the next update did not apply the kept flags"
gui_end
