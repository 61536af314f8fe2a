// The named-pipe conduit's client side (connect and its handshake) and the
// server's clean-up of clients that went away without saying goodbye.
#include "hlxpipe/transport/HLXPipeNamedConduit.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "foundation/util/pass_clock.h"
#include "hlxpipe/foundation/TPath.h"
#include "hlxpipe/session/HLXPipeSession.h"
#include "hlxpipe/device/HLXPipeEndpoint.h"
#include "hlxpipe/device/HLXPipeFile.h"
#include "platform/platform.h"
#include "transport/named_conduit_private.h"

namespace platform = hlxpipe::platform;
using namespace hlxpipe::detail;

// ---------------------------------------------------------------- the client

// Asks the system about the names without creating anything: the server
// pipe and the client's own pipe, whose name is the longest that a connect
// makes. A prefix is also a program argument (a client starts the server
// program with it), so it must not look like an option.
bool HLXPipeNamedConduit::acceptsPrefix(const TStr& prefix) {
  if (!prefix.isEmpty() && prefix.data()[0] == '-') {
    HLXBase::logError(
        TStr("Pipe prefix \"%1\" refused: a prefix must not start with \"-\"").arg(prefix));
    return false;
  }
  for (int32_t key : {0, clientPID()}) {
    const TStr name = pipeName(prefix, key);
    if (platform::waitNamedPipe(name.data(), 0)) continue;
    if (platform::lastError() != platform::kErrorInvalidName) continue;
    logRefusedName(prefix, name);
    return false;
  }
  return true;
}

namespace {
// What the calling thread's last connect ran into (lastConnectFailure).
// The reason is kept in a plain buffer (cut short if it must be, never in
// the middle of a character): a thread_local with a destructor can deadlock
// thread exit on Windows (see win32_time.cpp).
constexpr int32_t kReasonBytes = 1024;
thread_local HLXPipeNamedConduit::ConnectFailure tConnectFailure = HLXPipeNamedConduit::kConnectOk;
thread_local char tConnectReason[kReasonBytes] = {};

void keepReason(const TStr& reason) {
  int32_t length = std::min(reason.length(), kReasonBytes - 1);
  if (length < reason.length()) {
    // Back to the first byte of the character that would be cut.
    while (length > 0 && (static_cast<unsigned char>(reason.data()[length]) & 0xC0) == 0x80) {
      --length;
    }
  }
  if (length > 0) std::memcpy(tConnectReason, reason.data(), static_cast<size_t>(length));
  tConnectReason[length] = '\0';
}

void failConnect(HLXPipeNamedConduit::ConnectFailure failure, const TStr& reason) {
  tConnectFailure = failure;
  keepReason(reason);
  HLXBase::logError(reason);
}

TStr startErrorText(int32_t error) {
  switch (error) {
    case static_cast<int32_t>(platform::kErrorFileNotFound):
      return TStr("no such file");
    case static_cast<int32_t>(platform::kErrorAccessDenied):
      return TStr("permission denied");
    case static_cast<int32_t>(platform::kErrorInvalidName):
      return TStr("the name cannot be used");
    default:
      return TStr("system error %1").arg(error);
  }
}

std::mutex& claimsMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
// The claimed pairs, "<key>:<prefix>"; guarded by claimsMutex(). Never
// freed, so that a conduit that goes away during exit still finds it.
std::set<std::string>& claims() {
  static auto* set = new std::set<std::string>;
  return *set;
}
std::string claimName(const TStr& prefix, int32_t key) {
  return std::to_string(key) + ":" + std::string(prefix.view());
}

uint32_t msLeft(uint64_t deadline) {
  const uint64_t now = platform::monotonicMs();
  return now >= deadline ? 0u : static_cast<uint32_t>(std::min<uint64_t>(deadline - now, INT32_MAX));
}
}  // namespace

// The time-out bounds the whole connect as wall-clock time: reaching (or
// starting) the server, making the client's own pipe and the handshake. A
// server that goes away while the client connects (it was in its last
// moment, or it refused the connection) is tried again, starting a new
// one, while time is left.
HLXPipeNamedConduit* HLXPipeNamedConduit::connect(const TStr& serverPath, const TStr& prefix,
                                                  int32_t timeout) {
  HLX_LOG_DEBUG(TStr("connecting with prefix %1").arg(prefix));
  if (!acceptsPrefix(prefix)) return nullptr;
  const uint64_t deadline =
      platform::monotonicMs() + static_cast<uint64_t>(timeout < 0 ? 0 : timeout);
  TProcess process(serverPath, prefix);
  tConnectFailure = kConnectOk;
  tConnectReason[0] = '\0';
  // The server answers every conduit of this process on the one pipe of its
  // key: a second conduit there would never hear its answers.
  const int32_t ownKey = clientPID();
  if (!claimConnection(prefix, ownKey)) {
    failConnect(kConnectAlreadyConnected,
                TStr("This process (id %1) is already connected to the server of %2; use that "
                     "conduit, close it first, or give this connection an id of its own "
                     "(setAltClientPID)")
                    .arg(ownKey)
                    .arg(prefix));
    return nullptr;
  }
  for (;;) {
    bool serverGone = false;
    HLXPipeNamedConduit* conduit =
        attemptConnect(process, prefix, ownKey, deadline, &serverGone);
    if (conduit == nullptr && tConnectFailure == kConnectOk) tConnectFailure = kConnectFailed;
    if (conduit != nullptr) {
      conduit->d_->claimedKey = ownKey;
      conduit->d_->claimed = true;
      return conduit;
    }
    if (!serverGone) {
      releaseConnection(prefix, ownKey);
      return nullptr;
    }
    if (msLeft(deadline) == 0) {
      releaseConnection(prefix, ownKey);
      logError(TStr("The server of %1 closed the connection before it answered the connect "
                    "(it ended, or it serves as many clients as it can)")
                   .arg(prefix));
      return nullptr;
    }
    HLX_LOG_DEBUG(TStr("the server of %1 went away during the connect; trying again").arg(prefix));
  }
}

bool hlxpipe::detail::claimConnection(const TStr& prefix, int32_t key) {
  std::lock_guard<std::mutex> guard(claimsMutex());
  return claims().insert(claimName(prefix, key)).second;
}

void hlxpipe::detail::releaseConnection(const TStr& prefix, int32_t key) {
  std::lock_guard<std::mutex> guard(claimsMutex());
  claims().erase(claimName(prefix, key));
}

HLXPipeNamedConduit* HLXPipeNamedConduit::attemptConnect(TProcess& process, const TStr& prefix,
                                                         int32_t ownKey, uint64_t deadline,
                                                         bool* serverGone) {
  auto conduit = HeldNamedConduit::adopt(new HLXPipeNamedConduit(prefix, false, HLXPipe::Synchronous));
  bool ownPipe = false;  // made while a server started here came up
  if (!conduit->reachServer(process, deadline, ownKey, &ownPipe)) {
    discard(conduit);
    return nullptr;
  }
  while (!ownPipe) {
    ownPipe = conduit->setupReader(ownKey);
    if (ownPipe) break;
    if (platform::lastError() == platform::kErrorBadPipe) {  // waiting would not clear it
      failConnect(kConnectFailed, TStr("The own pipe of this client for %1 cannot be made: "
                                       "something that is not a pipe stands at its place")
                                      .arg(prefix));
      discard(conduit);
      return nullptr;
    }
    if (msLeft(deadline) == 0) {
      discard(conduit);
      return nullptr;
    }
    platform::sleepEx(std::min(100u, msLeft(deadline)), true);
  }
  conduit->d_->serverProcess = process;
  switch (conduit->handshake(ownKey, deadline)) {
    case Handshake::kAnswered:
    case Handshake::kUnanswered:  // the server is there but slow: the conduit stays usable
      return conduit.take();  // the caller's reference
    case Handshake::kServerGone:
      *serverGone = true;
      break;
    case Handshake::kRefused:
      break;
  }
  discard(conduit);
  return nullptr;
}

// Starts the server program (detached, the prefix as its argument).
bool HLXPipeNamedConduit::startServer(TProcess& process) {
  const int32_t error = process.execute(false, false);
  if (error == -1) return true;
  failConnect(kConnectCannotStart, TStr("Could not execute server process %1: %2")
                                       .arg(process.program())
                                       .arg(startErrorText(error)));
  return false;
}

// Opens writer 0, the server's pipe, starting the server program once when
// no server runs; retried until the deadline, at first a fraction of a
// millisecond apart (StartBackOff), so that a client that started the
// server connects as soon as it listens. While that server comes up, the
// client makes its own pipe (reader ownKey; *ownPipe tells whether it was
// made), which it would otherwise make only after reaching the server.
bool HLXPipeNamedConduit::reachServer(TProcess& process, uint64_t deadline, int32_t ownKey,
                                      bool* ownPipe) {
  bool started = false;
  StartBackOff backOff;
  for (;;) {
    const bool running = isServerRunning(d_->prefix);
    if (!running && !started) {
      if (!startServer(process)) return false;
      started = true;
    }
    d_->writerWaitMs = std::min(kWriterWaitMs, msLeft(deadline));
    const bool opened = setupWriter(0);
    d_->writerWaitMs = kWriterWaitMs;
    if (opened) return true;
    const uint32_t error = platform::lastError();
    if (error == platform::kErrorBadPipe) {  // no server can serve it
      failConnect(kConnectFailed, TStr("The server pipe of %1 cannot be used: something that is "
                                       "not a pipe stands at its place")
                                      .arg(d_->prefix));
      return false;
    }
    int32_t exitCode = 0;
    // The program started here has ended and nobody serves the prefix:
    // waiting on would only run out the time.
    if (started && process.pid() > 0 &&
        platform::waitForProcess(static_cast<uint32_t>(process.pid()), 0, &exitCode) ==
            platform::kErrorSuccess &&
        !isServerRunning(d_->prefix)) {
      failConnect(kConnectServerExited,
                  TStr("The server program %1 exited with status %2 before it served %3")
                      .arg(process.program())
                      .arg(exitCode)
                      .arg(d_->prefix));
      return false;
    }
    if (msLeft(deadline) == 0) {
      if (running) logError(TStr("Could not create client pipe"));
      return false;
    }
    // Nobody listens yet on the pipe of the server just started: time to
    // make this client's own pipe. Only then: a pipe that failed for another
    // reason would fail the own pipe the same way, with log lines of its own.
    if (started && !*ownPipe && error == platform::kErrorFileNotFound) {
      *ownPipe = setupReader(ownKey);
    }
    platform::sleepMicroseconds(backOff.next(msLeft(deadline)));
  }
}

// Makes the client's session and binds it to a server session with
// "system.cndCnct". The wait for the answer ends at the deadline (but is
// given a little time even when none is left), and at once when the server
// goes away.
HLXPipeNamedConduit::Handshake HLXPipeNamedConduit::handshake(int32_t ownKey, uint64_t deadline) {
  // The table keeps the session; the reference newSession hands over goes
  // when the handshake ends.
  const auto session = Held<HLXPipeSession>::adopt(newSession());
  setDefaultSession(session.get());

  HLXPipePacket request(TStr("system.cndCnct"), nullptr, HLXPipe::Synchronous);
  request.setSessionId(session->id());
  request.setAttribute(TStr("CPID"), ownKey);
  HLXPipePacket reply(HLXPipe::Unspecified);

  const int32_t before = replyTimeout();
  setReplyTimeout(static_cast<int32_t>(std::max(msLeft(deadline), kMinHandshakeMs)));
  const bool got = send(&request, &reply, 0) == 0;
  setReplyTimeout(before);

  Handshake outcome = Handshake::kUnanswered;
  if (got && reply.hasIntAttribute(TStr("SSID")) && reply.attributeAsInt(TStr("RSCD")) == 0) {
    outcome = Handshake::kAnswered;
    session->setPartnerId(reply.partnerSessionId());
  } else if (got) {
    logError(TStr("The server of %1 refused the connect: %2")
                 .arg(d_->prefix)
                 .arg(reply.attributeAsString(TStr("EMSG"))));
    outcome = Handshake::kRefused;
  } else if (writerHasEnded(0) || inputHasEnded()) {
    outcome = Handshake::kServerGone;
  }
  d_->handshakeAnswered = outcome == Handshake::kAnswered;
  return outcome;
}

HLXPipeNamedConduit::ConnectFailure HLXPipeNamedConduit::lastConnectFailure(TStr* reason) {
  if (reason != nullptr) *reason = TStr(tConnectReason);
  return tConnectFailure;
}

// ---------------------------------------------------------------- gone clients

// Runs at the end of every poll pass; looks at the readers and clients at
// most once per sweep interval, so that a busy server does not pay for it on
// every pass.
void HLXPipeNamedConduit::housekeeping() {
  if (!isServer()) return;
  // A busy server comes here once per line, nearly always early: a pass
  // that took input looks at the clock only every kBusyPassesPerLook
  // passes (microseconds apart while lines flow), and then at the due time
  // without the lock.
  if (receivedInput() &&
      d_->busyPasses.fetch_add(1, std::memory_order_relaxed) % kBusyPassesPerLook != 0) {
    return;
  }
  const uint64_t now = hlxpipe::detail::passMs();
  if (now < d_->nextSweep.load(std::memory_order_relaxed)) return;
  {
    ObjectLockGuard hold(d_->lock);
    const bool due = now >= d_->nextSweep.load(std::memory_order_relaxed);
    if (!due) return;
    d_->nextSweep.store(now + kSweepMs, std::memory_order_relaxed);
  }
  const bool gone = removeEndedReaders();
  bool probing = false;
  {
    ObjectLockGuard hold(d_->lock);
    if (gone) d_->probeUntil = now + kGoneProbeMs;
    probing = now <= d_->probeUntil;
  }
  if (probing) dropGoneClients();
}

int32_t HLXPipeNamedConduit::housekeepingDueMs() {
  if (!isServer()) return -1;
  const uint64_t now = platform::monotonicMs();
  bool timed = false;
  uint64_t next = 0;
  {
    ObjectLockGuard hold(d_->lock);
    timed = now <= d_->probeUntil;
    for (auto& entry : readerTable()) {
      if (timed) break;
      HLXPipeIODevice* device = entry.second.device();
      timed = device != nullptr && device->atEnd() && !entry.second.canReadLine();
    }
    next = d_->nextSweep.load(std::memory_order_relaxed);
  }
  if (!timed) return -1;
  return next <= now ? 0 : static_cast<int32_t>(std::min<uint64_t>(next - now, kSweepMs));
}

// Removes the instances whose client has closed its end and whose lines have
// all been read. True when one was removed: some client has gone.
bool HLXPipeNamedConduit::removeEndedReaders() {
  TList<int32_t> ended;
  {
    BaseLockGuard hold(*this, LockRank::Conduit);
    for (auto& entry : readerTable()) {
      HLXPipeIODevice* device = entry.second.device();
      if (device != nullptr && device->atEnd() && !entry.second.canReadLine()) {
        ended.append(entry.first);
      }
    }
  }
  for (int32_t key : ended) removeReader(key);
  return !ended.isEmpty();
}

// A client that went away without "system.cndTerm" leaves its session and
// its writer behind, and the writer would count as an active connection for
// ever. Its pipe is gone with it: end the session (which removes the writer).
void HLXPipeNamedConduit::dropGoneClients() {
  TList<int32_t> keys;
  {
    BaseLockGuard hold(*this, LockRank::Conduit);
    for (auto& entry : writerTable()) {
      if (entry.first != 0) keys.append(entry.first);
    }
  }
  for (int32_t key : keys) {
    const TStr name = pipeName(d_->prefix, key);
    if (platform::waitNamedPipe(name.data(), 0)) continue;
    const uint32_t error = platform::lastError();
    if (error != platform::kErrorFileNotFound && error != platform::kErrorBadPipe) continue;
    HLX_LOG_DEBUG(TStr("client %1 has gone; ending its session").arg(key));
    bool ended = false;
    for (const auto& session : adoptAll<HLXPipeSession>(retainAllSessions())) {
      if (session->writerIndex() == key) {
        session->close(false);  // gives up the writer and leaves the table
        ended = true;
      }
    }
    if (!ended) removeWriter(key);
  }
}
