#!/usr/bin/env bash
# Checks that the source folders include one another in one direction only: a file may include
# headers of its own layer and of the layers below it, never of a layer above, except the
# evaluation callbacks listed in ALLOWED. Prints every upward include and exits 1 when there is one.
#   check-includes.sh [SOURCE_DIR]   (the repository's root; default: the folder above tests/)
# Layers, lowest first (the README's Layout section draws the same):
LAYERS="core datatypes evaluator services gui environment gui-console program"
# Upward includes that a homoiconic runtime needs: values read from text call the lexer, and
# values that run code (objects, ports, sorting with a function, change handlers) call the
# interpreter's callbacks. Each entry: the including layer, then the header.
ALLOWED="datatypes:evaluator/lexer.h datatypes:evaluator/callbacks.h"
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
cd "$root"

dirs=()
for layer in $LAYERS; do [ -d "$layer" ] && dirs+=("$layer"); done
if [ "${#dirs[@]}" -eq 0 ]; then
  echo "no layer folder found under $root" >&2
  exit 2
fi
# One line per include: file, then the quoted header.
find "${dirs[@]}" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.inc' \) -print0 |
  xargs -0 grep -HE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' |
  awk -v layers="$LAYERS" -v allowed="$ALLOWED" '
    BEGIN {
      n = split(layers, names, " ")
      for (i = 1; i <= n; i++) rank[names[i]] = i
      m = split(allowed, pairs, " ")
      for (i = 1; i <= m; i++) ok[pairs[i]] = 1
      bad = 0
    }
    {
      file = $0; sub(/:.*/, "", file)
      header = $0; sub(/^[^"]*"/, "", header); sub(/".*$/, "", header)
      split(file, f, "/"); split(header, h, "/")
      if (!(h[1] in rank) || index(header, "/") == 0) next   # beside the file, or generated
      if (rank[h[1]] <= rank[f[1]]) next
      if ((f[1] ":" header) in ok) next
      printf "upward include: %s includes %s (%s below %s)\n", file, header, f[1], h[1]
      bad = 1
    }
    END { exit bad }'
echo "includes run one way"
