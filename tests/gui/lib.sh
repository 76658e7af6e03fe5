# Shared by the GUI tests: each test runs on an X server of its own (Xvfb on a display number it
# picks itself), with a window manager when it needs one, and drives kel as a person would: keys
# and clicks through xdotool, screenshots through ImageMagick's import. Every wait is for a
# condition (a line in kel's output, a window appearing), bounded, never a fixed sleep.
# Usage from a test: source lib.sh; gui_begin <kel> [--wm]; ... ; gui_end
set -u
GUI_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
gui_pids=()
gui_tmp=$(mktemp -d /tmp/kel-gui.XXXXXX)

gui_cleanup() {
  local pid
  for pid in "${gui_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${gui_pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$gui_tmp"
}
trap gui_cleanup EXIT

fail() {
  echo "FAIL: $*"
  if [ -f "$gui_tmp/out.txt" ]; then echo "--- kel's output:"; cat "$gui_tmp/out.txt"; fi
  exit 1
}

# Starts Xvfb (and openbox with --wm); exports DISPLAY and the toolkit's test settings.
gui_begin() {
  KEL=$(realpath "$1")
  mkfifo "$gui_tmp/displayfd" || fail "no FIFO"
  # -r: no key repeat, which a loaded machine would set off between a key's press and release
  Xvfb -displayfd 3 -nolisten tcp -r -screen 0 1280x1024x24 -dpi 96 3>"$gui_tmp/displayfd" \
    2>"$gui_tmp/xvfb.log" &
  gui_pids+=($!)
  local number=""
  read -r -t 60 number <"$gui_tmp/displayfd" || true
  [ -n "$number" ] || { cat "$gui_tmp/xvfb.log"; fail "Xvfb did not start"; }
  export DISPLAY=":$number" GTK_THEME=Adwaita NO_AT_BRIDGE=1 G_DEBUG=fatal-criticals
  export GDK_BACKEND=x11
  unset XDG_SESSION_TYPE WAYLAND_DISPLAY
  if [ "${2:-}" = --wm ]; then
    # openbox runs its start-up command once it manages windows
    openbox --sm-disable --startup "touch $gui_tmp/wm-ready" >"$gui_tmp/openbox.log" 2>&1 &
    gui_pids+=($!)
    wait_until "the window manager" test -e "$gui_tmp/wm-ready"
  fi
}

# Retries a command until it succeeds (0.05 s apart, at most 180 s: a guard against a hang, not a
# measure of speed; a loaded machine running the GUI tests under KEL_GC_STRESS=1 beside other
# work has taken more than 60 s for a step that takes 5 s alone). The command is run afresh each
# time: what it tests must be computed inside it, not in its arguments.
wait_until() {
  local what=$1 i
  shift
  for ((i = 0; i < 3600; ++i)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  fail "waited in vain for $what"
}

# Runs the prelude and the given Kel text as a script of the text console (its prints on standard
# output), in the background; its output goes to out.txt.
gui_run() {
  { cat "$GUI_DIR/prelude.kel"; printf '\n'; cat; } >"$gui_tmp/test.kel"
  (cd "$gui_tmp" && exec "$KEL" --cli test.kel >out.txt 2>&1) &
  KEL_PID=$!
  gui_pids+=($KEL_PID)
}

# Runs the given Kel text as a script of its own (no prelude: the GUI engine's words as they are),
# by `kel --cli`.
gui_run_bare() {
  cat >"$gui_tmp/test.kel"
  (cd "$gui_tmp" && exec "$KEL" --cli test.kel >out.txt 2>&1) &
  KEL_PID=$!
  gui_pids+=($KEL_PID)
}

# Starts a second kel that takes the clipboard with the given text and then answers no request
# for it until `touch "$gui_tmp/owner/go"`; returns once it owns the clipboard.
slow_clipboard_owner() {
  mkdir "$gui_tmp/owner"
  cat >"$gui_tmp/owner/owner.kel" <<KEL
Kel []
write-clipboard "$1"
write %owned ""
until [exists? %go] [call/wait "sleep 0.02"]
forever [wait 0.02]
KEL
  (cd "$gui_tmp/owner" && exec "$KEL" --cli owner.kel >out.txt 2>&1) &
  gui_pids+=($!)
  wait_until "the clipboard's owner" test -e "$gui_tmp/owner/owned"
}

# Waits for a line of kel's output that matches the extended regular expression.
wait_line() { wait_until "a line like [$1]" grep -Eq -- "$1" "$gui_tmp/out.txt"; }
# The number of lines matching.
count_lines() { grep -Ec -- "$1" "$gui_tmp/out.txt"; }
# Whether at least n lines match: for wait_until, which runs it again at each try (a count taken
# once in the command line would never change).
lines_at_least() { [ "$(count_lines "$1")" -ge "$2" ]; }
# expect_line <regex> <message>: the program printed a line like <regex>, else the test fails
expect_line() { grep -Eq -- "$1" "$gui_tmp/out.txt" || fail "$2"; }
# Waits for the window with the title to be visible; its id goes to WID.
wait_window() {
  wait_until "the window $1" xdotool search --onlyvisible --name "^$1\$"
  WID=$(xdotool search --onlyvisible --name "^$1\$" | head -1)
}

# The colour of a pixel of the screen as "r g b".
pixel() {
  import -window root "$gui_tmp/shot.png" || fail "no screenshot"
  convert "$gui_tmp/shot.png" -format '%[fx:int(255*p{'"$1,$2"'}.r)] %[fx:int(255*p{'"$1,$2"'}.g)] %[fx:int(255*p{'"$1,$2"'}.b)]' info:
}
# Checks that pixel x y is the colour r g b within the tolerance (per channel).
expect_pixel() {
  local x=$1 y=$2 r=$3 g=$4 b=$5 tol=${6:-8} got
  got=$(pixel "$x" "$y")
  read -r gr gg gb <<<"$got"
  if (( ${gr:-999} < r - tol || gr > r + tol || gg < g - tol || gg > g + tol || gb < b - tol || gb > b + tol )); then
    fail "pixel $x,$y is [$got], want [$r $g $b]"
  fi
}
# Waits until pixel x y is the colour (a window's first paint comes when it comes).
wait_pixel() {
  local x=$1 y=$2 r=$3 g=$4 b=$5 tol=${6:-8} i got
  for ((i = 0; i < 600; ++i)); do
    got=$(pixel "$x" "$y")
    read -r gr gg gb <<<"$got"
    if (( gr >= r - tol && gr <= r + tol && gg >= g - tol && gg <= g + tol && gb >= b - tol && gb <= b + tol )); then
      return 0
    fi
    sleep 0.1
  done
  fail "pixel $x,$y stayed [$got], want [$r $g $b]"
}

gui_end() {
  echo "$(basename "$0" .sh): ok"
}
