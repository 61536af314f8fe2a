// A client that asks and never reads, for the stalled-client tests. Its
// argument "PREFIX:COUNT:BYTES" names the server's prefix, how many
// requests to send and the size of the attribute each carries. It makes
// its own inbound pipe but never reads it, connects with "system.cndCnct"
// (so the server opens that pipe for its answers), sends COUNT synchronous
// "test.echo" requests with a BYTES-long attribute, prints "sent" and then
// waits, still not reading, until its standard input ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "load/raw_peer.h"

namespace platform = hlxpipe::platform;

namespace {

constexpr int32_t kSenderSession = 7;
constexpr int32_t kConnectMs = 5000;

bool parse(const std::string& argument, std::string* prefix, int32_t* count, int32_t* bytes) {
  const size_t second = argument.rfind(':');
  const size_t first = second == std::string::npos ? second : argument.rfind(':', second - 1);
  if (first == std::string::npos) return false;
  *prefix = argument.substr(0, first);
  *count = std::atoi(argument.substr(first + 1, second - first - 1).c_str());
  *bytes = std::atoi(argument.substr(second + 1).c_str());
  return !prefix->empty() && *count > 0 && *bytes >= 0;
}

void waitForInputToEnd() {
  char buffer[256];
  uint32_t got = 0;
  while (platform::readFile(platform::standardInput(), buffer, sizeof buffer, &got) && got > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string prefix;
  int32_t count = 0;
  int32_t bytes = 0;
  if (argc != 2 || !parse(argv[1], &prefix, &count, &bytes)) {
    std::fprintf(stderr, "usage: stalled_client PREFIX:COUNT:BYTES\n");
    return 2;
  }
  const auto pid = static_cast<int32_t>(platform::currentProcessId());
  // Made and never read: the server's answers pile up in front of it.
  platform::Handle inbound = platform::createNamedPipeInbound(hlxraw::pipeOf(prefix, pid).c_str());
  hlxraw::Writer server(hlxraw::pipeOf(prefix, 0));
  const uint64_t deadline = platform::monotonicMs() + kConnectMs;
  while (!server.open() && platform::monotonicMs() < deadline) platform::sleepEx(10, false);
  if (!platform::isUsable(inbound) || !server.isOpen()) {
    std::fprintf(stderr, "stalled_client: cannot reach the server of %s\n", prefix.c_str());
    return 1;
  }
  bool ok = server.write(hlxraw::packetLine("system.cndCnct", 0, kSenderSession, 1, 2,
                                            "CPID=i" + std::to_string(pid)));
  const std::string data = "DATA=s" + std::string(static_cast<size_t>(bytes), 'q');
  const std::string request = hlxraw::packetLine("test.echo", 0, kSenderSession, 0, 2, data);
  for (int32_t i = 0; i < count && ok; ++i) ok = server.write(request);
  std::printf("%s\n", ok ? "sent" : "cut off");
  std::fflush(stdout);
  waitForInputToEnd();
  (void)platform::closeHandle(inbound);
  return 0;
}
