// A server program for the hostile-peer tests, on both systems. Its one
// argument "PREFIX:MAXLINE:WRITEMS[:BUDGET]" names the prefix, the longest
// line it takes (bytes), its write time-out (ms) and, when given and not 0,
// the input budget of its conduit (bytes). It serves the facilities
// "test" and "child" of the test fixtures on the named pipes of the
// prefix, writes every error line of its log to its standard output (so
// the test can read what it refused and whom it dropped), and ends when
// its standard input ends.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "hlxpipe/foundation/HLXBase.h"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "server/named_fixture.h"
#include "support/conduit_fixture.h"


namespace {

std::mutex gOutput;

// Error lines only: debug lines would fill the pipe to the test.
void printErrors(void*, HLXLogLevel level, int32_t, const TStr& text) {
  if (level != HLXLogLevel::Error) return;
  std::lock_guard<std::mutex> guard(gOutput);
  std::fwrite(text.data(), 1, static_cast<size_t>(text.length()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool parse(std::string argument, std::string* prefix, int32_t* maxLine, int32_t* writeMs,
           int32_t* budget) {
  // A fourth number when there are three colons (prefixes hold none).
  if (std::count(argument.begin(), argument.end(), ':') == 3) {
    const size_t last = argument.rfind(':');
    *budget = std::atoi(argument.substr(last + 1).c_str());
    argument.resize(last);
  }
  const size_t second = argument.rfind(':');
  const size_t first = second == std::string::npos || second == 0
                           ? std::string::npos
                           : argument.rfind(':', second - 1);
  if (first == std::string::npos) return false;
  *prefix = argument.substr(0, first);
  *maxLine = std::atoi(argument.substr(first + 1, second - first - 1).c_str());
  *writeMs = std::atoi(argument.substr(second + 1).c_str());
  return !prefix->empty() && *maxLine > 0 && *writeMs > 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string prefix;
  int32_t maxLine = 0;
  int32_t writeMs = 0;
  int32_t budget = 0;
  if (argc != 2 || !parse(argv[1], &prefix, &maxLine, &writeMs, &budget)) {
    std::fprintf(stderr, "usage: guarded_server PREFIX:MAXLINE:WRITEMS[:BUDGET]\n");
    return 2;
  }
  HLXBase::setLogSink(&printErrors, nullptr);
  hlxtest::ScopedFacility test(new hlxtest::TestFacility("test"));
  hlxtest::ScopedChildFacility child;
  HLXPipeNamedConduit* server = HLXPipeNamedConduit::server(TStr(prefix.c_str()));
  if (server == nullptr) return 1;
  server->setMaxLineSize(maxLine);
  server->setWriteTimeout(writeMs);
  if (budget > 0) server->setInputBudget(budget);

  // The end of the standard input ends the serving loop.
  const int status = hlxtest::serveUntilInputEnds(server);
  HLXBase::setLogSink(nullptr, nullptr);
  return status;
}
