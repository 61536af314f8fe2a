// getting_started_client: calls the greeter of getting_started_server.
//
//   getting_started_client PREFIX [SERVER_PROGRAM]
//
// Connects to the server of PREFIX; when none runs, the connect starts
// SERVER_PROGRAM (by default getting_started_server next to this program)
// with PREFIX as its argument. It then calls greeter.hello and
// greeter.stats and prints their answers. Exits 0 when both were answered.
#include <iostream>

#include "hlxpipe/hlxpipe.hpp"

namespace hx = hlxpipe;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  // Checks the arguments, and prints what a call throws (no server, no
  // answer in time, an error answer) as one line.
  return hx::run_main(argc, argv, "PREFIX [SERVER_PROGRAM]", [&] {
    const std::string program =
        argc == 3 ? argv[2] : hx::program_beside(argv[0], "getting_started_server");
    hx::Client client(argv[1], {.server_program = program, .connect_timeout = 10s});
    const hx::Reply hello = client.call("greeter.hello", {{"NAME", "world"}});
    std::cout << "greeter.hello: " << hello.get<std::string>("REPL") << "\n";
    // A reply prints as its values: CALLS=1 NAMES=world SERVER={PID=... VERSION=...}
    std::cout << "greeter.stats: " << client.call("greeter.stats") << "\n";
  });  // the client's destructor says goodbye to the server
}
