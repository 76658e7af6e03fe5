#!/usr/bin/env bash
# Prints into the window console on screen: whole lines (taken without calling vprint while the
# terminal's methods are its own), prin, lines with breaks, empty and overlong lines, a full
# buffer and a lowered limit leave the terminal's fields (lines, rows, heights, flags, top,
# scroll-y, the counts, newline?, prin?, redraw-cnt, the scroller) exactly as the same prints
# through vprint do; a vprint the user put in its place is called for every print.
source "$(dirname "$0")/console-lib.sh"
CONSOLE_MOLD=mold/all/flat
console_begin "$1"

# the script: prints step by step, the fields after each; with OWN set, vprint is a wrapper
# around the terminal's own (so every print goes through vprint), and counts its calls
console_script prints.kel <<'KEL'
t: gui-console-ctx/terminal
painted: 0
p: :t/paint
t/paint: func [/dry] [either dry [p/dry] [painted: painted + 1 p]]
print "start"
loop 3000 [if painted > 0 [break] do-events/no-wait wait 0.01]
calls: 0
if get-env "OWN" [
    own: :t/vprint
    t/vprint: func [str [string!] lf? [logic!]] [calls: calls + 1 own str lf?]
]
sc: gui-console-ctx/scroller
snap: does [
    reduce [copy t/lines to block! t/nlines to block! t/heights to block! t/flags t/top t/scroll-y
        t/line-cnt t/screen-cnt t/newline? t/prin? t/redraw-cnt t/full? sc/position sc/max-size]
]
long: append/dup copy "" "wrap me " 40
steps: [
    [print "one"]
    [print "two"]
    [prin "a"]
    [print "b"]
    [print "x^/y"]
    [print ""]
    [print long]
    [print append/dup copy "" "z" 30 * system/console/size/x]
    [print [1 2 3]]
    [repeat i 45 [print ["line" i]]]
    [prin "c" prin "d"]
    [print "e"]
    [t/max-lines: 60  repeat i 30 [print i]]
    [repeat i 10 [print long]]
    [t/max-lines: 40  print "lowered"]
    [print "last"]
]
out: copy []
foreach s steps [do s  append/only out snap]
write %snaps.txt mold/all/flat out
write %calls.txt mold reduce [painted > 0 calls]
quit
KEL

console_start prints.kel
console_wait_end
[ "$STATUS" = 0 ] || fail "the script ended with $STATUS: $(cat "$gui_tmp/err.txt")"
mv "$gui_tmp/snaps.txt" "$gui_tmp/quick.txt"
[ "$(cat "$gui_tmp/calls.txt")" = "[true 0]" ] || fail "painted and calls without the wrapper: $(cat "$gui_tmp/calls.txt")"

OWN=1 console_start prints.kel
console_wait_end
[ "$STATUS" = 0 ] || fail "the script with its own vprint ended with $STATUS: $(cat "$gui_tmp/err.txt")"
cmp -s "$gui_tmp/quick.txt" "$gui_tmp/snaps.txt" ||
  fail "the fields differ: $(diff <(tr '[' '\n' <"$gui_tmp/quick.txt") <(tr '[' '\n' <"$gui_tmp/snaps.txt") | head -20)"
# every print reached the user's vprint: 9, 45, 3, 30, 10 and 2 prints or prins
[ "$(cat "$gui_tmp/calls.txt")" = "[true 99]" ] || fail "painted and calls of the user's vprint: $(cat "$gui_tmp/calls.txt"), want [true 99]"
gui_end
