#!/usr/bin/env bash
# Views going away: a closed window and its faces hold no state any more, and leave the parent
# blocks of the font and the para they shared (the font's descriptions freed with the last face);
# a window closed by its child's `on-created` actor while it is being shown is not shown.
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
gui_run_bare <<'KEL'
Kel [title: "view destroy"]
shared-para: make para! [align: 'left]
fnt: make font! [name: "DejaVu Sans" size: 12]
a: make face! [type: 'text offset: 10x10 size: 100x20 text: "a" para: shared-para font: fnt]
b: make face! [type: 'text offset: 10x40 size: 100x20 text: "b" para: shared-para font: fnt]
win: make face! [type: 'window text: "t" offset: 10x10 size: 200x100 pane: reduce [a b]]
reze/no-wait win
print ["linked" length? head shared-para/parent length? head fnt/parent block? fnt/state]
unview win
print ["unviewed" mold win/state mold a/state length? head shared-para/parent length? head fnt/parent mold fnt/state]
c: make face! [type: 'base size: 10x10 actors: object [on-created: func [f e] [unview f/parent]]]
w2: make face! [type: 'window text: "closing" offset: 10x10 size: 100x100 pane: reduce [c]]
print ["closed by child" mold try [reze/no-wait w2 w2/state]]
print "done"
KEL
wait_line '^done'
expect_line '^linked 2 2 true$' "the faces were not linked to their font and para"
expect_line '^unviewed none none 0 0 none$' "a closed view kept its state, font or para"
expect_line '^closed by child none$' "a window closed while shown"
gui_end
