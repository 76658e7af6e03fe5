#!/usr/bin/env bash
# The window console over two runs with one configuration folder: the first run starts from the
# defaults; the window's place and size, the menu bar (F12), the colours and the history it ends
# with come back in the second. A configured font that does not exist still paints text.
source "$(dirname "$0")/console-lib.sh"
console_begin "$1"

# The darkest intensity (0..1) of a region of a screenshot of the console.
darkest() {
  convert "$gui_tmp/$1.png" -crop "$2" +repage -colorspace gray -format '%[fx:minima]' info:
}

state='c: gui-console-ctx t: c/terminal reduce [c/win/offset c/win/size c/font/name c/font/size c/font/color c/console/color type? c/win/menu same? c/console/menu c/console-menu]'

# first run: the defaults
console_start
console_window
console_eval "$state" state.txt
want='[(200, 200) 640x480 "DejaVu Sans Mono" 11 0.0.0 252.252.252 block! true]'
[ "$REPLY" = "$want" ] || fail "defaults: $REPLY, want $want"
console_shot first
# the console's background below the text
read -r r g b < <(convert "$gui_tmp/first.png" -format '%[fx:int(255*p{320,400}.r)] %[fx:int(255*p{320,400}.g)] %[fx:int(255*p{320,400}.b)]' info:)
(( r >= 244 && g >= 244 && b >= 244 )) || fail "the default background is $r.$g.$b"

# the window moves and grows, loses its menu bar, changes colours; 150 history lines
xdotool windowmove "$WID" 300 250
xdotool windowsize "$WID" 700 500
wait_until "the new size" bash -c "xdotool getwindowgeometry $WID | grep -q 'Geometry: 700x'"
xdotool key F12
console_type 'repeat i 150 [insert c/cfg/history rejoin ["line " i]]'
console_type 'c/cfg/background: 30.40.50 c/set-background 30.40.50 c/cfg/font-color: 250.240.230 c/set-font-color 250.240.230'
console_eval 'reduce [c/win/offset c/win/size]' moved.txt
moved=$REPLY
case "$moved" in "[(300, 250) 700x"*) ;; *) fail "after the move: $moved" ;; esac
xdotool key alt+F4
console_wait_end
[ "$STATUS" = 0 ] || fail "closing the console ended with $STATUS"
[ -s "$CFG_FILE" ] || fail "no configuration saved"

# second run: all of it back
console_start
console_window
console_eval "$state" state2.txt
want="${moved%]} \"DejaVu Sans Mono\" 11 250.240.230 30.40.50 none! true]"
[ "$REPLY" = "$want" ] || fail "the second run: $REPLY, want $want"
console_eval 'h: c/cfg/history s: select load c/cfg-path quote history: reduce [length? s same? h system/console/history same? h t/history to-logic find h "line 150" to-logic find h "line 1"]' history.txt
[ "$REPLY" = "[100 true true true false]" ] || fail "the saved history: $REPLY"
console_shot second
read -r r g b < <(convert "$gui_tmp/second.png" -format '%[fx:int(255*p{320,400}.r)] %[fx:int(255*p{320,400}.g)] %[fx:int(255*p{320,400}.b)]' info:)
(( r >= 22 && r <= 38 && g >= 32 && g <= 48 && b >= 42 && b <= 58 )) || fail "the saved background painted $r.$g.$b"
xdotool key alt+F4
console_wait_end

# a font that does not exist: the banner is painted all the same (dark text on the default
# background), the name stays in the configuration
rm -f "$CFG_FILE"
printf 'Kel []\nfont-name: "No Such Font Here"\n' >"$CFG_FILE"
console_start
console_window
console_eval 'c: gui-console-ctx reduce [c/font/name c/cfg/font-name]' font.txt
[ "$REPLY" = '["No Such Font Here" "No Such Font Here"]' ] || fail "the unknown font: $REPLY"
console_shot unknown
# the banner's first line, below the menu bar
dark=$(darkest unknown 200x14+2+28)
awk -v d="$dark" 'BEGIN { exit !(d < 0.4) }' || fail "no text painted with an unknown font (darkest $dark)"
xdotool key alt+F4
console_wait_end

gui_end
