// HLXPipeIODevice: the abstract byte device under every endpoint, with the
// reference count through which endpoints share it and the open-mode tables.
#pragma once

#include <cstdint>

#include "hlxpipe/foundation/HLXPipeBase.h"
#include "hlxpipe/foundation/TStr.h"

// Open mode bits passed to device constructors and open(). kHLXPipeOpenMark
// (16) is passed along with read by some callers and means nothing to a
// device.
enum HLXPipeOpenMode : int32_t {
  kHLXPipeOpenRead = 1,
  kHLXPipeOpenWrite = 2,
  kHLXPipeOpenAppend = 4,
  kHLXPipeOpenMark = 16,
};

class HLXPIPE_API HLXPipeIODevice : public HLXPipeBase {
 public:
  HLXPipeIODevice();  // reference count 0
  // A copy carries the source's reference count along.
  HLXPipeIODevice(const HLXPipeIODevice& other);
  HLXPipeIODevice& operator=(const HLXPipeIODevice& other);

  virtual int32_t write(const char* text) = 0;
  virtual int32_t write(const void* data, int32_t length) = 0;
  // Copies up to length bytes that have arrived into buffer; never blocks.
  // The base device has nothing and returns 0.
  virtual int32_t read(void* buffer, int32_t length);
  virtual bool isOpen() = 0;
  virtual bool open(int32_t mode) = 0;
  virtual void flush() = 0;
  virtual bool canReadLine() = 0;
  virtual TStr readLine() = 0;
  virtual int32_t bytesAvailable() = 0;
  virtual void* handle() = 0;
  virtual void close() = 0;
  // True once the device can deliver no bytes beyond those already queued
  // for read() (its reader has ended, it was closed, or it never reads).
  // Endpoints use it to hand out a last line that has no line feed. The
  // base device never delivers anything and answers true.
  virtual bool atEnd();

  // ---- writes that never wait for the reader (a conduit's output queue)
  // Writes from the front of data what the device takes now: the bytes
  // taken, 0 when it is full, -1 when it failed (the reader has gone, the
  // device was closed). The base device cannot tell and writes everything
  // with write(), so over it the call may wait.
  virtual int32_t writeSome(const void* data, int32_t length) {
    if (length <= 0) return 0;
    const int32_t n = write(data, length);
    return n > 0 ? n : -1;
  }
  // Waits up to ms milliseconds until writeSome can take a byte, or would
  // fail. True then; false when the time ran out or the device was closed
  // meanwhile (closing it ends the wait at once). The base device answers
  // true at once.
  virtual bool waitWritable(int32_t ms) {
    (void)ms;
    return true;
  }

  // The endpoint share count. Atomic: endpoints that share one device may
  // be copied and dropped on different threads (each endpoint object itself
  // is used by one thread at a time).
  void reference();
  // Drops one share; the device deletes itself when the count becomes
  // exactly 0. Returns the new count.
  int32_t dereference();
  [[nodiscard]] int32_t referenceCount() const;

  // "w" when the write bit is set, else "r".
  static const char* fopenModeOf(int32_t mode);
  // The desired-access rights of a file open for the mode bits.
  static int32_t openFlagsOf(int32_t mode);
  // The share mode of a file open: 3 with read, 1 with write only, else 0.
  static int32_t shareModeOf(int32_t mode);

 protected:
  // A device ends through dereference() (or its owner, when no endpoint
  // ever took it), never through a delete of the base.
  ~HLXPipeIODevice() override;

 private:
  struct Private;
  Private* d_;
};
