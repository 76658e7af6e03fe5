#!/usr/bin/env bash
# What the window console paints, read back from screenshots of its window (probes within 8 per
# channel), and how it scrolls and resizes: the background and the text colour, a selection
# dragged over blanks, Settings colours taken at once, a wrapped line's rows, output painted
# while a typed loop is still busy; the wheel (a notch is three rows, with Ctrl a zoom step), the
# scroller's page and drag, up into a wrapped line, a window resized by xdotool and a tiny one.
# The menu bar is off, so the console face starts at the window's origin.
source "$(dirname "$0")/console-lib.sh"
CONSOLE_MOLD=mold/all/flat
console_begin "$1"

# A typed command's values, as words split on blanks, into the array VALS.
values() {
  console_eval "$1" vals.txt
  read -r -a VALS <<<"$(tr -d '[]()' <<<"$REPLY")"
}

# Waits until one screenshot of the window shows every probe "x y r g b" given (one per
# argument) within 8 per channel.
wait_shot() {
  local i p x y r g b got gr gg gb ok
  for ((i = 0; i < 300; ++i)); do
    if import -window "$WID" "$gui_tmp/shot.png" 2>/dev/null; then
      ok=1
      for p in "$@"; do
        read -r x y r g b <<<"$p"
        got=$(convert "$gui_tmp/shot.png" -format "%[fx:int(255*p{$x,$y}.r+0.5)] %[fx:int(255*p{$x,$y}.g+0.5)] %[fx:int(255*p{$x,$y}.b+0.5)]" info:)
        read -r gr gg gb <<<"$got"
        if (( gr < r - 8 || gr > r + 8 || gg < g - 8 || gg > g + 8 || gb < b - 8 || gb > b + 8 )); then
          ok=0
          break
        fi
      done
      ((ok)) && return 0
    fi
    sleep 0.1
  done
  cp "$gui_tmp/shot.png" /tmp/console-screen-failed.png 2>/dev/null
  fail "the screenshot never showed [$p] (pixel: $got; kept in /tmp/console-screen-failed.png)"
}

# The terminal's view, written by the console's timer at every tick: top line, its hidden pixels,
# rows per page, the font size, columns and rows, the number of lines.
watch_view() {
  console_type 't: gui-console-ctx/terminal  tick: :t/on-time  t/on-time: func [] [write %view.txt mold/flat reduce [t/top t/scroll-y t/page-cnt t/box/font/size system/console/size/x system/console/size/y length? t/lines] tick]'
}
# Waits until the view is the given one (a blank-separated list; "_" takes any value).
wait_view() {
  local i want=($1) got k ok
  for ((i = 0; i < 600; ++i)); do
    read -r -a got <<<"$( { tr -d '[]' <"$gui_tmp/view.txt"; } 2>/dev/null)"
    ok=1
    for k in "${!want[@]}"; do
      [ "${want[$k]}" = _ ] || [ "${want[$k]}" = "${got[$k]:-}" ] || ok=0
    done
    ((ok)) && { VIEW=("${got[@]}"); return 0; }
    sleep 0.1
  done
  fail "the view stayed [${got[*]:-}], want [$1]"
}

mkdir -p "$CFG_HOME/Kel-Console"
printf 'Kel []\nmenu-bar?: false\n' >"$CFG_FILE"
console_start
console_window

# ---- the screen -------------------------------------------------------------------------------
# a typed loop that prints and then waits for a file: its output is painted while it waits
console_type 'b: append/dup copy "" #"^(2588)" 10  t: gui-console-ctx/terminal  write %pos.txt mold/flat reduce [length? t/lines t/line-h t/char-width]  loop 22 [print b]  until [exists? %go]'
console_wait_file pos.txt
read -r n lh cw <<<"$(tr -d '[]' <"$gui_tmp/pos.txt")"
bx=$(awk -v cw="$cw" 'BEGIN {print int(3 + 2.5 * cw)}')
by=$((n * lh + lh / 2))
wait_shot "$bx $by 0 0 0" "320 470 252 252 252"
touch "$gui_tmp/go"

# a wrapped line adds all its rows to line-cnt; its rows are on screen
values 'n: t/line-cnt  print append/dup copy "" "x" system/console/size/x * 2 + 5  reduce [t/line-cnt - n last t/nlines]'
[ "${VALS[*]}" = "3 3" ] || fail "a line of three rows added [${VALS[*]}] rows"

# Prints a line with the command and sets Y to the middle of its row once the next prompt is
# shown: rows from the top until the page is full, then the row above the prompt's.
print_row() {
  values "print $1  reduce [t/line-cnt t/page-cnt t/line-h t/char-width]"
  read -r lc pc lh cw <<<"${VALS[*]}"
  Y=$(( (lc - 1 < pc - 2 ? lc - 1 : pc - 2) * lh + lh / 2 ))
}

# a drag over blanks leaves the selection's backdrop (128.128.128 half transparent on 252)
print_row '"[                              ]"'
x0=$(awk -v cw="$cw" 'BEGIN {print int(3 + 3.5 * cw)}')
x1=$(awk -v cw="$cw" 'BEGIN {print int(3 + 25.5 * cw)}')
xmid=$(awk -v cw="$cw" 'BEGIN {print int(3 + 14.5 * cw)}')
xdotool mousemove --window "$WID" "$x0" "$Y" mousedown 1 mousemove --window "$WID" "$xmid" "$Y" \
  mousemove --window "$WID" "$x1" "$Y" mouseup 1
wait_shot "$xmid $Y 190 190 190" "$x0 $((Y + lh)) 252 252 252"

# Settings' colours: background and text colour both on the next paint
console_type 'gui-console-ctx/set-background 30.60.90  gui-console-ctx/set-font-color 250.220.0'
print_row b
wait_shot "320 470 30 60 90" "$bx $Y 250 220 0"
console_type 'gui-console-ctx/set-background 252.252.252  gui-console-ctx/set-font-color 0.0.0'
wait_shot "320 470 252 252 252"

# ---- scrolling --------------------------------------------------------------------------------
console_type 'repeat i 300 [print i]'
# the rows a page of the 480-pixel console holds
R=$((480 / lh))
watch_view
wait_view "_ 0 $R 11 69 $R"
top=${VIEW[0]}
xdotool mousemove --window "$WID" 300 200 click 4
wait_view "$((top - 3)) 0 $R 11"
xdotool click 5
wait_view "$top 0 $R 11"

# Ctrl+wheel: a font size up, one down
xdotool keydown ctrl click 4 keyup ctrl
wait_view "_ _ _ 12"
[ "${VIEW[2]}" -lt $R ] || fail "a larger font kept ${VIEW[2]} rows"
xdotool keydown ctrl click 5 keyup ctrl
wait_view "_ _ $R 11 69 $R"
top=${VIEW[0]}

# the scroller: a Shift+click in its trough pages up, its thumb dragged to the top shows line 1
xdotool mousemove --window "$WID" 635 10 keydown shift click 1 keyup shift
wait_view "$((top - R)) 0 $R 11"
values 'reduce [gui-console-ctx/scroller/position gui-console-ctx/scroller/max-size]'
ty=$(awk -v p="${VALS[0]}" -v m="${VALS[1]}" -v h=$((R / 2)) 'BEGIN {print int(480 * (p - 1 + h) / m)}')
xdotool mousemove --window "$WID" 635 "$ty" mousedown 1 mousemove --window "$WID" 635 $((ty / 2)) \
  mousemove --window "$WID" 635 0 mouseup 1
wait_view "1 0 $R 11"

# up into a wrapped line of five rows: one notch shows its last three
n=$((VIEW[6] + R + 1))
console_type 'print append/dup copy "" "w" system/console/size/x * 4 + 5  loop '$((R - 1))' [print "-"]'
wait_view "_ 0 $R 11 _ _ $n"
xdotool mousemove --window "$WID" 300 200 click 4
wait_view "$((n - R)) -$((2 * lh)) $R 11"

# ---- window size ------------------------------------------------------------------------------
xdotool windowsize "$WID" 400 300
wait_view "_ _ $((300 / lh)) 11 $(awk -v cw="$cw" 'BEGIN {print int(377 / cw)}') $((300 / lh))"
cols=${VIEW[4]}
console_type 'append/dup copy "" "y" 200'
values 'foreach l t/lines [if find/match l "== {y" [r: l]]  length? r'
[ "${VALS[0]}" = $((cols - 1)) ] || fail "a cut result is ${VALS[0]} long at $cols columns"

# a window smaller than a row: the console still answers
xdotool windowsize "$WID" 20 5
wait_view "_ _ 0 11"
xdotool windowsize "$WID" 640 480
wait_view "_ _ $R 11 69 $R"
values '1 + 1'
[ "${VALS[0]}" = 2 ] || fail "1 + 1 gave ${VALS[0]} after a tiny window"

console_type 'quit'
console_wait_end
gui_end
