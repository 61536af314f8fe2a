// Error vocabulary of the Win32 backend: the one table that folds Win32
// errors onto it, and the UTF-8/UTF-16 conversions every call with a name
// or path needs.
#include "platform/win32/win32_internal.h"

namespace hlxpipe::platform {

namespace {

struct Win32Mapping {
  DWORD err;
  uint32_t code;
};

// Win32 errors that mean one of the vocabulary's codes without being it.
constexpr Win32Mapping kWin32Table[] = {
    {ERROR_PATH_NOT_FOUND, kErrorFileNotFound},
    {ERROR_BAD_NETPATH, kErrorFileNotFound},
    {ERROR_NO_DATA, kErrorBrokenPipe},            // 232: the pipe is being closed
    {ERROR_PIPE_NOT_CONNECTED, kErrorBrokenPipe}, // 233
    {ERROR_HANDLE_EOF, kErrorBrokenPipe},
    {ERROR_OPERATION_ABORTED, kErrorInvalidHandle},  // a close cancelled it
    {ERROR_FILE_EXISTS, kErrorAlreadyExists},
    {ERROR_SHARING_VIOLATION, kErrorAccessDenied},
    {ERROR_WRITE_PROTECT, kErrorAccessDenied},
    {ERROR_BAD_EXE_FORMAT, kErrorAccessDenied},
    {ERROR_DIRECTORY, kErrorAccessDenied},
    {ERROR_FILENAME_EXCED_RANGE, kErrorInvalidName},
    {ERROR_BAD_PATHNAME, kErrorInvalidName},
    {ERROR_SEM_TIMEOUT, kWaitTimeout},
};

constexpr uint32_t kVocabulary[] = {
    kErrorSuccess,      kErrorFileNotFound,  kErrorAccessDenied, kErrorInvalidHandle,
    kErrorGeneric,      kErrorBrokenPipe,    kErrorInvalidName,  kErrorAlreadyExists,
    kErrorPipeBusy,     kWaitTimeout,        kErrorPipeConnected, kErrorPipeListening,
};

}  // namespace

namespace win32 {

uint32_t mapWin32(DWORD err) {
  for (uint32_t code : kVocabulary) {
    if (code == err) return code;
  }
  for (const Win32Mapping& m : kWin32Table) {
    if (m.err == err) return m.code;
  }
  return kErrorGeneric;
}

bool failWin32(DWORD err) { return fail(mapWin32(err)); }

std::wstring toWide(const std::string& text, bool* ok) {
  if (ok != nullptr) *ok = text.find('\0') == std::string::npos;
  if (text.empty()) return std::wstring();
  const int in = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), in, nullptr, 0);
  if (n <= 0) {
    if (ok != nullptr) *ok = false;
    const int lax = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), in, nullptr, 0);
    std::wstring out(static_cast<size_t>(lax > 0 ? lax : 0), L'\0');
    if (lax > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), in, out.data(), lax);
    return out;
  }
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), in, out.data(), n);
  return out;
}

std::string toUtf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int in = static_cast<int>(text.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), in, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), in, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace win32
}  // namespace hlxpipe::platform
