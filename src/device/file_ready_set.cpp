// A pipe file read through its conduit's readiness set (file_private.h,
// ready_set.h): no reader thread; the set reports arrivals and read() reads
// the handle without waiting. Also the library's own access to a pipe
// file's input count and queue (input_budget.h).
#include "device/file_private.h"

namespace platform = hlxpipe::platform;
using hlxpipe::detail::Held;
using hlxpipe::detail::ObjectLockGuard;
using namespace hlxpipe::detail::pipefile;

// The arrival is taken as soon as the read starts: anything that comes after
// it is reported anew. A read that fills the whole length leaves the handle
// marked, since more may wait. The end, or a failure, ends the device's
// reading as the reader thread's would.
int32_t HLXPipeFile::Private::readReady(char* out, int32_t length) {
  void* h = handle.load();
  readable = false;
  if (!platform::isUsable(h) || readerState.load() == kReaderEnded) return 0;
  uint32_t got = 0;
  if (platform::readFileNow(h, out, static_cast<uint32_t>(length), &got) && got > 0) {
    if (got == static_cast<uint32_t>(length)) readable = true;
    if (peer.load(std::memory_order_relaxed) == 0) {
      uint32_t pid = 0;
      if (platform::pipePeerProcessId(h, &pid)) peer.store(static_cast<int32_t>(pid));
    }
    return static_cast<int32_t>(got);
  }
  const uint32_t error = platform::lastError();
  if (error == platform::kWaitTimeout) return 0;
  if (error != platform::kErrorBrokenPipe && error != platform::kErrorInvalidHandle) {
    HLXBase::logError(TStr("pipe read returned false with error: %1").arg(error));
  }
  dropHandle(h, error == platform::kErrorBrokenPipe);
  readerState = kReaderEnded;
  // A poll that sleeps until something arrives learns of the end at once.
  platform::alertProcess();
  return 0;
}

void HLXPipeFile::Private::leaveSet() {
  if (!readySet) return;
  void* h = handle.load();
  if (platform::isUsable(h)) platform::leaveReadySet(readySet->handle(), h);
  readySet.reset();
}

namespace hlxpipe::detail {

// Reaches the reader state of a pipe file for the input budget.
struct InputAccess {
  static InputShare* shareOf(HLXPipeIODevice* device) {
    auto* file = dynamic_cast<HLXPipeFile*>(device);
    return file == nullptr || !file->d_->link ? nullptr : &file->d_->link->share;
  }
  static HLXPipeFile* enterSet(void* handle, bool closeOnDestroy, ReadySet* set, uint64_t tag) {
    if (set == nullptr || !platform::isUsable(handle) ||
        !platform::joinReadySet(set->handle(), handle, tag)) {
      return nullptr;
    }
    auto* file = new HLXPipeFile(handle, 0, closeOnDestroy);
    HLXPipeFile::Private& d = *file->d_;
    d.link = Held<ReaderLink>::adopt(new ReaderLink);  // no thread holds it
    d.link->device = file;
    uint32_t pid = 0;
    if (platform::pipePeerProcessId(handle, &pid)) d.peer.store(static_cast<int32_t>(pid));
    ObjectLockGuard hold(d.lock);
    d.readySet = Held<ReadySet>::retain(set);
    d.inSet = true;
    d.readerState = HLXPipeFile::kReaderRunning;
    d.readable = true;  // what came before the join is read once
    return file;
  }
  static void markReadable(HLXPipeIODevice* device) {
    auto* file = dynamic_cast<HLXPipeFile*>(device);
    if (file != nullptr && file->d_->inSet) file->d_->readable.store(true, std::memory_order_release);
  }
  static bool heldBackInSet(HLXPipeIODevice* device) {
    auto* file = dynamic_cast<HLXPipeFile*>(device);
    return file != nullptr && file->d_->inSet && file->d_->readable.load() &&
           file->d_->link->share.heldBack();
  }
  static void discard(HLXPipeIODevice* device) {
    auto* file = dynamic_cast<HLXPipeFile*>(device);
    if (file == nullptr) return;
    ObjectLockGuard hold(file->d_->lock);
    file->d_->discardChunks();
  }
};

InputShare* inputShareOf(HLXPipeIODevice* device) { return InputAccess::shareOf(device); }

ReadySet* ReadySet::make() {
  void* h = platform::createReadySet();
  return platform::isUsable(h) ? new ReadySet(h) : nullptr;
}
ReadySet::~ReadySet() { (void)platform::closeHandle(handle_); }
void ReadySet::release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}
HLXPipeFile* makeReadySetDevice(void* handle, bool closeOnDestroy, ReadySet* set, uint64_t tag) {
  return InputAccess::enterSet(handle, closeOnDestroy, set, tag);
}
void markReadable(HLXPipeIODevice* device) { InputAccess::markReadable(device); }
bool heldBackInSet(HLXPipeIODevice* device) { return InputAccess::heldBackInSet(device); }
void discardQueuedInput(HLXPipeIODevice* device) { InputAccess::discard(device); }

}  // namespace hlxpipe::detail
