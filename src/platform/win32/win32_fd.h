// The byte handle of the Win32 backend (a file, a pipe end, a standard
// stream's OS handle), shared by the files that make such handles: pipes,
// standard streams and the pipes of child processes.
#pragma once

#include <vector>

#include "platform/win32/win32_named_internal.h"

namespace hlxpipe::platform::win32 {

class ByteHandle : public ClosableObject {
 public:
  // How the OS handle is used. kOverlappedRead: opened with
  // FILE_FLAG_OVERLAPPED, read with an OVERLAPPED that a close ends.
  // kNoWaitWrite: a pipe's write end in PIPE_NOWAIT mode. kSync: plain
  // calls, which a close cancels (a file, a console, an inherited stream).
  enum class Mode { kSync, kOverlappedRead, kNoWaitWrite };

  // Takes over os, which the destructor closes.
  ByteHandle(HANDLE os, bool canRead, bool canWrite, Mode mode);
  ~ByteHandle() override;

  bool read(void* buffer, uint32_t length, uint32_t* got) override;
  bool write(const void* data, uint32_t length, uint32_t* written) override;
  bool writeNow(const void* data, uint32_t length, uint32_t* written) override;
  bool waitWritable(uint32_t timeoutMs) override;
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
  std::vector<HANDLE> busy_;  // guarded by mutex_: threads inside a synchronous call
};

// Makes an anonymous pipe as a uniquely named one-instance pipe of the
// current user: *readOs the server end (overlapped when overlappedRead),
// *writeOs the client end (PIPE_NOWAIT when noWaitWrite). Neither handle
// is inheritable. False with lastError on failure.
bool makePipePair(bool overlappedRead, bool noWaitWrite, HANDLE* readOs, HANDLE* writeOs);

}  // namespace hlxpipe::platform::win32
