// When the process keeps freed memory for large packet lines: the policy
// that the line writer and the read endpoints follow, over
// platform::retainFreedMemory. Internal to the library.
#pragma once

#include <cstdint>

namespace hlxpipe::detail {

// Lines of at least this many bytes are large: below it the heap serves
// and reuses blocks well on its own.
constexpr int64_t kLargeLineBytes = 32 * 1024;
// A process that has received no large line for this long gives the memory
// it kept back at the next quiet drain of any read endpoint.
constexpr uint64_t kLargeLineQuietMs = 250;

// A large line was written or received: from now on the process keeps
// what it frees, so the buffers of the next lines reuse mapped pages.
void noteLargeLine();
// A read endpoint found nothing to read and holds no partial line. Once no
// large line has come for kLargeLineQuietMs, the kept memory goes back to
// the system. Costs one atomic load while nothing is kept.
void noteQuietDrain();
// A line being received has just grown large. The first time in the
// process (unless large lines are kept already), the heap's thresholds are
// fixed at their defaults: left to itself, glibc raises them to the size of
// each large block freed, and the half lines of many peers (each growing
// and freeing ever larger buffers) would then leave megabytes free in every
// arena, kept long after the lines are gone.
void noteLargePartialLine();
// A connection was dropped with the input it held: the memory freed goes
// back to the system at once, or (at most one trim per kDroppedTrimMs) at a
// later drop or quiet drain, so that a burst of drops costs few trims.
void noteDroppedInput();
constexpr uint64_t kDroppedTrimMs = 50;
// A conduit's input budget is reached: what its readers freed on the way
// (the blocks that reader threads queued, copied into lines since) goes
// back to the system, at most once per kDroppedTrimMs, so that the process
// holds little beyond the budget itself.
void noteInputBudgetFull();

}  // namespace hlxpipe::detail
