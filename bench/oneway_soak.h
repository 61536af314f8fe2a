// The one-way soak of oneway_bench (--soak=SECONDS): this process serves a
// fresh prefix and counts, per sender, the "soak.add" packets that reach
// its facility (which answers none of them); two sender processes (this
// program again, in the role --soak-sender=PREFIX:RATE:SECONDS) connect and
// send one-way 100-byte packets at RATE per second each, paced by the
// clock, never reading anything. Each sender reports how many sends it
// made, how many returned non-zero and its longest send; the soak then
// prints, per sender, what arrived and what was lost without a failed send
// (which must be 0).
//
//   oneway_bench --soak=10 [--rate=20000] [--senders=2]
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "harness.h"
#include "hlxpipe/foundation/HLXWait.h"
#include "hlxpipe/foundation/TProcess.h"
#include "hlxpipe/server/HLXPipeServer.h"
#include "hlxpipe/session/HLXPipeFacility.h"
#include "hlxpipe/device/HLXPipeEndpoint.h"
#include "hlxpipe/device/HLXPipeFile.h"

namespace bench::soak {

// Counts "soak.add" per sending process (the CPID that the named conduit
// stamps on every packet); answers nothing.
class SoakFacility : public HLXPipeFacility {
 public:
  SoakFacility() { registerFunction(TStr("add"), &add); }
  TStr facility() override { return TStr("soak"); }
  static std::map<int32_t, int64_t>& counts() {
    static std::map<int32_t, int64_t> perSender;
    return perSender;
  }

 private:
  static int32_t add(HLXPipeSession*, HLXPipePacket* request, HLXPipePacket*) {
    ++counts()[request->attributeAsInt(TStr("CPID"))];
    return 3;
  }
};

// The sender role: PREFIX:RATE:SECONDS. Prints "SENT pid sent failed maxus".
inline int runSender(const std::string& argument) {
  const size_t second = argument.rfind(':');
  const size_t first = second == std::string::npos ? second : argument.rfind(':', second - 1);
  if (first == std::string::npos) return 2;
  const std::string prefix = argument.substr(0, first);
  const double rate = std::atof(argument.substr(first + 1, second - first - 1).c_str());
  const double seconds = std::atof(argument.substr(second + 1).c_str());
  HLXPipeNamedConduit* client =
      HLXPipeNamedConduit::connect(TStr(serverProgram().c_str()), TStr(prefix.c_str()), kConnectMs);
  if (client == nullptr) return 1;
  const std::string payload(100, 'x');
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(seconds));
  int64_t sent = 0;
  int64_t failed = 0;
  int64_t maxUs = 0;
  for (Clock::time_point now = start; now < end; now = Clock::now()) {
    const double elapsed = std::chrono::duration<double>(now - start).count();
    const auto due = static_cast<int64_t>(elapsed * rate);
    while (sent < due) {
      HLXPipePacket packet(TStr("soak.add"), nullptr, HLXPipe::Asynchronous);
      packet.setAttribute(TStr("DATA"), TStr(payload.c_str()));
      const Clock::time_point before = Clock::now();
      if (client->send(packet, 0) != 0) ++failed;
      maxUs = std::max<int64_t>(
          maxUs,
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before).count());
      ++sent;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("SENT %d %lld %lld %lld\n", client->clientPID(), static_cast<long long>(sent),
              static_cast<long long>(failed), static_cast<long long>(maxUs));
  std::fflush(stdout);
  client->close(true, true, true);
  client->release();
  return 0;
}

struct Report {
  int32_t pid = 0;
  int64_t sent = 0;
  int64_t failed = 0;
  int64_t maxUs = 0;
};

// The soak itself; self is this program's path.
inline int run(const char* self, const Options& options) {
  const double seconds = options.number("--soak", 10);
  const double rate = options.number("--rate", 20000);
  const auto senders = static_cast<int32_t>(options.number("--senders", 2));
  const std::string prefix = freshPrefix("soak");
  auto* facility = new SoakFacility;
  HLXPipeConduit::registerFacility(facility, TStr::null);
  int status = 0;
  {
    HLXPipeServer server(TStr(prefix.c_str()), -1);
    if (server.conduit() == nullptr) {
      std::fprintf(stderr, "oneway_bench: cannot serve %s\n", prefix.c_str());
      status = 1;
    }
    std::vector<std::unique_ptr<HLXPipeReadEndpoint>> outputs;
    const std::string argument = "--soak-sender=" + prefix + ":" + std::to_string(rate) + ":" +
                                 std::to_string(seconds);
    for (int32_t i = 0; i < senders && status == 0; ++i) {
      TProcess child{TStr(self), TStr(argument.c_str())};
      if (child.execute(false, true) != -1) {
        status = 1;
        break;
      }
      outputs.push_back(std::make_unique<HLXPipeReadEndpoint>(
          HLXPipeFileFromFD(child.fromDescriptor("stdout"), 17)));
    }
    std::vector<Report> reports;
    // Serves until every sender has reported (bounded: the soak and a
    // minute), then a moment longer for what is still on its way.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds + 60));
    while (status == 0 && static_cast<int32_t>(reports.size()) < senders &&
           std::chrono::steady_clock::now() < deadline) {
      server.poll();
      for (auto& output : outputs) {
        while (output->canReadLine()) {
          const std::string line = output->readLine().data();
          Report r;
          long long sent = 0, failed = 0, maxUs = 0;
          if (std::sscanf(line.c_str(), "SENT %d %lld %lld %lld", &r.pid, &sent, &failed, &maxUs) == 4) {
            r.sent = sent;
            r.failed = failed;
            r.maxUs = maxUs;
            reports.push_back(r);
          }
        }
      }
      HLXSleep(10, true);
    }
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < settle) {
      server.poll();
      HLXSleep(10, true);
    }
    for (const Report& r : reports) {
      const int64_t counted = SoakFacility::counts()[r.pid];
      const int64_t lost = r.sent - r.failed - counted;
      std::printf(
          "NOTE|soak %.0f s at %.0f/s: sender %d sent %lld, %lld sends failed, %lld counted, "
          "%lld lost without a failed send, longest send %lld us\n",
          seconds, rate, r.pid, static_cast<long long>(r.sent), static_cast<long long>(r.failed),
          static_cast<long long>(counted), static_cast<long long>(lost),
          static_cast<long long>(r.maxUs));
      if (lost != 0 || r.failed != 0) status = 1;
    }
    if (static_cast<int32_t>(reports.size()) < senders) {
      std::printf("NOTE|soak: %d of %d senders reported\n", static_cast<int32_t>(reports.size()),
                  senders);
      status = 1;
    }
    for (auto& output : outputs) output->close();
  }
  HLXPipeConduit::unregisterFacility(TStr("soak"));
  facility->release();
  return status;
}

}  // namespace bench::soak
