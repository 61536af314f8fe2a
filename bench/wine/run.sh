#!/usr/bin/env bash
# Runs the Windows round-trip and packet benchmarks under Wine: named and
# anonymous conduit round trips next to a plain Win32 named-pipe and
# anonymous-pipe ping-pong in the same run, with ratios. Wine's server
# process sits on every pipe call, so the figures say how the library fares
# under Wine, not on Windows.
#
# BUILD_DIR is a Windows build with the benchmarks, e.g.
#   cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
#     -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHLXPIPE_BUILD_BENCH=ON && cmake --build build/win
#   bench/wine/run.sh build/win [--rounds=N] [--seconds=S]
set -u
build="$(cd "${1:?usage: run.sh BUILD_DIR [benchmark flags]}" && pwd)"
shift
bin="$build/bin"
[ -f "$bin/roundtrip_bench.exe" ] || { echo "run.sh: no roundtrip_bench.exe in $bin" >&2; exit 2; }
loader=/usr/lib/wine/wine64
[ -x "$loader" ] || loader=$(command -v wine64 || command -v wine) || { echo "run.sh: wine is not installed" >&2; exit 2; }

# A prefix of its own, its server started with its streams on files (or
# the caller would wait on Wine's helpers), and stopped at the end.
export WINEPREFIX="$build/bench-wineprefix" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineserver -p </dev/null >"$build/bench-wineserver.log" 2>&1
timeout 300 "$loader" wineboot -i </dev/null >"$build/bench-wineboot.log" 2>&1 ||
  { echo "run.sh: wineboot failed; see $build/bench-wineboot.log" >&2; exit 1; }

out="$(mktemp)"
for program in roundtrip_bench packet_bench; do
  echo "== $program $*" >&2
  (cd "$bin" && timeout 600 "$loader" "./$program.exe" "$@" </dev/null >>"$out" 2>/dev/null) ||
    echo "NOTE|$program ended with status $?" >>"$out"
done
tr -d '\r' <"$out" | awk -F'|' '
  BEGIN { printf "%-55s %-8s %-26s %-26s %-20s %s\n", "figure (under Wine)", "unit", "hlxpipe min/med/max", "baseline min/med/max", "ratio min/med/max", "baseline" }
  $1 == "FIGURE" { printf "%-55s %-8s %-26s %-26s %-20s %s\n", $2, $3, $4, $5, $6, $7 }
  $1 == "NOTE" { print }
'
rm -f "$out"
