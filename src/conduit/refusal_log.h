// The bounded log line for refused packets and bindings, written by the
// conduit's peer checks and by sessions that refuse to answer a stranger.
#pragma once

#include "hlxpipe/foundation/TStr.h"

namespace hlxpipe::detail {

// Logs a refused packet or binding of a peer: the first refusal of each
// second as an error, the others of that second at debug level, and the
// number left out with the next error line, so that a flooding peer cannot
// fill the log.
void logRefusal(const TStr& text);

}  // namespace hlxpipe::detail
