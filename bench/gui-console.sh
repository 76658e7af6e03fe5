#!/usr/bin/env bash
# The window console on an X server of its own (Xvfb): 10^5 printed lines (wall and processor
# time of the whole run) beside the same script run by `kel --cli` into /dev/null; one print of a
# string of 10^5 lines; paging a buffer of 10000 lines from its end to its start, in ms per
# painted page; start-up to the window on screen and to its painted prompt (median of N runs, and
# the instructions to the painted prompt, split by where they go); resident
# memory after 10^5 and 2 x 10^5 printed lines, and after 4 and 8 x 10^5 with the memory the
# collector keeps in use after a collection. The 10^5 lines above are printed before the window
# is on screen (a script's start): the same prints into the window on screen, each forced
# refresh painting, are timed too. A measurement, never a test.
# With valgrind installed, also the instructions per line printed into the window on screen
# (callgrind: a run of N lines less a run of none), the same line each time and a different one.
# Usage: bench/gui-console.sh [path/to/kel] [runs]   (KEL_CONSOLE_START: the start-up client, by
# default bench/kel_bench_console_start beside kel)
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

# A script's start that counts the console's paints and waits for the first one (the window on
# screen).
cat >shown-start.kel <<'KEL'
Kel []
t: gui-console-ctx/terminal
n: 0
p: :t/paint
t/paint: func [/dry] [either dry [p/dry] [n: n + 1 p]]
print "start"
loop 3000 [if n > 0 [break] do-events/no-wait wait 0.01]
KEL

# the same prints once the window is on screen: processor seconds of the print loop itself, from
# /proc/self/stat (user and system clock ticks, 100 a second here)
{ cat shown-start.kel; cat <<'KEL'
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
} >shown.kel
"$kel" shown.kel >/dev/null 2>&1
printf '10^5 print lines into the window on screen: %s\n' "$(cat shown.txt)"

# instructions per printed line into the window on screen: N lines (env N) printed once the first
# paint is done, the same line or (env DIFFERENT) a line that differs from the one before it
{ cat shown-start.kel; cat <<'KEL'
s: copy "a line of console output, forty chars.."
either get-env "DIFFERENT" [
    repeat i to integer! get-env "N" [change s form i  print s]
] [
    repeat i to integer! get-env "N" [print s]
]
quit
KEL
} >counted.kel
if command -v valgrind >/dev/null; then
  counted() {
    env "$@" valgrind --tool=callgrind --callgrind-out-file="$dir/count.out" "$kel" counted.kel >/dev/null 2>&1
    awk '/^totals:/ {print $2}' "$dir/count.out"
  }
  c0=$(counted N=0)
  same=$(counted N=2000)
  different=$(counted N=2000 DIFFERENT=1)
  printf 'instructions per line printed into the window on screen: %s the same line, %s a different line\n' \
    "$(awk -v a="$same" -v b="$c0" 'BEGIN {printf "%.1f K", (a - b) / 2000 / 1000}')" \
    "$(awk -v a="$different" -v b="$c0" 'BEGIN {printf "%.1f K", (a - b) / 2000 / 1000}')"
fi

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

# start-up: from the start of kel to its window on screen and to its prompt painted in it (the
# first dark pixels of its top left corner), polled by a small X client (kel_bench_console_start,
# built beside kel); then the instructions run to the painted prompt (callgrind, one run, when
# valgrind is installed)
starter=${KEL_CONSOLE_START:-$(dirname "$kel")/bench/kel_bench_console_start}
if [ -x "$starter" ]; then
  printf 'start-up (median of %s runs): %s\n' "$runs" "$("$starter" "$runs" "$kel" | head -1)"
  if command -v valgrind >/dev/null; then
    "$starter" 1 valgrind --tool=callgrind --callgrind-out-file="$dir/start.out" "$kel" >/dev/null
    total=$(awk '/^totals:/ {print $2}' "$dir/start.out")
    printf 'start-up to the painted prompt: %s instructions\n' "$total"
    if command -v callgrind_annotate >/dev/null; then
      # where they go: inclusive costs from the call tree, a call from one function to another
      # (the toolkit's own functions recurse, so theirs are read at the call from ours)
      callgrind_annotate --inclusive=yes --tree=calling "$dir/start.out" >"$dir/start.txt" 2>/dev/null
      cost() {   # cost FUNCTION [CALLEE]: the function's inclusive cost, or that of its call to CALLEE
        awk -v f="$1" -v c="${2:-}" '
          /^ *[0-9,]+ \(/ {
            line = $0; n = $1; gsub(",", "", n)
            if (line ~ /  \*  /) { on = index(line, f "(") || index(line, f " ["); if (on && c == "") { print n; exit } next }
            if (on && c != "" && index(line, c)) { print n; exit }
          }' "$dir/start.txt"
      }
      libs=$(cost 'kel::gui_backend_start' gtk_display_open)
      theme=$(cost 'kel::gui_backend_start' gtk_settings_get_default)
      fc=$(cost FcInit)
      gui=$(cost 'kel::gui_start')
      env=$(cost 'kel::environment_init')
      con=$(cost 'kel::console_main')
      awk -v t="$total" -v l="${libs:-0}" -v th="${theme:-0}" -v fc="${fc:-0}" -v g="${gui:-0}" \
          -v e="${env:-0}" -v c="${con:-0}" 'BEGIN {
        m = 1e6
        printf "  the toolkit'"'"'s libraries loaded and initialised: %.1f M\n", l / m
        printf "  the theme'"'"'s style sheet parsed: %.1f M\n", th / m
        printf "  the font configuration read: %.1f M\n", fc / m
        printf "  the rest of the GUI'"'"'s start (metrics, theme colours, scroll bar size): %.1f M\n", (g - l - th) / m
        printf "  the boot heap installed and the rest of the environment'"'"'s start: %.1f M\n", (e - g) / m
        printf "  the console'"'"'s launch to its painted prompt (its code, views, first paint): %.1f M\n", c / m
        printf "  the rest (the process'"'"'s start, threads, exit): %.1f M\n", (t - e - c - fc) / m
      }'
    fi
  fi
else
  echo "start-up: no $starter (built with the benchmarks when Cairo's X library is found)"
fi
