// The library's side of the benchmarks: a named-pipe client whose connect
// starts bench_server on a fresh prefix, an anonymous conduit that spawns
// it, and the request packets they send. Public headers only.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "baseline.h"
#include "hlxpipe/foundation/HLXWait.h"
#include "hlxpipe/foundation/TProcess.h"
#include "hlxpipe/packet/HLXPipePacket.h"
#include "hlxpipe/session/HLXPipeSession.h"
#include "hlxpipe/transport/HLXPipeAnonymousConduit.h"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"

namespace bench {

constexpr int32_t kConnectMs = 5000;

inline std::string serverProgram() { return std::string(HLXBENCH_DIR) + "/bench_server" HLXBENCH_EXE_SUFFIX; }

// The installed-style server program, as a user would start it.
inline std::string toolsServer() { return std::string(HLXBENCH_TOOLS_DIR) + "/hlxpipe-server" HLXBENCH_EXE_SUFFIX; }

// The idle client role: holds a connection to the running server of the
// prefix, polling in a 50 ms loop as a program's own loop would, until it
// is asked to stop (so that it says goodbye and removes its pipe).
inline int idleClient(const std::string& prefix, int32_t connectMs) {
  HLXCatchStopRequests();
  HLXPipeNamedConduit* conduit =
      HLXPipeNamedConduit::connect(TStr(toolsServer().c_str()), TStr(prefix.c_str()), connectMs);
  if (conduit == nullptr) return 1;
  while (!HLXStopRequested()) {
    conduit->poll();
    HLXSleep(50, true);
  }
  conduit->close(true, true, true);
  conduit->release();
  return 0;
}

// The CPU time the threads of process pid have run so far, in nanoseconds
// (the sum of their scheduler statistics); -1 where the system shows none.
// Threads that have ended are not counted: a server's poll thread, which
// does the work, lives as long as the server.
inline double cpuNanoseconds(int32_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  if (pid <= 0 || !std::filesystem::is_directory(tasks, error)) return -1;
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream stat(task.path() / "schedstat");
    double ran = 0;
    if (stat >> ran) total += ran;
  }
  return total;
}

inline std::string freshPrefix(const char* what) {
  static std::atomic<int32_t> counter{0};
  return std::string("hlxbench/") + what + "-" + std::to_string(raw::selfPid()) + "-" +
         std::to_string(counter.fetch_add(1));
}

// A synchronous bench.echo whose DATA holds payload bytes.
inline HLXPipePacket echoRequest(const std::string& payload) {
  HLXPipePacket request(TStr("bench.echo"), nullptr, HLXPipe::Synchronous);
  request.setAttribute(TStr("DATA"), TStr(payload.c_str()));
  return request;
}

// The bytes one request puts on the pipe (its line and the line end): what
// the raw baseline sends for a fair comparison.
inline uint32_t lineBytes(const HLXPipePacket& packet) {
  return static_cast<uint32_t>(packet.marshal(true).length()) + 1;
}

// A connected client of a bench_server of its own; at the end it says
// goodbye and waits (bounded) for the server to end.
class NamedClient {
 public:
  explicit NamedClient(const std::string& prefix = freshPrefix("named")) {
    conduit_ = HLXPipeNamedConduit::connect(TStr(serverProgram().c_str()), TStr(prefix.c_str()), kConnectMs);
    if (conduit_ == nullptr) return;
    conduit_->setReplyTimeout(kConnectMs);
    serverPid_ = conduit_->serverProcess().pid();
  }
  ~NamedClient() {
    if (conduit_ == nullptr) return;
    conduit_->close(true, true, true);
    conduit_->release();
  }
  NamedClient(const NamedClient&) = delete;
  NamedClient& operator=(const NamedClient&) = delete;

  [[nodiscard]] bool ready() const { return conduit_ != nullptr && conduit_->handshakeAnswered(); }
  [[nodiscard]] HLXPipeNamedConduit* conduit() const { return conduit_; }
  [[nodiscard]] int32_t serverPid() const { return serverPid_; }
  bool roundTrip(HLXPipePacket& request, uint32_t expectLength) {
    HLXPipePacket reply;
    return conduit_->send(&request, &reply, 0) == 0 &&
           reply.attributeAsString(TStr("DATA")).length() == static_cast<int32_t>(expectLength);
  }

 private:
  HLXPipeNamedConduit* conduit_ = nullptr;
  int32_t serverPid_ = 0;
};

// An anonymous conduit to a spawned bench_server.
class AnonymousClient {
 public:
  AnonymousClient() : conduit_(HLXPipeAnonymousConduit::spawn(TStr(serverProgram().c_str()))) {
    if (conduit_ == nullptr) return;
    conduit_->setReplyTimeout(kConnectMs);
    session_ = conduit_->newSession();
  }
  ~AnonymousClient() {
    if (conduit_ == nullptr) return;
    if (session_ != nullptr) session_->release();
    conduit_->close(true, true, true);
    conduit_->release();
  }
  AnonymousClient(const AnonymousClient&) = delete;
  AnonymousClient& operator=(const AnonymousClient&) = delete;

  [[nodiscard]] bool ready() const { return session_ != nullptr; }
  bool roundTrip(HLXPipePacket& request, uint32_t expectLength) {
    HLXPipePacket reply;
    return session_->send(&request, &reply) == 0 &&
           reply.attributeAsString(TStr("DATA")).length() == static_cast<int32_t>(expectLength);
  }
  [[nodiscard]] HLXPipeSession* session() const { return session_; }
  [[nodiscard]] int32_t childPid() const {
    return conduit_ != nullptr && conduit_->childProcess() != nullptr ? conduit_->childProcess()->pid() : 0;
  }

 private:
  HLXPipeAnonymousConduit* conduit_;
  HLXPipeSession* session_ = nullptr;
};

}  // namespace bench
