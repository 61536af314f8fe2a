// Internal state of HLXPipeConduit shared by its source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "conduit/conduit_output.h"
#include "conduit/facility_registry.h"
#include "conduit/refusal_log.h"
#include "foundation/base/object_lock.h"
#include "device/input_budget.h"
#include "device/ready_set.h"
#include "platform/platform.h"
#include "hlxpipe/conduit/HLXPipeConduit.h"
#include "hlxpipe/foundation/TMap.h"

class HLXPipeFacility;
class HLXPipeSession;
class HLXPipeSystemFacility;

struct HLXPipeConduit::Private {
  Private(HLXBase& owner, bool server, HLXPipe::Synchronicity sync)
      : lock(owner, hlxpipe::detail::LockRank::Conduit), synchronicity(sync), isServer(server) {}
  ~Private() {
    if (HLXPipePacket* packet = sparePacket.load()) packet->release();
    inputBudget->release();
    hlxpipe::platform::endSleepWatch(readyWatch);
    if (hlxpipe::detail::ReadySet* set = readySet.load()) set->release();
  }
  Private(const Private&) = delete;
  Private& operator=(const Private&) = delete;

  // The conduit lock, lock(0) of the conduit itself (counted, recursive).
  hlxpipe::detail::ObjectLock lock;
  ReaderTable readers HLX_GUARDED_BY(lock){17};
  WriterTable writers HLX_GUARDED_BY(lock){17};
  // Sessions by id, each holding the reference of its construction.
  TMap<int32_t, HLXPipeSession*> sessions{17};  // guarded by sessionsMutex
  std::mutex sessionsMutex;  // a leaf lock: nothing is called while it is held
  HLXPipeSystemFacility* systemFacility = nullptr;
  HLXPipeSession* defaultSession = nullptr;  // guarded by sessionsMutex
  HLXPipe::Synchronicity synchronicity;
  std::atomic<int32_t> status{HLXPipe::Constructed};
  // The process-events callback and the context it is called with, stored
  // and read as one pair: a pass must never call one setting's callback with
  // another setting's context.
  struct ProcessEvents {
    HLXPipeProcessEventsCallback callback = nullptr;
    void* context = nullptr;
  };
  ProcessEvents processEvents;  // guarded by processEventsMutex
  std::mutex processEventsMutex;  // a leaf lock: nothing is called while it is held
  bool shouldCloseSessionInitiateOnClose = false;
  std::atomic<int32_t> totalConnections{0};
  std::atomic<int32_t> lockCount{0};
  bool isServer;
  // Changed under sessionsMutex; read without it to skip a change that
  // changes nothing (every packet of a conversation sets the same session).
  std::atomic<HLXPipeSession*> lastActiveSession{nullptr};
  std::atomic<HLXPipeConduit*> parentConduit{nullptr};
  std::atomic<int32_t> replyTimeout{0};
  // The verified process id of each writer's peer, by writer key; writers
  // whose peer the transport cannot tell are not in it.
  TMap<int32_t, int32_t> writerPeers HLX_GUARDED_BY(lock){17};
  // Sessions made for packets that named no session and that nothing has
  // bound since, oldest first; past a bound the oldest are ended, so a peer
  // that keeps sending unknown ids cannot fill the table.
  std::deque<int32_t> unboundSessions;  // guarded by sessionsMutex
  std::atomic<bool> receivedInput{false};  // the last poll took bytes from a reader
  // A reader was removed for breaking the framing: with no reader left,
  // nothing more can come (inputHasEnded).
  std::atomic<bool> inputRefused{false};
  // The longest line a reader takes; every reader is set to it when added.
  std::atomic<int32_t> maxLineSize{HLXPipeReadEndpoint::kDefaultMaxLineSize};
  // Each writer's queue of output its peer has not taken yet, with the
  // bounds that drop a writer (HLXPipeConduitOutput.cpp).
  hlxpipe::detail::OutputTable output HLX_GUARDED_BY(lock);  // its destructor runs unlocked
  // The bounds and the dropped writers of that output: made with it, never
  // replaced, and safe across threads on their own (atomics and a leaf
  // lock), so they are reached without the conduit lock.
  hlxpipe::detail::OutputShared& outputShared() HLX_NO_THREAD_SAFETY_ANALYSIS {
    return output.shared();
  }
  // Sees every packet read and written (setPacketObserver); the context is
  // stored before the observer, so a reader of the observer finds both.
  std::atomic<void*> observerContext{nullptr};
  std::atomic<PacketObserver> observer{nullptr};
  // A packet that the last line read left, cleared, for the next line: in
  // steady flow a poll makes no packet per line (HLXPipeConduitReceive.cpp).
  std::atomic<HLXPipePacket*> sparePacket{nullptr};
  // What the readers hold of their peers' input, against the conduit's
  // bound; every reader's device is attached to it when added. Made with
  // the conduit, never replaced; devices keep a reference of their own.
  hlxpipe::detail::InputBudget* const inputBudget =
      new hlxpipe::detail::InputBudget(HLXPipeConduit::kDefaultInputBudget);
  // When a poll last looked for readers idle in the middle of a line.
  std::atomic<uint64_t> lastIdleScanMs{0};
  // The readiness set of the readers that have no reader thread (made at
  // the first such reader, never replaced), and the sleep watch on it of
  // the thread that polls: that thread's sleeps end when one of them gets
  // input. A watch moves to whichever thread polls.
  std::atomic<hlxpipe::detail::ReadySet*> readySet{nullptr};
  hlxpipe::platform::SleepWatch readyWatch HLX_GUARDED_BY(lock) = nullptr;
  uint64_t readyWatcher HLX_GUARDED_BY(lock) = 0;  // that thread's alert id
  std::atomic<bool> readyWatcherGone{false};        // that thread has ended
};

namespace hlxpipe::detail {

// How many sessions made for unknown ids a conduit keeps while nothing binds
// them. Enough for every conversation that a peer keeps without binding;
// beyond it the oldest ends.
inline constexpr size_t kMaxUnboundSessions = 1024;

// The process that sent a reader's bytes, as the system knows it; 0 when
// the transport cannot tell.
int32_t readerPeer(const HLXPipeReadEndpoint& reader);

}  // namespace hlxpipe::detail
