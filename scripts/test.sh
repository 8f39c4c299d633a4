#!/usr/bin/env bash
# Set-up and test run: installs missing packages, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/ and runs every test; the playback tests also
# run in a ThreadSanitizer build in build-tsan/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/check-includes.sh
jobs="$(nproc)"
export SDL_AUDIODRIVER=dummy

cmake -S . -B build-asan -DVANTREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-asan -j"$jobs"
# The benchmarks are only compiled here, so that they keep building.
cmake --build build-asan -j"$jobs" --target bench

cmake -S . -B build-tsan -DVANTREL_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_BENCH=OFF
cmake --build build-tsan -j"$jobs" --target vantrel-engine test_playback
echo "== playback tests under ThreadSanitizer =="
TSAN_OPTIONS="halt_on_error=1" build-tsan/tests/test_playback

echo "== all tests under AddressSanitizer and UndefinedBehaviorSanitizer =="
export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
ctest --test-dir build-asan -j"$jobs" --output-on-failure --timeout 900

# The Python and Node.js client libraries, end to end against the sanitizer engine.
echo "== client libraries against the AddressSanitizer engine =="
clients/test.sh build-asan/vantrel-engine
