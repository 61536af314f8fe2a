// The pass clock (pass_clock.h): per-thread plain values, so that thread
// exit runs nothing for them.
#include "foundation/util/pass_clock.h"

#include "platform/platform.h"

namespace {
// The calling thread's pass. The reading is taken at its first question,
// so that a pass that asks nothing reads no clock.
thread_local uint64_t tPassMs = 0;
thread_local int32_t tPassDepth = 0;
thread_local bool tPassRead = false;  // this pass has taken its reading
}  // namespace

hlxpipe::detail::PassClock::PassClock() : outerRead_(tPassRead) {
  tPassRead = false;
  ++tPassDepth;
}

// An inner pass that read the clock leaves the outer one its newer reading.
hlxpipe::detail::PassClock::~PassClock() {
  --tPassDepth;
  tPassRead = tPassRead || outerRead_;
}

bool hlxpipe::detail::insidePass() { return tPassDepth > 0; }

uint64_t hlxpipe::detail::passMs() {
  if (tPassDepth == 0) return hlxpipe::platform::monotonicMs();
  if (!tPassRead) {
    tPassMs = hlxpipe::platform::monotonicMs();
    tPassRead = true;
  }
  return tPassMs;
}
