#!/bin/sh
# Instructions per call of recursive fib and per iteration of a `while` loop of two additions (an
# integer sum, then a float! one), in Kel, python3.11 and lua5.4, counted by callgrind (valgrind):
# a count, unlike a time, does not depend on what else the machine is doing. Each figure is the
# difference between a large and a trivial run of the same program, divided by the calls or
# iterations it adds, so start-up and compilation cancel out. A measurement, never a test.
# Usage: bench/lang/instructions.sh [path to kel]   (default: build/kel)
kel=${1:-build/kel}
python=$( [ -x /usr/bin/python3.11 ] && echo /usr/bin/python3.11 || command -v python3)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# instructions of one run: count <program> <args...>
count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
        sed -n 's/.*refs: *\([0-9,]*\).*/\1/p' | tr -d ,
}
# per-unit difference: per <big count> <small count> <units>
per() {
    case "$1$2" in *[!0-9]*|'') echo "-"; return ;; esac
    awk "BEGIN { printf \"%.1f\", ($1 - $2) / $3 }"
}

# fib(n) makes fib_calls(n) calls: fib(20) 21891, fib(1) 1.
fib_kel() { printf 'Kel []\nfib: func [n] [either n < 2 [n] [(fib n - 1) + (fib n - 2)]]\nfib %s\n' "$1"; }
fib_py() { printf 'def fib(n):\n    return n if n < 2 else fib(n - 1) + fib(n - 2)\nfib(%s)\n' "$1"; }
fib_lua() { printf 'local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end\nfib(%s)\n' "$1"; }
loop_kel() { printf 'Kel []\ns: 0 i: 0 while [i < %s] [s: s + i i: i + 1]\n' "$1"; }
loop_py() { printf 's = 0\ni = 0\nwhile i < %s:\n    s = s + i\n    i = i + 1\n' "$1"; }
loop_lua() { printf 'local s, i = 0, 0\nwhile i < %s do s = s + i i = i + 1 end\n' "$1"; }
# the same loop summing into a float
floop_kel() { printf 'Kel []\ns: 0.5 i: 0 while [i < %s] [s: s + i i: i + 1]\n' "$1"; }
floop_py() { printf 's = 0.5\ni = 0\nwhile i < %s:\n    s = s + i\n    i = i + 1\n' "$1"; }
floop_lua() { printf 'local s, i = 0.5, 0\nwhile i < %s do s = s + i i = i + 1 end\n' "$1"; }

printf '%-28s %12s %12s %12s\n' measure kel python3.11 lua5.4
for bench in fib loop floop; do
    if [ "$bench" = fib ]; then big=20 small=1 units=21890; else big=100000 small=0 units=100000; fi
    row=""
    for lang in kel py lua; do
        case $lang in
            kel) run="$kel"; ext=kel ;;
            py) run="$python"; ext=py ;;
            lua) run=lua5.4; ext=lua ;;
        esac
        if ! command -v "$run" >/dev/null 2>&1 && [ ! -x "$run" ]; then row="$row -"; continue; fi
        "${bench}_$lang" $big >"$work/big.$ext"
        "${bench}_$lang" $small >"$work/small.$ext"
        row="$row $(per "$(count "$run" "$work/big.$ext")" "$(count "$run" "$work/small.$ext")" $units)"
    done
    set -- $row
    case $bench in
        fib) label="fib: per call" ;;
        loop) label="while loop: per iteration" ;;
        *) label="same, float! sum" ;;
    esac
    printf '%-28s %12s %12s %12s\n' "$label" "$1" "$2" "$3"
done
