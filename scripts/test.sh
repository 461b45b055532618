#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ suite (plain and under
# AddressSanitizer + UndefinedBehaviorSanitizer) and the Python suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PY=${PYTHON:-python3}
JOBS=${JOBS:-$(nproc)}

cpp_suite() {  # build dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQRN_BUILD_TESTS=ON -DQRN_BUILD_BENCH=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS" >/dev/null
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 300
}

status=0
echo "== C++ tests =="
cpp_suite build/cpp -DCMAKE_BUILD_TYPE=RelWithDebInfo || status=1
echo "== C++ tests under ASan/UBSan =="
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  cpp_suite build/cpp-san -DCMAKE_BUILD_TYPE=Debug -DQRN_SANITIZE=ON || status=1
echo "== Python tests =="
# Run from outside the source tree so the installed package is the one imported.
(cd tests/python && "$PY" -m pytest -q -p no:cacheprovider .) || status=1
exit $status
