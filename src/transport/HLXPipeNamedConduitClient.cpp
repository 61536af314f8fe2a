// The named-pipe conduit's client side (connect and its handshake) and the
// server's clean-up of clients that went away without saying goodbye.
#include "hlxpipe/transport/HLXPipeNamedConduit.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "hlxpipe/foundation/TPath.h"
#include "hlxpipe/session/HLXPipeSession.h"
#include "hlxpipe/transport/HLXPipeEndpoint.h"
#include "hlxpipe/transport/HLXPipeFile.h"
#include "platform/platform.h"
#include "transport/named_conduit_private.h"

namespace platform = hlxpipe::platform;
using namespace hlxpipe::detail;

// ---------------------------------------------------------------- the client

// Asks the system about the names without creating anything: the server
// pipe and the client's own pipe, whose name is the longest that a connect
// makes.
bool HLXPipeNamedConduit::acceptsPrefix(const TStr& prefix) {
  for (int32_t key : {0, clientPID()}) {
    const TStr name = pipeName(prefix, key);
    if (platform::waitNamedPipe(name.data(), 0)) continue;
    if (platform::lastError() != platform::kErrorInvalidName) continue;
    logRefusedName(prefix, name);
    return false;
  }
  return true;
}

HLXPipeNamedConduit* HLXPipeNamedConduit::connect(const TStr& serverPath, const TStr& prefix,
                                                  int32_t timeout) {
  HLX_LOG_DEBUG(TStr("connecting with prefix %1").arg(prefix));
  if (!acceptsPrefix(prefix)) return nullptr;
  const int32_t ownKey = clientPID();
  auto* conduit = new HLXPipeNamedConduit(prefix, false, HLXPipe::Synchronous);
  TProcess process(serverPath, prefix);

  if (isServerRunning(prefix)) {
    if (!conduit->setupWriter(0)) {
      logError(TStr("Could not create client pipe"));
      discard(conduit);
      return nullptr;
    }
  } else {
    if (process.execute(false, false) != -1) {
      discard(conduit);
      logError(TStr("Could not execute server process"));
      return nullptr;
    }
    // The count bounds the attempts, not the time spent inside them.
    for (int32_t elapsed = 0; !conduit->setupWriter(0); elapsed += 10) {
      if (elapsed >= timeout) {
        discard(conduit);
        return nullptr;
      }
      platform::sleepEx(10, true);
    }
  }

  for (int32_t attempts = 0; !conduit->setupReader(ownKey); ++attempts) {
    if (attempts >= timeout) {
      discard(conduit);
      return nullptr;
    }
    platform::sleepEx(100, true);
  }
  conduit->d_->serverProcess = process;
  conduit->handshake(ownKey, timeout);
  return conduit;
}

// Makes the client's session and binds it to a server session with
// "system.cndCnct". The wait for the answer is bounded, so a server that
// dies or shuts down meanwhile cannot hold the caller for ever; without an
// answer the conduit stays connected with partner id 0.
void HLXPipeNamedConduit::handshake(int32_t ownKey, int32_t timeout) {
  HLXPipeSession* session = newSession();
  setDefaultSession(session);

  HLXPipePacket request(TStr("system.cndCnct"), nullptr, HLXPipe::Synchronous);
  request.setSessionId(session->id());
  request.setAttribute(TStr("CPID"), ownKey);
  HLXPipePacket reply(HLXPipe::Unspecified);

  const int32_t before = replyTimeout();
  setReplyTimeout(std::max(timeout, kMinHandshakeMs));
  d_->handshakeAnswered = send(&request, &reply, 0) == 0;
  setReplyTimeout(before);

  session->setPartnerId(reply.partnerSessionId());
  session->release();
}

// ---------------------------------------------------------------- gone clients

// Runs at the end of every poll pass; looks at the readers and clients at
// most once per sweep interval, so that a busy server does not pay for it on
// every pass.
void HLXPipeNamedConduit::housekeeping() {
  if (!isServer()) return;
  const uint64_t now = platform::monotonicMs();
  lock(0);
  const bool due = now >= d_->nextSweep;
  if (due) d_->nextSweep = now + kSweepMs;
  unlock();
  if (!due) return;
  if (removeEndedReaders()) {
    lock(0);
    d_->probeUntil = now + kGoneProbeMs;
    unlock();
  }
  lock(0);
  const bool probing = now <= d_->probeUntil;
  unlock();
  if (probing) dropGoneClients();
}

// Removes the instances whose client has closed its end and whose lines have
// all been read. True when one was removed: some client has gone.
bool HLXPipeNamedConduit::removeEndedReaders() {
  TList<int32_t> ended;
  lock(0);
  for (auto& entry : readerTable()) {
    HLXPipeIODevice* device = entry.second.device();
    if (device != nullptr && device->atEnd() && !entry.second.canReadLine()) {
      ended.append(entry.first);
    }
  }
  unlock();
  for (int32_t key : ended) removeReader(key);
  return !ended.isEmpty();
}

// A client that went away without "system.cndTerm" leaves its session and
// its writer behind, and the writer would count as an active connection for
// ever. Its pipe is gone with it: end the session (which removes the writer).
void HLXPipeNamedConduit::dropGoneClients() {
  TList<int32_t> keys;
  lock(0);
  for (auto& entry : writerTable()) {
    if (entry.first != 0) keys.append(entry.first);
  }
  unlock();
  for (int32_t key : keys) {
    const TStr name = pipeName(d_->prefix, key);
    if (platform::waitNamedPipe(name.data(), 0)) continue;
    if (platform::lastError() != platform::kErrorFileNotFound) continue;
    HLX_LOG_DEBUG(TStr("client %1 has gone; ending its session").arg(key));
    bool ended = false;
    TList<HLXPipeSession*> sessions = retainAllSessions();
    for (HLXPipeSession* session : sessions) {
      if (session->writerIndex() == key) {
        session->close(false);  // gives up the writer and leaves the table
        ended = true;
      }
      session->release();
    }
    if (!ended) removeWriter(key);
  }
}
