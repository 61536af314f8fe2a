// What the two halves of the named-pipe conduit share: its names and limits,
// the record the listener thread shares with its conduit, and the private
// record.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/base/held.h"
#include "foundation/base/object_lock.h"
#include "hlxpipe/foundation/TPath.h"
#include "hlxpipe/foundation/TProcess.h"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "platform/platform.h"

namespace hlxpipe::detail {

inline constexpr const char* kPipeRoot = "\\\\.\\pipe\\Corvadel\\vork";
inline constexpr uint32_t kWriterWaitMs = 1000;    // a writer waits this long for a free instance
inline constexpr uint32_t kListenerWaitMs = 1000;  // the destructor waits this long for the listener
inline constexpr uint32_t kMinHandshakeMs = 200;   // the least the handshake waits for its answer
inline constexpr uint32_t kInstanceWaitMs = 100;  // a listener without an instance looks again after this
inline constexpr uint64_t kSweepMs = 100;          // the least time between two looks at the clients
inline constexpr uint32_t kBusyPassesPerLook = 32;  // passes with input per look at the sweep's time
inline constexpr uint64_t kGoneProbeMs = 2000;     // how long to look for clients after one has gone

// The waits between two looks for a server that is coming up: a server
// program is up within a few milliseconds, so the first looks come a
// fraction of a millisecond apart; a server that is late is looked for
// less and less often (up to every 10 ms), so that a slow start does not
// meet a busy loop.
class StartBackOff {
 public:
  static constexpr uint32_t kFirstUs = 50;
  static constexpr uint32_t kQuickUs = 500;      // the longest step while the start is young
  static constexpr uint64_t kQuickSpanUs = 20000;  // how long the start counts as young
  static constexpr uint32_t kLongestUs = 10000;

  // The microseconds to wait before the next look, never more than msLeft
  // allows (0: no time left, no wait).
  uint32_t next(uint32_t msLeft) {
    const uint32_t step = stepUs_;
    const uint32_t limit = waitedUs_ < kQuickSpanUs ? kQuickUs : kLongestUs;
    stepUs_ = std::min(limit, step + std::max<uint32_t>(step / 2, 1));
    const uint64_t left = static_cast<uint64_t>(msLeft) * 1000;
    const auto wait = static_cast<uint32_t>(std::min<uint64_t>(step, left));
    waitedUs_ += wait;
    return wait;
  }

 private:
  uint32_t stepUs_ = kFirstUs;
  uint64_t waitedUs_ = 0;
};

// Stands in for the process id when not 0. Set by any thread, read by all.
inline std::atomic<int32_t> gAltPID{0};

// A conduit being set up, given up unless handed on with take().
using HeldNamedConduit = Held<HLXPipeNamedConduit>;

// Gives up a conduit that could not be set up: close ends its system
// session (and that session's reference to it), then the last reference.
inline void discard(HeldNamedConduit& conduit) {
  conduit->terminate(false);
  conduit.reset();
}

// The client connections of this process, one per prefix and own pipe key
// (the process id, or the alternative one): a second connection would have
// to share the one pipe that the server answers both on. A connect claims
// its pair before it reaches the server; the conduit that it gives lets go
// of it when it closes or goes away. False when the pair is taken.
bool claimConnection(const TStr& prefix, int32_t key);
void releaseConnection(const TStr& prefix, int32_t key);

inline void logRefusedName(const TStr& prefix, const TStr& name) {
  HLXBase::logError(TStr("Pipe prefix \"%1\" refused: the system does not accept the name %2 "
                         "(an empty, \".\" or \"..\" level, or too long)")
                        .arg(prefix)
                        .arg(name));
}

}  // namespace hlxpipe::detail

// What the listener thread shares with its conduit. The thread holds its own
// reference, so it never touches freed memory, even if it were left running.
// Its gate is the outermost lock of the library (the lock order: docs/architecture.md).
struct HLXPipeNamedConduit::Listener {
  std::mutex gate;                         // guards conduit and pending
  HLXPipeNamedConduit* conduit = nullptr;  // null once the conduit goes away
  hlxpipe::platform::Handle pending = nullptr;      // the instance waiting for a client
  std::atomic<int32_t> state{kNoListener};
  TStr pipeName;  // written before the thread starts, then only read

  // Makes instance the one waiting for a client; false when told to stop.
  bool publish(hlxpipe::platform::Handle instance) {
    std::lock_guard<std::mutex> hold(gate);
    if (state.load() == kStopRequested || conduit == nullptr) return false;
    pending = instance;
    return true;
  }
  // Takes the instance back after its wait; false when the conduit closed it
  // (to wake the thread) meanwhile.
  bool reclaim(hlxpipe::platform::Handle instance) {
    std::lock_guard<std::mutex> hold(gate);
    if (pending != instance) return false;
    pending = nullptr;
    return true;
  }
  // Gives a connected instance to the conduit, under the conduit lock.
  void handOver(hlxpipe::platform::Handle instance) {
    std::lock_guard<std::mutex> hold(gate);
    const hlxpipe::detail::LockRankMark rank(&gate, hlxpipe::detail::LockRank::Gate);
    if (conduit == nullptr) {
      (void)hlxpipe::platform::closeHandle(instance);
      return;
    }
    const hlxpipe::detail::BaseLockGuard conduitLock(*conduit, hlxpipe::detail::LockRank::Conduit);
    conduit->setupReader(instance);
  }
  // Unlinks the conduit and takes the instance that waits; the caller closes it.
  hlxpipe::platform::Handle unlink() {
    std::lock_guard<std::mutex> hold(gate);
    conduit = nullptr;
    hlxpipe::platform::Handle instance = pending;
    pending = nullptr;
    return instance;
  }
};

struct HLXPipeNamedConduit::Private {
  explicit Private(HLXBase& owner) : lock(owner, hlxpipe::detail::LockRank::Conduit) {}

  // The conduit lock again, lock(0) of this conduit, under the name that
  // guards the fields of this record.
  hlxpipe::detail::ObjectLock lock;
  TProcess serverProcess;  // a client: the server program it connected with
  TPath prefixPath;
  TStr prefix;
  hlxpipe::platform::Handle mutex = nullptr;   // a running server's mutex
  hlxpipe::platform::Handle thread = nullptr;  // a server's listener thread
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  bool handshakeAnswered = false;
  // A client: the key it claimed for its prefix (claimConnection), held
  // until it closes or goes away.
  std::atomic<bool> claimed{false};
  int32_t claimedKey = 0;  // written before claimed is set
  uint32_t writerWaitMs = hlxpipe::detail::kWriterWaitMs;  // how long setupWriter waits for an instance
  // Changed under lock; read without it by the test that the sweep is not due yet.
  std::atomic<uint64_t> nextSweep{0};
  std::atomic<uint32_t> busyPasses{0};  // passes with input, counted by housekeeping
  uint64_t probeUntil HLX_GUARDED_BY(lock) = 0;  // look for gone clients until then
};
