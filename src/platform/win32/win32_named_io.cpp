// Overlapped I/O that closing a handle ends, for the named pipes of the
// Win32 backend. CloseHandle alone does not reliably wake an operation
// pending on Windows (Wine does, Windows need not), so every wait is made
// on the operation's event together with the object's close event, and an
// operation that a close ends is cancelled and waited for before its
// OVERLAPPED or buffer may go.
#include "platform/win32/win32_named_internal.h"

namespace hlxpipe::platform::win32 {

ClosableObject::ClosableObject() : closeEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

ClosableObject::~ClosableObject() {
  if (closeEvent_ != nullptr) ::CloseHandle(closeEvent_);
}

void ClosableObject::closing() {
  if (closeEvent_ != nullptr) ::SetEvent(closeEvent_);
}

ClosableObject::Outcome ClosableObject::waitEvent(HANDLE ev, DWORD ms) {
  if (isClosed()) {
    fail(kErrorInvalidHandle);
    return Outcome::kClosed;
  }
  // The close event first, so a close wins over a completion at the same
  // moment. Without one (its creation failed) a close is seen only after
  // the wait.
  HANDLE events[2];
  DWORD count = 0;
  if (closeEvent_ != nullptr) events[count++] = closeEvent_;
  if (ev != nullptr) events[count++] = ev;
  const DWORD w = count == 0 ? (::Sleep(ms == INFINITE ? 10 : ms), WAIT_TIMEOUT)
                             : ::WaitForMultipleObjects(count, events, FALSE, ms);
  if (ev != nullptr && w == WAIT_OBJECT_0 + count - 1) return Outcome::kDone;
  if (w != WAIT_TIMEOUT || isClosed()) {
    fail(kErrorInvalidHandle);
    return Outcome::kClosed;
  }
  fail(kWaitTimeout);
  return Outcome::kTimedOut;
}

Overlapped::Overlapped() : ov{} { ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

Overlapped::Overlapped(HANDLE sharedEvent) : ov{}, ownsEvent(false) { ov.hEvent = sharedEvent; }

Overlapped::~Overlapped() {
  if (ownsEvent && ov.hEvent != nullptr) ::CloseHandle(ov.hEvent);
}

void Overlapped::reset() {
  HANDLE ev = ov.hEvent;
  ov = OVERLAPPED{};
  ov.hEvent = ev;
  if (ownsEvent && ev != nullptr) ::ResetEvent(ev);
}

void cancelOverlapped(HANDLE file, Overlapped& o) {
  DWORD n = 0;
  ::CancelIoEx(file, &o.ov);
  if (o.ownsEvent) {
    // The system writes the OVERLAPPED (and the buffer) until this returns.
    ::GetOverlappedResult(file, &o.ov, &n, TRUE);
    return;
  }
  // A shared event says nothing about this operation: look at its status.
  while (!HasOverlappedIoCompleted(&o.ov)) ::Sleep(1);
  ::GetOverlappedResult(file, &o.ov, &n, FALSE);
}

bool finishOverlapped(ClosableObject& owner, HANDLE file, Overlapped& o, DWORD* n, DWORD* error) {
  *n = 0;
  *error = ERROR_SUCCESS;
  for (;;) {
    const ClosableObject::Outcome w = owner.waitEvent(o.ov.hEvent, INFINITE);
    if (w == ClosableObject::Outcome::kClosed) {
      cancelOverlapped(file, o);
      *error = ERROR_OPERATION_ABORTED;
      return false;
    }
    if (w == ClosableObject::Outcome::kDone) break;
  }
  if (::GetOverlappedResult(file, &o.ov, n, FALSE)) return true;
  *error = ::GetLastError();
  return false;
}

}  // namespace hlxpipe::platform::win32
