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
# On a terminal it shows the builds' progress and every test; elsewhere (CI)
# those go to build.log and ctest.log in each build folder and are shown
# only for a suite that fails. Either way each suite ends with one line
# (tests passed, time), and the end lists them all with the build folders
# and their sizes.
set -euo pipefail
cd "$(dirname "$0")/.."
windows=${HLX_WINDOWS:-1}
extras=(test fuzz python)
[ "$windows" != 0 ] && extras+=(windows)
scripts/deps.sh "${extras[@]}"

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
test_jobs=$jobs
[ "$test_jobs" -gt 4 ] && test_jobs=4

scripts/check_thread_locals.sh
scripts/check_layers.sh

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

on_terminal=0
[ -t 1 ] && on_terminal=1
summary_file=$(mktemp "${TMPDIR:-/tmp}/hlxpipe-summary.XXXXXX")
trap 'rm -f "$summary_file"' EXIT
folders=()  # the build folders this run used

# One line per suite, printed at once and again in the summary at the end.
record() {  # name, result, seconds
  local line
  line=$(printf '%-22s %-44s %5d s' "$1" "$2" "$3")
  echo "--- $line"
  echo "$line" >>"$summary_file"
}

# Builds a folder. On a terminal the progress shows; elsewhere it goes to
# DIR/build.log, of which a failing build shows all but the progress lines.
build_folder() {  # dir
  local dir=$1
  if [ "$on_terminal" = 1 ]; then
    cmake --build "$dir" -j "$jobs"
  elif ! cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1; then
    grep -Ev '^\[[0-9]+/[0-9]+\] |^\[ *[0-9]+%\] ' "$dir/build.log" >&2 || true
    echo "the build of $dir failed (the whole log: $dir/build.log)" >&2
    return 1
  fi
}

# Runs CTest in a folder and records the suite's line. On a terminal every
# test shows; elsewhere the output goes to DIR/ctest.log and is shown when a
# test fails.
run_ctest() {  # dir, name, seconds the build took, ctest args...
  local dir=$1 name=$2 built=$3 status=0 start=$SECONDS
  shift 3
  if [ "$on_terminal" = 1 ]; then
    (cd "$dir" && ctest "$@") 2>&1 | tee "$dir/ctest.log" || status=$?
  else
    (cd "$dir" && ctest "$@") >"$dir/ctest.log" 2>&1 || status=$?
  fi
  local counts total failed
  counts=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$dir/ctest.log" | tail -n 1 || true)
  failed=$(echo "$counts" | awk '{print $1}')
  total=$(echo "$counts" | awk '{print $NF}')
  if [ "$status" -ne 0 ]; then
    [ "$on_terminal" = 1 ] || cat "$dir/ctest.log" >&2
    echo "the suite of $dir failed (the whole log: $dir/ctest.log)" >&2
    return 1
  fi
  record "$name" "$((total - failed)) of $total tests passed (build ${built} s)" "$((SECONDS - start + built))"
}

run_suite() {  # name, extra cmake args...
  local dir=build/$1 name=$1 start=$SECONDS; shift
  echo "=== $dir"
  folders+=("$dir")
  # Tests on, whatever an earlier configure (scripts/demo.sh's) left.
  cmake -S . -B "$dir" "${generator[@]}" -DHLXPIPE_WERROR=ON -DHLXPIPE_BUILD_TESTS=ON "$@" >/dev/null
  build_folder "$dir"
  run_ctest "$dir" "$name" "$((SECONDS - start))" --output-on-failure -j "$test_jobs" --no-tests=error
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
  local dir=$1 prefix out start=$SECONDS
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
  # The guide's pkg-config line as it stands, with no run path of our own:
  # the program starts (the client starts its server beside it).
  mkdir -p "$out/recipe"
  local ex
  for ex in getting_started_server getting_started_client; do
    c++ -std=c++20 $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags hlxpipe) "examples/$ex.cpp" \
      -o "$out/recipe/$ex" $(PKG_CONFIG_PATH="$pc_dir" pkg-config --libs hlxpipe)
  done
  timeout 60 "$out/recipe/getting_started_client" "hlx-pkg-recipe-$$" | grep -q '^greeter.hello: hello world$' ||
    { echo "a program built by the guide's pkg-config line did not run" >&2; return 1; }
  rm -rf "$prefix" "$out"
  record "install $(basename "$dir")" "find_package, pkg-config, the guide's line: ran" "$((SECONDS - start))"
}

# The Debian package of a build: made by CPack, installed with apt-get,
# its programs run from /usr/bin (a ping starts the installed server), and
# removed again so that the machine stays as it was. It needs root (or
# sudo without a password) and apt-get; elsewhere it is skipped, saying so.
check_debian_package() {  # build dir
  local dir=$1 sudo_cmd="" deb start=$SECONDS
  if [ "$(id -u)" -ne 0 ]; then
    sudo -n true 2>/dev/null || { echo "=== .deb of $dir skipped: needs root"; return 0; }
    sudo_cmd="sudo -n"
  fi
  command -v apt-get >/dev/null 2>&1 || { echo "=== .deb of $dir skipped: no apt-get"; return 0; }
  echo "=== .deb of $dir: cpack, apt-get install, run, remove"
  rm -rf "$dir/packages"
  mkdir -p "$dir/packages"
  local log=$dir/packages/deb.log
  (cd "$dir" && cpack -G DEB) >"$log" 2>&1 || { cat "$log" >&2; return 1; }
  deb=$(ls "$PWD/$dir"/packages/hlxpipe_*.deb)
  local apt=(env DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get -y -qq -o DPkg::Lock::Timeout=300)
  "${apt[@]}" install "$deb" >>"$log" 2>&1 || { cat "$log" >&2; return 1; }
  local status=0
  { /usr/bin/hlxpipe --version | grep -q '^hlxpipe ' &&
    /usr/bin/hlxpipe-send --prefix "hlx-deb-$$" --timeout 10000 test.ping | grep -q '^REPL=pong$' &&
    [ -f /usr/include/hlxpipe/hlxpipe.hpp ] && pkg-config --exists hlxpipe; } || status=1
  "${apt[@]}" remove --purge hlxpipe >>"$log" 2>&1 || status=1
  if [ "$status" -ne 0 ] || [ -e /usr/bin/hlxpipe ]; then
    echo "the .deb of $dir did not install, run and go again" >&2; return 1
  fi
  record ".deb $(basename "$dir")" "$(basename "$deb"): installed, ran, removed" "$((SECONDS - start))"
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
  local dir=build/win64 start=$SECONDS
  echo "=== $dir (under Wine)"
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
    -DHLXPIPE_WERROR=ON -DHLXPIPE_BUILD_BENCH=OFF >/dev/null
  build_folder "$dir"
  local built=$((SECONDS - start))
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
  run_ctest "$dir" win64 "$built" --output-on-failure -j "$test_jobs" --timeout 120 \
    --repeat until-pass:2 --no-tests=error "${skip[@]}" </dev/null
)

run_suite release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHLXPIPE_BUILD_BENCH=ON -DHLXPIPE_BUILD_PYTHON=ON
echo "=== build/release: the fast suites twenty times over"
repeat_start=$SECONDS
repeat_log=build/release/repeat.log
if HLX_REPEAT_JOBS=$test_jobs scripts/repeat_tests.sh build/release >"$repeat_log" 2>&1; then
  record "release x20" "$(grep -Eo 'all [0-9]+ programs passed [0-9]+ rounds' "$repeat_log")" \
    "$((SECONDS - repeat_start))"
else
  cat "$repeat_log" >&2; exit 1
fi
run_release_suite release-gcc g++
if command -v clang++ >/dev/null 2>&1; then
  run_release_suite release-clang clang++
else
  echo "=== build/release-clang skipped: clang++ is not installed"
fi
check_installed_package build/release-gcc
check_debian_package build/release-gcc
run_suite asan -DCMAKE_BUILD_TYPE=Debug -DHLXPIPE_SANITIZER=address,undefined -DHLXPIPE_BUILD_BENCH=OFF
# atexit_sleep_ms=0: by default every instrumented process sleeps a second
# at its exit while any thread of it still runs (a program's signal thread
# always does), which moves the timing that the command-line tests measure.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 atexit_sleep_ms=0" \
  run_suite tsan -DCMAKE_BUILD_TYPE=Debug -DHLXPIPE_SANITIZER=thread -DHLXPIPE_BUILD_BENCH=OFF

if [ "$windows" = 0 ]; then
  echo "=== build/win64 skipped: HLX_WINDOWS=0"
elif missing=$(windows_missing) && [ -n "$missing" ]; then
  echo "=== build/win64 SKIPPED: could not install $missing"
else
  folders+=(build/win64)
  run_windows_suite
fi

seconds=${HLX_FUZZ_SECONDS:-20}
if [ "$seconds" -gt 0 ] && ! command -v clang++ >/dev/null 2>&1; then
  echo "=== fuzzing skipped: clang++ is not installed"
  seconds=0
fi
if [ "$seconds" -gt 0 ]; then
  echo "=== build/fuzz"
  fuzz_start=$SECONDS
  folders+=(build/fuzz)
  cmake -S . -B build/fuzz "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHLXPIPE_WERROR=ON \
    -DHLXPIPE_BUILD_FUZZ=ON -DHLXPIPE_SANITIZER=address,undefined -DHLXPIPE_BUILD_TESTS=OFF -DHLXPIPE_BUILD_BENCH=OFF >/dev/null
  build_folder build/fuzz
  fuzzers=0
  for fuzzer in build/fuzz/fuzz/*_fuzz; do
    [ -x "$fuzzer" ] || continue
    corpus=build/fuzz/corpus/$(basename "$fuzzer")
    mkdir -p "$corpus"
    echo "--- $(basename "$fuzzer") for ${seconds}s"
    "$fuzzer" -max_total_time="$seconds" -print_final_stats=0 "$corpus" 2>&1 | tail -n 2
    fuzzers=$((fuzzers + 1))
  done
  record fuzz "$fuzzers targets, ${seconds} s each, no crash" "$((SECONDS - fuzz_start))"
fi

echo "=== summary (suite, result, time)"
cat "$summary_file"
echo "=== build folders (logs: build.log, ctest.log in each)"
du -sh "${folders[@]}" 2>/dev/null || true
du -shc "${folders[@]}" 2>/dev/null | tail -n 1 || true
echo "all tests passed"
