#!/usr/bin/env bash
# toggle-GPU renews the drawing devices: every window paints itself again (a draw block changed
# in place, which asks for no paint itself, shows only then).
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
gui_run <<'KEL'
b: face [type: 'base offset: 0x0 size: 100x100 draw: [pen off fill-pen 255.0.0 box 0x0 100x100]]
w: face [type: 'window text: "graphics" offset: 0x0 size: 100x100 pane: reduce [b]]
view-face w
print "shown"
loop 6000 [if exists? %change [break] p/do-event-loop true wait 0.01]
b/draw/4: 0.0.255
loop 20 [p/do-event-loop true wait 0.01]
print "changed"
loop 6000 [if exists? %toggle [break] p/do-event-loop true wait 0.01]
print ["toggled" mold p/toggle-GPU]
p/do-event-loop false
KEL
wait_line '^shown'
wait_window graphics
wait_pixel 50 50 255 0 0
touch "$gui_tmp/change"
wait_line '^changed'
expect_pixel 50 50 255 0 0
touch "$gui_tmp/toggle"
wait_line '^toggled none$'
wait_pixel 50 50 0 0 255
gui_end
