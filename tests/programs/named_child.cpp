// A child program for the named-pipe tests. Its one argument chooses the
// role:
//   PREFIX                 serve the facility "child" on the prefix (the
//                          way a client's connect starts it), ending after
//                          about 3 s without a client
//   client:N:PREFIX        connect to the server of the prefix, send N
//                          synchronous "child.echo" requests, check that each
//                          answer is this client's own, send "child.report"
//                          with OK 1 or 0, say goodbye; exit 0 when all were
//                          right
//   vanish:PREFIX          connect, have one request answered, then end at
//                          once without a goodbye
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hlxpipe/server/HLXPipeServer.h"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "platform/platform.h"
#include "server/named_fixture.h"

namespace {

constexpr int32_t kPassMs = 50;
constexpr int32_t kIdlePolls = 3000 / kPassMs;
constexpr int32_t kTimeoutMs = 10000;

int serve(const std::string& prefix) {
  hlxtest::ScopedChildFacility facility;
  HLXPipeServer server(TStr(prefix.c_str()), -1);
  if (server.conduit() == nullptr) return 1;
  server.setTimeout(kIdlePolls);
  while (!server.hasTerminated()) {
    server.poll();
    hlxpipe::platform::sleepEx(kPassMs, true);
  }
  return 0;
}

// One echo; true when the answer carries this request's token.
bool echoOnce(HLXPipeNamedConduit* conduit, const std::string& token) {
  HLXPipePacket request(TStr("child.echo"), nullptr, HLXPipe::Synchronous);
  request.setAttribute(TStr("TOKEN"), TStr(token.c_str()));
  HLXPipePacket answer(HLXPipe::Unspecified);
  if (conduit->send(&request, &answer, 0) != 0) return false;
  return answer.code() == "RESP" && answer.attributeAsString(TStr("RCOD")) == "echo" &&
         answer.attributeAsString(TStr("TOKEN")) == TStr(token.c_str());
}

int client(const char* self, int32_t count, const std::string& prefix) {
  HLXPipeNamedConduit* conduit =
      HLXPipeNamedConduit::connect(TStr(self), TStr(prefix.c_str()), kTimeoutMs);
  if (conduit == nullptr) return 2;
  conduit->setReplyTimeout(kTimeoutMs);
  const std::string pid = std::to_string(hlxpipe::platform::currentProcessId());
  bool ok = conduit->handshakeAnswered();
  for (int32_t i = 0; ok && i < count; ++i) ok = echoOnce(conduit, pid + "." + std::to_string(i));
  HLXPipePacket report(TStr("child.report"), nullptr, HLXPipe::Synchronous);
  report.setAttribute(TStr("OK"), ok ? 1 : 0);
  HLXPipePacket answer(HLXPipe::Unspecified);
  const bool reported = conduit->send(&report, &answer, 0) == 0;
  conduit->close(true, true, true);
  conduit->release();
  return ok && reported ? 0 : 1;
}

int vanish(const char* self, const std::string& prefix) {
  HLXPipeNamedConduit* conduit =
      HLXPipeNamedConduit::connect(TStr(self), TStr(prefix.c_str()), kTimeoutMs);
  if (conduit == nullptr) return 2;
  conduit->setReplyTimeout(kTimeoutMs);
  if (!echoOnce(conduit, "vanish")) return 1;
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string role = argv[1];
  if (role.rfind("client:", 0) == 0) {
    const size_t colon = role.find(':', 7);
    if (colon == std::string::npos) return 2;
    const int32_t count = static_cast<int32_t>(std::atoi(role.substr(7, colon - 7).c_str()));
    return client(argv[0], count, role.substr(colon + 1));
  }
  if (role.rfind("vanish:", 0) == 0) return vanish(argv[0], role.substr(7));
  return serve(role);
}
