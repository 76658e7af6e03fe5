#!/usr/bin/env bash
# Start-up to the first result of `kel --cli` (printf '1\n' | kel --cli), without a display and
# with one (the GUI backend then starts at start-up): the best and the median wall time of N runs,
# and the processor time (user + system) of one run, the mean over the N, in ms. On a loaded
# machine the processor time is the steadier figure.
# Usage: bench/gui_start.sh [path/to/kel] [runs]; the display is the one DISPLAY names (an Xvfb
# of its own is started when DISPLAY is unset).
set -eu
kel=$(realpath "${1:-build/kel}")
runs=${2:-21}
xvfb=""
cleanup() { [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; true; }
trap cleanup EXIT
display=${DISPLAY:-}
if [ -z "$display" ]; then
  fifo=$(mktemp -u /tmp/kel-start.XXXXXX)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 -dpi 96 3>"$fifo" 2>/dev/null &
  xvfb=$!
  read -r -t 60 number <"$fifo"
  rm -f "$fifo"
  display=":$number"
fi
measure() {
  local i t0 t1 times=()
  for ((i = 0; i < runs; ++i)); do
    t0=$(date +%s%N)
    printf '1\n' | "$@" >/dev/null
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR] = $1} END {printf "wall best %.1f ms, median %.1f ms; ", a[1] / 1000, a[int((NR + 1) / 2)] / 1000}'
  local cpu
  cpu=$( { /usr/bin/time -f '%U %S' bash -c 'for ((i = 0; i < '"$runs"'; ++i)); do printf "1\n" | "$@" >/dev/null; done' _ "$@"; } 2>&1 | tail -1)
  awk -v runs="$runs" '{printf "processor %.1f ms\n", ($1 + $2) * 1000 / runs}' <<<"$cpu"
}
printf 'without a display: '
env -u DISPLAY "$kel" --cli </dev/null >/dev/null
measure env -u DISPLAY "$kel" --cli
printf 'with a display:    '
measure env DISPLAY="$display" GTK_THEME=Adwaita NO_AT_BRIDGE=1 "$kel" --cli
