#!/usr/bin/env bash
# Builds and runs every test: a normal build, an address+undefined sanitizer
# build, a thread sanitizer build, a 64-bit Windows build whose suite runs
# under Wine, and short fuzzing runs of the line parsers.
# Usage: scripts/test.sh            (everything)
#        HLX_FUZZ_SECONDS=0 scripts/test.sh   (skip fuzzing)
#        HLX_WINDOWS=0 scripts/test.sh        (skip the Windows build)
set -euo pipefail
cd "$(dirname "$0")/.."
windows=${HLX_WINDOWS:-1}
extras=(fuzz)
[ "$windows" != 0 ] && extras+=(windows)
scripts/deps.sh "${extras[@]}"

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
test_jobs=$jobs
[ "$test_jobs" -gt 4 ] && test_jobs=4

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

run_suite() {  # name, extra cmake args...
  local dir=build/$1; shift
  echo "=== $dir"
  cmake -S . -B "$dir" "${generator[@]}" -DHLXPIPE_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$test_jobs" --no-tests=error)
}

# What the Windows suite needs and cannot do without, or "" when all is there.
windows_missing() {
  local missing=()
  command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || missing+=("mingw-w64 g++ (posix threads)")
  [ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null 2>&1 || command -v wine >/dev/null 2>&1 ||
    missing+=("wine64")
  command -v wineserver >/dev/null 2>&1 || missing+=("wineserver")
  [ -f /usr/src/googletest/CMakeLists.txt ] || missing+=("GoogleTest sources (googletest)")
  echo "${missing[*]:-}"
}

# The Windows build, its suite run by CTest through Wine. Wine gets a prefix
# of its own in the build folder; its server is started first and persists
# for the whole run, with its standard streams (and wineboot's) on files, so
# that CTest never waits on a helper process that holds its pipes. The trap
# stops that server however the suite ends.
# Test programs of the Windows build to leave out under Wine, as a regular
# expression of their names (none by default).
windows_pending=${HLX_WINDOWS_PENDING-}

# The cross build is optimised as a release is, but without debug
# information: nothing under Wine reads it, and it made up about a quarter
# of the build's compile and link time (71 s against 52 s on 2 cores).
run_windows_suite() (
  local dir=build/win64
  echo "=== $dir (under Wine)"
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
    -DHLXPIPE_WERROR=ON -DHLXPIPE_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" -j "$jobs"
  export WINEPREFIX="$PWD/$dir/wineprefix" WINEDEBUG=-all
  mkdir -p "$WINEPREFIX"
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  wineserver -p </dev/null >"$dir/wineserver.log" 2>&1
  local loader=/usr/lib/wine/wine64
  [ -x "$loader" ] || loader=$(command -v wine64 || command -v wine)
  timeout 300 "$loader" wineboot -i </dev/null >"$dir/wineboot.log" 2>&1 ||
    { echo "wineboot failed; see $dir/wineboot.log" >&2; exit 1; }
  local skip=()
  if [ -n "$windows_pending" ]; then
    echo "=== left out under Wine (HLX_WINDOWS_PENDING): ${windows_pending}"
    skip=(-E "^(${windows_pending})$")
  fi
  cd "$dir" && ctest --output-on-failure -j "$test_jobs" --timeout 120 --no-tests=error "${skip[@]}" </dev/null
)

run_suite release -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite asan -DCMAKE_BUILD_TYPE=Debug -DHLXPIPE_SANITIZER=address,undefined -DHLXPIPE_BUILD_BENCH=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run_suite tsan -DCMAKE_BUILD_TYPE=Debug -DHLXPIPE_SANITIZER=thread -DHLXPIPE_BUILD_BENCH=OFF

if [ "$windows" = 0 ]; then
  echo "=== build/win64 skipped: HLX_WINDOWS=0"
elif missing=$(windows_missing) && [ -n "$missing" ]; then
  echo "=== build/win64 SKIPPED: could not install $missing"
else
  run_windows_suite
fi

seconds=${HLX_FUZZ_SECONDS:-20}
if [ "$seconds" -gt 0 ] && ! command -v clang++ >/dev/null 2>&1; then
  echo "=== fuzzing skipped: clang++ is not installed"
  seconds=0
fi
if [ "$seconds" -gt 0 ]; then
  echo "=== build/fuzz"
  cmake -S . -B build/fuzz "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHLXPIPE_WERROR=ON \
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
