// Waits for threads to block: a thread that runs one call expected to block,
// and a wait until every other thread of the process sleeps, so that a test
// can act on a waiting call without guessing how long it needs to get there.
// Linux shows a thread's state in /proc; where nothing shows it (Windows),
// both waits fall back to a short settling time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace hlxtest {

class BlockingThread {
 public:
  // Starts a thread that runs call once.
  explicit BlockingThread(std::function<void()> call);
  // Joins; a call that has not returned within kJoinBoundMs aborts the run.
  ~BlockingThread();
  BlockingThread(const BlockingThread&) = delete;
  BlockingThread& operator=(const BlockingThread&) = delete;

  // Waits until the thread has entered the call and sleeps in the kernel, or
  // has already returned from it. False when timeoutMs pass first.
  bool waitUntilBlocked(int32_t timeoutMs = 10000);
  void join();

  static constexpr int32_t kJoinBoundMs = 20000;

 private:
  std::string statPath_;  // written by the thread before entered_ is set
  std::atomic<bool> entered_{false};
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

// Waits until every thread of the process but the calling one sleeps in the
// kernel at one look, for threads that the library starts (a device's
// reader) and a test cannot name. False when timeoutMs pass first.
bool waitUntilOtherThreadsSleep(int32_t timeoutMs = 10000);

}  // namespace hlxtest
