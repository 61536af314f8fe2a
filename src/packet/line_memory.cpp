// The large-line memory policy (see line_memory.h).
// One state for the process, since the heap it steers is the process's.
#include "packet/line_memory.h"

#include <atomic>
#include <mutex>

#include "platform/platform.h"

namespace hlxpipe::detail {

namespace {

// Changed only under gTurn, with the heap's policy, so that the two always
// agree; read without it on the paths that find nothing to change.
std::atomic<bool> gRetaining{false};
std::atomic<uint64_t> gLastLargeMs{0};  // when the last large line arrived
std::mutex gTurn;
// Dropped input waits to be given back (noteDroppedInput).
std::atomic<bool> gTrimPending{false};
std::atomic<uint64_t> gLastTrimMs{0};
std::atomic<bool> gThresholdsFixed{false};  // noteLargePartialLine has run

void trimIfDue() {
  const uint64_t now = platform::monotonicMs();
  uint64_t last = gLastTrimMs.load(std::memory_order_relaxed);
  if (now - last < kDroppedTrimMs) return;
  if (!gLastTrimMs.compare_exchange_strong(last, now)) return;  // another thread trims
  gTrimPending.store(false, std::memory_order_relaxed);
  platform::releaseFreedMemory();
}

bool quiet() { return platform::monotonicMs() - gLastLargeMs.load(std::memory_order_relaxed) >= kLargeLineQuietMs; }

}  // namespace

void noteLargeLine() {
  gLastLargeMs.store(platform::monotonicMs(), std::memory_order_relaxed);
  if (gRetaining.load(std::memory_order_acquire)) return;
  const std::lock_guard<std::mutex> hold(gTurn);
  if (gRetaining.load(std::memory_order_relaxed)) return;
  platform::retainFreedMemory(true);
  gRetaining.store(true, std::memory_order_release);
}

void noteLargePartialLine() {
  if (gThresholdsFixed.load(std::memory_order_relaxed)) return;
  const std::lock_guard<std::mutex> hold(gTurn);
  if (gThresholdsFixed.exchange(true)) return;
  // While retaining, the thresholds are fixed already (at other values).
  if (!gRetaining.load(std::memory_order_relaxed)) platform::retainFreedMemory(false);
}

void noteDroppedInput() {
  gTrimPending.store(true, std::memory_order_relaxed);
  trimIfDue();
}

void noteInputBudgetFull() { trimIfDue(); }

void noteQuietDrain() {
  if (gTrimPending.load(std::memory_order_relaxed)) trimIfDue();
  if (!gRetaining.load(std::memory_order_acquire) || !quiet()) return;
  const std::lock_guard<std::mutex> hold(gTurn);
  // A large line may have come while this thread waited for the lock.
  if (!gRetaining.load(std::memory_order_relaxed) || !quiet()) return;
  platform::retainFreedMemory(false);
  gRetaining.store(false, std::memory_order_release);
}

}  // namespace hlxpipe::detail
