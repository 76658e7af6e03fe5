#!/bin/sh
# Runs each program of this folder in Kel and in python3 on the same generated inputs, checks that
# the two write byte-identical output (a difference fails the run, status 1), and prints for each
# program the processor time (user + system seconds) of both sides, the ratio Kel/python3 and the
# peak memory (maximum resident set) of both sides, from /usr/bin/time.
#
# Usage: bench/programs/run.sh [--callgrind] [--scale S] [path/to/kel] [program ...]
#   path/to/kel   the interpreter to measure (default: build/kel)
#   program       any of: logreport wordcount jsontransform report walk (default: all)
#   --scale S     multiply every input size by S (default 1; each program then takes about
#                 0.5-3 s in python3)
#   --callgrind   also count each side's instructions under valgrind --tool=callgrind (slow:
#                 use a small --scale)
# PYTHON names the python interpreter (default /usr/bin/python3, Debian's). The inputs and
# outputs are written to a scratch folder that is removed at the end (KEEP=1 keeps it).
set -u
here=$(cd "$(dirname "$0")" && pwd)
kel=build/kel
scale=1
callgrind=0
programs=""
while [ $# -gt 0 ]; do
    case "$1" in
        --callgrind) callgrind=1 ;;
        --scale) scale=$2; shift ;;
        */*) kel=$1 ;;
        *) programs="$programs $1" ;;
    esac
    shift
done
programs=${programs:-logreport wordcount jsontransform report walk}
python=${PYTHON:-/usr/bin/python3}
[ -x "$kel" ] || { echo "run.sh: no Kel interpreter at $kel" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "run.sh: /usr/bin/time (GNU time) is needed" >&2; exit 2; }
if [ "$callgrind" = 1 ] && ! command -v valgrind >/dev/null 2>&1; then
    echo "run.sh: --callgrind needs valgrind" >&2; exit 2
fi

work=$(mktemp -d)
[ "${KEEP:-0}" = 1 ] && echo "scratch folder: $work" || trap 'rm -rf "$work"' EXIT
"$python" "$here/gen.py" "$work/in" "$scale" || { echo "run.sh: generating the inputs failed" >&2; exit 1; }

. "$here/inputs.sh"

# timed NAME CMD...: runs CMD under GNU time; leaves "user sys peak-KiB" in $work/NAME.time
timed() {
    name=$1; shift
    /usr/bin/time -f '%U %S %M' -o "$work/$name.time" "$@" >"$work/$name.log" 2>&1
    status=$?
    if [ $status -ne 0 ]; then
        echo "FAIL: $name ended with status $status:" >&2
        sed 's/^/    /' "$work/$name.log" >&2
        return 1
    fi
}
# instructions NAME CMD...: the instruction count of CMD under callgrind
instructions() {
    name=$1; shift
    valgrind --tool=callgrind --callgrind-out-file="$work/$name.cg" "$@" >/dev/null 2>&1 || { echo "-"; return; }
    awk '/^(summary|totals):/ { print $2; exit }' "$work/$name.cg"
}
cpu() { awk '{ printf "%.2f", $1 + $2 }' "$1"; }
peak() { awk '{ printf "%.1f", $3 / 1024 }' "$1"; }

failed=0
printf '%-14s %8s %8s %7s %10s %10s' program kel-cpu py-cpu ratio kel-MiB py-MiB
[ "$callgrind" = 1 ] && printf ' %14s %14s %7s' kel-Ir py-Ir ratio
printf '\n'
for p in $programs; do
    in="$work/in/$(input_of "$p")" || exit 2
    timed "$p.kel" "$kel" --cli "$here/$p.kel" "$in" "$work/$p.kel.out" || { failed=1; continue; }
    timed "$p.py" "$python" "$here/$p.py" "$in" "$work/$p.py.out" || { failed=1; continue; }
    if ! cmp -s "$work/$p.kel.out" "$work/$p.py.out"; then
        echo "FAIL: $p: Kel and python3 wrote different output" >&2
        diff "$work/$p.kel.out" "$work/$p.py.out" | head -20 >&2
        failed=1
        continue
    fi
    k=$(cpu "$work/$p.kel.time") py=$(cpu "$work/$p.py.time")
    printf '%-14s %8s %8s %7s %10s %10s' "$p" "$k" "$py" "$(awk "BEGIN { printf \"%.2f\", $k / ($py > 0 ? $py : 0.01) }")" \
        "$(peak "$work/$p.kel.time")" "$(peak "$work/$p.py.time")"
    if [ "$callgrind" = 1 ]; then
        ki=$(instructions "$p.kel" "$kel" --cli "$here/$p.kel" "$in" "$work/$p.kel.cg-out")
        pi=$(instructions "$p.py" "$python" "$here/$p.py" "$in" "$work/$p.py.cg-out")
        case "$ki$pi" in *-*) r=- ;; *) r=$(awk "BEGIN { printf \"%.2f\", $ki / $pi }") ;; esac
        printf ' %14s %14s %7s' "$ki" "$pi" "$r"
    fi
    printf '\n'
done
[ $failed = 0 ] || { echo "FAIL: at least one program failed or disagreed" >&2; exit 1; }
