#!/usr/bin/env bash
# The console's edit line as a person uses it: keys typed into the console window, each outcome
# read back from the terminal's buffer (t/lines), history or flags by a typed command that writes
# it to a file. Windows opened by typed commands stand in for a script's timer and button, and
# one watches the edit line while the input method composes.
source "$(dirname "$0")/console-lib.sh"
CONSOLE_MOLD=mold/all/flat
export GTK_IM_MODULE=gtk-im-context-simple
console_begin "$1"
console_start
console_window

focus() { xdotool windowactivate --sync "$WID" >/dev/null 2>&1 || xdotool windowfocus --sync "$WID"; }
typ() { focus; xdotool type --delay 5 -- "$1"; }
keys() { focus; xdotool key --delay 5 "$@"; }
# check <name> <Kel expression> <expected molded value>
check() {
  console_eval "$2" "$1.txt"
  [ "$REPLY" = "$3" ] || fail "$1: got [$REPLY], expected [$3]"
}

# types a command that opens a window, and waits until it has run: keys typed while no question
# is open are not taken
console_open() {
  rm -f "$gui_tmp/opened.txt"
  console_type "$1 write %opened.txt {x} ()"
  console_wait_file opened.txt
}

console_type 't: gui-console-ctx/terminal ()'

# "23", Ctrl+A, "1", Enter
typ 23; keys ctrl+a; typ 1; keys Return
check home 'select t/lines ">> 123"' '"== 123"'

# Ctrl+K empties the input; Ctrl+Left in a path stops after the slash; Ctrl+Backspace takes a
# word; a Shift selection is typed over; Ctrl+Z twice and Ctrl+Y once
typ abc; keys ctrl+k; typ 4; keys Return
typ 'form %dir/file'; keys ctrl+Left; typ my; keys Return
typ '1 + 22'; keys ctrl+BackSpace; typ 5; keys Return
typ '1 + 999'; keys shift+Left shift+Left shift+Left; typ 2; keys Return
typ 789; keys ctrl+z ctrl+z ctrl+y; keys Return
check keys 'reduce [select t/lines ">> 4" select t/lines ">> form %dir/myfile" select t/lines ">> 1 + 5" select t/lines ">> 1 + 2" select t/lines ">> 78"]' \
  '["== 4" {== "dir/myfile"} "== 6" "== 3" "== 78"]'

# Escape drops an input left open
typ '['; keys Return; typ 1; keys Escape; typ 5; keys Return
check escape 'copy/part find t/lines "(escape)" 3' '["(escape)" ">> 5" "== 5"]'

# Tab with several candidates lists them behind the prompt shown (here a continuation prompt)
console_type 'zqxa-one: zqxa-two: 1 ()'
typ '('; keys Return; typ zqx; keys Tab; typ two; keys Return; typ ')'; keys Return
check tab 'copy/part find t/lines "(    zqxa-one zqxa-two" 4' '["(    zqxa-one zqxa-two" "(    zqxa-two" "(    )" "== 1"]'

# Up and Down come back to the half-typed line and its caret; a repeated line is stored once
typ '1 + 1'; keys Return; typ 3; keys Up Up Down Down; typ 0; keys Return
typ '7 * 6'; keys Return; typ '7 * 6'; keys Return
check history 'reduce [select t/lines ">> 30" copy/part next t/history 2]' '["== 30" ["7 * 6" "30"]]'

# a timer prints while a line is half typed: the print stands above the edit line
console_open 'reze/no-wait [title "ticker" base 20x20 rate 20 on-time [if all [t/ask? find t/line "1 + "] [face/rate: none print "tick" write %tick.txt "x"]]]'
typ '1 + '
console_wait_file tick.txt
typ 2; keys Return
check timer 'copy/part back find t/lines "tick" 4' '[">> 1 + " "tick" ">> 1 + 2" "== 3"]'

# a button's actor asks while the prompt waits with "45" typed: its question is answered on a
# line of its own, then the prompt comes back with "45" still typed
console_open 'reze/no-wait [title "asker" button "ask" [write %answer.txt ask "name? "]]'
AW=$(timeout 60 xdotool search --sync --onlyvisible --name '^asker$' | head -1)
[ -n "$AW" ] || fail "no asker window"
typ 45
xdotool windowactivate --sync "$AW" >/dev/null 2>&1
xdotool mousemove --window "$AW" 30 20 click 1
typ bob; keys Return
console_wait_file answer.txt
[ "$(cat "$gui_tmp/answer.txt")" = bob ] || fail "the button's ask answered [$(cat "$gui_tmp/answer.txt")]"
typ 6; keys Return
check nested 'copy/part back find t/lines "name? bob" 4' '[">> 45" "name? bob" ">> 456" "== 456"]'

# a button's actor halted while the prompt waits: the prompt goes on waiting with "61" typed
console_open 'reze/no-wait [title "halter" button "halt" [write %halted.txt "x" halt]]'
HW=$(timeout 60 xdotool search --sync --onlyvisible --name '^halter$' | head -1)
[ -n "$HW" ] || fail "no halter window"
typ 61
xdotool windowactivate --sync "$HW" >/dev/null 2>&1
xdotool mousemove --window "$HW" 30 20 click 1
console_wait_file halted.txt
typ 9; keys Return
check halted 'select t/lines ">> 619"' '"== 619"'

# a hidden question stays hidden through Ctrl+L, and its answer stays out of the history
console_type 'pw: ask/hide "pw: " ()'
typ se; keys ctrl+l; typ cret; keys Return
check hidden 'reduce [pw t/lines/1 t/flags/1 form none? find t/history "secret"]' '["secret" "pw: secret" 4 "true"]'

# console input typed as in a transcript, read back from the buffer
console_type 'print "start"'
for line in 'print "a"' 'prin "x" prin "y" print "z"' '[' '1 2' ']' '"abc"' 'x: 5 ()' 'x * 2' '{a' '' 'b}' \
  'print "p" halt print "q"'; do
  [ -z "$line" ] || typ "$line"
  keys Return
done
check transcript 'copy/part next find t/lines "start" 22' \
  '[{>> print "a"} "a" {>> prin "x" prin "y" print "z"} "xyz" ">> [" "[    1 2" "[    ]" "== [" "    1 2" "]" {>> "abc"} {== "abc"} ">> x: 5 ()" ">> x * 2" "== 10" ">> {a" "{    " "{    b}" {== "a^^/^^/b"} {>> print "p" halt print "q"} "p" "(halted)"]'

# the input method: Ctrl+Shift+U e9 shows a composition in the edit line, Space commits one "é"
console_open 'reze/no-wait [title "composing" base 20x20 rate 20 on-time [if all [t/ime-open? find t/line "ue9"] [face/rate: none write %preedit.txt copy head t/line]]]'
typ '"'; keys ctrl+shift+u e 9
console_wait_file preedit.txt
[ "$(cat "$gui_tmp/preedit.txt")" = '>> "ue9' ] || fail "the composition showed [$(cat "$gui_tmp/preedit.txt")]"
keys space; typ '"'; keys Return
check ime 'select t/lines rejoin [{>> "} #"^(E9)" {"}]' '{== "^(E9)"}'

# Alt+A selects the whole buffer, as a timer window sees it (typing the next command would drop
# the selection)
console_open 'reze/no-wait [title "Sel" base 10x10 rate 20 on-time [unless empty? t/selects [
    write %sel.txt form reduce [t/selects length? t/lines length? last t/lines] unview/only face/parent]]]'
rm -f "$gui_tmp/sel.txt"
keys alt+a
console_wait_file sel.txt
read -r s1 s2 s3 s4 n last <<<"$(cat "$gui_tmp/sel.txt")"
[ "$s1 $s2 $s3 $s4" = "1 1 $n $((last + 1))" ] || fail "Alt+A selects [$s1 $s2 $s3 $s4] of $n lines, the last $last long"

console_type quit
console_wait_end
[ "$STATUS" = 0 ] || fail "quit ended with $STATUS"
gui_end
