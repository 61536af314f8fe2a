// The monitor of a server: an observer on the external conduit files a copy
// of each packet with every watcher, and a hidden facility hands the copies
// out to watching clients (see server_monitor.h for the protocol).
#include "server/server_monitor.h"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "foundation/base/held.h"
#include "hlxpipe/conduit/HLXPipeConduit.h"
#include "hlxpipe/packet/HLXPipePacket.h"
#include "hlxpipe/session/HLXPipeFacility.h"
#include "hlxpipe/session/HLXPipeSession.h"

namespace hlxpipe::detail {
namespace {

using Clock = std::chrono::steady_clock;

struct Watcher {
  std::deque<std::string> copies;
  int64_t bytes = 0;
  int32_t dropped = 0;
  hlxpipe::detail::Held<HLXPipePacket> parked;  // a read that waits for copies
  Clock::time_point parkedAt;
};

int64_t unixMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The one monitor of the process: the facility's functions are plain
// functions and find it here.
std::mutex gMonitorMutex;
ServerMonitor::State* gMonitor = nullptr;  // guarded by gMonitorMutex

}  // namespace

struct ServerMonitor::State {
  HLXPipeConduit* conduit = nullptr;
  hlxpipe::detail::Held<HLXPipeFacility> facility;
  bool created = false;
  std::mutex mutex;                      // a leaf lock: nothing is called while it is held
  std::map<int32_t, Watcher> watchers;  // by server session id; guarded by mutex

  static void observe(void* context, bool received, const HLXPipePacket& packet, int32_t peer);
  static int32_t watch(HLXPipeSession* session, HLXPipePacket*, HLXPipePacket* response);
  static int32_t read(HLXPipeSession* session, HLXPipePacket* request, HLXPipePacket* response);
  // Moves what is queued for w into response (under mutex).
  static void fill(Watcher& w, HLXPipePacket* response);
};

void ServerMonitor::State::observe(void* context, bool received, const HLXPipePacket& packet,
                                   int32_t peer) {
  auto* state = static_cast<State*>(context);
  std::unique_lock<std::mutex> guard(state->mutex);
  if (state->watchers.empty()) return;
  // A watcher's own traffic is left out, for every watcher: copies of the
  // reads that carry copies would otherwise breed without end.
  if (state->watchers.count(packet.sessionId()) != 0) return;
  guard.unlock();
  const TStr line = packet.marshal(false);
  std::string copy = std::to_string(unixMs()) + (received ? " in " : " out ") +
                     std::to_string(peer) + " " + std::string(line.view());
  guard.lock();
  for (auto& [id, w] : state->watchers) {
    const int64_t size = static_cast<int64_t>(copy.size());
    if (static_cast<int32_t>(w.copies.size()) >= kMaxCopies || w.bytes + size > kMaxQueuedBytes) {
      ++w.dropped;
      continue;
    }
    w.bytes += size;
    w.copies.push_back(copy);
  }
}

void ServerMonitor::State::fill(Watcher& w, HLXPipePacket* response) {
  TList<TStr> out;
  int64_t bytes = 0;
  while (!w.copies.empty() &&
         (out.isEmpty() || bytes + static_cast<int64_t>(w.copies.front().size()) <= kMaxAnswerBytes)) {
    bytes += static_cast<int64_t>(w.copies.front().size());
    w.bytes -= static_cast<int64_t>(w.copies.front().size());
    out.append(TStr(std::move(w.copies.front())));
    w.copies.pop_front();
  }
  response->setAttribute("PKTS", out);
  response->setAttribute("DROP", w.dropped);
  w.dropped = 0;
}

int32_t ServerMonitor::State::watch(HLXPipeSession* session, HLXPipePacket*,
                                    HLXPipePacket* response) {
  std::lock_guard<std::mutex> global(gMonitorMutex);
  if (gMonitor == nullptr || session == nullptr) return 1;
  std::lock_guard<std::mutex> guard(gMonitor->mutex);
  gMonitor->watchers.try_emplace(session->id());
  response->setAttribute("WTCH", session->id());
  return 0;
}

int32_t ServerMonitor::State::read(HLXPipeSession* session, HLXPipePacket* request,
                                   HLXPipePacket* response) {
  std::lock_guard<std::mutex> global(gMonitorMutex);
  if (gMonitor == nullptr || session == nullptr) return 1;
  std::lock_guard<std::mutex> guard(gMonitor->mutex);
  auto found = gMonitor->watchers.find(session->id());
  if (found == gMonitor->watchers.end()) return 1;  // "watch" first
  Watcher& w = found->second;
  if (!w.copies.empty() || w.dropped != 0) {
    fill(w, response);
    return 0;
  }
  // Nothing yet: the answer goes out from flush once copies come.
  w.parked = hlxpipe::detail::Held<HLXPipePacket>::adopt(new HLXPipePacket(*request));
  w.parkedAt = Clock::now();
  return HLXPipe::kHandled;
}

ServerMonitor::ServerMonitor(HLXPipeConduit* conduit) : s_(new State) {
  s_->conduit = conduit;
  std::lock_guard<std::mutex> global(gMonitorMutex);
  if (gMonitor != nullptr || conduit == nullptr) return;
  s_->facility = hlxpipe::detail::Held<HLXPipeFacility>::adopt(new HLXPipeFacility);
  s_->facility->registerFunction("watch", &State::watch);
  s_->facility->registerFunction("read", &State::read);
  // Not listed: a monitor must not change what the watched server shows.
  s_->facility->setHidden(true);
  HLXPipeConduit::registerFacility(s_->facility.get(), kMonitorFacility);
  conduit->setPacketObserver(&State::observe, s_);
  gMonitor = s_;
  s_->created = true;
}

ServerMonitor::~ServerMonitor() {
  if (s_->created) {
    s_->conduit->setPacketObserver(nullptr, nullptr);
    std::lock_guard<std::mutex> global(gMonitorMutex);
    HLXPipeConduit::unregisterFacility(kMonitorFacility);
    gMonitor = nullptr;
  }
  delete s_;  // with the facility and the parked reads
}

bool ServerMonitor::created() const { return s_->created; }

void ServerMonitor::flush() {
  if (!s_->created) return;
  std::unique_lock<std::mutex> guard(s_->mutex);
  for (auto it = s_->watchers.begin(); it != s_->watchers.end();) {
    const int32_t id = it->first;
    Watcher& w = it->second;
    // Sessions end on this thread, so the one found stays while in use.
    HLXPipeSession* session = s_->conduit->findSession(id);
    if (session == nullptr) {
      it = s_->watchers.erase(it);
      continue;
    }
    const bool due = w.parked != nullptr &&
                     (!w.copies.empty() || w.dropped != 0 ||
                      Clock::now() - w.parkedAt >= std::chrono::milliseconds(kReadWaitMs));
    if (!due) {
      ++it;
      continue;
    }
    HLXPipePacket response(HLXPipe::Unspecified);
    State::fill(w, &response);
    response.setAttribute("RSCD", int32_t{0});
    auto request = std::move(w.parked);
    // Sent without the lock: the observer takes it (and leaves the copy of
    // this answer out).
    guard.unlock();
    HLXPipeFacility::sendResponse(session, request.get(), &response);
    request.reset();
    guard.lock();
    it = s_->watchers.upper_bound(id);
  }
}

int32_t ServerMonitor::dueMs() {
  if (!s_->created) return -1;
  std::lock_guard<std::mutex> guard(s_->mutex);
  int32_t due = -1;
  const Clock::time_point now = Clock::now();
  for (const auto& entry : s_->watchers) {
    const Watcher& w = entry.second;
    if (w.parked == nullptr) continue;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - w.parkedAt);
    const int32_t left =
        waited.count() >= kReadWaitMs ? 0 : kReadWaitMs - static_cast<int32_t>(waited.count());
    if (due < 0 || left < due) due = left;
  }
  return due;
}

}  // namespace hlxpipe::detail
