// HLXPipeConduit: construction and copying, the reader and writer tables,
// the session table with the process-wide session ids, and the accessors.
#include <atomic>
#include <mutex>

#include "conduit/conduit_internal.h"
#include "hlxpipe/session/HLXPipeSession.h"
#include "platform/platform.h"

using hlxpipe::detail::Held;

namespace {
// The id that the next newSession hands out, for the whole process.
std::atomic<int32_t> sLastSessionId{hlxpipe::detail::kFirstSessionId};
}  // namespace

// Defined here as well, so that the library exports it (see HLXPipeFile.cpp).
constexpr int32_t HLXPipeConduit::kReplyPassMs;

HLXPipeConduit::HLXPipeConduit(bool isServer, HLXPipe::Synchronicity synchronicity, bool internal)
    : d_(new Private(*this, isServer, synchronicity)) {
  init(internal);
}

HLXPipeConduit::HLXPipeConduit(const HLXPipeConduit& other)
    : HLXPipeBase(other), d_(new Private(*this, other.d_->isServer, other.d_->synchronicity)) {
  *this = other;
}

HLXPipeConduit& HLXPipeConduit::operator=(const HLXPipeConduit& other) {
  if (this == &other) return *this;
  HLXPipeConduit& source = const_cast<HLXPipeConduit&>(other);
  ReaderTable readers;
  WriterTable writers;
  {
    hlxpipe::detail::ObjectLockGuard hold(source.d_->lock);
    readers = source.d_->readers;
    writers = source.d_->writers;
    d_->shouldCloseSessionInitiateOnClose = source.d_->shouldCloseSessionInitiateOnClose;
    d_->synchronicity = source.d_->synchronicity;
  }
  {
    hlxpipe::detail::ObjectLockGuard hold(d_->lock);
    d_->readers = readers;
    d_->writers = writers;
    readers.clear();
    writers.clear();
  }
  return *this;
}

// ---------------------------------------------------------------- tables

void HLXPipeConduit::addReader(int32_t key, const HLXPipeReadEndpoint& reader) {
  hlxpipe::detail::ObjectLockGuard hold(d_->lock);
  d_->readers.insert(key, reader);
  HLXPipeReadEndpoint* added = d_->readers.find(key);
  added->setMaxLineSize(d_->limits.maxLineSize);
  if (auto* share = hlxpipe::detail::inputShareOf(added->device())) share->attach(d_->inputBudget.get());
}

void HLXPipeConduit::addWriter(int32_t key, const HLXPipeWriteEndpoint& writer) {
  // Asked once, while the writer is surely connected: the peer of a
  // connection never changes.
  uint32_t peer = 0;
  HLXPipeIODevice* device = writer.device();
  const bool known =
      device != nullptr && hlxpipe::platform::pipePeerProcessId(device->handle(), &peer);
  hlxpipe::detail::ObjectLockGuard hold(d_->lock);
  d_->writers.insert(key, writer);
  if (known) {
    d_->writerPeers.insert(key, static_cast<int32_t>(peer));
  } else {
    d_->writerPeers.remove(key);
  }
}

bool HLXPipeConduit::readerForKey(int32_t key, HLXPipeReadEndpoint& reader) {
  hlxpipe::detail::ObjectLockGuard hold(d_->lock);
  const HLXPipeReadEndpoint* found = d_->readers.find(key);
  if (found != nullptr) reader = *found;
  return found != nullptr;
}

bool HLXPipeConduit::writerForKey(int32_t key, HLXPipeWriteEndpoint& writer) {
  hlxpipe::detail::ObjectLockGuard hold(d_->lock);
  const HLXPipeWriteEndpoint* found = d_->writers.find(key);
  if (found != nullptr) writer = *found;
  return found != nullptr;
}

// The caller holds the conduit lock (checked in debug builds).
HLXPipeConduit::ReaderTable& HLXPipeConduit::readerTable() {
  d_->lock.assertHeld();
  return d_->readers;
}
HLXPipeConduit::WriterTable& HLXPipeConduit::writerTable() {
  d_->lock.assertHeld();
  return d_->writers;
}

// ---------------------------------------------------------------- sessions

HLXPipeSession* HLXPipeConduit::newSession() {
  const int32_t id = sLastSessionId.fetch_add(1, std::memory_order_relaxed);
  auto* session = new HLXPipeSession(this, id, 0, HLXPipe::Unspecified);
  // The caller's reference is taken before the session is in the table: once
  // it is there, a close on another thread may give up the table's reference.
  session->retain();
  {
    std::lock_guard<std::mutex> guard(d_->sessionsMutex);
    d_->sessions.insert(id, session);
  }
  return session;
}

HLXPipeSession* HLXPipeConduit::findSession(int32_t id) {
  std::lock_guard<std::mutex> guard(d_->sessionsMutex);
  HLXPipeSession** found = d_->sessions.find(id);
  return found ? *found : nullptr;
}

Held<HLXPipeSession> HLXPipeConduit::Private::holdSession(int32_t id, bool orDefault) {
  std::lock_guard<std::mutex> guard(sessionsMutex);
  HLXPipeSession** found = id != 0 ? sessions.find(id) : nullptr;
  return Held<HLXPipeSession>::retain(found ? *found : (orDefault ? defaultSession : nullptr));
}

// Derived conduits get the reference by contract.
HLXPipeSession* HLXPipeConduit::retainSession(int32_t id, bool orDefault) {
  return d_->holdSession(id, orDefault).take();
}

void HLXPipeConduit::removeSession(HLXPipeSession* session) {
  if (session == nullptr) return;
  // The reference this call gives up, once the entry is gone.
  const auto given = Held<HLXPipeSession>::adopt(session);
  {
    std::lock_guard<std::mutex> guard(d_->sessionsMutex);
    HLXPipeSession** found = d_->sessions.find(session->id());
    // Only the entry of this very session goes: another session that was
    // made with the same id keeps its place.
    if (found != nullptr && *found == session) d_->sessions.remove(session->id());
    // Plain pointers must not outlive the session they name.
    if (d_->defaultSession == session) d_->defaultSession = nullptr;
    if (d_->lastActiveSession == session) d_->lastActiveSession = nullptr;
  }
}

std::vector<Held<HLXPipeSession>> HLXPipeConduit::Private::holdAllSessions() {
  std::vector<Held<HLXPipeSession>> all;
  std::lock_guard<std::mutex> guard(sessionsMutex);
  all.reserve(static_cast<size_t>(sessions.count()));
  for (const auto& entry : sessions) all.push_back(Held<HLXPipeSession>::retain(entry.second));
  return all;
}

// Derived conduits get the references by contract.
TList<HLXPipeSession*> HLXPipeConduit::retainAllSessions() {
  TList<HLXPipeSession*> all;
  for (Held<HLXPipeSession>& session : d_->holdAllSessions()) all.append(session.take());
  return all;
}

void HLXPipeConduit::setDefaultSession(HLXPipeSession* session) {
  std::lock_guard<std::mutex> guard(d_->sessionsMutex);
  d_->defaultSession = session;
}

HLXPipeSession* HLXPipeConduit::defaultSession() {
  std::lock_guard<std::mutex> guard(d_->sessionsMutex);
  return d_->defaultSession;
}

void HLXPipeConduit::setLastActiveSession(HLXPipeSession* session) {
  // Already the one: a removal that clears it meanwhile would have won over
  // this call anyway.
  if (d_->lastActiveSession.load(std::memory_order_relaxed) == session) return;
  std::lock_guard<std::mutex> guard(d_->sessionsMutex);
  d_->lastActiveSession = session;
}

HLXPipeSession* HLXPipeConduit::lastActiveSession() {
  std::lock_guard<std::mutex> guard(d_->sessionsMutex);
  return d_->lastActiveSession;
}

void HLXPipeConduit::setParentConduit(HLXPipeConduit* parent) { d_->parentConduit = parent; }
HLXPipeConduit* HLXPipeConduit::parentConduit() { return d_->parentConduit; }

void HLXPipeConduit::setShouldCloseSessionInitiateOnClose(bool value) {
  d_->shouldCloseSessionInitiateOnClose = value;
}

// ---------------------------------------------------------------- accessors

bool HLXPipeConduit::isServer() const { return d_->isServer; }
int32_t HLXPipeConduit::totalConnections() { return d_->totalConnections; }
int32_t HLXPipeConduit::status() { return d_->status; }
HLXPipe::State HLXPipeConduit::state() { return HLXPipe::StateNone; }
bool HLXPipeConduit::isValid() const { return true; }
HLXPipe::Synchronicity HLXPipeConduit::synchronicity() const { return d_->synchronicity; }
int32_t HLXPipeConduit::listen() { return 0; }
bool HLXPipeConduit::setupWriter(int32_t /*key*/) { return false; }
void HLXPipeConduit::housekeeping() {}
HLXPipeSystemFacility* HLXPipeConduit::systemFacility() { return d_->systemFacility.get(); }

void HLXPipeConduit::setReplyTimeout(int32_t ms) { d_->limits.replyTimeoutMs = ms < 0 ? 0 : ms; }
int32_t HLXPipeConduit::replyTimeout() { return d_->limits.replyTimeoutMs; }

// A new conduit's limits are the defaults of the value type.
static_assert(HLXPipeConduitLimits{}.writeTimeoutMs == hlxpipe::detail::kDefaultWriteTimeoutMs);
static_assert(HLXPipeConduitLimits{}.maxQueuedOutput == hlxpipe::detail::kDefaultMaxQueuedOutput);
static_assert(HLXPipeConduitLimits{}.inputBudget == HLXPipeConduit::kDefaultInputBudget);

HLXPipeConduitLimits HLXPipeConduit::limits() {
  HLXPipeConduitLimits now;
  now.maxLineSize = maxLineSize();
  now.writeTimeoutMs = writeTimeout();
  now.maxQueuedOutput = maxQueuedOutput();
  now.replyTimeoutMs = replyTimeout();
  now.inputBudget = inputBudget();
  return now;
}

void HLXPipeConduit::setLimits(const HLXPipeConduitLimits& limits) {
  setMaxLineSize(limits.maxLineSize);
  setWriteTimeout(limits.writeTimeoutMs);
  setMaxQueuedOutput(limits.maxQueuedOutput);
  setReplyTimeout(limits.replyTimeoutMs);
  setInputBudget(limits.inputBudget);
}

HLXPipePacket* HLXPipeConduit::packetFromString(const TStr& text) {
  return HLXPipePacket::packetFromString(text);
}

HLXPipePacket* HLXPipeConduit::packetFromCommandLine(int32_t argc, char** argv) {
  return HLXPipePacket::packetFromCommandLine(argc, argv);
}

void HLXPipeConduit::setPacketObserver(PacketObserver observer, void* context) {
  d_->observer.store(nullptr);
  d_->observerContext.store(context);
  d_->observer.store(observer);
}
