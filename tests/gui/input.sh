#!/usr/bin/env bash
# Keys and clicks as a person gives them: a `stop` answered to a key keeps its character out of a
# field; Ctrl+A; a tri-state check cycles unchecked, checked, indeterminate; a double click; keypad
# keys as digits and as movement keys; a button clicked with Ctrl held; the wheel; a menu bar
# item's `picked`; a context menu. The `window` of every event is the face of its window, a
# control's notifications included.
source "$(dirname "$0")/lib.sh"
gui_begin "$1" --wm
gui_run <<'KEL'
fld: face [type: 'field offset: 10x10 size: 150x30 text: "" extra: 'fld]
chk: face [type: 'check offset: 10x50 size: 150x30 text: "tri" flags: [tri-state] data: false extra: 'chk]
btn: face [type: 'button offset: 170x10 size: 100x30 text: "btn" extra: 'btn]
bas: face [type: 'base offset: 10x90 size: 100x60 color: 0.0.200 extra: 'bas
    menu: ["Red" red "Blue" blue]]
w: face [type: 'window text: "input" offset: 100x100 size: 300x200 extra: 'win
    menu: ["File" ["Open" open --- "Save" save] "Help" help]
    pane: reduce [fld chk bas btn]]
view-face w
on-event: func [e] [
    if all [e/type = 'key e/key = #"x"] [return 'stop]
    if e/type = 'change [print ["data" mold e/face/data "text" mold e/face/text]]
    if find [focus change] e/type [print ["window" e/type mold all [object? e/window e/window/extra]]]
    none
]
print "shown"
p/do-event-loop false
KEL
wait_line '^shown'
wait_window input
xdotool windowactivate --sync "$WID"
# the field: a, x (stopped), b
xdotool mousemove --window "$WID" 40 50 click 1
wait_line '^event down none .* fld'
xdotool type --delay 20 axb
wait_line '^event key-up #"B"'
grep -q 'text "ab"' "$gui_tmp/out.txt" || fail "the field did not keep x out"
grep -q 'text "axb"' "$gui_tmp/out.txt" && fail "x reached the field"
xdotool key ctrl+a
wait_line '^event key #"\^A" .*\[control\] fld'
# the check cycles
for want in true none false; do
  n=$(count_lines '^data ')
  xdotool mousemove --window "$WID" 30 88 click 1
  wait_until "a change of the check" lines_at_least '^data ' $((n + 1))
  tail -n 20 "$gui_tmp/out.txt" | grep '^data ' | tail -1 | grep -q "^data $want " || fail "the check's data is not $want"
done
# a double click on the base face: down, up, then down and dbl-click
xdotool mousemove --window "$WID" 50 160 click --repeat 2 --delay 80 1
wait_line '^event dbl-click none .* bas'
[ "$(count_lines '^event down none .* bas')" = 2 ] || fail "a double click's second press was more than the double click"
# a keypad key: its digit under number lock, else the movement key it bears (xdotool turns the
# number lock on for the digit and leaves it on)
xdotool key KP_1
wait_line '^event key #"1" '
grep -q '^event key-down #"1" ' "$gui_tmp/out.txt" || fail "the keypad's 1 gave no key-down #\"1\""
xdotool key Num_Lock KP_End
wait_line '^event key end '
grep -q '^event key-down end ' "$gui_tmp/out.txt" || fail "the keypad's End gave no key-down end"
# a key without a character: its `key` event picks the key's code (End 35, F2 113)
grep -q '^event key end .* 35$' "$gui_tmp/out.txt" || fail "the key event of End did not pick its key code"
xdotool key F2
wait_line '^event key F2 .* 113$'
# the window of a control's notification and of a window's own event
for t in focus change; do
  grep -q "^window $t win\$" "$gui_tmp/out.txt" || fail "a $t event's window is not the window's face"
done
grep -q '^window .* none$' "$gui_tmp/out.txt" && fail "an event had no window"
# the wheel, one notch each way
xdotool click 4
wait_line '^event wheel wheel .* bas 1\.0$'
xdotool click 5
wait_line '^event wheel wheel .* bas -1\.0$'
# the context menu of the base face, then its second item
xdotool click 3
wait_line '^event alt-down'
xdotool key Down Down Return
# the menu's offset is the point of the right press
at=$(grep -E '^event alt-down ' "$gui_tmp/out.txt" | tail -1 | grep -oE '\([0-9]+, [0-9]+\)' | sed 's/[()]/\\&/g')
wait_line "^event menu none $at \\[\\] bas blue\$"
# the menu bar: File, Open
xdotool key F10 Down Return
wait_line '^event menu none .* win open$'
# a button clicked with Ctrl held: the click carries the modifier
xdotool mousemove --window "$WID" 220 45 keydown ctrl click 1 keyup ctrl
wait_line '^event click none .* btn'
grep -q '^event click none .* \[control\] btn' "$gui_tmp/out.txt" || fail "the click lost the Ctrl held"
gui_end
