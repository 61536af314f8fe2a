// The HLXBase lock taken for one scope, the name the thread-safety analysis
// knows it by, and the debug-build check of the order in which locks nest.
#pragma once

#include <cassert>
#include <cstdint>
#include <type_traits>

#include "foundation/base/thread_safety.h"
#include "hlxpipe/foundation/HLXBase.h"

namespace hlxpipe::detail {

// The place of a lock in the lock order (docs/architecture.md, "The lock order").
enum class LockRank : int32_t {
  Gate = 1,     // a listener's or a reader thread's gate to its object
  Conduit = 2,  // a conduit's lock(0)
  Session = 3,  // a session's lock(0)
  Device = 4,   // a device's lock(0)
  Queue = 5,    // a packet queue's lock(0)
};

// The locks this thread holds, newest last, for the order check of debug
// builds. Bounded: past kMaxTracked nested locks the deeper ones go
// unchecked (the depth is still counted so that every release matches).
class HeldLocks {
 public:
  static constexpr int32_t kMaxTracked = 16;

  void acquire(const void* lock, LockRank rank) {
    if (depth_ < kMaxTracked) {
      // Taking a lock that this thread holds already cannot wait on
      // another thread; any other lock must rank above all held.
      [[maybe_unused]] const bool again = holds(lock);
      assert((again || rank >= highest()) && "lock taken out of the lock order");
      entries_[depth_] = Entry{lock, rank};
    }
    ++depth_;
  }
  void release(const void* lock) {
    assert(depth_ > 0 && "a lock released that this thread does not hold");
    if (depth_ <= 0) return;
    --depth_;
    if (depth_ >= kMaxTracked) return;
    // Scoped locks end newest first; find the newest entry of this lock all
    // the same, so that an early unlock() of a unique lock stays matched.
    for (int32_t i = depth_; i >= 0; --i) {
      if (entries_[i].lock == lock) {
        for (int32_t j = i; j < depth_; ++j) entries_[j] = entries_[j + 1];
        return;
      }
    }
    assert(false && "a lock released that this thread does not hold");
  }
  bool holds(const void* lock) const {
    const int32_t n = depth_ < kMaxTracked ? depth_ : kMaxTracked;
    for (int32_t i = 0; i < n; ++i) {
      if (entries_[i].lock == lock) return true;
    }
    // Deeper than tracked: cannot tell, so do not claim a fault.
    return depth_ > kMaxTracked;
  }

 private:
  struct Entry {
    const void* lock = nullptr;
    LockRank rank = LockRank::Gate;
  };
  LockRank highest() const {
    LockRank top = LockRank::Gate;
    for (int32_t i = 0; i < depth_ && i < kMaxTracked; ++i) {
      if (entries_[i].rank > top) top = entries_[i].rank;
    }
    return top;
  }
  Entry entries_[kMaxTracked];
  int32_t depth_ = 0;
};

#ifndef NDEBUG
// A thread_local whose destructor runs at thread exit can hang that exit on
// Windows; this one has none.
static_assert(std::is_trivially_destructible_v<HeldLocks>);
inline thread_local HeldLocks tHeldLocks;
inline void noteAcquired(const void* lock, LockRank rank) { tHeldLocks.acquire(lock, rank); }
inline void noteReleased(const void* lock) { tHeldLocks.release(lock); }
inline bool isHeldHere(const void* lock) { return tHeldLocks.holds(lock); }
#else
inline void noteAcquired(const void*, LockRank) {}
inline void noteReleased(const void*) {}
inline bool isHeldHere(const void*) { return true; }
#endif

// Records a lock of another type (a std::mutex gate) in the order check for
// as long as it lives. Declare it right after the guard that takes the lock.
class LockRankMark {
 public:
  LockRankMark(const void* lock, LockRank rank) : lock_(lock) { noteAcquired(lock, rank); }
  ~LockRankMark() { noteReleased(lock_); }
  LockRankMark(const LockRankMark&) = delete;
  LockRankMark& operator=(const LockRankMark&) = delete;

 private:
  const void* lock_;
};

// An object's HLXBase lock as the analysis sees it. It lives in the object's
// private record beside the fields it guards (HLX_GUARDED_BY(lock)), and
// taking it takes the owner's lock(0), virtually, so a conduit still counts.
class HLX_CAPABILITY("mutex") ObjectLock {
 public:
  ObjectLock(HLXBase& owner, LockRank rank) : owner_(owner), rank_(rank) {}
  ObjectLock(const ObjectLock&) = delete;
  ObjectLock& operator=(const ObjectLock&) = delete;

  // lock(0) blocks until held and always reports 0.
  void lock() HLX_ACQUIRE() {
    (void)owner_.lock(0);
    noteAcquired(&owner_, rank_);
  }
  void unlock() HLX_RELEASE() {
    noteReleased(&owner_);
    owner_.unlock();
  }
  // For a function whose callers hold the lock: in debug builds, checks that
  // this thread holds it; for the analysis, states it.
  void assertHeld() const HLX_ASSERT_CAPABILITY(this) {
    assert(isHeldHere(&owner_) && "the object's lock is not held");
  }

 private:
  HLXBase& owner_;
  const LockRank rank_;
};

// Holds an object's lock for one scope, named for the analysis: the fields
// that the ObjectLock guards may be used inside it.
class HLX_SCOPED_CAPABILITY ObjectLockGuard {
 public:
  explicit ObjectLockGuard(ObjectLock& lock) HLX_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~ObjectLockGuard() HLX_RELEASE() { lock_.unlock(); }
  ObjectLockGuard(const ObjectLockGuard&) = delete;
  ObjectLockGuard& operator=(const ObjectLockGuard&) = delete;

 private:
  ObjectLock& lock_;
};

// Holds the lock(0) of an object for one scope where the analysis cannot
// name it: another object's lock, or one whose private record this code
// cannot see. The order check still applies.
class BaseLockGuard {
 public:
  BaseLockGuard(HLXBase& object, LockRank rank) : object_(object) {
    (void)object_.lock(0);  // blocks until held; always 0
    noteAcquired(&object_, rank);
  }
  ~BaseLockGuard() {
    noteReleased(&object_);
    object_.unlock();
  }
  BaseLockGuard(const BaseLockGuard&) = delete;
  BaseLockGuard& operator=(const BaseLockGuard&) = delete;

 private:
  HLXBase& object_;
};

}  // namespace hlxpipe::detail
