#!/usr/bin/env bash
# At 144 DPI (scale 1.5): the monitors are listed in pixels with their scale, the screen size and
# the screen faces are in face units (1280x1024 pixels are 853x682), the scroll bars' size is in
# the metrics; a face offset of 10 is pixel 15, and a click at pixel 31 of a face reads 20.666...
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
export GDK_DPI_SCALE=1.5
gui_run <<'KEL'
print ["monitors" mold p/fetch-all-screens]
print ["screen" mold p/get-screen-size 0 mold system/reze/metrics/screen-size system/reze/metrics/dpi]
print ["faces" mold collect [foreach s system/reze/screens [keep s/offset keep s/size keep s/data]]]
bar: select system/reze/metrics/misc 'scroller
print ["scroller" all [pair? bar bar/x > 0 bar/y > 0]]
bas: face [type: 'base offset: 10x10 size: 40x40 color: 0.0.200 extra: 'bas]
w: face [type: 'window text: "dpi" offset: 0x0 size: 100x100 pane: reduce [bas]]
view-face w
print "shown"
p/do-event-loop false
KEL
wait_line '^shown'
expect_line '^monitors \[\[0x0 1280x1024 1\.5 handle!\]\]$' "the monitors are not in pixels"
expect_line '^screen 853x682 853x682 144$' "the screen size is not in face units"
expect_line '^faces \[0x0 853x682 1\.5\]$' "the screen face is not the monitor in face units"
expect_line '^scroller true$' "no scroll bar size in the metrics"
wait_window dpi
wait_pixel 15 15 0 0 200
[ "$(pixel 14 14)" = "0 0 200" ] && fail "the base face begins before pixel 15"
xdotool mousemove --window "$WID" 46 46 click 1
wait_line '^event down none \(20\.666'
gui_end
