// Connection handlers: two small classes offered to callers that take a
// packet through handle() and answer with a status code. Both accept every
// packet and leave it untouched.
#pragma once

#include <cstdint>

#include "hlxpipe/foundation/HLXPipeBase.h"

class HLXPipePacket;

class HLXPIPE_API HLXPipeConnectionHandler : public HLXPipeBase {
 public:
  HLXPipeConnectionHandler();
  HLXPipeConnectionHandler(const HLXPipeConnectionHandler& other);
  HLXPipeConnectionHandler& operator=(const HLXPipeConnectionHandler& other);
  ~HLXPipeConnectionHandler() override;

  // Returns 0 for any packet, null included. Not virtual.
  int32_t handle(HLXPipePacket* packet);
};

class HLXPIPE_API HLXPipeNullConnectionHandler : public HLXPipeConnectionHandler {
 public:
  HLXPipeNullConnectionHandler();
  HLXPipeNullConnectionHandler(const HLXPipeNullConnectionHandler& other);
  HLXPipeNullConnectionHandler& operator=(const HLXPipeNullConnectionHandler& other);
  ~HLXPipeNullConnectionHandler() override;

  // Returns 0 for any packet, null included; hides the base class's handle.
  int32_t handle(HLXPipePacket* packet);
};
