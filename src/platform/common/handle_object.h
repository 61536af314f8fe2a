// The object behind every handle, as both backends share it: the byte I/O
// and pipe questions that the portable calls of platform.h dispatch to, the
// closed mark, and a reference held for a scope. What an object does (a
// descriptor, an OS handle, a pipe instance) is the backend's.
// Nothing outside src/platform includes this header.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/common/handle_table.h"

namespace hlxpipe::platform::common {

class HandleObject : public TableEntry {
 public:
  HandleObject() = default;
  ~HandleObject() override = default;

  // Byte I/O; the defaults refuse with kErrorAccessDenied (flush succeeds).
  virtual bool read(void* buffer, uint32_t length, uint32_t* got);
  virtual bool write(const void* data, uint32_t length, uint32_t* written);
  virtual bool flush();

  // The write that never waits for the reader (writeFileNow) and the wait
  // for room that goes with it (waitForWritable). The defaults refuse with
  // kErrorAccessDenied and kErrorInvalidHandle.
  virtual bool writeNow(const void* data, uint32_t length, uint32_t* written);
  virtual bool waitWritable(uint32_t timeoutMs);
  // Whether bytes counted as written are still held by a pending write
  // (writeMayBePending); the default holds nothing back.
  virtual bool writePending() { return false; }

  // The peer of a connected named pipe, as the system reports it; the
  // default refuses with kErrorInvalidHandle (not a named pipe).
  virtual bool peerProcessId(uint32_t* pid);
  // True when nothing written can reach a reader any more; the default
  // cannot tell and says false.
  virtual bool peerClosed();
  // The handle that this object passes its reads to (a standard stream's
  // private copy), so that a backend can watch and read that one directly;
  // null (the default) when the object reads for itself.
  virtual Handle forwardedTo() { return nullptr; }

  // Marks the object closed (closeHandle does, then calls closing()).
  void markClosed();
  // Called by closeHandle right after markClosed: wakes whatever waits on
  // the object, or lets go of a handle it wraps.
  virtual void closing() {}
  bool isClosed();

 protected:
  // Called by markClosed under mutex_, for a backend whose waits need a
  // wake-up of their own at that moment.
  virtual void closedUnderLock() {}

  std::mutex mutex_;
  bool closed_ = false;  // guarded by mutex_
};

// Enters o in the table (taking over its first reference) and returns its
// handle; null (and o destroyed) when no value is left.
inline Handle registerObject(HandleObject* o) { return insertEntry(o); }
// The object a handle names, with one more reference; null with
// kErrorInvalidHandle when the handle is not open. Every entry of the
// table is a HandleObject.
inline HandleObject* acquire(Handle h) { return static_cast<HandleObject*>(acquireEntry(h)); }
inline void release(HandleObject* o) { releaseEntry(o); }

// A reference held for a scope.
template <class T = HandleObject>
class Ref {
 public:
  explicit Ref(Handle h) : object_(acquire(h)) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (object_ != nullptr) release(object_);
  }
  // The object as T, or null when it is not one (lastError set).
  T* get() const {
    if (object_ == nullptr) return nullptr;
    T* typed = dynamic_cast<T*>(object_);
    if (typed == nullptr) setLastError(kErrorInvalidHandle);
    return typed;
  }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  HandleObject* object_;
};

}  // namespace hlxpipe::platform::common
