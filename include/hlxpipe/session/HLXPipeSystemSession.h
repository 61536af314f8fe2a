// HLXPipeSystemSession: the session with id HLXPipe::kSystemSessionId (1)
// that every conduit makes when it is initialised; a plain session whose
// partner id is its own id.
#pragma once

#include <cstdint>

#include "hlxpipe/session/HLXPipeSession.h"

namespace HLXPipe {
// The id of every conduit's system session. It stands for the conduit
// itself, not for one peer: it is never ended with a peer's writer, and ids
// of sessions made for peers start above it.
inline constexpr int32_t kSystemSessionId = 1;
}  // namespace HLXPipe

class HLXPIPE_API HLXPipeSystemSession : public HLXPipeSession {
 public:
  // HLXPipeSession(conduit, id, id, Unspecified).
  HLXPipeSystemSession(HLXPipeConduit* conduit, int32_t id);
  ~HLXPipeSystemSession() override;
};
