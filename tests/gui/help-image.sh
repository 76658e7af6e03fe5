#!/usr/bin/env bash
# help of an image while the GUI is up: the image is shown in a window of its own, nothing is
# written, and help returns once the window is closed; help-string does the same and returns an
# empty text. (Without a display, help describes the image in one line: tests/lang/help.ktr.)
source "$(dirname "$0")/lib.sh"
gui_begin "$1" --wm
gui_run_bare <<'KEL'
Kel []
img: make image! [40x30 255.0.0]
print "before"
help img
print "after help"
print ["help-string gave" mold help-string img]
KEL
red_middle() {
  import -window "$1" "$gui_tmp/win.png" &&
    [ "$(convert "$gui_tmp/win.png" -format '%[fx:int(255*p{w/2,h/2}.r)] %[fx:int(255*p{w/2,h/2}.g)] %[fx:int(255*p{w/2,h/2}.b)]' info:)" = "255 0 0" ]
}
wait_line '^before'
for round in help help-string; do
  wait_window 'Kel: untitled'
  # the middle of the window is the image's red (once it is painted)
  wait_until "the image in the window" red_middle "$WID"
  grep -q 'size:' "$gui_tmp/out.txt" && fail "help wrote the image's description"
  xdotool windowactivate --sync "$WID"
  xdotool key alt+F4
  if [ $round = help ]; then wait_line '^after help$'; fi
  wait_until "the window to go" bash -c "! xdotool search --onlyvisible --name '^Kel: untitled\$' | grep -qx $WID"
done
wait_line '^help-string gave ""$'
wait "$KEL_PID" || fail "kel ended with $?"
gui_end
