#!/usr/bin/env bash
# Builds and runs every test: a normal build (its fast suites also twenty
# times over), Release builds with g++ and clang++ (the latter with clang's
# thread-safety analysis) and the installed package with the examples built
# against it, an address+undefined sanitizer build, a thread sanitizer build,
# a 64-bit Windows build whose suite runs under Wine, and short fuzzing runs
# of the line parsers.
# Usage: scripts/test.sh            (everything)
#        HLX_FUZZ_SECONDS=0 scripts/test.sh   (skip fuzzing)
#        HLX_WINDOWS=0 scripts/test.sh        (skip the Windows build)
set -euo pipefail
cd "$(dirname "$0")/.."
windows=${HLX_WINDOWS:-1}
extras=(fuzz python)
[ "$windows" != 0 ] && extras+=(windows)
scripts/deps.sh "${extras[@]}"

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
test_jobs=$jobs
[ "$test_jobs" -gt 4 ] && test_jobs=4

scripts/check_thread_locals.sh

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

run_suite() {  # name, extra cmake args...
  local dir=build/$1; shift
  echo "=== $dir"
  cmake -S . -B "$dir" "${generator[@]}" -DHLXPIPE_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$test_jobs" --no-tests=error)
}

# A plain Release build with one compiler, as a user or a packager builds
# it (tests on, warnings as errors as everywhere in CI), and its suite.
# The clang build also checks the lock annotations (-Wthread-safety).
run_release_suite() {  # name, compiler
  run_suite "$1" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$2" -DHLXPIPE_BUILD_BENCH=OFF \
    -DHLXPIPE_THREAD_SAFETY_ANALYSIS=ON
}

# The package as a user meets it: the Release build installed into a fresh
# prefix, then the examples built against that prefix alone, once through
# find_package and once through pkg-config, and run as two processes (a
# server started on its own, then a client that calls it); the client's
# auto-start is tried too. Nothing of the build tree may be reached.
check_installed_package() {  # build dir
  local dir=$1 prefix out
  prefix=$(mktemp -d "${TMPDIR:-/tmp}/hlxpipe-prefix.XXXXXX")
  out=$(mktemp -d "${TMPDIR:-/tmp}/hlxpipe-examples.XXXXXX")
  echo "=== install $dir into $prefix, examples against it in $out"
  cmake --install "$dir" --prefix "$prefix" >/dev/null
  local pc_dir
  pc_dir=$(dirname "$(find "$prefix" -name hlxpipe.pc | head -n 1)")
  if readelf -d "$prefix/bin/hlxpipe-server" | grep -F "$PWD/$dir" >/dev/null; then
    echo "installed hlxpipe-server still points into the build tree" >&2; return 1
  fi
  cmake -S examples -B "$out/cmake" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$out/cmake" -j "$jobs" >/dev/null
  PKG_CONFIG_PATH="$pc_dir" make -s -C examples OUT="$out/pkgconfig" -j "$jobs"
  local way
  for way in cmake pkgconfig; do
    run_getting_started "$out/$way" "hlx-pkg-$way-$$"
  done
  "$prefix/bin/hlxpipe-send" --prefix "hlx-pkg-send-$$" --timeout 10000 test.ping | grep -q '^REPL=pong$'
  rm -rf "$prefix" "$out"
}

# Server and client of the getting-started examples in two processes, then
# a client that starts its server itself.
run_getting_started() {  # folder of the programs, prefix
  local bin=$1 prefix=$2 server
  "$bin/getting_started_server" "$prefix" &
  server=$!
  # The server is up once its inbound pipe 0 is there (docs/wire-format.md).
  local pipe="/tmp/hlxpipe-$(id -u)/pipe/Corvadel/vork/$prefix/inbound0" tries=0
  while [ ! -S "$pipe" ] && [ "$tries" -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
  timeout 60 "$bin/getting_started_client" "$prefix" /nonexistent/server | grep -q '^greeter.stats: CALLS=1 NAMES=world ' ||
    { kill "$server" 2>/dev/null; echo "getting_started in $bin failed" >&2; return 1; }
  wait "$server"
  timeout 60 "$bin/getting_started_client" "$prefix-auto" | grep -q '^greeter.hello: hello world$' ||
    { echo "getting_started auto-start in $bin failed" >&2; return 1; }
  echo "--- $bin: server and client in two processes, and the auto-start: answered"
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
  # A test program that fails is run once more: on a loaded machine Wine's
  # loader has been seen to fail a program in its first millisecond, before
  # any of our code ran. A failure that repeats still fails the suite, and
  # the log shows every retry.
  cd "$dir" && ctest --output-on-failure -j "$test_jobs" --timeout 120 --repeat until-pass:2 \
    --no-tests=error "${skip[@]}" </dev/null
)

run_suite release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHLXPIPE_BUILD_PYTHON=ON
echo "=== build/release: the fast suites twenty times over"
HLX_REPEAT_JOBS=$test_jobs scripts/repeat_tests.sh build/release
run_release_suite release-gcc g++
if command -v clang++ >/dev/null 2>&1; then
  run_release_suite release-clang clang++
else
  echo "=== build/release-clang skipped: clang++ is not installed"
fi
check_installed_package build/release-gcc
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
