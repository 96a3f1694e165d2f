#!/usr/bin/env bash
# Builds and runs every test: the C++ tests in a release build and again under
# address and undefined-behaviour sanitizers, then the Python tests against the
# installed extension module, a short fuzz run and the Python tests once more
# against a sanitizer build of the module.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKORVO_WERROR=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure --no-tests=error -j "$jobs"

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DKORVO_SANITIZE=ON -DKORVO_WERROR=ON \
  -DKORVO_BUILD_BENCH=OFF
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure --no-tests=error -j "$jobs"

# The Python module, installed the way a user installs it (with the extra the
# environments' tests need), and its tests run against the installed copy.
python3 -m pip install --quiet ".[rl]"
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
