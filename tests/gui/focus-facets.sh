#!/usr/bin/env bash
# The keyboard focus by facets: a window's `selected` gives it to a face, and none takes it back
# to the window itself (the face loses it); a field whose flags change takes it, so typing goes
# on there (after its password echo was switched).
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
gui_run <<'KEL'
f1: face [type: 'field offset: 10x10 size: 100x24 text: "one" extra: 'f1]
f2: face [type: 'field offset: 10x40 size: 100x24 text: "two" extra: 'f2]
w: face [type: 'window text: "focus" offset: 0x0 size: 200x100 pane: reduce [f1 f2] extra: 'w]
view-face w
turns: func [done [block!]] [loop 3000 [if do done [break] p/do-event-loop true wait 0.01]]
log: copy []
on-event: func [e] [if find [focus unfocus] e/type [append log reduce [e/type e/face/extra]] none]
w/selected: f1 update-facets w [selected]
turns [find log 'f1]
clear log
f2/flags: [password] update-facets f2 [flags]
turns [find log 'f2]
print ["flags" mold log]
clear log
w/selected: none update-facets w [selected]
turns [find log 'unfocus]
print ["none" mold log]
print "done"
KEL
wait_line '^done'
expect_line '^flags \[unfocus f1 focus f2\]$' "a field whose flags changed did not take the focus"
expect_line '^none \[unfocus f2\]$' "a window's selected none left the focus on a face"
gui_end
