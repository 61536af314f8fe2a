#!/usr/bin/env bash
# Builds and runs every test: a normal build, an address+undefined sanitizer
# build, a thread sanitizer build, and short fuzzing runs of the line parsers.
# Usage: scripts/test.sh            (everything)
#        HLX_FUZZ_SECONDS=0 scripts/test.sh   (skip fuzzing)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh fuzz

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
test_jobs=$jobs
[ "$test_jobs" -gt 4 ] && test_jobs=4

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

run_suite() {  # name, extra cmake args...
  local dir=build/$1; shift
  echo "=== $dir"
  cmake -S . -B "$dir" "${generator[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$test_jobs" --no-tests=error)
}

run_suite release -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite asan -DCMAKE_BUILD_TYPE=Debug -DHLXPIPE_SANITIZER=address,undefined -DHLXPIPE_BUILD_BENCH=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run_suite tsan -DCMAKE_BUILD_TYPE=Debug -DHLXPIPE_SANITIZER=thread -DHLXPIPE_BUILD_BENCH=OFF

seconds=${HLX_FUZZ_SECONDS:-20}
if [ "$seconds" -gt 0 ] && ! command -v clang++ >/dev/null 2>&1; then
  echo "=== fuzzing skipped: clang++ is not installed"
  seconds=0
fi
if [ "$seconds" -gt 0 ]; then
  echo "=== build/fuzz"
  cmake -S . -B build/fuzz "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DHLXPIPE_BUILD_FUZZ=ON -DHLXPIPE_SANITIZER=address,undefined -DHLXPIPE_BUILD_TESTS=OFF -DHLXPIPE_BUILD_BENCH=OFF >/dev/null
  cmake --build build/fuzz -j "$jobs"
  for fuzzer in build/fuzz/fuzz/*_fuzz; do
    [ -x "$fuzzer" ] || continue
    corpus=build/fuzz/corpus/$(basename "$fuzzer")
    mkdir -p "$corpus"
    echo "--- $(basename "$fuzzer") for ${seconds}s"
    "$fuzzer" -max_total_time="$seconds" -print_final_stats=0 "$corpus" 2>&1 | tail -n 2
  done
fi
echo "all tests passed"
