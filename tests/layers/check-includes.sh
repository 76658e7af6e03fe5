#!/usr/bin/env bash
# Checks that the source folders include one another in one direction only: a file may include
# headers of its own layer and of the layers below it, never of a layer above, except the
# evaluation callbacks listed in ALLOWED. Prints every upward include and exits 1 when there is one.
#   check-includes.sh [SOURCE_DIR]   (the repository's root; default: the folder above tests/)
# Layers, lowest first (the README's Layout section draws the same):
LAYERS=(core datatypes evaluator services gui environment gui-console program)
# Upward includes that a homoiconic runtime needs: values read from text call the lexer, and
# values that run code (objects, ports, sorting with a function, change handlers) call the
# interpreter's callbacks.
ALLOWED=(
  "datatypes evaluator/lexer.h"
  "datatypes evaluator/callbacks.h"
)
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
cd "$root"

rank() {
  local i
  for i in "${!LAYERS[@]}"; do
    if [ "${LAYERS[$i]}" = "$1" ]; then echo "$i"; return; fi
  done
  echo -1
}

allowed() {
  local pair
  for pair in "${ALLOWED[@]}"; do
    [ "$pair" = "$1 $2" ] && return 0
  done
  return 1
}

bad=0
checked=0
for layer in "${LAYERS[@]}"; do
  [ -d "$layer" ] || continue
  own=$(rank "$layer")
  while IFS= read -r -d '' file; do
    checked=$((checked + 1))
    while IFS= read -r line; do
      header="${line#*\"}"
      header="${header%%\"*}"
      folder="${header%%/*}"
      [ "$folder" = "$header" ] && continue   # a header beside the file, or a generated one
      other=$(rank "$folder")
      [ "$other" -le "$own" ] && continue
      allowed "$layer" "$header" && continue
      echo "upward include: $file includes $header ($layer below $folder)"
      bad=1
    done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
  done < <(find "$layer" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.inc' \) -print0)
done
if [ "$checked" -eq 0 ]; then
  echo "no source file found under $root" >&2
  exit 2
fi
[ "$bad" -eq 0 ] && echo "includes run one way ($checked files)"
exit "$bad"
