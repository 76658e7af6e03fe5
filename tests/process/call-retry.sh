#!/bin/sh
# call without /shell: a program that is not found is retried through the shell with the words
# of the first parse each quoted, so the shell runs its built-ins but expands no metacharacter of
# them; a program found neither way ends with 127. /shell hands the command to the shell as it
# stands. Everything runs in a temporary directory, which is then checked for what was created.
# Usage: call-retry.sh <kel>
kel=$(realpath "$1")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
cd "$dir" || fail "no temporary directory"

out=$(timeout 60 "$kel" --cli <<'EOK' 2>&1 | sed -n '/^>>/,$p'
call/wait {no-such-program-kel "photo $(touch x1).png"}
call/wait {no-such-program-kel; touch x2}
call/wait {no-such-program-kel `touch x3` >x4}
call/wait {echo "'$(touch x5)'"}
call/wait "exit 3"
0 <> call/wait {cd "/$(touch x6)"}
call/wait/shell "touch made-by-shell; exit 5"
EOK
)
want='>> == 127
>> == 127
>> == 127
>> == 0
>> == 3
>> == true
>> == 5
>> '
[ "$out" = "$want" ] || fail "got [$out], expected [$want]"
for f in x1 x2 x3 x4 x5 x6 '$(touch x6)'; do
  [ ! -e "$f" ] || fail "a quoted metacharacter made $f"
done
[ -e made-by-shell ] || fail "/shell did not run its command"
echo "call-retry: ok"
