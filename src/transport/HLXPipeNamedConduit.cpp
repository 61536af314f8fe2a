// The named-pipe conduit: pipe and mutex names, endpoints, sending and
// closing, and the server with its mutex and listener thread. The client's
// connect and the clean-up of gone clients are in
// HLXPipeNamedConduitClient.cpp.
#include "hlxpipe/transport/HLXPipeNamedConduit.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "hlxpipe/foundation/TPath.h"
#include "hlxpipe/session/HLXPipeSession.h"
#include "hlxpipe/device/HLXPipeEndpoint.h"
#include "hlxpipe/device/HLXPipeFile.h"
#include "platform/platform.h"
#include "transport/named_conduit_private.h"
#include "device/ready_set.h"

namespace platform = hlxpipe::platform;
using namespace hlxpipe::detail;

namespace {
// The files that killed clients and servers left in the prefix's directory
// are removed by its servers: a bounded part when one starts (its first
// clients wait for that) and a larger one when it ends.
constexpr int32_t kStartSweepPipes = 2048;
constexpr int32_t kEndSweepPipes = 8192;
}  // namespace

HLXPipeNamedConduit::HLXPipeNamedConduit(const TStr& prefix, bool isServer,
                                         HLXPipe::Synchronicity synchronicity)
    : HLXPipeConduit(isServer, synchronicity, false), d_(new Private(*this)) {
  d_->prefixPath = TPath(prefix);
  d_->prefix = prefix;
}

HLXPipeNamedConduit::HLXPipeNamedConduit(const HLXPipeNamedConduit& other)
    : HLXPipeConduit(other), d_(new Private(*this)) {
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
  releaseClaim();
  if (d_->thread != nullptr) stopListener();
  if (d_->mutex != nullptr) {
    (void)platform::removeStalePipes(pipeName(d_->prefix, 0).data(), kEndSweepPipes);
    (void)platform::closeHandle(d_->mutex);
  }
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
    platform::setLastError(error);
    return false;
  }
  // The reader thread of this device finds the instance listening and
  // retries every 10 ms until a client opens it.
  HLXPipeReadEndpoint reader(new HLXPipeFile(instance, kHLXPipeOpenRead, false));
  BaseLockGuard hold(*this, LockRank::Conduit);
  addReader(key, reader);
  return true;
}

bool HLXPipeNamedConduit::setupReader(void* handle) {
  const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle) & 0xffffffffu);
  const auto key = static_cast<int32_t>(bits);
  // A connected instance is read by the thread that polls, through the
  // conduit's readiness set, where the system offers one; elsewhere (or
  // when the instance cannot join it) by a reader thread of its own.
  HLXPipeFile* device = nullptr;
  if (hlxpipe::detail::ReadySet* set = readySet()) {
    device = hlxpipe::detail::makeReadySetDevice(handle, true, set, bits);
  }
  if (device == nullptr) device = new HLXPipeFile(handle, kHLXPipeOpenRead, true);
  HLXPipeReadEndpoint reader(device);
  {
    BaseLockGuard hold(*this, LockRank::Conduit);
    addReader(key, reader);
  }
  // A poll asleep takes the new reader into its pass, and so its input.
  platform::alertProcess();
  return true;
}

bool HLXPipeNamedConduit::setupWriter(int32_t key) {
  const TStr name = pipeName(d_->prefix, key);
  if (!platform::waitNamedPipe(name.data(), d_->writerWaitMs)) return false;
  HLX_LOG_DEBUG(TStr("Attempting to connect to the server on %1").arg(name));
  platform::Handle handle = platform::openNamedPipeForWrite(name.data());
  if (!platform::isUsable(handle)) {
    logError(TStr("Could not open named pipe %1 for writing").arg(name));
    return false;
  }
  HLXPipeWriteEndpoint writer(new HLXPipeFile(handle, kHLXPipeOpenWrite, true));
  BaseLockGuard hold(*this, LockRank::Conduit);
  addWriter(key, writer);
  return true;
}

void HLXPipeNamedConduit::removeReader(int32_t key) {
  BaseLockGuard hold(*this, LockRank::Conduit);
  // The copy lives and dies under the lock, like every endpoint copy.
  HLXPipeReadEndpoint reader;
  HLXPipeIODevice* device = readerForKey(key, reader) ? reader.device() : nullptr;
  if (device != nullptr) {
    const BaseLockGuard deviceLock(*device, LockRank::Device);
    void* handle = device->handle();
    if (platform::isUsable(handle)) (void)platform::flushFileBuffers(handle);
  }
  HLXPipeConduit::removeReader(key);
}

// ---------------------------------------------------------------- sending and closing

int32_t HLXPipeNamedConduit::send(HLXPipePacket* packet, HLXPipePacket* reply, int32_t writerKey) {
  if (packet != nullptr) packet->setAttribute(TStr("CPID"), clientPID());
  return HLXPipeConduit::send(packet, reply, writerKey);
}

int32_t HLXPipeNamedConduit::close(bool initiate, bool readers, bool writers) {
  {
    BaseLockGuard hold(*this, LockRank::Conduit);
    int32_t state = d_->listener->state.load();
    while (state != kListenerEnded && state != kStopRequested &&
           !d_->listener->state.compare_exchange_weak(state, kStopRequested)) {
    }
  }
  const int32_t result = HLXPipeConduit::close(initiate, readers, writers);
  if (d_->claimed.load()) {
    // A closed client reads nothing more: its own pipe goes now (a reader
    // left listening could take the connection meant for a later conduit
    // of this process), and so does its claim on the prefix.
    removeReader(d_->claimedKey);
    releaseClaim();
  }
  return result;
}

void HLXPipeNamedConduit::releaseClaim() {
  if (d_->claimed.exchange(false)) releaseConnection(d_->prefix, d_->claimedKey);
}

// ---------------------------------------------------------------- the server

// Asks without taking the mutex, so that a server starting at this moment
// never finds it held by the probe.
bool HLXPipeNamedConduit::isServerRunning(const TStr& prefix) {
  platform::Handle probe = platform::createMutex(mutexName(prefix).data(), false);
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
  auto conduit = HeldNamedConduit::adopt(new HLXPipeNamedConduit(prefix, true, HLXPipe::Synchronous));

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
  (void)platform::removeStalePipes(pipeName(prefix, 0).data(), kStartSweepPipes);
  return conduit.take();  // the caller's reference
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

// Keeps platform::kListeningPipeInstances instances of the server pipe
// listening (where the system refuses a client that finds none, clients
// that come together need them all) and waits on the oldest; a client that
// comes to any of them ends that wait with the client in the instance
// waited on, which goes to the conduit and is replaced at once. Runs until
// a stop is requested.
uint32_t HLXPipeNamedConduit::pipeListenThread(void* argument) {
  std::unique_ptr<std::shared_ptr<Listener>> holder(
      static_cast<std::shared_ptr<Listener>*>(argument));
  if (!holder || !*holder) return 0;
  Listener& link = **holder;
  int32_t expected = kNoListener;
  (void)link.state.compare_exchange_strong(expected, kListening);

  std::deque<platform::Handle> spares;  // listening, not yet waited on
  bool failing = false;  // the last attempt to make an instance failed
  while (link.state.load() != kStopRequested) {
    while (static_cast<int32_t>(spares.size()) < platform::kListeningPipeInstances &&
           link.state.load() != kStopRequested) {
      HLX_LOG_DEBUG(TStr("opening read pipe: %1").arg(link.pipeName));
      platform::Handle instance = platform::createNamedPipeInbound(link.pipeName.data());
      if (platform::isUsable(instance)) {
        failing = false;
        spares.push_back(instance);
        continue;
      }
      const uint32_t error = platform::lastError();
      if (!spares.empty()) break;  // serve with those there are
      // The listener never ends while the server runs: with every place in
      // use it waits for one to be given back (clients that come meanwhile
      // are refused at once); any other failure is retried.
      HLX_LOG_DEBUG(TStr("failed opening read pipe:%1 Error:%2")
                        .arg(link.pipeName)
                        .arg(static_cast<int64_t>(error)));
      if (error == platform::kErrorPipeBusy) {
        (void)platform::waitForPipeInstance(link.pipeName.data(), kInstanceWaitMs);
      } else {
        if (!failing) {
          HLXBase::logError(TStr("Could not make an instance of %1 (error %2); trying again")
                                .arg(link.pipeName)
                                .arg(static_cast<int64_t>(error)));
        }
        platform::sleepEx(kInstanceWaitMs, false);
      }
      failing = error != platform::kErrorPipeBusy;
    }
    if (spares.empty()) continue;
    platform::Handle instance = spares.front();
    spares.pop_front();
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
  for (platform::Handle spare : spares) (void)platform::closeHandle(spare);
  link.state.store(kListenerEnded);
  return 0;
}

// Wakes the listener by closing the instance it waits on (the thread is
// never ended by force), then waits for it with a bound. A thread that still
// ran after that would hold only the listener link, from which the conduit
// has been unlinked, so it could not touch the conduit once it is gone.
void HLXPipeNamedConduit::stopListener() {
  Listener& link = *d_->listener;
  {
    BaseLockGuard hold(*this, LockRank::Conduit);
    if (link.state.load() != kListenerEnded) link.state.store(kStopRequested);
  }
  platform::Handle waiting = link.unlink();
  if (waiting != nullptr) (void)platform::closeHandle(waiting);

  if (platform::waitForThread(d_->thread, kListenerWaitMs) == platform::kWaitTimeout) {
    logError(TStr("The listener thread of %1 did not stop in time; it is left to end on its own.")
                 .arg(link.pipeName));
  }
  (void)platform::closeHandle(d_->thread);
  d_->thread = nullptr;
  if (link.state.load() != kStopRequested) return;
  BaseLockGuard hold(*this, LockRank::Conduit);
  int32_t state = kStopRequested;
  (void)link.state.compare_exchange_strong(state, kListenerEnded);
}
