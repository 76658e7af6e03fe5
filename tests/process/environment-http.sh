#!/bin/sh
# load and the cache of remote files over HTTP: starts http_server.py on 127.0.0.1 (its HTTPS side
# needs a certificate, made here), runs the
# transcript environment-http.ktr with HOME in a temporary directory, checks the cache files the
# transcript left, then stops the server and checks that the cached answers still come.
# Usage: environment-http.sh <kel> <transcript runner> <environment-http.ktr>
kel=$(realpath "$1")
runner=$(realpath "$2")
ktr=$(realpath "$3")
here=$(dirname "$(realpath "$0")")
dir=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() { printf 'FAIL: %s\n' "$*"; exit 1; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" >"$dir/openssl.log" 2>&1 ||
  { cat "$dir/openssl.log"; fail "cannot make a certificate"; }
python3 "$here/http_server.py" "$dir/ready" "$dir/cert.pem" "$dir/key.pem" 2>"$dir/server.log" &
server=$!
tries=0
while [ ! -s "$dir/ready" ]; do
  kill -0 "$server" 2>/dev/null || { cat "$dir/server.log"; fail "the server ended"; }
  tries=$((tries + 1))
  [ "$tries" -le 600 ] || fail "the server did not start"
  sleep 0.1
done
read -r http https closed <"$dir/ready"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy='*'
export KEL_TEST_HTTP="http://127.0.0.1:$http/"
mkdir "$dir/home"
export HOME="$dir/home"

"$runner" --kel "$kel" "$ktr" || { cat "$dir/server.log"; fail "transcript"; }

# The cache: one file per URL fetched with status 200, at cache/<2 digits>/<32 digits>.
cache="$HOME/.kel/cache"
files=$(cd "$cache" && find . -type f | sort)
[ "$(printf '%s\n' "$files" | wc -l)" = 5 ] || fail "cache files: $files"
for f in $files; do
  printf '%s\n' "$f" | grep -Eq '^\./([0-9A-F]{2})/\1[0-9A-F]{30}$' || fail "cache file name $f"
done
md5=$(printf '%s' "${KEL_TEST_HTTP}picture" | md5sum | cut -c1-32 | tr a-f A-F)
cmp -s "$cache/$(printf '%s' "$md5" | cut -c1-2)/$md5" /dev/null && fail "empty cache file"
[ -s "$cache/$(printf '%s' "$md5" | cut -c1-2)/$md5" ] || fail "no cache file for /picture ($md5)"

# With the server gone the cached answers still come.
kill "$server"
wait "$server" 2>/dev/null
server=""
out=$(printf '%s\n' 'u: to url! get-env "KEL_TEST_HTTP"' \
  'print [mold load-thru u/code mold load-thru u/count mold read-thru u/code]' \
  'i: load-thru/as u/picture (quote png) print [i/1 i/2]' \
  'print error? try [load-thru/update u/code]' | "$kel" --cli 2>&1)
printf '%s\n' "$out" | grep -qx '>> \[1 + 2 3\] 2 "1 + 2 3"' || fail "cached answers: $out"
printf '%s\n' "$out" | grep -qx '>> 1.2.3.0 4.5.6.5' || fail "cached picture: $out"
printf '%s\n' "$out" | grep -qx '>> true' || fail "an update without the server: $out"
echo "environment-http: ok"
