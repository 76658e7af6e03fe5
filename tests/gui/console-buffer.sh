#!/usr/bin/env bash
# The window console's buffer as typed commands fill it: at a limit of 1000 lines, 25000 prints
# keep 1000 entries in each of the four series; a print of 100001 characters is cut on screen
# and its string stays whole; prin, prin, print make one line; a lowered limit drops the oldest
# lines at once.
source "$(dirname "$0")/console-lib.sh"
CONSOLE_MOLD=mold/all/flat
console_begin "$1"
mkdir -p "$CFG_HOME/Kel-Console"
printf 'Kel []\nbuffer-lines: 1000\n' >"$CFG_FILE"
console_start
console_window

expect_eval() {
  console_eval "$1" eval.txt
  [ "$REPLY" = "$2" ] || fail "$1 gave $REPLY, want $2"
}

console_type 't: gui-console-ctx/terminal  repeat i 25000 [print i]'
expect_eval 'reduce [length? t/lines length? t/nlines length? t/heights length? t/flags t/max-lines t/full?]' \
  '[1000 1000 1000 1000 1000 #(true)]'
expect_eval 'reduce [t/line-cnt = sum t/nlines  not none? find t/lines "25000"  none? find t/lines "23000"]' \
  '[#(true) #(true) #(true)]'

console_type 's: append/dup copy "" "a" 100001  print s'
expect_eval 'reduce [length? s  not none? find t/lines "..."]' '[100001 #(true)]'

console_type 'prin "a"  prin "b"  print "c"'
expect_eval 'not none? find t/lines "abc"' '#(true)'

console_type 'c: gui-console-ctx/cfg  c/buffer-lines: 100  t/update-cfg t/box/font c'
expect_eval 'reduce [length? t/lines length? t/flags t/line-cnt = sum t/nlines]' '[100 100 #(true)]'

console_type 'quit'
console_wait_end
gui_end
