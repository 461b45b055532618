#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ suite (built with g++, plain, and with
# clang under AddressSanitizer + UndefinedBehaviorSanitizer), each fuzz target for a short
# while on the sanitizer build, and the Python suite.
#
# Fuzzing: FUZZ_SECONDS (default 20) is each target's run time; 0 skips fuzzing. To fuzz
# one target longer, after a run of this script:
#   build/cpp-san-clang/tests/fuzz/fuzz_json -max_total_time=3600 \
#       build/fuzz/corpus-new/fuzz_json build/fuzz/seeds/json
# (the first folder collects new inputs, the second holds the seeds); findings are written
# as crash-*/leak-*/timeout-* files into the working directory unless -artifact_prefix
# says otherwise. The targets are listed in build/cpp-san-clang/tests/fuzz/targets.txt.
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
    return 2
  fi
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --no-tests=error --timeout 300
}

# Runs every fuzz target of a build for FUZZ_SECONDS each, JOBS at a time, each bounded by
# `timeout`, on the seeds the project's generators write. A finding fails the suite.
fuzz_suite() {  # build dir
  local dir=$1 secs=${FUZZ_SECONDS:-20}
  [ "$secs" -gt 0 ] || { echo "fuzzing skipped (FUZZ_SECONDS=0)"; return 0; }
  local work=build/fuzz
  rm -rf "$work"
  mkdir -p "$work/corpus-new" "$work/artifacts" "$work/logs" "$work/tmp"
  "$dir/tests/fuzz/qrn_fuzz_seeds" "$work/seeds" || return 1
  local t pids=() names=()
  while read -r t; do
    [ -n "$t" ] || continue
    mkdir -p "$work/corpus-new/$t" "$work/seeds/${t#fuzz_}"
    # tests/fuzz/<target>.options: one line of extra flags for that target (e.g. -max_len).
    local opts=()
    [ -f "tests/fuzz/$t.options" ] && read -r -a opts < "tests/fuzz/$t.options"
    while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do sleep 1; done
    TMPDIR="$PWD/$work/tmp" timeout --kill-after=10 $((secs + 120)) "$dir/tests/fuzz/$t" \
      -max_total_time="$secs" -timeout=20 -rss_limit_mb=2560 -print_final_stats=1 "${opts[@]}" \
      -artifact_prefix="$work/artifacts/$t-" \
      "$work/corpus-new/$t" "$work/seeds/${t#fuzz_}" > "$work/logs/$t.log" 2>&1 &
    pids+=($!) names+=("$t")
  done < "$dir/tests/fuzz/targets.txt"
  local i bad=0
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      echo "fuzz ${names[$i]}: $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' \
        "$work/logs/${names[$i]}.log" | grep -o '[0-9]*$') runs, nothing found"
    else
      echo "fuzz ${names[$i]}: FAILED (log: $work/logs/${names[$i]}.log)"
      tail -n 40 "$work/logs/${names[$i]}.log"
      bad=1
    fi
  done
  return $bad
}

failed=()
echo "== C++ tests =="
cpp_suite build/cpp -DCMAKE_BUILD_TYPE=RelWithDebInfo || failed+=("C++")
echo "== C++ tests under ASan/UBSan (clang, with the fuzz targets) =="
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
san=0
CC=clang CXX=clang++ cpp_suite build/cpp-san-clang -DCMAKE_BUILD_TYPE=Debug \
  -DQRN_SANITIZE=ON -DQRN_BUILD_FUZZ=ON || san=$?
[ "$san" -eq 0 ] || failed+=("C++ ASan/UBSan")
if [ "$san" -ne 2 ]; then  # built: the fuzz targets are there
  echo "== Fuzzing (${FUZZ_SECONDS:-20} s per target) =="
  fuzz_suite build/cpp-san-clang || failed+=("fuzzing")
fi
unset ASAN_OPTIONS UBSAN_OPTIONS
echo "== Python tests =="
# Run from outside the source tree so the installed package is the one imported.
(cd tests/python && "$PY" -m pytest -q -p no:cacheprovider .) || failed+=("Python")
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED suites: ${failed[*]}"
  exit 1
fi
echo "All test suites passed."
