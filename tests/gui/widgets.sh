#!/usr/bin/env bash
# Widget content as a person meets it: a tab panel whose `select` answers `stop` keeps its tab for
# a click, a key and code, then changes when let; a button's image follows its state (normal,
# pointer over, pressed); the scroll bars a scroller! drives on a base face report their requests
# and end at max-size - page-size + 1; areas show only the bars their text needs; selecting the
# whole second line of "ab", LF, "cd" gives 4x5; a scroller face reports where it moved. Also
# the values the widgets leave in their faces at creation; keys sent by send-event-os reach a
# field, and clicks sent by it fire a button and toggle a check box unless `down` answers `stop`.
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
gui_run <<'KEL'
red: face [type: 'panel color: 200.0.0 extra: 'red]
green: face [type: 'panel color: 0.200.0 extra: 'green]
blue: face [type: 'panel color: 0.0.200 extra: 'blue]
tp: face [type: 'tab-panel offset: 10x10 size: 300x150 data: ["A" "B" "C"] selected: 7
    pane: reduce [red green blue] extra: 'tp]
sc: face [type: 'scroller offset: 10x170 size: 150x20 extra: 'sc]
bs: face [type: 'base offset: 330x10 size: 100x200 color: 250.250.0 flags: [scrollable] extra: 'bs]
ar: face [type: 'area offset: 10x200 size: 200x80 text: "ab^/cd" extra: 'ar]
long: append/dup copy "" "long " 40
ar2: face [type: 'area offset: 220x220 size: 200x60 text: long extra: 'ar2]
ar3: face [type: 'area offset: 440x220 size: 190x60 text: copy long extra: 'ar3
    para: make object! [origin: none padding: none scroll: none align: none v-align: none wrap?: true parent: none]]
tl: face [type: 'text-list offset: 450x10 size: 100x100 data: ["x" 1 "y"] extra: 'tl]
states: collect [foreach c [200.0.0 0.200.0 0.0.200 100.100.100] [keep make image! reduce [20x20 c]]]
btn: face [type: 'button offset: 560x10 size: 60x40 image: states extra: 'btn]
tp2: face [type: 'tab-panel offset: 0x0 size: 10x10 visible?: false data: ["A"] extra: 'tp2]
dd: face [type: 'drop-down offset: 0x0 size: 10x10 visible?: false data: ["x" "y"] selected: 2 text: "T" extra: 'dd]
fl: face [type: 'field offset: 220x170 size: 100x30 text: "" extra: 'fl]
sb: face [type: 'button offset: 560x60 size: 60x30 text: "sent" extra: 'sb]
ck: face [type: 'check offset: 560x100 size: 70x24 text: "c" data: false extra: 'ck]
cal: face [type: 'calendar offset: 0x0 size: 10x10 visible?: false data: 1-Jan-1500 extra: 'cal]
w: face [type: 'window text: "widgets" offset: 0x0 size: 640x300 pane: reduce [tp sc bs ar ar2 ar3 tl btn fl sb ck cal tp2 dd]]
view-face w
; a calendar's data that is no date is read back from the control, which holds no year before 1601
cal/data: none
update-facets cal [data]
; a drop-down's own text shows, whatever its selected says
dd/text: none
p/update-text dd
print ["made" tp/selected mold sc/selected mold sc/data tl/selected cal/data tp2/selected mold dd/text]
s: make object! [position: 1 page-size: 1 min-size: 1 max-size: 1 visible?: true vertical?: true parent: bs]
s/max-size: 200 s/page-size: 20
p/update-scroller s 3
veto: true
steps: [
    #"c" [tp/selected: 1 update-facets tp [selected] print ["code" tp/selected]]
    #"v" [veto: false]
    #"p" [print ["tab" tp/selected]]
    #"k" [
        send-event-os make event! [type: 'key face: fl key: #"z"] false
        send-event-os make event! [type: 'key face: fl key: #"y"] true
    ]
    #"m" [
        click: func [f at post] [
            reduce [send-event-os make event! compose [type: 'down face: (f) offset: (at)] post
                send-event-os make event! compose [type: 'up face: (f) offset: (at)] post]
        ]
        veto-down: true
        print ["vetoed" mold click sb 30x15 false]
        veto-down: false
        print ["clicked" mold click sb 30x15 false]
        print ["toggled" mold click ck 8x12 true]
        print ["moved" mold reduce [
            send-event-os make event! [type: 'over face: sb offset: 5x5] false
            send-event-os make event! [type: 'over face: sb offset: 5x5 flags: [away]] false
            send-event-os make event! [type: 'wheel face: ar3 offset: 20x20 picked: -2] false]]
    ]
]
veto-down: false
on-event: func [e /local step] [
    if all [veto e/type = 'select e/face = tp] [return 'stop]
    if all [veto-down e/type = 'down] [return 'stop]
    if all [e/type = 'change e/face = ck] [print ["check" mold ck/data]]
    if e/type = 'select [print ["selected" mold e/face/selected]]
    if all [e/type = 'change e/face = fl] [print ["field" mold fl/text]]
    if all [e/type = 'change e/face = sc] [print ["scroller" mold sc/data mold sc/selected]]
    if e/type = 'scroll [s/position: e/picked p/update-scroller s 0]
    if all [e/type = 'key step: select steps e/key] [do step print ["done" e/key]]
    none
]
print "shown"
p/do-event-loop false
KEL
wait_line '^shown'
grep -q '^made 3 10% 0\.0 -1 1-Jan-1601 1 "T"$' "$gui_tmp/out.txt" || fail "the widgets left other values at creation"
wait_window widgets
wait_pixel 160 100 0 0 200
# the button's image: normal, pointer over, pressed
expect_pixel 590 30 200 0 0
xdotool mousemove 590 30
wait_pixel 590 30 0 200 0
xdotool mousedown 1
wait_pixel 590 30 0 0 200
xdotool mouseup 1
wait_line '^event click none .* btn'
# a click on the first tab, Ctrl+PageUp and code, each refused by select
xdotool mousemove 45 28 click 1
wait_line '^event select none none \[\] tp 3$'
xdotool key ctrl+Page_Up
wait_line '^event key-up page-up .* tp'
[ "$(count_lines '^event select none none \[\] tp 3$')" = 2 ] || fail "Ctrl+PageUp reached no select"
xdotool key c
wait_line '^done c'
grep -q '^code 3$' "$gui_tmp/out.txt" || fail "a refused selection by code did not keep the tab"
[ "$(count_lines '^event change .* tp')" = 1 ] || fail "a refused tab changed"
expect_pixel 160 100 0 0 200
# let it: the click changes the tab
xdotool key v
wait_line '^done v'
xdotool mousemove 45 28 click 1
wait_line '^event change none none \[\] tp 1$'
wait_pixel 160 100 200 0 0
xdotool key p
wait_line '^tab 1$'
# keys sent to a field reach it as typed keys would, sent at once or posted
xdotool key k
wait_line '^field "zy"$'
grep -q '^field "z"$' "$gui_tmp/out.txt" || fail "the key sent at once did not reach the field first"
# clicks sent to a button fire it, unless its `down` is stopped; posted ones toggle a check box;
# moves, leaves and wheel turns sent reach their widgets
ar3_shot() { import -window root -crop 170x50+445+225 +repage "$gui_tmp/$1.png"; }
ar3_scrolled() {
  ar3_shot after
  [ "$(compare -metric AE -fuzz 10% "$gui_tmp/before.png" "$gui_tmp/after.png" null: 2>&1)" != 0 ]
}
ar3_shot before
xdotool key m
wait_line '^check true$'
wait_until "the area to scroll" ar3_scrolled
grep -q '^vetoed \[true true\]$' "$gui_tmp/out.txt" || fail "the vetoed click was not sent"
grep -q '^moved \[true true true\]$' "$gui_tmp/out.txt" || fail "a move, a leave or a wheel turn was not sent"
grep -q '^event wheel wheel [(]20, 20[)] .* ar3 -2\.0$' "$gui_tmp/out.txt" || fail "the sent wheel turn had other fields"
[ "$(count_lines '^event click .* sb')" = 1 ] || fail "the sent clicks fired the button other than once"
sed -n '/^vetoed/,/^clicked/p' "$gui_tmp/out.txt" | grep -q '^event click .* sb' || fail "the click not stopped did not fire, or the stopped one did"
sed -n '/^vetoed/,/^clicked/p' "$gui_tmp/out.txt" | grep -q '^event down none [(]30, 15[)] .* sb' || fail "the sent down had other fields"
# the scroller face moves by itself and reports its position over its range
xdotool mousemove 150 180 click 1
wait_line '^scroller 0\.[0-9]+ 10%$'
grep -q '^scroller 0\.0 ' "$gui_tmp/out.txt" && fail "a click on the scroller left it at 0"
# the face's bar: dragged up it asks for 1, dragged down it ends at 181
xdotool mousemove 424 200 mousedown 1 mousemove 424 100 mousemove 424 0 mouseup 1
wait_line '^event scroll track none \[\] bs 1$'
xdotool mousemove 424 20 mousedown 1 mousemove 424 100 mousemove 424 400 mouseup 1
wait_line '^event scroll track none \[\] bs 181$'
# area bars: none for short text, the horizontal one for a long line, none when it wraps
expect_pixel 110 276 255 255 255 12
expect_pixel 205 240 255 255 255 12
expect_pixel 415 240 255 255 255 12
pixel 320 276 | grep -qv '^255 255 255$' || fail "a long line shows no horizontal bar"
expect_pixel 530 276 255 255 255 12
# the whole second line of the area
xdotool mousemove 150 220 click 1 key shift+Home
wait_line '^selected 4x5$'
gui_end
