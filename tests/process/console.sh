#!/bin/sh
# The console on pipes: Ctrl-C at its own prompt and in a script ends the process with 130; the
# end of input ends it with 0, after reporting an input left incomplete. No timing is assumed:
# each wait polls with a bounded count. Usage: console.sh <kel>
kel=$1
dir=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# wait_for <file> <text>: polls until the file holds the text (bounded)
wait_for() {
    tries=0
    while ! grep -q "$2" "$1" && [ $tries -lt 600 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    grep -q "$2" "$1"
}

# Ctrl-C at the prompt of a console reading a pipe
mkfifo "$dir/in"
env -u KEL_TEST_HOOK "$kel" --cli <"$dir/in" >"$dir/out" 2>"$dir/err" &
pid=$!
exec 3>"$dir/in"
printf 'print "first"\n' >&3
# the prompt after the answer: the console waits at its own prompt
wait_for "$dir/out" '^>> $' || fail "piped prompt: no answer [$(cat "$dir/out")]"
kill -INT "$pid"
wait "$pid"
status=$?
pid=
exec 3>&-
[ "$status" = 130 ] || fail "Ctrl-C at the piped prompt: status $status, expected 130"

# Ctrl-C while a script runs
printf 'Kel []\nprint "started"\nforever []\n' >"$dir/loop.kel"
env -u KEL_TEST_HOOK "$kel" "$dir/loop.kel" </dev/null >"$dir/out2" 2>"$dir/err2" &
pid=$!
wait_for "$dir/out2" 'started' || fail "script: never started"
kill -INT "$pid"
wait "$pid"
status=$?
pid=
[ "$status" = 130 ] || fail "Ctrl-C in a script: status $status, expected 130"

# the end of input inside an open block reports it, then ends with 0
out=$(printf '[1 2\n' | env -u KEL_TEST_HOOK "$kel" --cli 2>&1)
status=$?
[ "$status" = 0 ] || fail "end of input: status $status"
printf '%s\n' "$out" | grep -qxF '>> [    *** Syntax Error: (line 2) missing ] at [1 2' ||
    fail "end of input: no report of the open block [$out]"

[ "$failures" = 0 ]
