// The standard streams of the POSIX backend.
//
// Descriptors 0, 1 and 2 are never given back to the system by the library:
// a process whose standard input or output is closed hands those numbers to
// the next socket or pipe it opens, and anything that then takes "0" for
// the standard input (a spawned child inheriting it, a handle wrapping it, a
// close of the stream) works on another object's descriptor. So the handle
// of a standard stream reads and writes a private copy of the descriptor
// (above 2), and closing it or detaching the streams points the number at
// the null device instead of closing it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix_internal.h"

namespace hlxpipe::platform {
namespace posix {
namespace {

constexpr const char* kNullDevice = "/dev/null";

// Whether each standard stream was open when the library was loaded, before
// any thread of it could hold a low descriptor for a moment: only then is
// what sits on the number the program's standard stream.
const bool kOpenAtStart[3] = {::fcntl(0, F_GETFD) >= 0, ::fcntl(1, F_GETFD) >= 0,
                              ::fcntl(2, F_GETFD) >= 0};

// Points the standard descriptor number at the null device, keeping the
// number taken. True on success.
bool pointAtNull(int number) {
  const int null = ::open(kNullDevice, (number == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
  if (null < 0) return failErrno(errno);
  int r;
  while ((r = ::dup2(null, number)) < 0 && errno == EINTR) {
  }
  const int saved = errno;
  if (null != number) ::close(null);
  return r < 0 ? failErrno(saved) : true;
}

// The handle of one standard stream: a Descriptor on a copy of the number.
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
  // copy wakes) and leaves the number on the null device, never free.
  void closing() override {
    Handle h = take();
    if (h != nullptr) (void)closeHandle(h);
    pointAtNull(number_);
  }

  // After the streams were detached: reads see the end, writes vanish.
  void reachNull() {
    const int null = moveAboveStandard(
        ::open(kNullDevice, (number_ == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
    Handle replacement = null < 0 ? nullptr : registerDescriptor(null, number_ == 0, number_ != 0);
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
  if (!kOpenAtStart[number] || ::fcntl(number, F_GETFD) < 0) return invalidHandle();
  const int copy = ::fcntl(number, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return invalidHandle();
  Handle inner = registerDescriptor(copy, number == 0, number != 0);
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
}  // namespace posix

Handle standardInput() {
  static const Handle h = posix::makeStandardHandle(0);
  return h;
}

Handle standardOutput() {
  static const Handle h = posix::makeStandardHandle(1);
  return h;
}

bool detachStandardStreams(bool alsoError) {
  using namespace posix;
  bool ok = pointAtNull(0) && pointAtNull(1);
  if (alsoError) ok = pointAtNull(2) && ok;
  std::lock_guard<std::mutex> guard(streams().mutex);
  for (StandardStream* stream : streams().objects) {
    if (stream != nullptr) stream->reachNull();
  }
  if (ok) setLastError(kErrorSuccess);
  return ok;
}

}  // namespace hlxpipe::platform
