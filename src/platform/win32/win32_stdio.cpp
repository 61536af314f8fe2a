// The standard streams of the Win32 backend.
//
// The handle of a standard stream reads and writes a duplicate of the
// process's standard handle, so closing it can wake a reader (the duplicate
// is what the reader's call uses). Closing the stream, or detaching the
// streams, points the C runtime's stream number and the process's standard
// handle at the NUL device: the old system handle is closed for good and
// its value is never left behind in a place a later object could take.
//
// When the library is loaded the C runtime's standard streams are switched
// to binary mode, so "\n" written by a program stays "\n" (text mode makes
// it "\r\n", which the line protocol would read as a stray byte).
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/win32/win32_fd.h"

namespace hlxpipe::platform {
namespace win32 {
namespace {

constexpr DWORD kStdIds[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};

bool binaryStreams() {
  for (int fd = 0; fd < 3; ++fd) ::_setmode(fd, _O_BINARY);
  return true;
}

[[maybe_unused]] const bool kBinaryAtLoad = binaryStreams();

bool usableOs(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Points stream number at NUL: the runtime's descriptor and the process's
// standard handle both, closing what they held. True on success.
bool pointAtNull(int number) {
  const int null = ::_open("NUL", number == 0 ? _O_RDONLY | _O_BINARY : _O_WRONLY | _O_BINARY);
  if (null < 0) return fail(kErrorFileNotFound);
  if (::_dup2(null, number) != 0) {
    ::_close(null);
    return fail(kErrorGeneric);
  }
  ::_close(null);
  // _dup2 sets the standard handle of a console program; a GUI one may not.
  const auto os = reinterpret_cast<HANDLE>(::_get_osfhandle(number));
  if (usableOs(os)) ::SetStdHandle(kStdIds[number], os);
  return true;
}

HANDLE duplicate(HANDLE os) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), os, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

class StandardStream : public Object {
 public:
  StandardStream(int number, Handle inner) : number_(number), inner_(inner) {}
  ~StandardStream() override {
    Handle h = take();
    if (h != nullptr) (void)closeHandle(h);
  }

  bool read(void* buffer, uint32_t length, uint32_t* got) override {
    return readFile(current(), buffer, length, got);
  }
  bool write(const void* data, uint32_t length, uint32_t* written) override {
    return writeFile(current(), data, length, written);
  }
  bool writeNow(const void* data, uint32_t length, uint32_t* written) override {
    return writeFileNow(current(), data, length, written);
  }
  bool waitWritable(uint32_t timeoutMs) override { return waitForWritable(current(), timeoutMs); }
  bool flush() override { return flushFileBuffers(current()); }

  // Closing the stream lets go of what it reached (a reader waiting on the
  // duplicate wakes) and leaves the stream on NUL.
  void closing() override {
    Handle h = take();
    if (h != nullptr) (void)closeHandle(h);
    pointAtNull(number_);
  }

  // After the streams were detached: reads see the end, writes vanish.
  void reachNull() {
    HANDLE null = ::CreateFileW(L"NUL", number_ == 0 ? GENERIC_READ : GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    Handle replacement = null == INVALID_HANDLE_VALUE
                             ? nullptr
                             : registerOsHandle(null, number_ == 0, number_ != 0, false);
    Handle old = nullptr;
    bool kept = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      old = inner_;
      kept = !closed_;
      inner_ = kept ? replacement : nullptr;
    }
    if (!kept && replacement != nullptr) (void)closeHandle(replacement);
    if (old != nullptr) (void)closeHandle(old);
  }

 private:
  Handle current() {
    std::lock_guard<std::mutex> guard(mutex_);
    return inner_;
  }
  Handle take() {
    std::lock_guard<std::mutex> guard(mutex_);
    Handle h = inner_;
    inner_ = nullptr;
    return h;
  }

  const int number_;
  Handle inner_;  // guarded by mutex_
};

struct Streams {
  std::mutex mutex;
  StandardStream* objects[2] = {nullptr, nullptr};  // guarded by mutex; never freed
};

Streams& streams() {
  static Streams* s = new Streams;  // used during exit too
  return *s;
}

Handle makeStandardHandle(int number) {
  const HANDLE os = ::GetStdHandle(kStdIds[number]);
  if (!usableOs(os)) return invalidHandle();
  const HANDLE copy = duplicate(os);
  if (copy == nullptr) return invalidHandle();
  Handle inner = registerOsHandle(copy, number == 0, number != 0, false);
  if (inner == nullptr) return invalidHandle();
  auto* stream = new StandardStream(number, inner);
  stream->refs.fetch_add(1);  // the table below keeps it for detachStandardStreams
  Handle h = registerObject(stream);
  if (h == nullptr) return invalidHandle();
  std::lock_guard<std::mutex> guard(streams().mutex);
  streams().objects[number] = stream;
  return h;
}

}  // namespace
}  // namespace win32

Handle standardInput() {
  static const Handle h = win32::makeStandardHandle(0);
  return h;
}

Handle standardOutput() {
  static const Handle h = win32::makeStandardHandle(1);
  return h;
}

bool detachStandardStreams(bool alsoError) {
  using namespace win32;
  bool ok = pointAtNull(0);
  ok = pointAtNull(1) && ok;
  if (alsoError) ok = pointAtNull(2) && ok;
  std::lock_guard<std::mutex> guard(streams().mutex);
  for (StandardStream* stream : streams().objects) {
    if (stream != nullptr) stream->reachNull();
  }
  if (ok) setLastError(kErrorSuccess);
  return ok;
}

}  // namespace hlxpipe::platform
