#!/usr/bin/env bash
# Base faces paint their draw block in face units, over their colour; a face without a colour
# shows the panel through what it does not draw; the drawing event draws on the same paint
# (draw-face), and a Draw error while painting is printed, not raised; a rich-text face's para
# places its text in its box.
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
gui_run <<'KEL'
on-event: func [event] [
    if all [event/type = 'drawing event/face/extra = 'late] [
        p/draw-face event/face [pen off fill-pen 255.0.0 box 20x0 40x20]
    ]
    none
]
w: face [type: 'window text: "drawing" offset: 0x0 size: 300x120 pane: reduce [
    face [type: 'panel offset: 0x0 size: 300x120 color: 0.128.0 pane: reduce [
        face [type: 'base offset: 10x10 size: 100x100 color: 255.255.255
              draw: [pen off fill-pen 0.0.255 box 10x10 50x50]]
        face [type: 'base offset: 120x10 size: 40x40 extra: 'late
              draw: [pen off fill-pen 255.255.0 box 0x0 20x20]]
        face [type: 'base offset: 170x10 size: 40x40 color: 255.255.255 draw: [line 1x1]]
        face [type: 'rich-text offset: 220x10 size: 60x60 color: 255.255.0 text: "ab"
              font: make font! [name: "DejaVu Sans Mono" size: 10 color: 255.0.0]
              para: make para! [align: 'right v-align: 'bottom wrap?: false]]
    ]]
]]
view-face w
print "shown"
; a base face of a window that is never shown, captured with its colour and drawing
hidden: face [type: 'window text: "hidden" size: 100x100 pane: reduce [
    b: face [type: 'base offset: 0x0 size: 30x20 color: 0.0.255 draw: [pen off fill-pen 255.0.0 box 10x0 20x20]]
    t1: face [type: 'base offset: 0x30 size: 60x40 color: 255.255.255 text: "W"
              font: make font! [name: "DejaVu Sans" size: 14 color: 0.0.0]]
    t2: face [type: 'base offset: 0x30 size: 60x40 color: 255.255.255 text: "W"
              font: make font! [name: "DejaVu Sans" size: 14 color: 0.0.0]
              para: make para! [align: 'right v-align: 'bottom]]
]]
show-face hidden p/make-null-handle
img: to image! b
print ["captured" img/size pick img 3x3 pick img 15x3 pick img 25x3]
print ["unshown" not to image! face [type: 'base size: 5x5]]
; captured text is placed by the para: none gives the upper left, right and bottom the lower right
ink-box: func [img /local x0 y0 x1 y1] [
    x0: y0: 1000 x1: y1: 0
    repeat y img/size/y [repeat x img/size/x [
        if 128 > first pick img as-pair x y [x0: min x0 x y0: min y0 y x1: max x1 x y1: max y1 y]
    ]]
    reduce [x0 y0 x1 y1]
]
print ["ink" ink-box to image! t1 ink-box to image! t2]
; text measures as it does without a display (tests/lang/text.ktr has the same numbers)
mono: make object! [name: "DejaVu Sans Mono" size: 10 style: none]
print ["measured" p/size-text face [type: 'text text: "abc^/de" font: mono] none]
rt: face [type: 'rich-text size: 200x100 text: "one^/two^/three" font: mono]
print ["metrics" p/text-box-metrics rt none 3 p/text-box-metrics rt 6x5 1 p/text-box-metrics rt 6x5 5]
p/do-event-loop false
KEL
wait_line '^shown'
wait_window drawing
wait_pixel 30 30 0 0 255
expect_pixel 15 15 255 255 255
expect_pixel 125 15 255 255 0
expect_pixel 145 15 255 0 0
expect_pixel 125 45 0 128 0
expect_pixel 190 30 255 255 255
wait_line 'DRAW - invalid input at'
# a rich-text face placed by its para: its colour fills its whole box, its text in the lower right
expect_pixel 221 11 255 255 0
ink() {
  import -window root "$gui_tmp/shot.png" || fail "no screenshot"
  convert "$gui_tmp/shot.png" -crop "$1" +repage -colorspace gray -threshold 50% -negate -format '%@' info: 2>/dev/null |
    sed 's/[x+]/ /g'
}
read -r lw lh _ _ < <(ink 30x30+250+40)
read -r tw _ _ _ < <(ink 30x30+220+10)
[ "$lw" -gt 5 ] && [ "$lh" -gt 5 ] || fail "no text in the lower right of the rich-text face ($lw x $lh)"
[ "$tw" -le 1 ] || fail "text in the upper left of the rich-text face ($tw)"
wait_line '^captured'
grep -q '^captured 30x20 0.0.255.0 255.0.0.0 0.0.255.0$' "$gui_tmp/out.txt" || fail "the captured base face"
grep -q '^unshown true$' "$gui_tmp/out.txt" || fail "a face without a view gave an image"
read -r _ ax0 ay0 ax1 ay1 bx0 by0 bx1 by1 < <(grep '^ink ' "$gui_tmp/out.txt")
[ "$ax0" -le 8 ] && [ "$ay0" -le 12 ] && [ "$ax1" -le 30 ] ||
  fail "captured text without a para is not in the upper left ($ax0 $ay0 $ax1 $ay1)"
[ "$bx0" -ge 30 ] && [ "$bx1" -ge 52 ] && [ "$by1" -ge 30 ] && [ "$by0" -ge 12 ] ||
  fail "captured text with a right, bottom para is not in the lower right ($bx0 $by0 $bx1 $by1)"
grep -q '^measured (24.08203, 31.04102)$' "$gui_tmp/out.txt" || fail "size-text differs from text mode"
grep -q '^metrics (40.13672, 46.56152) 2 1$' "$gui_tmp/out.txt" || fail "text-box-metrics differ from text mode"

gui_end
