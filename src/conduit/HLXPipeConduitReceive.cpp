// HLXPipeConduit receive path: poll, the routing of received packets to
// sessions, the choice of the sending session and of waiting, and the
// waiting pass (yieldToSystem).
#include <mutex>
#include <vector>

#include "conduit/conduit_internal.h"
#include "foundation/util/pass_clock.h"
#include "hlxpipe/session/HLXPipeFacility.h"
#include "hlxpipe/session/HLXPipeSession.h"
#include "packet/guarded_call.h"
#include "packet/refusal_log.h"
#include "hlxpipe/session/HLXPipeSystemSession.h"
#include "packet/spare_packet.h"
#include "platform/platform.h"

using hlxpipe::detail::Held;

namespace {
// Whether a poll would take a line from this reader now.
bool hasLine(HLXPipeReadEndpoint& reader) {
  return reader.bytesAvailable() > 0 && reader.canReadLine();
}
}  // namespace

namespace hlxpipe::detail {
// The keys of a reader table at one moment. Conduits have a handful of
// readers, so the keys usually fit in place and a poll pass allocates
// nothing for them.
class KeySnapshot {
 public:
  KeySnapshot() = default;
  explicit KeySnapshot(const HLXPipeConduit::ReaderTable& readers) {
    count_ = readers.count();
    if (count_ > kInPlace) spill_.reserve(static_cast<size_t>(count_));
    int32_t i = 0;
    for (const auto& entry : readers) {
      if (count_ > kInPlace) {
        spill_.push_back(entry.first);
      } else {
        inPlace_[i++] = entry.first;
      }
    }
  }
  const int32_t* begin() const { return count_ > kInPlace ? spill_.data() : inPlace_; }
  const int32_t* end() const { return begin() + count_; }

 private:
  static constexpr int32_t kInPlace = 8;
  int32_t inPlace_[kInPlace] = {};
  std::vector<int32_t> spill_;
  int32_t count_ = 0;
};
// What one pass took from one reader.
struct TakenLine {
  TStr line;
  bool got = false;
  bool more = false;  // complete lines are left behind it
  int32_t peer = 0;
};
}  // namespace hlxpipe::detail

namespace {
using hlxpipe::detail::KeySnapshot;
using hlxpipe::detail::TakenLine;

// The thread whose watch on the readiness set has ended with it.
void readyWatcherEnded(void* context) { static_cast<std::atomic<bool>*>(context)->store(true); }

// The longest part of an ignored line that its log line shows.
constexpr int32_t kShownLineBytes = 80;

// A packet with neither facility nor code is what a line that holds no
// packet leaves (another format version, an empty line, garbage, "65536"
// alone): nothing to route. A packet that names a facility but no code is
// a request all the same, answered as "index" when its sender waits.
bool holdsNoPacket(const HLXPipePacket& packet) {
  return packet.isNull() && packet.facility().isEmpty();
}

void ignoreLine(const TStr& line, int32_t peer) {
  hlxpipe::detail::logRefusal(TStr("Ignored a line that is no packet from process %1: \"%2\"")
                                  .arg(peer)
                                  .arg(HLXBase::printable(line.left(kShownLineBytes))));
}

// Lets session process packet; what code outside the library that runs
// on the way throws (a subclass's dispatch) ends here, and a sender that
// waits is told.
void processGuarded(HLXPipeSession* session, HLXPipePacket* packet) {
  TStr thrown;
  if (hlxpipe::detail::callGuarded([&] { session->process(packet); }, &thrown)) return;
  hlxpipe::detail::logThrown(packet->facilityAndCode(), thrown);
  (void)hlxpipe::detail::callGuarded(
      [&] { HLXPipeFacility::answerFailure(session, packet, HLXPipe::kFailed, thrown); });
}
}  // namespace

int32_t HLXPipeConduit::poll() {
  if (d_->status == HLXPipe::Terminated) return 0;
  const hlxpipe::detail::PassClock pass;
  int32_t count = 0;
  // The walk goes over a snapshot of the keys, and each reader is looked up
  // again before it is read: a listener may add readers meanwhile and the
  // processing of a packet (perhaps in a nested poll) may remove them.
  // Writers that the output side gave up on end their sessions here, on the
  // polling thread, never inside a write.
  dropFailedWriters();
  bool input = false;  // bytes arrived in this pass, complete lines or not
  KeySnapshot keys;
  TakenLine first;
  d_->startPass(*this, keys, first, input);
  for (const int32_t* key = keys.begin(); key != keys.end(); ++key) {
    TakenLine taken;
    if (key == keys.begin()) {
      taken = std::move(first);
    } else {
      hlxpipe::detail::ObjectLockGuard hold(d_->lock);
      d_->takeLine(*this, *key, taken, input);
    }
    // Lines left behind wait for the next pass; wake whoever sleeps on it.
    if (taken.more) hlxpipe::platform::alertProcess();
    if (taken.got) count += d_->processLine(*this, taken);
  }
  d_->finishPass(*this, input || count > 0);
  housekeeping();
  return count;
}

void HLXPipeConduit::Private::startPass(HLXPipeConduit& self, KeySnapshot& keys, TakenLine& first,
                                        bool& input) {
  // The first reader is read under the same hold of the lock as the
  // snapshot: most conduits have one reader, and a pass per line.
  hlxpipe::detail::ObjectLockGuard hold(lock);
  if (hlxpipe::detail::ReadySet* set = readySet.load(std::memory_order_acquire)) {
    takeArrivals(*set);
  }
  keys = KeySnapshot(readers);
  if (keys.begin() != keys.end()) takeLine(self, *keys.begin(), first, input);
}

void HLXPipeConduit::Private::takeArrivals(hlxpipe::detail::ReadySet& set) {
  // The polling thread is the one whose sleeps the set's arrivals end; a
  // watch made now may miss what came before, which the reports below hold.
  const uint64_t thread = hlxpipe::platform::currentThreadAlertId();
  if (readyWatch == nullptr || readyWatcher != thread || readyWatcherGone.load()) {
    hlxpipe::platform::endSleepWatch(readyWatch);
    readyWatcherGone = false;
    readyWatch = hlxpipe::platform::watchInSleeps(set.handle(), &readyWatcherEnded, &readyWatcherGone);
    readyWatcher = thread;
  }
  constexpr int32_t kAtOnce = 128;
  uint64_t tags[kAtOnce];
  int32_t n = 0;
  do {
    n = hlxpipe::platform::takeReady(set.handle(), tags, kAtOnce);
    for (int32_t i = 0; i < n; ++i) {
      // A key whose reader has gone meanwhile finds nothing, or its
      // successor, which then reads once for nothing.
      HLXPipeReadEndpoint* reader = readers.find(static_cast<int32_t>(tags[i]));
      if (reader != nullptr) hlxpipe::detail::markReadable(reader->device());
    }
  } while (n == kAtOnce);
}

void HLXPipeConduit::Private::takeLine(HLXPipeConduit& self, int32_t key, TakenLine& taken,
                                       bool& input) {
  HLXPipeReadEndpoint* reader = readers.find(key);
  if (reader == nullptr) return;
  const int64_t before = reader->bytesTaken();
  // Each question to an endpoint drains its device first, so a pass asks
  // as few as it can: bytes of complete lines imply a line to read (that
  // is what hasLine asks), and the drain they cost lets a line that
  // passed the maximum in this pass be refused now.
  const int32_t available = reader->bytesAvailable();
  if (reader->overlongLines() != 0 && self.refuseOverlongLine(key, *reader)) {
    input = true;  // removed with its connection
    return;
  }
  if (available > 0) {
    taken.line = reader->readLine();
    taken.got = true;
    // Bytes of other lines were there before this one was taken; only
    // without them is the endpoint asked (and drained) again.
    taken.more = available - taken.line.length() > 0 || reader->bytesAvailable() > 0;
    taken.peer = hlxpipe::detail::readerPeer(*reader);
  }
  if (reader->bytesTaken() != before) input = true;
}

int32_t HLXPipeConduit::Private::processLine(HLXPipeConduit& self, const TakenLine& taken) {
  auto packet = hlxpipe::detail::takeSparePacket(sparePacket);
  packet->unmarshal(taken.line);
  if (holdsNoPacket(*packet)) {
    // Another format version, an empty line, garbage, or a line without
    // an address: no packet at all. It makes no session and gets no
    // answer.
    ignoreLine(taken.line, taken.peer);
    hlxpipe::detail::giveSparePacketBack(sparePacket, std::move(packet));
    return 0;
  }
  if (PacketObserver observe = observer.load()) {
    hlxpipe::detail::callLogged("The packet observer", [&] {
      observe(observerContext.load(), true, *packet, taken.peer);
    });
  }
  int32_t processed = 0;
  {
    // A reply slot may keep this packet: the poll holds it by reference.
    const hlxpipe::detail::KeepablePacket keepable(packet.get());
    processed = routePacket(self, packet.get(), taken.peer);
  }
  hlxpipe::detail::giveSparePacketBack(sparePacket, std::move(packet));
  return processed;
}

void HLXPipeConduit::Private::finishPass(HLXPipeConduit& self, bool tookInput) {
  receivedInput = tookInput;
  enforceInputBounds(self);
  // Readers of the readiness set that the budget held back have their bytes
  // in the pipe, and no thread retries them: the next pass does, once the
  // budget has been drained or a holder dropped.
  if (readySet.load(std::memory_order_relaxed) != nullptr && inputBudget->full()) {
    hlxpipe::platform::alertThread(hlxpipe::platform::currentThreadAlertId());
  }
}

bool HLXPipeConduit::receivedInput() { return d_->receivedInput; }



int32_t HLXPipeConduit::processPacket(HLXPipePacket* packet) {
  return d_->routePacket(*this, packet, 0);
}

int32_t HLXPipeConduit::Private::routePacket(HLXPipeConduit& self, HLXPipePacket* packet,
                                             int32_t peer) {
  if (packet == nullptr) return 0;
  if (holdsNoPacket(*packet)) {
    HLX_LOG_DEBUG(TStr("Ignored a packet without an address for session %1").arg(packet->sessionId()));
    return 0;
  }
  const int32_t id = packet->sessionId();
  HLX_LOG_DEBUG(TStr("PROCESS: %1").arg(id));
  if (peer != 0 && !self.isServer()) {
    // A client hears only the process that serves its pipe; anybody else
    // who reaches its inbound pipe could forge answers.
    const int32_t server = self.writerPeer(0);
    if (server != 0 && server != peer) {
      hlxpipe::detail::logRefusal(
          TStr("Refused %1 from process %2: this client's server is process %3")
              .arg(packet->facilityAndCode())
              .arg(peer)
              .arg(server));
      return 0;
    }
  }
  if (id != 0) {
    // The reference keeps the session alive while it processes, even when
    // the packet closes it.
    if (const auto session = holdSession(id, false)) {  // @@CHECK1
      const int32_t owner = session->originPID();
      if (peer != 0 && owner != 0 && owner != peer) {
        hlxpipe::detail::logRefusal(
            TStr("Refused %1 from process %2 for session %3, which belongs to process %4")
                .arg(packet->facilityAndCode())
                .arg(peer)
                .arg(id)
                .arg(owner));
        return 0;
      }
      session->setPartnerId(packet->partnerSessionId());
      processGuarded(session.get(), packet);
      return 1;
    }
    HLX_LOG_DEBUG(TStr("incoming packet had bad session id : %1. Creating a new session.").arg(id));
  }
  // The table keeps the session; the reference newSession hands over goes
  // when this call ends.
  const auto session = Held<HLXPipeSession>::adopt(self.newSession());
  if (!session) {
    logError(HLXErrorCode::NoSession,
             TStr("Could not find or allocate session : %1").arg(packet->sessionId()));
    return 0;
  }
  session->setOriginPID(peer);
  packet->setSessionId(session->id());
  totalConnections.fetch_add(1);
  session->setPartnerId(packet->partnerSessionId());
  processGuarded(session.get(), packet);
  retireUnboundSessions(self, session.get());
  return 1;
}

void HLXPipeConduit::Private::retireUnboundSessions(HLXPipeConduit& self, HLXPipeSession* made) {
  TList<int32_t> retired;
  {
    std::lock_guard<std::mutex> guard(sessionsMutex);
    // A session that its first packet bound (or closed) needs no watching.
    HLXPipeSession** found = sessions.find(made->id());
    if (found != nullptr && *found == made && made->writerIndex() == 0 &&
        made != defaultSession) {
      unboundSessions.push_back(made->id());
    }
    while (unboundSessions.size() > hlxpipe::detail::kMaxUnboundSessions) {
      retired.append(unboundSessions.front());
      unboundSessions.pop_front();
    }
  }
  for (int32_t id : retired) {
    const auto session = holdSession(id, false);  // @@CHECK2
    if (!session) continue;
    // Bound meanwhile, or the link's own session: it stays.
    if (session->writerIndex() == 0 && session != self.defaultSession() &&
        id != HLXPipe::kSystemSessionId) {
      HLX_LOG_DEBUG(TStr("ending unbound session %1").arg(id));
      session->close(false);
    }
  }
}

Held<HLXPipeSession> HLXPipeConduit::Private::holdSendingSession(HLXPipePacket* packet) {
  auto session = holdSession(packet->sessionId(), true);
  if (!session) return session;
  packet->setSessionId(session->id());
  packet->setPartnerSessionId(session->partnerId());
  return session;
}

// Derived conduits get the reference by contract.
HLXPipeSession* HLXPipeConduit::retainSendingSession(HLXPipePacket* packet) {
  return d_->holdSendingSession(packet).take();
}

HLXPipeSession* HLXPipeConduit::preparePacket(HLXPipePacket* packet) {
  // The table (or the default-session owner) holds the session; callers
  // that need it across a wait use retainSession.
  return d_->holdSendingSession(packet).get();
}

bool HLXPipeConduit::isAsynchronous(HLXPipePacket* packet, HLXPipeSession* session, bool dflt) {
  if (packet->synchronicity() != HLXPipe::Unspecified) {
    return packet->synchronicity() == HLXPipe::Asynchronous;
  }
  const auto held = session ? Held<HLXPipeSession>() : d_->holdSession(packet->sessionId(), true);
  HLXPipeSession* chosen = session ? session : held.get();
  const HLXPipe::Synchronicity own =
      chosen != nullptr ? chosen->synchronicity() : HLXPipe::Unspecified;
  if (own != HLXPipe::Unspecified) return own == HLXPipe::Asynchronous;
  const HLXPipe::Synchronicity conduit = synchronicity();
  if (conduit != HLXPipe::Unspecified) return conduit == HLXPipe::Asynchronous;
  return dflt;
}

void HLXPipeConduit::yieldToSystem(int32_t ms) {
  // One copy of the pair per pass, taken under its lock and called outside
  // it: the callback may set a new pair or wait on other threads.
  Private::ProcessEvents events;
  {
    std::lock_guard<std::mutex> guard(d_->processEventsMutex);
    events = d_->processEvents;
  }
  if (events.callback != nullptr) {
    hlxpipe::detail::callLogged("The process-events callback",
                                [&] { events.callback(events.context); });
  }
  poll();
  hlxpipe::platform::sleepEx(ms < 0 ? 0u : static_cast<uint32_t>(ms), true);
}

HLXPipeProcessEventsCallback HLXPipeConduit::setProcessEventsCallback(
    HLXPipeProcessEventsCallback callback, void* context) {
  std::lock_guard<std::mutex> guard(d_->processEventsMutex);
  const HLXPipeProcessEventsCallback previous = d_->processEvents.callback;
  d_->processEvents = {callback, context};
  return previous;
}

bool HLXPipeConduit::inputHasEnded() {
  hlxpipe::detail::ObjectLockGuard hold(d_->lock);
  // Without readers nothing ever counts as ended, unless the last one was
  // refused: then nothing more can come.
  bool ended = !d_->readers.isEmpty() || d_->inputRefused;
  for (auto& entry : d_->readers) {
    HLXPipeReadEndpoint& reader = entry.second;
    HLXPipeIODevice* device = reader.device();
    // The device's end is tested before its lines: once it has ended, every
    // byte it will ever deliver is already queued, so an empty line list
    // then means that nothing more can come. A reader without a device
    // delivers nothing.
    if (device != nullptr && (!device->atEnd() || hasLine(reader))) {
      ended = false;
      break;
    }
  }
  return ended;
}
