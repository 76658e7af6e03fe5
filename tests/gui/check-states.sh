#!/usr/bin/env bash
# The state a button shows from its `data`: none unchecked, a logic as it is, any other value
# checked; three states only for a check box with `tri-state` (a toggle with the flag and none
# shows released, and a click presses it). Each face is captured beside one whose state is plain.
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
gui_run <<'KEL'
pair-of: func [type a b /local x y] [
    x: face compose [type: (to lit-word! type) offset: 10x10 size: 80x24 text: "s"]
    y: face compose [type: (to lit-word! type) offset: 10x40 size: 80x24 text: "s"]
    x/data: a y/data: b
    reduce [x y]
]
cases: reduce [
    "radio other" pair-of 'radio 5 true
    "radio none" pair-of 'radio none false
    "toggle other" pair-of 'toggle 'on true
]
append cases reduce ["toggle tri-state" t: pair-of 'toggle none false]
t/1/flags: [tri-state]
append cases reduce ["check tri-state" c: pair-of 'check none true]
c/1/flags: [tri-state]
foreach [name faces] cases [
    w: face [type: 'window text: name offset: 0x0 size: 100x80 pane: faces]
    view-face w
    loop 50 [p/do-event-loop true wait 0.02]
    a: to image! faces/1 b: to image! faces/2
    print [name all [image? a image? b] equal? a b]
]
; a click on the toggle with the flag presses it
foreach type [down up] [send-event-os make event! compose [type: (to lit-word! type) face: (t/1) offset: 20x12] false]
loop 20 [p/do-event-loop true]
print ["clicked" mold t/1/data]
print "done"
KEL
wait_line '^done'
for c in "radio other true true" "radio none true true" "toggle other true true" "toggle tri-state true true" "check tri-state true false"; do
  grep -q "^$c\$" "$gui_tmp/out.txt" || fail "$c"
done
expect_line '^clicked true$' "a click on a toggle with tri-state"
gui_end
