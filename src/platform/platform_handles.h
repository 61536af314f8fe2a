// Handles, the error vocabulary and the diagnostic hook.
//
// Part of the contract between the library and the operating system that
// platform.h gathers; include platform.h rather than this file.
#pragma once

#include <cstdint>

#include "hlxpipe/foundation/HLXExport.h"

namespace hlxpipe::platform {

// ---------------------------------------------------------------- handles
// A handle is an opaque value. Null means "closed" or "none"; all bits set
// (invalidHandle()) means "invalid", as a failed open returns it. Every other
// value names an open object of this process. A handle value is never reused
// while a thread may still use the object it named, and its low 32 bits are
// unique among the open handles (conduits key tables by them).
using Handle = void*;

[[nodiscard]] HLX_UTIL_API Handle invalidHandle();
[[nodiscard]] inline bool isUsable(Handle h) { return h != nullptr && h != invalidHandle(); }

// ---------------------------------------------------------------- errors
// The error vocabulary. Every call below that fails stores one of these for
// the calling thread; lastError() reads it. POSIX outcomes are mapped onto
// these where the meaning is the same; anything else maps to kErrorGeneric.
enum ErrorCode : uint32_t {
  kErrorSuccess = 0,
  kErrorFileNotFound = 2,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorGeneric = 31,
  kErrorBrokenPipe = 109,
  kErrorInvalidName = 123,
  kErrorAlreadyExists = 183,
  kErrorBadPipe = 230,  // a pipe's name is taken by something that is not a pipe
  kErrorPipeBusy = 231,
  kWaitTimeout = 258,
  kErrorPipeConnected = 535,
  kErrorPipeListening = 536,
};

[[nodiscard]] HLX_UTIL_API uint32_t lastError();
HLX_UTIL_API void setLastError(uint32_t code);

// Diagnostics that only the backend can see (a refused peer, an unusable
// pipe directory) go to this hook; the base layer connects it to its error
// log. With no hook installed they are dropped.
using DiagnosticHook = void (*)(const char* text);
HLX_UTIL_API void setDiagnosticHook(DiagnosticHook hook);

}  // namespace hlxpipe::platform
