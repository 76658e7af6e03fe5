#!/usr/bin/env bash
# The requesters as a person uses them: a path typed into the open dialog, a multiple choice of
# one file, a folder (its file! ends in "/") kept for the next one, the font requester accepted as
# it opens (the fixed font at 11 points), Escape (none) with a quit posted meanwhile left for the
# outer loop; a bad filter block raises its error before any dialog opens.
source "$(dirname "$0")/lib.sh"
gui_begin "$1" --wm
# the toolkit keeps its settings in memory (no session bus here)
export GSETTINGS_BACKEND=memory
mkdir -p "$gui_tmp/files/sub"
echo one >"$gui_tmp/files/one.txt"
echo two >"$gui_tmp/files/two.kel"
gui_run <<'KEL'
e: try [p/request-file none none ["Text" 12] false false]
print ["filter" e/id mold e/arg1]
print "ask typed"
print ["typed" mold p/request-file "Typed" none none false false]
print "ask multi"
print ["multi" mold p/request-file "Multi" %files/ ["Scripts" "*.kel;*.txt"] false true]
print "ask folder"
print ["folder" mold p/request-dir "Folder" %files/ none true false]
print ["kept" mold p/request-dir "Kept" %files/ none true false]
print "ask font"
f: p/request-font make object! [name: none size: none style: none] none true
print ["font" mold f/name f/size]
print "ask escape"
; a quit posted while the dialog is open stays pending for the loop that was running
view-face face [type: 'window text: "timer" offset: 300x300 size: 50x50 rate: 20]
on-event: func [e] [if all [e/type = 'time not value? 'posted] [posted: true p/exit-event-loop print "posted"] none]
print ["escape" mold p/request-file "Escape" none none true false]
on-event: none
p/do-event-loop false
print "done"
KEL
wait_line '^ask typed'
wait_window Typed
xdotool windowactivate --sync "$WID"
xdotool key ctrl+l
xdotool type --delay 20 "$gui_tmp/files/one.txt"
xdotool key Return
wait_line '^typed '
grep -q "^typed %$gui_tmp/files/one.txt\$" "$gui_tmp/out.txt" || fail "the typed path"
wait_window Multi
xdotool windowactivate --sync "$WID"
xdotool key ctrl+l
xdotool type --delay 20 "two.kel"
xdotool key Return
wait_line '^multi '
grep -q "^multi \[%$gui_tmp/files/two.kel\]\$" "$gui_tmp/out.txt" || fail "a multiple choice of one file"
wait_window Folder
xdotool windowactivate --sync "$WID"
xdotool key ctrl+l
xdotool type --delay 20 "$gui_tmp/files/sub/"
xdotool key Return
wait_line '^folder '
grep -q "^folder %$gui_tmp/files/sub/\$" "$gui_tmp/out.txt" || fail "the folder"
# kept: the next one opens where the last one ended, whatever its own folder
wait_window Kept
xdotool windowactivate --sync "$WID"
xdotool key Return
wait_line '^kept '
grep -q "^kept %$gui_tmp/files/sub/\$" "$gui_tmp/out.txt" || fail "the kept folder"
wait_window "Select Font"
xdotool windowactivate --sync "$WID"
xdotool key Return
wait_line '^font '
grep -q '^font "DejaVu Sans Mono" 11$' "$gui_tmp/out.txt" || fail "the font requester"
wait_window Escape
wait_line '^posted'
xdotool search --onlyvisible --name '^Escape$' >/dev/null || fail "a posted quit closed the dialog"
xdotool windowactivate --sync "$WID"
xdotool key Escape
wait_line '^done'
grep -q '^escape none$' "$gui_tmp/out.txt" || fail "Escape"
grep -q '^filter invalid-arg 12$' "$gui_tmp/out.txt" || fail "the filter error"
gui_end
