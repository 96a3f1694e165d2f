#!/usr/bin/env bash
# Builds the libFuzzer target with clang, under address and undefined-behaviour
# sanitizers, and fuzzes the model and simulation API for a bounded time.
#   bash tools/fuzz.sh [seconds]    (default 60)
# New inputs go to build/fuzz/corpus; the seeds in tests/fuzz/corpus are only
# read. libFuzzer's output goes to build/fuzz/fuzz.log. A crash, a sanitizer
# report or a broken invariant stops the run with a non-zero status, prints the
# end of the log and leaves the input in build/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

# Warnings are errors in the g++ builds; clang's own set does not fail this one.
cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVO_BUILD_FUZZ=ON -DKORVO_BUILD_TESTS=OFF -DKORVO_BUILD_BENCH=OFF -DKORVO_WERROR=OFF
cmake --build build/fuzz -j "$(nproc)"

mkdir -p build/fuzz/corpus
# One input takes well under a millisecond, but on a shared, overloaded
# machine the process has been seen to stall for over a minute; the timeout is
# wall-clock time, so it is set well above such stalls and still ends a hang.
log=build/fuzz/fuzz.log
if ! UBSAN_OPTIONS=print_stacktrace=1 build/fuzz/tests/fuzz/step_fuzz \
  -max_total_time="$seconds" -timeout=300 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix=build/fuzz/ build/fuzz/corpus tests/fuzz/corpus >"$log" 2>&1; then
  tail -n 60 "$log" >&2
  echo "fuzz run FAILED; its whole output is in $log" >&2
  exit 1
fi
runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || true)
echo "fuzz run passed: ${runs:-?} inputs in ${seconds} s (output in $log)"
