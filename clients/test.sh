#!/usr/bin/env bash
# Runs the Python and Node.js client tests end to end against an engine build.
#
#   clients/test.sh [ENGINE]      (default: build/vantrel-engine)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
engine="$(cd "$(dirname "${1:-$repo/build/vantrel-engine}")" && pwd)/$(basename "${1:-vantrel-engine}")"
export VANTREL_ENGINE="$engine"
export VANTREL_EXAMPLES_DIR="$(dirname "$engine")/examples"
export SDL_AUDIODRIVER="${SDL_AUDIODRIVER:-dummy}"
"$repo/examples/make-media.sh" "$VANTREL_EXAMPLES_DIR" >/dev/null

echo "== Python client"
python3 "$repo/clients/python/test_client.py"

echo "== Node.js client"
cd "$repo/clients/node"
node tools/gen-types.mjs --check
tsc -p .
node --test test/
