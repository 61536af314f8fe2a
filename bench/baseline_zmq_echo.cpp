// The ZeroMQ yardstick of the echo of large messages: REQ in the benchmark,
// REP in a child process over an ipc:// socket in /tmp, used as its users
// use it (zmq_send from the caller's buffer, zmq_recv into one; the child
// receives a message and sends that same message back). Only built when
// libzmq is found.
#include "baseline_zmq_echo.h"

#include <zmq.h>

#include <atomic>
#include <cstring>
#include <string>

#include "baseline.h"

namespace bench::zmqecho {

struct Echo {
  void* context = nullptr;
  void* req = nullptr;
  int32_t pid = 0;
  std::string address;
};

namespace {
std::atomic<int32_t> gCounter{0};
constexpr const char* kRole = "--zmq-rep=";
}  // namespace

Echo* start(const char* self) {
  auto* echo = new Echo;
  echo->address = "ipc:///tmp/hlxbench-zmqrep-" + std::to_string(raw::selfPid()) + "-" +
                  std::to_string(gCounter.fetch_add(1));
  echo->context = zmq_ctx_new();
  echo->req = zmq_socket(echo->context, ZMQ_REQ);
  if (echo->req == nullptr || zmq_bind(echo->req, echo->address.c_str()) != 0) {
    stop(echo);
    return nullptr;
  }
  echo->pid = raw::spawnSelf(self, {std::string(kRole) + echo->address});
  char probe[4] = {'p', 'i', 'n', 'g'};
  char back[4];
  if (echo->pid <= 0 || !roundTrip(echo, probe, sizeof probe, back)) {
    stop(echo);
    return nullptr;
  }
  return echo;
}

bool roundTrip(Echo* echo, const void* data, std::size_t length, void* back) {
  if (zmq_send(echo->req, data, length, 0) < 0) return false;
  const int got = zmq_recv(echo->req, back, length, 0);
  return got == static_cast<int>(length);
}

void stop(Echo* echo) {
  if (echo == nullptr) return;
  if (echo->req != nullptr) {
    int linger = 0;
    zmq_setsockopt(echo->req, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(echo->req);  // the child's recv fails and it ends
  }
  if (echo->context != nullptr) zmq_ctx_term(echo->context);
  if (echo->pid > 0) raw::stopChild(echo->pid, 3000);
  delete echo;
}

bool runRole(int argc, char** argv, int* status) {
  if (argc != 2 || std::strncmp(argv[1], kRole, std::strlen(kRole)) != 0) return false;
  void* context = zmq_ctx_new();
  void* rep = zmq_socket(context, ZMQ_REP);
  *status = 1;
  if (zmq_connect(rep, argv[1] + std::strlen(kRole)) == 0) {
    *status = 0;
    zmq_msg_t message;
    zmq_msg_init(&message);
    while (zmq_msg_recv(&message, rep, 0) >= 0) {
      if (zmq_msg_send(&message, rep, 0) < 0) break;
    }
    zmq_msg_close(&message);
  }
  int linger = 0;
  zmq_setsockopt(rep, ZMQ_LINGER, &linger, sizeof linger);
  zmq_close(rep);
  zmq_ctx_term(context);
  return true;
}

}  // namespace bench::zmqecho
