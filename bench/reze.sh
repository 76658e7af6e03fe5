#!/usr/bin/env bash
# Runs bench/reze.kel on a display: the one DISPLAY names, or an Xvfb of its own.
# Usage: bench/reze.sh [path/to/kel]
set -eu
kel=$(realpath "${1:-build/kel}")
here=$(cd "$(dirname "$0")" && pwd)
xvfb=""
cleanup() { [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  fifo=$(mktemp -u /tmp/kel-bench.XXXXXX)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 -dpi 96 3>"$fifo" 2>/dev/null &
  xvfb=$!
  read -r -t 60 number <"$fifo"
  rm -f "$fifo"
  export DISPLAY=":$number"
fi
GDK_BACKEND=x11 NO_AT_BRIDGE=1 "$kel" --cli "$here/reze.kel"
