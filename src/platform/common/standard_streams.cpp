// The standard streams of both backends: the handle object of a stream,
// which forwards to the handle of its private copy, and the calls of
// platform.h that make and detach them. The OS calls are the backend's
// (standard_streams.h).
#include "platform/common/standard_streams.h"

#include <mutex>

#include "platform/common/handle_object.h"

namespace hlxpipe::platform {
namespace common {
namespace {

// The handle of one standard stream: it reaches the stream through an inner
// handle (the copy, or the null device once detached) that it can swap.
class StandardStream : public HandleObject {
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
  Handle forwardedTo() override { return current(); }

  // Closing the stream lets go of what it reached (a reader waiting on the
  // copy wakes) and leaves the stream on the null device, never free.
  void closing() override {
    Handle h = take();
    if (h != nullptr) (void)closeHandle(h);
    pointStreamAtNull(number_);
  }

  // After the streams were detached: reads see the end, writes vanish. A
  // stream closed meanwhile keeps nothing.
  void reachNull() {
    Handle replacement = openNullStream(number_);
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
  Handle inner = copyStandardStream(number);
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
}  // namespace common

Handle standardInput() {
  static const Handle h = common::makeStandardHandle(0);
  return h;
}

Handle standardOutput() {
  static const Handle h = common::makeStandardHandle(1);
  return h;
}

bool detachStandardStreams(bool alsoError) {
  using namespace common;
  // Every stream is tried, also after one failed.
  bool ok = pointStreamAtNull(0);
  ok = pointStreamAtNull(1) && ok;
  if (alsoError) ok = pointStreamAtNull(2) && ok;
  std::lock_guard<std::mutex> guard(streams().mutex);
  for (StandardStream* stream : streams().objects) {
    if (stream != nullptr) stream->reachNull();
  }
  if (ok) setLastError(kErrorSuccess);
  return ok;
}

}  // namespace hlxpipe::platform
