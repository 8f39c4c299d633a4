#!/usr/bin/env bash
# Set-up and example run: installs missing packages, builds the optimised engine in
# build/ and runs it on the built-in example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF
cmake --build build -j"$(nproc)"
if [ -x scripts/example.sh ]; then
  exec scripts/example.sh
fi
echo "== a short session with build/vantrel-engine =="
printf '%s\n' '{"op":"info","id":1}' '{"op":"frame","id":2,"frame":0}' '{"op":"bogus","id":3}' '{"op":"close"}' \
  | build/vantrel-engine | cut -c1-240
