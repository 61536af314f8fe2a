// The named-pipe conduit: pipe and mutex names, the server with its mutex
// and listener thread, the client's connect and handshake, and the clean-up
// of clients that went away without saying goodbye.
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

namespace platform = hlxpipe::platform;

namespace {

constexpr const char* kPipeRoot = "\\\\.\\pipe\\Corvadel\\vork";
constexpr uint32_t kWriterWaitMs = 1000;    // a writer waits this long for a free instance
constexpr uint32_t kListenerWaitMs = 1000;  // the destructor waits this long for the listener
constexpr int32_t kMinHandshakeMs = 1000;   // the least the handshake waits for its answer
constexpr uint64_t kSweepMs = 100;          // the least time between two looks at the clients
constexpr uint64_t kGoneProbeMs = 2000;     // how long to look for clients after one has gone

// Stands in for the process id when not 0. Set by any thread, read by all.
std::atomic<int32_t> gAltPID{0};

// Gives up a conduit that could not be set up: close ends its system
// session (and that session's reference to it), then the last reference.
void discard(HLXPipeNamedConduit* conduit) {
  conduit->terminate(false);
  conduit->release();
}

void logRefusedName(const TStr& prefix, const TStr& name) {
  HLXBase::logError(TStr("Pipe prefix \"%1\" refused: the system does not accept the name %2 "
                         "(an empty, \".\" or \"..\" level, or too long)")
                        .arg(prefix)
                        .arg(name));
}

}  // namespace

// What the listener thread shares with its conduit. The thread holds its own
// reference, so it never touches freed memory, even if it were left running.
struct HLXPipeNamedConduit::Listener {
  std::mutex gate;                         // guards conduit and pending
  HLXPipeNamedConduit* conduit = nullptr;  // null once the conduit goes away
  platform::Handle pending = nullptr;      // the instance waiting for a client
  std::atomic<int32_t> state{kNoListener};
  TStr pipeName;  // written before the thread starts, then only read

  // Makes instance the one waiting for a client; false when told to stop.
  bool publish(platform::Handle instance) {
    std::lock_guard<std::mutex> hold(gate);
    if (state.load() == kStopRequested || conduit == nullptr) return false;
    pending = instance;
    return true;
  }
  // Takes the instance back after its wait; false when the conduit closed it
  // (to wake the thread) meanwhile.
  bool reclaim(platform::Handle instance) {
    std::lock_guard<std::mutex> hold(gate);
    if (pending != instance) return false;
    pending = nullptr;
    return true;
  }
  // Gives a connected instance to the conduit, under the conduit lock.
  void handOver(platform::Handle instance) {
    std::lock_guard<std::mutex> hold(gate);
    if (conduit == nullptr) {
      (void)platform::closeHandle(instance);
      return;
    }
    conduit->lock(0);
    conduit->setupReader(instance);
    conduit->unlock();
  }
  // Unlinks the conduit and takes the instance that waits; the caller closes it.
  platform::Handle unlink() {
    std::lock_guard<std::mutex> hold(gate);
    conduit = nullptr;
    platform::Handle instance = pending;
    pending = nullptr;
    return instance;
  }
};

struct HLXPipeNamedConduit::Private {
  TProcess serverProcess;  // a client: the server program it connected with
  TPath prefixPath;
  TStr prefix;
  platform::Handle mutex = nullptr;   // a running server's mutex
  platform::Handle thread = nullptr;  // a server's listener thread
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  bool handshakeAnswered = false;
  uint64_t nextSweep = 0;   // guarded by lock(0)
  uint64_t probeUntil = 0;  // guarded by lock(0): look for gone clients until then
};

HLXPipeNamedConduit::HLXPipeNamedConduit(const TStr& prefix, bool isServer,
                                         HLXPipe::Synchronicity synchronicity)
    : HLXPipeConduit(isServer, synchronicity, false), d_(new Private) {
  d_->prefixPath = TPath(prefix);
  d_->prefix = prefix;
}

HLXPipeNamedConduit::HLXPipeNamedConduit(const HLXPipeNamedConduit& other)
    : HLXPipeConduit(other), d_(new Private) {
  d_->prefixPath = other.d_->prefixPath;
  d_->prefix = other.d_->prefix;
  d_->serverProcess = other.d_->serverProcess;
}

HLXPipeNamedConduit& HLXPipeNamedConduit::operator=(const HLXPipeNamedConduit& other) {
  if (this != &other) {
    HLXPipeConduit::operator=(other);
    d_->serverProcess = other.d_->serverProcess;
  }
  return *this;
}

HLXPipeNamedConduit::~HLXPipeNamedConduit() {
  if (d_->thread != nullptr) stopListener();
  if (d_->mutex != nullptr) (void)platform::closeHandle(d_->mutex);
  delete d_;
  d_ = nullptr;
}

// ---------------------------------------------------------------- names

TStr HLXPipeNamedConduit::pipeName(const TStr& prefix, int32_t key) {
  const TPath path = TPath(kPipeRoot) + prefix + TStr("inbound%1").arg(key);
  TStr name = path.toString();
  name.replace(TStr("/"), TStr("\\"));
  return name;
}

TStr HLXPipeNamedConduit::mutexName(const TStr& prefix) {
  return TStr("Global\\Corvadel_VORK_%1").arg(prefix);
}

TStr HLXPipeNamedConduit::defaultPipePrefix(const TStr& path) {
  TPath whole(path);
  // Joined directly rather than through "%2%3" markers, so that a "%3"
  // inside the component cannot pull the id into it.
  return whole.pop() + TStr::number(static_cast<int64_t>(platform::currentProcessId()));
}

bool HLXPipeNamedConduit::setAltClientPID(int32_t pid) {
  gAltPID.store(pid);
  return true;
}

int32_t HLXPipeNamedConduit::clientPID() {
  const int32_t alt = gAltPID.load();
  return alt != 0 ? alt : static_cast<int32_t>(platform::currentProcessId());
}

TStr HLXPipeNamedConduit::prefix() const { return d_->prefix; }
TProcess HLXPipeNamedConduit::serverProcess() const { return d_->serverProcess; }
int32_t HLXPipeNamedConduit::listenerState() const { return d_->listener->state.load(); }
bool HLXPipeNamedConduit::handshakeAnswered() const { return d_->handshakeAnswered; }

// ---------------------------------------------------------------- endpoints

bool HLXPipeNamedConduit::setupReader(int32_t key) {
  const TStr name = pipeName(d_->prefix, key);
  HLX_LOG_DEBUG(TStr("opening read pipe: %1").arg(name));
  platform::Handle instance = platform::createNamedPipeInbound(name.data());
  if (!platform::isUsable(instance)) {
    const uint32_t error = platform::lastError();
    logError(TStr("Could not open named pipe %1 for writing").arg(name));
    if (error == platform::kErrorInvalidName) logRefusedName(d_->prefix, name);
    return false;
  }
  // The reader thread of this device finds the instance listening and
  // retries every 10 ms until a client opens it.
  HLXPipeReadEndpoint reader(new HLXPipeFile(instance, kHLXPipeOpenRead, false));
  lock(0);
  addReader(key, reader);
  unlock();
  return true;
}

bool HLXPipeNamedConduit::setupReader(void* handle) {
  const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle) & 0xffffffffu);
  HLXPipeReadEndpoint reader(new HLXPipeFile(handle, kHLXPipeOpenRead, true));
  lock(0);
  addReader(static_cast<int32_t>(bits), reader);
  unlock();
  return true;
}

bool HLXPipeNamedConduit::setupWriter(int32_t key) {
  const TStr name = pipeName(d_->prefix, key);
  if (!platform::waitNamedPipe(name.data(), kWriterWaitMs)) return false;
  HLX_LOG_DEBUG(TStr("Attempting to connect to the server on %1").arg(name));
  platform::Handle handle = platform::openNamedPipeForWrite(name.data());
  if (!platform::isUsable(handle)) {
    logError(TStr("Could not open named pipe %1 for writing").arg(name));
    return false;
  }
  HLXPipeWriteEndpoint writer(new HLXPipeFile(handle, kHLXPipeOpenWrite, true));
  lock(0);
  addWriter(key, writer);
  unlock();
  return true;
}

void HLXPipeNamedConduit::removeReader(int32_t key) {
  lock(0);
  {
    // The copy lives and dies under the lock, like every endpoint copy.
    HLXPipeReadEndpoint reader;
    HLXPipeIODevice* device = readerForKey(key, reader) ? reader.device() : nullptr;
    if (device != nullptr) {
      device->lock(0);
      void* handle = device->handle();
      if (platform::isUsable(handle)) (void)platform::flushFileBuffers(handle);
      device->unlock();
    }
    HLXPipeConduit::removeReader(key);
  }
  unlock();
}

// ---------------------------------------------------------------- sending and closing

int32_t HLXPipeNamedConduit::send(HLXPipePacket* packet, HLXPipePacket* reply, int32_t writerKey) {
  if (packet != nullptr) packet->setAttribute(TStr("CPID"), clientPID());
  return HLXPipeConduit::send(packet, reply, writerKey);
}

int32_t HLXPipeNamedConduit::close(bool initiate, bool readers, bool writers) {
  lock(0);
  int32_t state = d_->listener->state.load();
  while (state != kListenerEnded && state != kStopRequested &&
         !d_->listener->state.compare_exchange_weak(state, kStopRequested)) {
  }
  unlock();
  return HLXPipeConduit::close(initiate, readers, writers);
}

// ---------------------------------------------------------------- the server

bool HLXPipeNamedConduit::isServerRunning(const TStr& prefix) {
  platform::Handle probe = platform::createMutex(mutexName(prefix).data(), true);
  const uint32_t error = platform::lastError();
  if (probe == nullptr) return false;
  (void)platform::closeHandle(probe);
  return error == platform::kErrorAlreadyExists;
}

// The mutex is taken before the server pipe is made: whoever holds it owns
// the pipe name, so a second server never touches the first one's pipe, and
// a stale pipe left by a server that died is replaced only by the next one
// that holds the mutex.
HLXPipeNamedConduit* HLXPipeNamedConduit::server(const TStr& prefix) {
  HLX_LOG_DEBUG(TStr("creating server conduit with prefix: %1").arg(prefix));
  if (!acceptsPrefix(prefix)) {
    logError(TStr("Could not create server pipe."));
    return nullptr;
  }
  auto* conduit = new HLXPipeNamedConduit(prefix, true, HLXPipe::Synchronous);

  HLX_LOG_DEBUG(TStr("Creating Mutex: %1").arg(prefix));
  platform::Handle mutex = platform::createMutex(mutexName(prefix).data(), true);
  const uint32_t error = platform::lastError();
  if (error == platform::kErrorAlreadyExists) {
    logError(TStr("Could not create server mutex: server is already running."));
    if (mutex != nullptr) (void)platform::closeHandle(mutex);
    discard(conduit);
    return nullptr;
  }
  if (mutex == nullptr) {
    if (error == platform::kErrorInvalidName) logRefusedName(prefix, mutexName(prefix));
    logError(TStr("Could not create server mutex"));
    discard(conduit);
    return nullptr;
  }
  conduit->d_->mutex = mutex;

  if (!conduit->setupReader(0)) {
    logError(TStr("Could not create server pipe."));
    discard(conduit);
    return nullptr;
  }
  if (!conduit->startListener()) {
    logError(TStr("Could not start the listener thread of the server pipe."));
    discard(conduit);
    return nullptr;
  }
  return conduit;
}

bool HLXPipeNamedConduit::startListener() {
  Listener& link = *d_->listener;
  link.pipeName = pipeName(d_->prefix, 0);
  link.conduit = this;
  auto* threadLink = new std::shared_ptr<Listener>(d_->listener);
  uint32_t threadId = 0;
  d_->thread =
      platform::createThread(&HLXPipeNamedConduit::pipeListenThread, threadLink, &threadId);
  if (d_->thread == nullptr) {
    delete threadLink;
    link.conduit = nullptr;
    return false;
  }
  return true;
}

// Prepares one pipe instance after another and hands each connected one to
// the conduit, until a stop is requested.
uint32_t HLXPipeNamedConduit::pipeListenThread(void* argument) {
  std::unique_ptr<std::shared_ptr<Listener>> holder(
      static_cast<std::shared_ptr<Listener>*>(argument));
  if (!holder || !*holder) return 0;
  Listener& link = **holder;
  int32_t expected = kNoListener;
  (void)link.state.compare_exchange_strong(expected, kListening);

  while (link.state.load() != kStopRequested) {
    HLX_LOG_DEBUG(TStr("opening read pipe: %1").arg(link.pipeName));
    platform::Handle instance = platform::createNamedPipeInbound(link.pipeName.data());
    if (!platform::isUsable(instance)) {
      const auto error = static_cast<int64_t>(platform::lastError());
      HLX_LOG_DEBUG(TStr("failed opening read pipe:%1 Error:%2").arg(link.pipeName).arg(error));
      break;
    }
    if (!link.publish(instance)) {
      (void)platform::closeHandle(instance);
      break;
    }
    const bool connected = platform::connectNamedPipe(instance);
    const uint32_t error = connected ? platform::kErrorSuccess : platform::lastError();
    if (!link.reclaim(instance)) break;  // closed by the conduit to wake this thread
    if (!connected && error != platform::kErrorPipeConnected) {
      (void)platform::closeHandle(instance);
      continue;
    }
    link.handOver(instance);
  }
  link.state.store(kListenerEnded);
  return 0;
}

// Wakes the listener by closing the instance it waits on (the thread is
// never ended by force), then waits for it with a bound. A thread that still
// ran after that would hold only the listener link, from which the conduit
// has been unlinked, so it could not touch the conduit once it is gone.
void HLXPipeNamedConduit::stopListener() {
  Listener& link = *d_->listener;
  lock(0);
  if (link.state.load() != kListenerEnded) link.state.store(kStopRequested);
  unlock();
  platform::Handle waiting = link.unlink();
  if (waiting != nullptr) (void)platform::closeHandle(waiting);

  if (platform::waitForThread(d_->thread, kListenerWaitMs) == platform::kWaitTimeout) {
    logError(TStr("The listener thread of %1 did not stop in time; it is left to end on its own.")
                 .arg(link.pipeName));
  }
  (void)platform::closeHandle(d_->thread);
  d_->thread = nullptr;
  if (link.state.load() != kStopRequested) return;
  lock(0);
  int32_t state = kStopRequested;
  (void)link.state.compare_exchange_strong(state, kListenerEnded);
  unlock();
}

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
