#!/bin/sh
# Libraries opened on first use, when they cannot be opened: the clipboard answers false, HTTP
# gives no-connect, digests and secure random numbers cannot-open (the other checksums and random
# numbers still work), the PNG, JPEG and GIF encoders bad-media; each library's failure is reported
# once on stderr, and the script goes on to its end. Empty files under the libraries' sonames,
# found first through LD_LIBRARY_PATH, stand in for broken libraries.
# Usage: lazy-libraries.sh <kel> <GUI toolkit> <libcurl> <libcrypto> <libpng> <libjpeg> <libgif>
# (each library by its soname)
kel=$(realpath "$1")
shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for lib in "$@"; do : >"$dir/$lib"; done
printf '%s\n' 'Kel []' 'print read-clipboard' 'print read-clipboard' \
    'loop 2 [e: try [read http://127.0.0.1:9/] print e/id]' \
    "loop 2 [e: try [checksum \"abc\" 'sha256] print e/id]" \
    "e: try [checksum/with \"abc\" 'md5 \"key\"] print e/id" \
    'loop 2 [e: try [random/secure 10] print e/id]' \
    "print checksum \"abc\" 'crc32" 'random/seed 1 print random 1' \
    'i: make image! [1x1 0.0.0]' \
    "foreach c [png jpeg gif] [loop 2 [e: try [save/as none i c] print e/id]]" \
    'print "end"' >"$dir/t.kel"
out=$(env -u KEL_TEST_HOOK LD_LIBRARY_PATH="$dir" DISPLAY=:0 "$kel" "$dir/t.kel" </dev/null 2>"$dir/err")
status=$?
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
[ "$status" = 0 ] || fail "exit status $status, expected 0"
want=$(printf 'false\nfalse\nno-connect\nno-connect\ncannot-open\ncannot-open\ncannot-open\ncannot-open
cannot-open\n891568578\n1\nbad-media\nbad-media\nbad-media\nbad-media\nbad-media\nbad-media\nend')
[ "$out" = "$want" ] || fail "output [$out], expected [$want]"
for lib in "$@"; do
    n=$(grep -c "^\*\*\* Cannot load $lib: .*file too short" "$dir/err")
    [ "$n" = 1 ] || fail "$n reports of $lib on stderr, expected 1: $(cat "$dir/err")"
done
[ "$(wc -l <"$dir/err")" = $# ] || fail "stderr: $(cat "$dir/err")"
[ "$failures" = 0 ] && echo "lazy libraries: all passed"
exit "$failures"
