// Shared fixtures for the conduit and session tests: two anonymous conduits
// joined by two real pipe pairs, a thread that serves one of them, a test
// facility, and a capture of the log.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hlxpipe/conduit/HLXPipeConduit.h"
#include "hlxpipe/foundation/HLXBase.h"
#include "hlxpipe/session/HLXPipeFacility.h"
#include "hlxpipe/transport/HLXPipeAnonymousConduit.h"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"

namespace hlxtest {

// Collects every log line (debug included) while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<std::string> lines() const;
  // Lines that contain text, in order.
  [[nodiscard]] std::vector<std::string> matching(const std::string& text) const;
  [[nodiscard]] bool contains(const std::string& text) const;
  [[nodiscard]] int32_t count(const std::string& text) const;
  // Index of the first line equal to text, or -1.
  [[nodiscard]] int32_t indexOf(const std::string& text) const;
  void clear();

 private:
  static void sink(void* context, HLXLogLevel level, int32_t code, const TStr& text);

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  HLXLogLevel oldLevel_;
};

// The facility "test": "ping" answers PONG 1, "echo" answers with the
// request's attributes, "fail" returns 1 (a failure: a waiting sender gets
// an answer with RSCD 1), "self" answers by itself and returns 3, "mute"
// returns 3 and answers nothing. Every call is counted.
class TestFacility : public HLXPipeFacility {
 public:
  explicit TestFacility(const char* name = "test");
  TStr facility() override;
  static std::atomic<int32_t> calls;

 private:
  TStr name_;
};

// Registers a TestFacility for the length of a scope.
class ScopedFacility {
 public:
  explicit ScopedFacility(HLXPipeFacility* facility, const char* name = nullptr);
  ~ScopedFacility();
  ScopedFacility(const ScopedFacility&) = delete;
  ScopedFacility& operator=(const ScopedFacility&) = delete;
  HLXPipeFacility* get() const { return facility_; }

 private:
  HLXPipeFacility* facility_;
  TStr name_;
};

// Two anonymous conduits joined by two pipe pairs: what a writes, b reads,
// and the other way round. b can be served by a thread of its own.
class ConduitPair {
 public:
  explicit ConduitPair(bool aIsServer = false, bool bIsServer = true);
  ~ConduitPair();  // stops serving, closes both (without telling) and releases them
  ConduitPair(const ConduitPair&) = delete;
  ConduitPair& operator=(const ConduitPair&) = delete;

  // A thread that polls b (sleeping alertably between passes) until stopped.
  void serveB();
  void stopServing();
  // Polls both conduits until done() holds or timeoutMs pass; done() at the end.
  bool pumpUntil(const std::function<bool()>& done, int32_t timeoutMs = 5000);

  HLXPipeAnonymousConduit* a = nullptr;
  HLXPipeAnonymousConduit* b = nullptr;

 private:
  std::thread server_;
  std::atomic<bool> stop_{false};
};

// One anonymous conduit whose input the test writes and whose output the
// test reads, line by line, as a peer would.
class Probe {
 public:
  explicit Probe(bool isServer = true);
  ~Probe();  // closes (without telling) and releases the conduit
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Raw bytes into the conduit's reader.
  void feed(const std::string& bytes);
  // A packet line as a peer writes it: the receiver's session id first.
  void feedPacket(const HLXPipePacket& packet);
  // The next line the conduit writes, polling the conduit meanwhile.
  bool nextLine(std::string& line, int32_t timeoutMs = 3000);
  // The next line, read back into packet (the peer's view: sessionId is the
  // peer's id, partnerSessionId the conduit's session).
  bool nextPacket(HLXPipePacket& packet, int32_t timeoutMs = 3000);
  // Polls for ms milliseconds; true when the conduit wrote nothing.
  bool silent(int32_t ms = 300);
  // Ends the conduit's input, as a peer that goes away.
  void endInput();

  HLXPipeAnonymousConduit* conduit = nullptr;

 private:
  HLXPipeWriteEndpoint in_;
  HLXPipeReadEndpoint out_;
};

// Polls conduit until done() holds or timeoutMs pass.
bool pollUntil(HLXPipeConduit* conduit, const std::function<bool()>& done,
               int32_t timeoutMs = 5000);

// The bytes of a TStr as a std::string, for readable test failures.
inline std::string str(const TStr& text) {
  return std::string(text.data(), static_cast<size_t>(text.length()));
}

// Waits (without polling anything) until done() holds or timeoutMs pass, for
// state that another thread changes. done() may take what it finds (a read):
// it is not asked again once it has said yes.
bool waitUntil(const std::function<bool()>& done, int32_t timeoutMs = 10000);

// The path of a program built next to the tests.
std::string testProgram(const char* name);

// A test server program's loop: polls server until the program's standard
// input ends, then closes and releases it. Returns the program's status, 0.
int serveUntilInputEnds(HLXPipeNamedConduit* server);

}  // namespace hlxtest
