#!/usr/bin/env bash
# The command line's start: "hlxpipe-send test.ping" and "hlxpipe call
# test.ping" to a running hlxpipe-server, and with the server started by
# the command itself (a fresh prefix each run), each run next to a run of
# /bin/true in turn. Each figure is the median of a round's runs, its
# ratio the round's median against /bin/true's, min/median/max over the
# rounds. Times are each whole process, from the shell's fork to its exit,
# in milliseconds.
#
#   bench/tools_bench.sh BUILD_DIR [RUNS_PER_ROUND] [ROUNDS]   (defaults 20, 3)
set -u
build="${1:?usage: tools_bench.sh BUILD_DIR [RUNS] [ROUNDS]}"
runs="${2:-20}"
rounds="${3:-3}"
send="$build/tools/hlxpipe-send"
server="$build/tools/hlxpipe-server"
cli="$build/tools/hlxpipe"
[ -x "$send" ] && [ -x "$server" ] && [ -x "$cli" ] ||
  { echo "tools_bench.sh: no tools in $build/tools" >&2; exit 2; }

# Milliseconds one command takes (EPOCHREALTIME: microseconds).
# A run that fails is counted in $failed (a failure could look fast).
failed="$(mktemp "${TMPDIR:-/tmp}/tools_bench.XXXXXX")"
ms_of() {
  local t0=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || echo x >>"$failed"
  local t1=$EPOCHREALTIME
  echo "$(( (${t1/./} - ${t0/./}) ))" | awk '{printf "%.3f", $1 / 1000}'
}

# min/median/max of numbers on stdin.
stats() { sort -g | awk '{v[NR]=$1} END {m = NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2; printf "%.4g/%.4g/%.4g", v[1], m, v[NR]}'; }

# figure NAME: rounds of runs; each round's median of send and of true.
figure() {
  local name="$1"; shift
  local hlx=() base=() ratio=()
  for ((r = 0; r < rounds; r++)); do
    local a=() b=()
    for ((i = 0; i < runs; i++)); do
      a+=("$("$@" "$r-$i")")
      b+=("$(ms_of /bin/true)")
    done
    local ma mb
    ma=$(printf '%s\n' "${a[@]}" | stats | cut -d/ -f2)
    mb=$(printf '%s\n' "${b[@]}" | stats | cut -d/ -f2)
    hlx+=("$ma"); base+=("$mb"); ratio+=("$(awk -v x="$ma" -v y="$mb" 'BEGIN {printf "%.4g", x / y}')")
  done
  if [ -s "$failed" ]; then
    echo "NOTE|$name: $(wc -l <"$failed") of the runs failed"
    : >"$failed"
  fi
  echo "FIGURE|$name|ms|$(printf '%s\n' "${hlx[@]}" | stats)|$(printf '%s\n' "${base[@]}" | stats)|$(printf '%s\n' "${ratio[@]}" | stats)|/bin/true"
}

prefix="hlxbench/tools-$$"
"$server" --idle-ms 60000 "$prefix" >/dev/null 2>&1 &
server_pid=$!
trap 'kill -TERM $server_pid 2>/dev/null; wait $server_pid 2>/dev/null; rm -f "$failed"' EXIT
# Ready once a send is answered.
for ((i = 0; i < 100; i++)); do
  "$send" --prefix "$prefix" --server "$server" test.ping >/dev/null 2>&1 && break
  sleep 0.05
done

running() { ms_of "$send" --prefix "$prefix" --server "$server" test.ping; }
call_running() { ms_of "$cli" call --prefix="$prefix" --server="$server" test.ping; }
# Each auto-started server serves one client and then ends by itself.
autostart() { ms_of "$send" --prefix "hlxbench/auto-$$-$1" --server "$server" test.ping; }
call_autostart() { ms_of "$cli" call --prefix="hlxbench/call-$$-$1" --server="$server" test.ping; }

figure "hlxpipe-send test.ping, running server" running
figure "hlxpipe call test.ping, running server" call_running
figure "hlxpipe-send test.ping, auto-start of the server" autostart
figure "hlxpipe call test.ping, auto-start of the server" call_autostart
