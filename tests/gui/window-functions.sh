#!/usr/bin/env bash
# The flags no-min and no-max take minimizing and maximizing away from a window (with no-buttons
# also closing), as the window manager reads it from the window's hints; a window without them
# keeps every function.
source "$(dirname "$0")/lib.sh"
gui_begin "$1"
gui_run <<'KEL'
foreach [name flags] [
    "plain" []
    "nomin" [no-min]
    "nomax" [no-max]
    "none" [no-min no-max no-buttons]
] [
    view-face face compose/only [type: 'window text: (name) offset: 0x0 size: 100x50 flags: (flags)]
]
print "shown"
p/do-event-loop false
KEL
wait_line '^shown'
# the functions word of the hints: 1 means all but the bits beside it (8 minimize, 16 maximize,
# 32 close)
functions() {
  wait_window "$1"
  xprop -id "$WID" _MOTIF_WM_HINTS | sed -n 's/.* = \(0x[0-9a-f]*\), \(0x[0-9a-f]*\),.*/\1 \2/p'
}
[ -z "$(functions plain)" ] || fail "a plain window's functions were changed"
[ "$(functions nomin)" = "0x1 0x9" ] || fail "no-min: $(functions nomin)"
[ "$(functions nomax)" = "0x1 0x11" ] || fail "no-max: $(functions nomax)"
[ "$(functions none)" = "0x1 0x39" ] || fail "no-min no-max no-buttons: $(functions none)"
gui_end
