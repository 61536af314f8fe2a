// One-way asynchronous packets: batches of 100-byte bench.count packets
// over the named-pipe and the anonymous conduit, each batch closed by one
// synchronous bench.total whose answer shows every packet was taken; next
// to raw one-write-per-message batches to a sink over a Unix socket (resp.
// a pipe), and ZeroMQ PUSH/PULL over ipc:// when libzmq was found, in the
// same run. Figures are in millions of messages per second (higher is better).
//
//   oneway_bench [--rounds=3] [--seconds=0.4] [--bytes=100] [--batch=1000]
//                [--only=named|anonymous]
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

// Messages per second (in millions) from microseconds per batch.
double rate(double microsPerBatch, int32_t batch) {
  return microsPerBatch > 0 ? batch / microsPerBatch : -1;
}

// Sends batch async packets and a closing total on a session or conduit.
template <typename Send>
bool conduitBatch(Send send, const std::string& payload, int32_t batch, int32_t& expected) {
  for (int32_t i = 0; i < batch; ++i) {
    HLXPipePacket packet(TStr("bench.count"), nullptr, HLXPipe::Asynchronous);
    packet.setAttribute(TStr("DATA"), TStr(payload.c_str()));
    (void)send(&packet, nullptr);
  }
  expected += batch;
  HLXPipePacket total(TStr("bench.total"), nullptr, HLXPipe::Synchronous);
  HLXPipePacket reply;
  return send(&total, &reply) == 0 && reply.attributeAsInt(TStr("COUNT")) == expected;
}

bool rawBatch(bench::raw::Peer* peer, const std::string& line, int32_t batch) {
  for (int32_t i = 0; i < batch; ++i) {
    if (!bench::raw::sendAll(peer, line.data(), line.size())) return false;
  }
  char ok[3];
  return bench::raw::sendAll(peer, "done\n", 5) && bench::raw::recvExactly(peer, ok, sizeof ok);
}

constexpr const char* kUsage =
    "usage: oneway_bench [--rounds=3] [--seconds=0.4] [--bytes=100] [--batch=1000]\n"
    "                    [--only=named|anonymous]\n"
    "       oneway_bench --soak=SECONDS [--rate=20000] [--senders=2]\n"
    "One-way asynchronous packets per second against raw writes and ZeroMQ PUSH/PULL.\n"
    "--only measures one conduit of the library alone, for profiling.\n"
    "--soak sends paced one-way packets from several processes and counts what arrived.\n";

// The CPU time the threads of process pid have run so far, in nanoseconds
// (the sum of their scheduler statistics); -1 where the system shows none.
// Threads that have ended are not counted: the server's poll thread, which
// does the work, lives as long as the server.
double cpuNanoseconds(int32_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  if (pid <= 0 || !std::filesystem::is_directory(tasks, error)) return -1;
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream stat(task.path() / "schedstat");
    double ran = 0;
    if (stat >> ran) total += ran;
  }
  return total;
}

// The library alone on one conduit, round by round; with the serving
// process's id, also its CPU time per packet (the cost of a line on the
// receiving side).
template <typename Send>
int32_t measureAlone(const char* what, Send send, const std::string& payload, int32_t batch,
                     const bench::Options& options, int32_t serverPid = 0) {
  const double cpuBefore = cpuNanoseconds(serverPid);
  int32_t count = 0;
  for (int32_t round = 0; round < options.rounds(); ++round) {
    const double hlx = rate(bench::microsPerCall(options.seconds(), [&] { return conduitBatch(send, payload, batch, count); }, 2), batch);
    if (hlx <= 0) return 1;
    std::printf("NOTE|%s one-way async round %d: %.4g M/s\n", what, round + 1, hlx);
    std::fflush(stdout);
  }
  // For counts per packet (syscalls, switches) taken over the whole run.
  std::printf("NOTE|%s one-way async: %d packets in all\n", what, count);
  const double cpuAfter = cpuNanoseconds(serverPid);
  if (cpuBefore >= 0 && cpuAfter >= cpuBefore && count > 0) {
    std::printf("NOTE|%s one-way async: server CPU %.3g us per packet\n", what,
                (cpuAfter - cpuBefore) / 1000.0 / count);
  }
  return 0;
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
  const std::string payload(static_cast<std::size_t>(options.number("--bytes", 100)), 'x');
  const auto batch = static_cast<int32_t>(options.number("--batch", 1000));
  const double seconds = options.seconds();

  HLXPipePacket sample(TStr("bench.count"), nullptr, HLXPipe::Asynchronous);
  sample.setAttribute(TStr("DATA"), TStr(payload.c_str()));
  const uint32_t lineBytes = bench::lineBytes(sample);
  std::string line(lineBytes - 1, 'x');
  line += '\n';

  const std::string only = options.text("--only", "");
  if (only == "named") {
    bench::NamedClient alone;
    if (!alone.ready()) return 1;
    return measureAlone("named", [&](HLXPipePacket* p, HLXPipePacket* r) { return alone.conduit()->send(p, r, 0); },
                        payload, batch, options, alone.serverPid());
  }
  if (only == "anonymous") {
    bench::AnonymousClient alone;
    if (!alone.ready()) return 1;
    return measureAlone("anonymous", [&](HLXPipePacket* p, HLXPipePacket* r) {
      return r == nullptr ? alone.session()->send(p) : alone.session()->send(p, r);
    }, payload, batch, options);
  }
  if (!only.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  bench::NamedClient named;
  bench::AnonymousClient anonymous;
  bench::raw::Peer* socketSink = bench::raw::startPeer(argv[0], Link::Socket, 0);
  bench::raw::Peer* pipeSink = bench::raw::startPeer(argv[0], Link::Pipe, 0);
#ifdef HLXBENCH_HAVE_ZMQ
  bench::zmq::Sink* zmqSink = bench::zmq::startSink(argv[0]);
  if (zmqSink == nullptr) bench::note("ZeroMQ: %s", "cannot start the PULL child; that comparison is skipped");
#else
  bench::note("ZeroMQ: %s", "libzmq was not found when this was built; that comparison is skipped");
#endif
  const std::string size = std::to_string(payload.size()) + " B";
  Figure namedVsRaw("named one-way async " + size, "M/s", "raw one write per message " + std::to_string(lineBytes) + " B, socket");
  Figure namedVsZmq("named one-way async " + size, "M/s", "ZeroMQ PUSH/PULL ipc " + std::to_string(lineBytes) + " B");
  Figure anonVsRaw("anonymous one-way async " + size, "M/s", "raw one write per message " + std::to_string(lineBytes) + " B, pipe");
  int32_t namedCount = 0;
  int32_t anonCount = 0;
  const auto namedSend = [&](HLXPipePacket* p, HLXPipePacket* r) { return named.conduit()->send(p, r, 0); };
  const auto anonSend = [&](HLXPipePacket* p, HLXPipePacket* r) {
    return r == nullptr ? anonymous.session()->send(p) : anonymous.session()->send(p, r);
  };
  // The first answer of the anonymous child binds its session.
  if (anonymous.ready()) (void)conduitBatch(anonSend, payload, 0, anonCount);
  for (int32_t round = 0; round < options.rounds(); ++round) {
    if (named.ready() && socketSink != nullptr) {
      const double hlx = rate(bench::microsPerCall(seconds, [&] { return conduitBatch(namedSend, payload, batch, namedCount); }, 2), batch);
      const double raw = rate(bench::microsPerCall(seconds, [&] { return rawBatch(socketSink, line, batch); }, 2), batch);
      if (hlx > 0 && raw > 0) namedVsRaw.add(hlx, raw);
#ifdef HLXBENCH_HAVE_ZMQ
      if (zmqSink != nullptr) {
        const double zmq = rate(bench::microsPerCall(seconds, [&] { return bench::zmq::sendBatch(zmqSink, lineBytes, batch); }, 2), batch);
        if (hlx > 0 && zmq > 0) namedVsZmq.add(hlx, zmq);
      }
#endif
    }
    if (anonymous.ready() && pipeSink != nullptr) {
      const double hlx = rate(bench::microsPerCall(seconds, [&] { return conduitBatch(anonSend, payload, batch, anonCount); }, 2), batch);
      const double raw = rate(bench::microsPerCall(seconds, [&] { return rawBatch(pipeSink, line, batch); }, 2), batch);
      if (hlx > 0 && raw > 0) anonVsRaw.add(hlx, raw);
    }
  }
  namedVsZmq.print();
  namedVsRaw.print();
  anonVsRaw.print();
#ifdef HLXBENCH_HAVE_ZMQ
  bench::zmq::stopSink(zmqSink);
#endif
  bench::raw::stopPeer(socketSink);
  bench::raw::stopPeer(pipeSink);
  return 0;
}
