// Helpers for the tests of the named-pipe conduit, the server and the
// programs: unique prefixes, the facility that the test children serve, a
// thread that polls a conduit or a server, and bounded waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "hlxpipe/conduit/HLXPipeConduit.h"
#include "hlxpipe/server/HLXPipeServer.h"
#include "hlxpipe/session/HLXPipeFacility.h"
#include "platform/platform.h"
#include "support/conduit_fixture.h"

namespace hlxtest {

// A prefix no other test (or test run) uses: "hlxtest/<pid>-<n>".
inline std::string uniquePrefix() {
  static std::atomic<int32_t> counter{0};
  return "hlxtest/" + std::to_string(hlxpipe::platform::currentProcessId()) + "-" +
         std::to_string(counter.fetch_add(1));
}

// The facility "child" that the test children serve:
//   echo    answers with the request's attributes plus PID (the server's id)
//   die     ends the serving process at once, without an answer
//   quiet   answers nothing
//   report  counts a client's final report (OK 1 or 0) and answers
class ChildFacility : public HLXPipeFacility {
 public:
  ChildFacility() {
    registerFunction(TStr("echo"), &echo);
    registerFunction(TStr("die"), &die);
    registerFunction(TStr("quiet"), &quiet);
    registerFunction(TStr("report"), &report);
  }
  TStr facility() override { return TStr("child"); }

  static inline std::atomic<int32_t> reportsOk{0};
  static inline std::atomic<int32_t> reportsFailed{0};

 private:
  static int32_t echo(HLXPipeSession*, HLXPipePacket* request, HLXPipePacket* response) {
    response->setAttributes(request->attributes());
    response->setAttribute(TStr("PID"),
                           static_cast<int32_t>(hlxpipe::platform::currentProcessId()));
    return 0;
  }
  static int32_t die(HLXPipeSession*, HLXPipePacket*, HLXPipePacket*) { std::_Exit(3); }
  static int32_t quiet(HLXPipeSession*, HLXPipePacket*, HLXPipePacket*) { return 3; }
  static int32_t report(HLXPipeSession*, HLXPipePacket* request, HLXPipePacket*) {
    (request->attributeAsInt(TStr("OK")) == 1 ? reportsOk : reportsFailed).fetch_add(1);
    return 0;
  }
};

// Registers a ChildFacility for the length of a scope.
class ScopedChildFacility {
 public:
  // The reports are counted anew for each scope, so that a test sees only
  // its own clients' reports however often it runs.
  ScopedChildFacility() : facility_(new ChildFacility) {
    ChildFacility::reportsOk = 0;
    ChildFacility::reportsFailed = 0;
    HLXPipeConduit::registerFacility(facility_, TStr::null);
  }
  ~ScopedChildFacility() {
    HLXPipeConduit::unregisterFacility(TStr("child"));
    facility_->release();
  }
  ScopedChildFacility(const ScopedChildFacility&) = delete;
  ScopedChildFacility& operator=(const ScopedChildFacility&) = delete;

 private:
  ChildFacility* facility_;
};

// Runs pass() on a thread of its own, sleeping alertably between passes,
// until stopped (or until pass() returns false).
class Poller {
 public:
  explicit Poller(std::function<bool()> pass)
      : thread_([this, pass = std::move(pass)] {
          while (!stop_ && pass()) hlxpipe::platform::sleepEx(20, true);
          ended_ = true;
        }) {}
  ~Poller() { stop(); }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    hlxpipe::platform::alertProcess();
    thread_.join();
  }
  [[nodiscard]] bool ended() const { return ended_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// A poller that polls a conduit.
inline std::function<bool()> polling(HLXPipeConduit* conduit) {
  return [conduit] {
    conduit->poll();
    return true;
  };
}

// A poller that drives a server until it has terminated.
inline std::function<bool()> serving(HLXPipeServer* server) {
  return [server] {
    server->poll();
    return !server->hasTerminated();
  };
}

// True while a server holds the mutex of the prefix (the probe takes
// nothing, so it never disturbs a server that starts meanwhile).
inline bool serverRunning(const std::string& prefix) {
  const std::string name = "Global\\Corvadel_VORK_" + prefix;
  hlxpipe::platform::Handle probe = hlxpipe::platform::createMutex(name.c_str(), false);
  const uint32_t error = hlxpipe::platform::lastError();
  if (probe == nullptr) return false;
  (void)hlxpipe::platform::closeHandle(probe);
  return error == hlxpipe::platform::kErrorAlreadyExists;
}

}  // namespace hlxtest
