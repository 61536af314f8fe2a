#!/usr/bin/env bash
# Runs every goal benchmark of a build and prints one table per goal:
# figure, unit, hlxpipe, baseline, ratio (each min/median/max over the
# rounds, the library and its baseline measured in the same run, the ratio
# taken round by round). Extra arguments go to every benchmark program,
# e.g. --rounds=5 --seconds=1 for a longer run (the rounds also go to
# tools_bench.sh).
#
#   bench/run_all.sh BUILD_DIR [--rounds=N] [--seconds=S]
#   bench/run_all.sh BUILD_DIR --wine=WIN_BUILD_DIR [...]   also the Windows build under Wine
#
# Goals and what measures them:
#   1 large payloads      large_bench --bytes=64 KiB, 1 MiB, 16 MiB (raw echo; ZeroMQ where it has it)
#   2 many clients        many_bench --clients=1,16,64,200 on every CPU and on 3 CPUs
#                         (taskset), roundtrip_bench --idle-clients=255 (server threads)
#   3 one-way stream      oneway_bench (continuous, ZeroMQ PUSH/PULL; unpinned and on one CPU)
#   4 round trips         roundtrip_bench --bytes=16 and 100 (raw socket, two plain pipes;
#                         unpinned and on one CPU), --threads=16
#   5 start               tools_bench.sh (server running, server started by the command)
#   6 packets             packet_bench --attributes=1,8,16,64,256,1000
#   7 Windows             bench/wine/run.sh on a Windows build (with --wine=DIR)
#   and idle wake-ups     idle_bench
set -u -o pipefail
build="${1:?usage: run_all.sh BUILD_DIR [--wine=WIN_BUILD_DIR] [benchmark flags]}"
shift
here="$(cd "$(dirname "$0")" && pwd)"
bin="$build/bench"
wine=""
rounds=3
args=()
for a in "$@"; do
  case "$a" in
    --wine=*) wine="${a#--wine=}" ;;
    --rounds=*) rounds="${a#--rounds=}"; args+=("$a") ;;
    *) args+=("$a") ;;
  esac
done
out="$(mktemp)"
trap 'rm -f "$out"' EXIT

section() { echo "SECTION|$*" >>"$out"; echo "== $*" >&2; }

# run [taskset CPUS] NAME FLAGS...: one benchmark program; its FIGURE and
# NOTE lines go to the table.
run() {
  local pin=()
  if [ "$1" = taskset ]; then pin=(taskset -c "$2"); shift 2; fi
  local name="$1"; shift
  if [ ! -x "$bin/$name" ]; then
    echo "NOTE|$name was not built in $bin" >>"$out"
    return
  fi
  echo "   $name $*${pin:+ (on CPUs ${pin[2]})}" >&2
  timeout 900 "${pin[@]}" "$bin/$name" "$@" 2>/dev/null | grep -E '^(FIGURE|NOTE)\|' >>"$out" ||
    echo "NOTE|$name $* ended with status ${PIPESTATUS[0]}" >>"$out"
}

# The first three CPUs this shell may use, as a taskset list ("" when it
# may use fewer).
three_cpus() {
  local list
  list="$(taskset -pc $$ 2>/dev/null | sed 's/.*: *//')" || return
  local cpus=() part
  IFS=, read -ra parts <<<"$list"
  for part in "${parts[@]}"; do
    if [[ "$part" == *-* ]]; then
      for ((c = ${part%-*}; c <= ${part#*-}; c++)); do cpus+=("$c"); done
    else
      cpus+=("$part")
    fi
  done
  [ "${#cpus[@]}" -ge 3 ] && echo "${cpus[0]},${cpus[1]},${cpus[2]}"
}

section "1 large payloads: echo vs raw Unix-socket echo (and ZeroMQ REQ/REP), 64 KiB to 16 MiB"
for bytes in 65536 1048576 16777216; do run large_bench --bytes=$bytes "${args[@]}"; done

section "2 many clients: aggregate rate and p99 vs a one-thread epoll echo server"
run many_bench --clients=1,16,64,200 "${args[@]}"
cpus3="$(three_cpus)"
if [ -n "$cpus3" ]; then
  echo "NOTE|the next many_bench figures: server and clients on CPUs $cpus3" >>"$out"
  run taskset "$cpus3" many_bench --clients=1,16,64,200 "${args[@]}"
else
  echo "NOTE|fewer than 3 CPUs: many clients on 3 CPUs not measured" >>"$out"
fi
run roundtrip_bench --idle-clients=255 "${args[@]}"

section "3 one-way: continuous stream vs ZeroMQ PUSH/PULL and raw writes; receiver CPU per packet"
run oneway_bench "${args[@]}"

section "4 round trips: 16 B and 100 B vs raw socket / two plain pipes, unpinned and on one CPU"
run roundtrip_bench --bytes=16 "${args[@]}"
run roundtrip_bench --bytes=100 "${args[@]}"
run roundtrip_bench --threads=16 "${args[@]}"

section "5 start: hlxpipe-send to a running server and with the server started by it, vs /bin/true"
echo "   tools_bench.sh" >&2
"$here/tools_bench.sh" "$build" 20 "$rounds" 2>/dev/null | grep -E '^(FIGURE|NOTE)\|' >>"$out" ||
  echo "NOTE|tools_bench.sh failed" >>"$out"

section "6 packets: marshal + unmarshal of 1 to 1000 attributes vs plain join/split"
run packet_bench --attributes=1,8,16,64,256,1000 "${args[@]}"

section "idle: wake-ups per second vs a 50 ms sleep loop"
run idle_bench "${args[@]}"

section "7 Windows under Wine"
if [ -n "$wine" ]; then
  echo "   wine/run.sh $wine" >&2
  "$here/wine/run.sh" "$wine" "${args[@]}" 2>/dev/null | grep -E '^(FIGURE|NOTE)\|' >>"$out" ||
    echo "NOTE|wine/run.sh failed" >>"$out"
else
  echo "NOTE|not measured: pass --wine=WIN_BUILD_DIR (a Windows build with the benchmarks)" >>"$out"
fi

# The table: FIGURE|name|unit|hlx|baseline|ratio|baseline name. A ratio
# reads hlxpipe / baseline: for times lower is better, for rates (M/s,
# round trips/s) higher is better.
awk -F'|' '
  function header() { printf "%-66s %-14s %-26s %-26s %-20s %s\n", "figure", "unit", "hlxpipe min/med/max", "baseline min/med/max", "ratio min/med/max", "baseline" }
  $1 == "SECTION" { printf "\n== %s\n", $2; header(); next }
  $1 == "FIGURE" { printf "%-66s %-14s %-26s %-26s %-20s %s\n", $2, $3, $4, $5, $6, $7; next }
  $1 == "NOTE" { printf "   note: %s\n", substr($0, 6) }
' "$out"
