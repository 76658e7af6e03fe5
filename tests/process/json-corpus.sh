#!/bin/sh
# Runs the JSON corpus check (json-corpus.kel) over tests/process/json-corpus/.
#   json-corpus.sh <kel>
here=$(cd "$(dirname "$0")" && pwd)
exec "$1" "$here/json-corpus.kel" "$here/json-corpus/"
