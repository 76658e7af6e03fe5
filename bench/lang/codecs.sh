#!/bin/sh
# The JSON and CSV codecs beside python3's json and csv on the same generated ~10 MB files: MB/s
# of JSON decode and encode and CSV read and write, and the ratio of times Kel/python3. A
# measurement, never a test. Usage: bench/lang/codecs.sh [path to kel]
here=$(cd "$(dirname "$0")" && pwd)
kel=${1:-build/kel}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 "$here/codecs-gen.py" "$dir"
jsize=$(stat -c %s "$dir/data.json")
csize=$(stat -c %s "$dir/data.csv")
"$kel" "$here/codecs.kel" "$dir" > "$dir/kel.txt"
python3 "$here/codecs.py" "$dir" > "$dir/py.txt"
printf '%-12s %10s %10s %10s %10s %12s\n' step "kel s" "python s" "kel MB/s" "py MB/s" kel/python3
for step in json-decode json-encode csv-read csv-write; do
    k=$(awk -v s=$step '$1 == s { print $2 }' "$dir/kel.txt")
    p=$(awk -v s=$step '$1 == s { print $2 }' "$dir/py.txt")
    case $step in json*) size=$jsize ;; *) size=$csize ;; esac
    awk -v s=$step -v k="$k" -v p="$p" -v n="$size" 'BEGIN {
        printf "%-12s %10.3f %10.3f %10.1f %10.1f %12.2f\n", s, k, p, n / 1e6 / k, n / 1e6 / p, k / p }'
done
