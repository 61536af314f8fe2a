// hx::Server: an HLXPipeServer plus facilities whose functions are the
// handlers given to handle(). Every handler runs inside a wrapper that
// catches what it throws: nothing thrown crosses into the library.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cpp/layer_internal.h"
#include "foundation/base/held.h"
#include "hlxpipe/conduit/HLXPipeConduit.h"
#include "hlxpipe/foundation/HLXStdHandles.h"
#include "hlxpipe/foundation/HLXWait.h"
#include "hlxpipe/hlxpipe.hpp"
#include "hlxpipe/server/HLXPipeServer.h"
#include "hlxpipe/session/HLXPipeFacility.h"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"

namespace hlxpipe {
namespace {

using HandlerPtr = std::shared_ptr<const Handler>;

// The facility of one name, shared by the servers of the process. Its
// codes are not in the library's function table (which must not change
// once the facility is registered) but in a table of its own with its own
// lock, read by _default, so handlers may come and go while it serves.
class LayerFacility : public HLXPipeFacility {
 public:
  explicit LayerFacility(std::string name) : name_(std::move(name)) {}

  TStr facility() override { return TStr(name_); }

  void set(const std::string& code, HandlerPtr handler) {
    std::lock_guard<std::mutex> hold(mutex_);
    handlers_[code] = std::move(handler);
  }
  // Removes code when it still runs handler; true when no code is left.
  bool remove(const std::string& code, const HandlerPtr& handler) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = handlers_.find(code);
    if (it != handlers_.end() && it->second == handler) handlers_.erase(it);
    return handlers_.empty();
  }

  int32_t _default(HLXPipeSession* session, HLXPipePacket* request,
                   HLXPipePacket* response) override {
    HandlerPtr handler = find(request->code().view());
    if (handler == nullptr) return HLXPipeFacility::_default(session, request, response);
    try {
      return run(*handler, session, request, response);
    } catch (...) {
      // Only building the error answer itself can get here (out of memory):
      // the library answers a waiting caller with this failure code.
      return Error::kFailed;
    }
  }

  int32_t index(HLXPipeSession*, HLXPipePacket*, HLXPipePacket* response) override {
    TList<TStr> codes;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      for (const auto& entry : handlers_) codes.append(TStr(entry.first));
    }
    response->setAttribute("MLST", codes);
    return 0;
  }

 private:
  HandlerPtr find(std::string_view code) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = handlers_.find(code);
    return it != handlers_.end() ? it->second : nullptr;
  }

  // 0: the response is the answer; kHandled: answered here, or no answer is due.
  static int32_t run(const Handler& handler, HLXPipeSession* session, HLXPipePacket* request,
                     HLXPipePacket* response) {
    const Request call(*request);
    const bool answer = call.awaits_answer();
    int32_t code = 0;
    std::string message;
    try {
      Reply reply = handler(call);
      if (!answer) return HLXPipe::kHandled;  // a one-way request: nobody reads an answer
      detail::storeValues(reply, *response);
      return 0;
    } catch (const Error& error) {
      code = error.code() != 0 ? error.code() : Error::kFailed;
      message = error.what();
    } catch (const std::exception& error) {
      code = Error::kFailed;
      message = error.what();
    } catch (...) {
      code = Error::kFailed;
      message = "the handler failed with an exception that is not a std::exception";
    }
    if (!answer) {
      logError(TStr("%1 (one-way) failed: %2").arg(request->facilityAndCode()).arg(TStr(message)));
      return HLXPipe::kHandled;
    }
    response->clearAttributes();
    response->setAttribute("RSCD", code);
    response->setAttribute("EMSG", TStr(message));
    HLXPipeFacility::sendResponse(session, request, response);
    return HLXPipe::kHandled;
  }

  const std::string name_;
  std::mutex mutex_;  // a leaf lock: no handler runs while it is held
  std::map<std::string, HandlerPtr, std::less<>> handlers_;
};

// The process's layer facilities by name, each registered with the library
// while it has a code.
std::mutex gFacilitiesMutex;
using FacilityTable = std::map<std::string, detail::Held<LayerFacility>, std::less<>>;
FacilityTable& facilities() {
  static auto* table = new FacilityTable();
  return *table;  // never freed: a handler may be dispatched until the process ends
}

constexpr int32_t kLongestPassMs = 1000;  // a serving loop looks at its stop flag this often

int32_t clampMs(std::chrono::milliseconds ms) {
  if (ms.count() <= 0) return 0;
  return static_cast<int32_t>(std::min<std::chrono::milliseconds::rep>(ms.count(), INT32_MAX));
}

}  // namespace

struct Server::Impl {
  detail::Held<HLXPipeServer> server;
  bool standardStreams = false;
  std::atomic<bool> stopping{false};
  std::mutex addedMutex;
  std::vector<std::pair<std::string, std::pair<std::string, HandlerPtr>>> added;

  ~Impl() {
    server.reset();  // first: no handler of ours runs after this
    std::lock_guard<std::mutex> hold(gFacilitiesMutex);
    for (const auto& [facilityName, entry] : added) {
      const auto it = facilities().find(facilityName);
      if (it == facilities().end()) continue;
      if (it->second->remove(entry.first, entry.second)) {
        HLXPipeConduit::unregisterFacility(TStr(facilityName));
        facilities().erase(it);
      }
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}

Server::Server(std::string_view prefix, ServerOptions options) : d_(std::make_unique<Impl>()) {
  const TStr name(prefix);
  if (prefix.empty() || !HLXPipeNamedConduit::acceptsPrefix(name)) {
    throw Error(Error::kCannotServe, "\"" + std::string(prefix) + "\" is not a prefix that can be served");
  }
  if (options.detach_standard_streams) (void)HLXDetachStandardStreams(false);
  d_->server.reset(new HLXPipeServer(name, -1));
  if (d_->server->conduit() == nullptr) {
    throw Error(Error::kCannotServe, "cannot serve \"" + std::string(prefix) +
                                         "\": its pipe could not be made, or another server runs on it");
  }
  if (options.allow_monitor) (void)d_->server->allowMonitor(true);
}

Server Server::on_standard_streams() {
  auto impl = std::make_unique<Impl>();
  impl->server.reset(new HLXPipeServer(HLXStandardInputHandle(), HLXStandardOutputHandle()));
  impl->standardStreams = true;
  if (impl->server->conduit() == nullptr) {
    throw Error(Error::kCannotServe, "cannot serve on the standard input and output");
  }
  return Server(std::move(impl));
}

Server Server::in_process() {
  auto impl = std::make_unique<Impl>();
  impl->server.reset(new HLXPipeServer());
  return Server(std::move(impl));
}

Server::Server(Server&& other) noexcept = default;
Server& Server::operator=(Server&& other) noexcept = default;
Server::~Server() = default;

void Server::add(std::string_view name, Handler handler) {
  if (d_ == nullptr) throw Error(Error::kBadArgument, "handle() on a server that was moved from");
  std::string_view facilityName;
  std::string_view code;
  detail::splitName(name, &facilityName, &code);
  if (facilityName == "system" || facilityName == "systemInternal") {
    throw Error(Error::kBadArgument, "the facility \"" + std::string(facilityName) + "\" is the library's own");
  }
  if (code == "index" || code == "methodInformation" || code == "RESP") {
    throw Error(Error::kBadArgument, "the code \"" + std::string(code) + "\" is built in");
  }
  auto shared = std::make_shared<const Handler>(std::move(handler));
  const std::string facilityText(facilityName);
  const std::string codeText(code);
  std::lock_guard<std::mutex> hold(gFacilitiesMutex);
  auto it = facilities().find(facilityText);
  if (it == facilities().end()) {
    auto facility = detail::Held<LayerFacility>::adopt(new LayerFacility(facilityText));
    facility->set(codeText, shared);
    LayerFacility* registered = facility.get();
    it = facilities().emplace(facilityText, std::move(facility)).first;
    (void)HLXPipeConduit::registerFacility(registered, TStr(facilityText));
  } else {
    it->second->set(codeText, shared);
  }
  std::lock_guard<std::mutex> own(d_->addedMutex);
  d_->added.push_back({facilityText, {codeText, std::move(shared)}});
}

bool Server::poll_once(std::chrono::milliseconds timeout) {
  if (d_ == nullptr) throw Error(Error::kBadArgument, "poll_once() on a server that was moved from");
  HLXPipeServer* server = d_->server.get();
  server->poll();
  const bool worked = !server->wasIdle();
  int32_t wait = clampMs(timeout);
  const int32_t due = server->pollDueMs();
  if (due >= 0 && due < wait) wait = due;
  // The sleep ends as soon as work arrives (the library alerts the process).
  if (wait > 0 && !d_->stopping.load()) HLXSleep(wait, true);
  return worked;
}

namespace {
// Whether a served conduit has ended for good: a parent that closed our
// standard streams or said goodbye, or a server that closed its conduits.
bool servingEnded(HLXPipeServer* server, bool standardStreams) {
  if (server->hasTerminated()) return true;
  if (!standardStreams) return false;
  HLXPipeConduit* conduit = server->conduit();
  return conduit == nullptr || conduit->inputHasEnded() || conduit->activeConnections() == 0;
}
}  // namespace

void Server::run() {
  if (d_ == nullptr) throw Error(Error::kBadArgument, "run() on a server that was moved from");
  (void)HLXCatchStopRequests();
  while (!d_->stopping.load() && !HLXStopRequested() &&
         !servingEnded(d_->server.get(), d_->standardStreams)) {
    (void)poll_once(std::chrono::milliseconds(kLongestPassMs));
  }
}

void Server::run_until_idle(std::chrono::milliseconds idle) {
  if (d_ == nullptr) throw Error(Error::kBadArgument, "run_until_idle() on a server that was moved from");
  (void)HLXCatchStopRequests();
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastBusy = Clock::now();
  while (!d_->stopping.load() && !HLXStopRequested() &&
         !servingEnded(d_->server.get(), d_->standardStreams)) {
    const auto left = idle - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastBusy);
    if (left.count() <= 0) break;
    if (poll_once(std::min(left, std::chrono::milliseconds(kLongestPassMs)))) lastBusy = Clock::now();
  }
}

void Server::stop() {
  if (d_ == nullptr) return;
  d_->stopping.store(true);
  HLXAlertProcess();
}

HLXPipeConduit* Server::conduit() const { return d_ != nullptr ? d_->server->conduit() : nullptr; }

}  // namespace hlxpipe
