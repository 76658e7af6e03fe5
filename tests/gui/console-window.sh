#!/usr/bin/env bash
# The console window's menus, actors and dialogs, driven by keys and clicks: every menu item by
# F10 and the arrows (Run... and Choose Font... with the platform's requesters wrapped), F12 twice,
# the context menu's right-aligned key hint, the About box (undecorated, over the console, a link
# giving the wrapped browse the README's address, Close), the Settings dialog (bad values, a
# clicked colour box, Cancel, OK, Dark Mode), at the prompt Run... and the shortcut list below a
# half-typed line, Settings closed by the window manager (the edit line takes the keys again),
# and File > Quit or the window manager's close ending
# the process with 0 and the configuration saved.
source "$(dirname "$0")/console-lib.sh"
console_begin "$1"
# the toolkit's own theme (the same one), whose dark variant Dark Mode asks for: a theme named in
# GTK_THEME would keep its variant
unset GTK_THEME
# the script wraps the requesters, browse and the words the menus reach, each logging to log.txt
console_script window.kel <<'KEL'
g: gui-console-ctx  t: g/terminal
log: func [x] [write/append %log.txt append form reduce x newline]
; words of the script's own that the dialogs and the shortcut list must leave alone
c: w: key: 'mine  what-fn: :what
globals: does [log ["globals" c w key same? :what :what-fn]]
rf: :t/run-file  t/run-file: func [f] [log ["run-file" mold f] if any-function? :rf [rf f]]
zm: :t/zoom  t/zoom: func [f] [log ["zoom" f/name f/size] if any-function? :zm [zm f]]
system/reze/platform/request-file: func [title name filter save? multi?] [
    log ["request-file" mold reduce [title name filter save? multi?]]
    %/tmp/x.kel
]
system/reze/platform/request-font: func [f start mono?] [
    log ["request-font" start/name mono?]
    make font! [name: "DejaVu Serif" size: 14]
]
browse: func [url] [log ["browse" mold url]]
tm: :g/toggle-menu-bar  g/toggle-menu-bar: does [tm log ["menu-bar" g/cfg/menu-bar? none? g/win/menu]]
sc: :g/show-shortcuts  g/show-shortcuts: does [sc log ["shortcuts" mold/flat t/lines] globals]
cfg-dialog: :g/show-cfg-dialog
g/show-cfg-dialog: does [log "settings open" cfg-dialog log ["settings closed" mold/flat g/cfg] globals]
about: :g/display-about
g/display-about: does [
    log "about open"
    about
    log ["about closed" same? g/win/selected g/console mold g/font/name mold g/console/font/name]
]
print "shown"
other: layout [title "script window" text "x"]
other/offset: 800x100
reze/no-wait other
log "shown"
do-events
KEL
console_start window.kel
log_line() { wait_until "a logged line like [$1]" grep -Eq -- "$1" "$gui_tmp/log.txt"; }
wait_until "the script" test -s "$gui_tmp/log.txt"
console_window
console=$WID
xdotool windowactivate --sync "$console"

menu() { xdotool windowactivate --sync "$console"; xdotool key --delay 60 F10 "$@" Return; }

# File > Run...: the file requester's answer goes to the terminal's run-file
menu Down
log_line '^request-file \[none none none false false\]$'
log_line '^run-file %/tmp/x\.kel$'
# Options > Choose Font...: monospaced fonts, starting at the current one; the choice is zoomed to
menu Right Down
log_line '^request-font DejaVu Sans Mono true$'
log_line '^zoom DejaVu Serif 14$'
# Help > Keyboard Shortcuts: the list, two tabs before each line
menu Left Down
log_line '^shortcuts '
for want in '"^-^-Ctrl + C       Copy selected text"' '"^-^-F12            Toggle menu bar" "^-^-"]'; do
  grep -qF -- "$want" "$gui_tmp/log.txt" || fail "the shortcut list has no $want: $(grep '^shortcuts' "$gui_tmp/log.txt")"
done

# F12 hides the menu bar, F12 again brings it back
xdotool key F12
log_line '^menu-bar false true$'
xdotool key F12
log_line '^menu-bar true false$'

# the context menu: a key hint (the text after a tab) is right-aligned: "Ctrl+C" and "Shift+Ins"
# end in the same column, far from their items' texts, which start in the same column
xdotool mousemove --window "$console" 100 150 click 3
# the menu's window: an unnamed one of ours on the screen (the toolkit's others lie off it)
find_menu() {
  local id
  for id in $(xdotool search --onlyvisible --name '^kel$'); do
    eval "$(xdotool getwindowgeometry --shell "$id")"
    if [ "$X" -ge 0 ] && [ "$WIDTH" -gt 20 ]; then menu_id=$id; W=$WIDTH; H=$HEIGHT; return 0; fi
  done
  return 1
}
wait_until "the context menu" find_menu
find_menu
# the rows where the first two items' texts start (runs of at least 4 rows darker than the menu's
# white), inside the menu's border
item_rows() {
  convert "$gui_tmp/menu.png" -shave 3x3 -colorspace gray -scale "1x$((H - 6))!" txt:- |
    awk -F'[ ,:()]+' 'NR > 1 { if ($4 < 248) { if (!n++) start = $2 } else { if (n >= 4) print start; n = 0 } }' | head -2
}
# the dark columns of the item whose text starts at the row, its trailing blank dropped
item_row() {
  convert "$gui_tmp/menu.png" -shave 3x3 -crop "$((W - 6))x14+0+$(($1 - 2))" +repage -colorspace gray \
    -scale "$((W - 6))x1!" -threshold 92% -negate txt:- | awk -F'[ ,:()]+' 'NR > 1 {printf "%d", ($4 > 128)}' | sed 's/0*$//'
}
menu_drawn() { import -window "$menu_id" "$gui_tmp/menu.png" && [ "$(item_rows | wc -l)" = 2 ]; }
wait_until "the context menu's items" menu_drawn
read -r -d '' first second < <(item_rows)
copy=$(item_row "$first")
paste=$(item_row "$second")
xdotool key Escape
grep -qE '10{20,}1' <<<"$copy" || fail "no key hint apart from Copy: $copy"
grep -qE '10{20,}1' <<<"$paste" || fail "no key hint apart from Paste: $paste"
# within 2 pixels: glyphs differ in their side bearings
near() { (( $1 - $2 <= 2 && $2 - $1 <= 2 )); }
near "${#copy}" "${#paste}" || fail "the key hints end in different columns: $copy / $paste"
near "$(expr index "$copy" 1)" "$(expr index "$paste" 1)" || fail "the items' texts start apart: $copy / $paste"

# About: undecorated, over the console, centred on it; a link's click browses its address
menu Left Up
log_line '^about open$'
wait_window About
about=$WID
xprop -id "$about" WM_TRANSIENT_FOR | grep -q "# 0x$(printf %x "$console")\$" || fail "About is not over the console"
xprop -id "$about" _MOTIF_WM_HINTS | grep -q '= 0x2, 0x0,' || fail "About has a title bar"
read -r ax ay < <(xdotool getwindowgeometry "$about" | awk '/Position/ {split($2, p, ","); print p[1], p[2]}')
wait_pixel $((ax + 10)) $((ay + 150)) 58 58 60
xdotool mousemove --window "$about" 180 238 click 1
log_line "^browse file://.*/README\\.md\$"
url=$(grep -E '^browse ' "$gui_tmp/log.txt" | head -1 | sed 's/^browse file:\/\///')
[ -f "$url" ] || fail "the About link's README is not there: $url"
xdotool mousemove --window "$about" 180 312 click 1
log_line '^about closed true "DejaVu Serif" "DejaVu Serif"$'
wait_until "About to close" bash -c "! xdotool search --onlyvisible --name '^About\$'"

# Settings: bad values leave the configuration as it was
have_lines() { [ "$(grep -Ec -- "$1" "$gui_tmp/log.txt")" -ge "$2" ]; }
# waits for the n-th closing of the dialog; the configuration it left goes to CFG
closed() {
  wait_until "Settings closed $1 times" have_lines '^settings closed' "$1"
  CFG=$(grep -E '^settings closed' "$gui_tmp/log.txt" | sed -n "$1p")
}
opened=0
settings() {
  menu Right Down Down
  opened=$((opened + 1))
  wait_until "Settings opened $opened times" have_lines '^settings open$' "$opened"
  wait_window Settings
  dialog=$WID
  xprop -id "$dialog" WM_TRANSIENT_FOR | grep -q "# 0x$(printf %x "$console")\$" || fail "Settings is not over the console"
}
field() {   # field x y text: replaces a field's text
  xdotool mousemove --window "$dialog" "$1" "$2" click --repeat 3 1
  xdotool key ctrl+a
  xdotool type --delay 20 -- "$3"
}
settings
field 287 46 "abc"
field 287 113 "1.2"
field 305 190 "-5"
xdotool mousemove --window "$dialog" 130 275 click 1
closed 1
grep -q 'font-color: 0\.0\.0 background: 252\.252\.252 mouse-paste?: false menu-bar?: true dark-mode?: no buffer-lines: 10000 ' <<<"$CFG" || fail "bad values changed the configuration: $CFG"
# a clicked box colours the console at once and stays after Cancel, the configuration unchanged
settings
xdotool mousemove --window "$dialog" 64 40 click 1
read -r cx cy < <(xdotool getwindowgeometry "$console" | awk '/Position/ {split($2, p, ","); print p[1], p[2]}')
wait_pixel $((cx + 20)) $((cy + 420)) 0 43 54
xdotool mousemove --window "$dialog" 202 275 click 1
closed 2
grep -q 'font-color: 0\.0\.0 background: 252\.252\.252 ' <<<"$CFG" || fail "Cancel changed the configuration: $CFG"
expect_pixel $((cx + 20)) $((cy + 420)) 0 43 54
# good values are stored; Dark Mode at once darkens the dialog
settings
field 287 46 "200.100.50"
field 287 113 "10.20.30"
field 305 190 "500"
xdotool mousemove --window "$dialog" 22 184 click 1
# the red of the dialog's own background, near its bottom left corner, below 100
dark() {
  import -window "$dialog" "$gui_tmp/dialog.png" &&
    [ "$(convert "$gui_tmp/dialog.png" -format '%[fx:int(255*p{5,285}.r)]' info:)" -lt 100 ]
}
dark && fail "the dialog is dark before Dark Mode"
xdotool mousemove --window "$dialog" 22 217 click 1
wait_until "a dark dialog" dark
xdotool mousemove --window "$dialog" 130 275 click 1
closed 3
grep -q 'font-color: 10\.20\.30 background: 200\.100\.50 mouse-paste?: true menu-bar?: true dark-mode?: true buffer-lines: 500 ' <<<"$CFG" || fail "OK did not store the values: $CFG"
wait_pixel $((cx + 20)) $((cy + 420)) 200 100 50
# the shortcut list and the three Settings dialogs (colour boxes, Dark Mode) kept the script's words
globals=$(grep -E '^globals' "$gui_tmp/log.txt")
[ "$globals" = "$(for i in 1 2 3 4; do echo 'globals mine mine mine true'; done)" ] ||
  fail "the dialogs changed the script's words: $globals"

# File > Quit: every window goes, the configuration is saved and the process ends with 0
menu Down Down
console_wait_end
[ "$STATUS" = 0 ] || fail "quit ended with $STATUS"
for want in 'font-color: 10.20.30' 'background: 200.100.50' 'mouse-paste?: true' 'menu-bar?: true' \
  'dark-mode?: true' 'buffer-lines: 500' 'font-name: "DejaVu Serif"'; do
  grep -qF -- "$want" "$CFG_FILE" || fail "the saved configuration has no $want: $(cat "$CFG_FILE")"
done

# at the prompt: Run... runs the chosen file as if "do" and its name had been typed; the shortcut
# list leaves a half-typed line below it, still typed
console_script run.kel <<'KEL'
write %ran.txt "ran"
KEL
console_start
console_window
console=$WID
console_type "system/reze/platform/request-file: func [t n f s m] [%$gui_tmp/run.kel]"
menu Down
console_wait_file ran.txt
xdotool type --delay 5 -- 't: gui-console-ctx/terminal  write %lines.txt mold/flat skip t/lines (length? t/lines) - 3'
menu Left Down
xdotool key Return
console_wait_file lines.txt
want='["^-^-F12            Toggle menu bar" "^-^-" {>> t: gui-console-ctx/terminal  write %lines.txt mold/flat skip t/lines (length? t/lines) - 3}]'
[ "$(cat "$gui_tmp/lines.txt")" = "$want" ] || fail "after the shortcut list: $(cat "$gui_tmp/lines.txt")"
# Settings closed by the window manager gives the keys back to the edit line
menu Right Down Down
wait_window Settings
xdotool windowactivate --sync "$WID" key alt+F4
wait_until "Settings to close" bash -c "! xdotool search --onlyvisible --name '^Settings\$'"
WID=$console
console_eval '1 + 2' sum.txt
[ "$REPLY" = 3 ] || fail "after Settings was closed by the window manager, 1 + 2 gave $REPLY"
menu Down Down
console_wait_end
[ "$STATUS" = 0 ] || fail "quit at the prompt ended with $STATUS"

# closing the console's window by the window manager does the same: the file is saved anew
console_script close.kel <<'KEL'
other: layout [title "script window" text "x"]
reze/no-wait other
print "shown"
do-events
KEL
console_start close.kel
console_window
rm "$CFG_FILE"
console_activate
xdotool key alt+F4
console_wait_end
[ "$STATUS" = 0 ] || fail "closing the console ended with $STATUS"
grep -qF 'buffer-lines: 500' "$CFG_FILE" || fail "closing the console did not save the configuration"
gui_end
