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
# conftest.py refuses to run if _korvo is imported from anywhere else.
# The korvo package from the source tree, on top of the sanitized module.
KORVO_MODULE_DIR="$module_dir" PYTHONPATH="$module_dir:$PWD/python" \
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$python" -m pytest -p no:cacheprovider tests/python
