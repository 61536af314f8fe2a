// The server program of the benchmarks: serves the facility "bench" on the
// named pipes of a prefix (how a client's connect starts it), or on its
// standard input and output (how an anonymous conduit spawns it).
//
//   bench_server [--max-connections=N] PREFIX   ends at the first idle poll
//                                               after N clients (default 1),
//                                               or after 5 s without one
//   bench_server                                ends when its input ends
//
// "bench.echo" answers with the request's attributes; "bench.count" counts
// (asynchronous packets, no answer); "bench.total" answers COUNT, the number
// counted so far.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hlxpipe/foundation/HLXStdHandles.h"
#include "hlxpipe/foundation/HLXWait.h"
#include "hlxpipe/server/HLXPipeServer.h"
#include "hlxpipe/session/HLXPipeFacility.h"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"

namespace {

constexpr int32_t kPassMs = 50;  // the longest sleep between two polls
constexpr int32_t kIdlePolls = 5000 / kPassMs;

class BenchFacility : public HLXPipeFacility {
 public:
  BenchFacility() {
    registerFunction(TStr("echo"), &echo);
    registerFunction(TStr("count"), &count);
    registerFunction(TStr("total"), &total);
  }
  TStr facility() override { return TStr("bench"); }

 private:
  static int32_t echo(HLXPipeSession*, HLXPipePacket* request, HLXPipePacket* response) {
    response->setAttributes(request->attributes());
    return 0;
  }
  static int32_t count(HLXPipeSession*, HLXPipePacket*, HLXPipePacket*) {
    ++sCount;
    return 3;  // no answer is due
  }
  static int32_t total(HLXPipeSession*, HLXPipePacket*, HLXPipePacket* response) {
    response->setAttribute(TStr("COUNT"), sCount);
    return 0;
  }
  static inline int32_t sCount = 0;
};

void serve(HLXPipeServer& server, bool standardStreams) {
  while (!server.hasTerminated() && !HLXStopRequested()) {
    server.poll();
    HLXPipeConduit* conduit = server.conduit();
    if (conduit == nullptr) break;
    if (standardStreams && (conduit->inputHasEnded() || conduit->activeConnections() == 0)) break;
    HLXSleep(kPassMs, true);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int32_t maxConnections = 1;
  const char* prefix = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--max-connections=", 18) == 0) {
      maxConnections = static_cast<int32_t>(std::strtol(argv[i] + 18, nullptr, 10));
    } else {
      prefix = argv[i];
    }
  }
  HLXBase::setLogLevel(HLXLogLevel::Error);
  auto* facility = new BenchFacility;
  HLXPipeConduit::registerFacility(facility, TStr::null);
  int status = 0;
  if (prefix != nullptr) {
    HLXDetachStandardStreams(false);
    HLXCatchStopRequests();  // a benchmark that started it ends it with SIGTERM
    HLXPipeServer server(TStr(prefix), maxConnections);
    if (server.conduit() == nullptr) {
      status = 1;
    } else {
      server.setTimeout(kIdlePolls);
      serve(server, false);
    }
  } else {
    HLXPipeServer server(HLXStandardInputHandle(), HLXStandardOutputHandle());
    serve(server, true);
  }
  HLXPipeConduit::unregisterFacility(TStr("bench"));
  facility->release();
  return status;
}
