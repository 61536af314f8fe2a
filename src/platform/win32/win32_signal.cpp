// Stop requests on Win32: the console's Ctrl+C, Ctrl+Break and close
// events (and log-off and shut-down) only set a flag and alert the process,
// so a serving loop asleep in an alertable wait sees the request at once
// and ends normally, running its destructors. The system runs the handler
// on a thread of its own, so it may call anything.
#include <atomic>

#include "platform/win32/win32_internal.h"

namespace hlxpipe::platform {
namespace win32 {
namespace {

// The system ends the process once the handler of a close, log-off or
// shut-down event returns; waiting here gives the serving loop this long
// to end first (the system allows about 5 s).
constexpr DWORD kCloseGraceMs = 4000;

std::atomic<bool> gStopRequested{false};

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      gStopRequested.store(true);
      alertProcess();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      gStopRequested.store(true);
      alertProcess();
      ::Sleep(kCloseGraceMs);  // the process normally ends meanwhile
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace
}  // namespace win32

bool catchStopRequests() {
  static const bool installed = ::SetConsoleCtrlHandler(&win32::onConsoleEvent, TRUE) != 0;
  if (!installed) return win32::failWin32(::GetLastError());
  setLastError(kErrorSuccess);
  return true;
}

bool stopRequested() { return win32::gStopRequested.load(); }

}  // namespace hlxpipe::platform
