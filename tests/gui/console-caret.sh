#!/usr/bin/env bash
# What the window console paints around its edit line, seen on screenshots: control characters
# take no room and show no glyph, Escape leaves nothing in the line it ends, the caret shows on the
# edit line only (not blinking on the last output row once the view is scrolled up), and after a
# completion list under a larger font the next line starts below the list's last row; the caret
# hears `drawing` at its own paints only.
source "$(dirname "$0")/console-lib.sh"
console_begin "$1"
mkdir -p "$CFG_HOME/Kel-Console"
printf 'Kel []\nmenu-bar?: false\n' >"$CFG_FILE"

# a row of a screenshot: the text rows start at the top of the console, line-h pixels each
row() {
  convert "$gui_tmp/$1.png" -crop "300x$LINE_H+0+$(( ($2 - 1) * LINE_H ))" +repage "$gui_tmp/$1-$2.png"
}
# the number of pixels that differ between two rows
row_diff() {
  compare -metric AE -fuzz 10% "$gui_tmp/$1.png" "$gui_tmp/$2.png" null: 2>&1
}

console_start
console_window
console_activate
xdotool key ctrl+l
console_type 'print ">> abc" print "ab" print "a^Gb^(1B)"'
xdotool type --delay 5 -- 'abc'
xdotool key Escape
console_eval 'reduce [gui-console-ctx/terminal/line-h to-logic find pick gui-console-ctx/terminal/lines 5 #"^(1B)"]' state.txt
read -r LINE_H esc < <(tr -d '[]' <<<"$REPLY")
[ "$esc" = false ] || fail "an escape code stayed in the line Escape ended: $REPLY"
console_shot marks
# rows: 1 the command, 2 ">> abc" printed, 3 "ab", 4 "a", BEL, "b", ESC, 5 ">> abc" ended by Escape
for r in 2 3 4 5; do row marks $r; done
d=$(row_diff marks-3 marks-4)
[ "$d" = 0 ] || fail "control characters painted: $d pixels differ from the same text without them"
d=$(row_diff marks-2 marks-5)
[ "$d" = 0 ] || fail "a line ended by Escape paints $d pixels unlike its text"

# scrolled up from the edit line, no caret blinks on the last row: the picture stays as it is over
# two blink periods (the caret changes every 0.5 s)
console_type 'repeat i 60 [print ["row" i]]'
console_eval 'length? gui-console-ctx/terminal/lines' n.txt
console_shot bottom
xdotool mousemove --window "$WID" 300 250 click 4 click 4
wait_until "the view scrolled up" bash -c "import -window $WID $gui_tmp/up.png && ! compare -metric AE $gui_tmp/bottom.png $gui_tmp/up.png null: 2>/dev/null"
start=$SECONDS
shots=0
while (( SECONDS - start < 2 || shots < 8 )); do
  console_shot later
  d=$(compare -metric AE "$gui_tmp/up.png" "$gui_tmp/later.png" "$gui_tmp/blink.png" 2>&1)
  [ "$d" = 0 ] || fail "scrolled up, $d pixels changed on screen ($(convert "$gui_tmp/blink.png" -trim -format '%@' info: 2>/dev/null))"
  shots=$((shots + 1))
done

# a larger font, a completion list: the edit line that follows the list's rows stands on the grid
# of rows, as a line printed later with the same text does
xdotool mousemove --window "$WID" 300 250 keydown ctrl click 4 click 4 click 4 keyup ctrl
xdotool key ctrl+l
xdotool type --delay 5 -- 'a'
xdotool key Tab
xdotool key Escape
console_type 'print ">> a"'
console_eval 'reduce [gui-console-ctx/terminal/line-h first gui-console-ctx/terminal/nlines]' zoom.txt
read -r LINE_H list_rows < <(tr -d '[]' <<<"$REPLY")
(( list_rows > 1 )) || fail "the completion list took $list_rows rows"
console_shot zoomed
# rows: the list, the edit line ">> a" ended by Escape, "(escape)", the print command, ">> a"
row zoomed $((list_rows + 1))
row zoomed $((list_rows + 4))
d=$(row_diff zoomed-$((list_rows + 1)) zoomed-$((list_rows + 4)))
[ "$d" = 0 ] || fail "under a larger font the line after a completion list is off its row ($d pixels differ)"

# the caret hears `drawing` at its own paints (its colour changed), not at each paint of the
# console under it
console_type "cd: 0 car: gui-console-ctx/caret insert-event-func 'caret-drawn [if all [event/type = 'drawing same? face car] [set 'cd cd + 1] none]"
console_eval 'c0: cd loop 30 [print "x" gui-console-ctx/terminal/refresh/force] cd - c0' drawn.txt
(( REPLY <= 2 )) || fail "the caret heard drawing $REPLY times in 30 paints of the console"
console_eval 'c0: cd car/color: 255.0.0 loop 1000 [if cd > c0 [break] do-events/no-wait wait 0.01] cd - c0' own.txt
(( REPLY >= 1 )) || fail "the caret heard no drawing after its colour changed"

xdotool key alt+F4
console_wait_end
gui_end
