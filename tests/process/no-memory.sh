#!/bin/sh
# Memory that a service cannot have is the error internal no-memory, which try catches and after
# which the console goes on, never the end of the process; a write that runs out of memory leaves
# the file as it was. kel runs under a limit of address space that leaves it room for its own
# start-up (measured first) and about a gigabyte more. Usage: no-memory.sh <kel>
kel=$(realpath "$1")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
cd "$dir" || fail "no temporary directory"

start=$(echo 'print read %/proc/self/status' | "$kel" --cli 2>&1 | sed -n 's/^VmSize:[^0-9]*\([0-9]*\) kB$/\1/p')
[ -n "$start" ] || fail "no start-up size"
truncate -s 1500000000 big.bin || fail "cannot make a sparse file"
printf 'old' >kept.txt

out=$( (ulimit -v $((start + 1000000)) && "$kel" --cli) 2>&1 <<'EOK' | sed -n '/^>>/,$p'
e: try [read/binary %/dev/zero] e/id
e: try [read/binary %big.bin] e/id
s: make string! 600000000 insert/dup s "^(E9)" 600000000 length? s
e: try [write %kept.txt s] e/id
read %kept.txt
1 + 1
EOK
)
status=$?
want='>> == no-memory
>> == no-memory
>> == 600000000
>> == no-memory
>> == "old"
>> == 2
>> '
[ "$out" = "$want" ] || fail "got [$out], expected [$want]"
[ "$status" = 0 ] || fail "exit status $status"
echo "no-memory: ok"
