#!/usr/bin/env bash
# Runs the fast test programs of a build many times in one process each
# (--gtest_repeat, in a new shuffled order every round), so that a test that
# leans on state left by an earlier run, or on the order of the tests, fails
# here rather than by chance elsewhere.
# Usage: scripts/repeat_tests.sh BUILD_DIR
#   HLX_REPEAT=N        rounds per program (default 20)
#   HLX_REPEAT_JOBS=N   programs run at once (default 4)
# The fast programs are those whose single run takes a second or two; the
# slower ones (child processes by the hundred, long time-outs) would take
# minutes at twenty rounds and are left to the normal runs.
set -euo pipefail
if [ $# -ne 1 ] || [ ! -d "$1/tests" ]; then
  echo "usage: $0 BUILD_DIR   (a build folder with the test programs in BUILD_DIR/tests)" >&2
  exit 2
fi
tests_dir=$(cd "$1/tests" && pwd)
rounds=${HLX_REPEAT:-20}
jobs=${HLX_REPEAT_JOBS:-4}

fast=(
  foundation_base_test foundation_dictionary_test foundation_printable_test
  foundation_tstr_length_test foundation_tstr_test
  packet_packet_address_test packet_packet_dictionary_test packet_packet_line_test
  packet_packet_queue_test packet_packet_test
  platform_alert_test platform_handle_test platform_mutex_test platform_named_test
  platform_peer_test platform_posix_named_test platform_posix_process_test
  platform_posix_stdio_test platform_process_test platform_thread_test
  conduit_anonymous_test conduit_bad_input_test conduit_conduit_test
  conduit_internal_test conduit_process_events_test
  session_reply_test session_session_test server_routing_test
  transport_device_test transport_endpoint_test transport_named_test
)

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
present=()
for name in "${fast[@]}"; do
  [ -x "$tests_dir/$name" ] && present+=("$name")
done
if [ ${#present[@]} -eq 0 ]; then
  echo "no test programs found in $tests_dir" >&2
  exit 1
fi
echo "=== ${#present[@]} programs x $rounds rounds, $jobs at a time"

# One program: its output goes to a log of its own, its status to a file, so
# that parallel runs do not mix their lines. The bound keeps a hung round
# from holding the run.
run_one() {
  local name=$1
  local status=0
  (cd "$tests_dir" && timeout 300 "./$name" --gtest_repeat="$rounds" --gtest_shuffle \
    --gtest_brief=1) >"$logs/$name.log" 2>&1 || status=$?
  echo "$status" >"$logs/$name.status"
}
export -f run_one
export tests_dir rounds logs
printf '%s\n' "${present[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}

failed=0
for name in "${present[@]}"; do
  status=$(cat "$logs/$name.status" 2>/dev/null || echo missing)
  if [ "$status" != 0 ]; then
    failed=1
    echo "--- $name FAILED (status $status); the shuffle seed is in the first lines:"
    grep -m1 "Randomizing tests' orders" "$logs/$name.log" || true
    grep -E "Failure|FAILED|Repeating all tests|error" "$logs/$name.log" | head -n 40 || true
    tail -n 20 "$logs/$name.log"
  fi
done
[ "$failed" = 0 ] && echo "=== all ${#present[@]} programs passed $rounds rounds"
exit "$failed"
