#!/usr/bin/env bash
# A window's panel paints its colour; a base face without a colour shows the panel's through it,
# one with a colour paints its own; a window given a negative width is 200 wide.
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
gui_run <<'KEL'
w: face [type: 'window text: "colours" offset: 0x0 size: -5x100 pane: reduce [
    face [type: 'panel offset: 0x0 size: 300x100 color: 0.128.0 pane: reduce [
        face [type: 'base offset: 10x10 size: 40x40]
        face [type: 'base offset: 60x10 size: 40x40 color: 200.0.0]
    ]]
]]
view-face w
print "shown"
p/do-event-loop false
KEL
wait_line '^shown'
wait_window colours
wait_pixel 5 5 0 128 0
expect_pixel 30 30 0 128 0
expect_pixel 80 30 200 0 0
read -r _ _ width _ < <(xwininfo -id "$WID" | awk '/Width:/ {print "w h", $2, "x"}')
[ "$width" = 200 ] || fail "the window is $width wide, want 200"
gui_end
