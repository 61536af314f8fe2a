// Large packets: a synchronous bench.echo whose DATA is a 1 MB string, over
// the named-pipe conduit, next to a raw echo of the same number of bytes
// over a Unix socket (the peer reads the whole message before it writes it
// back, as a server reads the whole line) in the same run; then the growth
// of the peak resident set of the server process, and of this process, over
// the echoes of one connection, next to the raw peer's.
//
//   large_bench [--rounds=3] [--seconds=0.4] [--bytes=1048576] [--hlx-only]
//
// --hlx-only runs only the library's echo (for a profiler: no raw peer's
// samples mixed in) and prints its time per echo.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "baseline.h"
#include "client.h"
#include "harness.h"

namespace {

using bench::Figure;

// Printable text without a byte that the line escapes.
std::string payloadOf(std::size_t bytes) {
  static const char kText[] = "The quick brown fox jumps over the lazy dog 0123456789 ";
  std::string out;
  out.reserve(bytes);
  while (out.size() < bytes) out += kText[out.size() % (sizeof kText - 1)];
  return out;
}

}  // namespace

constexpr const char* kUsage =
    "usage: large_bench [--rounds=3] [--seconds=0.4] [--bytes=1048576] [--hlx-only]\n"
    "Echo of a packet with one large string attribute against a raw socket echo, and\n"
    "the growth of the server's and this process's resident memory.\n"
    "--hlx-only runs only the library's echo, for profiling.\n";

int main(int argc, char** argv) {
  int status = 0;
  if (bench::raw::runRole(argc, argv, &status)) return status;
  HLXBase::setLogLevel(HLXLogLevel::Error);
  const bench::Options options(argc, argv);
  if (options.help(kUsage)) return 0;
  const std::string payload = payloadOf(static_cast<std::size_t>(options.number("--bytes", 1048576)));
  const auto length = static_cast<uint32_t>(payload.size());
  HLXPipePacket request = bench::echoRequest(payload);
  const uint32_t lineBytes = bench::lineBytes(request);

  std::string out(lineBytes, 'x');
  std::string back(lineBytes, '\0');
  const int64_t selfBefore = bench::raw::peakRssKb(bench::raw::selfPid());
  bench::NamedClient named;
  bench::raw::Peer* peer = bench::raw::startPeer(argv[0], bench::raw::Link::Socket, lineBytes);
  if (!named.ready() || peer == nullptr) {
    bench::note("large: %s", "cannot start the server or the raw peer");
    bench::raw::stopPeer(peer);
    return 1;
  }
  const int64_t serverBefore = bench::raw::peakRssKb(named.serverPid());
  const int64_t serverResidentBefore = bench::raw::rssKb(named.serverPid());
  const int64_t peerResidentBefore = bench::raw::rssKb(bench::raw::peerPid(peer));
  const int64_t peerBefore = bench::raw::peakRssKb(bench::raw::peerPid(peer));
  const auto rawEcho = [&] {
    return bench::raw::sendAll(peer, out.data(), out.size()) && bench::raw::recvExactly(peer, back.data(), back.size());
  };
  const std::string size = std::to_string(length) + " B";
  Figure echo("named echo of a " + size + " string attribute", "ms", "raw socket echo " + std::to_string(lineBytes) + " B");
  const bool hlxOnly = options.has("--hlx-only");
  for (int32_t round = 0; round < options.rounds(); ++round) {
    if (hlxOnly) {
      const double hlx = bench::microsPerCall(options.seconds(), [&] { return named.roundTrip(request, length); }, 2);
      bench::note("large: %s", "library echo " + std::to_string(hlx / 1000) + " ms");
      continue;
    }
    const double hlx = bench::microsPerCall(options.seconds(), [&] { return named.roundTrip(request, length); }, 2);
    const double raw = bench::microsPerCall(options.seconds(), rawEcho, 2);
    if (hlx > 0 && raw > 0) echo.add(hlx / 1000, raw / 1000);
  }
  echo.print();
  // One connection's growth (KiB), each figure once: the rounds above were
  // all on this connection.
  const int64_t serverGrowth = bench::raw::peakRssKb(named.serverPid()) - serverBefore;
  const int64_t peerGrowth = bench::raw::peakRssKb(bench::raw::peerPid(peer)) - peerBefore;
  const int64_t selfGrowth = bench::raw::peakRssKb(bench::raw::selfPid()) - selfBefore;
  if (serverBefore >= 0) {
    Figure server("server peak RSS growth, one connection of " + size + " echoes", "KiB", "raw peer's growth");
    server.add(static_cast<double>(serverGrowth), static_cast<double>(peerGrowth));
    server.print();
    Figure client("client peak RSS growth, one connection of " + size + " echoes", "KiB", "line size in KiB");
    client.add(static_cast<double>(selfGrowth), lineBytes / 1024.0);
    client.print();
    // The server polls on its own; the client holds the connection and
    // sends nothing.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Figure idle("server RSS growth, one connection quiet for 1 s after " + size + " echoes", "KiB",
                "raw peer's growth");
    idle.add(static_cast<double>(bench::raw::rssKb(named.serverPid()) - serverResidentBefore),
             static_cast<double>(bench::raw::rssKb(bench::raw::peerPid(peer)) - peerResidentBefore));
    idle.print();
  }
  bench::raw::stopPeer(peer);
  return 0;
}
