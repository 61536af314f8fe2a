// One clock reading per poll pass. A pass asks the time in several places
// (whether a pipe found empty may be asked again, whether the sweep for
// gone clients is due), once per line on a busy conduit; reading the clock
// costs more than the rest of such a question. The pass reads it at its
// first question and every later question inside it takes that reading.
// Internal to the libraries (exported for the conduits and devices only).
#pragma once

#include <cstdint>

#include "hlxpipe/foundation/HLXExport.h"

namespace hlxpipe::detail {

// Marks a poll pass of the calling thread for its lifetime. Passes nest (a
// packet processed in a pass may wait for a reply, and poll, itself); when
// an inner pass ends, the outer one goes on with the inner one's newer
// reading, so that the time a thread sees never goes back.
class HLX_UTIL_API PassClock {
 public:
  PassClock();
  ~PassClock();
  PassClock(const PassClock&) = delete;
  PassClock& operator=(const PassClock&) = delete;

 private:
  bool outerRead_;  // the enclosing pass had taken its reading
};

// Monotonic milliseconds: the reading of the calling thread's pass, or a
// fresh one outside a pass. Inside a pass it may lag behind the clock by as
// long as the pass has run so far, so it serves for choices that a later
// pass makes again (retry a read, run a sweep), never to end a wait.
[[nodiscard]] HLX_UTIL_API uint64_t passMs();

// True while the calling thread runs a poll pass (of any conduit): what it
// writes then must not wait for a peer (conduit_output.h).
[[nodiscard]] HLX_UTIL_API bool insidePass();

}  // namespace hlxpipe::detail
