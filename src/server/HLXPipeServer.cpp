// HLXPipeServer: the serving object. It opens its conduits, polls them,
// counts idle polls and closes the conduits when the count runs out.
#include "hlxpipe/server/HLXPipeServer.h"

#include <cstdint>
#include <utility>

#include "foundation/base/held.h"
#include "hlxpipe/conduit/HLXPipeInternalConduit.h"
#include "hlxpipe/transport/HLXPipeAnonymousConduit.h"
#include "hlxpipe/device/HLXPipeEndpoint.h"
#include "hlxpipe/device/HLXPipeFile.h"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "server/server_monitor.h"

using hlxpipe::detail::Held;

struct HLXPipeServer::Private {
  Private() = default;
  // A copy shares the conduits, each with a reference of its own, and never
  // the monitor.
  Private(const Private& other)
      : conduit(Held<HLXPipeConduit>::retain(other.conduit.get())),
        internalConduit(Held<HLXPipeConduit>::retain(other.internalConduit.get())),
        countdown(other.countdown),
        timeout(other.timeout),
        maxConnections(other.maxConnections),
        idle(other.idle) {}
  Private& operator=(const Private&) = delete;

  Held<HLXPipeConduit> conduit;          // the external conduit
  Held<HLXPipeConduit> internalConduit;  // the in-process conduit
  int32_t countdown = 0;                      // idle polls left
  int32_t timeout = 0;                        // idle polls in a row that end the server; 0: never
  int32_t maxConnections = -1;                // -1: no limit
  bool idle = false;                          // the last poll was idle
  // Offered while the program allows it; never shared with a copy.
  hlxpipe::detail::ServerMonitor* monitor = nullptr;
};

namespace {

// Closes a conduit without telling its peers and gives up the server's
// reference on it.
void closeAndRelease(Held<HLXPipeConduit>& conduit) {
  if (!conduit) return;
  conduit->close(false, true, true);
  conduit.reset();
}

}  // namespace

HLXPipeServer::HLXPipeServer() : d_(new Private) {
  d_->internalConduit = Held<HLXPipeConduit>::adopt(HLXPipeInternalConduit::server(HLXPipe::Synchronous));
  HLX_LOG_DEBUG(TStr("server starting (internal)..."));
}

HLXPipeServer::HLXPipeServer(const TStr& prefix, int32_t maxConnections) : d_(new Private) {
  d_->maxConnections = maxConnections;
  HLX_LOG_DEBUG(TStr("server creating new external conduit."));
  d_->conduit = Held<HLXPipeConduit>::adopt(HLXPipeNamedConduit::server(prefix));
  if (d_->conduit != nullptr && !d_->conduit->isValid()) closeAndRelease(d_->conduit);
  d_->internalConduit = Held<HLXPipeConduit>::adopt(HLXPipeInternalConduit::server(HLXPipe::Synchronous));
  if (d_->internalConduit != nullptr) d_->internalConduit->setParentConduit(d_->conduit.get());
  HLX_LOG_DEBUG(TStr("server starting (named,internal)..."));
}

HLXPipeServer::HLXPipeServer(const HLXPipeReadEndpoint& reader, const HLXPipeWriteEndpoint& writer,
                             int32_t maxConnections)
    : d_(new Private) {
  d_->maxConnections = maxConnections;
  d_->conduit = Held<HLXPipeConduit>::adopt(HLXPipeAnonymousConduit::connect(reader, writer, true));
  HLX_LOG_DEBUG(TStr("server starting (anonymous, internal)..."));
}

HLXPipeServer::HLXPipeServer(void* readHandle, void* writeHandle) : d_(new Private) {
  HLXPipeReadEndpoint reader(HLXPipeFileFromFD(readHandle, kHLXPipeOpenRead | kHLXPipeOpenMark));
  HLXPipeWriteEndpoint writer(HLXPipeFileFromFD(writeHandle, kHLXPipeOpenWrite));
  d_->conduit = Held<HLXPipeConduit>::adopt(HLXPipeAnonymousConduit::connect(reader, writer, true));
  HLX_LOG_DEBUG(TStr("server starting (anonymous)..."));
}

HLXPipeServer::HLXPipeServer(const HLXPipeServer& other)
    : HLXPipeBase(other), d_(new Private(*other.d_)) {}

HLXPipeServer& HLXPipeServer::operator=(const HLXPipeServer& other) {
  if (this == &other) return *this;
  HLXPipeBase::operator=(other);
  // The new references first, so that assigning a server that shares a
  // conduit with this one never frees it on the way.
  Private* const previous = std::exchange(d_, new Private(*other.d_));
  // This server's monitor watches the conduit it named before: it goes,
  // while that conduit is still held.
  delete previous->monitor;
  delete previous;
  return *this;
}

HLXPipeServer::~HLXPipeServer() {
  HLX_LOG_DEBUG(TStr("server shutting down..."));
  delete d_->monitor;
  closeAndRelease(d_->conduit);
  closeAndRelease(d_->internalConduit);
  delete d_;
  d_ = nullptr;
}

int32_t HLXPipeServer::lock(int32_t) { return 0; }
void HLXPipeServer::unlock() {}

bool HLXPipeServer::wasIdle() const { return d_->idle; }

void HLXPipeServer::poll() {
  d_->idle = false;
  int32_t served = 0;
  if (d_->internalConduit != nullptr) served += d_->internalConduit->poll();
  if (d_->conduit != nullptr) served += d_->conduit->poll();
  if (d_->monitor != nullptr) d_->monitor->flush();
  // A poll that served packets, or took bytes of a line still on its way, is
  // never idle, whether or not their senders hold a connection: a burst of
  // queued work or a long request must not count down the time.
  if (served > 0 || (d_->conduit != nullptr && d_->conduit->receivedInput())) {
    d_->countdown = d_->timeout;
    return;
  }
  if (d_->conduit != nullptr && d_->conduit->activeConnections() != 0) {
    d_->countdown = d_->timeout;
    return;
  }
  if (d_->internalConduit != nullptr && d_->internalConduit->activeConnections() != 0) {
    d_->countdown = d_->timeout;
    return;
  }
  d_->idle = true;
  if (d_->timeout == 0) {
    d_->countdown = 0;
    return;
  }
  if (d_->maxConnections != -1 && d_->conduit != nullptr &&
      d_->conduit->totalConnections() >= d_->maxConnections) {
    d_->countdown = 1;
  }
  // Polls after the shutdown go on counting; the count stops at its lowest
  // value instead of running over.
  if (d_->countdown > INT32_MIN) --d_->countdown;
  if (d_->countdown != 0) return;
  delete d_->monitor;
  d_->monitor = nullptr;
  if (d_->conduit != nullptr) {
    HLX_LOG_DEBUG(TStr("Server closing named pipe conduit..."));
    closeAndRelease(d_->conduit);
  }
  if (d_->internalConduit != nullptr) {
    HLX_LOG_DEBUG(TStr("Server closing internal conduit..."));
    closeAndRelease(d_->internalConduit);
  }
}

int32_t HLXPipeServer::pollDueMs() {
  int32_t due = -1;
  auto earliest = [&due](int32_t ms) {
    if (ms >= 0 && (due < 0 || ms < due)) due = ms;
  };
  if (auto* named = dynamic_cast<HLXPipeNamedConduit*>(d_->conduit.get())) {
    earliest(named->housekeepingDueMs());
  }
  if (d_->monitor != nullptr) earliest(d_->monitor->dueMs());
  return due;
}

bool HLXPipeServer::hasTerminated() {
  if (d_->conduit == nullptr && d_->internalConduit == nullptr) return true;
  if (d_->conduit == nullptr || d_->internalConduit == nullptr) return false;
  return d_->conduit->hasTerminated() && d_->internalConduit->hasTerminated();
}

HLXPipeConduit* HLXPipeServer::conduit() { return d_->conduit.get(); }
HLXPipeConduit* HLXPipeServer::internalConduit() { return d_->internalConduit.get(); }
int32_t HLXPipeServer::timeout() { return d_->timeout; }

void HLXPipeServer::setTimeout(int32_t timeout) {
  d_->timeout = timeout;
  d_->countdown = timeout;
}

void HLXPipeServer::setMaxConnections(int32_t maxConnections) {
  d_->maxConnections = maxConnections;
}

bool HLXPipeServer::allowMonitor(bool allow) {
  if (!allow || d_->conduit == nullptr) {
    delete d_->monitor;
    d_->monitor = nullptr;
    return false;
  }
  if (d_->monitor == nullptr) {
    d_->monitor = new hlxpipe::detail::ServerMonitor(d_->conduit.get());
    if (!d_->monitor->created()) {
      logError(TStr("the monitor is offered by another server of this process already"));
      delete d_->monitor;
      d_->monitor = nullptr;
    }
  }
  return d_->monitor != nullptr;
}
