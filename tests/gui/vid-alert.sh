#!/usr/bin/env bash
# alert from a button's actor: a modal window whose OK button has the focus; while it is open the
# other window takes no clicks; Enter, Escape, Space and a click on OK each close it, and alert
# returns.
source "$(dirname "$0")/lib.sh"
gui_begin "$1" --wm
gui_run_bare <<'KEL'
Kel [title: "vid alert"]
n: 0
win: layout [
    title "main"
    button "Alert" [n: n + 1 print ["open" n] alert ["alert" n] print ["returned" n]]
    button "Other" [print "other clicked"]
]
reze/no-wait win
print "shown"
do-events
KEL
wait_line '^shown'
wait_window main
main=$WID
round=0
for close in Return Escape space click; do
  round=$((round + 1))
  xdotool windowactivate --sync "$main"
  xdotool mousemove --window "$main" 30 20 click 1
  wait_line "^open $round\$"
  wait_window Message
  # the main window is disabled while the alert is open
  xdotool mousemove --window "$main" 110 20 click 1
  xdotool windowactivate --sync "$WID"
  if [ "$close" = click ]; then
    read -r _ ok_x ok_y < <(xdotool search --onlyvisible --name '^Message$' getwindowgeometry --shell | \
      awk -F= '/WIDTH/ {w=$2} /HEIGHT/ {h=$2} END {print "x", int(w/2), h-20}')
    xdotool mousemove --window "$WID" "$ok_x" "$ok_y" click 1
  else
    xdotool key "$close"
  fi
  wait_line "^returned $round\$"
  wait_until "the alert to close" bash -c "! xdotool search --onlyvisible --name '^Message\$'"
done
grep -q 'other clicked' "$gui_tmp/out.txt" && fail "the main window took a click while the alert was open"
# enabled again: the other button works
xdotool windowactivate --sync "$main"
xdotool mousemove --window "$main" 110 20 click 1
wait_line '^other clicked'
gui_end
