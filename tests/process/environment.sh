#!/bin/sh
# The standard environment's files, scripts and command line: runs environment.ktr in a fresh
# temporary directory that is also HOME (so the cache goes under it), with script fixtures, then
# checks the command line's arguments and the exit statuses of quit/return.
# Usage: environment.sh <kel> <transcript runner> <environment.ktr>
kel=$(realpath "$1")
runner=$(realpath "$2")
ktr=$(realpath "$3")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}

cd "$dir" || exit 1
mkdir -p home sub
export HOME="$dir/home"
printf '#!/usr/bin/env kel\nKel [Title: "S" currencies: [USD JXA]]\nprint ["in" system/script/title second split-path system/script/path mold system/script/args]\nprint what-dir = system/script/path\n' >sub/s.kel
printf 'Kel []\nprint "before"\n1 / 0\n' >sub/e.kel
printf 'Kel\r[]\nprint 1\n' >sub/n.kel
printf 'Kel/System []\n' >sub/k.kel
printf 'Kel []\nthrow/name quote halt-request quote console\n' >sub/h.kel
printf 'Kel []\nreduce [system/script/parent/title length? system/state/source-files]\n' >sub/inner.kel
printf 'Kel [Title: "outer"]\ndo %%inner.kel\n' >sub/outer.kel
printf 'text before\nKel [] 1 + 1\n' >sub/late.kel
# a PE file: "MZ", "PE" and two zero bytes at 64, the sub-system field (2) 92 bytes past "PE"
head -c 200 /dev/zero >pe.exe
printf 'MZ' | dd of=pe.exe conv=notrunc 2>/dev/null
printf 'PE' | dd of=pe.exe bs=1 seek=64 conv=notrunc 2>/dev/null
printf '\002' | dd of=pe.exe bs=1 seek=156 conv=notrunc 2>/dev/null
cp "$kel" elf-copy

"$runner" --kel "$kel" "$ktr" || fail "transcript"

[ "$(od -An -tu1 -j156 -N1 pe.exe | tr -d ' ')" = 3 ] || fail "flip-exe-flag: the sub-system byte is not 3"
cmp -s "$kel" elf-copy || fail "flip-exe-flag wrote into an ELF file"

# The whole command line arrives split as it was given: the program in system/options/boot; the
# console takes the switches and the script's name off system/options/args, which keeps the
# script's own arguments.
printf 'Kel []\nprint mold system/options/boot\nprint mold system/options/args\n' >args.kel
out=$("$kel" --cli args.kel 'a b' 'tab	x' 'q"u' '' 'back\' 'back2\\' '"' </dev/null)
want=$(printf '%%%s\n%s' "$kel" '["a b" "tab^-x" {q"u} "" "back\" "back2\\" {"}]')
[ "$out" = "$want" ] || fail "arguments: [$out], expected [$want]"

# quit/return ends with the status's low byte (a non-zero one whose low byte is 0 with 1), with
# no runtime error report.
for pair in "3 3" "-2 254" "256 1" "0 0"; do
  set -- $pair
  printf 'Kel []\nprint "x"\nquit/return %s\nprint "not reached"\n' "$1" >quit.kel
  out=$("$kel" --cli quit.kel </dev/null 2>err.txt)
  status=$?
  [ "$status" = "$2" ] || fail "quit/return $1: status $status, expected $2"
  [ "$out" = x ] || fail "quit/return $1: output [$out]"
  [ ! -s err.txt ] || fail "quit/return $1: stderr [$(cat err.txt)]"
done
out=$(printf 'quit\nprint "not reached"\n' | "$kel" --cli 2>err.txt)
[ $? = 0 ] && [ ! -s err.txt ] || fail "quit at the console"

[ "$failures" = 0 ] || exit 1
echo "environment: ok"
