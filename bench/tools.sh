#!/bin/sh
# The cost of watching an evaluation: recursive fib 20 (21891 calls) run plainly, under `trace`
# (the guided tracer: every event goes through its collector), under `profile`, and under
# `debug/later` that never stops (every event goes through the debugger's model). Each is timed
# against the plain run in turns (wall time), pair by pair, and the median of the five pairs'
# ratios printed; then the same as callgrind instruction counts for fib 15 (1973 calls), which do
# not depend on the load.
# A measurement, never a test.
# Usage: bench/tools.sh [path to kel]   (default: build/kel)
kel=$(realpath "${1:-build/kel}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

script() {  # script <file> <n> <how>: fib n run with `how` in front of the call
    printf 'Kel []\nfib: func [n] [either n < 2 [n] [(fib n - 1) + (fib n - 2)]]\nx: %s [fib %s]\n' "$3" "$2" >"$work/$1"
}
script plain-1.kel 1 do
for n in 20 15; do
    script plain-$n.kel $n do
    script trace-$n.kel $n trace
    script profile-$n.kel $n profile
    script debug-$n.kel $n debug/later
done

wall() {  # wall <file>: nanoseconds one run takes
    start=$(date +%s%N)
    "$kel" "$1" >/dev/null 2>&1
    echo $(($(date +%s%N) - start))
}
echo "fib 20, wall-time ratio to the plain run (median of 5 pairs run in turns)"
for how in trace profile debug; do
    ratio=$(for i in 1 2 3 4 5; do
        a=$(wall "$work/$how-20.kel") b=$(wall "$work/plain-20.kel")
        awk "BEGIN { printf \"%.2f\\n\", $a / $b }"
    done | sort -n | sed -n 3p)
    printf '  %-8s %s\n' "$how" "$ratio"
done

count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$kel" "$1" 2>&1 >/dev/null |
        sed -n 's/.*refs: *\([0-9,]*\).*/\1/p' | tr -d ,
}
echo "fib 15, instructions (callgrind), less those of start-up and fib 1, and their ratio to the plain run's"
base=$(count "$work/plain-1.kel")
plain=$(count "$work/plain-15.kel")
printf '  %-8s %14s\n' plain "$((plain - base))"
for how in trace profile debug; do
    c=$(count "$work/$how-15.kel")
    printf '  %-8s %14s %8s\n' "$how" "$((c - base))" "$(awk "BEGIN { printf \"%.1f\", ($c - $base) / ($plain - $base) }")"
done
