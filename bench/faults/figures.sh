#!/usr/bin/env bash
# Measures the fault and load figures with their full counts: many clients at
# once, a hostile neighbour, answers after a time-out, cold starts and the
# idle deadline, a flood of unknown sessions, a stopped server. It runs the
# load tests of a build with HLXPIPE_LOAD_FULL=1 and prints their FIGURE
# lines (and whether each test held).
#
#   bench/faults/figures.sh [BUILD_DIR]     (default: build/release)
#
# Takes several minutes; the hostile neighbour alone sends 10 000 clients.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/release}"
tests="$build/tests"
if [ ! -x "$tests/load_many_clients_test" ]; then
  echo "figures.sh: no load tests in $tests (build the project first)" >&2
  exit 2
fi
export HLXPIPE_LOAD_FULL=1
status=0
for test in many_clients hostile_neighbour late_answer cold_start unknown_sessions stopped_server; do
  program="$tests/load_${test}_test"
  echo "== $test"
  output="$("$program" 2>&1)"
  result=$?
  printf '%s\n' "$output" | grep '^FIGURE ' | sed 's/^FIGURE /   /'
  printf '%s\n' "$output" | grep -E '^\[ +(OK|FAILED|SKIPPED) +\] [A-Za-z]' | sed 's/^/   /'
  [ $result -eq 0 ] || status=1
done
exit $status
