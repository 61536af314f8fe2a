// Tests of the in-process conduit: the request and answer walk, the copy
// that travels and its addressing, synchronous requests served by the
// waiting thread and by other threads, closing, and the end of the
// process's instance.
#include "hlxpipe/conduit/HLXPipeInternalConduit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hlxpipe/session/HLXPipeFacility.h"
#include "hlxpipe/session/HLXPipeSession.h"
#include "platform/platform.h"

namespace {

constexpr const char* kFacility = "itest";

// What the facility functions saw, from whichever thread ran them.
struct Seen {
  std::mutex mutex;
  int32_t requests = 0;
  int32_t serverSession = 0;  // id of the session that processed the request
  int32_t requestSessionId = 0;
  int32_t requestPartnerId = 0;
  bool requestHadCpid = false;
  int32_t requestCpid = 0;
  int32_t activeDuringRequest = -1;
  std::thread::id thread;
  int32_t answers = 0;
  int32_t answerSessionId = 0;
  int32_t answerPartnerId = 0;
  TStr answerRcod;

  void reset() {
    std::lock_guard<std::mutex> hold(mutex);
    requests = answers = 0;
    serverSession = requestSessionId = requestPartnerId = requestCpid = 0;
    answerSessionId = answerPartnerId = 0;
    requestHadCpid = false;
    activeDuringRequest = -1;
    thread = std::thread::id();
    answerRcod = TStr();
  }
};
Seen gSeen;
std::atomic<bool> gServedFlag{false};

void noteRequest(HLXPipeSession* session, HLXPipePacket* request) {
  std::lock_guard<std::mutex> hold(gSeen.mutex);
  ++gSeen.requests;
  gSeen.serverSession = session->id();
  gSeen.requestSessionId = request->sessionId();
  gSeen.requestPartnerId = request->partnerSessionId();
  gSeen.requestHadCpid = request->hasIntAttribute(TStr("CPID"));
  gSeen.requestCpid = request->attributeAsInt(TStr("CPID"));
  // The session may have been closed meanwhile by another thread.
  HLXPipeConduit* conduit = session->conduit();
  gSeen.activeDuringRequest = conduit != nullptr ? conduit->activeConnections() : -1;
  gSeen.thread = std::this_thread::get_id();
}

// "echo": answers with the request's SEQ.
int32_t echo(HLXPipeSession* session, HLXPipePacket* request, HLXPipePacket* response) {
  noteRequest(session, request);
  response->setAttribute(TStr("SEQ"), request->attributeAsInt(TStr("SEQ")));
  gServedFlag = true;
  return 0;
}

// "note": records the request and answers nothing.
int32_t note(HLXPipeSession* session, HLXPipePacket* request, HLXPipePacket* /*response*/) {
  noteRequest(session, request);
  return 3;
}

// "reply": records the request and answers it by itself, one-way request
// or not: the answer's walk back shows how the ids travel.
int32_t reply(HLXPipeSession* session, HLXPipePacket* request, HLXPipePacket* response) {
  noteRequest(session, request);
  HLXPipeFacility::sendResponse(session, request, response);
  return 3;
}

// "RESP": an answer that reached a session which did not wait for it.
int32_t answer(HLXPipeSession* /*session*/, HLXPipePacket* packet, HLXPipePacket* /*response*/) {
  std::lock_guard<std::mutex> hold(gSeen.mutex);
  ++gSeen.answers;
  gSeen.answerSessionId = packet->sessionId();
  gSeen.answerPartnerId = packet->partnerSessionId();
  gSeen.answerRcod = packet->attributeAsString(TStr("RCOD"));
  return 3;
}

HLXPipeFacility* registerTestFacility() {
  auto* facility = new HLXPipeFacility;
  facility->registerFunction(TStr("echo"), &echo);
  facility->registerFunction(TStr("note"), &note);
  facility->registerFunction(TStr("reply"), &reply);
  facility->registerFunction(TStr("RESP"), &answer);
  HLXPipeConduit::registerFacility(facility, TStr(kFacility));
  return facility;
}

void unregisterTestFacility(HLXPipeFacility* facility) {
  HLXPipeConduit::unregisterFacility(TStr(kFacility));
  facility->release();
}

HLXPipePacket request(const char* code, HLXPipe::Synchronicity synchronicity, int32_t seq = 0) {
  HLXPipePacket packet(TStr(kFacility), TStr(code), nullptr, synchronicity);
  packet.setAttribute(TStr("SEQ"), seq);
  return packet;
}

struct ReleaseSession {
  void operator()(HLXPipeSession* session) const { session->release(); }
};
using SessionRef = std::unique_ptr<HLXPipeSession, ReleaseSession>;

HLXPipeInternalConduit* internalOf(const SessionRef& session) {
  return static_cast<HLXPipeInternalConduit*>(session->conduit());
}

// Closes, without notice, every session of the conduit whose id lies from
// `from` up to the newest id of the process.
void closeSessionsFrom(HLXPipeConduit* conduit, int32_t from) {
  HLXPipeSession* probe = conduit->newSession();
  const int32_t to = probe->id();
  probe->close(false);
  probe->release();
  for (int32_t id = from; id < to; ++id) {
    if (HLXPipeSession* session = conduit->findSession(id)) session->close(false);
  }
}

// The process's instance, as a server holds it, and the test facility.
// TearDown shuts the instance down as a server does and checks that the
// server's reference was the last one: nothing else kept the conduit.
class InternalConduitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSeen.reset();
    facility_ = registerTestFacility();
    startInstance(HLXPipe::Synchronous);
  }

  void TearDown() override {
    shutDownInstance();
    unregisterTestFacility(facility_);
  }

  void startInstance(HLXPipe::Synchronicity synchronicity) {
    conduit_ = HLXPipeInternalConduit::server(synchronicity);
    SessionRef probe(conduit_->newSession());
    firstId_ = probe->id();
    probe->close(false);
  }

  // Drains the queue, closes the test's sessions, closes the conduit and
  // gives up the server's reference.
  void shutDownInstance() {
    if (conduit_ == nullptr) return;
    for (int i = 0; i < 1000 && conduit_->poll() == 1; ++i) {
    }
    closeSessionsFrom(conduit_, firstId_);
    conduit_->close(false, true, true);
    EXPECT_EQ(conduit_->refCount(), 1);
    conduit_->release();
    conduit_ = nullptr;
  }

  HLXPipeFacility* facility_ = nullptr;
  HLXPipeInternalConduit* conduit_ = nullptr;
  int32_t firstId_ = 0;
};

// ---------------------------------------------------------------- a fresh process

// Runs in a process of its own (the test program started again), where no
// session has been made yet. Exits 0 when every check holds.
[[noreturn]] void freshProcessChecks() {
  int failures = 0;
  auto check = [&failures](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "failed: %s\n", what);
      ++failures;
    }
  };
  HLXPipeFacility* facility = registerTestFacility();
  SessionRef client(HLXPipeInternalConduit::connect());
  HLXPipeInternalConduit* conduit = internalOf(client);
  check(client->id() == 10, "connect() gives session 10");
  check(client->partnerId() == 0, "the new session has no partner");
  check(conduit->synchronicity() == HLXPipe::Asynchronous, "connect() makes it Asynchronous");
  HLXPipeInternalConduit* server = HLXPipeInternalConduit::server(HLXPipe::Synchronous);
  check(server == conduit, "server() returns the same instance");
  check(server->synchronicity() == HLXPipe::Asynchronous, "server() changes no synchronicity");

  HLXPipePacket req = request("reply", HLXPipe::Asynchronous);
  check(client->send(&req) == 0, "asynchronous send gives 0");
  check(server->poll() == 1, "the request is polled");
  check(gSeen.serverSession == 11 && server->totalConnections() == 1,
        "the request makes session 11, one connection");
  check(server->poll() == 1 && gSeen.answerSessionId == 10, "the answer reaches session 10");
  check(client->partnerId() == 11, "session 10's partner becomes 11");

  client->close(true);  // tells session 11, which closes too
  client.reset();
  server->close(false, true, true);
  check(server->refCount() == 1, "nothing else holds the conduit");
  server->release();
  unregisterTestFacility(facility);
  if (failures == 0) std::fprintf(stderr, "fresh process checks passed\n");
  std::exit(failures == 0 ? 0 : 1);
}

TEST(InternalConduitFreshProcess, FirstConnectMakesTheInstanceAndSessionTen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(freshProcessChecks(), ::testing::ExitedWithCode(0), "fresh process checks passed");
}

// ---------------------------------------------------------------- the walk and the copy

// connect() gives C (id N, partner 0); its request reaches a new session S
// (id M) whose partner is N; the answer comes back to N with partner M.
TEST_F(InternalConduitTest, RequestAndAnswerWalkBetweenTwoSessions) {
  SessionRef client(HLXPipeInternalConduit::connect());
  ASSERT_EQ(internalOf(client), conduit_);
  const int32_t n = client->id();
  const int32_t connections = conduit_->totalConnections();

  HLXPipePacket req = request("reply", HLXPipe::Asynchronous, 5);
  ASSERT_EQ(client->send(&req), 0);
  // The caller's packet carries its own ids; the queued copy the partner's
  // first, so it reaches session 0 (a new one).
  EXPECT_EQ(req.sessionId(), n);
  EXPECT_EQ(req.partnerSessionId(), 0);
  ASSERT_EQ(conduit_->poll(), 1);
  const int32_t m = gSeen.serverSession;
  EXPECT_NE(m, n);
  EXPECT_EQ(gSeen.requestSessionId, m);
  EXPECT_EQ(gSeen.requestPartnerId, n);
  EXPECT_EQ(conduit_->totalConnections(), connections + 1);
  HLXPipeSession* server = conduit_->findSession(m);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->partnerId(), n);

  ASSERT_EQ(conduit_->poll(), 1);
  EXPECT_EQ(gSeen.answers, 1);
  EXPECT_EQ(gSeen.answerSessionId, n);
  EXPECT_EQ(gSeen.answerPartnerId, m);
  EXPECT_EQ(gSeen.answerRcod, TStr("reply"));
  EXPECT_EQ(client->partnerId(), m);
  EXPECT_EQ(conduit_->poll(), 0);

  // A one-way request that the facility serves with success gets no answer:
  // nothing is queued behind it.
  HLXPipePacket oneWay = request("echo", HLXPipe::Asynchronous);
  ASSERT_EQ(client->send(&oneWay), 0);
  ASSERT_EQ(conduit_->poll(), 1);
  EXPECT_EQ(gSeen.serverSession, m);
  EXPECT_EQ(conduit_->poll(), 0);
  EXPECT_EQ(gSeen.answers, 1);

  // The second request goes straight to S: no new session.
  HLXPipePacket again = request("note", HLXPipe::Asynchronous);
  ASSERT_EQ(client->send(&again), 0);
  ASSERT_EQ(conduit_->poll(), 1);
  EXPECT_EQ(gSeen.serverSession, m);
  EXPECT_EQ(conduit_->totalConnections(), connections + 1);

  // Closing C with notice ends S as well.
  client->close(true);
  EXPECT_EQ(conduit_->findSession(m), nullptr);
  EXPECT_EQ(conduit_->findSession(n), nullptr);
}

// One asynchronous send queues exactly one packet; "CPID" goes on the
// caller's packet only, and the copy carries the one it had before.
TEST_F(InternalConduitTest, AsynchronousSendQueuesOneCopyWithoutTheNewCpid) {
  const auto pid = static_cast<int32_t>(hlxpipe::platform::currentProcessId());
  struct Case {
    bool cpidBefore;
    int32_t value;
  };
  for (const Case& c : {Case{false, 0}, Case{true, 77}}) {
    SCOPED_TRACE(c.cpidBefore ? "CPID set before" : "no CPID before");
    gSeen.reset();
    SessionRef client(HLXPipeInternalConduit::connect());
    HLXPipePacket req = request("note", HLXPipe::Asynchronous);
    if (c.cpidBefore) req.setAttribute(TStr("CPID"), c.value);
    HLXPipePacket reply(HLXPipe::Unspecified);
    ASSERT_EQ(client->send(&req, &reply), 0);
    EXPECT_TRUE(reply.isNull());  // an asynchronous send leaves the reply alone
    EXPECT_EQ(req.attributeAsInt(TStr("CPID")), pid);
    EXPECT_EQ(conduit_->poll(), 1);
    EXPECT_EQ(conduit_->poll(), 0);
    EXPECT_EQ(gSeen.requests, 1);
    EXPECT_EQ(gSeen.requestHadCpid, c.cpidBefore);
    EXPECT_EQ(gSeen.requestCpid, c.value);
  }
}

// ---------------------------------------------------------------- synchronous requests

// With nobody else polling, the waiting thread takes its own request, runs
// the facility and then takes the answer. pendingWaits counts the wait.
TEST_F(InternalConduitTest, SynchronousRequestServedByTheWaitingThread) {
  SessionRef client(HLXPipeInternalConduit::connect());
  EXPECT_EQ(conduit_->activeConnections(), 0);
  HLXPipePacket req = request("echo", HLXPipe::Synchronous, 42);
  HLXPipePacket reply(HLXPipe::Unspecified);
  ASSERT_EQ(client->send(&req, &reply), 0);
  EXPECT_EQ(reply.code(), TStr("RESP"));
  EXPECT_EQ(reply.facility(), TStr(kFacility));
  EXPECT_EQ(reply.attributeAsString(TStr("RCOD")), TStr("echo"));
  EXPECT_EQ(reply.attributeAsInt(TStr("RSCD")), 0);
  EXPECT_EQ(reply.attributeAsInt(TStr("SEQ")), 42);
  EXPECT_EQ(reply.sessionId(), client->id());
  EXPECT_EQ(gSeen.thread, std::this_thread::get_id());
  EXPECT_EQ(gSeen.activeDuringRequest, 1);
  EXPECT_EQ(conduit_->activeConnections(), 0);
  EXPECT_EQ(gSeen.answers, 0);  // the answer became the reply, not a dispatch
  EXPECT_EQ(conduit_->poll(), 0);
}

// A thread that polls with alertable sleeps, as a server does.
class ServingThread {
 public:
  explicit ServingThread(HLXPipeConduit* conduit)
      : thread_([this, conduit] {
          while (!stop_) {
            while (conduit->poll() == 1) {
            }
            hlxpipe::platform::sleepEx(100, true);
          }
        }) {}
  ~ServingThread() {
    stop_ = true;
    hlxpipe::platform::alertProcess();
    thread_.join();
  }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;
  std::thread::id id() const { return thread_.get_id(); }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The waiting thread's first pass holds back (through the process-events
// callback) until another thread has served the request: the answer then
// reaches the waiting session from that thread.
TEST_F(InternalConduitTest, SynchronousRequestServedByAnotherThread) {
  SessionRef client(HLXPipeInternalConduit::connect());
  gServedFlag = false;
  conduit_->setProcessEventsCallback(
      [](void*) {
        const uint64_t end = hlxpipe::platform::monotonicMs() + 5000;
        while (!gServedFlag && hlxpipe::platform::monotonicMs() < end) {
          hlxpipe::platform::sleepEx(10, true);
        }
      },
      nullptr);
  std::thread::id server;
  {
    ServingThread serving(conduit_);
    server = serving.id();
    HLXPipePacket req = request("echo", HLXPipe::Synchronous, 7);
    HLXPipePacket reply(HLXPipe::Unspecified);
    ASSERT_EQ(client->send(&req, &reply), 0);
    EXPECT_EQ(reply.attributeAsInt(TStr("SEQ")), 7);
    EXPECT_EQ(reply.attributeAsString(TStr("RCOD")), TStr("echo"));
  }
  conduit_->setProcessEventsCallback(nullptr, nullptr);
  EXPECT_EQ(gSeen.thread, server);
  EXPECT_EQ(gSeen.activeDuringRequest, 1);
  EXPECT_EQ(conduit_->activeConnections(), 0);
}

// Several threads send synchronous requests at once to one serving thread
// (and serve each other while they wait): every answer reaches its sender.
TEST_F(InternalConduitTest, ManyThreadsSendSynchronousRequestsAtOnce) {
  constexpr int kThreads = 6;
  constexpr int kRequests = 40;
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::atomic<int> ready{0};
  std::vector<HLXPipeConduit*> conduits(kThreads, nullptr);
  {
    ServingThread serving(conduit_);
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        SessionRef client(HLXPipeInternalConduit::connect());
        conduits[static_cast<size_t>(t)] = client->conduit();
        for (int i = 0; i < kRequests; ++i) {
          const int32_t seq = t * 1000 + i;
          HLXPipePacket req = request("echo", HLXPipe::Synchronous, seq);
          HLXPipePacket reply(HLXPipe::Unspecified);
          if (client->send(&req, &reply) == 0 && reply.attributeAsInt(TStr("SEQ")) == seq &&
              reply.sessionId() == client->id()) {
            answered.fetch_add(1);
          } else {
            wrong.fetch_add(1);
          }
        }
        client->close(true);
      });
    }
    for (std::thread& sender : senders) sender.join();
  }
  EXPECT_EQ(answered.load(), kThreads * kRequests);
  EXPECT_EQ(wrong.load(), 0);
  for (HLXPipeConduit* conduit : conduits) EXPECT_EQ(conduit, conduit_);
  EXPECT_EQ(conduit_->activeConnections(), 0);
  EXPECT_EQ(gSeen.answers, 0);
}

// ---------------------------------------------------------------- closing and the instance

// close never sends "system.cndTerm", whatever it is asked; it closes the
// system session and sets status 5, yet what is queued is still delivered. The conduit has no
// endpoints: removing them changes nothing and canWrite is false.
TEST_F(InternalConduitTest, CloseSendsNothingAndQueuedPacketsStillArrive) {
  SessionRef client(HLXPipeInternalConduit::connect());
  HLXPipePacket req = request("note", HLXPipe::Asynchronous);
  ASSERT_EQ(client->send(&req), 0);
  conduit_->removeReader(0);
  conduit_->removeWriter(0);
  EXPECT_FALSE(conduit_->canWrite());

  EXPECT_EQ(conduit_->close(true, true, true), 0);
  EXPECT_EQ(conduit_->status(), HLXPipe::Terminated);
  EXPECT_TRUE(conduit_->hasTerminated());
  EXPECT_EQ(conduit_->findSession(1), nullptr);
  EXPECT_EQ(conduit_->poll(), 1);
  EXPECT_EQ(gSeen.requests, 1);
  EXPECT_EQ(conduit_->poll(), 0);  // no "system.cndTerm" was queued
  // The session made to take the late packet has been closed again, so
  // nothing but the fixture holds the closed conduit.
  EXPECT_EQ(conduit_->findSession(gSeen.serverSession), nullptr);
  EXPECT_EQ(conduit_->refCount(), 1);
  EXPECT_EQ(conduit_->close(true, true, true), 0);  // a second close changes nothing
}

HLXPipeConduit* gConduitToClose = nullptr;

// A session callback that closes the conduit just before its session
// dispatches the packet.
int32_t closeConduitFirst(HLXPipeSession* /*session*/, HLXPipePacket* /*packet*/) {
  gConduitToClose->close(false, true, true);
  return 3;
}

// Session C closes with notice; while its partner S handles the
// "system.ssnTerm", the conduit is closed, which ends S before it can
// answer. C's wait for that answer must end rather than run for ever (the
// reply time-out only bounds the test).
TEST_F(InternalConduitTest, ClosingSessionStopsWaitingWhenTheConduitEndsItsPartner) {
  SessionRef client(HLXPipeInternalConduit::connect());
  HLXPipePacket req = request("echo", HLXPipe::Synchronous);
  HLXPipePacket reply(HLXPipe::Unspecified);
  ASSERT_EQ(client->send(&req, &reply), 0);
  HLXPipeSession* server = conduit_->findSession(client->partnerId());
  ASSERT_NE(server, nullptr);
  gConduitToClose = conduit_;
  server->setCallback(&closeConduitFirst);
  conduit_->setReplyTimeout(10000);
  const uint64_t start = hlxpipe::platform::monotonicMs();
  EXPECT_EQ(client->close(true), 0);
  EXPECT_LT(hlxpipe::platform::monotonicMs() - start, 5000u);
  EXPECT_EQ(client->conduit(), nullptr);
  EXPECT_TRUE(conduit_->hasTerminated());
}

// A conduit freed while packets are still queued frees them too (the
// address-sanitizer build reports them otherwise).
TEST_F(InternalConduitTest, ConduitFreedWithQueuedPacketsFreesThem) {
  auto* conduit = new HLXPipeInternalConduit(HLXPipe::Asynchronous);
  {
    SessionRef client(conduit->newSession());
    HLXPipePacket req = request("note", HLXPipe::Asynchronous);
    ASSERT_EQ(client->send(&req), 0);
    ASSERT_EQ(client->send(&req), 0);
    client->close(false);
  }
  conduit->close(false, true, true);
  EXPECT_EQ(conduit->refCount(), 1);
  conduit->release();
  EXPECT_EQ(gSeen.requests, 0);
}

// A closed instance is retired: server() and connect() make a new one,
// while the closed one lives on for those that hold it.
TEST_F(InternalConduitTest, ClosedInstanceIsNeverHandedOutAgain) {
  conduit_->close(false, true, true);
  HLXPipeInternalConduit* next = HLXPipeInternalConduit::server(HLXPipe::Synchronous);
  EXPECT_NE(next, conduit_);
  EXPECT_EQ(next->status(), HLXPipe::Initialized);
  SessionRef client(HLXPipeInternalConduit::connect());
  EXPECT_EQ(internalOf(client), next);
  EXPECT_EQ(conduit_->status(), HLXPipe::Terminated);
  client->close(false);
  client.reset();
  next->close(false, true, true);
  EXPECT_EQ(next->refCount(), 1);
  next->release();
}

// A server's life (take the instance, serve, close, give it up) frees the
// instance; a later connect() gets a new, working one.
TEST_F(InternalConduitTest, ConnectAfterTheServerShutDownGetsANewInstance) {
  {
    SessionRef client(HLXPipeInternalConduit::connect());
    HLXPipePacket req = request("echo", HLXPipe::Synchronous, 1);
    HLXPipePacket reply(HLXPipe::Unspecified);
    ASSERT_EQ(client->send(&req, &reply), 0);
    client->close(true);
  }
  shutDownInstance();  // checks that the server's reference was the last

  SessionRef client(HLXPipeInternalConduit::connect());
  HLXPipeInternalConduit* fresh = internalOf(client);
  firstId_ = client->id();
  EXPECT_EQ(fresh->status(), HLXPipe::Initialized);
  EXPECT_FALSE(fresh->hasTerminated());
  EXPECT_EQ(fresh->synchronicity(), HLXPipe::Asynchronous);  // made by connect()
  HLXPipePacket req = request("echo", HLXPipe::Synchronous, 2);
  HLXPipePacket reply(HLXPipe::Unspecified);
  ASSERT_EQ(client->send(&req, &reply), 0);
  EXPECT_EQ(reply.attributeAsInt(TStr("SEQ")), 2);
  client->close(true);
  client.reset();
  // The fixture shuts the new instance down as a server would.
  conduit_ = HLXPipeInternalConduit::server(HLXPipe::Synchronous);
  EXPECT_EQ(conduit_, fresh);
}

// Threads that take the instance while another thread shuts instances
// down, over and over. A request may fail when its instance is closed under
// it, but every call returns, no instance is used after it was freed (the
// sanitizer builds watch), and a closed instance is never handed out again.
TEST_F(InternalConduitTest, InstanceTakenWhileAnotherThreadShutsItDown) {
  shutDownInstance();
  constexpr int kRounds = 100;
  constexpr int kClients = 3;
  std::atomic<int> returned{0};
  std::atomic<bool> clientsDone{false};
  std::thread closer([&] {
    while (!clientsDone) {
      HLXPipeInternalConduit* server = HLXPipeInternalConduit::server(HLXPipe::Synchronous);
      server->close(false, true, true);
      server->release();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        SessionRef client(HLXPipeInternalConduit::connect());
        const int32_t seq = t * 1000 + i;
        HLXPipePacket req = request("echo", HLXPipe::Synchronous, seq);
        HLXPipePacket reply(HLXPipe::Unspecified);
        const int32_t result = client->send(&req, &reply);
        if (result == 0 || result == 1) returned.fetch_add(1);
        client->close(true);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  clientsDone = true;
  closer.join();
  EXPECT_EQ(returned.load(), kRounds * kClients);
  startInstance(HLXPipe::Synchronous);
  EXPECT_EQ(conduit_->status(), HLXPipe::Initialized);
}

}  // namespace
