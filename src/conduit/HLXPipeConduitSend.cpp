// HLXPipeConduit send path: the three send forms, the choice of writer, the
// synchronous wait, and canWrite.
#include "conduit/conduit_internal.h"
#include "hlxpipe/session/HLXPipeSession.h"

int32_t HLXPipeConduit::send(HLXPipePacket& packet, HLXPipePacket& reply, int32_t writerKey) {
  return send(&packet, &reply, writerKey);
}

int32_t HLXPipeConduit::send(HLXPipePacket& packet, int32_t writerKey) {
  return send(&packet, nullptr, writerKey);
}

int32_t HLXPipeConduit::writeLine(const TStr& line, int32_t writerKey) {
  int32_t taken = 0;
  // The lock keeps the writer table steady and keeps two threads' lines
  // from interleaving on one pipe.
  lock(0);
  if (writerKey == 0) {
    for (auto& entry : d_->writers) {
      if (entry.second.write(line.data(), line.length()) > 0) ++taken;
    }
  } else {
    HLXPipeWriteEndpoint* writer = d_->writers.find(writerKey);
    if (writer == nullptr) {
      taken = -1;
    } else if (writer->write(line.data(), line.length()) > 0) {
      taken = 1;
    }
  }
  unlock();
  return taken;
}

int32_t HLXPipeConduit::send(HLXPipePacket* packet, HLXPipePacket* reply, int32_t writerKey) {
  if (packet == nullptr) return 1;
  // The sending session (as preparePacket chooses it) is held for the
  // length of the call: another thread may close it while this one waits.
  HLXPipeSession* session = retainSession(packet->sessionId(), true);
  if (session != nullptr) {
    packet->setSessionId(session->id());
    packet->setPartnerSessionId(session->partnerId());
  }
  const bool synchronous = session != nullptr && !isAsynchronous(packet, session, true);
  // Armed before writing, so that a fast reply is not missed.
  if (synchronous) session->prepareToWaitForPacket();
  TStr line = packet->marshal(true);
  line += "\n";
  // (A Windows build lets every process take the foreground here; there is
  // no such notion on POSIX.)
  const int32_t taken = writeLine(line, writerKey);
  int32_t result = 0;
  if (taken < 0) {
    logError(TStr("Attempt to write to unknown writer %1").arg(writerKey));
    result = 1;
  } else if (synchronous && taken == 0) {
    // Nothing went out, so no reply can come: do not wait for one.
    logError(TStr("Could not write %1: not waiting for a reply").arg(packet->facilityAndCode()));
    result = reply != nullptr ? 1 : 0;
  } else if (synchronous && reply != nullptr) {
    result = session->waitForPacket(reply, 100);
  }
  if (synchronous && taken <= 0) session->cancelWaitForPacket();
  if (session != nullptr) session->release();
  return result;
}

bool HLXPipeConduit::canWrite() {
  bool result = false;
  lock(0);
  for (auto& entry : d_->writers) {
    // Every writer gets its attempt, also once the result is known.
    if (entry.second.isOpen() || entry.second.open()) result = true;
  }
  unlock();
  return result;
}
