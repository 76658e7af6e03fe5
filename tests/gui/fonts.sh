#!/usr/bin/env bash
# Faces sharing one font change together when its size changes; para changes move text on the
# screen: `v-align` middle to top moves a text face's text up, `wrap?` false stops a base face
# wrapping.
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
gui_run <<'KEL'
shared: make object! [name: "DejaVu Sans" size: 8 style: none angle: 0 color: none anti-alias?: false shadow: none state: none parent: none]
para-of: func [spec] [make object! append [origin: none padding: none scroll: none align: none v-align: none wrap?: none parent: none] spec]
a: face [type: 'text offset: 10x10 size: 280x60 text: "MMMMMM" font: shared color: 255.255.255]
b: face [type: 'button offset: 10x80 size: 280x60 text: "MMMMMM" font: shared]
c: face [type: 'text offset: 310x10 size: 200x100 text: "up" color: 255.255.255 para: para-of [v-align: 'middle]]
d: face [type: 'base offset: 310x120 size: 100x100 text: "aaa bbb ccc ddd eee fff" color: 255.255.255 para: para-of [wrap?: true]]
w: face [type: 'window text: "fonts" offset: 0x0 size: 600x240 color: 255.255.255 pane: reduce [a b c d]]
view-face w
print ["parents" length? shared/parent]
print "before"
loop 6000 [if exists? %change [break] p/do-event-loop true wait 0.01]
shared/size: 30
p/update-font shared 1
update-facets a [font]
update-facets b [font]
c/para/v-align: 'top
p/update-para c 4
p/update-reze c
d/para/wrap?: false
p/update-para d 5
p/update-reze d
print "after"
p/do-event-loop false
KEL
wait_line '^before'
wait_window fonts
# the ink's box in a region of the screen: width height x y
ink() {
  import -window root "$gui_tmp/shot.png" || fail "no screenshot"
  convert "$gui_tmp/shot.png" -crop "$1" +repage -colorspace gray -threshold 50% -negate -format '%@' info: |
    sed 's/[x+]/ /g'
}
has_ink() { [ "$(ink "$1" | cut -d' ' -f1)" -gt 0 ]; }
wait_until "the window's text" has_ink 280x60+10+10
read -r aw _ _ _ < <(ink 280x60+10+10)
read -r bw _ _ _ < <(ink 260x50+20+85)
read -r _ _ _ cy < <(ink 200x100+310+10)
read -r _ dh _ _ < <(ink 100x100+310+120)
touch "$gui_tmp/change"
wait_line '^after'
for ((i = 0; i < 100; ++i)); do
  read -r aw2 _ _ _ < <(ink 280x60+10+10)
  (( aw2 > 2 * aw )) && break
  sleep 0.1
done
read -r bw2 _ _ _ < <(ink 260x50+20+85)
read -r _ _ _ cy2 < <(ink 200x100+310+10)
read -r _ dh2 _ _ < <(ink 100x100+310+120)
echo "text $aw -> $aw2, button $bw -> $bw2, middle $cy -> top $cy2, wrapped $dh -> unwrapped $dh2"
(( aw2 > 2 * aw )) || fail "the text face kept its font size"
(( bw2 > 2 * bw )) || fail "the button kept its font size"
(( cy > 30 && cy2 < 10 )) || fail "v-align top did not move the text up"
(( dh > 2 * dh2 )) || fail "wrap? false did not stop the wrapping"
grep -q '^parents 2$' "$gui_tmp/out.txt" || fail "the font's parent block"
gui_end
