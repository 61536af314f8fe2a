// layer_bench: the round trip of the C++ layer (hx::Client::call to an
// hx::Server handler) against the same round trip written on the layer
// underneath (a synchronous HLXPipeConduit::send to an HLXPipeFacility
// function), both over one connection to one server thread. Blocks of
// the two alternate, and the median block of each is compared.
//   layer_bench [CALLS_PER_BLOCK [BLOCKS]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "hlxpipe/hlxpipe.h"
#include "hlxpipe/hlxpipe.hpp"

namespace hx = hlxpipe;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class RawAdd : public HLXPipeFacility {
 public:
  RawAdd() {
    registerFunction("add", [](HLXPipeSession*, HLXPipePacket* request, HLXPipePacket* response) {
      response->setAttribute("SUM", request->attributeAsInt("A") + request->attributeAsInt("B"));
      return int32_t{0};
    });
  }
  TStr facility() override { return "rawbench"; }
};

double medianUs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t calls = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int32_t blocks = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::string prefix = std::string(HLXPipeNamedConduit::defaultPipePrefix("layer_bench").view());
  auto* raw = new RawAdd;
  HLXPipeConduit::registerFacility(raw, TStr::null);
  hx::Server server(prefix);
  server.handle("bench.add", [](const hx::Request& r) {
    return hx::Reply{{"SUM", r.get<int32_t>("A") + r.get<int32_t>("B")}};
  });
  std::thread serving([&] { server.run(); });
  std::vector<double> layerUs, rawUs;
  int64_t check = 0;
  {
    hx::Client client(prefix, {.server_program = "", .auto_start = false, .connect_timeout = 5000ms,
                               .reply_timeout = 5000ms});
    // One process has one client pipe per prefix: the raw requests go over
    // the layer's own conduit.
    HLXPipeConduit* conduit = client.conduit();
    for (int32_t b = 0; b < blocks; ++b) {
      Clock::time_point start = Clock::now();
      for (int32_t i = 0; i < calls; ++i) {
        check += client.call("bench.add", {{"A", i}, {"B", 1}}, 5000ms).get<int32_t>("SUM");
      }
      layerUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls);
      start = Clock::now();
      for (int32_t i = 0; i < calls; ++i) {
        HLXPipePacket request("rawbench", "add", nullptr, HLXPipe::Synchronous);
        request.setAttribute("A", i);
        request.setAttribute("B", 1);
        HLXPipePacket reply;
        if (conduit->send(request, reply, 0) != 0 || reply.attributeAsInt("RSCD") != 0) {
          std::fprintf(stderr, "layer_bench: a request underneath got no answer\n");
          std::_Exit(1);
        }
        check -= reply.attributeAsInt("SUM");
      }
      rawUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls);
    }
  }
  server.stop();
  serving.join();
  HLXPipeConduit::unregisterFacility("rawbench");
  raw->release();
  const double layer = medianUs(layerUs);
  const double under = medianUs(rawUs);
  std::printf("round trip, median of %d blocks of %d calls: layer %.2f us, underneath %.2f us, "
              "ratio %.3f%s\n",
              blocks, calls, layer, under, layer / under, check == 0 ? "" : " (ANSWERS DIFFER)");
  return check == 0 ? 0 : 1;
}
