#!/usr/bin/env bash
# Builds and runs every test: the C++ tests in a release build, in g++ and clang
# builds at -O3 for x86-64-v3 (with a check for fused multiply-adds) and under
# address and undefined-behaviour sanitizers, the tests of the parallel paths
# under the thread sanitizer, a C++ program built against the installed
# libraries, then the Python tests against the installed package, the
# documentation site, the linters, a short fuzz run and the Python tests once
# more against a sanitizer build of the module. Ends with a summary of the
# phases.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# What the phases need from a Debian machine, asked for all at once rather than
# failing half-way through (.ci/run installs all of it).
missing=() asks=()
[ -e /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev libgmock-dev)
[ -e /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
# The race viewer's and the league's tests drive a headless browser; the
# viewer's video test and the environments' recorded videos encode with ffmpeg;
# the league's tests start a PostgreSQL server of their own.
command -v chromium >/dev/null || missing+=(chromium)
command -v chromedriver >/dev/null || missing+=(chromium-driver)
command -v ffmpeg >/dev/null || missing+=(ffmpeg)
ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 || missing+=(postgresql)
command -v clang++ >/dev/null || missing+=(clang)
ls "$(clang++ -print-resource-dir 2>/dev/null)"/lib/*/libclang_rt.fuzzer-*.a >/dev/null 2>&1 ||
  missing+=(libclang-rt-14-dev)
python3 -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' ||
  missing+=(python3-dev)
[ ${#missing[@]} -eq 0 ] || asks+=("Debian packages: sudo apt-get install ${missing[*]}")
locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$' || asks+=("the de_DE.UTF-8 locale (a decimal \
comma): sudo sh -c \"echo 'de_DE.UTF-8 UTF-8' >> /etc/locale.gen && locale-gen\"")
# Debian's own Python refuses pip install outside a virtual environment.
python3 -c 'import os, sys, sysconfig
sys.exit(sys.prefix == sys.base_prefix and os.path.exists(
    os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")))' ||
  asks+=("a virtual environment, since this Python refuses pip install outside one: \
python3 -m venv .venv && . .venv/bin/activate")
if [ ${#asks[@]} -gt 0 ]; then
  echo "tools/test.sh needs:" >&2
  printf '  - %s\n' "${asks[@]}" >&2
  exit 2
fi

# Phase bookkeeping: each phase's name, result and seconds, printed at the end
# whether the run passes or stops in a failing phase.
summary=() phase="" started=0
end() {
  [ -z "$phase" ] || summary+=("$(printf '%-32s %-6s %5d s' "$phase" "${1:-passed}" \
    $((SECONDS - started)))")
  phase=""
}
begin() { end; phase=$1 started=$SECONDS; echo "=== $phase"; }
report() {
  [ $? -eq 0 ] && end || end FAILED
  echo "=== summary"
  printf '%s\n' "${summary[@]}"
}
trap report EXIT

begin "C++ tests (release)"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKORVO_WERROR=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure --no-tests=error -j "$jobs"

# A C++ user's view: find_package(korvo) from an install prefix.
begin "C++ example against the install"
rm -rf build/install
cmake --install build/release --prefix build/install --component dev
cmake -S examples/cpp -B build/example -DCMAKE_PREFIX_PATH="$PWD/build/install"
cmake --build build/example -j "$jobs"
build/example/korvo_example

# The same hashes whatever the compiler and flags: g++ and clang at -O3 for
# x86-64-v3 (AVX2 and FMA), the builds most likely to fuse a multiply-add.
# Release's own -O2 is emptied so -O3 stands. The fused-instruction check reads
# the object code, so it runs on any x86_64 machine; the tests (the reference
# and pinned hashes among them) need one that runs x86-64-v3 code.
if [ "$(uname -m)" = x86_64 ]; then
  for cxx in g++ clang++; do
    begin "C++ tests ($cxx -O3 x86-64-v3)"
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

begin "C++ tests (sanitizers)"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DKORVO_SANITIZE=ON -DKORVO_WERROR=ON \
  -DKORVO_BUILD_BENCH=OFF
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure --no-tests=error -j "$jobs"

# The parallel paths (the thread pool, simulations and races stepped over it)
# under ThreadSanitizer, which cannot share a build with the address
# sanitizer. A child process that starts threads after fork() is outside what
# it supports, so the fork test is left to the other builds.
begin "C++ tests (thread sanitizer)"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVO_TSAN=ON -DKORVO_WERROR=ON \
  -DKORVO_BUILD_BENCH=OFF
cmake --build build/tsan -j "$jobs" --target sim_test world_test
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure --no-tests=error \
  -j "$jobs" -R '^(ThreadPool|ParallelSimulation|ParallelRace|WorldEpisode)\.' -E 'Fork'

# The package, installed the way a user installs it with its test and example
# dependencies, and its tests run against the installed copy.
begin "Python tests"
python3 -m pip install --quiet ".[test,examples,rl,ray,league,docs,lint]"
python3 -m pytest tests/python

# The documentation site, built strictly (a broken link or reference fails
# it) and offline, then checked for every public Python name.
begin "Documentation site"
NO_MKDOCS_2_WARNING=1 python3 -m mkdocs build --strict --quiet
python3 tools/check_api_reference.py build/site

# ruff and clang-format on every line of every tracked file: on a fresh clone of
# main no line counts as changed, so checking only changed lines would check
# nothing (tools/lint.py without --all checks a branch's changed lines).
begin "Lint"
python3 tools/lint.py --all

# Robustness: a short fuzz run of the C++ API (clang's libFuzzer), then the
# Python tests again against a sanitizer build of the module.
begin "fuzz (${KORVO_FUZZ_SECONDS:-60} s)"
bash tools/fuzz.sh "${KORVO_FUZZ_SECONDS:-60}"

begin "Python tests (sanitizers)"
bash tools/sanitized_pytest.sh
end
