#!/usr/bin/env bash
# bench/draw_window.sh runs to its end on a display: the Kel side prints its frame rates into the
# image and on a shown window, then ends instead of staying in a console. One frame each, with
# /bin/true standing in for the C reference; the run is bounded by a deadline.
# Usage: bench-draw-window.sh <kel>
kel=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
timeout -k 5 120 bash "$here/../../bench/draw_window.sh" "$kel" /bin/true 1 >"$out" 2>&1
status=$?
[ "$status" = 0 ] || { cat "$out"; echo "FAIL: draw_window.sh ended with $status (124: still running at the deadline)"; exit 1; }
grep -q '^image frames 1 seconds' "$out" || { cat "$out"; echo "FAIL: no image frame rate"; exit 1; }
grep -q '^window frames 1 seconds' "$out" || { cat "$out"; echo "FAIL: no window frame rate"; exit 1; }
echo "bench-draw-window: ok"
