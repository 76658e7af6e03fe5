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

# A line that is not UTF-8: at the console's prompt it is reported and dropped; in a user's ask it
# raises invalid-utf8 in the evaluation that asked
out=$(printf '1 \303\n2\nx: try [ask ""]\n\303(\nx/id\nlength? system/console/history\n' |
    env -u KEL_TEST_HOOK "$kel" --cli 2>&1)
printf '%s\n' "$out" | grep -qxF '>> *** Access Error: invalid UTF-8 encoding: #{C3}' || fail "bad UTF-8 at the prompt: [$out]"
printf '%s\n' "$out" | grep -qxF '>> == 2' || fail "bad UTF-8 at the prompt: the next line [$out]"
printf '%s\n' "$out" | grep -qxF '>> == invalid-utf8' || fail "bad UTF-8 in ask: [$out]"
printf '%s\n' "$out" | grep -qxF '>> == 4' || fail "bad UTF-8 entered the history: [$out]"

# The configuration file: the text console neither reads nor writes it; a save that the file-size
# limit kills half-way leaves the old file as it was
mkdir "$dir/cfg" "$dir/home"
printf 'print "x"\nquit\n' | XDG_CONFIG_HOME="$dir/cfg" HOME="$dir/home" env -u KEL_TEST_HOOK "$kel" --cli >/dev/null 2>&1
[ -z "$(find "$dir/cfg" "$dir/home" -mindepth 1)" ] || fail "kel --cli wrote: $(find "$dir/cfg" "$dir/home" -mindepth 1)"
printf 'gui-console-ctx/load-cfg gui-console-ctx/save-cfg\n' |
    XDG_CONFIG_HOME="$dir/cfg" env -u KEL_TEST_HOOK "$kel" --cli >/dev/null 2>&1
file="$dir/cfg/Kel-Console/console-cfg.kel"
cp "$file" "$dir/old.kel" || fail "no configuration saved"
[ "$(stat -c %a "$file")" = 600 ] || fail "configuration file mode $(stat -c %a "$file")"
[ "$(stat -c %a "$dir/cfg/Kel-Console")" = 700 ] || fail "configuration folder mode $(stat -c %a "$dir/cfg/Kel-Console")"
save_big='g: gui-console-ctx g/load-cfg loop 100 [append g/cfg/history append/dup copy "" "x" 200] g/save-cfg print "went on"'
(
    ulimit -f 4
    printf '%s\n' "$save_big" | XDG_CONFIG_HOME="$dir/cfg" env -u KEL_TEST_HOOK "$kel" --cli >"$dir/out3" 2>&1
) 2>/dev/null
grep -q 'went on' "$dir/out3" && fail "the save beyond the file-size limit was not killed"
cmp -s "$file" "$dir/old.kel" || fail "a save killed half-way changed the old file"
# the same failure without the signal: reported on stderr, the old file kept, the process goes on
(
    ulimit -f 4
    trap '' XFSZ
    printf '%s\n' "$save_big" | XDG_CONFIG_HOME="$dir/cfg" env -u KEL_TEST_HOOK "$kel" --cli >"$dir/out3" 2>"$dir/err3"
)
grep -q 'went on' "$dir/out3" || fail "a failed save stopped the process"
grep -q '^\*\*\* Console configuration not saved: File too large$' "$dir/err3" || fail "failed save: report [$(cat "$dir/err3")]"
cmp -s "$file" "$dir/old.kel" || fail "a failed save changed the old file"

[ "$failures" = 0 ]
