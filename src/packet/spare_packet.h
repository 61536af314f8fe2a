// A spare packet kept for reuse: the receive path reads each line into one
// and a facility fills each answer in one, so steady traffic makes no
// packet per line.
#pragma once

#include <atomic>

#include "foundation/base/held.h"
#include "hlxpipe/packet/HLXPipePacket.h"

namespace hlxpipe::detail {

// The packet to fill: the spare when there is one, else a new packet.
inline Held<HLXPipePacket> takeSparePacket(std::atomic<HLXPipePacket*>& spare) {
  HLXPipePacket* packet = spare.exchange(nullptr, std::memory_order_acquire);
  return Held<HLXPipePacket>::adopt(packet != nullptr ? packet
                                                      : new HLXPipePacket(HLXPipe::Unspecified));
}

// Gives up a packet once it has served. Only a packet that nobody else
// holds a reference to (no facility function, hook or observer kept it)
// becomes the spare, cleared to what a new packet is, since a line fills
// only what it names. Two threads that give one back at once may both
// leave theirs: one of the two goes.
inline void giveSparePacketBack(std::atomic<HLXPipePacket*>& spare, Held<HLXPipePacket> packet) {
  if (packet->refCount() != 1) return;  // kept elsewhere: only our reference goes
  packet->setFacilityAndCode(TStr());
  packet->setSessionId(0);
  packet->setPartnerSessionId(0);
  packet->setSequence(0);
  packet->setSynchronicity(HLXPipe::Unspecified);
  packet->clearAttributes();
  const auto replaced =
      Held<HLXPipePacket>::adopt(spare.exchange(packet.take(), std::memory_order_acq_rel));
}

// Gives up the spare (the owner's destructor).
inline void dropSparePacket(std::atomic<HLXPipePacket*>& spare) {
  Held<HLXPipePacket>::adopt(spare.exchange(nullptr, std::memory_order_acquire)).reset();
}

// While a poll routes a packet that it holds by reference (one it read a
// line into): a reply slot that takes this packet may keep a reference to
// it instead of a copy, which for a large answer saves copying its whole
// payload. A packet that a caller hands in (processPacket) may live on the
// caller's stack and is copied. Scopes nest with nested polls.
class KeepablePacket {
 public:
  explicit KeepablePacket(const HLXPipePacket* packet);
  ~KeepablePacket();
  KeepablePacket(const KeepablePacket&) = delete;
  KeepablePacket& operator=(const KeepablePacket&) = delete;

  // Whether packet is the one the innermost scope of this thread names.
  static bool mayKeep(const HLXPipePacket* packet);

 private:
  const HLXPipePacket* outer_;
};

}  // namespace hlxpipe::detail
