// The scope that names the packet a poll is routing, for reply slots that
// may keep it by reference (see spare_packet.h).
#include "packet/spare_packet.h"

namespace hlxpipe::detail {
namespace {
// A plain pointer: a thread that ends runs no destructor for it.
thread_local const HLXPipePacket* tKeepable = nullptr;
}  // namespace

KeepablePacket::KeepablePacket(const HLXPipePacket* packet) : outer_(tKeepable) {
  tKeepable = packet;
}

KeepablePacket::~KeepablePacket() { tKeepable = outer_; }

bool KeepablePacket::mayKeep(const HLXPipePacket* packet) {
  return packet != nullptr && packet == tKeepable;
}

}  // namespace hlxpipe::detail
