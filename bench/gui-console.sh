#!/usr/bin/env bash
# The window console on an X server of its own (Xvfb): 10^5 printed lines (wall and processor
# time of the whole run) beside the same script run by `kel --cli` into /dev/null; one print of a
# string of 10^5 lines; paging a buffer of 10000 lines from its end to its start, in ms per
# painted page; start-up to the window on screen with its prompt (median of N runs); resident
# memory after 10^5 and 2 x 10^5 printed lines, and after 4 and 8 x 10^5 with the memory the
# collector keeps in use after a collection. The 10^5 lines above are printed before the window
# is on screen (a script's start): the same prints into the window on screen, each forced
# refresh painting, are timed too. A measurement, never a test.
# Usage: bench/gui-console.sh [path/to/kel] [runs]
set -eu
kel=$(realpath "${1:-build/kel}")
runs=${2:-11}
dir=$(mktemp -d /tmp/kel-gui-console.XXXXXX)
xvfb=""
kel_pid=""
cleanup() {
  [ -n "$kel_pid" ] && kill "$kel_pid" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
mkfifo "$dir/displayfd"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 -dpi 96 3>"$dir/displayfd" 2>/dev/null &
xvfb=$!
read -r -t 60 number <"$dir/displayfd"
export DISPLAY=":$number" GTK_THEME=Adwaita NO_AT_BRIDGE=1 GDK_BACKEND=x11
export XDG_CONFIG_HOME=$dir/cfg HOME=$dir/home
mkdir -p "$HOME" "$XDG_CONFIG_HOME/Kel-Console"
# no menu bar: the first dark pixels of the window are the console's text
printf 'Kel []\nmenu-bar?: false\n' >"$XDG_CONFIG_HOME/Kel-Console/console-cfg.kel"
cd "$dir"

# wall seconds and processor seconds (user + system) of one run, as "wall cpu"
timed() {
  local t0 t1 cpu
  t0=$(date +%s%N)
  /usr/bin/time -o "$dir/time.txt" -f '%U %S' "$@" >/dev/null 2>&1
  cpu=$(tail -1 "$dir/time.txt")
  t1=$(date +%s%N)
  awk -v w=$(((t1 - t0) / 1000000)) -v c="$cpu" 'BEGIN {split(c, a, " "); printf "%.2f %.2f", w / 1000, a[1] + a[2]}'
}

cat >lines.kel <<'KEL'
Kel []
repeat i 100000 [print "a line of console output, forty chars.."]
quit
KEL
read -r gw gc <<<"$(timed "$kel" lines.kel)"
read -r cw cc <<<"$(timed "$kel" --cli lines.kel)"
printf '10^5 print lines: window %s s wall, %s s processor; kel --cli to /dev/null %s s wall, %s s processor; ratio (processor) %s\n' \
  "$gw" "$gc" "$cw" "$cc" "$(awk -v a="$gc" -v b="$cc" 'BEGIN {printf "%.1f", a / b}')"

# the same prints once the window is on screen: processor seconds of the print loop itself, from
# /proc/self/stat (user and system clock ticks, 100 a second here)
cat >shown.kel <<'KEL'
Kel []
t: gui-console-ctx/terminal
n: 0
p: :t/paint
t/paint: func [/dry] [either dry [p/dry] [n: n + 1 p]]
print "start"
loop 3000 [if n > 0 [break] do-events/no-wait wait 0.01]
ticks: does [
    s: split read %/proc/self/stat #" "
    (to integer! s/14) + to integer! s/15
]
n: 0
c0: ticks
repeat i 100000 [print "a line of console output, forty chars.."]
write %shown.txt rejoin [(ticks - c0) / 100.0 " s processor, " n " paints"]
quit
KEL
"$kel" shown.kel >/dev/null 2>&1
printf '10^5 print lines into the window on screen: %s\n' "$(cat shown.txt)"

cat >one.kel <<'KEL'
Kel []
s: make string! 2200000
repeat i 100000 [append s "a line of the string^/"]
t0: now/precise
print s
write %one.txt form round/to 1000 * to float! difference now/precise t0 0.1
quit
KEL
"$kel" one.kel >/dev/null 2>&1
printf 'one print of a 10^5-line string: %s ms\n' "$(cat one.txt)"

cat >page.kel <<'KEL'
Kel []
repeat i 10000 [print ["line" i]]
t: gui-console-ctx/terminal
n: 0
p: :t/paint
t/paint: func [/dry] [either dry [p/dry] [n: n + 1 p]]
; the window's first paint
loop 500 [if n > 0 [break] do-events/no-wait wait 0.01]
n: 0
pages: 0
t0: now/precise
while [t/top > 1] [
    t/scroll-lines t/page-cnt
    t/refresh/force
    pages: pages + 1
]
ms: 1000 * to float! difference now/precise t0
write %page.txt rejoin [round/to ms / max 1 n 0.001 " ms per page, " n " pages painted of " pages " scrolled"]
quit
KEL
"$kel" page.kel >/dev/null 2>&1
printf 'paging 10000 lines end to start: %s\n' "$(cat page.txt)"

cat >rss.kel <<'KEL'
Kel []
rss: does [
    s: read %/proc/self/status
    s: trim find/tail s "VmRSS:"
    copy/part s find s #"^/"
]
repeat i 100000 [print "a line of console output, forty chars.."]
r1: rss
repeat i 100000 [print "a line of console output, forty chars.."]
write %rss.txt rejoin [r1 " after 10^^5 lines, " rss " after 2 x 10^^5"]
quit
KEL
"$kel" rss.kel >/dev/null 2>&1
printf 'resident memory: %s\n' "$(cat rss.txt)"

# growth or plateau: resident memory and the memory in use after a collection at 1, 2, 4 and 8 x
# 10^5 printed lines
cat >rss-more.kel <<'KEL'
Kel []
field: func [s name] [s: trim find/tail s name copy/part s find s #"^/"]
out: make string! 400
k: 0
foreach c [1 1 2 4] [
    repeat i c * 100000 [print "a line of console output, forty chars.."]
    k: k + c
    recycle
    append out rejoin [k " x 10^^5: " field read %/proc/self/status "VmRSS:" ", in use " stats "; "]
]
write %rss-more.txt out
quit
KEL
"$kel" rss-more.kel >/dev/null 2>&1
printf 'resident memory: %s\n' "$(cat rss-more.txt)"

# start-up: from the start of kel to its window on screen (xdotool waits for it without polling
# screenshots, whose own cost here is half a second); the prompt is then checked painted (dark
# text pixels at the window's top) before the next run, untimed
startups=()
painted=0
for ((i = 0; i < runs; ++i)); do
  t0=$(date +%s%N)
  "$kel" >/dev/null 2>&1 &
  kel_pid=$!
  wid=$(timeout 60 xdotool search --sync --onlyvisible --name '^Kel Console$' | head -1)
  t1=$(date +%s%N)
  startups+=($(((t1 - t0) / 1000000)))
  for ((k = 0; k < 100; ++k)); do
    dark=$(import -window "$wid" -crop 300x60+0+0 png:- 2>/dev/null | convert - -format '%[fx:minima.intensity < 0.3]' info: 2>/dev/null || true)
    [ "$dark" = 1 ] && { painted=$((painted + 1)); break; }
  done
  kill "$kel_pid" 2>/dev/null
  wait "$kel_pid" 2>/dev/null || true
  kel_pid=""
done
printf 'start-up to the window on screen: median %s ms of %s runs (prompt painted in %s of them)\n' \
  "$(printf '%s\n' "${startups[@]}" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')" "$runs" "$painted"
