// The thread's last error and the diagnostic hook of platform.h.
#include "platform/common/last_error.h"

#include <atomic>

#include "platform/platform.h"

namespace hlxpipe::platform {

namespace {

thread_local uint32_t tLastError = kErrorSuccess;
std::atomic<DiagnosticHook> gDiagnosticHook{nullptr};

}  // namespace

uint32_t lastError() { return tLastError; }
void setLastError(uint32_t code) { tLastError = code; }
void setDiagnosticHook(DiagnosticHook hook) { gDiagnosticHook.store(hook); }

namespace common {

bool fail(uint32_t code) {
  tLastError = code;
  return false;
}

void diagnostic(const std::string& text) {
  DiagnosticHook hook = gDiagnosticHook.load();
  if (hook != nullptr) hook(text.c_str());
}

}  // namespace common
}  // namespace hlxpipe::platform
