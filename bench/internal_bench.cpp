// Speed of a synchronous request and its answer over the in-process conduit,
// on one thread and across two threads, next to a plain mutex and
// condition-variable ping-pong between two threads in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "hlxpipe/conduit/HLXPipeInternalConduit.h"
#include "hlxpipe/session/HLXPipeFacility.h"
#include "hlxpipe/session/HLXPipeSession.h"
#include "platform/platform.h"

namespace {

std::atomic<int64_t> gServedElsewhere{0};
std::thread::id gRequester;

// Tells the requester that the serving thread has run the facility
// function. A condition variable rather than an alertable sleep, so that
// the requester's wait takes no alert away from the conduit's own wait.
struct Handoff {
  std::mutex mutex;
  std::condition_variable served;
  bool done = false;  // guarded by mutex
};
Handoff gHandoff;

int32_t echo(HLXPipeSession* /*session*/, HLXPipePacket* request, HLXPipePacket* response) {
  response->setAttribute(TStr("SEQ"), request->attributeAsInt(TStr("SEQ")));
  if (std::this_thread::get_id() != gRequester) {
    gServedElsewhere.fetch_add(1);
    std::lock_guard<std::mutex> hold(gHandoff.mutex);
    gHandoff.done = true;
    gHandoff.served.notify_one();
  }
  return 0;
}

// The process's instance held as a server holds it, a registered facility
// and one client session.
class InternalSetup {
 public:
  InternalSetup()
      : facility_(new HLXPipeFacility),
        conduit_(HLXPipeInternalConduit::server(HLXPipe::Synchronous)) {
    facility_->registerFunction(TStr("echo"), &echo);
    HLXPipeConduit::registerFacility(facility_, TStr("ibench"));
    client_ = HLXPipeInternalConduit::connect();
    gRequester = std::this_thread::get_id();
    gServedElsewhere = 0;
  }
  ~InternalSetup() {
    client_->close(true);
    client_->release();
    conduit_->close(false, true, true);
    conduit_->release();
    HLXPipeConduit::unregisterFacility(TStr("ibench"));
    facility_->release();
  }
  InternalSetup(const InternalSetup&) = delete;
  InternalSetup& operator=(const InternalSetup&) = delete;

  HLXPipeInternalConduit* conduit() const { return conduit_; }

  // One synchronous request and its answer; false when the answer is wrong.
  bool roundTrip(int32_t seq) {
    request_.setAttribute(TStr("SEQ"), seq);
    return client_->send(&request_, &reply_) == 0 && reply_.attributeAsInt(TStr("SEQ")) == seq;
  }

 private:
  HLXPipeFacility* facility_;
  HLXPipeInternalConduit* conduit_;
  HLXPipeSession* client_ = nullptr;
  HLXPipePacket request_{TStr("ibench"), TStr("echo"), nullptr, HLXPipe::Synchronous};
  HLXPipePacket reply_{HLXPipe::Unspecified};
};

// A thread that serves the conduit as a server does: poll until the queue
// is empty, then sleep alertably.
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

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void runRoundTrips(benchmark::State& state, InternalSetup& setup) {
  int32_t seq = 0;
  for (auto _ : state) {
    if (!setup.roundTrip(++seq)) {
      state.SkipWithError("an answer was lost or wrong");
      break;
    }
  }
  state.counters["servedElsewhere"] = benchmark::Counter(
      static_cast<double>(gServedElsewhere.load()) / static_cast<double>(seq > 0 ? seq : 1));
}

// The requesting thread serves its own request while it waits.
void BM_InternalSyncOneThread(benchmark::State& state) {
  InternalSetup setup;
  runRoundTrips(state, setup);
}

// A serving thread takes every request: the requester's waiting pass holds
// back (in the process-events callback) until the serving thread has run
// the facility function.
void BM_InternalSyncServedByOtherThread(benchmark::State& state) {
  InternalSetup setup;
  setup.conduit()->setProcessEventsCallback(
      [](void*) {
        std::unique_lock<std::mutex> lock(gHandoff.mutex);
        gHandoff.served.wait_for(lock, std::chrono::seconds(1), [] { return gHandoff.done; });
      },
      nullptr);
  {
    ServingThread serving(setup.conduit());
    int32_t seq = 0;
    for (auto _ : state) {
      {
        std::lock_guard<std::mutex> hold(gHandoff.mutex);
        gHandoff.done = false;
      }
      if (!setup.roundTrip(++seq)) {
        state.SkipWithError("an answer was lost or wrong");
        break;
      }
    }
    state.counters["servedElsewhere"] = benchmark::Counter(
        static_cast<double>(gServedElsewhere.load()) / static_cast<double>(seq > 0 ? seq : 1));
  }
  setup.conduit()->setProcessEventsCallback(nullptr, nullptr);
}

// A serving thread and the waiting requester both poll; whoever comes first
// serves the request (as in a program whose server runs on another thread).
void BM_InternalSyncSharedWithServingThread(benchmark::State& state) {
  InternalSetup setup;
  ServingThread serving(setup.conduit());
  runRoundTrips(state, setup);
}

// The plain baseline: two threads hand a turn back and forth under one
// mutex, each waiting on its own condition variable.
void BM_MutexCondvarPingPong(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable toPeer;
  std::condition_variable toMain;
  int turn = 0;  // 1: the peer's turn; guarded by mutex
  bool stop = false;
  std::thread peer([&] {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      toPeer.wait(lock, [&] { return turn == 1 || stop; });
      if (stop) break;
      turn = 0;
      toMain.notify_one();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(mutex);
    turn = 1;
    toPeer.notify_one();
    toMain.wait(lock, [&] { return turn == 0; });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  toPeer.notify_one();
  peer.join();
}

}  // namespace

BENCHMARK(BM_MutexCondvarPingPong)->UseRealTime();
BENCHMARK(BM_InternalSyncOneThread)->UseRealTime();
BENCHMARK(BM_InternalSyncServedByOtherThread)->UseRealTime();
BENCHMARK(BM_InternalSyncSharedWithServingThread)->UseRealTime();

BENCHMARK_MAIN();
