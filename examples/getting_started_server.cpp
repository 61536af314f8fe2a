// getting_started_server: the smallest useful hlxpipe server. It serves the
// facility "greeter" on the named pipes of a prefix:
//   greeter.hello  NAME=...  answers REPL="hello NAME"
//   greeter.stats            answers typed values: CALLS (an integer),
//                            NAMES (a string list) and SERVER (a dictionary)
// and ends two seconds after its last client has gone.
//
//   getting_started_server PREFIX
//
// A client that finds no server on the prefix starts this program itself,
// with the prefix as its one argument (see getting_started_client.cpp).
#include <cstdio>

#include "hlxpipe/hlxpipe.hpp"

namespace hx = hlxpipe;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PREFIX\n", argv[0]);
    return 2;
  }
  try {
    // A server that a client starts must not hold the client's output open;
    // `hlxpipe monitor PREFIX` may watch the traffic.
    hx::Server server(argv[1], {.detach_standard_streams = true, .allow_monitor = true});
    hx::StringList names;  // handlers run on the thread that runs the server
    server.handle("greeter.hello", [&names](const hx::Request& r) {
      names.push_back(r.get<std::string>("NAME"));
      return hx::Reply{{"REPL", "hello " + names.back()}};
    });
    server.handle("greeter.stats", [&names](const hx::Request&) {
      const hx::Dict about{{"VERSION", HLXPipeVersion()}, {"PID", hx::process_id()}};
      return hx::Reply{{"CALLS", static_cast<int32_t>(names.size())}, {"NAMES", names}, {"SERVER", about}};
    });
    server.run_until_idle(2s);  // SIGTERM and SIGINT end it cleanly too
    return 0;
  } catch (const hx::Error& e) {
    std::fprintf(stderr, "getting_started_server: %s\n", e.what());
    return 1;
  }
}
