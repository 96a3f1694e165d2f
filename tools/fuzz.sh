#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, under address and undefined-behaviour
# sanitizers, and fuzzes for a bounded time, split between them: the model and
# simulation API (step_fuzz, half) and the track readers and geometry
# (track_fuzz, half).
#   bash tools/fuzz.sh [seconds]    (default 60, in all)
# New inputs go to build/fuzz/<target>_corpus; the seeds in tests/fuzz/corpus
# (step_fuzz) and tests/fuzz/track_corpus are only read. libFuzzer's output
# goes to build/fuzz/<target>.log. A crash, a sanitizer report or a broken
# invariant stops the run with a non-zero status, prints the end of the log
# and leaves the input in build/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

# Warnings are errors in the g++ builds; clang's own set does not fail this one.
cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVO_BUILD_FUZZ=ON -DKORVO_BUILD_TESTS=OFF -DKORVO_BUILD_BENCH=OFF -DKORVO_WERROR=OFF
cmake --build build/fuzz -j "$(nproc)"

# One input takes well under a millisecond, but on a shared, overloaded
# machine the process has been seen to stall for over a minute; the timeout is
# wall-clock time, so it is set well above such stalls and still ends a hang.
fuzz() {  # target, seconds, seed directory
  local log=build/fuzz/$1.log
  mkdir -p "build/fuzz/$1_corpus"
  if ! UBSAN_OPTIONS=print_stacktrace=1 "build/fuzz/tests/fuzz/$1" \
    -max_total_time="$2" -timeout=300 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix=build/fuzz/ "build/fuzz/$1_corpus" "$3" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz run of $1 FAILED; its whole output is in $log" >&2
    exit 1
  fi
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || true)
  echo "fuzz run of $1 passed: ${runs:-?} inputs in $2 s (output in $log)"
}
fuzz step_fuzz $((seconds - seconds / 2)) tests/fuzz/corpus
fuzz track_fuzz $((seconds / 2)) tests/fuzz/track_corpus
