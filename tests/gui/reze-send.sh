#!/usr/bin/env bash
# Synthetic events on a real window: send-event runs the face's actor before it returns,
# send-event/no-wait only once the loop takes the event from its queue, and a face inside a
# disabled panel gets nothing (false); the screen under the mouse is the display's screen face.
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
gui_run_bare <<'KEL'
Kel []
hits: copy []
acts: object [on-down: func [f e] [append hits f/extra]]
w: make face! [
    type: 'window text: "send" size: 200x120 offset: 50x50
    pane: reduce [
        a: make face! [type: 'base offset: 10x10 size: 40x40 extra: 'a actors: acts]
        p: make face! [
            type: 'panel offset: 60x10 size: 100x60 enabled?: false
            pane: reduce [b: make face! [type: 'base offset: 5x5 size: 40x40 extra: 'b actors: acts]]
        ]
    ]
]
reze/no-wait w
print ["at once" send-event make event! [type: 'down face: a offset: 5x5] mold hits]
print ["queued" send-event/no-wait make event! [type: 'down face: a offset: 5x5] mold hits]
loop 50 [if 2 <= length? hits [break] do-events/no-wait]
print ["taken" mold hits]
print ["disabled" send-event make event! [type: 'down face: b offset: 5x5] send-event/no-wait make event! [type: 'down face: b offset: 5x5]]
loop 20 [do-events/no-wait]
print ["after" mold hits]
print ["screen" same? get-current-screen system/reze/screens/1]
unview/all
print "end"
KEL
wait_line '^end'
expect_line '^at once true \[a\]$' "send-event did not run the actor before returning"
expect_line '^queued true \[a\]$' "send-event/no-wait ran the actor at once"
expect_line '^taken \[a a\]$' "the queued event never reached the actor"
expect_line '^disabled false false$' "an event for a face in a disabled panel was sent"
expect_line '^after \[a a\]$' "a face in a disabled panel got an event"
expect_line '^screen true$' "get-current-screen is not the display's screen"
gui_end
