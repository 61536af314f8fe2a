// A server program for the tests of what gets an answer. Its one argument
// names the prefix. It serves the facility "test" of the test fixtures and
// "answers":
//   throwStd    throws a std::runtime_error("the function gave up")
//   throwOther  throws an int
//   connections answers COUNT, the sessions its conduit made for arrivals
// It writes to its standard output every error line of its log and the
// lines about packets that it did not answer, ignored or that threw, at
// any level (so the test can read them), and ends when its standard input
// ends, with status 0.
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hlxpipe/foundation/HLXBase.h"
#include "hlxpipe/session/HLXPipeSession.h"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "support/conduit_fixture.h"


namespace {

std::mutex gOutput;

void printLog(void*, HLXLogLevel level, int32_t, const TStr& text) {
  const std::string_view line = text.view();
  const bool told = line.find("Not answered") != std::string_view::npos ||
                    line.find("Ignored a line") != std::string_view::npos ||
                    line.find(" threw: ") != std::string_view::npos;
  if (level != HLXLogLevel::Error && !told) return;
  std::lock_guard<std::mutex> guard(gOutput);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class AnswersFacility : public HLXPipeFacility {
 public:
  AnswersFacility() {
    registerFunction("throwStd", [](HLXPipeSession*, HLXPipePacket*, HLXPipePacket*) -> int32_t {
      throw std::runtime_error("the function gave up");
    });
    registerFunction("throwOther", [](HLXPipeSession*, HLXPipePacket*, HLXPipePacket*) -> int32_t {
      throw 42;
    });
    registerFunction("connections",
                     [](HLXPipeSession* session, HLXPipePacket*, HLXPipePacket* response) {
                       HLXPipeConduit* conduit = session->conduit();
                       response->setAttribute("COUNT",
                                              conduit != nullptr ? conduit->totalConnections() : -1);
                       return int32_t{0};
                     });
  }
  TStr facility() override { return TStr("answers"); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: answer_server PREFIX\n");
    return 2;
  }
  HLXBase::setLogSink(&printLog, nullptr);
  HLXBase::setLogLevel(HLXLogLevel::Debug);
  hlxtest::ScopedFacility test(new hlxtest::TestFacility("test"));
  hlxtest::ScopedFacility answers(new AnswersFacility);
  HLXPipeNamedConduit* server = HLXPipeNamedConduit::server(TStr(argv[1]));
  if (server == nullptr) return 1;

  // The end of the standard input ends the serving loop.
  const int status = hlxtest::serveUntilInputEnds(server);
  HLXBase::setLogSink(nullptr, nullptr);
  return status;
}
