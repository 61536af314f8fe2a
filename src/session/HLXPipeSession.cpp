// HLXPipeSession: construction, the ids and bindings, the client binding
// and unbinding, and the close of a conversation.
#include <cstdint>

#include "hlxpipe/conduit/HLXPipeConduit.h"
#include "packet/refusal_log.h"
#include "hlxpipe/session/HLXPipeSystemSession.h"
#include "platform/platform.h"
#include "session/session_internal.h"

using hlxpipe::detail::ObjectLockGuard;

HLXPipeSession::HLXPipeSession(HLXPipeConduit* conduit, int32_t id, int32_t partnerId,
                               HLXPipe::Synchronicity synchronicity)
    : d_(new Private(*this)) {
  d_->conduit = hlxpipe::detail::Held<HLXPipeConduit>::retain(conduit);
  d_->id = id;
  d_->partnerId = partnerId;
  d_->synchronicity = synchronicity;
}

HLXPipeSession::~HLXPipeSession() {
  d_->destroying = true;
  close(true);
  {
    ObjectLockGuard hold(d_->lock);
    d_->waits.clear();  // with the replies nobody collected
  }
  delete d_;
}

int32_t HLXPipeSession::id() const { return d_->id; }
int32_t HLXPipeSession::partnerId() const { return d_->partnerId; }
int32_t HLXPipeSession::partnerPID() const { return d_->partnerPID; }
int32_t HLXPipeSession::writerIndex() const { return d_->writerIndex; }
void HLXPipeSession::setPartnerId(int32_t id) { d_->partnerId = id; }
void HLXPipeSession::setPartnerPID(int32_t pid) { d_->partnerPID = pid; }
int32_t HLXPipeSession::originPID() const { return d_->originPID; }
void HLXPipeSession::setOriginPID(int32_t pid) { d_->originPID = pid; }

int32_t HLXPipeSession::Private::partnerWriterKey(HLXPipeConduit* through) {
  const int32_t bound = writerIndex;
  const int32_t origin = originPID;
  if (bound != 0 || origin == 0) return bound;
  return through->writerKeyForPeer(origin);
}

HLXPipeConduit* HLXPipeSession::conduit() const {
  ObjectLockGuard hold(d_->lock);
  return d_->conduit.get();
}

HLXPipe::Synchronicity HLXPipeSession::synchronicity() const { return d_->synchronicity; }
HLXPipe::State HLXPipeSession::state() const { return HLXPipe::StateNone; }

int32_t HLXPipeSession::status() {
  ObjectLockGuard hold(d_->lock);
  return d_->state;
}

HLXPipeSessionCallback HLXPipeSession::callback() const { return d_->callback; }
void HLXPipeSession::setCallback(HLXPipeSessionCallback function) { d_->callback = function; }
HLXPipeFacilityInvocationContext* HLXPipeSession::context() const { return d_->context; }
void HLXPipeSession::setContext(HLXPipeFacilityInvocationContext* context) {
  d_->context = context;
}

void HLXPipeSession::Private::hold(HLXPipeSession& self) {
  if (!destroying) self.retain();
}

// The pair of hold(): a session being destroyed takes no reference, so a
// scope's Held cannot stand for it.
void HLXPipeSession::Private::unhold(HLXPipeSession& self) {
  if (!destroying) self.release();
}

bool HLXPipeSession::connectClient(int32_t index) {
  HLX_LOG_DEBUG(
      TStr("Connecting Client %1 with session %2 at %3")
          .arg(index)
          .arg(id())
          .arg(static_cast<int64_t>(reinterpret_cast<uintptr_t>(this) & 0xFFFFFFFFu), 0, 16));
  if (d_->writerIndex != 0) {
    logError(TStr("session %1 is already connected to index %2").arg(id()).arg(writerIndex()));
    return false;
  }
  const auto conduit = d_->holdConduit();
  if (conduit && !d_->bindWriter(*this, conduit.get(), index)) return false;
  d_->writerIndex = index;
  return true;
}

bool HLXPipeSession::Private::bindWriter(HLXPipeSession& self, HLXPipeConduit* through,
                                         int32_t index) {
  const int32_t origin = originPID;
  if (origin == 0) {
    // Not consulted: a writer that cannot be opened shows when it is written.
    through->setupWriter(index);
    return true;
  }
  // The writer must reach the very process that asked for it: a writer of
  // that key that another process uses stays untouched, and one opened here
  // for the wrong process goes again.
  const bool had = through->hasWriter(index);
  if (!had) through->setupWriter(index);
  const int32_t owner = through->writerPeer(index);
  if (owner == origin || (owner == 0 && !had && !through->hasWriter(index))) {
    return true;  // the right process, or no writer at all (shows when written)
  }
  hlxpipe::detail::logRefusal(
      TStr("Refused to bind session %1 to client %2: the request came from process %3, "
           "the pipe of %2 is served by process %4")
          .arg(self.id())
          .arg(index)
          .arg(origin)
          .arg(owner));
  if (!had) through->removeWriter(index);
  return false;
}

void HLXPipeSession::disconnectClient(int32_t index) {
  d_->hold(*this);  // removeSession below may give up the table's reference
  auto conduit = d_->holdConduit();
  if (conduit) {
    // Index 0 names no writer of this session's own: such a session writes
    // to every writer of the conduit, which it shares with every other
    // conversation. Only the session that stands for the whole link (the
    // default or the system session) takes the shared ends down with it.
    const bool ownsLink = index != 0 || id() == HLXPipe::kSystemSessionId || conduit->defaultSession() == this;
    if (ownsLink) {
      conduit->removeWriter(index);
      if (!conduit->isServer()) {
        conduit->removeReader(static_cast<int32_t>(hlxpipe::platform::currentProcessId()));
      }
    }
    // Only the table's own reference goes: a session that is out of the
    // table already (disconnected before) gives up nobody else's.
    if (conduit->findSession(id()) == this) conduit->removeSession(this);
    conduit.reset();  // before unhold, which may end this session
  }
  d_->writerIndex = 0;
  d_->unhold(*this);
}

int32_t HLXPipeSession::close(bool notify) {
  {
    ObjectLockGuard hold(d_->lock);
    if (d_->state == HLXPipe::Terminating || d_->state == HLXPipe::Terminated) return 0;
    d_->state = HLXPipe::Terminating;
  }
  d_->hold(*this);
  auto conduit = d_->holdConduit();
  const int32_t key = conduit ? d_->partnerWriterKey(conduit.get()) : -1;
  if (notify && key >= 0) {
    HLXPipePacket request("system.ssnTerm", nullptr, HLXPipe::Synchronous);
    request.setSessionId(id());
    request.setPartnerSessionId(partnerId());
    HLXPipePacket response(HLXPipe::Unspecified);
    conduit->send(&request, &response, key);
  }
  disconnectClient(writerIndex());
  hlxpipe::detail::Held<HLXPipeConduit> held;
  {
    ObjectLockGuard hold(d_->lock);
    held = std::move(d_->conduit);
    d_->state = HLXPipe::Terminated;
  }
  // A wait on another thread sees the lost conduit at its next pass.
  hlxpipe::platform::alertProcess();
  held.reset();
  conduit.reset();  // before unhold, which may end this session
  d_->unhold(*this);
  return 0;
}
