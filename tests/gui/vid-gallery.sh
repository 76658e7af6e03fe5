#!/usr/bin/env bash
# Windows described in the layout dialect as they are drawn: a gallery of the styles, probed for
# the base's grey, the image's white, the backdrop and the white tab-panel page (its screenshot
# is kept as vid-gallery.png in the test's working folder), its camera showing a fake device's
# picture, and the gallery captured by `to image!` against its screenshot; and two buttons
# "Cancel" "OK", which the window rules draw as "OK" "Cancel" would be.
source "$(dirname "$0")/lib.sh"
gui_begin "$1" --wm
export KEL_FAKE_CAMERA=1
gui_run_bare <<'KEL'
Kel [title: "vid gallery"]
win: layout [
    title "gallery" backdrop 200.220.240
    gb: base 40x40 button "Button" text "Text" field "Field" area 80x40 "Area"
    return
    rich-text 120x30 data [b "Rich" /b " " 255.0.0 ["red"]] toggle "Toggle" check "Check"
    radio "Radio" progress 60x16 50%
    return
    slider 80x23 cam: camera 40x40 calendar text-list 60x60 data ["a" "b"]
    return
    drop-list 80x23 data ["x" "y"] drop-down 80x23 data ["x"] h1 "H1" h5 "H5" box 20x20
    im: image 30x30
    return
    panel 80x50 [base 20x20 0.0.200] group-box 80x60 "G" [base 20x20 0.0.200]
    tp: tab-panel 150x80 ["One" [base 20x20 0.0.200] "Two" [base 20x20 200.0.0]]
]
print ["probes" gb/offset + 20x20 im/offset + 15x15 as-pair win/size/x - 3 3 tp/offset + tp/size - 12x12]
print ["camera" cam/offset]
pair: func [title spec] [
    w: layout append reduce ['title title] spec
    w/offset: 800x100 + as-pair 0 100 * length? system/reze/screens/1/pane
    reze/no-wait w
]
pair "pair A" [button "OK" button "Cancel"]
pair "pair B" [button "Cancel" button "OK"]
system/reze/VID/GUI-rules/active?: false
pair "pair C" [button "Cancel" button "OK"]
reze/no-wait win
cam/selected: 1
print "shown"
loop 6000 [if exists? %go [break] do-events/no-wait wait 0.01]
save %window.png to image! win
print "captured"
do-events
KEL
wait_line '^shown'
wait_window gallery
gallery=$WID
shot() { import -window "$1" "$gui_tmp/$2.png" || fail "no screenshot of $2"; }
px() { convert "$gui_tmp/$1.png" -format "%[fx:int(255*p{$2,$3}.r)] %[fx:int(255*p{$2,$3}.g)] %[fx:int(255*p{$2,$3}.b)]" info:; }
near() {   # near <name> <x> <y> <r> <g> <b>: the pixel within 8 per channel
  local got r g b
  got=$(px "$1" "$2" "$3")
  read -r r g b <<<"$got"
  (( r >= $4 - 8 && r <= $4 + 8 && g >= $5 - 8 && g <= $5 + 8 && b >= $6 - 8 && b <= $6 + 8 )) ||
    fail "pixel $2,$3 of $1 is [$got], want [$4 $5 $6]"
}
read -r _ base image backdrop page <<<"$(grep '^probes' "$gui_tmp/out.txt")"
# the window paints when it paints: wait for the base's grey, then take the whole shot
wait_until "the gallery painted" bash -c "import -window $gallery '$gui_tmp/g.png' && \
  [ \"\$(convert '$gui_tmp/g.png' -format '%[fx:int(255*p{${base%x*},${base#*x}}.b)]' info:)\" -le 140 ]"
# the camera runs fake device 1, selected once the window was shown: its 160x120 frame fits the
# 40x40 face as 40x30, centred, eight upright bars 5 pixels wide (white yellow cyan green magenta
# red blue black) over a grey band 2 pixels high
read -r _ camera <<<"$(grep '^camera' "$gui_tmp/out.txt")"
cx=${camera%x*} cy=${camera#*x}
wait_until "the camera's picture" bash -c "import -window $gallery '$gui_tmp/g.png' && \
  [ \"\$(convert '$gui_tmp/g.png' -format '%[fx:int(255*(p{$((cx + 17)),$((cy + 15))}.g-p{$((cx + 17)),$((cy + 15))}.r))]' info:)\" -ge 200 ]"
shot "$gallery" gallery
cp "$gui_tmp/gallery.png" vid-gallery.png 2>/dev/null || true
near gallery "${base%x*}" "${base#*x}" 128 128 128
near gallery "${image%x*}" "${image#*x}" 255 255 255
near gallery "${backdrop%x*}" "${backdrop#*x}" 200 220 240
near gallery "${page%x*}" "${page#*x}" 255 255 255
near gallery $((cx + 2)) $((cy + 15)) 255 255 255
near gallery $((cx + 17)) $((cy + 15)) 0 255 0
near gallery $((cx + 27)) $((cy + 15)) 255 0 0
near gallery $((cx + 32)) $((cy + 15)) 0 0 255
# the window captured by the script matches its client area on the screen; what may differ is
# the camera's grey band, whose shade is the frame's number (40x2 pixels, 40x3 blended), and a
# blinking text caret (2x20 at most)
touch "$gui_tmp/go"
wait_line '^captured'
shot "$gallery" after
cp "$gui_tmp/window.png" vid-gallery-window.png 2>/dev/null || true
size() { identify -format '%wx%h' "$gui_tmp/$1.png"; }
[ "$(size window)" = "$(size after)" ] || fail "the captured window is $(size window), on screen $(size after)"
diff=$(compare -metric AE -fuzz 3% "$gui_tmp/window.png" "$gui_tmp/after.png" null: 2>&1)
[[ $diff =~ ^[0-9]+$ ]] && (( diff <= 160 )) || fail "the captured window differs from the screen in $diff pixels"
# "Cancel" "OK" is drawn as "OK" "Cancel"; without the rules it is not
for t in A B C; do wait_window "pair $t"; shot "$WID" "pair$t"; done
ae() { compare -metric AE -fuzz 10% "$gui_tmp/$1.png" "$gui_tmp/$2.png" null: 2>&1 | cut -d' ' -f1; }
[ "$(ae pairA pairB)" = 0 ] || fail "Cancel OK differs from OK Cancel by $(ae pairA pairB) pixels"
[ "$(ae pairA pairC)" != 0 ] || fail "without the rules Cancel OK still looks like OK Cancel"
gui_end
