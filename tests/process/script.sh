#!/bin/sh
# Scripts named on the command line: their arguments, their header, their folder and the exit
# status. Usage: script.sh <kel>
kel=$(realpath "$1")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# check <name> <expected status> <expected stdout> <script file> [args...]
check() {
    name=$1 want_status=$2 want_out=$3
    shift 3
    out=$(env -u KEL_TEST_HOOK "$kel" "$@" </dev/null 2>"$dir/err")
    status=$?
    [ "$status" = "$want_status" ] || fail "$name: exit status $status, expected $want_status"
    [ "$out" = "$want_out" ] || fail "$name: output [$out], expected [$want_out]"
}

printf 'Kel [title: "args"]\nprint system/script/args\n' >"$dir/args.kel"
check "arguments with blanks and quotes" 0 '"a b" "c\"d" "" plain e\ "f g\\"' \
    "$dir/args.kel" 'a b' 'c"d' '' plain 'e\' 'f g\'
check "no arguments" 0 '' "$dir/args.kel"
check "switches before the script are skipped" 0 'x' --cli "$dir/args.kel" x

# An argument that ends inside a UTF-8 sequence is refused, as one with such bytes in the middle.
for arg in 'ab\303' 'a\303b'; do
    check "ill-formed UTF-8 in an argument" 254 '' "$dir/args.kel" "$(printf "$arg")"
    grep -q '^\*\*\* Access Error: invalid UTF-8 encoding: #{C3' "$dir/err" ||
        fail "ill-formed UTF-8 in an argument: report [$(cat "$dir/err")]"
done

# check_report <name> <expected first line on stderr> <script file> [args...]: the script fails
# with its report on stderr, nothing on stdout, and status 254
check_report() {
    name=$1 want_err=$2
    shift 2
    check "$name" 254 '' "$@"
    first=$(sed -n 1p "$dir/err")
    [ "$first" = "$want_err" ] || fail "$name: report [$first], expected [$want_err]"
}

printf 'print 1\n' >"$dir/nohdr.kel"
check_report "missing header" '*** Error: Kel header not found!' "$dir/nohdr.kel"
printf 'Kel/System []\nprint 1\n' >"$dir/system.kel"
check_report "low-level dialect" '*** Error: contains Kel/System code which requires compilation!' "$dir/system.kel"
printf 'Kel []\nprint 1 (\n' >"$dir/load.kel"
check_report "a load error" '*** Syntax Error: (line 3) missing ) at (' "$dir/load.kel"

printf 'some text first\nKel []\nprint 1 + 1\n' >"$dir/late.kel"
check "text before the header is ignored" 0 '2' "$dir/late.kel"

printf 'Kel []\nprint "before"\nprint no-such-word\nprint "after"\n' >"$dir/error.kel"
out=$(env -u KEL_TEST_HOOK "$kel" "$dir/error.kel" </dev/null 2>"$dir/err")
status=$?
[ "$status" = 254 ] || fail "error: exit status $status, expected 254"
[ "$out" = "before" ] || fail "error: output [$out]"
first=$(sed -n 1p "$dir/err")
[ "$first" = "*** Script Error: no-such-word has no value" ] || fail "error: report [$first]"

# an error whose report holds a value that cannot be printed is still reported whole
printf 'Kel []\nsystem/locale/months: ["Jan"]\nprint "before"\nmold 1-Apr-2020\n' >"$dir/unprintable.kel"
out=$(env -u KEL_TEST_HOOK "$kel" "$dir/unprintable.kel" </dev/null 2>"$dir/err")
status=$?
[ "$status" = 254 ] || fail "unprintable report: exit status $status, expected 254"
[ "$out" = "before" ] || fail "unprintable report: output [$out]"
report=$(sed -n '1p;3p' "$dir/err")
[ "$report" = "*** Script Error: invalid system/locale/month list
*** Near : mold ???" ] || fail "unprintable report: report [$(cat "$dir/err")]"

mkdir "$dir/sub"
printf 'Kel []\nprint system/options/path\n' >"$dir/sub/folder.kel"
real=$(cd "$dir/sub" && pwd -P)
(cd / && check "a script runs in its own folder" 0 "$real/" "$dir/sub/folder.kel")

check_report "a missing script file" "*** Access Error: cannot open: %$dir/none.kel" "$dir/none.kel"
# an unreadable script never starts the cycle, which would run what stdin holds
out=$(printf 'print "ran"\n' | env -u KEL_TEST_HOOK "$kel" "$dir/none.kel" 2>/dev/null)
status=$?
[ "$status" = 254 ] && [ -z "$out" ] || fail "a missing script file with input waiting: $status [$out]"

# a script reading its standard input to the end: input answers none there, prints nothing more,
# and the script goes on after its loop; ask too, and a typed expression at the console's prompt
printf 'Kel []\nn: 0 while [line: input] [n: n + 1 print line] print ["lines:" n]\n' >"$dir/filter.kel"
out=$(printf 'a\nb\n' | env -u KEL_TEST_HOOK "$kel" "$dir/filter.kel" 2>"$dir/err")
status=$?
[ "$status" = 0 ] && [ "$out" = 'a
b
lines: 2' ] || fail "input to the end in a script: $status [$out] [$(cat "$dir/err")]"
printf 'Kel []\nprint mold ask "q? "\nprint "after"\n' >"$dir/ask-end.kel"
out=$(env -u KEL_TEST_HOOK "$kel" "$dir/ask-end.kel" </dev/null 2>&1)
status=$?
[ "$status" = 0 ] && [ "$out" = 'q? none
after' ] || fail "ask at the end of input in a script: $status [$out]"
out=$(printf 'print ["got" mold input "then"]\n' | env -u KEL_TEST_HOOK "$kel" --cli 2>&1)
status=$?
[ "$status" = 0 ] && printf '%s\n' "$out" | grep -qxF '>> got none then' || fail "input at the end of input in a typed expression: $status [$out]"

# quit/return's status
printf 'Kel []\nprint "a"\nquit/return 7\nprint "b"\n' >"$dir/quit.kel"
check "quit/return" 7 'a' "$dir/quit.kel"

# --catch keeps the console open after the script: an error is printed there, not reported on
# stderr, and the console answers the input that follows
printf 'Kel []\nprint "s"\n1 / 0\n' >"$dir/catch.kel"
out=$(printf '1 + 1\n' | env -u KEL_TEST_HOOK "$kel" --catch "$dir/catch.kel" 2>"$dir/err")
status=$?
[ "$status" = 0 ] || fail "--catch: exit status $status"
printf '%s\n' "$out" | grep -qx '\*\*\* Math Error: attempt to divide by zero' || fail "--catch: no report [$out]"
printf '%s\n' "$out" | grep -qx '>> == 2' || fail "--catch: the console did not answer [$out]"
[ -s "$dir/err" ] && fail "--catch: stderr [$(cat "$dir/err")]"

# the switches end at "--" and at the script: what follows is the script's, --cli and --catch too
printf 'Kel []\nprint mold system/options/args\nprint system/script/args\n' >"$dir/opts.kel"
check "switches after the script are its arguments" 0 '["--cli" "--catch" "x"]
--cli --catch x' "$dir/opts.kel" --cli --catch x
# --catch is taken out of both: the raw text keeps only the script's own arguments
check "--catch among the switches" 0 '["x" "y z"]
x "y z"
>> ' --cli --catch "$dir/opts.kel" x 'y z'
cp "$dir/opts.kel" "$dir/--weird.kel"
(cd "$dir" && check "a script named after --" 0 '["a b"]
"a b"' -- --weird.kel 'a b')
check "arguments reach system/options/args intact" 0 '["a b" {c"d} "" "e\" "f g\"]
"a b" "c\"d" "" e\ "f g\\"' "$dir/opts.kel" 'a b' 'c"d' '' 'e\' 'f g\'

# the console's size is known while a script runs, before any prompt: output cut to it works
printf 'Kel []\nprint system/console/size\n' >"$dir/size.kel"
COLUMNS=100 LINES=30 check "the console's size in a script" 0 '100x30' "$dir/size.kel"
COLUMNS= LINES= check "the console's size in a script, no terminal" 0 '80x24' "$dir/size.kel"

# a preprocessing that fails stops there: the script does not run, and the status says so
printf 'Kel []\nprint "ran"\n#if true\n' >"$dir/preproc.kel"
check "a failed preprocessing" 1 '*** Preprocessor Error: Syntax error
*** Where: #if true
(halted)' "$dir/preproc.kel"
printf 'Kel []\nprint "ran"\n#do [1 / 0]\n' >"$dir/do-preproc.kel"
out=$(env -u KEL_TEST_HOOK "$kel" "$dir/do-preproc.kel" </dev/null 2>&1)
status=$?
[ "$status" = 1 ] || fail "an error in #do: exit status $status, expected 1"
case "$out" in *ran*) fail "an error in #do ran the script [$out]" ;; esac
# under --catch the console stays and answers what follows, the script still not run
out=$(printf '1 + 1\n' | env -u KEL_TEST_HOOK "$kel" --catch "$dir/preproc.kel" 2>&1)
case "$out" in *ran*) fail "a failed preprocessing under --catch ran the script [$out]" ;; esac
printf '%s\n' "$out" | grep -qx '>> == 2' || fail "a failed preprocessing under --catch: no console [$out]"

# a script's output into a pipe that closes: the process ends with 141
printf 'Kel []\nforever [print "line"]\n' >"$dir/loop.kel"
status=$( (env -u KEL_TEST_HOOK "$kel" "$dir/loop.kel"; echo $? >"$dir/status") | head -1 >/dev/null; cat "$dir/status")
[ "$status" = 141 ] || fail "printing into head -1: exit status $status, expected 141"

# 100,000 nested parens at the console: stack overflow, then the next line is answered. Here and
# not in a transcript: under KEL_GC_STRESS every allocation of the lexer's 100,000 blocks collects.
out=$(printf '%s\n' 's: copy "" loop 100000 [append s "("] append s "1" loop 100000 [append s ")"] do s' \
    '1 + 1' | env -u KEL_TEST_HOOK -u KEL_GC_STRESS "$kel" --cli 2>&1)
printf '%s\n' "$out" | grep -q '^>> \*\*\* Internal Error: stack overflow$' || fail "nested parens: no stack overflow"
printf '%s\n' "$out" | grep -q '== 2$' || fail "nested parens: the next line was not answered"

[ "$failures" = 0 ]
