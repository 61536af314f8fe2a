// HLXPipeConduit peers: the processes at the other end of the writers, as
// the system verified them, and whether a writer's reader is still there.
#include "conduit/conduit_internal.h"
#include "platform/platform.h"

bool HLXPipeConduit::hasWriter(int32_t key) {
  lock(0);
  const bool found = d_->writers.find(key) != nullptr;
  unlock();
  return found;
}

int32_t HLXPipeConduit::writerPeer(int32_t key) {
  lock(0);
  const int32_t* found = d_->writerPeers.find(key);
  const int32_t peer = found != nullptr ? *found : 0;
  unlock();
  return peer;
}

int32_t HLXPipeConduit::writerKeyForPeer(int32_t pid) {
  int32_t key = -1;
  lock(0);
  for (const auto& entry : d_->writerPeers) {
    if (entry.second == pid) {
      key = entry.first;
      break;
    }
  }
  unlock();
  return key;
}

bool HLXPipeConduit::writerHasEnded(int32_t key) {
  bool ended = false;
  bool any = false;
  lock(0);
  for (auto& entry : d_->writers) {
    if (key != 0 && entry.first != key) continue;
    any = true;
    HLXPipeIODevice* device = entry.second.device();
    ended = device != nullptr && hlxpipe::platform::pipePeerClosed(device->handle());
    if (!ended) break;
  }
  unlock();
  return any && ended;
}
