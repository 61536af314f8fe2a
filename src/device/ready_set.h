// A conduit's readiness set: the handles of its readers watched as one, so
// that the thread that polls the conduit reads them all and no reader needs
// a thread of its own. Shared by the conduit and the devices in it (a device
// may outlive its conduit), so it counts its own references. Internal to
// the library.
#pragma once

#include <atomic>
#include <cstdint>

class HLXPipeFile;
class HLXPipeIODevice;

namespace hlxpipe::detail {

class ReadySet {
 public:
  // Null where the system has no readiness set for pipes.
  static ReadySet* make();
  ReadySet(const ReadySet&) = delete;
  ReadySet& operator=(const ReadySet&) = delete;
  void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release();
  [[nodiscard]] void* handle() const { return handle_; }

 private:
  explicit ReadySet(void* handle) : handle_(handle) {}
  ~ReadySet();
  void* const handle_;
  std::atomic<int32_t> refs_{1};
};

// A reading device on a connected handle that reads it when set reports
// tag for it, without a thread of its own; null when the handle cannot join
// the set (the caller then makes a device with a reader thread). The
// handle is left open then.
HLXPipeFile* makeReadySetDevice(void* handle, bool closeOnDestroy, ReadySet* set, uint64_t tag);

// Tells a device of a readiness set that its handle reported an arrival;
// any other device is left alone.
void markReadable(HLXPipeIODevice* device);

// Whether the device reads through a readiness set and has data in its
// handle that the conduit's input budget keeps it from reading.
bool heldBackInSet(HLXPipeIODevice* device);

}  // namespace hlxpipe::detail
