// HLXPipeConduit peers: the processes at the other end of the writers, as
// the system verified them, and whether a writer's reader is still there.
#include "conduit/conduit_internal.h"
#include "foundation/util/pass_clock.h"
#include "hlxpipe/device/HLXPipeFile.h"
#include "platform/platform.h"

namespace platform = hlxpipe::platform;

namespace hlxpipe::detail {

// Yields 0 when the device is not an HLXPipeFile; routePacket skips its peer checks for a 0.
int32_t readerPeer(const HLXPipeReadEndpoint& reader) {
  const auto* file = dynamic_cast<const HLXPipeFile*>(reader.device());
  return file != nullptr ? file->peerProcessId() : 0;
}

}  // namespace hlxpipe::detail

bool HLXPipeConduit::hasWriter(int32_t key) {
  hlxpipe::detail::ObjectLockGuard hold(d_->lock);
  return d_->writers.find(key) != nullptr;
}

// An unrecorded key gives 0, which routePacket takes as no known server to compare against.
int32_t HLXPipeConduit::writerPeer(int32_t key) {
  hlxpipe::detail::ObjectLockGuard hold(d_->lock);
  const int32_t* found = d_->writerPeers.find(key);
  return found != nullptr ? *found : 0;
}

int32_t HLXPipeConduit::writerKeyForPeer(int32_t pid) {
  hlxpipe::detail::ObjectLockGuard hold(d_->lock);
  for (const auto& entry : d_->writerPeers) {
    if (entry.second == pid) return entry.first;
  }
  // Not 0, since 0 is itself looked up as a writer key (routePacket calls writerPeer(0)).
  return -1;
}

// Key 0 asks about all writers together: with two writers, one closed and one open, the answer is
// false. No matching writer also gives false.
bool HLXPipeConduit::writerHasEnded(int32_t key) {
  bool ended = false;
  bool any = false;
  hlxpipe::detail::ObjectLockGuard hold(d_->lock);
  for (auto& entry : d_->writers) {
    if (key != 0 && entry.first != key) continue;
    any = true;
    HLXPipeIODevice* device = entry.second.device();
    ended = device != nullptr && platform::pipePeerClosed(device->handle());
    // One live writer, or one without a device, settles the answer.
    if (!ended) break;
  }
  return any && ended;
}
