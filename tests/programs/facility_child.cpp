// A child program for the tests: serves the facility "child" on its own
// standard input and output through an anonymous conduit, and ends when it
// is told "system.cndTerm" or when its input ends.
//
// "child.echo" answers with the request's attributes plus PID; "child.die"
// ends the process at once, without an answer; "child.quiet" answers
// nothing; "child.count" counts silently and "child.total" answers COUNT.
//
// With the argument "raw" it echoes bytes as they come instead; with
// "sink" it swallows lines and answers "ok" to the line "done". These are
// the plain-pipe baselines of the benchmarks.
#include <cstdlib>
#include <cstring>
#include <string>

#include "hlxpipe/session/HLXPipeFacility.h"
#include "hlxpipe/transport/HLXPipeAnonymousConduit.h"
#include "hlxpipe/device/HLXPipeFile.h"
#include "platform/platform.h"

namespace {

class ChildFacility : public HLXPipeFacility {
 public:
  ChildFacility() {
    registerFunction("echo", &echo);
    registerFunction("die", &die);
    registerFunction("quiet", &quiet);
    registerFunction("count", &count);
    registerFunction("total", &total);
  }
  TStr facility() override { return TStr("child"); }

 private:
  static int32_t echo(HLXPipeSession*, HLXPipePacket* request, HLXPipePacket* response) {
    response->setAttributes(request->attributes());
    response->setAttribute("PID", static_cast<int32_t>(hlxpipe::platform::currentProcessId()));
    return 0;
  }
  static int32_t die(HLXPipeSession*, HLXPipePacket*, HLXPipePacket*) { std::_Exit(3); }
  static int32_t quiet(HLXPipeSession*, HLXPipePacket*, HLXPipePacket*) { return 3; }
  static int32_t count(HLXPipeSession*, HLXPipePacket*, HLXPipePacket*) {
    ++sCount;
    return 1;
  }
  static int32_t total(HLXPipeSession*, HLXPipePacket*, HLXPipePacket* response) {
    response->setAttribute("COUNT", sCount);
    return 0;
  }
  static int32_t sCount;
};

int32_t ChildFacility::sCount = 0;

// Plain pipe baselines: echo every block, or swallow lines until "done".
int plainPipe(bool echo) {
  char buffer[4096];
  std::string tail;
  for (;;) {
    uint32_t got = 0;
    if (!hlxpipe::platform::readFile(hlxpipe::platform::standardInput(), buffer, sizeof buffer,
                                     &got) ||
        got == 0) {
      return 0;
    }
    uint32_t written = 0;
    if (echo) {
      (void)hlxpipe::platform::writeFile(hlxpipe::platform::standardOutput(), buffer, got, &written);
      continue;
    }
    tail.append(buffer, got);
    if (tail.size() > 5) tail.erase(0, tail.size() - 5);
    if (tail == "done\n") {
      (void)hlxpipe::platform::writeFile(hlxpipe::platform::standardOutput(), "ok\n", 3, &written);
      tail.clear();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "raw") == 0) return plainPipe(true);
  if (argc > 1 && std::strcmp(argv[1], "sink") == 0) return plainPipe(false);
  HLXPipeReadEndpoint reader(HLXPipeFileFromFD(hlxpipe::platform::standardInput(), 17));
  HLXPipeWriteEndpoint writer(HLXPipeFileFromFD(hlxpipe::platform::standardOutput(), 2));
  HLXPipeAnonymousConduit* conduit = HLXPipeAnonymousConduit::connect(reader, writer, false);
  auto* facility = new ChildFacility;
  HLXPipeConduit::registerFacility(facility, TStr::null);
  for (;;) {
    conduit->poll();
    // "system.cndTerm" closes the system session, which gives up writer 0:
    // there is nobody left to answer.
    if (conduit->activeConnections() == 0 || conduit->inputHasEnded()) break;
    hlxpipe::platform::sleepEx(100, true);
  }
  conduit->close(false, true, true);
  HLXPipeConduit::unregisterFacility("child");
  facility->release();
  conduit->release();
  return 0;
}
