// The private record of HLXPipePacket, shared by the files that implement
// the packet model and its line form.
#pragma once

#include "hlxpipe/packet/HLXPipePacket.h"

struct HLXPipePacket::Private {
  TStr code;
  TStr facility;
  int32_t sessionId = 0;
  int32_t partnerSessionId = 0;
  int32_t sequence = 0;
  HLXPipe::Synchronicity synchronicity = HLXPipe::Unspecified;
  HLXDictionary attributes{nullptr};
};
