// What a conduit's readers hold of their peers' input, against one bound per
// conduit: the bytes that reader threads have queued and nobody has taken,
// and the bytes that read endpoints hold in lines, complete or not. Bytes a
// peer sends beyond the bound stay in the pipe (the peer meets a full pipe);
// the conduit drops the connection that holds the most of an unfinished
// line when the bound is reached (HLXPipeConduitInput.cpp). Internal to the
// library.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/base/held.h"

class HLXPipeIODevice;

namespace hlxpipe::detail {

// A reader holding nothing may always take this many bytes in, so that the
// small request of a quiet peer gets through a bound that others have
// filled; the bound is passed by at most this much per reader.
inline constexpr int64_t kInputLeastTake = 4096;

// One conduit's count. Shared by the conduit and every device attached to
// it (a device may outlive its conduit), so it counts its own references.
class InputBudget {
 public:
  explicit InputBudget(int64_t limit) : limit_(limit) {}
  InputBudget(const InputBudget&) = delete;
  InputBudget& operator=(const InputBudget&) = delete;

  void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // 0: no bound.
  void setLimit(int64_t bytes) { limit_.store(bytes < 0 ? 0 : bytes); }
  [[nodiscard]] int64_t limit() const { return limit_.load(std::memory_order_relaxed); }
  [[nodiscard]] int64_t held() const { return held_.load(std::memory_order_relaxed); }
  void charge(int64_t delta) { held_.fetch_add(delta, std::memory_order_relaxed); }
  // No reader holding something may take a byte more.
  [[nodiscard]] bool full() const {
    const int64_t bound = limit();
    return bound > 0 && held() + kInputLeastTake > bound;
  }
  // How many of `want` new bytes a reader that holds `own` may take in now.
  [[nodiscard]] int64_t room(int64_t own, int64_t want) const {
    const int64_t bound = limit();
    if (bound == 0) return want;
    const int64_t left = bound - held();
    if (left >= kInputLeastTake) return std::min(want, left);
    return own == 0 ? std::min(want, kInputLeastTake) : 0;
  }

 private:
  ~InputBudget() = default;

  std::atomic<int64_t> limit_;
  std::atomic<int64_t> held_{0};
  std::atomic<int32_t> refs_{1};
};

// One reading device's part of its conduit's count: what the device has
// queued plus what the endpoint that reads it holds. Until a conduit takes
// the device it counts against no bound.
class InputShare {
 public:
  InputShare() = default;
  InputShare(const InputShare&) = delete;
  InputShare& operator=(const InputShare&) = delete;
  ~InputShare() { attach(nullptr); }

  // Moves what is held from the old bound (if any) to the new one.
  void attach(InputBudget* budget) {
    std::lock_guard<std::mutex> hold(gate_);
    if (budget == budget_.get()) return;
    const int64_t now = held_.load();
    if (budget != nullptr) budget->charge(now);
    if (budget_) budget_->charge(-now);
    budget_ = Held<InputBudget>::retain(budget);  // lets the old one go
  }
  void charge(int64_t delta) {
    if (delta == 0) return;
    std::lock_guard<std::mutex> hold(gate_);
    held_.fetch_add(delta, std::memory_order_relaxed);
    if (budget_) budget_->charge(delta);
  }
  [[nodiscard]] int64_t held() const { return held_.load(std::memory_order_relaxed); }
  // Set while the budget keeps the device from reading its handle: its
  // peer may well be sending, so its silence says nothing.
  void setHeldBack(bool value) { heldBack_.store(value, std::memory_order_relaxed); }
  [[nodiscard]] bool heldBack() const { return heldBack_.load(std::memory_order_relaxed); }
  // How many of `want` new bytes may come in now (see InputBudget::room).
  [[nodiscard]] int64_t room(int64_t want) const {
    std::lock_guard<std::mutex> hold(gate_);
    return budget_ ? budget_->room(held(), want) : want;
  }

 private:
  mutable std::mutex gate_;  // a leaf lock: nothing is called while it is held
  Held<InputBudget> budget_;  // guarded by gate_
  std::atomic<int64_t> held_{0};
  std::atomic<bool> heldBack_{false};
};

// The share of a device that queues input (a pipe file with a reader
// thread); null for any other device.
InputShare* inputShareOf(HLXPipeIODevice* device);
// Frees what a device has queued and nobody has taken: its connection is
// being dropped for what it holds, so nobody will.
void discardQueuedInput(HLXPipeIODevice* device);

}  // namespace hlxpipe::detail
