// HLXPipeConduit output handling: the bounds on what a writer may leave
// unread, and the end of the writers dropped for passing them.
#include "conduit/conduit_internal.h"
#include "hlxpipe/session/HLXPipeSession.h"
#include "hlxpipe/device/HLXPipeFile.h"

void HLXPipeConduit::setWriteTimeout(int32_t ms) {
  d_->outputShared().writeTimeoutMs.store(ms < 0 ? 0 : ms);
}

int32_t HLXPipeConduit::writeTimeout() { return d_->outputShared().writeTimeoutMs.load(); }

void HLXPipeConduit::setMaxQueuedOutput(int32_t bytes) {
  d_->outputShared().maxQueuedBytes.store(bytes < 0 ? 0 : bytes);
}

int32_t HLXPipeConduit::maxQueuedOutput() { return d_->outputShared().maxQueuedBytes.load(); }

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
    endSessionsOfWriter(writer.key);
    removeWriter(writer.key);
    if (isServer() && peerPid != 0) removeReadersOfPeer(peerPid);
  }
}

void HLXPipeConduit::endSessionsOfWriter(int32_t key) {
  TList<HLXPipeSession*> sessions = retainAllSessions();
  for (HLXPipeSession* session : sessions) {
    // The system session stands for the conduit itself, not for one peer.
    if (session->writerIndex() == key && session->id() != 1) session->close(false);
    session->release();
  }
}

// A server's connection with a peer is also the pipe instance it reads that
// peer's requests from: a peer that is dropped is not read any further.
void HLXPipeConduit::removeReadersOfPeer(int32_t pid) {
  TList<int32_t> keys;
  {
    hlxpipe::detail::ObjectLockGuard hold(d_->lock);
    for (auto& entry : d_->readers) {
      auto* file = dynamic_cast<HLXPipeFile*>(entry.second.device());
      if (file != nullptr && file->peerProcessId() == pid) keys.append(entry.first);
    }
  }
  for (int32_t key : keys) removeReader(key);
}
