// layer_server: a server written on the C++ layer, for the layer's tests.
//   layer_server PREFIX   serves the named pipes of PREFIX (a client's
//                         connect starts it so) until idle for 3 s
//   layer_server          serves its parent on the standard streams
// Handlers: math.add (A+B), test.echo (the request's values back),
// test.fail (throws hx::Error(CODE, TEXT)), test.throw (a std::runtime_error),
// test.wrong (asks a string for an integer), test.sleep (waits MS ms, then
// answers TAG), log.line (one-way, counted), log.count (COUNT), test.pid.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "hlxpipe/hlxpipe.hpp"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"

namespace hx = hlxpipe;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  try {
    hx::Server server = argc == 2 ? hx::Server(argv[1], {.detach_standard_streams = true})
                                  : hx::Server::on_standard_streams();
    int32_t lines = 0;  // handlers run on this thread only
    server.handle("math.add", [](const hx::Request& r) {
      return hx::Reply{{"SUM", r.get<int32_t>("A") + r.get<int32_t>("B")}};
    });
    server.handle("test.echo", [](const hx::Request& r) { return hx::Reply(r.values()); });
    server.handle("test.fail", [](const hx::Request& r) -> hx::Reply {
      throw hx::Error(r.get<int32_t>("CODE"), r.get<std::string>("TEXT"));
    });
    server.handle("test.throw", [](const hx::Request&) -> hx::Reply {
      throw std::runtime_error("plain failure");
    });
    server.handle("test.wrong", [](const hx::Request& r) {
      return hx::Reply{{"N", r.get<int32_t>("S")}};
    });
    server.handle("test.sleep", [](const hx::Request& r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(r.get<int32_t>("MS")));
      return hx::Reply{{"TAG", r.get<int32_t>("TAG")}};
    });
    server.handle("log.line", [&lines](const hx::Request& r) {
      if (r.get<std::string>("TEXT") == "throw") throw std::runtime_error("a one-way failure");
      ++lines;
    });
    server.handle("log.count", [&lines](const hx::Request&) { return hx::Reply{{"COUNT", lines}}; });
    server.handle("test.pid", [](const hx::Request&) {
      return hx::Reply{{"PID", HLXPipeNamedConduit::clientPID()}};
    });
    server.run_until_idle(3s);
    return 0;
  } catch (const hx::Error& error) {
    std::fprintf(stderr, "layer_server: %s (%d)\n", error.what(), static_cast<int>(error.code()));
    return 1;
  }
}
