// One-way asynchronous packets as a continuous stream: 100-byte bench.count
// packets sent without a pause for the measuring time over the named-pipe
// and the anonymous conduit, the stream ended by one synchronous
// bench.total whose answer shows that every packet was taken (a sender that
// outruns its reader waits for room: nothing is dropped); next to the same
// stream of raw one-write-per-message lines to a sink over a Unix socket
// (resp. a pipe), and ZeroMQ PUSH/PULL over ipc:// when libzmq was found,
// whose PULL child counts what arrived, in the same run. Rates are in
// millions of messages per second (higher is better); the receiver's CPU
// time per message (the serving process, summed over its threads; lower is
// better) is given beside them. Unpinned, then with this process and every
// receiver on one CPU.
//
//   oneway_bench [--rounds=3] [--seconds=0.4] [--bytes=100] [--no-pin]
//                [--pin-only] [--cpu=N] [--only=named|anonymous]
//   oneway_bench --soak=SECONDS [--rate=20000] [--senders=2]
//
// --only measures the library alone on one conduit (no baseline, no other
// child), for a profiler or strace run: it prints the rate per round and,
// for the named conduit where the system shows it, the server's CPU time
// per packet.
//
// --soak runs paced one-way senders against a counting server for a while
// and reports what arrived (oneway_soak.h).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "baseline.h"
#include "client.h"
#include "harness.h"
#include "oneway_soak.h"

namespace {

using bench::Figure;
using bench::raw::Link;

constexpr const char* kUsage =
    "usage: oneway_bench [--rounds=3] [--seconds=0.4] [--bytes=100] [--no-pin] [--pin-only]\n"
    "                    [--cpu=N] [--only=named|anonymous]\n"
    "       oneway_bench --soak=SECONDS [--rate=20000] [--senders=2]\n"
    "A continuous stream of one-way asynchronous packets against raw writes and ZeroMQ\n"
    "PUSH/PULL: rate and receiver CPU per message, unpinned and on one CPU.\n"
    "--only measures one conduit of the library alone, for profiling.\n"
    "--soak sends paced one-way packets from several processes and counts what arrived.\n";

// One stream: its rate in M/s and the receiver's CPU time per message in
// microseconds (negative where it could not be taken); rate <= 0 when the
// stream failed.
struct Stream {
  double rate = -1;
  double cpuUs = -1;
};

// Runs send (which gives the number of messages it sent, 0 on failure) and
// takes the receiver's CPU time around it.
template <typename Send>
Stream measureStream(int32_t receiverPid, double seconds, Send send) {
  Stream result;
  const double cpuBefore = bench::cpuNanoseconds(receiverPid);
  const bench::Clock::time_point start = bench::Clock::now();
  const int64_t sent = send(seconds);
  const double elapsed = bench::secondsSince(start);
  const double cpuAfter = bench::cpuNanoseconds(receiverPid);
  if (sent <= 0 || elapsed <= 0) return result;
  result.rate = static_cast<double>(sent) / elapsed / 1e6;
  if (cpuBefore >= 0 && cpuAfter >= cpuBefore) {
    result.cpuUs = (cpuAfter - cpuBefore) / 1000.0 / static_cast<double>(sent);
  }
  return result;
}

// Sends async packets on a session or conduit without a pause for at least
// seconds, then a closing total whose answer must count every packet sent
// so far (expected). One packet is built and sent again and again, as the
// baselines send one buffer. The number sent; 0 when a send failed or a
// packet went missing.
template <typename Send>
int64_t conduitStream(Send send, const std::string& payload, double seconds, int32_t& expected) {
  HLXPipePacket packet(TStr("bench.count"), nullptr, HLXPipe::Asynchronous);
  packet.setAttribute(TStr("DATA"), TStr(payload.c_str()));
  const bench::Clock::time_point start = bench::Clock::now();
  int64_t sent = 0;
  bool failed = false;
  do {
    for (int32_t i = 0; i < 256; ++i) failed = send(&packet, nullptr) != 0 || failed;
    sent += 256;
  } while (bench::secondsSince(start) < seconds);
  expected += static_cast<int32_t>(sent);
  HLXPipePacket total(TStr("bench.total"), nullptr, HLXPipe::Synchronous);
  HLXPipePacket reply;
  const bool counted = send(&total, &reply) == 0 && reply.attributeAsInt(TStr("COUNT")) == expected;
  return failed || !counted ? 0 : sent;
}

// The same stream of raw lines, ended by "done", which the sink answers
// with "ok" once it has read everything before it.
int64_t rawStream(bench::raw::Peer* peer, const std::string& line, double seconds) {
  const bench::Clock::time_point start = bench::Clock::now();
  int64_t sent = 0;
  do {
    for (int32_t i = 0; i < 256; ++i) {
      if (!bench::raw::sendAll(peer, line.data(), line.size())) return 0;
    }
    sent += 256;
  } while (bench::secondsSince(start) < seconds);
  char ok[3];
  return bench::raw::sendAll(peer, "done\n", 5) && bench::raw::recvExactly(peer, ok, sizeof ok) ? sent : 0;
}

// The library alone on one conduit, round by round; with the serving
// process's id, also its CPU time per packet (the cost of a line on the
// receiving side).
template <typename Send>
int32_t measureAlone(const char* what, Send send, const std::string& payload,
                     const bench::Options& options, int32_t serverPid) {
  int32_t count = 0;
  int64_t all = 0;
  for (int32_t round = 0; round < options.rounds(); ++round) {
    int64_t sent = 0;
    const Stream hlx = measureStream(serverPid, options.seconds(), [&](double s) {
      sent = conduitStream(send, payload, s, count);
      return sent;
    });
    if (hlx.rate <= 0) return 1;
    all += sent;
    std::printf("NOTE|%s one-way stream round %d: %.4g M/s, receiver CPU %.3g us per packet\n", what,
                round + 1, hlx.rate, hlx.cpuUs);
    std::fflush(stdout);
  }
  // For counts per packet (syscalls, switches) taken over the whole run.
  std::printf("NOTE|%s one-way stream: %lld packets in all\n", what, static_cast<long long>(all));
  return 0;
}

struct Setup {
  const char* self;
  std::string payload;
  std::string line;  // a raw line as long as the packet's
  uint32_t lineBytes;
  int32_t rounds;
  double seconds;
};

// Adds the rate and the receiver CPU of one pair of streams to the figures.
void addPair(Figure& rate, Figure& cpu, const Stream& hlx, const Stream& base) {
  if (hlx.rate > 0 && base.rate > 0) rate.add(hlx.rate, base.rate);
  if (hlx.cpuUs > 0 && base.cpuUs > 0) cpu.add(hlx.cpuUs, base.cpuUs);
}

void measureMode(const Setup& s, const std::string& mode) {
  bench::NamedClient named;
  bench::AnonymousClient anonymous;
  bench::raw::Peer* socketSink = bench::raw::startPeer(s.self, Link::Socket, 0);
  bench::raw::Peer* pipeSink = bench::raw::startPeer(s.self, Link::Pipe, 0);
#ifdef HLXBENCH_HAVE_ZMQ
  bench::zmq::Sink* zmqSink = bench::zmq::startSink(s.self);
  if (zmqSink == nullptr) bench::note("ZeroMQ: %s", "cannot start the PULL child; that comparison is skipped");
#else
  bench::note("ZeroMQ: %s", "libzmq was not found when this was built; that comparison is skipped");
#endif
  if (!named.ready()) bench::note("named (%s): cannot start the server", mode);
  if (!anonymous.ready()) bench::note("anonymous (%s): cannot start the child", mode);
  const std::string size = std::to_string(s.payload.size()) + " B, " + mode;
  const std::string bytes = std::to_string(s.lineBytes) + " B";
  Figure namedVsZmq("named one-way stream " + size, "M/s", "ZeroMQ PUSH/PULL ipc stream " + bytes);
  Figure namedCpuVsZmq("named one-way receiver CPU per packet " + size, "us", "ZeroMQ PULL receiver " + bytes);
  Figure namedVsRaw("named one-way stream " + size, "M/s", "raw one write per message, socket " + bytes);
  Figure namedCpuVsRaw("named one-way receiver CPU per packet " + size, "us", "raw socket sink " + bytes);
  Figure anonVsRaw("anonymous one-way stream " + size, "M/s", "raw one write per message, pipe " + bytes);
  Figure anonCpuVsRaw("anonymous one-way receiver CPU per packet " + size, "us", "raw pipe sink " + bytes);
  int32_t namedCount = 0;
  int32_t anonCount = 0;
  const auto namedSend = [&](HLXPipePacket* p, HLXPipePacket* r) { return named.conduit()->send(p, r, 0); };
  const auto anonSend = [&](HLXPipePacket* p, HLXPipePacket* r) {
    return r == nullptr ? anonymous.session()->send(p) : anonymous.session()->send(p, r);
  };
  // The first answer of the anonymous child binds its session.
  if (anonymous.ready()) (void)conduitStream(anonSend, s.payload, 0, anonCount);
  for (int32_t round = 0; round < s.rounds; ++round) {
    if (named.ready()) {
      const Stream hlx = measureStream(named.serverPid(), s.seconds,
                                       [&](double t) { return conduitStream(namedSend, s.payload, t, namedCount); });
#ifdef HLXBENCH_HAVE_ZMQ
      if (zmqSink != nullptr) {
        const Stream zmq = measureStream(bench::zmq::sinkPid(zmqSink), s.seconds, [&](double t) {
          int64_t sent = 0;
          return bench::zmq::stream(zmqSink, s.lineBytes, t, &sent) ? sent : 0;
        });
        addPair(namedVsZmq, namedCpuVsZmq, hlx, zmq);
      }
#endif
      if (socketSink != nullptr) {
        const Stream raw = measureStream(bench::raw::peerPid(socketSink), s.seconds,
                                         [&](double t) { return rawStream(socketSink, s.line, t); });
        addPair(namedVsRaw, namedCpuVsRaw, hlx, raw);
      }
    }
    if (anonymous.ready() && pipeSink != nullptr) {
      const Stream hlx = measureStream(anonymous.childPid(), s.seconds,
                                       [&](double t) { return conduitStream(anonSend, s.payload, t, anonCount); });
      const Stream raw = measureStream(bench::raw::peerPid(pipeSink), s.seconds,
                                       [&](double t) { return rawStream(pipeSink, s.line, t); });
      addPair(anonVsRaw, anonCpuVsRaw, hlx, raw);
    }
  }
#ifdef HLXBENCH_HAVE_ZMQ
  namedVsZmq.print();
  namedCpuVsZmq.print();
  bench::zmq::stopSink(zmqSink);
#endif
  namedVsRaw.print();
  namedCpuVsRaw.print();
  anonVsRaw.print();
  anonCpuVsRaw.print();
  bench::raw::stopPeer(socketSink);
  bench::raw::stopPeer(pipeSink);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  int status = 0;
  if (bench::raw::runRole(argc, argv, &status)) return status;
#ifdef HLXBENCH_HAVE_ZMQ
  if (bench::zmq::runRole(argc, argv, &status)) return status;
#endif
  HLXBase::setLogLevel(HLXLogLevel::Error);
  const bench::Options options(argc, argv);
  if (options.has("--soak-sender")) return bench::soak::runSender(options.text("--soak-sender", ""));
  if (options.has("--soak")) return bench::soak::run(argv[0], options);
  Setup s;
  s.self = argv[0];
  s.payload.assign(static_cast<std::size_t>(options.number("--bytes", 100)), 'x');
  s.rounds = options.rounds();
  s.seconds = options.seconds();
  HLXPipePacket sample(TStr("bench.count"), nullptr, HLXPipe::Asynchronous);
  sample.setAttribute(TStr("DATA"), TStr(s.payload.c_str()));
  s.lineBytes = bench::lineBytes(sample);
  s.line.assign(s.lineBytes - 1, 'x');
  s.line += '\n';

  const std::string only = options.text("--only", "");
  if (only == "named") {
    bench::NamedClient alone;
    if (!alone.ready()) return 1;
    return measureAlone("named", [&](HLXPipePacket* p, HLXPipePacket* r) { return alone.conduit()->send(p, r, 0); },
                        s.payload, options, alone.serverPid());
  }
  if (only == "anonymous") {
    bench::AnonymousClient alone;
    if (!alone.ready()) return 1;
    return measureAlone("anonymous", [&](HLXPipePacket* p, HLXPipePacket* r) {
      return r == nullptr ? alone.session()->send(p) : alone.session()->send(p, r);
    }, s.payload, options, alone.childPid());
  }
  if (!only.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!options.has("--pin-only")) measureMode(s, "unpinned");
  if (options.has("--no-pin")) return 0;
  if (!bench::raw::pinToCpu(static_cast<int32_t>(options.number("--cpu", -1)))) {
    bench::note("pinned: %s", "cannot pin this process to one CPU; skipped");
    return 0;
  }
  measureMode(s, "on one CPU " + std::to_string(bench::raw::pinnedCpu()));
  (void)bench::raw::unpin();
  return 0;
}
