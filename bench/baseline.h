// The raw baselines the benchmarks measure the library against, and the
// few process helpers they need (starting this program again in a role,
// pinning, reading a process's counters). Everything here talks to the
// operating system directly, without the library: baseline_posix*.cpp on
// Linux, baseline_win32*.cpp on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench::raw {

// How a raw peer is reached: a local stream socket (Unix socket; on
// Windows a named pipe), or the child's standard input and output (pipes).
enum class Link { Socket, Pipe };

// One connection to a raw peer, and the peer process when this side started it.
struct Peer;

// Starts this program (self) again as a raw peer. With size > 0 the peer
// echoes messages of size bytes, each read whole before it is written back
// (as a server reads a whole line before it answers); with size 0 it
// swallows lines and answers "ok\n" to each "done\n". Null on failure.
Peer* startPeer(const char* self, Link link, uint32_t size);
bool sendAll(Peer* peer, const void* data, std::size_t length);
bool recvExactly(Peer* peer, void* data, std::size_t length);
// Closes the connection and, when this side started the peer, waits for it.
void stopPeer(Peer* peer);
int32_t peerPid(const Peer* peer);

// The child's side of every raw role (a peer, the epoll echo server): true,
// with its exit status, when argv names one.
bool runRole(int argc, char** argv, int* status);

// A one-thread epoll echo server (Linux only) on a Unix socket, in a child
// process, echoing messages of size bytes for any number of clients; and a
// client connection to it.
Peer* startEchoServer(const char* self, uint32_t size, std::string* address);
Peer* connectTo(const std::string& address);

// Processes. spawnSelf starts self with the arguments; the child inherits
// this process's CPU affinity.
int32_t spawnSelf(const char* self, const std::vector<std::string>& args);
bool waitChild(int32_t pid, int32_t timeoutMs, int32_t* status);
void killChild(int32_t pid);
// Asks the child to stop (SIGTERM) and waits; kills it when it does not.
void stopChild(int32_t pid, int32_t timeoutMs);
int32_t selfPid();

// Pins this process (and the children it starts afterwards) to one CPU, or
// lets it run on every CPU it may use again. cpu -1 picks the last allowed.
bool pinToCpu(int32_t cpu);
bool unpin();
int32_t pinnedCpu();

// Counters of a process, -1 where the system does not give them: context
// switches (voluntary and not) summed over its threads, its resident set and
// its peak resident set in KiB.
int64_t wakeups(int32_t pid);
int64_t rssKb(int32_t pid);
int64_t peakRssKb(int32_t pid);
// The peak resident set is reset (Linux: /proc/self/clear_refs "5").
bool resetPeakRss();

}  // namespace bench::raw

// ZeroMQ PUSH/PULL over ipc:// (baseline_zmq.cpp, when libzmq is there): a
// PULL child that counts messages and answers each "done" with the count.
namespace bench::zmq {
struct Sink;
Sink* startSink(const char* self);
// Sends messages of size bytes without a pause for at least seconds, then a
// "done"; true when the child counted every one (*sent of them).
bool stream(Sink* sink, uint32_t size, double seconds, int64_t* sent);
int32_t sinkPid(const Sink* sink);
void stopSink(Sink* sink);
bool runRole(int argc, char** argv, int* status);
}  // namespace bench::zmq
