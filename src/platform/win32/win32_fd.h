// The byte handle of the Win32 backend (a file, a pipe end, a standard
// stream's OS handle), shared by the files that make such handles: pipes,
// standard streams and the pipes of child processes.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win32/win32_named_internal.h"

namespace hlxpipe::platform::win32 {

// The writes of a pipe end opened with FILE_FLAG_OVERLAPPED (blocking
// mode), for the object owner that holds the OS handle os: at most one
// write is outstanding, and while it waits for room nothing more is taken;
// the wait for room is the wait for it, ended early by owner's close. A
// write still waiting for room when the handle goes is cancelled. Used by
// anonymous pipes and named-pipe clients alike.
class RoomWriter {
 public:
  RoomWriter(ClosableObject& owner, HANDLE os);
  ~RoomWriter();
  RoomWriter(const RoomWriter&) = delete;
  RoomWriter& operator=(const RoomWriter&) = delete;

  // Takes what the pipe takes now (0 while a write waits for room).
  bool writeNow(const void* data, uint32_t length, uint32_t* written);
  // True once a write would take a byte or fail; false with kWaitTimeout
  // or, after a close, kErrorInvalidHandle.
  bool waitWritable(uint32_t timeoutMs);
  // True while the outstanding write has not ended.
  bool pending();
  // Writes everything and returns once no byte waits for room any more,
  // looking at the close every stepMs.
  bool write(const void* data, uint32_t length, uint32_t* written, uint32_t stepMs);

  struct Op;  // the outstanding write, finished by the completion thread

 private:
  static constexpr DWORD kStage = 16384;  // bytes one write hands the system at most

  enum class Settled { kIdle, kPending, kFailed };
  // Whether the outstanding write has ended; kFailed sets lastError.
  Settled settle();
  bool failCall(DWORD err);
  bool issue(DWORD n, bool* pending);
  HANDLE doneEvent() const;

  ClosableObject& owner_;
  const HANDLE os_;
  std::mutex mutex_;  // one writer at a time; guards pending_ and op_
  bool pending_ = false;
  bool bound_ = false;          // os is bound to the process's completion port
  bool skipOnSuccess_ = false;  // a write done at once posts no completion
  Op* op_;
};

class ByteHandle : public ClosableObject {
 public:
  // How the OS handle is used. kOverlappedRead: opened with
  // FILE_FLAG_OVERLAPPED, read with an OVERLAPPED that a close ends.
  // kOverlappedWrite: a pipe's write end opened with FILE_FLAG_OVERLAPPED,
  // written through a RoomWriter. kSync: plain calls, which a close
  // cancels (a file, a console, an inherited stream).
  enum class Mode { kSync, kOverlappedRead, kOverlappedWrite };

  // Takes over os, which the destructor closes.
  ByteHandle(HANDLE os, bool canRead, bool canWrite, Mode mode);
  ~ByteHandle() override;

  bool read(void* buffer, uint32_t length, uint32_t* got) override;
  bool write(const void* data, uint32_t length, uint32_t* written) override;
  bool writeNow(const void* data, uint32_t length, uint32_t* written) override;
  bool waitWritable(uint32_t timeoutMs) override;
  bool writePending() override { return writer_ != nullptr && writer_->pending(); }
  bool flush() override;
  void closing() override;

  HANDLE os() const { return os_; }

 private:
  bool readOverlapped(void* buffer, uint32_t length, uint32_t* got);
  bool readSync(void* buffer, uint32_t length, uint32_t* got);
  bool writeSync(const void* data, uint32_t length, uint32_t* written);
  // Registers the calling thread for cancelling during a synchronous call;
  // false (kErrorInvalidHandle) when the handle is closed already.
  bool enterSync(HANDLE* self);
  void leaveSync(HANDLE self);
  bool failCall(DWORD err);

  const HANDLE os_;
  const bool canRead_;
  const bool canWrite_;
  const Mode mode_;
  bool pipe_ = false;
  std::unique_ptr<RoomWriter> writer_;  // kOverlappedWrite only
  std::vector<HANDLE> busy_;  // guarded by mutex_: threads inside a synchronous call
};

// Makes an anonymous pipe as a uniquely named one-instance pipe of the
// current user: *readOs the server end (overlapped when overlappedRead),
// *writeOs the client end (overlapped when overlappedWrite). Neither handle
// is inheritable. False with lastError on failure.
bool makePipePair(bool overlappedRead, bool overlappedWrite, HANDLE* readOs, HANDLE* writeOs);

}  // namespace hlxpipe::platform::win32
