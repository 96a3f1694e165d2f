#!/usr/bin/env bash
# Runs the Python tests once against a build of the extension module under
# address and undefined-behaviour sanitizers. The interpreter itself is not
# instrumented, so the sanitizer runtime is preloaded. Leak detection is off:
# CPython keeps its own allocations until exit, which are not ours (the C++
# tests run with it on). Every other report aborts the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/python-sanitize
# The interpreter itself, not a launcher script that would run under the
# preloaded runtime too.
python=$(python3 -c 'import sys; print(sys.executable)')

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKORVO_SANITIZE=ON -DKORVO_WERROR=ON \
  -DKORVO_BUILD_PYTHON=ON -DKORVO_BUILD_TESTS=OFF -DKORVO_BUILD_BENCH=OFF \
  -DPython_EXECUTABLE="$python" -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)"
cmake --build "$build" -j "$(nproc)"

module_dir=$(dirname "$(find "$build/src/bindings" -name '_korvo*.so' | head -n 1)")
# The korvo package as an install lays it out: its Python sources beside the
# sanitizer builds of its own native modules.
package_root="$build/package"
rm -rf "$package_root"
mkdir -p "$package_root"
cp -r python/korvo "$package_root/korvo"
find "$build/src/bindings" \( -name '_native*.so' -o -name '_world*.so' \) -exec cp {} "$package_root/korvo/" \;
# conftest.py refuses to run if _korvo or the korvo package is imported from
# anywhere else. KORVO_SANITIZED_RUN keeps Ray out: its workers would inherit
# the preloaded runtime, under which Ray's own start-up code reads past a
# buffer and the worker dies before it registers (the plain run covers Ray).
# Arguments, if any, go to pytest instead of the whole tests/python.
KORVO_SANITIZED_RUN=1 KORVO_MODULE_DIR="$module_dir" KORVO_PACKAGE_DIR="$package_root/korvo" \
  PYTHONPATH="$module_dir:$package_root" \
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$python" -m pytest -p no:cacheprovider "${@:-tests/python}"
