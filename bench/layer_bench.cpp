// layer_bench: the round trip of the C++ layer (hx::Client::call to an
// hx::Server handler) against the same round trip written on the layer
// underneath (a synchronous HLXPipeConduit::send to an HLXPipeFacility
// function): the same server thread, the same connection, requests of the
// same length with the same two integers, answers of the same one. Within
// each block short runs of the two alternate (which goes first alternates
// too), so that a change in the machine's load meets both alike; the
// median block of each is compared.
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

constexpr int32_t kRun = 50;  // calls of one kind before the other kind's turn

// "under.add": as long as the layer's "bench.add", so both lines are alike.
class RawAdd : public HLXPipeFacility {
 public:
  RawAdd() {
    registerFunction("add", [](HLXPipeSession*, HLXPipePacket* request, HLXPipePacket* response) {
      response->setAttribute("SUM", request->attributeAsInt("A") + request->attributeAsInt("B"));
      return int32_t{0};
    });
  }
  TStr facility() override { return "under"; }
};

double medianUs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t calls = std::max(argc > 1 ? std::atoi(argv[1]) : 5000, 1);
  const int32_t blocks = std::max(argc > 2 ? std::atoi(argv[2]) : 7, 1);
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
    hx::Client client(prefix, {.auto_start = false, .connect_timeout = 5000ms});
    // One process has one client pipe per prefix: the raw requests go over
    // the layer's own conduit.
    HLXPipeConduit* conduit = client.conduit();
    const auto layerRun = [&](int32_t first, int32_t count) {
      const Clock::time_point start = Clock::now();
      for (int32_t i = first; i < first + count; ++i) {
        check += client.call("bench.add", {{"A", i}, {"B", 1}}, 5000ms).get<int32_t>("SUM");
      }
      return Clock::now() - start;
    };
    const auto rawRun = [&](int32_t first, int32_t count) {
      const Clock::time_point start = Clock::now();
      for (int32_t i = first; i < first + count; ++i) {
        HLXPipePacket request("under", "add", nullptr, HLXPipe::Synchronous);
        request.setAttribute("A", i);
        request.setAttribute("B", 1);
        HLXPipePacket reply;
        if (conduit->send(request, reply, 0) != 0 || reply.attributeAsInt("RSCD") != 0) {
          std::fprintf(stderr, "layer_bench: a request underneath got no answer\n");
          std::_Exit(1);
        }
        check -= reply.attributeAsInt("SUM");
      }
      return Clock::now() - start;
    };
    (void)layerRun(0, kRun);  // both paths warm before the first block
    (void)rawRun(0, kRun);
    for (int32_t b = 0; b < blocks; ++b) {
      Clock::duration layer{}, under{};
      for (int32_t first = 0, turn = 0; first < calls; first += kRun, ++turn) {
        const int32_t count = std::min(kRun, calls - first);
        if (turn % 2 == 0) {
          layer += layerRun(first, count);
          under += rawRun(first, count);
        } else {
          under += rawRun(first, count);
          layer += layerRun(first, count);
        }
      }
      layerUs.push_back(std::chrono::duration<double, std::micro>(layer).count() / calls);
      rawUs.push_back(std::chrono::duration<double, std::micro>(under).count() / calls);
    }
  }
  server.stop();
  serving.join();
  HLXPipeConduit::unregisterFacility("under");
  raw->release();
  const double layer = medianUs(layerUs);
  const double under = medianUs(rawUs);
  std::printf("round trip, median of %d blocks of %d calls: layer %.2f us, underneath %.2f us, "
              "ratio %.3f%s\n",
              blocks, calls, layer, under, layer / under, check == 0 ? "" : " (ANSWERS DIFFER)");
  return check == 0 ? 0 : 1;
}
