#!/usr/bin/env bash
# Runs every goal benchmark of a build and prints one table: figure,
# hlxpipe, baseline, ratio (each min/median/max over the rounds, measured
# in the same run). Extra arguments go to every benchmark program, e.g.
# --rounds=5 --seconds=1 for a longer run.
#
#   bench/run_all.sh BUILD_DIR [--rounds=N] [--seconds=S]
set -u
build="${1:?usage: run_all.sh BUILD_DIR [benchmark flags]}"
shift
here="$(cd "$(dirname "$0")" && pwd)"
bin="$build/bench"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT

run() {
  local name="$1"; shift
  if [ ! -x "$bin/$name" ]; then
    echo "NOTE|$name was not built in $bin" >>"$out"
    return
  fi
  echo "== $name $*" >&2
  timeout 600 "$bin/$name" "$@" >>"$out" 2>/dev/null || echo "NOTE|$name ended with status $?" >>"$out"
}

run roundtrip_bench "$@"                 # goal 1: unpinned and pinned
run oneway_bench "$@"                    # goal 2
run large_bench "$@"                     # goal 3: 64 KiB, 1 MiB, 16 MiB, unpinned and pinned
echo "== tools_bench.sh" >&2             # goal 4
"$here/tools_bench.sh" "$build" >>"$out" 2>/dev/null || echo "NOTE|tools_bench.sh failed" >>"$out"
run idle_bench "$@"                      # goal 5
run roundtrip_bench --threads=16 "$@"    # goal 6
run many_bench "$@"                      # goal 7
run packet_bench "$@"                    # goal 8

# The table: FIGURE|name|unit|hlx|baseline|ratio|baseline name
awk -F'|' '
  BEGIN { printf "%-62s %-14s %-26s %-26s %-20s %s\n", "figure", "unit", "hlxpipe min/med/max", "baseline min/med/max", "ratio min/med/max", "baseline" }
  $1 == "FIGURE" { printf "%-62s %-14s %-26s %-26s %-20s %s\n", $2, $3, $4, $5, $6, $7 }
  $1 == "NOTE" { notes[++n] = $0 }
  END { for (i = 1; i <= n; i++) print notes[i] }
' "$out"
