// Pieces shared by the named-object files of the Win32 backend (pipes,
// names, the mutex and the security checks): the mapping of names onto
// Win32 object names, the private security descriptor, the user checks of
// peers, and the overlapped I/O that a closed handle ends.
// Nothing outside src/platform/win32 includes this header.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/common/names.h"
#include "platform/win32/win32_internal.h"

namespace hlxpipe::platform::win32 {

// ---------------------------------------------------------------- errors
// Stores the vocabulary code of a Win32 error met by a named-object call
// and returns false: the codes of the vocabulary pass unchanged; a pipe
// that is not connected or closing reads as broken (109), a semaphore
// time-out of WaitNamedPipeW as kWaitTimeout, a missing path as 2, a
// cancelled operation as a closed handle; anything else is kErrorGeneric.
bool failNamed(DWORD err);

// ---------------------------------------------------------------- names
// A name is checked level by level by the shared rules of common/names.h
// (no empty, "." or ".." level, only the bytes [A-Za-z0-9._+@=,-]); a name
// they refuse, or one too long for Win32, is refused with kErrorInvalidName
// and a diagnostic line.

// "\\.\pipe\a/b\c" -> L"\\.\pipe\a\b\c" (every separator a backslash).
HLX_UTIL_API bool pipeWideName(const char* name, std::wstring* wide);

// "Global\a/b" -> L"Global\a/b". Kernel object names take no backslash past
// the namespace ("Global\" or "Local\"), so further levels are joined with
// "/" (as the name of a prefix with a further level already is).
bool mutexWideName(const char* name, std::wstring* wide);

// The name as a log line may show it: unsafe bytes as \xNN.
using common::printableName;

// ---------------------------------------------------------------- security
// Attributes whose DACL grants everything to the current user and nothing
// to anybody else; made once, valid for the life of the process. Null when
// the user's identity cannot be read (the caller then refuses to create).
SECURITY_ATTRIBUTES* privateAttributes();

// True when process pid runs as the current user. Anything that cannot be
// verified (the process is gone, its token cannot be opened) counts as a
// stranger. role and name only go into the diagnostic line on refusal.
bool processIsOurs(DWORD pid, const std::string& name, const char* role);

// ---------------------------------------------------------------- waits
// An object that owns an OS handle doing overlapped I/O, with a manual-reset
// event that closeHandle sets, so every wait on the object's I/O can be
// ended by closing the handle (CloseHandle alone does not reliably wake a
// pending operation on Windows).
class ClosableObject : public Object {
 public:
  ClosableObject();
  ~ClosableObject() override;
  void closing() override;

  enum class Outcome { kDone, kClosed, kTimedOut };
  // Waits until ev is set, the handle is closed or ms pass (INFINITE: no
  // limit). kClosed sets kErrorInvalidHandle, kTimedOut kWaitTimeout.
  Outcome waitEvent(HANDLE ev, DWORD ms);
  // Sleeps ms unless the handle is closed first (then false).
  bool pause(DWORD ms) { return waitEvent(nullptr, ms) == Outcome::kTimedOut; }

 private:
  HANDLE closeEvent_;
};

// A handle's object that stands for a named system object (a pipe instance,
// a mutex): the tests read its security back through osHandle.
class NamedObject {
 public:
  virtual ~NamedObject() = default;
  virtual HANDLE osHandle() = 0;  // null while it has no system object
};

// An OVERLAPPED with its own manual-reset event, or with a manual-reset
// event that several operations share (not owned: its maker closes it).
struct Overlapped {
  Overlapped();
  explicit Overlapped(HANDLE sharedEvent);
  ~Overlapped();
  Overlapped(const Overlapped&) = delete;
  Overlapped& operator=(const Overlapped&) = delete;
  void reset();  // ready for the next operation (a shared event is left alone)
  OVERLAPPED ov;
  const bool ownsEvent = true;
};

// Finishes an overlapped operation that returned ERROR_IO_PENDING on file:
// waits for it, or for owner's close (then cancels it and waits until the
// system lets go of the OVERLAPPED and the buffer). True with *n when it
// succeeded; false with the Win32 error in *error (ERROR_OPERATION_ABORTED
// after a close, with owner's close reported as kErrorInvalidHandle).
bool finishOverlapped(ClosableObject& owner, HANDLE file, Overlapped& o, DWORD* n, DWORD* error);

// Cancels an operation still pending on o and waits for it to end: needed
// before the OVERLAPPED or the handle goes away. Also for a shared event,
// which may be set while o's operation still runs.
void cancelOverlapped(HANDLE file, Overlapped& o);

// The server's pipe instance limit, counted by the layer (Win32 takes 255
// as "unlimited"): at most this many instances of a name have a client, and
// at most this many have none.
constexpr int32_t kMaxPipeInstances = 255;

// Opens the pipe of a Win32 name as a one-way client; the server must run
// as our user unless checkServer is false (tests only). name is for log
// lines. invalidHandle() with lastError on failure.
HLX_UTIL_API Handle connectToPipe(const std::wstring& wide, const std::string& name, bool checkServer);

}  // namespace hlxpipe::platform::win32
