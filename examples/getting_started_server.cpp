// getting_started_server: the smallest useful hlxpipe server. It serves a
// facility of its own, "greeter", on the named pipes of a prefix:
//   greeter.hello  NAME=...  answers REPL="hello NAME"
//   greeter.stats            answers typed attributes: CALLS (an integer),
//                            NAMES (a string list) and SERVER (a dictionary)
// and ends two seconds after its last client has gone.
//
//   getting_started_server PREFIX
//
// A client that finds no server on the prefix starts this program itself,
// with the prefix as its one argument (see getting_started_client.cpp).
#include <chrono>
#include <cstdio>

#include "hlxpipe/hlxpipe.h"

namespace {

// The facility keeps its state in its own members: registerFunction takes
// lambdas that capture the facility, so no global is needed.
class Greeter : public HLXPipeFacility {
 public:
  Greeter() {
    registerFunction("hello", [this](HLXPipeSession*, HLXPipePacket* request,
                                     HLXPipePacket* response) {
      const TStr name = request->attributeAsString("NAME");
      names_.append(name);
      response->setAttribute("REPL", TStr("hello ") + name);
      return int32_t{0};  // 0: the response goes back as the answer
    });
    registerFunction("stats", [this](HLXPipeSession*, HLXPipePacket*, HLXPipePacket* response) {
      HLXDictionary server;
      server.set("VERSION", TStr(HLXPipeVersion()));
      server.set("PID", HLXPipeNamedConduit::clientPID());
      response->setAttribute("CALLS", names_.count());
      response->setAttribute("NAMES", names_);
      response->setAttribute("SERVER", server);
      return int32_t{0};
    });
  }
  TStr facility() override { return "greeter"; }

 private:
  TList<TStr> names_;  // every name greeted; only the polling thread runs these functions
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !HLXPipeNamedConduit::acceptsPrefix(argv[1])) {
    std::fprintf(stderr, "usage: %s PREFIX\n", argv[0]);
    return 2;
  }
  // A server started by a client must not hold the client's output open.
  HLXDetachStandardStreams(false);
  HLXCatchStopRequests();  // SIGTERM/SIGINT end the loop below cleanly

  auto* greeter = new Greeter;
  HLXPipeConduit::registerFacility(greeter, TStr::null);  // under its own name
  int status = 1;
  {
    HLXPipeServer server(argv[1], -1);
    if (server.conduit() != nullptr) {
      status = 0;
      // `hlxpipe monitor PREFIX` may watch the traffic (a same-user client
      // sees nothing it could not reach already).
      (void)server.allowMonitor(true);
      using Clock = std::chrono::steady_clock;
      Clock::time_point lastBusy = Clock::now();
      while (!server.hasTerminated() && !HLXStopRequested() &&
             Clock::now() - lastBusy < std::chrono::seconds(2)) {
        server.poll();
        if (!server.wasIdle()) lastBusy = Clock::now();
        HLXSleep(50, true);  // ends early as soon as work arrives
      }
    }
  }
  HLXPipeConduit::unregisterFacility("greeter");
  greeter->release();
  return status;
}
