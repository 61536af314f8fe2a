// The ZeroMQ yardstick of the one-way rate: PUSH in the benchmark, PULL in
// a child process, over ipc:// sockets in /tmp, used as its users use it:
// a continuous stream that the sender only ends with a "done", after which
// the PULL side says how many messages it counted. PUSH blocks when the
// queues (the default high-water marks) are full, so nothing is dropped.
// Only built when libzmq is found.
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "baseline.h"

namespace bench::zmq {

// Moves batches of messages one way to a child process and gets one short answer per batch.
// startSink binds both sockets, spawns the child and runs a first batch; sendBatch pushes the
// messages and blocks for the answer; stopSink tells the child to quit and frees everything. In
// the child, runRole connects to the same two names and discards messages until it is told to
// quit.
struct Sink {
  void* context = nullptr;
  void* push = nullptr;
  void* pull = nullptr;
  int32_t pid = 0;
  std::string base;
};

namespace {

std::atomic<int32_t> gCounter{0};

// The count that the PULL side answers a "done" with, or -1.
int64_t receiveCount(void* socket) {
  char buffer[32];
  const int got = zmq_recv(socket, buffer, sizeof buffer - 1, 0);
  if (got <= 0 || got >= static_cast<int>(sizeof buffer)) return -1;
  buffer[got] = '\0';
  char* end = nullptr;
  const long long count = std::strtoll(buffer, &end, 10);
  return end != buffer && *end == '\0' ? count : -1;
}

}  // namespace

Sink* startSink(const char* self) {
  auto* sink = new Sink;
  sink->base = "ipc:///tmp/hlxbench-zmq-" + std::to_string(raw::selfPid()) + "-" + std::to_string(gCounter.fetch_add(1));
  sink->context = zmq_ctx_new();
  sink->push = zmq_socket(sink->context, ZMQ_PUSH);
  sink->pull = zmq_socket(sink->context, ZMQ_PULL);
  if (zmq_bind(sink->push, (sink->base + ".in").c_str()) != 0 ||
      zmq_bind(sink->pull, (sink->base + ".out").c_str()) != 0) {
    stopSink(sink);
    return nullptr;
  }
  sink->pid = raw::spawnSelf(self, {"--zmq-pull=" + sink->base});
  // The first stream shows the child is connected.
  int64_t sent = 0;
  if (sink->pid <= 0 || !stream(sink, 100, 0, &sent)) {
    stopSink(sink);
    return nullptr;
  }
  return sink;
}

bool stream(Sink* sink, uint32_t size, double seconds, int64_t* sent) {
  const std::string message(size, 'x');
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds));
  int64_t count = 0;
  do {
    // The clock is read once per 256 messages, as the library's stream does.
    for (int32_t i = 0; i < 256; ++i) {
      if (zmq_send(sink->push, message.data(), message.size(), 0) < 0) return false;
    }
    count += 256;
  } while (std::chrono::steady_clock::now() < until);
  *sent = count;
  if (zmq_send(sink->push, "done", 4, 0) < 0) return false;
  return receiveCount(sink->pull) == count;
}

int32_t sinkPid(const Sink* sink) { return sink != nullptr ? sink->pid : 0; }

void stopSink(Sink* sink) {
  if (sink == nullptr) return;
  if (sink->push != nullptr) {
    if (sink->pid > 0) (void)zmq_send(sink->push, "quit", 4, 0);
    // Gives quit up to a second to leave; with no limit, zmq_ctx_term could block on unsent
    // messages.
    int linger = 1000;
    zmq_setsockopt(sink->push, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(sink->push);
  }
  if (sink->pull != nullptr) zmq_close(sink->pull);
  if (sink->context != nullptr) zmq_ctx_term(sink->context);
  if (sink->pid > 0) {
    int32_t status = 0;
    if (!raw::waitChild(sink->pid, 5000, &status)) raw::killChild(sink->pid);
  }
  delete sink;
}

bool runRole(int argc, char** argv, int* status) {
  if (argc != 2 || std::strncmp(argv[1], "--zmq-pull=", 11) != 0) return false;
  const std::string base = argv[1] + 11;
  void* context = zmq_ctx_new();
  void* pull = zmq_socket(context, ZMQ_PULL);
  void* push = zmq_socket(context, ZMQ_PUSH);
  *status = 1;
  if (zmq_connect(pull, (base + ".in").c_str()) == 0 && zmq_connect(push, (base + ".out").c_str()) == 0) {
    *status = 0;
    std::string buffer(65536, '\0');
    int64_t count = 0;
    for (;;) {
      const int got = zmq_recv(pull, buffer.data(), buffer.size(), 0);
      if (got < 0 || (got == 4 && std::memcmp(buffer.data(), "quit", 4) == 0)) break;
      if (got == 4 && std::memcmp(buffer.data(), "done", 4) == 0) {
        const std::string text = std::to_string(count);
        (void)zmq_send(push, text.data(), text.size(), 0);
        count = 0;
      } else {
        ++count;
      }
    }
  }
  int linger = 0;
  zmq_setsockopt(push, ZMQ_LINGER, &linger, sizeof linger);
  zmq_close(pull);
  zmq_close(push);
  zmq_ctx_term(context);
  return true;
}

}  // namespace bench::zmq
