// A thread that runs one call which is expected to block, and a wait for the
// moment it does, so that a test can act on a waiting call without guessing
// how long the thread needs to get there.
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
  // has already returned from it. Where the system shows a thread's state
  // (Linux /proc) that is what is waited for; elsewhere the thread gets a
  // short while to settle after entering. False when timeoutMs pass first.
  bool waitUntilBlocked(int32_t timeoutMs = 10000);
  void join();

  static constexpr int32_t kJoinBoundMs = 20000;

 private:
  // The state letter of the thread in /proc ('S' sleeping, 'R' running),
  // or 0 when it cannot be read.
  [[nodiscard]] char kernelState() const;

  std::string statPath_;  // written by the thread before entered_ is set
  std::atomic<bool> entered_{false};
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

}  // namespace hlxtest
