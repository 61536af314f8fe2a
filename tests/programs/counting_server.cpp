// A serving program for the one-way flow tests: serves the facility "flow"
// on the named pipes of a prefix, until it is stopped (SIGTERM) or has
// been idle for 30 s. "flow.add" counts a one-way packet and answers
// nothing; it also checks that the packets' N attributes run 0, 1, 2, ...
// "flow.total" answers COUNT (packets counted) and ORDERED (1 while every
// N came in its turn).
//
//   counting_server PREFIX [WORK_US]
//
// WORK_US: each "flow.add" works that many microseconds, so that a sender
// outruns this reader.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "hlxpipe/conduit/HLXPipeConduit.h"
#include "hlxpipe/foundation/HLXWait.h"
#include "hlxpipe/server/HLXPipeServer.h"
#include "hlxpipe/session/HLXPipeFacility.h"

namespace {

constexpr int32_t kPassMs = 50;
constexpr int32_t kIdlePolls = 30000 / kPassMs;

class FlowFacility : public HLXPipeFacility {
 public:
  FlowFacility() {
    registerFunction(TStr("add"), &add);
    registerFunction(TStr("total"), &total);
  }
  TStr facility() override { return TStr("flow"); }

 private:
  static int32_t add(HLXPipeSession*, HLXPipePacket* request, HLXPipePacket*) {
    if (sWorkUs > 0) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(sWorkUs);
      while (std::chrono::steady_clock::now() < end) {
      }
    }
    if (request->attributeAsInt(TStr("N")) != sCount) sOrdered = false;
    ++sCount;
    return 3;  // one-way: no answer
  }
  static int32_t total(HLXPipeSession*, HLXPipePacket*, HLXPipePacket* response) {
    response->setAttribute(TStr("COUNT"), sCount);
    response->setAttribute(TStr("ORDERED"), sOrdered ? 1 : 0);
    return 0;
  }
  static inline int32_t sCount = 0;
  static inline bool sOrdered = true;

 public:
  static inline int32_t sWorkUs = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: counting_server PREFIX [WORK_US]\n");
    return 2;
  }
  if (argc == 3) FlowFacility::sWorkUs = std::atoi(argv[2]);
  HLXCatchStopRequests();
  auto* facility = new FlowFacility;
  HLXPipeConduit::registerFacility(facility, TStr::null);
  int status = 0;
  {
    HLXPipeServer server(TStr(argv[1]), -1);
    if (server.conduit() == nullptr) {
      status = 1;
    } else {
      server.setTimeout(kIdlePolls);
      while (!server.hasTerminated() && !HLXStopRequested()) {
        server.poll();
        HLXSleep(kPassMs, true);
      }
    }
  }
  HLXPipeConduit::unregisterFacility(TStr("flow"));
  facility->release();
  return status;
}
