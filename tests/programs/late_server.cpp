// A server program for the fault tests whose first answer comes late. Its
// one argument is the prefix (the way a client's connect starts it). It
// serves the facility "late": "count" answers with a copy of the request's
// attributes, but holds the very first request for kFirstDelayMs before it
// answers, longer than the client waits. It ends after about 3 s without a
// client.
#include <atomic>
#include <cstdint>

#include "hlxpipe/conduit/HLXPipeConduit.h"
#include "hlxpipe/foundation/HLXWait.h"
#include "hlxpipe/server/HLXPipeServer.h"
#include "hlxpipe/session/HLXPipeFacility.h"

namespace {

constexpr int32_t kFirstDelayMs = 1500;
constexpr int32_t kPassMs = 50;
constexpr int32_t kIdlePolls = 3000 / kPassMs;

class LateFacility : public HLXPipeFacility {
 public:
  LateFacility() { registerFunction(TStr("count"), &count); }
  TStr facility() override { return TStr("late"); }

 private:
  static int32_t count(HLXPipeSession*, HLXPipePacket* request, HLXPipePacket* response) {
    // Holding the poll holds every later request too, as a slow function
    // on a single-threaded server does.
    if (!sAnswered.exchange(true)) HLXSleep(kFirstDelayMs, false);
    response->setAttributes(request->attributes());
    return 0;
  }
  static inline std::atomic<bool> sAnswered{false};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto* facility = new LateFacility;
  HLXPipeConduit::registerFacility(facility, TStr::null);
  int status = 0;
  {
    HLXPipeServer server(TStr(argv[1]), -1);
    if (server.conduit() == nullptr) {
      status = 1;
    } else {
      server.setTimeout(kIdlePolls);
      while (!server.hasTerminated()) {
        server.poll();
        HLXSleep(kPassMs, true);
      }
    }
  }
  HLXPipeConduit::unregisterFacility(TStr("late"));
  facility->release();
  return status;
}
