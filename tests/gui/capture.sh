#!/usr/bin/env bash
# Faces captured into images: the screen (against the X server's own screenshot), a base face of
# a window never shown, a window covered by another (its own content, not what covers it), a
# button (also right after a resize, before the next frame), and faces without a view (none).
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
gui_run <<'KEL'
under: face [type: 'window text: "under" offset: 0x0 size: 120x100 pane: reduce [
    face [type: 'panel offset: 0x0 size: 120x100 color: 255.0.0 pane: reduce [
        face [type: 'panel offset: 20x20 size: 40x30 color: 0.255.0]
    ]]
    btn: face [type: 'button offset: 60x60 size: 50x30 text: "b"]
]]
over: face [type: 'window text: "over" offset: 0x0 size: 200x150 pane: reduce [
    face [type: 'panel offset: 0x0 size: 200x150 color: 0.0.255]
]]
view-face under
view-face over
hidden: face [type: 'window text: "hidden" size: 100x100 pane: reduce [
    hb: face [type: 'base offset: 0x0 size: 30x20 color: 0.0.255 draw: [pen off fill-pen 255.0.0 box 10x0 20x20]]
]]
show-face hidden p/make-null-handle
print "shown"
loop 6000 [if exists? %go [break] p/do-event-loop true wait 0.01]
img: to image! under
print ["covered" img/size pick img 5x5 pick img 30x30]
img: to image! btn
print ["button" img/size/x]
; captured at once after a change that awaits the next layout: drawn at its new size
btn/size: 90x40 btn/text: "longer" update-facets btn [size text]
img: to image! btn
print ["resized" img/size]
img: to image! hb
print ["hidden" img/size pick img 3x3 pick img 15x3]
print ["viewless" none? to image! face [type: 'button size: 10x10] none? to image! face [type: 'base size: 5x5]]
save %screen.png to image! system/reze/screens/1
print "captured"
p/do-event-loop false
KEL
wait_line '^shown'
wait_window over
# the window on top covers the other one on the screen
wait_pixel 100 80 0 0 255
import -window root "$gui_tmp/root.png"
touch "$gui_tmp/go"
wait_line '^captured'
grep -q '^covered 120x100 255.0.0.0 0.255.0.0$' "$gui_tmp/out.txt" || fail "the covered window"
grep -q "^button 50$" "$gui_tmp/out.txt" || fail "the button"
grep -q "^resized 90x40$" "$gui_tmp/out.txt" || fail "the button captured right after a resize"
grep -q '^hidden 30x20 0.0.255.0 255.0.0.0$' "$gui_tmp/out.txt" || fail "the hidden base face"
grep -q '^viewless true true$' "$gui_tmp/out.txt" || fail "a face without a view gave an image"
[ "$(identify -format '%wx%h' "$gui_tmp/screen.png")" = 1280x1024 ] || fail "the screen's size"
diff=$(compare -metric AE -fuzz 2% "$gui_tmp/screen.png" "$gui_tmp/root.png" null: 2>&1)
[ "$diff" = 0 ] || fail "the screen differs from the X server's screenshot in $diff pixels"
gui_end
