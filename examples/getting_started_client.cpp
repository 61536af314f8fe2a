// getting_started_client: calls the greeter of getting_started_server.
//
//   getting_started_client PREFIX [SERVER_PROGRAM]
//
// Connects to the server of PREFIX; when none runs, the connect starts
// SERVER_PROGRAM (by default getting_started_server next to this program)
// with PREFIX as its argument. It then calls greeter.hello and
// greeter.stats and prints their answers. Exits 0 when both were answered.
#include <cstdio>
#include <string>

#include "hlxpipe/hlxpipe.hpp"

namespace hx = hlxpipe;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s PREFIX [SERVER_PROGRAM]\n", argv[0]);
    return 2;
  }
  const std::string self = argv[0];
  const std::string beside = self.substr(0, self.find_last_of("/\\") + 1) + "getting_started_server";
  std::printf("hlxpipe %s\n", HLXPipeVersion());
  try {
    hx::Client client(argv[1], {.server_program = argc == 3 ? argv[2] : beside, .auto_start = true,
                                .connect_timeout = 10s, .reply_timeout = 5s});
    const hx::Reply hello = client.call("greeter.hello", {{"NAME", "world"}});
    std::printf("greeter.hello: %s\n", hello.get<std::string>("REPL").c_str());
    const hx::Reply stats = client.call("greeter.stats");
    std::string names;
    for (const std::string& name : stats.get<hx::StringList>("NAMES")) names += (names.empty() ? "" : ",") + name;
    const hx::Dict about = stats.get<hx::Dict>("SERVER");
    std::printf("greeter.stats: CALLS=%d NAMES=%s SERVER: VERSION=%s PID=%d\n", stats.get<int32_t>("CALLS"),
                names.c_str(), about.get<std::string>("VERSION").c_str(), about.get<int32_t>("PID"));
    return 0;  // the client's destructor says goodbye to the server
  } catch (const hx::Error& e) {
    std::fprintf(stderr, "getting_started_client: %s (code %d)\n", e.what(), e.code());
    return 1;
  }
}
