#!/usr/bin/env bash
# Views of layouts as they are painted, probed on the screen (the window at 0x0, no frame):
# a panel holding widgets paints its own rectangle only, and leaves its parent's backdrop and
# the faces beside it as they are.
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
gui_run_bare <<'KEL'
Kel [title: "vid views"]
win: layout [
    title "views" backdrop 200.220.240
    at 160x100 panel 80x50 255.0.0 [text "P" 0.255.0] b: base 40x40
]
win/offset: 0x0
reze/no-wait win
print ["shown" b/offset + 20x20]
do-events
KEL
wait_line '^shown'
read -r _ base <<<"$(grep '^shown' "$gui_tmp/out.txt")"
wait_pixel "${base%x*}" "${base#*x}" 128 128 128
expect_pixel 100 60 200 220 240     # the backdrop between the base and the panel
expect_pixel 165 145 255 0 0        # the panel's own colour
expect_pixel 230 105 255 0 0
gui_end
