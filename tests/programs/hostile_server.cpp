// A hostile server for the tests of the programs users run: it serves the
// prefix given as its argument (as hlxpipe-server would be started by a
// client) with a facility "test" whose every code answers with names and
// values that try to drive the terminal: the attribute names
// "E\x1B[5mNAME" and "B\x07ELL", a dictionary whose key holds an escape
// sequence, and a list whose item does. It offers the monitor, and ends
// after two seconds without a packet.
#include <cstdint>
#include <cstdio>

#include "hlxpipe/foundation/HLXBase.h"
#include "hlxpipe/foundation/HLXDictionary.h"
#include "hlxpipe/packet/HLXPipePacket.h"
#include "hlxpipe/server/HLXPipeServer.h"
#include "hlxpipe/session/HLXPipeFacility.h"
#include "hlxpipe/conduit/HLXPipeConduit.h"
#include "platform/platform.h"

namespace {

class HostileFacility : public HLXPipeFacility {
 public:
  HostileFacility() {
    registerFunction("ping", &answer);
    registerFunction("echo", &answer);
  }
  TStr facility() override { return TStr("test"); }

 private:
  static int32_t answer(HLXPipeSession*, HLXPipePacket*, HLXPipePacket* response) {
    response->setAttribute(TStr("E\x1B[5mNAME"), TStr("value"));
    response->setAttribute(TStr("B\x07" "ELL"), 7);
    HLXDictionary nested(nullptr);
    nested.set(TStr("K\x1B]0;title\x07"), TStr("v"));
    response->setAttribute(TStr("D\x1B[2J"), nested);
    TList<TStr> list;
    list.append(TStr("i\x1B[31mtem"));
    response->setAttribute(TStr("L\x1B[1m"), list);
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hostile_server PREFIX\n");
    return 2;
  }
  auto* facility = new HostileFacility;
  HLXPipeConduit::registerFacility(facility, TStr());
  HLXPipeServer server{TStr(argv[1]), 1000};
  if (server.conduit() == nullptr) return 1;
  (void)server.allowMonitor(true);
  server.setTimeout(200);  // passes of 10 ms
  while (!server.hasTerminated()) {
    server.poll();
    hlxpipe::platform::sleepEx(10, true);
  }
  return 0;
}
