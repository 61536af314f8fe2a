// HLXPipeConduit output handling: the bounds on what a writer may leave
// unread, and the end of the writers dropped for passing them.
#include "conduit/conduit_internal.h"
#include "foundation/base/held.h"
#include "hlxpipe/session/HLXPipeSession.h"
#include "hlxpipe/session/HLXPipeSystemSession.h"
#include "hlxpipe/device/HLXPipeFile.h"

// The output's own copies are the ones its flusher threads read.
void HLXPipeConduit::setWriteTimeout(int32_t ms) {
  const int32_t bound = ms < 0 ? 0 : ms;
  d_->limits.writeTimeoutMs = bound;
  d_->outputShared().writeTimeoutMs.store(bound);
}

int32_t HLXPipeConduit::writeTimeout() { return d_->limits.writeTimeoutMs; }

void HLXPipeConduit::setMaxQueuedOutput(int32_t bytes) {
  const int32_t bound = bytes < 0 ? 0 : bytes;
  d_->limits.maxQueuedOutput = bound;
  d_->outputShared().maxQueuedBytes.store(bound);
}

int32_t HLXPipeConduit::maxQueuedOutput() { return d_->limits.maxQueuedOutput; }

// Runs on the polling thread, outside every write: a session ended from
// inside a send (or from a flusher thread) could pull the conduit's tables
// from under a caller that is still using them.
void HLXPipeConduit::dropFailedWriters() {
  std::vector<hlxpipe::detail::DroppedWriter> dropped = d_->outputShared().take();
  for (const hlxpipe::detail::DroppedWriter& writer : dropped) {
    bool current = false;
    int32_t peerPid = 0;
    {
      hlxpipe::detail::ObjectLockGuard hold(d_->lock);
      current = d_->output.forget(writer);
      const int32_t* peer = d_->writerPeers.find(writer.key);
      peerPid = peer != nullptr ? *peer : 0;
    }
    // A writer that was removed or replaced meanwhile is not this one.
    if (!current) continue;
    d_->endSessionsOfWriter(*this, writer.key);
    removeWriter(writer.key);
    if (isServer() && peerPid != 0) d_->removeReadersOfPeer(*this, peerPid);
  }
}

void HLXPipeConduit::Private::endSessionsOfWriter(HLXPipeConduit& /*self*/, int32_t key) {
  for (const auto& session : holdAllSessions()) {
    // The system session stands for the conduit itself, not for one peer.
    if (session->writerIndex() == key && session->id() != HLXPipe::kSystemSessionId) {
      session->close(false);
    }
  }
}

// A server's connection with a peer is also the pipe instance it reads that
// peer's requests from: a peer that is dropped is not read any further.
void HLXPipeConduit::Private::removeReadersOfPeer(HLXPipeConduit& self, int32_t pid) {
  TList<int32_t> keys;
  {
    hlxpipe::detail::ObjectLockGuard hold(lock);
    for (auto& entry : readers) {
      auto* file = dynamic_cast<HLXPipeFile*>(entry.second.device());
      if (file != nullptr && file->peerProcessId() == pid) keys.append(entry.first);
    }
  }
  for (int32_t key : keys) self.removeReader(key);
}
