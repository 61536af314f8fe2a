// pipe_tour: a tour of hlxpipe as a user's program, built from the public
// headers only. "pipe_tour tour" runs every way of meeting a partner once
// and checks the answers: a named-pipe server on a thread of its own, a
// client in another process, a server that a client starts, an anonymous
// child on its standard streams and the in-process conduit. It prints one
// line per step and exits 0 only when every step was answered.
//
// The same program plays every other part: "client:PREFIX" (a client the
// tour starts), PREFIX (the server that a connect starts with the prefix as
// its one argument) and no argument at all (the anonymous child: spawn
// starts a program without arguments, on its standard input and output).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "hlxpipe/hlxpipe.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int32_t kPassMs = 20;                  // the longest sleep between two polls
constexpr int32_t kAnswerMs = 5000;              // the bound on every wait for an answer
constexpr int32_t kConnectMs = 10000;            // the bound on every connect
constexpr milliseconds kServeLimit{60000};       // no serving part outlives this
constexpr milliseconds kFirstClientGrace{8000};  // a started server waits this for its client
constexpr milliseconds kIdleEnd{1000};           // ...and ends this long after the last one
constexpr const char* kClientRole = "client:";

// Filled in by the facility when a client process reports back; read by
// the tour's main thread.
std::atomic<int32_t> gReportedBy{0};

// The facility every part of the tour serves. "hello" answers with the
// serving process's id, so the asker can tell who answered; "report" is how
// a client process tells the tour that it got its answer.
class TourFacility : public HLXPipeFacility {
 public:
  TourFacility() {
    registerFunction(TStr("hello"), &hello);
    registerFunction(TStr("report"), &report);
  }
  TStr facility() override { return TStr("tour"); }

 private:
  static int32_t hello(HLXPipeSession*, HLXPipePacket* request, HLXPipePacket* response) {
    response->setAttribute(TStr("REPL"), TStr("hello ") + request->attributeAsString("NAME"));
    response->setAttribute(TStr("PID"), HLXPipeNamedConduit::clientPID());
    return 0;
  }
  static int32_t report(HLXPipeSession*, HLXPipePacket* request, HLXPipePacket* response) {
    if (std::string(request->attributeAsString("GOT").view()) == "hello client") {
      gReportedBy.store(request->attributeAsInt("PID"));
    }
    response->setAttribute(TStr("REPL"), TStr("thanks"));
    return 0;
  }
};

// Registers the facility for the life of a part of the program.
class ScopedFacility {
 public:
  ScopedFacility() : facility_(new TourFacility) {
    HLXPipeConduit::registerFacility(facility_, TStr::null);
  }
  ~ScopedFacility() {
    HLXPipeConduit::unregisterFacility(TStr("tour"));
    facility_->release();
  }
  ScopedFacility(const ScopedFacility&) = delete;
  ScopedFacility& operator=(const ScopedFacility&) = delete;

 private:
  TourFacility* facility_;
};

HLXPipePacket helloRequest(const char* name) {
  HLXPipePacket request(TStr("tour.hello"), nullptr, HLXPipe::Synchronous);
  request.setAttribute(TStr("NAME"), TStr(name));
  return request;
}

// The process id that a hello answer names, or 0 when the send got no
// well-formed answer greeting name.
int32_t answeredBy(int32_t sent, const HLXPipePacket& reply, const char* name) {
  if (sent != 0 || std::string(reply.code().view()) != "RESP") return 0;
  if (std::string(reply.attributeAsString("REPL").view()) != std::string("hello ") + name) return 0;
  return reply.attributeAsInt("PID");
}

// Polls server until it has ended, done() says so, or the serving limit is
// reached. The alertable sleep ends as soon as work arrives.
template <typename Done>
void serve(HLXPipeServer& server, Done done) {
  const Clock::time_point start = Clock::now();
  while (!server.hasTerminated() && !HLXStopRequested() && Clock::now() - start < kServeLimit) {
    server.poll();
    if (done()) break;
    HLXSleep(kPassMs, true);
  }
}

// ---- the parts that the tour starts

// The server that a client's connect starts: serves the prefix until its
// clients have been gone a while (a started server that nobody reaches
// ends after the first-client grace).
int runStartedServer(const TStr& prefix) {
  // The standard streams belong to whoever started the client; keeping
  // them would make a reader of the client's output wait for this server.
  HLXDetachStandardStreams(false);
  HLXCatchStopRequests();
  ScopedFacility facility;
  HLXPipeServer server(prefix, -1);
  HLXPipeConduit* conduit = server.conduit();
  if (conduit == nullptr) return 1;
  Clock::time_point idleSince = Clock::now();
  serve(server, [&] {
    const Clock::time_point now = Clock::now();
    if (!server.wasIdle()) idleSince = now;
    return now - idleSince >= (conduit->totalConnections() == 0 ? kFirstClientGrace : kIdleEnd);
  });
  return 0;
}

// The anonymous child: serves its parent on its standard streams until the
// input ends or the parent says goodbye. Nothing else may go to its output.
int runChild() {
  ScopedFacility facility;
  HLXPipeServer server(HLXStandardInputHandle(), HLXStandardOutputHandle());
  serve(server, [&] {
    HLXPipeConduit* conduit = server.conduit();
    return conduit == nullptr || conduit->inputHasEnded() || conduit->activeConnections() == 0;
  });
  return 0;
}

// The client process: asks the tour's server, then reports what it got.
int runClient(const TStr& self, const TStr& prefix) {
  HLXPipeNamedConduit* conduit = HLXPipeNamedConduit::connect(self, prefix, kConnectMs);
  if (conduit == nullptr) {
    std::fprintf(stderr, "pipe_tour client: cannot connect to \"%s\"\n", prefix.data());
    return 1;
  }
  conduit->setReplyTimeout(kAnswerMs);
  HLXPipePacket request = helloRequest("client");
  HLXPipePacket reply(HLXPipe::Unspecified);
  int status = 1;
  if (answeredBy(conduit->send(request, reply, 0), reply, "client") != 0) {
    HLXPipePacket note(TStr("tour.report"), nullptr, HLXPipe::Synchronous);
    note.setAttribute(TStr("GOT"), reply.attributeAsString("REPL"));
    note.setAttribute(TStr("PID"), HLXPipeNamedConduit::clientPID());
    HLXPipePacket thanks(HLXPipe::Unspecified);
    if (conduit->send(note, thanks, 0) == 0) status = 0;
  }
  if (status != 0) std::fprintf(stderr, "pipe_tour client: no answer from \"%s\"\n", prefix.data());
  conduit->close(true, true, true);
  conduit->release();
  return status;
}

// ---- the tour's steps; each prints its line and says whether it passed

bool report(bool ok, const char* step, const std::string& detail) {
  std::printf("%-4s %-12s %s\n", ok ? "ok" : "FAIL", step, detail.c_str());
  std::fflush(stdout);
  return ok;
}

// Waits (bounded) until flag leaves 0.
bool waitFor(const std::atomic<int32_t>& flag, milliseconds bound) {
  const Clock::time_point end = Clock::now() + bound;
  while (flag.load() == 0 && Clock::now() < end) HLXSleep(kPassMs, true);
  return flag.load() != 0;
}

// The tour's own server: a thread of the program that builds the server on
// the prefix and polls it until asked to stop. It then serves on until its
// clients have said goodbye (a client still closing would otherwise wait in
// vain for the answer to its goodbye), for a second at most.
class ServerThread {
 public:
  explicit ServerThread(const TStr& prefix) : thread_([this, prefix] { run(prefix); }) {}
  ~ServerThread() {
    stop_.store(true);
    HLXAlertProcess();
    thread_.join();
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  // True once the server runs; false when it could not be made.
  bool started() { return waitFor(state_, milliseconds(kConnectMs)) && state_.load() == 1; }

 private:
  void run(const TStr& prefix) {
    HLXPipeServer server(prefix, -1);
    HLXPipeConduit* conduit = server.conduit();
    state_.store(conduit != nullptr ? 1 : 2);
    Clock::time_point stopSince{};
    serve(server, [&] {
      if (!stop_.load()) return false;
      if (stopSince == Clock::time_point{}) stopSince = Clock::now();
      return conduit == nullptr || conduit->activeConnections() == 0 ||
             Clock::now() - stopSince >= kIdleEnd;
    });
  }

  std::atomic<int32_t> state_{0};  // 0 starting, 1 serving, 2 failed
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool stepInProcess() {
  HLXPipeSession* session = HLXPipeInternalConduit::connect();
  HLXPipeConduit* conduit = session->conduit();
  if (conduit != nullptr) conduit->setReplyTimeout(kAnswerMs);
  HLXPipePacket request = helloRequest("in-process");
  HLXPipePacket reply(HLXPipe::Unspecified);
  const int32_t by = answeredBy(session->send(&request, &reply), reply, "in-process");
  session->close(false);
  session->release();
  return report(by == HLXPipeNamedConduit::clientPID(), "in-process",
                "answered by this process through the in-process conduit");
}

bool stepClientProcess(const TStr& self, const TStr& prefix) {
  TProcess client(self, TStr(kClientRole) + prefix);
  if (client.execute(false, false) != -1) return report(false, "client", "cannot start a client");
  const bool reported = waitFor(gReportedBy, milliseconds(kConnectMs + 2 * kAnswerMs));
  return report(reported && gReportedBy.load() == client.pid(), "client",
                "process " + std::to_string(client.pid()) + " connected and got its answer");
}

bool stepAutoStart(const TStr& self, const TStr& prefix) {
  HLXPipeNamedConduit* conduit = HLXPipeNamedConduit::connect(self, prefix, kConnectMs);
  if (conduit == nullptr)
    return report(false, "auto-start", "no server for " + std::string(prefix.view()));
  conduit->setReplyTimeout(kAnswerMs);
  HLXPipePacket request = helloRequest("auto-start");
  HLXPipePacket reply(HLXPipe::Unspecified);
  const int32_t by = answeredBy(conduit->send(request, reply, 0), reply, "auto-start");
  const int32_t started = conduit->serverProcess().pid();
  conduit->close(true, true, true);  // the goodbye lets the started server end soon
  conduit->release();
  return report(by != 0 && by == started, "auto-start",
                "started server " + std::to_string(started) + " answered");
}

bool stepAnonymousChild(const TStr& self) {
  HLXPipeAnonymousConduit* conduit = HLXPipeAnonymousConduit::spawn(self);
  if (conduit == nullptr) return report(false, "child", "cannot start the child");
  conduit->setReplyTimeout(kAnswerMs);
  HLXPipeSession* session = conduit->newSession();
  HLXPipePacket request = helloRequest("child");
  HLXPipePacket reply(HLXPipe::Unspecified);
  const int32_t by = answeredBy(session->send(&request, &reply), reply, "child");
  session->close(false);
  session->release();
  const int32_t child = conduit->childProcess()->pid();
  // Closing our ends ends the child's input: it ends, and its output with it.
  conduit->close(false, true, true);
  const Clock::time_point end = Clock::now() + milliseconds(kAnswerMs);
  while (!conduit->inputHasEnded() && Clock::now() < end) {
    conduit->poll();
    HLXSleep(kPassMs, true);
  }
  const bool ended = conduit->inputHasEnded();
  conduit->release();
  return report(by != 0 && by == child && ended, "child",
                "child " + std::to_string(child) + " answered on its standard streams and ended");
}

int runTour(const TStr& self) {
  ScopedFacility facility;
  const TStr prefix = HLXPipeNamedConduit::defaultPipePrefix(TStr("pipe_tour"));
  const TStr startedPrefix = prefix + TStr("auto");
  int32_t passed = 0;
  {
    ServerThread server(prefix);
    const bool serving = server.started();
    passed +=
        report(serving, "server", "serving \"" + std::string(prefix.view()) + "\" on a thread");
    passed += stepInProcess();
    if (serving) passed += stepClientProcess(self, prefix);
  }
  passed += stepAutoStart(self, startedPrefix);
  passed += stepAnonymousChild(self);
  const bool all = passed == 5;
  std::printf("%s: %d of 5 steps answered\n", all ? "pipe_tour" : "pipe_tour FAILED", passed);
  return all ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || argv[1][0] == '-'))) {
    std::printf("Usage: %s tour\n  runs the tour and exits 0 when every step was answered\n",
                argv[0]);
    return argc == 2 && std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
  }
  const TStr self(argv[0]);
  if (argc == 1) return runChild();
  const std::string role = argv[1];
  if (role == "tour") return runTour(self);
  if (role.rfind(kClientRole, 0) == 0)
    return runClient(self, TStr(argv[1] + std::strlen(kClientRole)));
  if (!HLXPipeNamedConduit::acceptsPrefix(TStr(argv[1]))) return 2;
  return runStartedServer(TStr(argv[1]));
}
