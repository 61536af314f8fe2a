// HLXPipeFile: the device over one OS handle (a pipe end, a named-pipe
// instance, a standard handle or a file opened by path), with its background
// reader thread and chunk queue; plus the functions that make pipe pairs.
#pragma once

#include <cstdint>

#include "hlxpipe/device/HLXPipeIODevice.h"
#include "hlxpipe/foundation/TList.h"
#include "hlxpipe/foundation/TStr.h"

namespace hlxpipe::detail {
struct InputAccess;  // the library's count of input held (internal)
}

class HLXPIPE_API HLXPipeFile : public HLXPipeIODevice {
 public:
  // Reader states, as readerState() reports them.
  enum ReaderState : int32_t {
    kReaderNotStarted = 0,  // no reader has run (devices without one stay here)
    kReaderRunning = 1,
    kReaderStopRequested = 2,
    kReaderEnded = 3,
  };

  // Opens the file at path with open(mode). Never has a reader thread.
  HLXPipeFile(const TStr& path, int32_t mode, bool closeOnDestroy);
  // Wraps handle. With the read bit set a reader thread starts at once and
  // moves every block it reads into the chunk queue that read() takes from.
  HLXPipeFile(void* handle, int32_t mode, bool closeOnDestroy);
  // Closes the device when closeOnDestroy is set, and also when a reader
  // thread still runs (so that no thread outlives the device's state).
  ~HLXPipeFile() override;

  HLXPipeFile(const HLXPipeFile&) = delete;
  HLXPipeFile& operator=(const HLXPipeFile&) = delete;

  // Writes the text up to its zero byte.
  int32_t write(const char* text) override;
  // One write of length bytes on the handle; returns the bytes written, 0 on
  // failure (logged at debug level as "Error writing").
  int32_t write(const void* data, int32_t length) override;
  // What the handle takes now, never waiting for the reader (0 when the pipe
  // is full); -1 on failure, logged as "Error writing".
  int32_t writeSome(const void* data, int32_t length) override;
  // Waits for room in the pipe; closing the device ends the wait at once.
  bool waitWritable(int32_t ms) override;
  // Takes up to length bytes from the chunk queue, oldest first; never waits.
  int32_t read(void* buffer, int32_t length) override;
  // True in every case: a pipe file always counts as open.
  bool isOpen() override;
  // Opens the path given at construction (created when missing). The outcome
  // shows only in handle(); the result is always false.
  bool open(int32_t mode) override;
  void flush() override;             // does nothing
  bool canReadLine() override;       // false: lines are cut by read endpoints
  TStr readLine() override;          // empty
  int32_t bytesAvailable() override; // 0
  // The handle: null once closed, all bits set when an open failed.
  void* handle() override;
  // Stops the reader (waking it if it is blocked) and closes the handle.
  // Returns within about 100 ms: a reader that has not ended by then is let
  // go, never killed, and can no longer reach the device. Queued chunks stay
  // readable. Not to be called while holding the device's lock.
  void close() override;
  bool atEnd() override;

  // The reader state (ReaderState).
  [[nodiscard]] int32_t readerState();
  // The most bytes the reader thread queues ahead of read(). With this many
  // waiting it stops reading the handle, so a sender that outruns the reads
  // meets a full pipe instead of filling memory, and goes on once read()
  // has taken half of them. A line longer than this still gets through: the
  // read endpoint keeps taking the bytes of a line it is receiving (up to
  // its maximum line size) however many are queued.
  static constexpr int32_t kMaxQueuedBytes = 1024 * 1024;
  // The bytes the reader thread has queued and read() not yet taken; at
  // most kMaxQueuedBytes plus one block (4096 bytes).
  [[nodiscard]] int32_t queuedBytes() const;
  // The process id of the peer that the reader thread received its data
  // from, as the system knows it (a named-pipe client); 0 when the handle
  // cannot tell or nothing has arrived yet. Kept after the handle is closed,
  // so lines still queued can be traced to their sender.
  [[nodiscard]] int32_t peerProcessId() const;

 private:
  // The body of the reader thread; its argument is the reader's shared
  // state made by the handle constructor. Returns the exit code, 0 or 1.
  static uint32_t pipeReadThread(void* link);
  friend struct hlxpipe::detail::InputAccess;

  struct Private;
  Private* d_;
};

// Makes an anonymous pipe; true with both handles set, false (handles left
// as they were) on failure.
HLXPIPE_API bool createPipeFDPair(void*& readHandle, void*& writeHandle);
// Makes an anonymous pipe and two devices on it: the read end (mode 17,
// reader running) and then the write end (mode 2), both with reference
// count 0 and closeOnDestroy false. Empty when the pipe cannot be made.
HLXPIPE_API TList<HLXPipeIODevice*> createPipeDevicePair();
// A new device on handle with the given mode and closeOnDestroy false.
HLXPIPE_API HLXPipeFile* HLXPipeFileFromFD(void* handle, int32_t mode);
