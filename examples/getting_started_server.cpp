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
#include "hlxpipe/hlxpipe.hpp"

namespace hx = hlxpipe;

int main(int argc, char** argv) {
  // Checks the arguments, and prints what the server throws (it cannot
  // serve the prefix, for instance) as one line.
  return hx::run_main(argc, argv, "PREFIX", [&] {
    // A server that a client starts must not hold the client's output open;
    // `hlxpipe monitor PREFIX` may watch the traffic.
    hx::Server server(argv[1], {.detach_standard_streams = true, .allow_monitor = true});
    hx::StringList names;  // handlers run on the thread that runs the server
    server.handle("greeter.hello", [&names](const hx::Request& r) {  // keeps the name, greets it
      return hx::Reply{{"REPL", "hello " + names.emplace_back(r.get<std::string>("NAME"))}};
    });
    server.handle("greeter.stats", [&names](const hx::Request&) {
      const hx::Dict about{{"VERSION", HLXPipeVersion()}, {"PID", hx::process_id()}};
      return hx::Reply{{"CALLS", static_cast<int32_t>(names.size())}, {"NAMES", names}, {"SERVER", about}};
    });
    server.run_until_idle(std::chrono::seconds(2));  // SIGTERM and SIGINT end it cleanly too
  });
}
