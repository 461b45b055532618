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
  mkdir -p build
  if ! { cmake -S . -B "$dir" -G Ninja -DQRN_BUILD_TESTS=ON -DQRN_BUILD_BENCH=ON "$@" &&
         cmake --build "$dir" -j "$JOBS"; } > "$dir.log" 2>&1; then
    tail -n 60 "$dir.log"
    echo "build failed: $dir (full log in $dir.log)"
    return 1
  fi
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --no-tests=error --timeout 300
}

failed=()
echo "== C++ tests =="
cpp_suite build/cpp -DCMAKE_BUILD_TYPE=RelWithDebInfo || failed+=("C++")
echo "== C++ tests under ASan/UBSan =="
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  cpp_suite build/cpp-san -DCMAKE_BUILD_TYPE=Debug -DQRN_SANITIZE=ON || failed+=("C++ ASan/UBSan")
echo "== Python tests =="
# Run from outside the source tree so the installed package is the one imported.
(cd tests/python && "$PY" -m pytest -q -p no:cacheprovider .) || failed+=("Python")
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED suites: ${failed[*]}"
  exit 1
fi
echo "All test suites passed."
