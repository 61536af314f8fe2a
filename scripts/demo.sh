#!/usr/bin/env bash
# Builds the library and its programs, then shows a real conversation between
# processes: the client starts the server program on a fresh prefix, asks
# "test.ping" and "system.listFacilities", and the server exits once idle.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh   # cmake, g++, ninja: the demo builds no tests or benchmarks
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
# The folder scripts/test.sh builds its first suite in (it turns the tests
# on again there): a run of either reuses what the other built.
cmake -S . -B build/release "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHLXPIPE_BUILD_TESTS=OFF -DHLXPIPE_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$jobs" --target hlxpipe_tools

tools=build/release/tools
prefix="demo/$$"
echo "\$ hlxpipe-send --prefix $prefix test.ping NAME=demo"
"$tools/hlxpipe-send" --prefix "$prefix" --timeout 5000 test.ping NAME=demo
echo
echo "\$ hlxpipe-send --prefix $prefix system.listFacilities"
"$tools/hlxpipe-send" --prefix "$prefix" --timeout 5000 system.listFacilities
echo
echo "\$ hlxpipe-send --prefix $prefix test.echo GREETING=hello COUNT=3"
"$tools/hlxpipe-send" --prefix "$prefix" --timeout 5000 test.echo GREETING=hello COUNT=3
echo
echo "waiting for the server to exit after its idle time..."
for _ in $(seq 1 150); do
  pgrep -f "hlxpipe-server $prefix\$" >/dev/null || { echo "server exited"; exit 0; }
  sleep 0.1
done
echo "server still running after 15 s" >&2
exit 1
