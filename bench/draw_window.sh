#!/usr/bin/env bash
# Frames per second of the 10^4-primitive scene: Kel into a 1024x768 image and on a shown base
# face, and a C program drawing it with Cairo directly onto a window of the same size, both on an
# Xvfb of their own (96 DPI).
# Usage: bench/draw_window.sh [path/to/kel] [path/to/kel_bench_draw_window] [frames]
set -eu
kel=$(realpath "${1:-build/kel}")
reference=$(realpath "${2:-build/bench/kel_bench_draw_window}")
frames=${3:-20}
fifo=$(mktemp -u /tmp/kel-frames.XXXXXX)
mkfifo "$fifo"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 -dpi 96 3>"$fifo" 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -f "$fifo"' EXIT
read -r -t 60 number <"$fifo"
export DISPLAY=":$number" GDK_BACKEND=x11 NO_AT_BRIDGE=1 GTK_THEME=Adwaita
echo "C program, Cairo directly:"
"$reference" "$frames"
echo "Kel:"
# --cli: with a display, kel without it would open the console window and wait there after the run
"$kel" --cli "$(dirname "$0")/draw_window.kel" "$frames" </dev/null
