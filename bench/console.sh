#!/bin/sh
# The console: start-up to the first prompt (`kel --cli </dev/null`, and on a pseudo-terminal by
# console_pty_start.py; medians of 21 runs) beside `python3 -c ''` and `lua5.4 -e ''`; 10^5
# one-line inputs piped in; a 10^4-line block piped in beside the same text run as a script. A
# measurement, never a test.
# Usage: bench/console.sh [path to kel]   (default: build/kel)
kel=${1:-build/kel}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# seconds of one run of the command (wall clock)
elapsed() {
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 </dev/null
    end=$(date +%s.%N)
    awk "BEGIN { printf \"%.4f\", $end - $start }"
}

median() {
    runs=21
    i=0
    : >"$dir/times"
    while [ $i -lt $runs ]; do
        elapsed "$@" >>"$dir/times"
        echo >>"$dir/times"
        i=$((i + 1))
    done
    sort -n "$dir/times" | sed -n "$(( (runs + 1) / 2 ))p"
}

printf '%-34s %10s\n' 'start-up (median of 21)' seconds
printf '%-34s %10s\n' 'kel --cli </dev/null' "$(median "$kel" --cli)"
command -v python3 >/dev/null && printf '%-34s %10s\n' 'kel --cli on a pty, first prompt' \
    "$(python3 "$(dirname "$0")/console_pty_start.py" "$kel")"
command -v python3 >/dev/null && printf '%-34s %10s\n' "python3 -c ''" "$(median python3 -c '')"
command -v lua5.4 >/dev/null && printf '%-34s %10s\n' "lua5.4 -e ''" "$(median lua5.4 -e '')"

awk 'BEGIN { for (i = 0; i < 100000; i++) print "1 + 1" }' >"$dir/lines.txt"
start=$(date +%s.%N)
"$kel" --cli <"$dir/lines.txt" >/dev/null
end=$(date +%s.%N)
printf '%-34s %10s\n' '10^5 piped one-line inputs' "$(awk "BEGIN { printf \"%.3f\", $end - $start }")"

awk 'BEGIN { print "["; for (i = 0; i < 10000; i++) print i; print "]" }' >"$dir/block.txt"
{ echo 'Kel []'; cat "$dir/block.txt"; } >"$dir/block.kel"
start=$(date +%s.%N)
"$kel" --cli <"$dir/block.txt" >/dev/null
end=$(date +%s.%N)
piped=$(awk "BEGIN { printf \"%.3f\", $end - $start }")
start=$(date +%s.%N)
"$kel" "$dir/block.kel" >/dev/null
end=$(date +%s.%N)
script=$(awk "BEGIN { printf \"%.3f\", $end - $start }")
printf '%-34s %10s\n' '10^4-line block piped' "$piped"
printf '%-34s %10s\n' 'the same text as a script' "$script"
printf '%-34s %10s\n' 'piped / script' "$(awk "BEGIN { if ($script > 0) printf \"%.1f\", $piped / $script; else print \"-\" }")"
