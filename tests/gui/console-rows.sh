#!/usr/bin/env bash
# The terminal's bookkeeping of rows as lines are added, grow, shrink and scroll, and as the
# oldest lines leave a full buffer (by the terminal's methods, with and without a scroller, with
# and without a selection): the same steps from the same start, once with
# the routines that do the work and once with the Kel code the methods fall back on, give the
# same fields after every step (top, scroll-y, the row counts, nlines, heights, the scroller's
# position and range, the line numbers kept, where the series stand). The text console is enough: the layout face measures without a display.
set -eu
kel=$(realpath "$1")
dir=$(mktemp -d /tmp/kel-console-rows.XXXXXX)
trap 'rm -rf "$dir"' EXIT
cat >"$dir/rows.kel" <<'KEL'
Kel []
t0: gui-console-ctx/terminal
sc: make object! [position: 1 max-size: 2 page-size: 5 parent: none vertical?: true]
fresh: func [scroller] [
    gui-console-ctx/scroller: scroller
    sc/position: 1 sc/max-size: 2
    t: make t0 [
        lines: make block! 40
        nlines: make vector! [integer! 32 0]
        heights: make vector! [integer! 32 0]
        flags: make vector! [integer! 32 0]
        selects: make block! 8
        max-lines: 12 full?: false top: 1 line-pos: 0 fresh-from: 1
        line-cnt: 0 screen-cnt: 0 screen-cnt-saved: 0 scroll-y: 0 line-h: 15 page-cnt: 5
        box: make t0/box [size: 130x400]
    ]
]
snap: does [
    reduce [t/top t/scroll-y t/line-cnt t/screen-cnt t/screen-cnt-saved to block! t/nlines
        to block! t/heights sc/position sc/max-size t/fresh-from t/line-pos copy t/selects
        index? t/lines index? t/nlines index? t/heights index? t/flags length? t/lines
        copy t/lines to block! t/flags t/full? t/last-changed?]
]
long: "a line long enough to wrap into rows"
longer: "a line long enough to wrap into three rows or more of text"
steps: [
    [t/add-line copy "one"]
    [t/add-line copy long]
    [append last t/lines " grown"  t/calc-top]
    [clear skip last t/lines 3  t/calc-top]
    [t/add-line copy "two"]
    [t/add-line copy longer]
    [t/add-line copy "three"]
    [t/add-line copy long]
    [t/scroll-lines 2]
    [t/scroll-lines -1]
    [t/scroll-lines 100]
    [t/scroll-lines -100]
    [t/scroll-lines 0]
    [t/scroll-lines/position 3 6]
    [t/reset-top]
    [loop 6 [t/add-line copy longer]]
    [t/add-line copy "four"]
    [t/calc-last-line false]
    [append last t/lines " and more of it to wrap"  t/calc-top]
    [clear skip last t/lines 2  t/calc-top]
    [t/scroll-lines 3]
    [t/scroll-lines -2]
    [t/scroll-lines/position -4 2]
    [t/reset-top]
    [t/fresh-from: 4 t/line-pos: 3 loop 3 [t/add-line copy "five"]]
    [append t/selects [5 2 7 4]  t/add-line copy long]
    [t/add-line copy "six"]
    [clear t/selects  loop 14 [t/add-line copy "seven"]]
    [append last t/lines " and more"  t/last-changed?: true  t/add-line copy "eight"]
    [t/max-lines: 9  t/add-line copy "nine"]
    [t/max-lines: 20  loop 12 [t/add-line copy long]]
]
run: func [scroller /local out] [
    fresh scroller
    out: copy []
    foreach s steps [
        do s
        append/only out snap
    ]
    out
]
names: [_calc-last-line _calc-top _reset-top _scroll-lines _drop-oldest _add-line]
routines: reduce [:_calc-last-line :_calc-top :_reset-top :_scroll-lines :_drop-oldest :_add-line]
failed: 0
check: func [a b what] [
    repeat i length? steps [
        unless a/:i = b/:i [
            failed: failed + 1
            print ["differ" what "after" mold steps/:i "routines" mold a/:i "code" mold b/:i]
        ]
    ]
]
; the routines did the work in most steps (else the comparison shows nothing)
done: 0
set names reduce [
    func [t n] [also r: _l t n if r [done: done + 1]]
    func [t s n] [also r: _c t s n if r [done: done + 1]]
    func [t s] [also r: _r t s if r [done: done + 1]]
    func [t s d p] [also r: _s t s d p if r [done: done + 1]]
    func [t] [also r: _d t if r [done: done + 1]]
    func [t s str] [also r: _a t s str if r = 1 [done: done + 1]]
]
set [_l _c _r _s _d _a] routines
with: run sc
without: run none
set names reduce [func [t n] [none] func [t s n] [false] func [t s] [false] func [t s d p] [false] func [t] [false] func [t s str] [0]]
check with run sc "with a scroller"
check without run none "without one"
print either all [failed = 0 done > 30] ["rows ok"] [rejoin ["rows failed " failed " done " done]]
KEL
out=$(cd "$dir" && "$kel" --cli rows.kel 2>"$dir/err.txt")
if [ "$out" != "rows ok" ]; then
  printf '%s\n' "$out"
  cat "$dir/err.txt"
  exit 1
fi
