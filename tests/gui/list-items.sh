#!/usr/bin/env bash
# A text list takes its items from the text values of a hash! or a map! as from a block (a map's
# keys and values in order, a removed entry passed over): End in the list selects the last item.
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
gui_run <<'KEL'
m: make map! ["gone" "x" "k" "v"]
remove/key m "gone"
hl: face [type: 'text-list offset: 10x10 size: 100x100 data: make hash! ["p" 1 "q"] extra: 'hl]
ml: face [type: 'text-list offset: 120x10 size: 100x100 data: m extra: 'ml]
w: face [type: 'window text: "lists" offset: 0x0 size: 240x120 pane: reduce [hl ml]]
view-face w
on-event: func [e] [if e/type = 'select [print ["picked" e/face/extra e/picked]] none]
print "shown"
p/do-event-loop false
KEL
wait_line '^shown'
wait_window lists
xdotool mousemove 40 18 click 1
wait_line '^picked hl 1$'
xdotool key End
wait_line '^picked hl 2$'
xdotool mousemove 150 18 click 1
wait_line '^picked ml 1$'
xdotool key End
wait_until "End in the map's list" lines_at_least '^picked ml' 2
expect_line '^picked ml 2$' "the map's items"
gui_end
