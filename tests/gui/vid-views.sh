#!/usr/bin/env bash
# Views of layouts as they are painted, probed on the screen (the window at 0x0, no frame):
# a panel holding widgets paints its own rectangle only, and leaves its parent's backdrop and
# the faces beside it as they are; widgets that would want more room than their face gives (an
# entry's least width) keep to their face, so a large-font text after them shows; a rich text
# shows its style runs' colours; a group-box given its window's backdrop by the rules still shows
# its frame and title; a drop-down with no text given shows the item its `select` names.
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
gui_run_bare <<'KEL'
Kel [title: "vid views"]
win: layout [
    title "views" backdrop 200.220.240
    at 160x200 panel 80x50 255.0.0 [text "P" 0.255.0] b: base 40x40
    return
    f: field 80x23 "F" d: drop-down 80x23 data ["x"] s: drop-down 80x23 data ["one" "two"] select 2
    h: h1 "H1"
    return
    r: rich-text 300x40 font-size 24 data [255.0.0 ["red red"] " " 0.0.255 ["blue blue"]]
    return
    g: group-box 100x60 "G"
]
win/offset: 0x0
reze/no-wait win
print ["shown" b/offset + 20x20 f/offset + 85x12 d/offset + 85x12 h/offset as-pair h/size/x h/size/y as-pair r/offset/x r/offset/y r/size]
print ["box" round g/offset/x round g/offset/y g/size g/color]
system/reze/platform/update-text s
print ["selected" s/offset + 4x4 mold s/text]
do-events
KEL
wait_line '^shown'
read -r _ base field drop h1 h1size rich richsize <<<"$(grep '^shown' "$gui_tmp/out.txt")"
wait_pixel "${base%x*}" "${base#*x}" 128 128 128
expect_pixel 70 30 200 220 240      # the backdrop between the base and the panel
expect_pixel 165 245 255 0 0        # the panel's own colour
expect_pixel 230 205 255 0 0
expect_pixel "${field%x*}" "${field#*x}" 200 220 240    # beside the field and the drop-down
expect_pixel "${drop%x*}" "${drop#*x}" 200 220 240
# the large text's darkest pixel within its face is its glyphs' dark grey
darkest=$(convert "$gui_tmp/shot.png" -crop "${h1size}+${h1%x*}+${h1#*x}" -format '%[fx:int(255*minima.r)]' info:)
(( darkest < 100 )) || fail "the h1 text does not show: its darkest pixel is $darkest"
# the selected item in the drop-down's edit part: its text, and its glyphs on the screen
wait_line '^selected'
read -r _ selat seltext <<<"$(grep '^selected' "$gui_tmp/out.txt")"
[ "$seltext" = '"two"' ] || fail "the drop-down's edit part holds $seltext"
darkest=$(convert "$gui_tmp/shot.png" -crop "36x15+${selat%x*}+${selat#*x}" -format '%[fx:int(255*minima.r)]' info:)
(( darkest < 100 )) || fail "the drop-down shows no item: its darkest pixel is $darkest"
# the pixels of each run's colour (within 8 per channel) in the rich text
colour_count() {
  convert "$gui_tmp/shot.png" -crop "${richsize}+${rich%x*}+${rich#*x}" +repage -fuzz 3% \
    -fill white +opaque "$1" -fill black -opaque "$1" -format '%[fx:int(w*h*(1-mean))]' info:
}
for c in red blue; do
  n=$(colour_count "$c")
  (( n > 50 )) || fail "the rich text shows $n pixels of its $c run"
done
# the group-box has the backdrop's colour, and its frame line and title lie over it
read -r _ gboxx gboxy gboxsize gboxcolor <<<"$(grep '^box' "$gui_tmp/out.txt")"
[ "$gboxcolor" = 200.220.240 ] || fail "the group-box's colour is $gboxcolor"
framed=$(convert "$gui_tmp/shot.png" -crop "${gboxsize}+${gboxx%.*}+${gboxy%.*}" +repage -fuzz 3% \
  -fill white +opaque 'rgb(200,220,240)' -fill black -opaque 'rgb(200,220,240)' \
  -format '%[fx:int(w*h*mean)]' info:)
(( framed > 100 )) || fail "the group-box shows $framed pixels of its frame and title"
gui_end
