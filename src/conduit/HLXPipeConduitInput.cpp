// HLXPipeConduit input bounds: the maximum line size of the conduit's readers
// and the refusal of a peer that sent a longer line.
#include "conduit/conduit_internal.h"

void HLXPipeConduit::setMaxLineSize(int32_t bytes) {
  const int32_t limit = bytes < 1 ? 1 : bytes;
  hlxpipe::detail::ObjectLockGuard hold(d_->lock);
  d_->maxLineSize = limit;
  for (auto& entry : d_->readers) entry.second.setMaxLineSize(limit);
}

int32_t HLXPipeConduit::maxLineSize() { return d_->maxLineSize.load(); }

bool HLXPipeConduit::refuseOverlongLine(int32_t key, HLXPipeReadEndpoint& reader) {
  // Draining first lets a line that passed the maximum in this pass be
  // refused now, not one pass later.
  (void)reader.canReadLine();
  if (reader.overlongLines() == 0) return false;
  const int32_t limit = reader.maxLineSize();
  const int32_t peer = hlxpipe::detail::readerPeer(reader);
  // A peer that breaks the framing this way is faulty or hostile; whatever
  // else it has sent cannot be trusted to line up, so the whole connection
  // goes, and one line says so however much more of the line arrives.
  logError(TStr("Refused a line longer than %1 bytes from reader %2 (peer process %3) of a %4 "
                "conduit; its connection is closed")
               .arg(limit)
               .arg(key)
               .arg(peer)
               .arg(isServer() ? "server" : "client"));
  d_->inputRefused = true;
  removeReader(key);
  return true;
}
