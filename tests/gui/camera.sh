#!/usr/bin/env bash
# The camera face on fake devices: their names in `data`, the first frame of device 1 (the
# pattern) in `image` and in the view, `image: none` giving a later frame, a device past the last
# raising cannot-open, a stalled device leaving `image` none after 3 seconds, destruction while
# frames arrive; and with no device at all, the message and every index refused.
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
export KEL_FAKE_CAMERA=2 KEL_FAKE_CAMERA_STALLED=2
gui_run <<'KEL'
turns: func [done [block!]] [loop 3000 [if do done [break] p/do-event-loop true wait 0.01]]
cam: face [type: 'camera offset: 0x0 size: 160x120 selected: 1 extra: 'cam]
w: face [type: 'window text: "camera" offset: 0x0 size: 160x120 pane: reduce [cam]]
view-face w
print ["data" mold cam/data]
turns [image? cam/image]
first-frame: cam/image
print ["pattern" first-frame/size pick first-frame 10x10 pick first-frame 30x10 pick first-frame 150x10]
n1: first pick first-frame 1x118
cam/image: none
update-facets cam [image]
n2: first pick cam/image 1x118
print ["later" n2 > n1 (pick cam/image 10x10)]
cam/selected: 3
e: try [update-facets cam [selected]]
print ["past" e/id e/arg1]
cam/selected: 2
update-facets cam [selected]
cam/image: none
t: now/precise
update-facets cam [image]
print ["stalled" mold cam/image (difference now/precise t) >= 0:0:3]
cam/selected: 1
update-facets cam [selected]
cam/image: none
turns [image? cam/image]
print "shown"
turns [exists? %destroy]
p/destroy-reze w false
loop 20 [p/do-event-loop true wait 0.01]
print ["destroyed" none? w/state]
turns [false]
KEL
wait_line '^shown'
wait_window camera
# the view paints the running device: white bar on the left, black on the right
wait_pixel 5 40 255 255 255
expect_pixel 155 40 0 0 0
expect_pixel 70 40 0 255 0
touch "$gui_tmp/destroy"
wait_line '^destroyed true$'
grep -q '^data \["Fake Camera 1" "Fake Camera 2"\]$' "$gui_tmp/out.txt" || fail "the device names"
grep -q '^pattern 160x120 255.255.255.0 255.255.0.0 0.0.0.0$' "$gui_tmp/out.txt" || fail "the pattern"
grep -q '^later true 255.255.255.0$' "$gui_tmp/out.txt" || fail "image: none gave no later frame"
grep -q '^past cannot-open 3$' "$gui_tmp/out.txt" || fail "device 3 of two"
grep -q '^stalled none true$' "$gui_tmp/out.txt" || fail "the stalled device"
kill "$KEL_PID"

# destroyed while frames come, then no devices at all
export KEL_FAKE_CAMERA=0
: >"$gui_tmp/out.txt"
gui_run <<'KEL'
cam: face [type: 'camera offset: 0x0 size: 160x120 data: [kept] extra: 'cam]
w: face [type: 'window text: "none" offset: 0x0 size: 160x120 pane: reduce [cam]]
view-face w
print ["untouched" mold cam/data]
cam/selected: 1
e: try [update-facets cam [selected]]
print ["refused" e/id e/arg1]
KEL
wait_line '^refused'
grep -q '^No video capture hardware$' "$gui_tmp/out.txt" || fail "no message without devices"
grep -q '^untouched \[kept\]$' "$gui_tmp/out.txt" || fail "data changed without devices"
grep -q '^refused cannot-open 1$' "$gui_tmp/out.txt" || fail "an index without devices"
gui_end
