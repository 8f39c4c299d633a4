#!/usr/bin/env bash
# Set-up and test run: installs missing packages, checks the include order, then builds and
# tests three trees:
#   build/       the optimised Release build that scripts/run-example.sh ships: every test
#                (the golden checksum tables included), the client libraries, and the
#                benchmarks, which are compiled only here;
#   build-asan/  AddressSanitizer and UndefinedBehaviorSanitizer: every test and the clients;
#   build-tsan/  ThreadSanitizer: the engine with the playback, export and render tests (the
#                real-time threads, the export pipeline and the row threads).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/check-includes.sh
jobs="$(nproc)"
export SDL_AUDIODRIVER=dummy

# The sanitizer trees compile at -O1 with line tables only (-g1): full stack traces in every
# report at well under half the compile time of -O2 -g, which dominates this script on small
# machines.
sanitizer_tree=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
                "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DVANTREL_BENCH=OFF)

echo "== optimised build: every test =="
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs" --target all bench
ctest --test-dir build -j"$jobs" --output-on-failure --timeout 900
echo "== client libraries against the optimised engine =="
clients/test.sh build/vantrel-engine

echo "== AddressSanitizer and UndefinedBehaviorSanitizer: every test =="
cmake -S . -B build-asan -DVANTREL_SANITIZE=ON "${sanitizer_tree[@]}"
cmake --build build-asan -j"$jobs"
export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
ctest --test-dir build-asan -j"$jobs" --output-on-failure --timeout 900
echo "== client libraries against the AddressSanitizer engine =="
clients/test.sh build-asan/vantrel-engine

echo "== ThreadSanitizer: playback, export and render tests =="
cmake -S . -B build-tsan -DVANTREL_TSAN=ON "${sanitizer_tree[@]}"
cmake --build build-tsan -j"$jobs" --target vantrel-engine vantrel-cli test_playback test_export test_render
# FFmpeg's libraries are not instrumented: what they do inside (their threads' hand-offs) is not
# checked; every access of the engine's own code is (see scripts/tsan.supp).
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1 suppressions=$PWD/scripts/tsan.supp${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
ctest --test-dir build-tsan -j"$jobs" --output-on-failure --timeout 1800 -L '^(export|render)$'
# The real-time playback tests one at a time, so that no other test starves their threads.
ctest --test-dir build-tsan --output-on-failure --timeout 1800 -L '^playback$'
