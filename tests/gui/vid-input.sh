#!/usr/bin/env bash
# A window described in the layout dialect, used as a person would: a click on a button runs its
# block, Enter in a field runs its on-enter actor, a focused field takes typed text at once, a
# disabled button ignores clicks, a hidden face is not drawn, and a loose face dragged past its
# parent's edge stays inside it.
source "$(dirname "$0")/lib.sh"
gui_begin "$1" --wm
gui_run_bare <<'KEL'
Kel [title: "vid input"]
win: layout [
    title "vid input" backdrop 200.220.240
    button "Go" [print "clicked Go"]
    f: field 120 focus on-enter [print ["entered" mold face/text]]
    button "Off" disabled [print "clicked Off"]
    return
    base 60x60 0.0.255 hidden
    p: panel 200x100 0.200.0 [at 0x0 lb: base 30x30 200.0.0 loose]
    on-drop [print ["dropped" lb/offset]]
]
lb/actors: make lb/actors [on-drop: func [face event] [print ["dropped" face/offset]]]
print ["offsets" win/pane/1/offset win/pane/4/offset p/offset]
reze/no-wait win
print "shown"
do-events
KEL
wait_line '^shown'
wait_window 'vid input'
xdotool windowactivate --sync "$WID"
read -r _ go _ hidden panel <<<"$(grep '^offsets' "$gui_tmp/out.txt" | tr x ' ')"
# the field has the focus without a click; Enter runs its actor
xdotool type --delay 30 'abc'
xdotool key Return
wait_line '^entered "abc"'
# a click on the button runs its block, on the disabled one nothing
xdotool mousemove --window "$WID" 130 20 click 1
xdotool mousemove --window "$WID" 30 20 click 1
wait_line '^clicked Go'
grep -q 'clicked Off' "$gui_tmp/out.txt" && fail "the disabled button ran its block"
# the hidden face leaves the backdrop
import -window "$WID" "$gui_tmp/win.png"
cp "$gui_tmp/win.png" "${KEL_GUI_SHOTS:-/tmp}/vid-input.png" 2>/dev/null || true
got=$(convert "$gui_tmp/win.png" -format '%[fx:int(255*p{40,80}.r)] %[fx:int(255*p{40,80}.g)] %[fx:int(255*p{40,80}.b)]' info:)
[ "$got" = "200 220 240" ] || fail "the hidden face is drawn: [$got]"
# the loose face, dragged far right and down, stops at the panel's far corner
read -r px py <<<"$(grep '^offsets' "$gui_tmp/out.txt" | sed 's/.* \([0-9]*\)x\([0-9]*\)$/\1 \2/')"
xdotool mousemove --window "$WID" $((px + 15)) $((py + 15)) mousedown 1
for step in 40 80 160 320 400; do xdotool mousemove --window "$WID" $((px + 15 + step)) $((py + 15 + step)); done
xdotool mouseup 1
wait_line '^dropped'
grep -q '^dropped 170x70$' "$gui_tmp/out.txt" || fail "the loose face left its parent: $(grep '^dropped' "$gui_tmp/out.txt")"
gui_end
