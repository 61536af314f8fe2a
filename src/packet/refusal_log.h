// The bounded log line for refused packets and bindings, written by the
// conduit's peer checks and by sessions that refuse to answer a stranger.
#pragma once

#include <cstdint>

#include "hlxpipe/foundation/HLXBase.h"
#include "hlxpipe/foundation/TStr.h"

namespace hlxpipe::detail {

// Logs a refused packet or binding of a peer: the first refusal of each
// second as an error, the others of that second at debug level, and the
// number left out with the next error line, so that a flooding peer cannot
// fill the log.
void logRefusal(const TStr& text);

// The same, with the text made only when a line is written: a peer that
// sends a stream of refused packets costs a counter per packet, not a
// formatted text. refusalTurn() counts one refusal and gives the number
// left out before it when this one writes the error line, else -1;
// writeRefusal writes that line.
[[nodiscard]] int32_t refusalTurn();
void writeRefusal(const TStr& text, int32_t skipped);
template <class MakeText>
void logRefusalWith(MakeText makeText) {
  const int32_t skipped = refusalTurn();
  if (skipped >= 0) {
    writeRefusal(makeText(), skipped);
  } else if (HLXBase::isDebugEnabled()) {
    HLXBase::logDebug(makeText());
  }
}

}  // namespace hlxpipe::detail
