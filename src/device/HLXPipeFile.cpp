// HLXPipeFile: a device over one OS handle: writing, opening and closing the
// handle, and the chunk queue that read() takes from (file_private.h tells
// how the bytes come into it).
#include <algorithm>
#include <cstring>
#include <utility>

#include "device/file_private.h"

namespace platform = hlxpipe::platform;
using hlxpipe::detail::ObjectLockGuard;
using namespace hlxpipe::detail::pipefile;

namespace {

int32_t handleLow32(void* handle) {
  const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
  return static_cast<int32_t>(bits);
}

}  // namespace

// Defined here as well, so that the library exports it: a program that binds
// it to a reference (or takes its address) imports it from the DLL, and on
// Windows an inline member of an imported class exists nowhere else.
constexpr int32_t HLXPipeFile::kMaxQueuedBytes;

int32_t HLXPipeFile::Private::takeChunks(char* out, int32_t length) {
  int32_t total = 0;
  while (total < length && !chunks.isEmpty()) {
    const TStr& chunk = chunks.first();
    const char* rest = chunk.data() + firstTaken;
    const int32_t restLength = chunk.length() - firstTaken;
    const int32_t room = length - total;
    if (restLength > room) {
      std::memcpy(out + total, rest, static_cast<size_t>(room));
      firstTaken += room;
      return total + room;
    }
    std::memcpy(out + total, rest, static_cast<size_t>(restLength));
    total += restLength;
    firstTaken = 0;
    chunks.removeFirst();
    chunkCount.fetch_sub(1, std::memory_order_relaxed);
  }
  return total;
}

void HLXPipeFile::Private::queueChunk(TStr chunk) {
  const int32_t length = chunk.length();
  chunks.append(std::move(chunk));
  link->queued.fetch_add(length);
  link->share.charge(length);
  chunkCount.fetch_add(1, std::memory_order_release);
}

void HLXPipeFile::Private::discardChunks() {
  chunks.clear();
  firstTaken = 0;
  chunkCount.store(0, std::memory_order_release);
  if (link) {
    link->share.charge(-link->queued.exchange(0));
    if (link->paused.load()) link->wake();
  }
}

HLXPipeFile::Private::HandleRead HLXPipeFile::Private::readBehindQueue() {
  if (!chunks.isEmpty()) return nullptr;
  if (mayTakeOver.load()) return &Private::readDirect;
  if (inSet && readable.load()) return &Private::readReady;
  return nullptr;
}

int32_t HLXPipeFile::Private::readBlock(char* out, int32_t length, HandleRead how) {
  const auto allowed = static_cast<int32_t>(
      link->share.room(std::max(length, static_cast<int32_t>(kReadBlock))));
  link->share.setHeldBack(allowed <= 0);
  if (allowed <= 0) return 0;
  if (length >= allowed) return (this->*how)(out, allowed);
  // The reader's block: a take-over read reads only while the reader is
  // parked, and a device of a readiness set has no reader.
  char* const block = link->block.get();
  const int32_t got = (this->*how)(block, std::min(allowed, static_cast<int32_t>(kReadBlock)));
  if (got <= length) {
    if (got > 0) std::memcpy(out, block, static_cast<size_t>(got));
    return got;
  }
  std::memcpy(out, block, static_cast<size_t>(length));
  queueChunk(TStr(block + length, got - length));
  return length;
}

void HLXPipeFile::Private::lookAhead(HandleRead how) {
  if (link->share.room(kLeastReadBlock) != kLeastReadBlock) return;
  char* const block = link->block.get();
  const int32_t got = (this->*how)(block, static_cast<int32_t>(kLeastReadBlock));
  if (got > 0) queueChunk(TStr(block, got));
}

void HLXPipeFile::Private::dropHandle(void* h, bool closeIt) {
  endDirect();
  leaveSet();
  if (closeIt) {
    (void)platform::disconnectNamedPipe(h);
    (void)platform::closeHandle(h);
  }
  handle = nullptr;
}

HLXPipeFile::HLXPipeFile(const TStr& path, int32_t mode, bool closeOnDestroy)
    : d_(new Private(*this)) {
  d_->path = path;
  d_->closeOnDestroy = closeOnDestroy;
  open(mode);
}

HLXPipeFile::HLXPipeFile(void* handle, int32_t mode, bool closeOnDestroy) : d_(new Private(*this)) {
  d_->handle = handle;
  d_->closeOnDestroy = closeOnDestroy;
  if ((mode & kHLXPipeOpenRead) != 0) d_->startReader(*this);
}

HLXPipeFile::~HLXPipeFile() {
  // A reader that still runs must end before the state it fills is freed, so
  // a device with one is closed even when closeOnDestroy is false.
  if (d_->closeOnDestroy || (d_->thread != nullptr && readerState() != kReaderEnded)) {
    close();
  } else if (d_->thread != nullptr) {
    d_->endReader();  // the reader ended by itself: only collect it
  } else if (d_->inSet) {
    ObjectLockGuard hold(d_->lock);
    d_->leaveSet();  // the handle stays open: it is not this device's to close
  }
  platform::endSleepWatch(d_->watch);
  if (d_->link) {
    {
      // The chunks go with the device: so does their charge.
      ObjectLockGuard hold(d_->lock);
      d_->discardChunks();
    }
    d_->link->letGo();
  }
  delete d_;  // and with it the device's reference to the link
}

int32_t HLXPipeFile::write(const char* text) {
  const size_t length = text == nullptr ? 0 : std::strlen(text);
  return write(static_cast<const void*>(text), static_cast<int32_t>(length));
}

int32_t HLXPipeFile::write(const void* data, int32_t length) {
  uint32_t written = 0;
  if (length < 0 || (data == nullptr && length > 0) ||
      !platform::writeFile(d_->handle.load(), data, static_cast<uint32_t>(length), &written)) {
    HLX_LOG_DEBUG(TStr("Error writing"));
    return 0;
  }
  return static_cast<int32_t>(written);
}

int32_t HLXPipeFile::writeSome(const void* data, int32_t length) {
  if (length <= 0) return 0;
  uint32_t written = 0;
  if (data == nullptr ||
      !platform::writeFileNow(d_->handle.load(), data, static_cast<uint32_t>(length), &written)) {
    HLX_LOG_DEBUG(TStr("Error writing"));
    return -1;
  }
  return static_cast<int32_t>(written);
}

bool HLXPipeFile::waitWritable(int32_t ms) {
  return platform::waitForWritable(d_->handle.load(), ms < 0 ? 0u : static_cast<uint32_t>(ms));
}

int32_t HLXPipeFile::read(void* buffer, int32_t length) {
  if (buffer == nullptr || length <= 0) return 0;
  if (d_->chunkCount.load(std::memory_order_acquire) == 0 &&
      !d_->mayTakeOver.load(std::memory_order_relaxed) &&
      !d_->readable.load(std::memory_order_acquire)) {
    return 0;
  }
  if (d_->chunkCount.load(std::memory_order_acquire) == 0 && d_->stillQuiet()) {
    d_->link->touches.fetch_add(1, std::memory_order_relaxed);  // this thread still reads
    return 0;
  }
  auto* out = static_cast<char*>(buffer);
  ReaderLink* link = nullptr;
  int32_t total = 0;
  int32_t left = 0;
  {
    ObjectLockGuard hold(d_->lock);
    total = d_->takeChunks(out, length);
    link = d_->link.get();  // set: chunks and direct reads come only with a reader
    left = link->queued.fetch_sub(total) - total;
    link->share.charge(-total);
    // Only behind the queue, so the bytes keep their order.
    const Private::HandleRead how = total < length ? d_->readBehindQueue() : nullptr;
    if (how != nullptr) total += d_->readBlock(out + total, length - total, how);
  }
  if (left <= kQueueResume && link->paused.load()) link->wake();
  return total;
}

bool HLXPipeFile::isOpen() { return true; }

bool HLXPipeFile::open(int32_t mode) {
  // A handle that a reader thread reads is never swapped under it.
  if (d_->thread != nullptr) return false;
  void* old = d_->handle.load();
  if (platform::isUsable(old)) (void)platform::closeHandle(old);
  d_->handle = platform::openFile(d_->path.toUtf8(), (mode & kHLXPipeOpenRead) != 0,
                                  (mode & kHLXPipeOpenWrite) != 0,
                                  (mode & kHLXPipeOpenAppend) != 0);
  return false;
}

void HLXPipeFile::flush() {}
bool HLXPipeFile::canReadLine() { return false; }
TStr HLXPipeFile::readLine() { return TStr(); }
int32_t HLXPipeFile::bytesAvailable() { return 0; }
void* HLXPipeFile::handle() { return d_->handle.load(); }

void HLXPipeFile::close() {
  HLX_LOG_DEBUG(
      TStr("closing file %1 with fd %2").arg(d_->path).arg(handleLow32(d_->handle.load())));
  if (d_->thread == nullptr) {
    {
      ObjectLockGuard hold(d_->lock);
      d_->leaveSet();  // before the handle goes: the set names it
      d_->readable = false;
    }
    void* h = d_->handle.load();
    if (h != nullptr) {
      (void)platform::closeHandle(h);
      d_->handle = nullptr;
    }
    if (d_->inSet) {
      d_->readerState = kReaderEnded;
      platform::alertProcess();  // whoever waits for this device's input looks again
    }
  } else {
    // Closing the handle wakes a reader blocked on it; the disconnect does
    // the same for the server end of a named pipe and fails elsewhere.
    {
      ObjectLockGuard hold(d_->lock);
      void* h = d_->handle.load();
      if (h != nullptr) d_->readerState = kReaderStopRequested;
      d_->dropHandle(h, h != nullptr);
    }
    d_->endReader();
  }
  d_->closeOnDestroy = false;
}

bool HLXPipeFile::atEnd() {
  ObjectLockGuard hold(d_->lock);
  // While a thread reads the handle itself, only its reads can meet the end.
  // When nobody has read for a while (a closed conduit is polled no more),
  // look for it here, keeping what comes in the queue for later reads.
  if (d_->dueForProbe()) d_->lookAhead(&Private::probeDirect);
  if (d_->inSet) {
    // Nobody may read this device for a while (a closed conduit is polled
    // no more): an arrival that the set reported is looked at here, what
    // came kept in the queue for later reads, so that the end is seen.
    if (d_->readable.load() && d_->link->queued.load() < kMaxQueuedBytes) {
      d_->lookAhead(&Private::readReady);
    }
    return d_->readerState == kReaderEnded;
  }
  return d_->readerState == kReaderEnded || d_->thread == nullptr;
}

int32_t HLXPipeFile::readerState() { return d_->readerState.load(); }
int32_t HLXPipeFile::queuedBytes() const { return d_->link ? d_->link->queued.load() : 0; }
int32_t HLXPipeFile::peerProcessId() const { return d_->peer.load(std::memory_order_acquire); }

bool createPipeFDPair(void*& readHandle, void*& writeHandle) {
  void* readEnd = nullptr;
  void* writeEnd = nullptr;
  if (!platform::createPipe(&readEnd, &writeEnd)) return false;
  readHandle = readEnd;
  writeHandle = writeEnd;
  return true;
}

TList<HLXPipeIODevice*> createPipeDevicePair() {
  TList<HLXPipeIODevice*> devices;
  void* readEnd = nullptr;
  void* writeEnd = nullptr;
  if (!createPipeFDPair(readEnd, writeEnd)) return devices;
  devices.append(new HLXPipeFile(readEnd, kHLXPipeOpenRead | kHLXPipeOpenMark, false));
  devices.append(new HLXPipeFile(writeEnd, kHLXPipeOpenWrite, false));
  return devices;
}

HLXPipeFile* HLXPipeFileFromFD(void* handle, int32_t mode) {
  return new HLXPipeFile(handle, mode, false);
}
