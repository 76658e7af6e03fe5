# The window console's test harness, over lib.sh's X server: kel starts with a configuration
# folder of its own, its window is found by its title, lines are typed into it as a person types
# them, and what a typed command or a script writes to a file is waited for with a deadline.
# Usage: source console-lib.sh; console_begin <kel>; console_start [args]; console_window; ...
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Starts the X server with a window manager (typing needs the focus); the configuration goes to
# $CFG_HOME (its file: $CFG_FILE), where the toolkit's settings make the caret change every 0.5 s.
console_begin() {
  gui_begin "$1" --wm
  CFG_HOME=$gui_tmp/cfg
  CFG_FILE=$CFG_HOME/Kel-Console/console-cfg.kel
  export XDG_CONFIG_HOME=$CFG_HOME HOME=$gui_tmp/home
  mkdir -p "$HOME"
  console_gtk_settings "gtk-cursor-blink-time=1000"
}

# Writes the toolkit's settings file in the configuration folder (one setting a line).
console_gtk_settings() {
  mkdir -p "$CFG_HOME/gtk-3.0"
  printf '[Settings]\n' >"$CFG_HOME/gtk-3.0/settings.ini"
  printf '%s\n' "$@" >>"$CFG_HOME/gtk-3.0/settings.ini"
}

# Starts kel with the arguments in $gui_tmp, in the background; stdout to out.txt, stderr to
# err.txt, and its exit status to status.txt once it ends. Its process id goes to KEL_PID.
console_start() {
  rm -f "$gui_tmp/status.txt" "$gui_tmp/kel.pid"
  (
    cd "$gui_tmp" || exit
    "$KEL" "$@" >out.txt 2>err.txt &
    echo $! >kel.pid
    wait $!
    echo $? >status.txt
  ) &
  gui_pids+=($!)
  wait_until "kel to start" test -s "$gui_tmp/kel.pid"
  KEL_PID=$(cat "$gui_tmp/kel.pid")
  gui_pids+=($KEL_PID)
}

# Writes a script file ($gui_tmp/<name>) from standard input, behind a header.
console_script() {
  { printf 'Kel []\n'; cat; } >"$gui_tmp/$1"
}

# Waits until the console window is on screen; its id goes to WID.
console_window() {
  WID=$(timeout 60 xdotool search --sync --onlyvisible --name '^Kel Console$' | head -1)
  [ -n "$WID" ] || fail "no Kel Console window"
}

# Types a line into the console window and presses Enter.
console_type() {
  xdotool windowactivate --sync "$WID" >/dev/null 2>&1 || xdotool windowfocus --sync "$WID"
  xdotool type --delay 5 -- "$1"
  xdotool key Return
}

# Waits until the file ($gui_tmp/<name>) exists and is complete (written whole by `write`: a
# typed command writes it in one go).
console_wait_file() {
  wait_until "the file $1" test -s "$gui_tmp/$1"
}

# Types a command that writes the molded value of the Kel expression to the file, waits for it
# and puts its text in REPLY. CONSOLE_MOLD names the mold (mold/all/flat keeps logic! and
# datatype! values apart from words).
console_eval() {
  local name=$2
  rm -f "$gui_tmp/$name"
  console_type "write %$name ${CONSOLE_MOLD:-mold/flat} ($1)"
  console_wait_file "$name"
  REPLY=$(cat "$gui_tmp/$name")
}

# Waits until kel has ended; its exit status goes to STATUS.
# Activates the console window through the window manager, again until the manager takes it
# (under load it may not answer the first request yet).
console_activate() {
  wait_until "the console window activated" xdotool windowactivate --sync "$WID"
}

console_wait_end() {
  wait_until "kel to end" test -s "$gui_tmp/status.txt"
  STATUS=$(cat "$gui_tmp/status.txt")
}

# A screenshot of the console window to $gui_tmp/<name>.png.
console_shot() {
  import -window "$WID" "$gui_tmp/$1.png" || fail "no screenshot of the console"
}
