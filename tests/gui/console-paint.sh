#!/usr/bin/env bash
# The window console's paint draws only what changed (the rest of its picture is kept and moved):
# after each step of prints, scrolls, selections, lines changed in place, a colour, a font and a
# width change, the screen as the console paints it equals the screen once the console has
# painted itself whole (KEL_FULL_PAINT set for that one paint), under GDK_SCALE 1 and 2. The paint
# lays out again only the lines that may have changed: after each step, every line on screen
# keeps the row count its text has when laid out afresh.
source "$(dirname "$0")/console-lib.sh"
console_begin "$1"
mkdir -p "$CFG_HOME/Kel-Console"
printf 'Kel []\nmenu-bar?: false\n' >"$CFG_FILE"
console_script paint.kel <<'KEL'
t: gui-console-ctx/terminal
c: gui-console-ctx/console
win: gui-console-ctx/win
; the first paint: the window is on screen
painted: 0
p: :t/paint
t/paint: func [/dry] [either dry [p/dry] [painted: painted + 1 p]]
print "start"
loop 3000 [if painted > 0 [break] do-events/no-wait wait 0.01]
; what the X server shows (the console window lies on the screen's top left)
shot: does [to image! system/reze/screens/1]
stale: copy []
; the toolkit takes in what the step changed, then the console paints: as it does (the kept
; picture, only what changed drawn), and then whole
check: func [name /local kept] [
    loop 10 [do-events/no-wait]
    t/refresh/force
    kept: shot
    set-env "KEL_FULL_PAINT" "1"
    t/refresh/force
    set-env "KEL_FULL_PAINT" none
    unless kept = shot [append stale name  save to file! rejoin [name ".png"] kept]
    rows-kept name
]
; the row count each line on screen holds against its text laid out now
rows-kept: func [name /local n] [
    n: t/top
    while [all [n <= length? t/lines n < (t/top + t/page-cnt)]] [
        set-quiet in t/box 'text pick t/lines n
        unless (pick t/nlines n) = rich-text/line-count? t/box [
            append stale rejoin [name ": rows of line " n]
        ]
        n: n + 1
    ]
]
wait-width: func [x] [loop 3000 [if c/size/x = x [break] do-events/no-wait wait 0.01]]
foreach [name code] [
    "lines" [repeat i 60 [print ["line" i]]]
    "one more" [print "one more"]
    "several" [print "different"  repeat i 7 [print i * 11]]
    "the same lines" [loop 25 [print "the same line"]]
    "up 5" [t/scroll-lines 5]
    "down 2" [t/scroll-lines -2]
    "a selection" [append clear t/selects reduce [(length? t/lines) - 20 2 (length? t/lines) - 18 4]]
    "up 3 over it" [t/scroll-lines 3]
    "selection gone" [clear t/selects]
    "to the end" [t/scroll-lines -1000]
    "a wrapped line" [print append/dup copy "" "w" 200  print "x"]
    "a line changed" [poke t/lines (length? t/lines) - 4 "changed in place"]
    "a partial print" [prin "part"  prin " and more"]
    "partial prints that wrap" [print ""  loop 3 [prin append/dup copy "" "wrap me " 15]  print ""  repeat i 3 [print i]]
    "a page up" [t/scroll-lines t/page-cnt]
    "to the top" [t/scroll-lines 100000]
    "a page down" [t/scroll-lines negate t/page-cnt]
    "a background" [poke t/theme/background 1 30.60.90  t/update-theme  print "on blue"]
    "text colour" [poke t/theme/foreground 1 250.250.200  t/update-theme  print "pale text"]
    "a font" [t/zoom make font! [name: "DejaVu Sans Mono" size: 13]  print "larger"]
    "narrower" [win/size: 420x480  wait-width 420  print "narrower"]
    "after the width" [repeat i 30 [print ["line" i]]  t/scroll-lines 7]
] [
    do code
    check name
]
write %stale.txt mold stale
quit
KEL
# at one and at two device pixels a face unit
for scale in 1 2; do
  rm -f "$gui_tmp/stale.txt"
  GDK_SCALE=$scale console_start paint.kel
  wait_until "the paint checks at scale $scale" test -s "$gui_tmp/stale.txt"
  stale=$(cat "$gui_tmp/stale.txt")
  [ "$stale" = "[]" ] || fail "at scale $scale, painted pictures differ from whole ones after: $stale"
  console_wait_end
  [ "$STATUS" = 0 ] || fail "kel ended with $STATUS at scale $scale"
done
gui_end
