// HLXPipeConduit peers: the processes at the other end of the writers, as
// the system verified them, and whether a writer's reader is still there.
#include <atomic>

#include "conduit/conduit_internal.h"
#include "foundation/util/pass_clock.h"
#include "conduit/refusal_log.h"
#include "hlxpipe/device/HLXPipeFile.h"
#include "platform/platform.h"

namespace platform = hlxpipe::platform;

namespace hlxpipe::detail {

namespace {
std::atomic<uint64_t> gRefusalWindowStart{0};
std::atomic<int32_t> gRefusalsLeftOut{0};
}  // namespace

int32_t refusalTurn() {
  // The pass's clock reading: a flood of refusals in one pass reads the
  // clock once.
  const uint64_t now = passMs();
  uint64_t start = gRefusalWindowStart.load(std::memory_order_relaxed);
  if (now - start >= 1000 && gRefusalWindowStart.compare_exchange_strong(start, now)) {
    return gRefusalsLeftOut.exchange(0);
  }
  gRefusalsLeftOut.fetch_add(1, std::memory_order_relaxed);
  return -1;
}

void writeRefusal(const TStr& text, int32_t skipped) {
  if (skipped == 0) {
    HLXBase::logError(text);
  } else {
    HLXBase::logError(TStr("%1 (and %2 more refusals in the last second)").arg(text).arg(skipped));
  }
}

void logRefusal(const TStr& text) {
  logRefusalWith([&text] { return text; });
}

int32_t readerPeer(const HLXPipeReadEndpoint& reader) {
  const auto* file = dynamic_cast<const HLXPipeFile*>(reader.device());
  return file != nullptr ? file->peerProcessId() : 0;
}

}  // namespace hlxpipe::detail

bool HLXPipeConduit::hasWriter(int32_t key) {
  hlxpipe::detail::ObjectLockGuard hold(d_->lock);
  return d_->writers.find(key) != nullptr;
}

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
  return -1;
}

bool HLXPipeConduit::writerHasEnded(int32_t key) {
  bool ended = false;
  bool any = false;
  hlxpipe::detail::ObjectLockGuard hold(d_->lock);
  for (auto& entry : d_->writers) {
    if (key != 0 && entry.first != key) continue;
    any = true;
    HLXPipeIODevice* device = entry.second.device();
    ended = device != nullptr && platform::pipePeerClosed(device->handle());
    if (!ended) break;
  }
  return any && ended;
}
