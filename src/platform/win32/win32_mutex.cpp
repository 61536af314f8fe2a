// The named mutex of the Win32 backend: a kernel mutex made with the
// private DACL. Three Win32 habits are kept away from the contract:
// - a mutex belongs to the thread that took it and is recursive, so a
//   second handle of this process taking it again would succeed, and only
//   the taking thread could release it. Each owning handle therefore takes
//   it on a thread of its own, which holds it until the handle is closed
//   (from whatever thread) and then releases it;
// - CreateMutexW reports 183 whenever the object exists, even when nobody
//   holds it (a probe's handle, or our own), so ownership is decided by
//   taking, never by that code;
// - asking whether somebody holds it must not take it (a starting server
//   that met the probe's moment would give up), so the probe reads the
//   state without taking (NtQueryMutant). A mutex whose holder died is
//   abandoned: free to take, and a probe sees it free.
#include <winternl.h>

#include "platform/win32/win32_named_internal.h"
#include "platform/win32/win32_testing_named.h"

namespace hlxpipe::platform {
namespace win32 {
namespace {

constexpr DWORD kOwnerStartMs = 5000;  // bounds the wait for the owner thread's answer

// What the owner thread reports and waits on.
struct OwnerState {
  HANDLE mutex = nullptr;
  HANDLE answered = nullptr;  // set once `owned` is known
  HANDLE release = nullptr;   // set when the handle is closed
  bool owned = false;
};

DWORD WINAPI ownerThread(void* argument) {
  auto* state = static_cast<OwnerState*>(argument);
  const DWORD w = ::WaitForSingleObject(state->mutex, 0);
  state->owned = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
  ::SetEvent(state->answered);
  if (!state->owned) return 0;
  ::WaitForSingleObject(state->release, INFINITE);
  ::ReleaseMutex(state->mutex);
  return 0;
}

class NamedMutex : public Object, public NamedObject {
 public:
  HANDLE osHandle() override { return state_.mutex; }
  explicit NamedMutex(HANDLE mutex) { state_.mutex = mutex; }
  ~NamedMutex() override {
    if (thread_ != nullptr) {
      ::SetEvent(state_.release);
      ::WaitForSingleObject(thread_, kOwnerStartMs);
      ::CloseHandle(thread_);
    }
    if (state_.release != nullptr) ::CloseHandle(state_.release);
    if (state_.answered != nullptr) ::CloseHandle(state_.answered);
    ::CloseHandle(state_.mutex);
  }

  // Takes the mutex on an owner thread. True when this handle owns it.
  bool take() {
    state_.answered = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    state_.release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (state_.answered == nullptr || state_.release == nullptr) return false;
    thread_ = ::CreateThread(nullptr, 0, &ownerThread, &state_, 0, nullptr);
    if (thread_ == nullptr) return false;
    return ::WaitForSingleObject(state_.answered, kOwnerStartMs) == WAIT_OBJECT_0 && state_.owned;
  }

  HANDLE mutex() const { return state_.mutex; }

 private:
  OwnerState state_;
  HANDLE thread_ = nullptr;
};

// NtQueryMutant's basic information (winternl.h does not declare it).
struct MutantBasicInformation {
  LONG currentCount;  // 1 when free; 0 or less while held
  BOOLEAN ownedByCaller;
  BOOLEAN abandonedState;
};
using QueryMutant = LONG(NTAPI*)(HANDLE, int32_t, void*, ULONG, ULONG*);

QueryMutant queryMutant() {
  static const QueryMutant q = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    FARPROC p = ntdll == nullptr ? nullptr : ::GetProcAddress(ntdll, "NtQueryMutant");
    return reinterpret_cast<QueryMutant>(reinterpret_cast<void*>(p));
  }();
  return q;
}

// True when somebody holds the mutex; nothing is taken.
bool heldByAnybody(HANDLE mutex) {
  MutantBasicInformation info{};
  QueryMutant q = queryMutant();
  if (q != nullptr && q(mutex, 0, &info, sizeof info, nullptr) == 0) return info.currentCount <= 0;
  // No way to look without taking: take it for an instant on this thread,
  // which holds no owned mutex (owners hold theirs on threads of their own).
  const DWORD w = ::WaitForSingleObject(mutex, 0);
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return true;
  ::ReleaseMutex(mutex);
  return false;
}

// CreateMutexW with the private DACL. "Global\" needs a privilege that a
// process of a restricted session may lack; the name then falls back to
// the session's own namespace ("Local\"), with a diagnostic, so the lock
// still keeps two servers of one session apart.
HANDLE openMutex(const std::wstring& wide, const char* name) {
  SECURITY_ATTRIBUTES* attributes = privateAttributes();
  if (attributes == nullptr) return nullptr;
  HANDLE h = ::CreateMutexW(attributes, FALSE, wide.c_str());
  const std::wstring global = L"Global\\";
  if (h == nullptr && ::GetLastError() == ERROR_ACCESS_DENIED && wide.rfind(global, 0) == 0) {
    diagnostic("hlxpipe: mutex " + printableName(name) +
               " cannot be made in the global namespace; using the session's (Local\\)");
    h = ::CreateMutexW(attributes, FALSE, (L"Local\\" + wide.substr(global.size())).c_str());
  }
  if (h == nullptr) failNamed(::GetLastError());
  return h;
}

}  // namespace
}  // namespace win32

Handle createMutex(const char* name, bool initialOwner) {
  using namespace win32;
  std::wstring wide;
  if (!mutexWideName(name, &wide)) return nullptr;
  HANDLE mutex = openMutex(wide, name);
  if (mutex == nullptr) return nullptr;
  auto* object = new NamedMutex(mutex);
  bool held = false;
  if (initialOwner) {
    held = !object->take();
  } else {
    held = heldByAnybody(object->mutex());
  }
  Handle h = registerObject(object);
  if (h == nullptr) return nullptr;
  setLastError(held ? kErrorAlreadyExists : kErrorSuccess);
  return h;
}

}  // namespace hlxpipe::platform

namespace hlxpipe::platform::testing {
namespace {

DWORD WINAPI takeAndEnd(void* mutex) {
  const DWORD w = ::WaitForSingleObject(static_cast<HANDLE>(mutex), 0);
  return w == WAIT_OBJECT_0 ? 0 : 1;  // ends holding it: the mutex is abandoned
}

}  // namespace

bool abandonMutex(const char* name) {
  std::wstring wide;
  if (!win32::mutexWideName(name, &wide)) return false;
  HANDLE mutex = win32::openMutex(wide, name);  // kept open: the object must outlive the thread
  if (mutex == nullptr) return false;
  HANDLE thread = ::CreateThread(nullptr, 0, &takeAndEnd, mutex, 0, nullptr);
  if (thread == nullptr) return false;
  DWORD code = 1;
  const bool ended = ::WaitForSingleObject(thread, 5000) == WAIT_OBJECT_0 &&
                     ::GetExitCodeThread(thread, &code) && code == 0;
  ::CloseHandle(thread);
  return ended;
}

}  // namespace hlxpipe::platform::testing
