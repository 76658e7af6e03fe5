#!/bin/sh
# A whole-file write or save that fails part-way raises cannot-open and leaves the old file as it
# was, with no new file left beside it; a later write that succeeds replaces the content and keeps
# the file's mode, and a symbolic link stays a link to the rewritten file. Each write and save
# form runs against a file size limit (RLIMIT_FSIZE, with SIGXFSZ ignored so that the limit is a
# write error), and, when run as root, on a full 64 KB tmpfs mounted for the test.
# Usage: write-failure.sh <kel>
kel=$(realpath "$1")
dir=$(mktemp -d)
cleanup() {
  mountpoint -q "$dir/tmpfs" 2>/dev/null && umount "$dir/tmpfs"
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
umask 022

# Each case writes about 100 KB over old.txt, which holds "old"; each line printed is the error
# id and what old.txt then holds. Then a small write that succeeds.
cat >"$dir/checks.kel" <<'EOK'
Kel []
change-dir dirize to-kel-file first system/options/args
big: append/dup copy "" "x" 100000
img: make image! 200x200
foreach code [
    [write %old.txt big]
    [write/binary %old.txt to binary! big]
    [write/lines %old.txt reduce [big big]]
    [write/part %old.txt big 90000]
    [save %old.txt big]
    [save/as %old.txt reduce [big] 'json]
    [save/as %old.txt reduce [big] 'kelbin]
    [save/as %old.txt img 'bmp]
] [
    e: try code
    print [either error? e [e/id] ["no error"] mold read %old.txt]
]
write %old.txt "new"
print read %old.txt
write %link.txt "through the link"
EOK
want='cannot-open "old"
cannot-open "old"
cannot-open "old"
cannot-open "old"
cannot-open "old"
cannot-open "old"
cannot-open "old"
cannot-open "old"
new'

# Runs the checks in folder $1 (old.txt made there, mode 640, and link.txt a link to it) under
# the size limit $2 (bytes, "-" for none).
check() {
  folder=$1
  printf 'old' >"$folder/old.txt"
  chmod 640 "$folder/old.txt"
  ln -s old.txt "$folder/link.txt"
  if [ "$2" = - ]; then
    got=$("$kel" --cli "$dir/checks.kel" "$folder" 2>&1)
  else
    got=$(trap '' XFSZ && prlimit --fsize="$2" "$kel" --cli "$dir/checks.kel" "$folder" 2>&1)
  fi
  [ "$got" = "$want" ] || fail "in $folder: got [$(printf '%s\n' "$got" | cut -c1-60)], expected [$want]"
  [ "$(stat -c %a "$folder/old.txt")" = 640 ] || fail "mode after a rewrite: $(stat -c %a "$folder/old.txt")"
  [ -L "$folder/link.txt" ] || fail "the link was replaced by a file"
  [ "$(cat "$folder/old.txt")" = "through the link" ] || fail "the link's target holds [$(cat "$folder/old.txt")]"
  left=$(ls -A "$folder" | tr '\n' ' ')
  [ "$left" = "link.txt old.txt " ] || fail "files left in $folder: $left"
}

mkdir "$dir/limited"
check "$dir/limited" 32768
echo "size limit: ok"

# A file its owner made read-only stays refused, though its folder would take a new file: run
# as another user than root, who may write anything.
if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null; then
  echo "read-only file: skipped, needs root and setpriv to run as nobody"
else
  chmod 755 "$dir"
  mkdir "$dir/ro"
  printf 'old' >"$dir/ro/ro.txt"
  chmod 444 "$dir/ro/ro.txt"
  chown -R nobody "$dir/ro"
  printf 'Kel []\nchange-dir dirize to-kel-file first system/options/args\ne: try [write %%ro.txt "new"] print [e/id read %%ro.txt]\n' >"$dir/ro.kel"
  got=$(HOME="$dir/ro" setpriv --reuid=nobody --regid=nogroup --clear-groups "$kel" --cli "$dir/ro.kel" "$dir/ro" 2>&1)
  [ "$got" = "cannot-open old" ] || fail "write to a read-only file: [$got]"
  echo "read-only file: ok"
fi

if [ "$(id -u)" != 0 ]; then
  echo "full disk: skipped, mounting a tmpfs needs root"
else
  mkdir "$dir/tmpfs"
  if mount -t tmpfs -o size=64k,mode=755 tmpfs "$dir/tmpfs" 2>/dev/null; then
    check "$dir/tmpfs" -
    echo "full disk: ok"
  else
    echo "full disk: skipped, a tmpfs cannot be mounted here"
  fi
fi
echo "write-failure: ok"
