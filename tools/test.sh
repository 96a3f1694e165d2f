#!/usr/bin/env bash
# Builds and runs every test: the C++ tests in a release build, in g++ and clang
# builds at -O3 for x86-64-v3 (with a check for fused multiply-adds), and under
# address and undefined-behaviour sanitizers, then the Python tests against the
# installed extension module, a short fuzz run and the Python tests once more
# against a sanitizer build of the module.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKORVO_WERROR=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure --no-tests=error -j "$jobs"

# The same hashes whatever the compiler and flags: g++ and clang at -O3 for
# x86-64-v3 (AVX2 and FMA), the builds most likely to fuse a multiply-add.
# Release's own -O2 is emptied so -O3 stands. The fused-instruction check reads
# the object code, so it runs on any x86_64 machine; the tests (the reference
# and pinned hashes among them) need one that runs x86-64-v3 code.
if [ "$(uname -m)" = x86_64 ]; then
  compilers=(g++)
  if command -v clang++ >/dev/null; then
    compilers+=(clang++)
  elif [ "${CI:-}" = true ]; then
    echo "clang++ not found: the clang build needs clang" >&2
    exit 1
  else
    echo "clang++ not found: skipping the clang -O3 x86-64-v3 build"
  fi
  for cxx in "${compilers[@]}"; do
    dir=build/v3-${cxx%++}
    cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS="-O3 -march=x86-64-v3" -DCMAKE_CXX_FLAGS_RELEASE="-DNDEBUG" \
      -DKORVO_WERROR=ON -DKORVO_BUILD_BENCH=OFF
    cmake --build "$dir" -j "$jobs"
    bash tools/check_no_fma.sh "$dir"
    if grep -qw avx2 /proc/cpuinfo && grep -qw fma /proc/cpuinfo; then
      ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs"
    else
      echo "this processor cannot run x86-64-v3 code: $dir built and checked, not run"
    fi
  done
fi

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DKORVO_SANITIZE=ON -DKORVO_WERROR=ON \
  -DKORVO_BUILD_BENCH=OFF
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure --no-tests=error -j "$jobs"

# The Python module, installed the way a user installs it, and its tests run
# against the installed copy.
python3 -m pip install --quiet .
python3 -m pytest tests/python

# Robustness: a short fuzz run of the C++ API (clang only; CI installs it),
# then the Python tests again against a sanitizer build of the module.
if command -v clang++ >/dev/null; then
  bash tools/fuzz.sh "${KORVO_FUZZ_SECONDS:-60}"
elif [ "${CI:-}" = true ]; then
  echo "clang++ not found: the fuzz run needs clang and libclang-rt-14-dev" >&2
  exit 1
else
  echo "clang++ not found: skipping the fuzz run (apt-get install clang libclang-rt-14-dev)"
fi
bash tools/sanitized_pytest.sh
