#!/bin/sh
# Peak memory of each program of this folder in Kel and in python3: the maximum resident set of
# each run (GNU time's %M), side by side with the ratio Kel/python3, at one or more input scales.
# Outputs are not compared here (run.sh does that); a side that fails is reported and the run
# ends with status 1.
#
# Usage: bench/programs/memory.sh [--scale S]... [path/to/kel] [program ...]
#   --scale S     an input scale (repeatable; default: 1 and 0.1)
#   path/to/kel   the interpreter to measure (default: build/kel)
#   program       any of: logreport wordcount jsontransform report walk (default: all)
# PYTHON names the python interpreter (default /usr/bin/python3).
set -u
here=$(cd "$(dirname "$0")" && pwd)
kel=build/kel
scales=""
programs=""
while [ $# -gt 0 ]; do
    case "$1" in
        --scale) scales="$scales $2"; shift ;;
        */*) kel=$1 ;;
        *) programs="$programs $1" ;;
    esac
    shift
done
scales=${scales:-1 0.1}
programs=${programs:-logreport wordcount jsontransform report walk}
python=${PYTHON:-/usr/bin/python3}
[ -x "$kel" ] || { echo "memory.sh: no Kel interpreter at $kel" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "memory.sh: /usr/bin/time (GNU time) is needed" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. "$here/inputs.sh"

# peak_kib CMD...: the peak resident KiB of CMD, or nothing when it fails
peak_kib() {
    /usr/bin/time -f '%M' -o "$work/peak" "$@" >"$work/log" 2>&1 || { sed 's/^/    /' "$work/log" >&2; return 1; }
    tail -n 1 "$work/peak"
}

failed=0
printf '%-8s %-14s %10s %10s %7s\n' scale program kel-MiB py-MiB ratio
for scale in $scales; do
    rm -rf "$work/in"
    "$python" "$here/gen.py" "$work/in" "$scale" || { echo "memory.sh: generating the inputs failed" >&2; exit 1; }
    for p in $programs; do
        in="$work/in/$(input_of "$p")" || exit 2
        k=$(peak_kib "$kel" --cli "$here/$p.kel" "$in" "$work/out") || { echo "FAIL: $p in Kel" >&2; failed=1; continue; }
        py=$(peak_kib "$python" "$here/$p.py" "$in" "$work/out") || { echo "FAIL: $p in python3" >&2; failed=1; continue; }
        awk -v s="$scale" -v p="$p" -v k="$k" -v py="$py" \
            'BEGIN { printf "%-8s %-14s %10.1f %10.1f %7.2f\n", s, p, k / 1024, py / 1024, k / py }'
    done
done
[ $failed = 0 ] || exit 1
