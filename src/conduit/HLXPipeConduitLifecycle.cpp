// HLXPipeConduit lifecycle: init, close and terminate, the destructor, the
// removal of readers and writers, and the counted conduit lock.
#include <cassert>

#include "conduit/conduit_internal.h"
#include "hlxpipe/session/HLXPipeSession.h"
#include "hlxpipe/session/HLXPipeSystemFacility.h"
#include "hlxpipe/session/HLXPipeSystemSession.h"
#include "platform/platform.h"
#include "session/facility_registry.h"  // the conduit enters its system facility

using hlxpipe::detail::Held;

void HLXPipeConduit::init(bool internal) {
  auto* system = new HLXPipeSystemSession(this, HLXPipe::kSystemSessionId);
  {
    std::lock_guard<std::mutex> guard(d_->sessionsMutex);
    d_->defaultSession = system;
    d_->sessions.insert(HLXPipe::kSystemSessionId, system);  // the table keeps the construction reference
  }
  d_->systemFacility = Held<HLXPipeSystemFacility>::adopt(new HLXPipeSystemFacility(internal));
  hlxpipe::detail::registerSystemFacility(d_->systemFacility.get());
  d_->status = HLXPipe::Initialized;
}

HLXPipeConduit::~HLXPipeConduit() {
  // Only a conduit that ran init owns its endpoints' ends; a copy shares
  // them with its source and leaves them open.
  const bool initialised = d_->systemFacility != nullptr;
  if (d_->systemFacility != nullptr) {
    hlxpipe::detail::unregisterSystemFacility(d_->systemFacility.get());
    // A dispatch on another thread may still hold the facility.
    d_->systemFacility.reset();
  }
  if (const auto system = d_->holdSession(HLXPipe::kSystemSessionId, false)) system->close(false);
  if (d_->isServer && initialised) {
    bool any = false;
    {
      hlxpipe::detail::ObjectLockGuard hold(d_->lock);
      any = !d_->readers.isEmpty();
    }
    if (any) HLXPipeConduit::removeAllReaders();
  }
  delete d_;
  d_ = nullptr;
  hlxpipe::detail::dropRegistryIfEmpty();
}

void HLXPipeConduit::Private::closeSessionsForTermination(HLXPipeConduit& self) {
  HLXPipeSession* chosen = self.defaultSession();
  // A copy of the table: closing a session takes it out of the real one.
  for (const Held<HLXPipeSession>& session : holdAllSessions()) {
    if (session->id() != HLXPipe::kSystemSessionId && session != chosen) {
      session->close(shouldCloseSessionInitiateOnClose);
    }
  }
}

void HLXPipeConduit::Private::requestTermination(HLXPipeConduit& self) {
  bool anyWriter = false;
  {
    hlxpipe::detail::ObjectLockGuard hold(lock);
    anyWriter = !writers.isEmpty();
  }
  // With every writer gone (a server whose sessions have all closed) there
  // is nobody to tell and no reply to wait for.
  if (!anyWriter) return;
  HLXPipePacket request("system.cndTerm", nullptr, HLXPipe::Synchronous);
  HLXPipePacket reply(HLXPipe::Unspecified);
  self.send(request, reply, 0);
}

int32_t HLXPipeConduit::close(bool initiate, bool readers, bool writers) {
  int32_t current = d_->status;
  do {
    if (current >= HLXPipe::Terminating) {
      HLX_LOG_DEBUG(TStr("Conduit is already terminating"));
      return 0;
    }
  } while (!d_->status.compare_exchange_weak(current, HLXPipe::Terminating));
  HLX_LOG_DEBUG(TStr(" ==== Closing Conduit for %1 (init:%2, readers:%3, writers:%4)")
                    .arg(static_cast<int64_t>(hlxpipe::platform::currentProcessId()))
                    .arg(initiate ? 1 : 0)
                    .arg(readers ? 1 : 0)
                    .arg(writers ? 1 : 0));
  // The sessions' references may be the last ones on this conduit.
  const auto self = Held<HLXPipeConduit>::retain(this);
  if (initiate) {
    d_->closeSessionsForTermination(*this);
    d_->requestTermination(*this);
  }
  if (const auto chosen = d_->holdSession(0, true)) chosen->close(false);
  // A conduit whose default session is another one (a named-pipe client)
  // also lets its system session go, so that its owner's release frees it.
  if (const auto system = d_->holdSession(HLXPipe::kSystemSessionId, false)) system->close(false);
  // Every open session holds a reference to the conduit: sessions left
  // open (those of a close without initiate, or made while it waited)
  // would keep it alive for ever. They end here without telling anyone.
  for (const Held<HLXPipeSession>& session : d_->holdAllSessions()) session->close(false);
  d_->status = HLXPipe::Terminated;
  return 0;
}

void HLXPipeConduit::terminate(bool initiate) { close(initiate, true, true); }

bool HLXPipeConduit::hasTerminated() { return d_->status == HLXPipe::Terminated; }

void HLXPipeConduit::removeReader(int32_t key) {
  // Copying, closing and dropping the endpoint all happen under the lock:
  // a device's share count is not safe across threads.
  hlxpipe::detail::ObjectLockGuard hold(d_->lock);
  HLXPipeReadEndpoint* found = d_->readers.find(key);
  if (found != nullptr) {
    HLXPipeReadEndpoint reader(*found);
    d_->readers.remove(key);
    reader.close();
  }
}

void HLXPipeConduit::removeWriter(int32_t key) {
  hlxpipe::detail::ObjectLockGuard hold(d_->lock);
  HLXPipeWriteEndpoint* found = d_->writers.find(key);
  if (found != nullptr) {
    HLXPipeWriteEndpoint writer(*found);
    d_->writers.remove(key);
    d_->writerPeers.remove(key);
    // Output still queued for the peer (a last answer) goes first, within
    // the write bound; the output then closes the writer itself.
    if (!d_->output.retire(key, writer)) writer.close();
  }
}

void HLXPipeConduit::removeAllReaders() {
  hlxpipe::detail::ObjectLockGuard hold(d_->lock);
  if (!d_->readers.isEmpty()) {
    ReaderTable copy(d_->readers);
    for (auto& entry : copy) entry.second.close();
    d_->readers.clear();
    copy.clear();
  }
}

int32_t HLXPipeConduit::activeConnections() {
  hlxpipe::detail::ObjectLockGuard hold(d_->lock);
  return d_->writers.count();
}

int32_t HLXPipeConduit::lock(int32_t timeout) {
  d_->lockCount.fetch_add(1);
  return HLXBase::lock(timeout);
}

void HLXPipeConduit::unlock() {
  int32_t current = d_->lockCount;
  while (!d_->lockCount.compare_exchange_weak(current, current > 0 ? current - 1 : 0)) {
  }
  // An unlock without a lock before it is a fault of the caller: debug
  // builds stop at it. Release builds only clamp the count, since letting
  // go of a lock that nobody holds is not defined.
  assert(current > 0 && "HLXPipeConduit::unlock without a lock");
  if (current > 0) HLXBase::unlock();
}

int32_t HLXPipeConduit::lockCount() { return d_->lockCount; }
