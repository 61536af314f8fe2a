// Internal state of HLXPipeConduit shared by its source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "conduit/conduit_output.h"
#include "foundation/base/held.h"
#include "foundation/base/object_lock.h"
#include "packet/refusal_log.h"
#include "packet/spare_packet.h"
#include "device/input_budget.h"
#include "device/ready_set.h"
#include "platform/platform.h"
#include "hlxpipe/conduit/HLXPipeConduit.h"
#include "hlxpipe/foundation/TMap.h"
#include "hlxpipe/session/HLXPipeSystemFacility.h"

class HLXPipeFacility;
class HLXPipeSession;

namespace hlxpipe::detail {
// The steps of a poll pass (HLXPipeConduitReceive.cpp).
class KeySnapshot;
struct TakenLine;
}  // namespace hlxpipe::detail

namespace hlxpipe::detail {

// The fields of HLXPipeConduitLimits, each on an atomic of its own, so that
// every thread reads them without a lock.
struct ConduitLimits {
  ConduitLimits() {
    const HLXPipeConduitLimits defaults;
    maxLineSize = defaults.maxLineSize;
    writeTimeoutMs = defaults.writeTimeoutMs;
    maxQueuedOutput = defaults.maxQueuedOutput;
    replyTimeoutMs = defaults.replyTimeoutMs;
    inputBudget = defaults.inputBudget;
  }
  std::atomic<int32_t> maxLineSize;
  std::atomic<int32_t> writeTimeoutMs;
  std::atomic<int32_t> maxQueuedOutput;
  std::atomic<int32_t> replyTimeoutMs;
  std::atomic<int32_t> inputBudget;
};

}  // namespace hlxpipe::detail

struct HLXPipeConduit::Private {
  Private(HLXBase& owner, bool server, HLXPipe::Synchronicity sync)
      : lock(owner, hlxpipe::detail::LockRank::Conduit), synchronicity(sync), isServer(server) {}
  ~Private() {
    hlxpipe::detail::dropSparePacket(sparePacket);
    hlxpipe::platform::endSleepWatch(readyWatch);
    // The set's own reference (its made one); devices in it keep theirs.
    hlxpipe::detail::Held<hlxpipe::detail::ReadySet>::adopt(readySet.load()).reset();
  }
  Private(const Private&) = delete;
  Private& operator=(const Private&) = delete;

  // The conduit lock, lock(0) of the conduit itself (counted, recursive).
  hlxpipe::detail::ObjectLock lock;
  ReaderTable readers HLX_GUARDED_BY(lock);
  WriterTable writers HLX_GUARDED_BY(lock);
  // Sessions by id, each holding the reference of its construction.
  TMap<int32_t, HLXPipeSession*> sessions;  // guarded by sessionsMutex
  std::mutex sessionsMutex;  // a leaf lock: nothing is called while it is held
  // Made by init (a copy has none); a dispatch on another thread may still
  // hold it when the conduit goes.
  hlxpipe::detail::Held<HLXPipeSystemFacility> systemFacility;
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
  // The verified process id of each writer's peer, by writer key; writers
  // whose peer the transport cannot tell are not in it.
  TMap<int32_t, int32_t> writerPeers HLX_GUARDED_BY(lock);
  // Sessions made for packets that named no session and that nothing has
  // bound since, oldest first; past a bound the oldest are ended, so a peer
  // that keeps sending unknown ids cannot fill the table.
  std::deque<int32_t> unboundSessions;  // guarded by sessionsMutex
  std::atomic<bool> receivedInput{false};  // the last poll took bytes from a reader
  // A reader was removed for breaking the framing: with no reader left,
  // nothing more can come (inputHasEnded).
  std::atomic<bool> inputRefused{false};
  // The conduit's limits as its setters left them; the getters read them
  // here. Every reader is set to the line size when added; the input budget
  // and the output's bounds (read by flusher threads) get their own copy
  // from the setters.
  hlxpipe::detail::ConduitLimits limits;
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
  const hlxpipe::detail::Held<hlxpipe::detail::InputBudget> inputBudget =
      hlxpipe::detail::Held<hlxpipe::detail::InputBudget>::adopt(
          new hlxpipe::detail::InputBudget(HLXPipeConduit::kDefaultInputBudget));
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

  // The session of id, held for the caller (empty when none); with
  // orDefault, the default session when id is 0 or names no session
  // (what retainSession hands out).
  hlxpipe::detail::Held<HLXPipeSession> holdSession(int32_t id, bool orDefault);
  // Every session of the table, each held.
  std::vector<hlxpipe::detail::Held<HLXPipeSession>> holdAllSessions();
  // The sending session of packet, held (what retainSendingSession hands
  // out): writes its id and partner id into the packet.
  hlxpipe::detail::Held<HLXPipeSession> holdSendingSession(HLXPipePacket* packet);

  // The conduit's own steps, kept out of its public header; self is the
  // conduit that owns this state.
  // Writes line to the writer of writerKey (every writer for 0) without
  // waiting for a slow peer: whether a writer took it (sent or queued), or
  // why none did. Holds the conduit lock only to pick the writers. urgent: a
  // request or an answer, which goes out on this thread when it can.
  // A single writer may take line's buffer over (line is then empty).
  hlxpipe::detail::LineResult writeLine(TStr& line, int32_t writerKey, bool urgent);
  // For dropFailedWriters: ends the sessions whose writer index is key, and
  // removes the readers whose verified peer is pid.
  void endSessionsOfWriter(HLXPipeConduit& self, int32_t key);
  void removeReadersOfPeer(HLXPipeConduit& self, int32_t pid);
  // The steps of a poll pass, in their order. At the start, with the
  // conduit lock held once: takes the arrivals of the readiness set, the
  // keys of the readers, and the line of the first of them. input is set
  // when bytes arrive, complete lines or not. Inline, on the path of every
  // packet received: defined beside their one caller, poll.
  [[gnu::always_inline]] inline void startPass(HLXPipeConduit& self, hlxpipe::detail::KeySnapshot& keys,
                                               hlxpipe::detail::TakenLine& first, bool& input);
  // Marks the readers of the readiness set that got input, and makes the
  // calling thread's sleeps end at the next arrival.
  [[gnu::always_inline]] inline void takeArrivals(hlxpipe::detail::ReadySet& set) HLX_REQUIRES(lock);
  // Takes a line of the reader of key, if it is still there.
  inline void takeLine(HLXPipeConduit& self, int32_t key, hlxpipe::detail::TakenLine& taken,
                       bool& input) HLX_REQUIRES(lock);
  // Reads the packet of a taken line and routes it: how many packets were
  // processed.
  [[gnu::always_inline]] inline int32_t processLine(HLXPipeConduit& self, const hlxpipe::detail::TakenLine& taken);
  // At the end of a pass, before housekeeping: records whether it took
  // input and enforces the input bounds.
  inline void finishPass(HLXPipeConduit& self, bool tookInput);
  // processPacket for a packet that arrived from the process peer (0: not
  // known).
  int32_t routePacket(HLXPipeConduit& self, HLXPipePacket* packet, int32_t peer);
  // Ends the oldest sessions made for unknown ids beyond the bound.
  void retireUnboundSessions(HLXPipeConduit& self, HLXPipeSession* made);
  // At the end of a poll pass: drops readers idle inside a line and, when
  // the input budget is reached, the one that holds the most of a line.
  void enforceInputBounds(HLXPipeConduit& self);
  // Frees what the reader of key holds, logs why and removes it.
  void dropHeldInput(HLXPipeConduit& self, int32_t key, HLXPipeReadEndpoint& reader,
                     const TStr& why);
  void closeSessionsForTermination(HLXPipeConduit& self);
  void requestTermination(HLXPipeConduit& self);
};

namespace hlxpipe::detail {

// The id of the first session that newSession makes in a process; each
// later one gets the next, so none meets the system session's id
// (HLXPipe::kSystemSessionId).
inline constexpr int32_t kFirstSessionId = 10;

// How many sessions made for unknown ids a conduit keeps while nothing binds
// them. Enough for every conversation that a peer keeps without binding;
// beyond it the oldest ends.
inline constexpr size_t kMaxUnboundSessions = 1024;

// The process that sent a reader's bytes, as the system knows it; 0 when
// the transport cannot tell.
int32_t readerPeer(const HLXPipeReadEndpoint& reader);

}  // namespace hlxpipe::detail
