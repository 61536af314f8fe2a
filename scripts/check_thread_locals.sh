#!/usr/bin/env bash
# Fails when code that the Windows build compiles declares a thread_local
# whose type may have a destructor. With mingw-w64 such a destructor runs
# inside the thread-exit path that holds the runtime's lock, while a thread
# of the library ending at the same moment holds the loader lock and waits
# for that runtime lock: both threads hang. Plain values, pointers, arrays of
# them and the types named below (checked trivially destructible where they
# are declared) are fine. The POSIX backend is not built for Windows.
set -euo pipefail
cd "$(dirname "$0")/.."

trivial='(bool|char|u?int(8|16|32|64)_t|size_t|HeldLocks|HLXPipeNamedConduit::ConnectFailure)'
# (HeldLocks is asserted trivially destructible beside its thread_local; ConnectFailure is an enum.)
bad=$(grep -rnE '\bthread_local\b' src include tools \
        --include='*.cpp' --include='*.h' |
      grep -v '^src/platform/posix/' |
      grep -vE '^[^:]+:[0-9]+:\s*//' |
      grep -vE "thread_local\s+(const\s+)?$trivial(\s*\*)?\s+\w+(\s*\[[^]]*\])?\s*(=[^;]*)?;" |
      grep -vE 'thread_local\s+(const\s+)?[A-Za-z_:<>]+\s*\*\s*\w+\s*(=[^;]*)?;' || true)
if [ -n "$bad" ]; then
  echo "thread_local of a type that may have a destructor (it can hang thread exit on Windows):" >&2
  echo "$bad" >&2
  echo "Use a plain value, a pointer or an array of them instead." >&2
  exit 1
fi
echo "thread_local check: only trivially destroyed values"
